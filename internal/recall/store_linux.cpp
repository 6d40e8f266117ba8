// The candidate store's file-system call that the portable code does not
// get from the standard library: removing a file (never a directory).
#include <unistd.h>

#include <cerrno>

#include "internal/base/files.h"
#include "internal/recall/store_internal.h"

namespace cw::recall {

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  return Fail(ErrnoError("remove", path, errno));
}

}  // namespace cw::recall
