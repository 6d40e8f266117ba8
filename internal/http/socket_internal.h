// What the kernel knows of a connected TCP socket, for the server's time
// limits and its look at a request head before the HTTP library reads it.
// Module-internal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace cw::http {

// The payload bytes the socket has received since it was connected, read
// by the library or not; -1 when the kernel cannot tell.
int64_t receivedBytes(int fd);

// The received bytes nobody has read yet; -1 when the kernel cannot tell.
int64_t unreadBytes(int fd);

// Copies up to n received bytes without taking them; 0 at the end of the
// stream, -1 when none are there (or on an error, errno set).
ssize_t peekBytes(int fd, char* buf, size_t n);

// Makes the socket readable for poll only once more than `have` bytes are
// there (or at its end); 0 makes it readable at any byte again.
void readableAfter(int fd, size_t have);

// Sends a small answer into a non-blocking socket, waiting for room at
// most `within`; false when it did not go out whole.
bool sendAll(int fd, std::string_view bytes, std::chrono::milliseconds within);

}  // namespace cw::http
