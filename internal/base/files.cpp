#include "internal/base/files.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/fd.h"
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

// strerror's text with a lower-case first letter, as Go's messages have
// it, carrying the fixed values IsNotExist and IsExist look for.
Error errnoCause(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  if (err == ENOENT) return Error::WithCause(std::move(text), ErrNotExistValue());
  if (err == EEXIST) return Error::WithCause(std::move(text), ErrExistValue());
  return Error(std::move(text));
}

std::unexpected<WriteFailure> failAt(WriteStep step, Error e) { return std::unexpected(WriteFailure{step, std::move(e)}); }

Status syncDir(const std::string& dir, FileCalls& calls) {
  UniqueFd fd(calls.Open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!fd.Valid()) return Fail(ErrnoError("open", dir, errno));
  // Some file systems cannot flush a directory; the rename is then as
  // durable as they make it.
  if (calls.Sync(fd.Get()) != 0 && errno != EINVAL) return Fail(ErrnoError("sync", dir, errno));
  return {};
}

mode_t storedMode() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// A name for a temporary file in dir from pattern: the last "*" replaced by
// random digits.
Result<std::string> tempName(const std::string& dir, std::string_view pattern) {
  CW_TRY(CheckPath(dir));
  CW_TRY(CheckPath(pattern));
  if (pattern.find('/') != std::string_view::npos) return Fail(Sprintf("pattern contains path separator: %q", pattern));
  const size_t star = pattern.rfind('*');
  std::string_view prefix = star == std::string_view::npos ? pattern : pattern.substr(0, star);
  std::string_view suffix = star == std::string_view::npos ? std::string_view() : pattern.substr(star + 1);
  uint32_t r;
  RandomBytes(&r, sizeof r);
  return (dir.empty() ? std::string(".") : dir) + "/" + std::string(prefix) + std::to_string(r) + std::string(suffix);
}

// What open(O_TMPFILE) says where there are no unnamed files: a file system
// without them, or a kernel that reads the flag as O_DIRECTORY alone.
bool noUnnamedFiles(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL || err == ENOSYS; }

using tempResult = std::expected<std::string, WriteFailure>;

// The steps up to the move with a file that has no name until it is
// complete and flushed; then it is linked in under a temporary name and
// closed. It was made with the mode stored files have. fd is the unnamed file, name the first
// name to try.
tempResult writeUnnamed(UniqueFd fd, std::string name, const std::string& dir, std::string_view pattern,
                        const std::function<Status(int fd)>& prepare, const std::function<Status(int fd)>& write,
                        FileCalls& calls) {
  auto fail = [&](WriteStep step, Error e) {
    if (fd.Valid()) (void)calls.Close(fd.Release());
    return failAt(step, std::move(e));
  };
  if (prepare)
    if (auto st = prepare(fd.Get()); !st) return fail(WriteStep::Create, st.error());
  if (auto st = write(fd.Get()); !st) return fail(WriteStep::Write, st.error());
  if (calls.Sync(fd.Get()) != 0) return fail(WriteStep::Sync, ErrnoError("sync", name, errno));
  for (int attempt = 0;; attempt++) {
    if (calls.LinkUnnamed(fd.Get(), name.c_str()) == 0) break;
    if (errno != EEXIST || attempt == 100) return fail(WriteStep::Create, ErrnoError("link", name, errno));
    auto next = tempName(dir, pattern);
    if (!next) return fail(WriteStep::Create, next.error());
    name = std::move(*next);
  }
  // A failed close still releases the descriptor.
  if (calls.Close(fd.Release()) != 0) {
    Error e = ErrnoError("close", name, errno);
    ::unlink(name.c_str());
    return failAt(WriteStep::Close, std::move(e));
  }
  return name;
}

// The steps up to the move: a filled, flushed and closed temporary file
// beside target, made readable as stored files are (or given its rights by
// prepare). Returns its path; on failure nothing is left behind.
tempResult writeTemp(const std::string& target, std::string_view pattern, const std::function<Status(int fd)>& prepare,
                     const std::function<Status(int fd)>& write, FileCalls& calls) {
  if (auto ok = CheckPath(target); !ok) return failAt(WriteStep::Create, ok.error());
  const std::string dir = DirOf(target);
  auto name = tempName(dir, pattern);
  if (!name) return failAt(WriteStep::Create, name.error());
  // No one can open a file without a name, so it is made with the mode
  // the kernel gives new files (0666 less the umask) and never changed.
  if (UniqueFd fd(calls.OpenUnnamed(name->c_str(), 0666)); fd.Valid()) {
    return writeUnnamed(std::move(fd), std::move(*name), dir, pattern, prepare, write, calls);
  } else if (!noUnnamedFiles(errno)) {
    return failAt(WriteStep::Create, ErrnoError("open", *name, errno));
  }

  auto tmp = CreateTemp(dir, pattern, calls);
  if (!tmp) return failAt(WriteStep::Create, tmp.error());
  UniqueFd fd(tmp->fd);
  auto fail = [&](WriteStep step, Error e) {
    if (fd.Valid()) (void)calls.Close(fd.Release());
    ::unlink(tmp->path.c_str());
    return failAt(step, std::move(e));
  };
  if (prepare) {
    // What prepare starts from is what an unnamed file would have.
    if (::fchmod(fd.Get(), storedMode()) != 0) return fail(WriteStep::Create, ErrnoError("chmod", tmp->path, errno));
    if (auto st = prepare(fd.Get()); !st) return fail(WriteStep::Create, st.error());
  }
  if (auto st = write(fd.Get()); !st) return fail(WriteStep::Write, st.error());
  if (calls.Sync(fd.Get()) != 0) return fail(WriteStep::Sync, ErrnoError("sync", tmp->path, errno));
  // A failed close still releases the descriptor.
  if (calls.Close(fd.Release()) != 0) return fail(WriteStep::Close, ErrnoError("close", tmp->path, errno));
  if (!prepare) ::chmod(tmp->path.c_str(), storedMode());
  return tmp->path;
}

// The write done once the file holds the name: with the directory's flush.
WriteDone moved(const std::string& target, FileCalls& calls) {
  WriteDone done;
  if (auto st = syncDir(DirOf(target), calls); !st) done.DirSync = st.error();
  return done;
}

}  // namespace

Status CheckPath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Fail("path contains NUL byte");
  return {};
}

Error ErrnoError(std::string_view op, std::string_view path, int err) {
  Error cause = errnoCause(err);
  std::string text = path.empty() ? Sprintf("%s: %s", op, cause.Text()) : Sprintf("%s %s: %s", op, path, cause.Text());
  return cause.Cause() ? Error::WithCause(std::move(text), *cause.Cause()) : Error(std::move(text));
}

bool IsNotExist(const Error& e) { return Is(e, ErrNotExistValue()); }
bool IsExist(const Error& e) { return Is(e, ErrExistValue()); }

int FileCalls::Open(const char* path, int flags, unsigned mode) { return ::open(path, flags, mode_t(mode)); }
int FileCalls::Sync(int fd) { return ::fsync(fd); }
int FileCalls::Close(int fd) { return ::close(fd); }
int FileCalls::Rename(const char* from, const char* to) { return ::rename(from, to); }
int FileCalls::Link(const char* from, const char* to) { return ::link(from, to); }
int FileCalls::RenameNoReplace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}
int FileCalls::OpenUnnamed(const char* path, unsigned mode) {
  // The link goes through /proc, which needs no privilege (AT_EMPTY_PATH
  // does); without it the file could be written but never named.
  static const bool canName = ::access("/proc/self/fd", F_OK) == 0;
  if (!canName) {
    errno = EOPNOTSUPP;
    return -1;
  }
  const std::string dir = DirOf(path);
  return ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode_t(mode));
}
int FileCalls::LinkUnnamed(int fd, const char* path) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path, AT_SYMLINK_FOLLOW);
}
FileCalls& FileCalls::System() {
  static FileCalls calls;
  return calls;
}

const char* StepName(WriteStep step) {
  switch (step) {
    case WriteStep::Create: return "create";
    case WriteStep::Write: return "write";
    case WriteStep::Sync: return "sync";
    case WriteStep::Close: return "close";
    case WriteStep::Move: return "move";
    case WriteStep::SyncDir: return "sync dir";
  }
  return "?";
}

Result<TempFile> CreateTemp(const std::string& dir, std::string_view pattern, FileCalls& calls) {
  for (int attempt = 0; attempt < 10000; attempt++) {
    auto path = tempName(dir, pattern);
    if (!path) return Fail(path.error());
    int fd = calls.Open(path->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{*path, fd};
    if (errno != EEXIST) return Fail(ErrnoError("open", *path, errno));
  }
  return Fail(Sprintf("open %s/%s: every name tried already exists", dir.empty() ? std::string(".") : dir, pattern));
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

WriteStatus AtomicReplace(const std::string& target, std::string_view pattern,
                          const std::function<Status(int fd)>& write, FileCalls& calls) {
  return AtomicReplace(target, pattern, write, ReplaceSteps{}, calls);
}

WriteStatus AtomicReplace(const std::string& target, std::string_view pattern,
                          const std::function<Status(int fd)>& write, const ReplaceSteps& steps, FileCalls& calls) {
  auto tmp = writeTemp(target, pattern, steps.prepare, write, calls);
  if (!tmp) return std::unexpected(tmp.error());
  if (steps.beforeMove) {
    if (auto st = steps.beforeMove(*tmp); !st) {
      ::unlink(tmp->c_str());
      return failAt(WriteStep::Move, st.error());
    }
  }
  if (calls.Rename(tmp->c_str(), target.c_str()) != 0) {
    Error e = Errorf("rename(%s -> %s): %w", *tmp, target, errnoCause(errno));
    ::unlink(tmp->c_str());
    return failAt(WriteStep::Move, std::move(e));
  }
  return moved(target, calls);
}

namespace {

// What link() says on a file system that has no hard links.
bool noHardLinks(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS; }
// What renameat2 says when the file system or kernel lacks RENAME_NOREPLACE.
bool noRenameFlag(int err) { return err == EINVAL || err == EOPNOTSUPP || err == ENOSYS; }

// Moves the temporary file to target unless target exists; the error names
// the call that failed.
Status moveNoReplace(const std::string& tmp, const std::string& target, FileCalls& calls) {
  if (calls.Link(tmp.c_str(), target.c_str()) == 0) {
    ::unlink(tmp.c_str());
    return {};
  }
  int err = errno;
  if (!noHardLinks(err)) {
    ::unlink(tmp.c_str());
    return Fail(Errorf("link(%s -> %s): %w", tmp, target, errnoCause(err)));
  }
  if (calls.RenameNoReplace(tmp.c_str(), target.c_str()) == 0) return {};
  err = errno;
  if (!noRenameFlag(err)) {
    ::unlink(tmp.c_str());
    return Fail(Errorf("renameat2(%s -> %s): %w", tmp, target, errnoCause(err)));
  }
  // Not atomic against another writer; the callers' own lock covers theirs.
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    err = EEXIST;
  } else if (errno != ENOENT) {
    err = errno;
  } else if (calls.Rename(tmp.c_str(), target.c_str()) == 0) {
    return {};
  } else {
    err = errno;
  }
  ::unlink(tmp.c_str());
  return Fail(Errorf("rename(%s -> %s): %w", tmp, target, errnoCause(err)));
}

}  // namespace

WriteStatus AtomicCreate(const std::string& target, std::string_view pattern,
                         const std::function<Status(int fd)>& write, FileCalls& calls) {
  auto tmp = writeTemp(target, pattern, nullptr, write, calls);
  if (!tmp) return std::unexpected(tmp.error());
  if (auto st = moveNoReplace(*tmp, target, calls); !st) return failAt(WriteStep::Move, st.error());
  return moved(target, calls);
}

Status AtomicWriteFile(const std::string& target, std::string_view pattern, std::string_view data) {
  auto st = AtomicReplace(target, pattern, [&](int fd) { return WriteAll(fd, data); });
  if (!st) return Fail(st.error().Err);
  return {};
}

bool DirWritable(const std::string& dir, std::string_view probePattern) {
  if (!CheckPath(dir)) return false;
  auto tmp = CreateTemp(dir, probePattern);
  if (!tmp) return false;
  UniqueFd probe(tmp->fd);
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
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return Fail(ErrnoError("open", path, errno));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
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

Status ReadAt(int fd, int64_t at, size_t n, std::string* out, std::string_view name) {
  int err = 0;
  size_t got = 0;
  // (GCC 12's resize_and_overwrite may hand its callback more than n as the size.)
  out->resize_and_overwrite(n, [&](char* p, size_t) {
    while (got < n) {
      ssize_t k = ::pread(fd, p + got, n - got, off_t(at) + off_t(got));
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) err = errno;
      if (k <= 0) break;
      got += size_t(k);
    }
    return got;
  });
  if (err) return Fail(ErrnoError("read", name, err));
  if (got < n) return Fail(name.empty() ? std::string("read: unexpected EOF") : Sprintf("read %s: unexpected EOF", name));
  return {};
}

Result<std::string> ReadFile(const std::string& path) { return ReadFileLimited(path, UINT64_MAX); }

namespace {

Status writeFileWith(const std::string& path, std::string_view data, int flags, unsigned mode) {
  CW_TRY(CheckPath(path));
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | flags, mode));
  if (!fd.Valid()) return Fail(ErrnoError("open", path, errno));
  CW_TRY(WriteAll(fd.Get(), data));
  if (fd.Close() != 0) return Fail(ErrnoError("close", path, errno));
  return {};
}

}  // namespace

Status WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  return writeFileWith(path, data, 0, mode);
}

Status WriteFileNoFollow(const std::string& path, std::string_view data, unsigned mode) {
  return writeFileWith(path, data, O_NOFOLLOW, mode);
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

std::string UserName(uid_t uid) {
  struct passwd pw {}, *found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name && *found->pw_name)
    return found->pw_name;
  return Sprintf("uid %d", uint64_t(uid));
}

std::string GroupName(gid_t gid) {
  struct group gr {}, *found = nullptr;
  std::vector<char> buf(16384);
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found && found->gr_name && *found->gr_name)
    return found->gr_name;
  return Sprintf("gid %d", uint64_t(gid));
}

std::string ExecutablePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return p.string();
}

Result<std::string> WorkingDir() {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  if (ec) return Fail(Error(ec.message()));
  return p.string();
}

Result<ProgramDir> ChooseProgramDir(const std::string& exeDir, const Result<std::string>& cwd,
                                    std::string_view probePattern) {
  if (!exeDir.empty() && DirWritable(exeDir, probePattern)) return ProgramDir{exeDir, true};
  if (!cwd) return Fail(cwd.error());
  return ProgramDir{*cwd, false};
}

}  // namespace cw
