// Standard output of the commands that print a report.
#include <cerrno>
#include <cstdio>

#include "cmd/cobblewisp/commands.h"
#include "internal/base/files.h"

namespace cw::cmd {

Status writeOut(std::string_view s) {
  if (std::fwrite(s.data(), 1, s.size(), stdout) != s.size() || std::fflush(stdout) != 0)
    return Fail(ErrnoError("write", "/dev/stdout", errno));
  return {};
}

}  // namespace cw::cmd
