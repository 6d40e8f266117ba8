// Helpers for the manager's tests: the callbacks a manager starts, counted
// as it starts them and as they return, so that a test knows when every
// firing so far has run instead of waiting a while for stragglers.
// Header-only; used by tests only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "internal/base/testing.h"
#include "internal/hotkey/manager_internal.h"

namespace cw::hotkey::testing {

class tasks {
 public:
  // opts with its callbacks started through this counter.
  managerOptions options(managerOptions opts = {}) const {
    opts.start = [s = s_](std::function<void()> fn) {
      {
        std::lock_guard lk(s->mu);
        s->started++;
      }
      bool ok = x11::StartTask([s, fn = std::move(fn)] {
        fn();
        std::lock_guard lk(s->mu);
        s->finished++;
        s->cv.notify_all();
      });
      if (!ok) {
        std::lock_guard lk(s->mu);
        s->started--;
      }
      return ok;
    };
    return opts;
  }
  // Waits until every callback started so far has returned.
  bool idle(std::chrono::nanoseconds timeout = std::chrono::seconds(5)) const {
    std::unique_lock lk(s_->mu);
    return s_->cv.wait_for(lk, timeout, [&] { return s_->finished == s_->started; });
  }

 private:
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    int started = 0, finished = 0;
  };
  std::shared_ptr<state> s_ = std::make_shared<state>();
};

// Counts the runs of its callback; shared with the callback, which may
// outlive the test's copy.
struct counter {
  std::shared_ptr<::cw::testing::Counter> n = std::make_shared<::cw::testing::Counter>();
  std::function<void()> fn() const {
    return [n = n] { n->Add(); };
  }
};

}  // namespace cw::hotkey::testing
