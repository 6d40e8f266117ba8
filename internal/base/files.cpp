#include "internal/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/crypto.h"
#include "internal/base/format.h"

namespace cw {
namespace {

const Error& ErrNotExistValue() {
  static const Error e = Error::Sentinel("file does not exist");
  return e;
}
const Error& ErrExistValue() {
  static const Error e = Error::Sentinel("file already exists");
  return e;
}

std::string DirOf(const std::string& path) {
  fs::path p(path);
  fs::path d = p.parent_path();
  return d.empty() ? std::string(".") : d.string();
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", dir, errno));
  Fd guard(fd);
  if (::fsync(fd) != 0 && errno != EINVAL) return Fail(ErrnoError("sync", dir, errno));
  return {};
}

// Fills a new temporary file next to target; returns its path.
Result<std::string> WriteTemp(const std::string& target, std::string_view pattern,
                              const std::function<Status(int fd)>& write) {
  auto tmp = CreateTemp(DirOf(target), pattern);
  if (!tmp) return std::unexpected(tmp.error());
  Fd fd(tmp->fd);
  auto fail = [&](Error e) -> Result<std::string> {
    ::unlink(tmp->path.c_str());
    return Fail(std::move(e));
  };
  if (auto st = write(fd.get()); !st) return fail(st.error());
  if (::fsync(fd.get()) != 0) return fail(ErrnoError("sync", tmp->path, errno));
  if (::close(fd.release()) != 0) return fail(ErrnoError("close", tmp->path, errno));
  return tmp->path;
}

}  // namespace

Status CheckPath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Fail("path contains NUL byte");
  return {};
}

Error ErrnoError(std::string_view op, std::string_view path, int err) {
  std::string text = path.empty() ? Sprintf("%s: %s", op, std::strerror(err)) : Sprintf("%s %s: %s", op, path, std::strerror(err));
  // Lower-case the first letter of strerror's text, as Go's messages do.
  size_t colon = text.rfind(": ");
  if (colon != std::string::npos && colon + 2 < text.size()) {
    char& c = text[colon + 2];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  if (err == ENOENT) return Error::WithCause(std::move(text), ErrNotExistValue());
  if (err == EEXIST) return Error::WithCause(std::move(text), ErrExistValue());
  return Error(std::move(text));
}

bool IsNotExist(const Error& e) { return Is(e, ErrNotExistValue()); }
bool IsExist(const Error& e) { return Is(e, ErrExistValue()); }

Result<TempFile> CreateTemp(const std::string& dir, std::string_view pattern) {
  CW_TRY(CheckPath(dir));
  CW_TRY(CheckPath(pattern));
  if (pattern.find('/') != std::string_view::npos) return Fail(Sprintf("pattern contains path separator: %q", pattern));
  size_t star = pattern.rfind('*');
  std::string prefix(star == std::string_view::npos ? pattern : pattern.substr(0, star));
  std::string suffix(star == std::string_view::npos ? std::string_view() : pattern.substr(star + 1));
  std::string base = dir.empty() ? std::string(".") : dir;
  for (int attempt = 0; attempt < 10000; attempt++) {
    uint32_t r;
    RandomBytes(&r, sizeof r);
    std::string path = base + "/" + prefix + std::to_string(r) + suffix;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{path, fd};
    if (errno != EEXIST) return Fail(ErrnoError("open", path, errno));
  }
  return Fail(Sprintf("createtemp %s/%s: too many attempts", base, pattern));
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", "", errno));
    }
    data.remove_prefix(size_t(n));
  }
  return {};
}

Status AtomicReplace(const std::string& target, std::string_view pattern,
                     const std::function<Status(int fd)>& write) {
  CW_TRY(CheckPath(target));
  auto tmp = WriteTemp(target, pattern, write);
  if (!tmp) return std::unexpected(tmp.error());
  // The temporary file is created 0600; stored files get the usual mode.
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::chmod(tmp->c_str(), 0666 & ~mask);
  if (::rename(tmp->c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp->c_str());
    return Fail(ErrnoError("rename", target, err));
  }
  return SyncDir(DirOf(target));
}

Status AtomicWriteFile(const std::string& target, std::string_view pattern, std::string_view data) {
  return AtomicReplace(target, pattern, [&](int fd) { return WriteAll(fd, data); });
}

Status AtomicCreate(const std::string& target, std::string_view pattern,
                    const std::function<Status(int fd)>& write) {
  CW_TRY(CheckPath(target));
  auto tmp = WriteTemp(target, pattern, write);
  if (!tmp) return std::unexpected(tmp.error());
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::chmod(tmp->c_str(), 0666 & ~mask);
  // link() fails with EEXIST instead of replacing what another writer made.
  int rc = ::link(tmp->c_str(), target.c_str());
  int err = errno;
  ::unlink(tmp->c_str());
  if (rc != 0) return Fail(ErrnoError("link", target, err));
  // The file is in place; a failed directory sync must not make the caller
  // believe it is not (it would remove or retry what now exists).
  (void)SyncDir(DirOf(target));
  return {};
}

bool DirWritable(const std::string& dir, std::string_view probePattern) {
  if (!CheckPath(dir)) return false;
  auto tmp = CreateTemp(dir, probePattern);
  if (!tmp) return false;
  ::close(tmp->fd);
  ::unlink(tmp->path.c_str());
  return true;
}

Status MkdirAll(const std::string& dir) {
  CW_TRY(CheckPath(dir));
  if (dir.empty()) return Fail("mkdir : no such file or directory");
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(ErrnoError("mkdir", dir, ENOTDIR));
  }
  size_t i = dir.size();
  while (i > 0 && dir[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && dir[j - 1] != '/') --j;
  if (j > 1) CW_TRY(MkdirAll(dir.substr(0, j - 1)));
  // 0755 (less the umask), not 0777: a permissive umask must not make them group-writable.
  if (::mkdir(dir.c_str(), 0755) != 0) {
    const int e = errno;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(ErrnoError("mkdir", dir, e));
  }
  return {};
}

Result<std::string> ReadFileLimited(const std::string& path, uint64_t limit) {
  CW_TRY(CheckPath(path));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  Fd guard(fd);
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", path, errno));
    }
    if (n == 0) break;
    if (out.size() + uint64_t(n) > limit) return Fail(Sprintf("read %s: file too large (limit %d bytes)", path, limit));
    out.append(buf, size_t(n));
  }
  return out;
}

Result<std::string> ReadFile(const std::string& path) { return ReadFileLimited(path, UINT64_MAX); }

Status WriteFile(const std::string& path, std::string_view data) {
  CW_TRY(CheckPath(path));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  Fd guard(fd);
  CW_TRY(WriteAll(fd, data));
  if (::close(guard.release()) != 0) return Fail(ErrnoError("close", path, errno));
  return {};
}

bool FileExists(const std::string& path) {
  if (!CheckPath(path)) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<SysTime> ModTime(const std::string& path) {
  CW_TRY(CheckPath(path));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(ErrnoError("stat", path, errno));
  using namespace std::chrono;
  return SysTime(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec));
}

std::string ExecutablePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return p.string();
}

}  // namespace cw
