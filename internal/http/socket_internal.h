// What the kernel knows of a connected TCP socket, for the server's time
// limits. Module-internal.
#pragma once

#include <cstdint>

namespace cw::http {

// The payload bytes the socket has received since it was connected, read
// by the library or not; -1 when the kernel cannot tell.
int64_t receivedBytes(int fd);

}  // namespace cw::http
