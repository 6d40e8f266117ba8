#include "cmd/cobblewisp/server_child.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "cmd/cobblewisp/dispatch.h"
#include "internal/base/fd.h"
#include "internal/base/format.h"

namespace cw::cmd {
namespace {

using namespace std::chrono_literals;

constexpr int kDefaultBase = 8765;
constexpr int kPortsTried = 20;
constexpr auto kProbeTimeout = 300ms;
constexpr auto kAnswerPoll = 100ms;   // between probes of a child that is starting
constexpr auto kErrorDrain = 500ms;   // for a child's standard error to end after the child

// Why c ended with s; waits for the end of its standard error first, so
// that its lines come before ours.
std::string endReason(const childProcess& c, const Status& s) {
  std::string line = c.LastErrorLine(kErrorDrain);
  if (line.starts_with(kErrorLabel)) line.erase(0, kErrorLabel.size());
  if (s) return "serve 已退出";
  // A status of its own: the program said why on its way out. A signal cut
  // it short, and its last line is whatever it logged before.
  if (s.error().Text().starts_with("exit status ") && !line.empty()) return line;
  return "serve 已退出: " + s.error().Text();
}

}  // namespace

struct serverChild::state {
  mutable std::mutex mu;  // every field below
  childProcess cmd;
  int port = 0;
  int base = 0;
  std::string exe, cfg, lib;
  std::chrono::milliseconds stopGrace = 4s;
  std::function<void(const std::string&)> onUnaskedEnd;
  std::string lastReason;  // of the last child that ended by itself, "" after a later start
};

serverChild::serverChild(std::string exe, int base, std::string cfg, std::string lib)
    : st_(std::make_shared<state>()) {
  st_->exe = std::move(exe);
  st_->base = base;
  st_->cfg = std::move(cfg);
  st_->lib = std::move(lib);
}

namespace {

std::vector<std::string> childArgsLocked(const serverChild::state& st, int port) {
  std::vector<std::string> a{"serve", "--overlay", "--port", std::to_string(port)};
  if (!st.cfg.empty()) a.insert(a.end(), {"--config", st.cfg});
  if (!st.lib.empty()) a.insert(a.end(), {"--library", st.lib});
  return a;
}

}  // namespace

std::vector<std::string> serverChild::childArgs(int port) const {
  std::lock_guard lk(st_->mu);
  return childArgsLocked(*st_, port);
}

Result<int> serverChild::start() {
  std::lock_guard lk(st_->mu);
  if (st_->cmd) return st_->port;
  if (st_->port != 0 && portListening(st_->port)) return st_->port;
  st_->lastReason.clear();
  const int base = st_->base ? st_->base : kDefaultBase;
  // Whatever answers on the base port is taken for a running server: the
  // child of another supervisor, or a serve host started by hand.
  if (portListening(base)) {
    st_->port = base;
    return base;
  }
  auto [port, found] = pickPort(base);
  if (!found) {
    st_->port = base;
    return base;
  }
  auto c = startChild(st_->exe, childArgsLocked(*st_, port));
  if (!c) return Fail(Errorf("启动 serve 失败: %w", c.error()));
  st_->cmd = *c;
  st_->port = port;
  try {
    std::thread([st = st_, c = *c] {
      const Status s = c.Wait();
      const std::string reason = endReason(c, s);
      if (!s) std::fprintf(stderr, "[tray] serve 已退出: %s\n", s.error().c_str());
      std::function<void(const std::string&)> report;
      {
        std::lock_guard g(st->mu);
        if (st->cmd == c) {  // still recorded: nobody asked it to stop
          st->cmd = childProcess();
          st->lastReason = reason;
          report = st->onUnaskedEnd;
        }
      }
      if (report) report(reason);
    }).detach();
  } catch (const std::system_error&) {
    // Without its waiter the child is never forgotten by itself; stop still
    // ends it, and the record then starts a new one.
  }
  return port;
}

Status serverChild::awaitAnswer(int port, const Signal* cancel) {
  const childProcess c = child();
  for (;;) {
    if (cancel && cancel->Raised()) return Fail("已取消");
    if (portListening(port)) return {};
    if (!c) {
      // Ended before this wait began, or a server found running that went away.
      std::lock_guard lk(st_->mu);
      if (!st_->lastReason.empty()) return Fail(st_->lastReason);
      return Fail(Sprintf("127.0.0.1:%d 没有应答", port));
    }
    if (c.WaitFor(kAnswerPoll)) return Fail(endReason(c, c.Wait()));
  }
}

void serverChild::stop() {
  childProcess c;
  std::chrono::milliseconds grace;
  {
    std::lock_guard lk(st_->mu);
    c = st_->cmd;
    st_->cmd = childProcess();
    grace = st_->stopGrace;
  }
  if (!c) return;
  // The serve host takes an interrupt as its signal to shut down.
  c.Signal(SIGINT);
  if (!c.WaitFor(grace)) c.Signal(SIGKILL);
  (void)c.LastErrorLine(kErrorDrain);  // its last lines reach our standard error before we end
}

int serverChild::portOf() const {
  std::lock_guard lk(st_->mu);
  return st_->port;
}

childProcess serverChild::child() const {
  std::lock_guard lk(st_->mu);
  return st_->cmd;
}

void serverChild::onUnaskedEnd(std::function<void(const std::string& reason)> fn) {
  std::lock_guard lk(st_->mu);
  st_->onUnaskedEnd = std::move(fn);
}

void serverChild::setStopGrace(std::chrono::milliseconds grace) {
  std::lock_guard lk(st_->mu);
  st_->stopGrace = grace;
}

std::pair<int, bool> pickPort(int base) {
  for (int i = 0; i < kPortsTried && base + i <= 65535; i++)
    if (!portListening(base + i)) return {base + i, true};
  return {base, false};
}

bool portListening(int port) {
  if (port <= 0 || port > 65535) return false;
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd.Get(), POLLOUT, 0};
  const auto until = std::chrono::steady_clock::now() + kProbeTimeout;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int n = ::poll(&p, 1, int(left.count()));
    if (n > 0) break;
    if (n == 0 || errno != EINTR) return false;
  }
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

}  // namespace cw::cmd
