#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>

#include "internal/http/socket_internal.h"

namespace cw::http {

int64_t receivedBytes(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
  // Kernels before the counter hand back a shorter record.
  if (len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return -1;
  return int64_t(info.tcpi_bytes_received);
}

int64_t unreadBytes(int fd) {
  int n = 0;
  if (::ioctl(fd, SIOCINQ, &n) != 0) return -1;
  return n;
}

ssize_t peekBytes(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::recv(fd, buf, n, MSG_PEEK | MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

void readableAfter(int fd, size_t have) {
  int want = int(have >= size_t(INT_MAX) ? INT_MAX : have + 1);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &want, sizeof want);
}

bool sendAll(int fd, std::string_view bytes, std::chrono::milliseconds within) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + within;
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    (void)::poll(&p, 1, int(left));
  }
  return true;
}

}  // namespace cw::http
