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
template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : cap_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  bool TrySend(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }
  // Blocks while full; false when closed or the stop token fires first.
  bool Send(T v, std::stop_token st = {}) {
    std::unique_lock lk(mu_);
    if (!notFull_.wait(lk, st, [&] { return closed_ || q_.size() < cap_; })) return false;
    if (closed_) return false;
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }
  template <class Rep, class Per>
  bool SendFor(T v, std::chrono::duration<Rep, Per> timeout) {
    std::unique_lock lk(mu_);
    if (!notFull_.wait_for(lk, timeout, [&] { return closed_ || q_.size() < cap_; })) return false;
    if (closed_) return false;
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }
  // Blocks until a value arrives; nullopt when closed and drained, or stopped.
  std::optional<T> Recv(std::stop_token st = {}) {
    std::unique_lock lk(mu_);
    if (!notEmpty_.wait(lk, st, [&] { return closed_ || !q_.empty(); })) return std::nullopt;
    return PopLocked();
  }
  enum class RecvStatus { Value, Timeout, Closed };
  template <class Rep, class Per>
  RecvStatus RecvFor(std::chrono::duration<Rep, Per> timeout, T& out) {
    std::unique_lock lk(mu_);
    if (!notEmpty_.wait_for(lk, timeout, [&] { return closed_ || !q_.empty(); })) return RecvStatus::Timeout;
    if (q_.empty()) return RecvStatus::Closed;
    // Moved straight into out: through an optional between, g++ 12 warns
    // that a moved reply's error may be uninitialised.
    out = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return RecvStatus::Value;
  }
  std::optional<T> TryRecv() {
    std::lock_guard lk(mu_);
    return PopLocked();
  }
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  size_t Capacity() const { return cap_; }

 private:
  std::optional<T> PopLocked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return v;
  }
  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable_any notEmpty_, notFull_;
  std::deque<T> q_;
  bool closed_ = false;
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
