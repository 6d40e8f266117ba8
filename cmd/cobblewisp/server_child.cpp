#include "cmd/cobblewisp/server_child.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "cmd/cobblewisp/commands.h"
#include "cmd/cobblewisp/dispatch.h"
#include "cmd/cobblewisp/port_owner.h"
#include "internal/app/library_lock.h"
#include "internal/app/library_path.h"
#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/config/path.h"

namespace cw::cmd {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

constexpr int kDefaultBase = 8765;
constexpr int kPortsTried = 20;
constexpr auto kProbeTimeout = 300ms;     // for a connection
constexpr auto kIdentifyTimeout = 2s;     // for the answer that tells our server
constexpr size_t kIdentifyBytes = 16 << 10;  // of that answer read at most
constexpr auto kAnswerPoll = 100ms;       // between probes of a child that is starting
constexpr auto kErrorDrain = 500ms;       // for a child's standard error to end after the child
constexpr int kStartTries = 3;            // children per start, each on a later port
constexpr auto kLockPoll = 50ms;
constexpr std::string_view kLockFile = "cobblewisp-tray.lock";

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

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Waits until fd is ready for events or until is reached.
bool readyBy(int fd, short events, clock::time_point until) {
  pollfd p{fd, events, 0};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock::now());
    if (left.count() <= 0) return false;
    const int n = ::poll(&p, 1, int(left.count()));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// A non-blocking connection to 127.0.0.1 at port made within timeout, or
// an invalid descriptor.
UniqueFd connectWithin(int port, std::chrono::milliseconds timeout) {
  if (port <= 0 || port > 65535) return {};
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return {};
  const sockaddr_in a = loopback(port);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return fd;
  if (errno != EINPROGRESS || !readyBy(fd.Get(), POLLOUT, clock::now() + timeout)) return {};
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return {};
  return fd;
}

// Whether port can be bound on 127.0.0.1 as the server binds it: no
// program listens there or holds it bound.
bool portFree(int port) {
  if (port <= 0 || port > 65535) return false;
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return false;
  int one = 1;
  (void)::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in a = loopback(port);
  return ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

std::pair<int, bool> pickPortIn(int first, int last) {
  for (int p = first; p <= last; p++)
    if (portFree(p)) return {p, true};
  return {first, false};
}

// The port of a page address of ours ("http://127.0.0.1:8765/"), 0 for
// any other.
int pagePort(std::string_view page) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (!page.starts_with(prefix)) return 0;
  page.remove_prefix(prefix.size());
  int port = 0;
  const auto [end, ec] = std::from_chars(page.data(), page.data() + page.size(), port);
  return ec == std::errc() && std::string_view(end, page.data() + page.size() - end) == "/" ? port : 0;
}

// The path for a settings or library path (empty: the default the child
// would take), in the form identities are compared in.
std::string settingsPath(const std::string& cfg) {
  return server::CanonicalPath(cfg.empty() ? config::DefaultPath().value_or("") : cfg);
}
std::string libraryPath(const std::string& lib) {
  return server::CanonicalPath(app::resolveLibraryPath(lib).value_or(lib));
}

// The lock file of the settings' directory, held while the object lives.
// Not held when the file cannot be opened, or when its holder kept it past
// the wait (a start that hangs must not stop every later one); cancelled
// when cancel was raised first.
class startLock {
 public:
  startLock(const std::string& path, clock::duration limit, const Signal* cancel) {
    if (path.empty()) return;
    fd_.Reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!fd_.Valid()) return;
    const auto until = clock::now() + limit;
    while (::flock(fd_.Get(), LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || clock::now() >= until) {
        fd_.Reset();
        return;
      }
      if (cancel && cancel->WaitFor(kLockPoll)) {
        cancelled_ = true;
        fd_.Reset();
        return;
      }
      if (!cancel) std::this_thread::sleep_for(kLockPoll);
    }
  }
  bool cancelled() const { return cancelled_; }

 private:
  UniqueFd fd_;  // its close lets go of the lock
  bool cancelled_ = false;
};

// The port the lock file records, 0 for none.
int recordedPort(const std::string& path) {
  if (path.empty()) return 0;
  const std::string text(TrimSpace(ReadFile(path).value_or("")));
  int port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc() && end == text.data() + text.size() && port > 0 && port <= 65535 ? port : 0;
}

std::string secondsText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000);
  return Sprintf("%.1f", double(d.count()) / 1000);
}

}  // namespace

const Error& ErrCannotRun() {
  static const Error e = Error::Sentinel("serve 无法运行");
  return e;
}

const Error& ErrStartCancelled() {
  static const Error e = Error::Sentinel("已取消");
  return e;
}

struct serverChild::state {
  std::mutex startMu;     // one start at a time; held while it waits
  mutable std::mutex mu;  // every field below
  childProcess cmd;
  bool answered = false;  // cmd answered as ours: from then on its end is a stop
  bool adopted = false;   // port is a server of this program found running, not a child
  int port = 0;
  int base = 0;
  std::string exe, cfg, lib, lockPath;
  std::string ourCfg, ourLib;  // what a server of ours serves, canonical
  std::chrono::milliseconds stopGrace = 4s;
  std::chrono::milliseconds answerWait = 60s;
  std::function<void(const std::string&)> onStopped;
};

serverChild::serverChild(std::string exe, int base, std::string cfg, std::string lib)
    : st_(std::make_shared<state>()) {
  st_->exe = std::move(exe);
  st_->base = base;
  st_->cfg = std::move(cfg);
  st_->lib = std::move(lib);
  st_->ourCfg = settingsPath(st_->cfg);
  st_->ourLib = libraryPath(st_->lib);
  if (!st_->cfg.empty()) {
    std::error_code ec;
    const auto dir = std::filesystem::absolute(st_->cfg, ec).parent_path();
    if (!ec) st_->lockPath = (dir / kLockFile).string();
  }
}

namespace {

std::vector<std::string> childArgsLocked(const serverChild::state& st, int port) {
  std::vector<std::string> a{"serve", "--overlay", "--port", std::to_string(port), "--strict-port"};
  if (!st.cfg.empty()) a.insert(a.end(), {"--config", st.cfg});
  if (!st.lib.empty()) a.insert(a.end(), {"--library", st.lib});
  return a;
}

// Why the server listening at port is not to be used although it answered
// as a server of ours: it runs as another user (the owner of its listening
// socket), who could show this one's page anything, or its owner cannot be
// told. "" when it runs as this user.
std::string notThisUsers(int port) {
  const std::vector<uid_t> owners = loopbackListeners(port);
  if (owners.empty()) return Sprintf("端口 %d 上的 cobblewisp 服务器属于哪个用户无法确定，不使用它", port);
  for (const uid_t owner : owners)
    if (owner != ::geteuid())
      return Sprintf("端口 %d 上的 cobblewisp 服务器以另一个用户 %s 的身份运行，不使用它", port, app::UserName(owner));
  return "";
}

// Whether a server of this program that runs as this user serves the
// settings and library of st at port; one of them that runs as another
// user is passed over with a line on standard error.
bool ours(const serverChild::state& st, int port, const std::optional<server::Identity>& id) {
  if (!id || !id->Serves(st.ourCfg, st.ourLib)) return false;
  const std::string why = notThisUsers(port);
  if (why.empty()) return true;
  std::fprintf(stderr, "[tray] %s\n", why.c_str());
  return false;
}

// Interrupts c, kills it after grace, and lets its last lines reach our
// standard error.
void stopChild(const childProcess& c, std::chrono::milliseconds grace) {
  c.PassErrors(true);
  // The serve host takes an interrupt as its signal to shut down.
  c.Signal(SIGINT);
  if (!c.WaitFor(grace)) c.Signal(SIGKILL);
  (void)c.LastErrorLine(kErrorDrain);
}

// One waiter per child that answered: reports its end when nobody stopped
// it. The end of one that had not answered is its start's.
void watch(std::shared_ptr<serverChild::state> st, childProcess c) {
  const Status s = c.Wait();
  const std::string reason = endReason(c, s);
  if (!s) std::fprintf(stderr, "[tray] serve 已退出: %s\n", s.error().c_str());
  std::function<void(const std::string&)> report;
  {
    std::lock_guard g(st->mu);
    if (st->cmd == c && st->answered) {
      st->cmd = childProcess();
      st->answered = false;
      report = st->onStopped;
    }
  }
  if (report) report(reason);
}

// Waits for the new child c on port to answer as ours, to end, or to pass
// the answer wait; the child is recorded already. Once it answered, its
// standard error passes and its waiter runs; one that ended first leaves
// what it wrote there to the start (its reason is the failure).
Status awaitAnswer(const std::shared_ptr<serverChild::state>& shared, const childProcess& c, int port,
                   const Signal* cancel) {
  serverChild::state& st = *shared;
  std::chrono::milliseconds wait, grace;
  {
    std::lock_guard lk(st.mu);
    wait = st.answerWait;
    grace = st.stopGrace;
  }
  // Takes c out of the record and stops it, unless stop took it first.
  auto giveUp = [&] {
    {
      std::lock_guard lk(st.mu);
      if (st.cmd != c) return;
      st.cmd = childProcess();
    }
    stopChild(c, grace);
  };
  const auto until = clock::now() + wait;
  for (;;) {
    if (cancel && cancel->Raised()) {
      giveUp();
      return Fail(ErrStartCancelled());
    }
    // Only the child's own answer: another server may have taken the port
    // before it could bind.
    if (auto id = identify(port); id && id->Pid == c.Pid()) {
      std::unique_lock lk(st.mu);
      if (st.cmd != c) return Fail(ErrStartCancelled());
      if (!c.WaitFor(0s)) {
        st.answered = true;
        lk.unlock();
        c.PassErrors(true);
        try {
          std::thread(watch, shared, c).detach();
        } catch (const std::system_error&) {
          // Without its waiter a child's later end is not reported; stop
          // still ends it.
        }
        return {};
      }
    }
    if (c.WaitFor(kAnswerPoll)) {
      const std::string reason = endReason(c, c.Wait());
      std::lock_guard lk(st.mu);
      if (st.cmd != c) return Fail(ErrStartCancelled());
      st.cmd = childProcess();
      return Fail(reason);
    }
    if (clock::now() >= until) {
      const std::string why = Sprintf("serve 在 %s 秒内没有应答，已停止", secondsText(wait));
      c.PassErrors(true);
      std::fprintf(stderr, "[tray] %s\n", why.c_str());
      giveUp();
      return Fail(why);
    }
  }
}

}  // namespace

std::vector<std::string> serverChild::childArgs(int port) const {
  std::lock_guard lk(st_->mu);
  return childArgsLocked(*st_, port);
}

Result<serverChild::started> serverChild::start(const Signal* cancel) {
  std::lock_guard one(st_->startMu);
  const int base = st_->base ? st_->base : kDefaultBase;
  int recorded = 0;
  std::string lockPath;
  clock::duration lockWait;
  {
    std::lock_guard lk(st_->mu);
    if (st_->cmd && st_->answered) return started{st_->port, source::InUse, 0, ""};
    if (st_->adopted) recorded = st_->port;
    lockPath = st_->lockPath;
    // Past every child its holder may try.
    lockWait = kStartTries * (st_->answerWait + st_->stopGrace + 2 * kErrorDrain);
  }
  if (recorded != 0 && ours(*st_, recorded, identify(recorded))) return started{recorded, source::InUse, 0, ""};

  startLock lock(lockPath, lockWait, cancel);
  if (lock.cancelled()) return Fail(ErrStartCancelled());
  const std::optional<server::Identity> baseID = identify(base);
  const bool baseWasHeld = baseID || !portFree(base);
  auto use = [&](int port, source from) {
    started s{port, from, 0, ""};
    if (port != base && !portFree(base)) {
      s.heldBase = base;
      // Who holds it now: asked again only when it was free at first.
      const auto holder = baseWasHeld ? baseID : identify(base);
      if (holder) s.heldBy = holder->Library;
    }
    std::lock_guard lk(st_->mu);
    st_->port = port;
    st_->adopted = from == source::Adopted;
    return s;
  };
  // A server of ours that answers (another supervisor's child, a serve
  // host started by hand) is reused: on the base port, or on the port of
  // the last child started from these settings.
  if (ours(*st_, base, baseID)) return use(base, source::Adopted);
  if (const int p = recordedPort(lockPath); p != 0 && p != base && ours(*st_, p, identify(p)))
    return use(p, source::Adopted);

  const int last = std::min(base + kPortsTried - 1, 65535);
  Error failure;
  for (int tries = 0, from = base; tries < kStartTries; tries++) {
    auto [port, found] = pickPortIn(from, last);
    if (!found)
      return Fail(Sprintf("从 %d 起连续 %d 个端口都被其它程序占用；请用 --port 指定别的端口", base, kPortsTried));
    std::vector<std::string> args = childArgs(port);
    // Its standard error is kept back until it answers: a child that gives
    // way to another server has said nothing the user needs.
    auto c = startChild(st_->exe, args, true);
    if (!c) return Fail(Error::WithCause("启动 serve 失败: " + c.error().Text(), ErrCannotRun()));
    {
      std::lock_guard lk(st_->mu);
      st_->cmd = *c;
      st_->answered = false;
      st_->adopted = false;
      st_->port = port;
    }
    const Status answered = awaitAnswer(st_, *c, port, cancel);
    if (answered) {
      (void)WriteFile(lockPath, std::to_string(port) + "\n");
      return use(port, source::Started);
    }
    if (Is(answered.error(), ErrStartCancelled())) return Fail(answered.error());
    // The library is another process's: its server serves these settings
    // too (the child's refusal is no failure then), or the child's reason
    // says whose it is.
    if (const auto h = app::LibraryHeldBy(st_->ourLib); h && c->ExitStatus() != kExitPortTaken) {
      const int p = pagePort(h->Page);
      if (const auto id = identify(p); p != 0 && id && id->Pid == h->Pid && ours(*st_, p, id)) {
        c->PassErrors(false);
        std::fprintf(stderr, "[tray] 音效库 %s 正由另一个 cobblewisp 服务器使用（pid %d，管理界面 %s），改用它\n",
                     st_->ourLib.c_str(), h->Pid, h->Page.c_str());
        return use(p, source::Adopted);
      }
    }
    c->PassErrors(true);
    if (const Status end = c->Wait(); !end) std::fprintf(stderr, "[tray] serve 已退出: %s\n", end.error().c_str());
    // Another program took the port since it was picked: the next one.
    if (c->ExitStatus() == kExitPortTaken) {
      failure = answered.error();
      from = port + 1;
      continue;
    }
    return Fail(answered.error());
  }
  return Fail(failure);
}

void serverChild::stop() {
  childProcess c;
  std::chrono::milliseconds grace;
  {
    std::lock_guard lk(st_->mu);
    c = st_->cmd;
    st_->cmd = childProcess();
    st_->answered = false;
    grace = st_->stopGrace;
  }
  if (c) stopChild(c, grace);
}

int serverChild::portOf() const {
  std::lock_guard lk(st_->mu);
  return st_->port;
}

childProcess serverChild::child() const {
  std::lock_guard lk(st_->mu);
  return st_->cmd;
}

void serverChild::onStopped(std::function<void(const std::string& reason)> fn) {
  std::lock_guard lk(st_->mu);
  st_->onStopped = std::move(fn);
}

void serverChild::setStopGrace(std::chrono::milliseconds grace) {
  std::lock_guard lk(st_->mu);
  st_->stopGrace = grace;
}

void serverChild::setAnswerWait(std::chrono::milliseconds wait) {
  std::lock_guard lk(st_->mu);
  st_->answerWait = wait;
}

std::pair<int, bool> pickPort(int base) {
  auto [port, found] = pickPortIn(base, std::min(base + kPortsTried - 1, 65535));
  return {found ? port : base, found};
}

std::optional<server::Identity> identify(int port) {
  UniqueFd fd = connectWithin(port, kProbeTimeout);
  if (!fd.Valid()) return std::nullopt;
  const auto until = clock::now() + kIdentifyTimeout;
  const std::string ask =
      Sprintf("GET /api/identity HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n", port);
  for (size_t off = 0; off < ask.size();) {
    const ssize_t n = ::send(fd.Get(), ask.data() + off, ask.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      if (!readyBy(fd.Get(), POLLOUT, until)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  // The answer is read to its end (the server closes the connection), so
  // that the server never writes into a connection we have let go.
  std::string got;
  char buf[4096];
  for (;;) {
    const size_t head = got.find("\r\n\r\n");
    if (head != std::string::npos && !(got.starts_with("HTTP/1.1 200 ") || got.starts_with("HTTP/1.0 200 ")))
      return std::nullopt;
    if (got.size() > kIdentifyBytes || !readyBy(fd.Get(), POLLIN, until)) return std::nullopt;
    const ssize_t n = ::recv(fd.Get(), buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) {
      if (head == std::string::npos) return std::nullopt;
      auto id = server::Identity::Parse(std::string_view(got).substr(head + 4));
      return id ? std::optional<server::Identity>(*id) : std::nullopt;
    }
    got.append(buf, size_t(n));
  }
}

}  // namespace cw::cmd
