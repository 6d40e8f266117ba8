// A child process that ends with this one, however this one ends: the tray
// supervisor's serve child. The child is forked from one long-lived thread
// of the process (made at the first start, never ended) and binds itself to
// it with the parent-death signal SIGKILL before it runs the program; the
// kernel sends that signal when the forking thread ends, which is why it is
// never a short-lived thread. Processes the child starts in turn are not
// bound (the browser opened through xdg-open stays). The child's standard
// error passes through this process, which keeps its last line: the reason
// a child that failed gives. A process that starts children ignores
// SIGPIPE (ignoreBrokenPipe), so that a standard error of its own whose
// reader has gone cannot end it; the children get the default back.
//
// Threading: every operation may be called from any thread. Ownership:
// childProcess is a handle; copies share one child, which a task of its own
// reaps when it ends. The last handle going does not stop the child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace cw::cmd {

class childProcess {
 public:
  childProcess() = default;
  explicit operator bool() const { return st_ != nullptr; }
  bool operator==(const childProcess&) const = default;  // the same child

  pid_t Pid() const;
  // Sends sig unless the child has ended; never to a pid that was reaped.
  void Signal(int sig) const;
  // Waits for the end: none for exit status 0, else "exit status N" or
  // "signal: <name>".
  Status Wait() const;
  // After the end: its exit status, -1 when a signal ended it (or before it
  // ended).
  int ExitStatus() const;
  // True when the child ended within timeout.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  // The last line that is not blank the child wrote to its standard error
  // so far, "" for none; waits at most timeout for that stream to end (a
  // program the child started may keep it open after the child's end).
  std::string LastErrorLine(std::chrono::nanoseconds timeout) const;
  // For a child started with its standard error kept back: with show, what
  // it wrote so far is passed on now, else dropped; from then on it passes
  // as it comes.
  void PassErrors(bool show) const;

  struct state;
  explicit childProcess(std::shared_ptr<state> st) : st_(std::move(st)) {}

 private:
  std::shared_ptr<state> st_;
};

// Starts exe with args (args[0] is the first argument, not the program
// name) in a process group of its own: standard input from /dev/null,
// standard output, the working directory and the environment inherited,
// standard error passed on to this process's own as it comes, or with
// holdErrors kept back (its last line still seen; up to 64 KiB, then it
// passes) until PassErrors. Fails with "fork/exec <exe>: <reason>" when the
// program cannot be run.
Result<childProcess> startChild(const std::string& exe, const std::vector<std::string>& args,
                                bool holdErrors = false);

}  // namespace cw::cmd
