// What a port may hold, for the tests of the supervisor's probes and
// starts: a management server of this program (the real one, in this
// process, over given settings and library), another program's HTTP
// server that answers every request with 200, a socket that accepts and
// never answers, and ports bound but not listening; and the probes that
// tell whether anything, or a server of ours, answers on a port. Also the
// stand-in for the serve child: the real program without the overlay
// (these tests have no display), recording its arguments. Header-only;
// used by tests only.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/cobblewisp/server_child.h"
#include "internal/base/chan.h"
#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/logger.h"
#include "internal/base/strings.h"
#include "internal/config/config.h"
#include "internal/dsp/params.h"
#include "internal/http/listener.h"
#include "internal/library/library.h"
#include "internal/server/identity.h"
#include "internal/server/server.h"

namespace cw::cmd::testing {

// Settings that leave the audio server and the recall key alone.
inline constexpr const char* kQuietSettings = "{\"recall\":{\"enabled\":false}}";

// The management server of this program on 127.0.0.1 at port (0: one the
// system picks), in this process, serving the settings file config and the
// library file library (made empty when missing); shut down when it goes.
// The short form serves our-server.json and our-server.cwz in dir: another
// installation's server, for a supervisor of dir/config.json.
class ourServer {
 public:
  ourServer(const std::string& config, const std::string& library, int port)
      : config_(config), library_(library) {
    auto store = library::Open(library);
    if (!store) return;
    store_ = *store;
    server::ServerOptions o;
    o.Store = store_;
    o.Logger = std::make_shared<Logger>([](std::string_view) {}, Logger::None);
    o.Config = config::Default();
    o.ConfigPath = config;
    srv_ = server::Server::New(std::move(o));
    auto l = port == 0 ? http::Listen("127.0.0.1", 0) : srv_->Listen(port, true);
    if (!l) return;
    port_ = l->Port();
    thread_ = std::thread([this, l = std::move(*l)]() mutable { (void)srv_->Serve(std::move(l)); });
  }
  explicit ourServer(const std::string& dir, int port = 0)
      : ourServer(dir + "/our-server.json", dir + "/our-server.cwz", port) {}
  ~ourServer() {
    if (thread_.joinable()) {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
      (void)srv_->Shutdown(ctx);
      cancel();
      thread_.join();
    }
  }
  int port() const { return port_; }  // 0 when it could not listen
  std::string page() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  const std::string& config() const { return config_; }
  const std::string& library() const { return library_; }
  library::Store& store() const { return *store_; }

 private:
  std::string config_, library_;
  std::shared_ptr<library::Store> store_;
  std::shared_ptr<server::Server> srv_;
  int port_ = 0;
  std::thread thread_;
};

inline sockaddr_in loopbackAddr(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline int boundPortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? ntohs(a.sin_port) : 0;
}

// Whether something accepts a TCP connection on 127.0.0.1 at port within
// 300 ms; a port of 0 or less never does.
inline bool portListening(int port) {
  if (port <= 0 || port > 65535) return false;
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const sockaddr_in a = loopbackAddr(port);
  if (!fd.Valid()) return false;
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return true;
  pollfd p{fd.Get(), POLLOUT, 0};
  if (errno != EINPROGRESS || ::poll(&p, 1, 300) != 1) return false;
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

// Whether a management server of this program answers there.
inline bool answersAsOurs(int port) { return identify(port).has_value(); }

// Another program's HTTP server: every request is answered 200 with a
// small JSON body, and the connection closed.
class foreignServer {
 public:
  foreignServer() {
    fd_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in a = loopbackAddr(0);
    if (::bind(fd_.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_.Get(), 16) != 0)
      return;
    port_ = boundPortOf(fd_.Get());
    thread_ = std::thread([this] {
      while (!done_) {
        pollfd p{fd_.Get(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        UniqueFd c(::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!c.Valid()) continue;
        std::string got;
        char buf[1024];
        while (got.find("\r\n\r\n") == std::string::npos) {
          pollfd q{c.Get(), POLLIN, 0};
          if (::poll(&q, 1, 1000) <= 0) break;
          const ssize_t n = ::recv(c.Get(), buf, sizeof buf, 0);
          if (n <= 0) break;
          got.append(buf, size_t(n));
        }
        const std::string body = "{\"running\":false,\"algorithm\":\"other\"}";
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        (void)!::send(c.Get(), reply.data(), reply.size(), MSG_NOSIGNAL);
      }
    });
  }
  ~foreignServer() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }

 private:
  UniqueFd fd_;
  int port_ = 0;
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

// A server of another user that answers GET /api/identity as a server of
// this program would, serving the settings file config and the library
// file library, and everything else with 404: a process of its own, forked
// and running as uid (and its group) before it binds 127.0.0.1 at a port
// the system picks. With a lock path it also holds that file's lock, as a
// writer of the library does (the file must be one uid may open). port()
// is 0 when it could not be made: the tests make one as root only.
class otherUsersServer {
 public:
  otherUsersServer(const std::string& config, const std::string& library, uid_t uid, const std::string& lock = "") {
    if (::geteuid() != 0) return;
    int portPipe[2], bodyPipe[2];
    if (::pipe2(portPipe, O_CLOEXEC) != 0) return;
    if (::pipe2(bodyPipe, O_CLOEXEC) != 0) {
      ::close(portPipe[0]), ::close(portPipe[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // System calls only from here on: the test may have threads.
      ::close(portPipe[0]), ::close(bodyPipe[1]);
      char reply[8192];
      size_t have = 0;
      for (ssize_t n; (n = ::read(bodyPipe[0], reply + have, sizeof reply - have)) > 0;) have += size_t(n);
      if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
      if (!lock.empty()) {
        const int lf = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
        struct flock l {};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        if (lf < 0 || ::fcntl(lf, F_OFD_SETLK, &l) != 0) ::_exit(3);
      }
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        ::_exit(4);
      const int port = ntohs(a.sin_port);
      if (::write(portPipe[1], &port, sizeof port) != ssize_t(sizeof port)) ::_exit(5);
      ::close(portPipe[1]);
      for (;;) {
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        char got[4096];
        size_t n = 0;
        bool identity = false;
        for (ssize_t k; n < sizeof got && (k = ::recv(c, got + n, sizeof got - n, 0)) > 0;) {
          n += size_t(k);
          if (std::string_view(got, n).find("\r\n\r\n") != std::string_view::npos) {
            identity = std::string_view(got, n).starts_with("GET /api/identity ");
            break;
          }
        }
        static constexpr std::string_view notFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        if (identity) (void)!::send(c, reply, have, MSG_NOSIGNAL);
        else (void)!::send(c, notFound.data(), notFound.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    }
    ::close(portPipe[1]), ::close(bodyPipe[0]);
    if (pid_ > 0) {
      // It answers with its own process id, as a server does.
      const std::string body = Sprintf(
          "{\"algorithm\":%s,\"pid\":%d,\"config\":%s,\"library\":%s}", json::Quote(dsp::kAlgorithm), pid_,
          json::Quote(server::CanonicalPath(config)), json::Quote(server::CanonicalPath(library)));
      const std::string reply = Sprintf(
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
          body.size(), body);
      (void)!::write(bodyPipe[1], reply.data(), reply.size());
    }
    ::close(bodyPipe[1]);
    int port = 0;
    if (pid_ > 0 && ::read(portPipe[0], &port, sizeof port) == ssize_t(sizeof port)) port_ = port;
    ::close(portPipe[0]);
  }
  ~otherUsersServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  otherUsersServer(const otherUsersServer&) = delete;
  otherUsersServer& operator=(const otherUsersServer&) = delete;
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string page() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// A socket that accepts connections (the system does, from its backlog)
// and never answers.
class silentSocket {
 public:
  silentSocket() {
    auto l = http::Listen("127.0.0.1", 0);
    if (!l) return;
    port_ = l->Port();
    l_ = std::make_unique<http::Listener>(std::move(*l));
  }
  int port() const { return port_; }

 private:
  std::unique_ptr<http::Listener> l_;
  int port_ = 0;
};

// A port bound on 127.0.0.1, without SO_REUSEADDR, that nothing listens on:
// connections are refused, and a server cannot bind it. Port 0: one the
// system picks; port() is 0 when the port could not be bound.
class boundOnly {
 public:
  explicit boundOnly(int port = 0) {
    fd_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in a = loopbackAddr(port);
    if (::bind(fd_.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) port_ = boundPortOf(fd_.Get());
  }
  int port() const { return port_; }

 private:
  UniqueFd fd_;
  int port_ = 0;
};

// n ports in a row, each bound and not listening; first() is the lowest,
// 0 when no such row could be had.
class boundRow {
 public:
  explicit boundRow(int n) {
    for (int attempt = 0; attempt < 50 && first_ == 0; attempt++) {
      int from = 0;
      {
        boundOnly probe;  // a port free a moment ago, to start from
        from = probe.port();
      }
      if (from == 0 || from + n - 1 > 65535) continue;
      std::vector<std::unique_ptr<boundOnly>> row;
      bool all = true;
      for (int i = 0; i < n && all; i++) {
        row.push_back(std::make_unique<boundOnly>(from + i));
        all = row.back()->port() == from + i;
      }
      if (!all) continue;
      held_ = std::move(row);
      first_ = from;
    }
  }
  int first() const { return first_; }

 private:
  std::vector<std::unique_ptr<boundOnly>> held_;
  int first_ = 0;
};

// The stand-in for the serve child in dir: appends its arguments as one
// line to dir/args, runs the shell lines before (which may end it), then
// runs the real program with them, without --overlay and with --quiet.
// Settings for it are in dir/config.json.
inline std::string serveStandIn(const std::string& dir, const std::string& before = "") {
  const std::string exe = dir + "/cobblewisp";
  const std::string script = "#!/bin/sh\necho \"$*\" >>" + dir + "/args\n" + before +
                             "\n"
                             "for a do shift; [ \"$a\" = --overlay ] || set -- \"$@\" \"$a\"; done\n"
                             "exec " CW_EXE " \"$@\" --quiet\n";
  if (!WriteFile(exe, script) || !WriteFile(dir + "/config.json", kQuietSettings)) return "";
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  return exe;
}

// The argument lines the stand-ins in dir were started with.
inline std::vector<std::string> standInArgs(const std::string& dir) {
  auto lines = Split(ReadFile(dir + "/args").value_or(""), "\n");
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

}  // namespace cw::cmd::testing
