// The overlay command's two acceptance modes, which show library items on
// the overlay without capturing or recognising anything: the hold mode keeps
// one item on screen for a while, the demo shows every item once in library
// order (with an optional self-check report).
//
// Threading: both run on the command's thread; the demo's self-check and
// its signal watcher run beside it. Ownership: the caller keeps the store
// and the overlay and closes the overlay afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/library/library.h"
#include "internal/overlay/window.h"

namespace cw::cmd {

// Shows the item's card every 300 ms for max(3, holdSeconds) seconds, with
// the overlay's fade-in turned off so that the repeats do not make it blink;
// then prints the end line. "条目不存在: <id>" when the library has no such item.
Status runOverlayHold(const library::Store& store, overlay::Overlay& ov, const std::string& id,
                      int64_t holdSeconds, const std::string& libraryPath);

// Shows each item of the library order for 1.5 s; an interrupt or terminate
// signal ends the demo early and without error. With selfCheckMs above 0
// the demo's self-check reports after that delay.
Status runOverlayDemo(const library::Store& store, overlay::Overlay& ov, int64_t selfCheckMs,
                      const std::string& dumpPath, const std::string& settingsPath, const std::string& libraryPath,
                      const config::Config& settings);

}  // namespace cw::cmd
