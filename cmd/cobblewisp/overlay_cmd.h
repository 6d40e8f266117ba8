// The overlay command's pieces that its modes, its self-check and its tests
// share: the hit counter, the library-path rule, the start-up banner with
// the monitor report, the hotkey's note (the serve host's banner says it
// too), and console printing.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/config/path.h"
#include "internal/index/index.h"
#include "internal/overlay/window.h"

namespace cw::cmd {

// Hits seen by the event callback; read by the self-check from its own task.
class hitCounter {
 public:
  void add() { n_.fetch_add(1); }
  int64_t get() const { return n_.load(); }

 private:
  std::atomic<int64_t> n_{0};
};

// The trimmed --library text (blank: the default library path) made
// absolute. The settings hold no library path and are not consulted.
Result<std::string> resolveOverlayLibrary(const config::Config& settings, const std::string& flag);

// The displays of the overlay state and the window's rectangle, as the
// banner ends.
std::string formatMonitorReport(const overlay::Overlay& ov);

// Prints the start-up banner, the monitor report last.
void printOverlayBanner(const config::Config& settings, const std::string& libraryPath, const std::string& indexPath,
                        bool rebuilt, const std::string& reason, const index::IndexPtr& ix,
                        const config::PathInfo& settingsPath, const overlay::Overlay& ov);

// How an active toggle hotkey works, as the banners say it: "X11 XGrabKey 成功",
// or the overlay's own note when the grab was refused and the key works by
// polling the keyboard alone.
std::string activeHotkeyNote(const overlay::Overlay& ov);

// Writes s to standard output at once, in one piece.
void printOut(const std::string& s);

}  // namespace cw::cmd
