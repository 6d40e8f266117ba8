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

#include "internal/base/fd.h"
#include "internal/base/format.h"

namespace cw::cmd {
namespace {

using namespace std::chrono_literals;

constexpr int kDefaultBase = 8765;
constexpr int kPortsTried = 20;
constexpr auto kProbeTimeout = 300ms;

}  // namespace

struct serverChild::state {
  mutable std::mutex mu;  // every field below
  childProcess cmd;
  int port = 0;
  int base = 0;
  std::string exe, cfg, lib;
  bool open = false;
  std::chrono::milliseconds stopGrace = 4s;
};

serverChild::serverChild(std::string exe, int base, std::string cfg, std::string lib, bool open)
    : st_(std::make_shared<state>()) {
  st_->exe = std::move(exe);
  st_->base = base;
  st_->cfg = std::move(cfg);
  st_->lib = std::move(lib);
  st_->open = open;
}

namespace {

std::vector<std::string> childArgsLocked(const serverChild::state& st, int port) {
  std::vector<std::string> a{"serve", "--overlay", "--port", std::to_string(port)};
  if (!st.cfg.empty()) a.insert(a.end(), {"--config", st.cfg});
  if (!st.lib.empty()) a.insert(a.end(), {"--library", st.lib});
  if (st.open) a.push_back("--open");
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
      Status s = c.Wait();
      if (!s) std::fprintf(stderr, "[tray] serve 已退出: %s\n", s.error().c_str());
      std::lock_guard g(st->mu);
      if (st->cmd == c) st->cmd = childProcess();
    }).detach();
  } catch (const std::system_error&) {
    // Without its waiter the child is never forgotten by itself; stop still
    // ends it, and the record then starts a new one.
  }
  return port;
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
}

int serverChild::portOf() const {
  std::lock_guard lk(st_->mu);
  return st_->port;
}

childProcess serverChild::child() const {
  std::lock_guard lk(st_->mu);
  return st_->cmd;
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
