// The candidate store's file-system calls that the portable code does not
// get from the standard library: removing a file (never a directory) and
// flushing an open file to disk.
#include <unistd.h>

#include <cerrno>

#include "internal/base/files.h"
#include "internal/recall/store_internal.h"

namespace cw::recall {

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  return Fail(ErrnoError("remove", path, errno));
}

Status syncFile(int fd, const std::string& path) {
  if (::fsync(fd) == 0) return {};
  return Fail(ErrnoError("sync", path, errno));
}

}  // namespace cw::recall
