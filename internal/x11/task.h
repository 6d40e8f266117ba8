// User callbacks of the desktop components never run on a component's own
// thread: each starts on a new thread of its own, so that it may call back
// into the component (and wait for it) without waiting on itself.
#pragma once

#include <functional>
#include <system_error>
#include <thread>
#include <utility>

namespace cw::x11 {

// Runs fn on a new detached thread. False when no thread could be started:
// the callback is then lost rather than the process.
inline bool StartTask(std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace cw::x11
