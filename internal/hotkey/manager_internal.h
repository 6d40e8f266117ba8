// The manager's seam to the window system, and what the tests reach inside
// the module.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/config/hotkey.h"
#include "internal/hotkey/manager.h"

namespace cw::hotkey {

using steadyClock = std::chrono::steady_clock;

// Window-system operations of the manager's thread. Everything but Post is
// called on that thread only; Post may be called from any thread at any
// time, also before Open and after Release.
class Backend {
 public:
  // What the loop reports back to the manager, on the thread.
  struct Sink {
    virtual ~Sink() = default;
    virtual void Timer() = 0;           // the 20 ms poll tick
    virtual void Hotkey(int id) = 0;    // the system saw a registered combination pressed
    virtual void HotkeyUp(int id) = 0;  // ... and its key released
    virtual bool Message(int msg) = 0;  // a posted message; false leaves the loop
  };

  virtual ~Backend() = default;
  // Creates the connection and the window named after className.
  virtual Status Open(const std::string& className, const std::string& title) = 0;
  virtual unsigned long Window() const = 0;
  // Runs the message loop with the 20 ms timer until Message returns false
  // (success) or the connection is lost (the error).
  virtual Status Run(Sink& sink) = 0;
  virtual void Post(int msg) = 0;
  // Releases the timer, the window and the connection; drops posted messages.
  virtual void Release() = 0;

  // System registration of hk under id. A refusal is returned as the text
  // the user sees, naming canonical (the hotkey's canonical text).
  virtual Status Register(int id, const config::Hotkey& hk, const std::string& canonical) = 0;
  virtual void Unregister(int id) = 0;

  // Key polling: Snapshot reads the keyboard once per scan, the others ask it.
  virtual void Snapshot() = 0;
  virtual bool KeyDown(uint32_t vk) = 0;
  // Alt 1, Ctrl 2, Shift 4, Win 8.
  virtual uint32_t ModifiersDown() = 0;
};

// The platform's backend.
std::unique_ptr<Backend> newPlatformBackend();
// The calling thread's operating-system id.
int currentThreadID();

// Starts fn on a new thread; false when no thread could be started.
bool startTask(std::function<void()> fn);

struct managerOptions {
  std::chrono::nanoseconds readyTimeout = std::chrono::seconds(10);
  // How long a register or unregister command waits to be queued, and then
  // for its reply.
  std::chrono::nanoseconds commandTimeout = std::chrono::seconds(3);
  std::function<steadyClock::time_point()> now = [] { return steadyClock::now(); };
  // How callbacks are started; tests count the firings here.
  std::function<bool(std::function<void()>)> start = startTask;
};

Result<Manager> newManagerWith(std::unique_ptr<Backend> backend, managerOptions opts);

// The refusal texts of the system registration, by X error code.
std::string registerError(const std::string& canonical, int code, const Error& cause);

}  // namespace cw::hotkey
