// Concurrency primitives: a bounded channel, a one-shot signal and a
// cancellation context with deadlines. All are safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "internal/base/error.h"

namespace cw {

// A queue of at most `capacity` values. Send blocks while full (until
// closed or stopped); TrySend never blocks. After Close, Send/TrySend fail
// and receivers drain what is left, then see the end.
//
// A waiter is woken after the lock is let go, so that it does not wake
// only to block again on the lock: a task switch less on every hand-off of
// the live pipeline's small blocks. The call that wakes holds the state,
// because the receiver may free the channel as soon as it has the value.
template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : s_(std::make_shared<state>(capacity)) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  bool TrySend(T v) {
    auto s = s_;
    {
      std::lock_guard lk(s->mu);
      if (s->closed || s->q.size() >= s->cap) return false;
      s->q.push_back(std::move(v));
    }
    s->notEmpty.notify_one();
    return true;
  }
  // Blocks while full; false when closed or the stop token fires first.
  bool Send(T v, std::stop_token st = {}) {
    auto s = s_;
    std::stop_callback wake(st, [&s = *s] { s.WakeAll(); });
    {
      std::unique_lock lk(s->mu);
      s->notFull.wait(lk, [&] { return s->closed || s->q.size() < s->cap || st.stop_requested(); });
      if (s->closed || s->q.size() >= s->cap) return false;
      s->q.push_back(std::move(v));
    }
    s->notEmpty.notify_one();
    return true;
  }
  template <class Rep, class Per>
  bool SendFor(T v, std::chrono::duration<Rep, Per> timeout) {
    auto s = s_;
    {
      std::unique_lock lk(s->mu);
      if (!s->notFull.wait_for(lk, timeout, [&] { return s->closed || s->q.size() < s->cap; })) return false;
      if (s->closed) return false;
      s->q.push_back(std::move(v));
    }
    s->notEmpty.notify_one();
    return true;
  }
  // Blocks until a value arrives; nullopt when closed and drained, or stopped.
  std::optional<T> Recv(std::stop_token st = {}) {
    auto s = s_;
    std::stop_callback wake(st, [&s = *s] { s.WakeAll(); });
    std::optional<T> v;
    {
      std::unique_lock lk(s->mu);
      s->notEmpty.wait(lk, [&] { return s->closed || !s->q.empty() || st.stop_requested(); });
      v = s->PopLocked();
    }
    if (v) s->notFull.notify_one();
    return v;
  }
  enum class RecvStatus { Value, Timeout, Closed };
  template <class Rep, class Per>
  RecvStatus RecvFor(std::chrono::duration<Rep, Per> timeout, T& out) {
    auto s = s_;
    {
      std::unique_lock lk(s->mu);
      if (!s->notEmpty.wait_for(lk, timeout, [&] { return s->closed || !s->q.empty(); })) return RecvStatus::Timeout;
      if (s->q.empty()) return RecvStatus::Closed;
      // Moved straight into out: through an optional between, g++ 12 warns
      // that a moved reply's error may be uninitialised.
      out = std::move(s->q.front());
      s->q.pop_front();
    }
    s->notFull.notify_one();
    return RecvStatus::Value;
  }
  std::optional<T> TryRecv() {
    auto s = s_;
    std::optional<T> v;
    {
      std::lock_guard lk(s->mu);
      v = s->PopLocked();
    }
    if (v) s->notFull.notify_one();
    return v;
  }
  void Close() {
    std::lock_guard lk(s_->mu);
    s_->closed = true;
    s_->notEmpty.notify_all();
    s_->notFull.notify_all();
  }
  bool Closed() const {
    std::lock_guard lk(s_->mu);
    return s_->closed;
  }
  size_t Size() const {
    std::lock_guard lk(s_->mu);
    return s_->q.size();
  }
  size_t Capacity() const { return s_->cap; }

 private:
  struct state {
    explicit state(size_t capacity) : cap(capacity) {}
    // A stop request wakes every waiter, under the lock, so none misses it
    // between its check and its wait.
    void WakeAll() {
      std::lock_guard lk(mu);
      notEmpty.notify_all();
      notFull.notify_all();
    }
    std::optional<T> PopLocked() {
      if (q.empty()) return std::nullopt;
      std::optional<T> v(std::move(q.front()));
      q.pop_front();
      return v;
    }
    const size_t cap;
    std::mutex mu;
    std::condition_variable notEmpty, notFull;
    std::deque<T> q;
    bool closed = false;
  };
  std::shared_ptr<state> s_;
};

// Raised at most once, never reset; any number of waiters.
class Signal {
 public:
  void Raise();
  bool Raised() const;
  void Wait() const;
  // True when raised within the timeout.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
};

// Cancellation with an optional deadline, shared by copies. A child context
// ends when its parent does. Err(): "context canceled" or
// "context deadline exceeded" once done. A parent keeps track of its
// children only until they end or are dropped, so a long-lived parent may
// hand out any number of them; a deadline does not keep a dropped context
// alive.
class Context {
 public:
  Context();  // never ends unless cancelled through a CancelFunc
  static Context Background() { return Context(); }
  static std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  static std::pair<Context, std::function<void()>> WithTimeout(const Context& parent,
                                                               std::chrono::nanoseconds timeout);
  bool Done() const;
  std::optional<Error> Err() const;
  // Waits until done or the timeout passes; true when done.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  void Wait() const;
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;
  // A stop_token that is requested when the context ends (for jthread
  // waits), before the end shows anywhere else: once Done() is true, Err()
  // is set or a wait has returned, stop_requested() is true. Its stop
  // callbacks run on the thread that ends the context, outside its lock.
  std::stop_token Token() const;
  // The children that are still attached: neither ended nor dropped.
  size_t Children() const;

  static const Error& Canceled();          // "context canceled"
  static const Error& DeadlineExceeded();  // "context deadline exceeded"

 private:
  struct State;
  struct Timer;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace cw
