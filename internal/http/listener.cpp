#include "internal/http/listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "internal/base/format.h"

namespace cw::http {

std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return Sprintf("[%s]:%d", host, port);
  return Sprintf("%s:%d", host, port);
}

Result<Listener> Listen(std::string_view hostIn, int port) {
  std::string host(hostIn);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string addr = JoinHostPort(host, port);
  auto fail = [&](std::string_view op, int err) {
    return Fail(Sprintf("listen tcp %s: %s: %s", addr, op, std::strerror(err)));
  };
  if (port < 0 || port > 65535) return Fail(Sprintf("listen tcp %s: invalid port", addr));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (host.empty() ? AI_PASSIVE : 0);
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res); rc != 0)
    return Fail(Sprintf("listen tcp %s: lookup %s: %s", addr, host, ::gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(res, ::freeaddrinfo);

  Listener l;
  l.v6_ = res->ai_family == AF_INET6;
  l.fd_.Reset(::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!l.fd_.Valid()) return fail("socket", errno);
  // SO_REUSEADDR lets a restarted server take a port left in TIME_WAIT;
  // SO_REUSEPORT would let two servers share a port, so it is never set.
  int one = 1;
  if (::setsockopt(l.fd_.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail("setsockopt", errno);
  if (::bind(l.fd_.Get(), res->ai_addr, res->ai_addrlen) != 0) return fail("bind", errno);
  // Connections beyond those the server has taken wait here: a burst of a
  // few hundred waits its turn, not for the client's next try at a
  // connection (a second later) after the kernel dropped its first.
  if (::listen(l.fd_.Get(), 1024) != 0) return fail("listen", errno);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(l.fd_.Get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fail("getsockname", errno);
  l.port_ = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return l;
}

}  // namespace cw::http
