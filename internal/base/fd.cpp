/*
 * Closes an owned descriptor only once.
 */
#include "internal/base/fd.h"

#include <unistd.h>

namespace cw {

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

// Released first, so the destructor cannot close it again.
int UniqueFd::Close() { return fd_ >= 0 ? ::close(Release()) : 0; }

}  // namespace cw
