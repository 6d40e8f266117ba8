// The pieces every desktop component (hotkey manager, overlay, tray icon)
// builds its thread from: a start-up with a bounded wait for the thread's
// window, and a command queue whose callers wait a bounded time (or, with
// nanoseconds::max(), until the thread ends) to be queued and to be
// answered. Neither depends on the window system.
//
// Threading: StartLoopThread and the senders' side of CommandQueue may be
// called from any thread; TryTake and Shutdown belong to the loop thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/base/chan.h"
#include "internal/base/error.h"

namespace cw::x11 {

// Runs body on a new detached thread. The body reports once through its
// argument whether its window exists (an error ends the start-up) and then
// runs its loop. Returns what the body reported, or nullopt when nothing was
// reported within timeout; the thread is then left running. The body holds
// everything it uses by shared_ptr, as it may outlive the caller.
inline std::optional<Status> StartLoopThread(std::function<void(std::function<void(Status)>)> body,
                                             std::chrono::nanoseconds timeout) {
  using report = std::shared_ptr<const Status>;
  auto ready = std::make_shared<Channel<report>>(1);
  try {
    std::thread([ready, body = std::move(body)]() mutable {
      body([ready](Status st) { ready->TrySend(std::make_shared<const Status>(std::move(st))); });
    }).detach();
  } catch (const std::system_error& e) {
    return Status(Fail(std::string("无法启动线程: ") + e.what()));
  }
  report r;
  if (ready->RecvFor(timeout, r) != Channel<report>::RecvStatus::Value) return std::nullopt;
  return *r;
}

// A queue of commands for a loop thread. Each command may carry a reply slot
// (a queue of one). When the loop thread ends it calls Shutdown: later sends
// are refused and every caller still waiting, to be queued or for a reply,
// is released with Ended.
template <class Cmd, class Rep>
class CommandQueue {
 public:
  using ReplySlot = std::shared_ptr<Channel<Rep>>;
  struct Item {
    Cmd cmd;
    ReplySlot rep;  // null when no reply is wanted
    void Reply(Rep r) const {
      if (rep) rep->TrySend(std::move(r));
    }
  };
  enum class Outcome { Done, Timeout, Ended };

  explicit CommandQueue(size_t capacity) : ch_(capacity) {}

  static ReplySlot NewReplySlot() { return std::make_shared<Channel<Rep>>(1); }

  // Waits at most timeout for room in the queue. A timeout of
  // nanoseconds::max() waits until queued or ended.
  Outcome Send(Cmd cmd, ReplySlot rep, std::chrono::nanoseconds timeout) {
    Item it{std::move(cmd), std::move(rep)};
    bool ok = timeout == std::chrono::nanoseconds::max() ? ch_.Send(std::move(it))
                                                         : ch_.SendFor(std::move(it), timeout);
    if (ok) return Outcome::Done;
    return ch_.Closed() ? Outcome::Ended : Outcome::Timeout;
  }

  // Waits at most timeout for the reply of a queued command.
  static Outcome AwaitReply(Channel<Rep>& rep, std::chrono::nanoseconds timeout, Rep& out) {
    switch (rep.RecvFor(timeout, out)) {
      case Channel<Rep>::RecvStatus::Value: return Outcome::Done;
      case Channel<Rep>::RecvStatus::Timeout: return Outcome::Timeout;
      case Channel<Rep>::RecvStatus::Closed: break;
    }
    return Outcome::Ended;
  }

  // Loop thread: the next command, without waiting.
  std::optional<Item> TryTake() { return ch_.TryRecv(); }

  // Loop thread, on its way out: refuses further commands and releases
  // every waiting caller; commands never taken get no reply.
  void Shutdown() {
    ch_.Close();
    while (auto it = ch_.TryRecv()) {
      if (it->rep) it->rep->Close();
    }
  }

 private:
  Channel<Item> ch_;
};

}  // namespace cw::x11
