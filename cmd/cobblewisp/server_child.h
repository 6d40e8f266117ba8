// The tray supervisor's server: a serve child it starts from its own
// executable ("serve --overlay --strict-port" on the first port from the
// base that can be bound), or a server of this program that serves the same
// settings file and library and that it finds answering and reuses. A
// server of this program over other settings (another installation), or
// one that runs as another user (port_owner.h), is passed over like another
// program's. The child ends with the supervisor
// (child_process.h); nothing restarts it by itself, the next start does. A
// start is over once its child answers as itself (its process id in the
// identity answer); a child that ends before that is the start's failure,
// one that ends later without being stopped is reported with its reason,
// the last line of its standard error. What a child writes there is kept
// back until it answers: a child that gives way (below) has said nothing
// the user needs, and the start says in one line whose server it uses.
// A child that cannot bind its port says so by its exit status
// (kExitPortTaken).
//
// Starts of the same settings, in this process or in another supervisor,
// take their turn through a lock file in the directory of the settings
// file, which also records the port of the last child started there: a
// second start finds the first one's child, once it answers, instead of
// starting one of its own. A child that finds the library held by another
// process gives way to that process's server when it serves the same
// settings (its page is in the library's lock file, app/library_lock.h).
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
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/cobblewisp/child_process.h"
#include "internal/base/chan.h"
#include "internal/base/error.h"
#include "internal/server/identity.h"

namespace cw::cmd {

// The fixed values among start's failures: the program itself could not be
// run; the start was cancelled, or its child stopped, before it answered.
const Error& ErrCannotRun();
const Error& ErrStartCancelled();

class serverChild {
 public:
  // exe: the program to start; base: the base port (0: 8765); cfg and lib:
  // the settings and library paths handed on (empty: not handed on); the
  // lock file sits beside cfg (none for an empty cfg). A server is ours
  // when it serves cfg and the library the child would open: lib, or the
  // default library path for an empty one.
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
    std::string heldBy;     // with heldBase: the library of the cobblewisp server there, "" for another program
  };

  // The server in use, once it answers as ours (serves): the child that
  // answered, or the recorded port while it answers; else, holding the
  // lock file, the base port or the port the lock file records when our
  // server answers there; else a new child on the first port from the base
  // that can be bound. A child that fails to bind its port gives way to a
  // child on a later one (3 children at most); a child that finds the
  // library held gives way to the holder's server when that is ours; a
  // child that neither answers nor ends within the answer wait is stopped.
  // Fails with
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

// The first of base, base+1, ... (at most 20, never above 65535) that can
// be bound on 127.0.0.1 as the server binds it (nothing listens there or
// holds it bound), with true; the base with false when none can.
std::pair<int, bool> pickPort(int base);

// Who serves on 127.0.0.1 at port when it is a management server of this
// program (GET /api/identity, the connection made within 300 ms and the
// answer within 2 s); nullopt for anything else.
std::optional<server::Identity> identify(int port);

}  // namespace cw::cmd
