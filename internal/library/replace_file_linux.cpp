#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/base/format.h"
#include "internal/library/replace_file.h"

namespace cw::library {

Status replaceFile(const std::string& from, const std::string& to) {
  // Temporary files are created private; the library gets the usual mode.
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::chmod(from.c_str(), 0666 & ~mask);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    std::string reason = std::strerror(errno);
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = char(reason[0] - 'A' + 'a');
    return Fail(Errorf("rename(%s -> %s): %w", from, to, Error(reason)));
  }
  // The rename reaches the disk with the directory.
  std::string dir = std::filesystem::path(to).parent_path().string();
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace cw::library
