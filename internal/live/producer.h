// The start and stop of a frame source's producer task (the capture
// source's converter, the file source's replay), which both sources follow:
// Start runs the task on its first call and fails once Stop was called; the
// first Stop asks the task to quit and, when none was started, closes the
// queue itself so that a reader sees the end; the task, on every way out,
// closes the queue and then raises done. How long Stop then waits for done
// is the source's own.
//
// Threading: every member may be used from any thread; Stop may come more
// than once. Ownership: it lives in a source's shared state, which the task
// holds as well, so a task that outlives its source touches nothing freed.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string_view>

#include "internal/base/chan.h"
#include "internal/base/error.h"
#include "internal/live/source.h"

namespace cw::live {

class producerRun {
 public:
  explicit producerRun(size_t capacity) : frames(capacity) {}
  producerRun(const producerRun&) = delete;
  producerRun& operator=(const producerRun&) = delete;

  // The source's output queue.
  BlockQueue frames;

  // Start: fails with stoppedText once stopped; otherwise, until a task
  // runs, starts it with run (called under the lock, so that what run sets
  // up is in place before a Stop looks). A thread that cannot be made (run
  // throws std::system_error) fails the start and counts as no task.
  Status start(std::string_view stoppedText, const std::function<void()>& run);
  // Stop: asks the task to quit on the first call (and closes the queue
  // when no task was started); whether a task was started, which the
  // caller then waits for.
  bool stop();

  bool quitting() const { return quit_.stop_requested(); }
  std::stop_token quitToken() const { return quit_.get_token(); }
  // The task's way out: the queue closed, then done raised.
  void ended();
  const Signal& done() const { return done_; }

 private:
  std::stop_source quit_;
  Signal done_;
  std::mutex mu_;  // started_, stopped_
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace cw::live
