// Named global hotkeys with callbacks ("recall" -> F8 -> save a clip).
//
// A Manager owns one thread with its own window-system connection and
// window. That thread registers each combination with the window system,
// whose events report its presses; a combination whose registration was
// refused is polled instead (the process's one key poll, every 20 ms), so
// that it still fires. Both ways share one 350 ms debounce per name, and a
// held key fires once. While every combination is registered, nothing wakes
// the thread but the keyboard.
//
// Threading: every operation may be called from any thread. Callers of
// Register, Unregister and Close wait a bounded time for the thread.
// Callbacks run on new threads and may call back into the manager.
// Ownership: Manager is a handle; copies share one manager. A
// default-constructed Manager is "no manager". The manager is closed by
// Close or when its last handle goes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cw::hotkey {

class Manager {
 public:
  Manager() = default;
  explicit operator bool() const { return impl_ != nullptr; }

  // Binds name to the combination spec ("Ctrl+Alt+F9"; "", "none": nothing)
  // and callback. Registering a name again replaces its combination.
  Status Register(std::string_view name, std::string_view spec, std::function<void()> callback);
  Status Unregister(std::string_view name);
  // Runs the name's callback on a new thread, without debounce.
  Status Trigger(std::string_view name);
  // Whether the name's last registration succeeded; its failure text.
  bool OK(std::string_view name) const;
  std::string Error(std::string_view name) const;
  // Ends the thread: at most 2 s to hand over the quit command and 5 s for
  // the thread to end.
  Status Close();

  // Read-only views of the state, for diagnostics.
  std::string Describe() const;
  std::string LastError() const;
  std::string Spec(std::string_view name) const;  // the spec last requested
  int ThreadID() const;
  unsigned long Window() const;  // the thread's window, 0 when there is none

  struct Impl;

 private:
  friend class ManagerAccess;
  std::shared_ptr<Impl> impl_;
};

// Starts the thread and waits at most 10 s for its window.
Result<Manager> NewManager();

}  // namespace cw::hotkey
