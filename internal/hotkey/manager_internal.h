// The manager's seam to the window system, and what the tests reach inside
// the module.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/keys/hotkey.h"
#include "internal/hotkey/manager.h"
#include "internal/x11/component.h"
#include "internal/x11/task.h"

namespace cw::hotkey {

using steadyClock = std::chrono::steady_clock;

// What the manager's loop reports back to it, on the thread.
struct backendSink {
  virtual ~backendSink() = default;
  virtual void Hotkey(int id) = 0;    // the system saw a registered combination pressed
  virtual void HotkeyUp(int id) = 0;  // ... and its key released
  // A watched key went down, with the modifiers held then, or up.
  virtual void Polled(int id, bool down, uint32_t mods) = 0;
  // The modifiers held on the keyboard changed.
  virtual void ModifiersChanged() = 0;
  virtual bool Message(int msg) = 0;  // a posted message; false leaves the loop
};

// Window-system operations of the manager's thread: the desktop component's
// (its input-only window; Run waits for events and messages, with no timer)
// and the manager's own.
class Backend : public x11::ComponentBackend<backendSink> {
 public:
  using Sink = backendSink;

  // System registration of hk under id. A refusal is returned as the text
  // the user sees, naming canonical (the hotkey's canonical text).
  virtual Status Register(int id, const keys::Hotkey& hk, const std::string& canonical) = 0;
  virtual void Unregister(int id) = 0;

  // Key polling for the presses the system does not report: Sink::Polled
  // hears of vk under id from the watch on (its state then, and each change)
  // until it is unwatched.
  virtual Status Watch(int id, uint32_t vk) = 0;
  virtual void Unwatch(int id) = 0;
  // Whether vk is held now without a press of it still to be reported.
  virtual bool KeyHeld(uint32_t vk) = 0;
};

// The platform's backend.
std::unique_ptr<Backend> newPlatformBackend();

struct managerOptions {
  std::chrono::nanoseconds readyTimeout = std::chrono::seconds(10);
  // How long a register or unregister command waits to be queued, and then
  // for its reply.
  std::chrono::nanoseconds commandTimeout = std::chrono::seconds(3);
  std::function<steadyClock::time_point()> now = [] { return steadyClock::now(); };
  // How callbacks are started; tests count the firings here.
  std::function<bool(std::function<void()>)> start = x11::StartTask;
};

Result<Manager> newManagerWith(std::unique_ptr<Backend> backend, managerOptions opts);

// The refusal texts of the system registration, by X error code.
std::string registerError(const std::string& canonical, int code, const Error& cause);

}  // namespace cw::hotkey
