// Interrupt and terminate signals cancel a context while captured; the
// previous dispositions come back when the capture is released. One capture
// at a time per process; the callback runs on the capture's own thread.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

namespace cw::cmd {

// SIGPIPE ignored for the whole process, from now on: a write to a pipe
// or socket whose reader has gone (a closed standard error, a browser that
// hung up) fails with EPIPE instead of ending the process. Programs this
// process starts get the default back (child_process, OpenURL).
void ignoreBrokenPipe();

class signalCapture {
 public:
  explicit signalCapture(std::function<void()> cancel);
  ~signalCapture();
  signalCapture(const signalCapture&) = delete;
  signalCapture& operator=(const signalCapture&) = delete;

 private:
  static std::atomic<int>& writeFd();
  std::function<void()> cancel_;
  int fds_[2] = {-1, -1};
  struct sigaction oldInt_ {}, oldTerm_ {};
  std::thread watcher_;
};

}  // namespace cw::cmd
