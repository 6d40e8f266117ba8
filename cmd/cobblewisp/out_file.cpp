/*
 * Checks the path before opening truncates the file, then writes and closes it; a later failure
 * does not restore the old contents.
 */
#include "cmd/cobblewisp/out_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/fd.h"
#include "internal/base/files.h"

namespace cw::cmd {

Status writeOutFile(const std::string& path, std::string_view data) {
  CW_TRY(CheckPath(path));
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.Valid()) return Fail(ErrnoError("open", path, errno));
  CW_TRY(WriteAll(fd.Get(), data));
  // Closed explicitly because a destructor could not return the error a close may report.
  if (fd.Close() != 0) return Fail(ErrnoError("close", path, errno));
  return {};
}

}  // namespace cw::cmd
