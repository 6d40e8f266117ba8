// The overlay window's seam to the window system, and what the tests reach
// inside the module.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/geometry.h"
#include "internal/keys/hotkey.h"
#include "internal/draw/font.h"
#include "internal/overlay/window.h"
#include "internal/x11/component.h"

namespace cw::overlay {

// Messages posted to the window thread.
inline constexpr int kMsgPaint = 1;     // paint a frame
inline constexpr int kMsgGeometry = 2;  // place the window again, paint a frame
inline constexpr int kMsgVisible = 3;   // param 1 show, 0 hide
inline constexpr int kMsgQuit = 4;      // leave the loop
inline constexpr int kMsgCommands = 5;  // commands wait: ApplyHotkey's set-up of the toggle

// The frame period of a fade.
inline constexpr std::chrono::milliseconds kTickPeriod{20};

// A window rectangle, right and bottom exclusive.
struct windowRect {
  int64_t Left = 0, Top = 0, Right = 0, Bottom = 0;
};

// What the overlay's loop reports back, on the window thread.
struct backendSink {
  virtual ~backendSink() = default;
  virtual void Tick() = 0;            // the frame timer, while one is set
  virtual void HotkeyPressed() = 0;   // the grabbed toggle combination
  virtual void HotkeyReleased() = 0;  // ... and its key let go
  // A watched key went down, with the modifiers held then, or up.
  virtual void Polled(int id, bool down, uint32_t mods) = 0;
  virtual void ModifiersChanged() = 0;  // the modifiers held on the keyboard changed
  virtual bool Message(int msg, long param) = 0;  // false leaves the loop
};

// Window-system operations of the overlay: the desktop component's (Open
// makes the connection and keeps the names for Create; Run waits for
// events, messages and the frame timer; Release also takes the timer) and
// the window's own. Post, Monitors and ReadRect may be called from any
// thread at any time (Post also before Open and after Release); everything
// else only on the window thread.
class Backend : public x11::ComponentBackend<backendSink> {
 public:
  using Sink = backendSink;
  struct Styles {
    uint32_t Style = 0, ExStyle = 0;
  };

  virtual std::vector<config::MonitorInfo> Monitors() = 0;
  virtual Result<windowRect> ReadRect(uint64_t window) = 0;

  // The window at r, named as Open was told, not yet on the screen.
  virtual Status Create(const config::Rect& r) = 0;
  virtual Styles WindowStyles() const = 0;

  virtual Status Place(const config::Rect& r) = 0;
  // Puts the window on the screen, above the others, or takes it away.
  virtual void Show(bool shown) = 0;
  // One frame of w x h premultiplied BGRA pixels; the window takes the
  // frame's size at its current position and keeps showing it until the
  // next. opacity is the settings' one, the alpha of a fully covered pixel
  // while a card is held: a window system that cannot blend shows the
  // pixels with at least half of it.
  virtual Status Present(std::span<const uint8_t> bgra, int w, int h, double opacity) = 0;
  // Tick every period from now on; none: no Tick until set again.
  virtual void SetTimer(std::optional<std::chrono::milliseconds> period) = 0;

  // The toggle combination: a grab (its refusal as the window system's
  // error text), key polling under an id (Sink::Polled hears of the key from
  // the watch on, until unwatched), and whether a key is held now without a
  // press of it still to be reported by the grab.
  virtual Status Grab(const keys::Hotkey& hk) = 0;
  virtual void Ungrab() = 0;
  virtual Status Watch(int id, uint32_t vk) = 0;
  virtual void Unwatch(int id) = 0;
  virtual bool KeyHeld(uint32_t vk) = 0;
};

// The platform's backend, for the display named by name (empty: $DISPLAY).
std::unique_ptr<Backend> newPlatformBackend(std::string_view display = {});

struct overlayOptions {
  std::chrono::nanoseconds readyTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds hotkeyTimeout = std::chrono::seconds(3);
  std::chrono::nanoseconds closeTimeout = std::chrono::seconds(5);
  // How long ApplyHotkey waits for the window thread to grab the new spec
  // (to be queued, then to be done).
  std::chrono::nanoseconds applyHotkeyTimeout = std::chrono::seconds(3);
  // The clock of the card queue and of the toggle's debounce.
  std::function<MonoTime()> now = [] { return MonoClock::now(); };
  std::vector<std::string> fontFiles = {draw::UIFontFiles().begin(), draw::UIFontFiles().end()};
  // The dump prefix; unset: CW_OVERLAY_DUMP, read once by New.
  std::optional<std::string> dumpPrefix;
};

Result<Overlay> newOverlayWith(std::unique_ptr<Backend> backend, std::string_view toggle,
                               std::shared_ptr<IconProvider> icons, const config::OverlayConfig& cfg,
                               overlayOptions opts);

// The cards queued now, oldest first (the queue's snapshot at its clock).
std::vector<DisplayItem> queuedCards(const Overlay& o);

// The Rect check: a rectangle that is inverted or wider or higher than
// 20000 pixels is refused.
Result<config::Rect> checkRect(const windowRect& r, uint64_t window);

}  // namespace cw::overlay
