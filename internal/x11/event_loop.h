// The message loop of a desktop component's thread over its connection: X
// events, messages posted from other threads and periodic timers, all
// handled on the loop's thread.
//
// A component's thread (component.h) opens its backend, whose Open makes
// the Connection and the window and whose Run runs EventLoop::Run; the
// handler's Message drains the component's commands. The backend's Release
// kills its timers, releases its window and connection and calls Close;
// the scaffold then shuts the command queue and raises the end signal.
//
// Threading: Post may be called from any thread at any time, also before
// Run and after Close; everything else belongs to the loop thread.
// Ownership: the loop may outlive the connection it ran on.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/x11/connection.h"

namespace cw::x11 {

class EventLoop {
 public:
  // Called on the loop thread.
  struct Handler {
    virtual ~Handler() = default;
    virtual void Event(::_XEvent& ev) { (void)ev; }
    virtual void Timer(int id) { (void)id; }
    // A message from Post; false leaves the loop.
    virtual bool Message(int msg, long param) = 0;
  };

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Whether the loop could get its wake-up descriptor; Run fails otherwise.
  Status Usable() const;

  // Never blocks. Messages are handled in order. Fails once the loop is
  // closed: "X 消息循环已结束".
  Status Post(int msg, long param = 0);

  // A periodic timer: it fires at most once per period and does not catch
  // up missed ticks. Setting an id again restarts it.
  void SetTimer(int id, std::chrono::milliseconds period);
  void KillTimer(int id);

  // Runs until a handler's Message returns false (success) or the
  // connection is lost (Connection::LostError).
  Status Run(Connection& conn, Handler& h);

  // The end of the component's thread: drops every message posted and not
  // yet handled, and refuses later ones.
  void Close();

 private:
  struct timer {
    std::chrono::milliseconds period;
    std::chrono::steady_clock::time_point next;
  };
  UniqueFd wakeFd_;
  int wakeErr_ = 0;
  std::mutex mu_;
  bool closed_ = false;
  std::deque<std::pair<int, long>> msgs_;
  std::map<int, timer> timers_;
};

}  // namespace cw::x11
