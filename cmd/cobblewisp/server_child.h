// The tray supervisor's server: a serve child it starts from its own
// executable ("serve --overlay --strict-port" on the first silent port from
// the base), or a server of this program it finds answering and reuses. The
// child ends with the supervisor (child_process.h); nothing restarts it by
// itself, the next start does. A start is over once its server answers as
// this program; a child that ends before that is the start's failure, one
// that ends later without being stopped is reported with its reason, the
// last line of its standard error.
//
// Starts of the same settings, in this process or in another supervisor,
// take their turn through a lock file in the directory of the settings
// file, which also records the port of the last child started there: a
// second start finds the first one's child, once it answers, instead of
// starting one of its own.
//
// Threading: start, stop and portOf from any thread; one start runs at a
// time; a lock over the record serialises them and the waiter's forgetting
// of an ended child, and is never held while a start waits for its child or
// for the lock file. Ownership: the record's state is shared with the
// waiter task of its child.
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

// The fixed values among start's failures: the program itself could not be
// run; the start was cancelled, or its child stopped, before it answered.
const Error& ErrCannotRun();
const Error& ErrStartCancelled();

class serverChild {
 public:
  // exe: the program to start; base: the base port (0: 8765); cfg and lib:
  // the settings and library paths handed on (empty: not handed on); the
  // lock file sits beside cfg (none for an empty cfg).
  serverChild(std::string exe, int base, std::string cfg, std::string lib);

  enum class source {
    InUse,    // the server this record already used
    Adopted,  // a server of this program found answering now
    Started,  // a new child of this record
  };
  struct started {
    int port = 0;           // where a server of this program answers
    source from = source::InUse;
    int heldBase = 0;       // the base port when another program holds it (Adopted, Started), else 0
  };

  // The server in use, once it answers as this program (answersAsOurs):
  // the child that answered, or the recorded port while it answers; else,
  // holding the lock file, the base port or the port the lock file records
  // when a server of this program answers there; else a new child on the
  // first silent port from the base. A child that fails to bind its port
  // gives way to a child on a later one (3 children at most); a child that
  // neither answers nor ends within the answer wait is stopped. Fails with
  // "启动 serve 失败: %w" (ErrCannotRun), the reason a child ended before
  // it answered, "serve 在 %s 秒内没有应答，已停止", "从 %d 起连续 20 个端口
  // 都被其它程序占用；请用 --port 指定别的端口", or "已取消"
  // (ErrStartCancelled) when cancel is raised or stop takes the child.
  Result<started> start(const Signal* cancel = nullptr);
  // Stops the recorded child, if any: an interrupt, and a kill when it has
  // not ended after the grace (4 s). The child is forgotten at once.
  void stop();
  // "serve", "--overlay", "--port" and the port, "--strict-port", then
  // "--config" and "--library" with their paths when not empty. The page is
  // opened by the supervisor once it answers, never by the child.
  std::vector<std::string> childArgs(int port) const;
  // The recorded port, 0 before the first start.
  int portOf() const;

  // Called, on a task of the child's, when a child that had answered ends
  // without stop: with its reason, the last line of its standard error
  // without the program's label when it ended with an error status, else
  // "serve 已退出" and the end ("serve 已退出: signal: killed").
  void onStopped(std::function<void(const std::string& reason)> fn);

  // The running child, if any.
  childProcess child() const;
  void setStopGrace(std::chrono::milliseconds grace);
  // How long a new child may take to answer (60 s).
  void setAnswerWait(std::chrono::milliseconds wait);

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

// Whether a management server of this program answers on 127.0.0.1 at
// port: its live state (GET /api/live) names this program's fingerprint
// algorithm, the connection made within 300 ms and the answer within 2 s.
bool answersAsOurs(int port);

}  // namespace cw::cmd
