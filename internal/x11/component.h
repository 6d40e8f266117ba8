// The scaffold of a desktop component (the hotkey manager, the overlay
// window, the tray icon): one thread with its own connection and window that
// runs the component's message loop, a queue of commands whose callers wait
// bounded times, and one order for the end of the thread on every way out:
// the component's own releases, the backend's window and connection, the
// command queue (waiting callers are released), the end signal.
//
// Threading: Send, Queue, Close and the accessors may be called from any
// thread; Run is the body of the component's thread, and the hooks and the
// backend's operations (but Post) run on that thread.
// Ownership: the component's state holds the scaffold and its backend, and
// is held by its handles and by its thread, which may outlive them.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/chan.h"
#include "internal/base/error.h"
#include "internal/x11/loop_thread.h"

namespace cw::x11 {

// The calling thread's operating-system id.
int CurrentThreadID();

// The window-system side of a component's thread; each component's backend
// adds its own operations. Everything but Post runs on the thread; Post may
// be called from any thread at any time, also before Open and after Release.
template <class Sink>
class ComponentBackend {
 public:
  virtual ~ComponentBackend() = default;
  // Makes the connection and the component's window, named className
  // (WM_CLASS) and title.
  virtual Status Open(const std::string& className, const std::string& title) = 0;
  // The component's window; 0 before it exists.
  virtual unsigned long Window() const = 0;
  // Runs the message loop until the sink's Message returns false (success)
  // or the connection is lost (its error).
  virtual Status Run(Sink& sink) = 0;
  // Hands msg and param to the loop's Message; fails once the loop has ended.
  virtual Status Post(int msg, long param = 0) = 0;
  // Releases the window and the connection; posted messages not yet
  // handled are dropped.
  virtual void Release() = 0;
};

// What a component does at the steps of its thread (all on the thread).
class ComponentHooks {
 public:
  virtual ~ComponentHooks() = default;
  // After Open and before ready: the component's own first step (the
  // overlay's window, the tray's icon); an error ends the start-up.
  virtual Status Started() { return {}; }
  // After ready, before the loop.
  virtual void Running() {}
  // The loop ended with res (an error: the connection is lost).
  virtual void LoopEnded(const Status& res) { (void)res; }
  // First on every way out, before the backend's release; up tells whether
  // the start-up got through Started.
  virtual void Stopping(bool up) { (void)up; }
};

template <class Sink, class Cmd, class Rep>
class Component {
 public:
  using Commands = CommandQueue<Cmd, Rep>;
  using Item = typename Commands::Item;
  using Outcome = typename Commands::Outcome;

  struct Options {
    size_t Capacity = 8;   // commands that may wait
    int CommandsMsg = 1;   // the message that tells the loop commands wait
    bool KeepWindow = false;  // Window() still names the window once it is gone
  };

  Component(ComponentBackend<Sink>& backend, Options opts)
      : backend_(backend), opts_(opts), cmds_(opts.Capacity) {}
  Component(const Component&) = delete;
  Component& operator=(const Component&) = delete;

  // ---- the thread

  // Starts the thread running body (which calls Run) and waits at most
  // timeout for it to report ready; nullopt after the time-out, the thread
  // then left to itself.
  static std::optional<Status> Start(std::function<void(std::function<void(Status)>)> body,
                                     std::chrono::nanoseconds timeout) {
    return StartLoopThread(std::move(body), timeout);
  }

  // The thread's body: records the thread's id, opens the backend as
  // className(id) and title, runs hooks.Started, reports ready, runs the
  // loop, then ends the thread in the order above. A failed start-up is
  // released before it is reported, so that it leaves nothing behind.
  void Run(Sink& sink, ComponentHooks& hooks, const std::function<std::string(int)>& className,
           const std::string& title, const std::function<void(Status)>& ready) {
    const int id = CurrentThreadID();
    threadID_ = id;
    Status st = backend_.Open(className(id), title);
    if (st) st = hooks.Started();
    if (!st) {
      finish(hooks, false);
      ready(st);
      return;
    }
    window_ = backend_.Window();
    ready({});
    hooks.Running();
    hooks.LoopEnded(backend_.Run(sink));
    finish(hooks, true);
  }

  // Loop thread: the next command, without waiting.
  std::optional<Item> Take() { return cmds_.TryTake(); }

  // ---- callers' side

  struct Sent {
    Outcome Result = Outcome::Ended;
    bool Queued = false;  // the thread took the command (Result tells of the reply)
    Rep Reply{};
  };

  // The timed send: waits at most queueTimeout for the command to be queued
  // (nanoseconds::max(): until it is, or the thread ends), wakes the
  // thread, then waits at most replyTimeout for the reply.
  Sent Send(Cmd cmd, std::chrono::nanoseconds queueTimeout, std::chrono::nanoseconds replyTimeout) {
    Sent s;
    auto rep = Commands::NewReplySlot();
    s.Result = cmds_.Send(std::move(cmd), rep, queueTimeout);
    if (s.Result != Outcome::Done) return s;
    s.Queued = true;
    wake();
    s.Result = Commands::AwaitReply(*rep, replyTimeout, s.Reply);
    return s;
  }

  // A command without reply: queued within timeout, then the thread woken.
  Outcome Queue(Cmd cmd, std::chrono::nanoseconds timeout) {
    const Outcome o = cmds_.Send(std::move(cmd), nullptr, timeout);
    if (o == Outcome::Done) wake();
    return o;
  }

  // What a component's close hands to its thread: the result so far, and
  // whether it is final (the close then returns it without waiting).
  struct HandOver {
    Status Result;
    bool Final = false;
  };

  // The bounded close: the first call marks the component closed, runs
  // handOver (which asks the thread to end) and waits at most exitTimeout
  // for the end; the hand-over's error, else exitTimeoutText when the
  // thread has not ended by then. A later call succeeds at once.
  Status Close(const std::function<HandOver()>& handOver, std::chrono::nanoseconds exitTimeout,
               std::string_view exitTimeoutText) {
    if (closed_.exchange(true)) return {};
    HandOver h = handOver();
    if (h.Final) return h.Result;
    if (done_.WaitFor(exitTimeout) || !h.Result) return h.Result;
    return Fail(std::string(exitTimeoutText));
  }
  // Marks the component closed without waiting; false when it already was.
  bool MarkClosed() { return !closed_.exchange(true); }

  bool Closed() const { return closed_.load(); }
  bool Ended() const { return done_.Raised(); }
  // The window while the thread runs (0 before and, unless KeepWindow,
  // after).
  unsigned long Window() const { return window_.load(); }
  int ThreadID() const { return threadID_.load(); }

 private:
  void wake() {
    if (window_.load() != 0) (void)backend_.Post(opts_.CommandsMsg);
  }

  void finish(ComponentHooks& hooks, bool up) {
    hooks.Stopping(up);
    backend_.Release();
    if (!opts_.KeepWindow) window_ = 0;
    cmds_.Shutdown();
    done_.Raise();
  }

  ComponentBackend<Sink>& backend_;
  const Options opts_;
  Commands cmds_;
  Signal done_;
  std::atomic<bool> closed_{false};
  std::atomic<unsigned long> window_{0};
  std::atomic<int> threadID_{0};
};

}  // namespace cw::x11
