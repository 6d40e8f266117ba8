#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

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

}  // namespace cw::http
