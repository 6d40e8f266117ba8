// The tray supervisor's server: a serve child it starts from its own
// executable ("serve --overlay" on the first silent port from the base), or
// a server it finds already answering on the base port and reuses. The
// child ends with the supervisor (child_process.h); nothing restarts it by
// itself, the next start does. A child that ends without being stopped is
// reported with its reason, the last line of its standard error.
//
// Threading: start, stop and portOf from any thread; one lock serialises
// them and the waiter's forgetting of an ended child; start holds it across
// its port probes and the child's start, stop and awaitAnswer wait without it.
// Ownership: the record's state is shared with the waiter task of its child.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cmd/cobblewisp/child_process.h"
#include "internal/base/chan.h"
#include "internal/base/error.h"

namespace cw::cmd {

class serverChild {
 public:
  // exe: the program to start; base: the base port (0: 8765); cfg and lib:
  // the settings and library paths handed on (empty: not handed on).
  serverChild(std::string exe, int base, std::string cfg, std::string lib);

  // The port of the server in use: the running child's; the recorded port
  // while it answers; the base port when it answers (no child is started);
  // else a new child's, on the first silent port of 20 from the base. Fails
  // with "启动 serve 失败: %w".
  Result<int> start();
  // Waits until the server on port (start's) answers: while the recorded
  // child is silent, until it answers, ends (its reason is the failure) or
  // cancel is raised ("已取消"). A server found running answers at once.
  Status awaitAnswer(int port, const Signal* cancel = nullptr);
  // Stops the recorded child, if any: an interrupt, and a kill when it has
  // not ended after the grace (4 s). The child is forgotten at once.
  void stop();
  // "serve", "--overlay", "--port" and the port, then "--config" and
  // "--library" with their paths when not empty. The page is opened by the
  // supervisor once it answers, never by the child.
  std::vector<std::string> childArgs(int port) const;
  // The recorded port, 0 before the first start.
  int portOf() const;

  // Called, on a task of the child's, when a child ends without stop: with
  // its reason, the last line of its standard error without the program's
  // label when it ended with an error status, else "serve 已退出" and the
  // end ("serve 已退出: signal: killed").
  void onUnaskedEnd(std::function<void(const std::string& reason)> fn);

  // The running child, if any.
  childProcess child() const;
  void setStopGrace(std::chrono::milliseconds grace);

  struct state;

 private:
  std::shared_ptr<state> st_;
};

// The first of base, base+1, ... (at most 20, never above 65535) that does
// not answer, with true; the base with false when all of them answer.
std::pair<int, bool> pickPort(int base);

// Whether something accepts a TCP connection on 127.0.0.1 at port within
// 300 ms; a port of 0 or less never does.
bool portListening(int port);

}  // namespace cw::cmd
