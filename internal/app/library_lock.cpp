#include "internal/app/library_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/library/library.h"

namespace cw::app {
namespace {

using namespace std::chrono_literals;

// A holder writes its record just after it took the lock: a reader that
// finds none yet (or one half rewritten) looks again for this long.
constexpr int kRecordTries = 20;
constexpr auto kRecordRetry = 10ms;
constexpr size_t kRecordBytes = 4096;  // of a record read at most
// Lock files taken away between their open and their lock, in a row,
// before the lock on the last one opened is kept as it is.
constexpr int kTakeTries = 3;
constexpr mode_t kLockMode = 0600;

// The whole file, as one write lock.
struct flock wholeFile(short type) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = 0;
  l.l_len = 0;
  return l;
}

std::string recordText(const LibraryHolder& h) {
  json::Writer w;
  w.BeginObject().Field("pid", h.Pid).Field("command", h.Command);
  if (!h.Page.empty()) w.Field("page", h.Page);
  w.EndObject();
  return w.Text() + "\n";
}

std::optional<LibraryHolder> parseRecord(std::string_view text) {
  auto v = json::Parse(text);
  if (!v || !v->IsObject()) return std::nullopt;
  LibraryHolder h;
  json::Decoder d(*v);
  d.Get("pid", h.Pid).Get("command", h.Command).Get("page", h.Page);
  if (!d.Ok() || h.Pid <= 0) return std::nullopt;
  return h;
}

// The record in fd's file as it is now.
std::optional<LibraryHolder> readRecord(int fd) {
  std::string text;
  char buf[1024];
  for (ssize_t n; text.size() < kRecordBytes && (n = ::pread(fd, buf, sizeof buf, off_t(text.size()))) > 0;)
    text.append(buf, size_t(n));
  return parseRecord(text);
}

// Whether another open file holds a lock on fd's file.
bool lockedElsewhere(int fd) {
  struct flock l = wholeFile(F_WRLCK);
  return ::fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
}

// What the holder of the lock on fd's file recorded; Pid 0 when it has
// written nothing readable in time.
LibraryHolder holderOf(int fd) {
  for (int i = 0; i < kRecordTries; i++) {
    if (auto h = readRecord(fd)) return *h;
    std::this_thread::sleep_for(kRecordRetry);
  }
  return {};
}

// Takes the write lock on fd's file without waiting: 0, or the reason.
int lockFile(int fd) {
  struct flock l = wholeFile(F_WRLCK);
  return ::fcntl(fd, F_OFD_SETLK, &l) == 0 ? 0 : errno;
}
bool heldByAnother(int err) { return err == EAGAIN || err == EACCES; }

// Whether path names fd's file (and is no link to it).
bool names(const std::string& path, int fd) {
  struct stat at {}, held {};
  return ::lstat(path.c_str(), &at) == 0 && ::fstat(fd, &held) == 0 && at.st_dev == held.st_dev &&
         at.st_ino == held.st_ino;
}

// The lock file at path opened for its lock (made when missing), or why
// not: the system's reason, or what makes it no lock file of ours, in which
// case nothing in it has been touched.
struct lockFileOpen {
  UniqueFd fd;
  int err = 0;           // open's reason when fd is not valid
  std::string problem;   // e.g. "是一个符号链接，…"; then fd is not valid
  bool foreign = false;  // the problem: it is another user's
};

// The problem of a lock file of another user: who may hold it cannot be
// told from here, and it may not be made private.
std::string foreignProblem(uid_t owner) {
  return Sprintf("属于另一个用户 %s，cobblewisp 不会使用别的用户的锁文件", UserName(owner));
}
constexpr std::string_view kForeignAdvice =
    "请确认那个用户没有在用这个音效库，再删除这个锁文件（删除不了时请那个用户或管理员删除）";

// Whether a lock file in dir that the file system reports as owner's may
// be another user's: not where it reports that owner for a file made now
// too (a file system that gives every file one owner: vfat or exfat mounted
// with uid=, sshfs without idmap, squashed NFS), which tells nobody apart.
bool anotherUsers(const std::string& dir, uid_t owner) {
  if (owner == ::geteuid()) return false;
  auto probe = CreateTemp(dir, ".cwzprobe-*");
  if (!probe) return true;
  UniqueFd fd(probe->fd);
  struct stat sb {};
  const bool fixedOwner = ::fstat(fd.Get(), &sb) == 0 && sb.st_uid == owner;
  ::unlink(probe->path.c_str());
  return !fixedOwner;
}

std::string dirOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

lockFileOpen openLockFile(const std::string& path) {
  lockFileOpen o;
  // Never through a link, and never waiting on a FIFO planted there. One
  // this process makes (exclusively) is its own, whatever owner the file
  // system reports for it.
  constexpr int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  bool made = false;
  for (int tries = 1;; tries++) {
    o.fd.Reset(::open(path.c_str(), flags | O_CREAT | O_EXCL, kLockMode));
    if (o.fd.Valid()) {
      made = true;
      break;
    }
    if (errno != EEXIST) break;
    o.fd.Reset(::open(path.c_str(), flags));
    // Removed between the two (a stale lock cleaned up): made after all.
    if (o.fd.Valid() || errno != ENOENT || tries == kTakeTries) break;
  }
  if (!o.fd.Valid()) {
    o.err = errno;
    if (o.err == ELOOP) o.problem = "是一个符号链接，cobblewisp 不会跟着它写入";
    if (o.err == EISDIR || o.err == ENXIO) o.problem = "不是普通文件";
    return o;
  }
  if (made) return o;
  struct stat sb {};
  if (::fstat(o.fd.Get(), &sb) != 0) {
    o.err = errno;
    o.fd.Reset();
    return o;
  }
  if (!S_ISREG(sb.st_mode)) {
    o.problem = "不是普通文件";
  } else if (anotherUsers(dirOf(path), sb.st_uid)) {
    o.problem = foreignProblem(sb.st_uid);
    o.foreign = true;
  } else if (sb.st_nlink > 1) {
    // Another name of the same file may be anything, a file of the user's.
    o.problem = Sprintf("有 %d 个硬链接，cobblewisp 不会写入一个还有别的名字的文件", uint64_t(sb.st_nlink));
  }
  if (!o.problem.empty()) o.fd.Reset();
  return o;
}

std::string lockFileProblem(const std::string& library, const std::string& path, const std::string& problem) {
  return Sprintf("音效库 %s 的锁文件 %s %s", library, path, problem);
}

// The other process as the messages name it.
std::string otherProcess(const LibraryHolder& h) {
  if (h.Pid <= 0) return "另一个 cobblewisp 进程";
  if (!h.Page.empty()) return Sprintf("另一个 cobblewisp 进程（pid %d，管理界面 %s）", h.Pid, h.Page);
  return Sprintf("另一个 cobblewisp 进程（pid %d，%s）", h.Pid, h.Command);
}

Error busy(const std::string& library, const LibraryHolder& h) {
  std::string text;
  if (h.Pid <= 0) {
    text = Sprintf("音效库 %s 正由另一个 cobblewisp 进程使用；同一个音效库同时只能由一个进程修改，请等它结束后再试",
                   library);
  } else if (!h.Page.empty()) {
    text = Sprintf(
        "音效库 %s 正由另一个 cobblewisp 进程使用（pid %d，管理界面 %s）；同一个音效库同时只能由一个进程修改，"
        "请在那个管理界面里操作，或先退出它",
        library, h.Pid, h.Page);
  } else {
    text = Sprintf("音效库 %s 正由另一个 cobblewisp 进程使用（pid %d，%s）；同一个音效库同时只能由一个进程修改，"
                   "请等它结束后再试",
                   library, h.Pid, h.Command);
  }
  return Error::WithCause(std::move(text), ErrLibraryBusy());
}

// A save the lock file's problem refuses: nothing is written.
Error refused(std::string text) { return Error::WithCause(std::move(text), library::ErrSaveRefused()); }

std::string noLock(const std::string& library, std::string_view why) {
  return Sprintf("无法锁定音效库 %s（%s）；同时修改它的其它进程可能覆盖这里的修改", library, why);
}

// The warning about the library file's other names (hard links), which the
// lock does not cover and a save leaves with the old content; "" for none.
std::string otherNames(const std::string& library) {
  struct stat sb {};
  if (::stat(library.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_nlink < 2) return "";
  return Sprintf("音效库文件 %s 还有 %d 个别的名字（硬链接）；每次保存都在这个名字下写入一个新文件，别的名字仍是"
                 "旧的内容，锁也只管这个名字",
                 library, uint64_t(sb.st_nlink) - 1);
}

}  // namespace

struct LibraryLock::state {
  std::mutex mu;  // every field below
  std::string library, path;  // the library and its lock file
  UniqueFd fd;                // its close lets go of the lock
  LibraryHolder holder;
  std::vector<std::string> warnings;

  // The record is rewritten in place: the lock belongs to this very file,
  // so it is never replaced by another one.
  Status recordLocked() {
    const std::string text = recordText(holder);
    if (::lseek(fd.Get(), 0, SEEK_SET) != 0) return Fail(ErrnoError("seek", path, errno));
    CW_TRY(WriteAll(fd.Get(), text));
    if (::ftruncate(fd.Get(), off_t(text.size())) != 0) return Fail(ErrnoError("truncate", path, errno));
    return {};
  }

  // Keeps o's file, locked by the caller, as the lock.
  void keepLocked(lockFileOpen& o) {
    // A file left by an older build may be readable by everyone, and so
    // could be held by anyone (another user's is refused before).
    (void)::fchmod(o.fd.Get(), kLockMode);
    fd = std::move(o.fd);
    // Held all the same when the record cannot be written: only the
    // message a second writer gets is the poorer for it.
    (void)recordLocked();
  }

  // The check before a save; a note for the writer when the lock was
  // taken again, "" when nothing changed.
  Result<std::string> recheckLocked();
};

const Error& ErrLibraryBusy() {
  static const Error e = Error::Sentinel("音效库正由另一个进程使用");
  return e;
}

std::string LibraryLockPath(const std::string& libraryPath) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(libraryPath, ec);
  if (ec) p = std::filesystem::path(libraryPath).lexically_normal();
  return p.string() + ".lock";
}

Result<LibraryLock> LibraryLock::Take(const std::string& libraryPath, std::string_view command) {
  LibraryLock l;
  l.st_ = std::make_shared<state>();
  state& st = *l.st_;
  st.library = libraryPath;
  st.holder = LibraryHolder{int(::getpid()), std::string(command), ""};
  // The writer goes on without a lock, told why (and about other names of
  // the library file, which the lock would not cover anyway).
  auto without = [&](std::string_view why) {
    st.warnings.push_back(noLock(libraryPath, why));
    if (std::string w = otherNames(libraryPath); !w.empty()) st.warnings.push_back(std::move(w));
    return std::move(l);
  };
  if (auto s = CheckPath(libraryPath); !s) return without(s.error().Text());
  const std::string dir = std::filesystem::path(libraryPath).parent_path().string();
  if (auto s = MkdirAll(dir); !s) return without(s.error().Text());
  st.path = LibraryLockPath(libraryPath);
  for (int tries = 1;; tries++) {
    lockFileOpen o = openLockFile(st.path);
    if (o.foreign)
      return Fail(lockFileProblem(libraryPath, st.path, o.problem) + "；" + std::string(kForeignAdvice) + "，然后再试");
    if (!o.problem.empty()) return Fail(lockFileProblem(libraryPath, st.path, o.problem) + "；请删除它后再试");
    if (!o.fd.Valid()) {
      const Error why = ErrnoError("open", st.path, o.err);
      struct stat sb {};
      // Another user's that this process may not even open.
      if (::lstat(st.path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && anotherUsers(dirOf(st.path), sb.st_uid))
        return Fail(lockFileProblem(libraryPath, st.path, foreignProblem(sb.st_uid)) + "；" +
                    std::string(kForeignAdvice) + "，然后再试");
      // A lock file there that this process may not open, where it could
      // make one: someone else's (another user's writer may hold it), or
      // left with the wrong mode. Going on could lose changes.
      if (::lstat(st.path.c_str(), &sb) == 0 && DirWritable(dir, ".cwzprobe-*"))
        return Fail(Sprintf("音效库 %s 的锁文件 %s 打不开（%s）；请把它改成运行 cobblewisp 的用户所有、可以读写"
                            "（chmod 600），或确认没有别的 cobblewisp 进程在用这个音效库后删除它，再试一次",
                            libraryPath, st.path, why.Text()));
      // A lock file this process may not write may still be held by one that may.
      if (auto h = LibraryHeldBy(libraryPath)) return Fail(busy(libraryPath, *h));
      return without(why.Text());
    }
    if (const int e = lockFile(o.fd.Get()); e != 0) {
      if (heldByAnother(e)) return Fail(busy(libraryPath, holderOf(o.fd.Get())));
      return without(Sprintf("fcntl(F_OFD_SETLK) %s: %s", st.path, std::strerror(e)));
    }
    // Taken away between its open and its lock (a stale lock cleaned up
    // by hand): the file now at the name.
    if (!names(st.path, o.fd.Get()) && tries < kTakeTries) continue;
    st.keepLocked(o);
    break;
  }
  if (std::string w = otherNames(libraryPath); !w.empty()) st.warnings.push_back(std::move(w));
  return l;
}

bool LibraryLock::Held() const {
  if (!st_) return false;
  std::lock_guard lk(st_->mu);
  return st_->fd.Valid();
}

std::vector<std::string> LibraryLock::Warnings() const {
  if (!st_) return {};
  std::lock_guard lk(st_->mu);
  return st_->warnings;
}

Status LibraryLock::SetPage(const std::string& url) {
  if (!st_) return {};
  std::lock_guard lk(st_->mu);
  st_->holder.Page = url;
  if (!st_->fd.Valid()) return {};
  return st_->recordLocked();
}

Result<std::string> LibraryLock::state::recheckLocked() {
  if (!fd.Valid()) return std::string();
  for (int tries = 1;; tries++) {
    if (names(path, fd.Get())) return std::string();
    struct stat sb {};
    const bool replaced = ::lstat(path.c_str(), &sb) == 0;
    lockFileOpen o = openLockFile(path);
    if (o.foreign)
      return Fail(refused(lockFileProblem(library, path, o.problem) + "；这次修改没有写入音效库文件。" +
                          std::string(kForeignAdvice) + "，然后再保存"));
    if (!o.problem.empty())
      return Fail(
          refused(lockFileProblem(library, path, o.problem) + "；这次修改没有写入音效库文件，请删除它后再保存"));
    if (!o.fd.Valid())
      return Fail(refused(Sprintf("音效库 %s 的锁文件 %s 被删除或替换过，又无法重新打开（%s）；这次修改没有写入音效库文件",
                                  library, path, ErrnoError("open", path, o.err).Text())));
    if (const int e = lockFile(o.fd.Get()); e != 0) {
      if (!heldByAnother(e))
        return Fail(refused(Sprintf("音效库 %s 的锁文件 %s 被删除或替换过，又无法重新锁定（fcntl(F_OFD_SETLK): %s）；"
                                    "这次修改没有写入音效库文件",
                                    library, path, std::strerror(e))));
      return Fail(Error::WithCause(
          Sprintf("音效库 %s 的锁文件被删除或替换过，现在由%s持有；这次修改没有写入音效库文件。同一个音效库同时只能"
                  "由一个进程修改：请在那个进程里修改，或等它结束后重新启动这个进程",
                  library, otherProcess(holderOf(o.fd.Get()))),
          ErrLibraryBusy()));
    }
    // Free now, but another writer's once: it may have saved the library
    // meanwhile, which a save of what this process holds would undo.
    if (auto h = readRecord(o.fd.Get()); h && h->Pid != holder.Pid)
      return Fail(Error::WithCause(
          Sprintf("音效库 %s 的锁文件被删除或替换过，%s在这期间持有过它，可能已经改过音效库文件；为了不覆盖那些修改，"
                  "这次修改没有写入音效库文件。请重新启动这个进程，它会重新读入音效库",
                  library, otherProcess(*h)),
          ErrLibraryBusy()));
    if (!names(path, o.fd.Get()) && tries < kTakeTries) continue;
    keepLocked(o);
    if (replaced) return Sprintf("音效库 %s 的锁文件 %s 被换成了别的文件，已重新锁定", library, path);
    return Sprintf("音效库 %s 的锁文件 %s 不见了（被删除了？），已重新创建并锁定", library, path);
  }
}

std::function<Status()> LibraryLock::SaveCheck(std::function<void(const std::string& note)> say) const {
  return [st = st_, say = std::move(say)]() -> Status {
    if (!st) return {};
    std::string note;
    {
      std::lock_guard lk(st->mu);
      auto r = st->recheckLocked();
      if (!r) return Fail(r.error());
      note = std::move(*r);
    }
    if (!note.empty() && say) say(note);
    return {};
  };
}

std::optional<LibraryHolder> LibraryHeldBy(const std::string& libraryPath) {
  if (!CheckPath(libraryPath)) return std::nullopt;
  const std::string path = LibraryLockPath(libraryPath);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.Valid() || !lockedElsewhere(fd.Get())) return std::nullopt;
  return holderOf(fd.Get());
}

}  // namespace cw::app
