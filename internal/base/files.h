// File helpers: atomic replacement and creation that name the failing
// step, writability probes, directory creation.
// Every function refuses a path that contains a NUL byte before touching
// the file system ("path contains NUL byte").
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace cw {

namespace fs = std::filesystem;

Status CheckPath(std::string_view path);

// The system calls of the atomic writes below. The program uses System();
// a test derives from it to make one step fail as the kernel would (a full
// disk behind the temporary file, a failing fsync or close) and hands it to
// the seam of the module under test. Each call returns what the system call
// returns (-1 with errno set on failure).
class FileCalls {
 public:
  virtual ~FileCalls() = default;
  virtual int Open(const char* path, int flags, unsigned mode);
  virtual int Sync(int fd);
  virtual int Close(int fd);
  virtual int Rename(const char* from, const char* to);
  virtual int Link(const char* from, const char* to);
  // renameat2 with RENAME_NOREPLACE.
  virtual int RenameNoReplace(const char* from, const char* to);
  // An unnamed file (O_TMPFILE) in the directory of path, the name that
  // LinkUnnamed gives it later; fails with EOPNOTSUPP or EISDIR where the
  // file system or the kernel has no unnamed files, and with EOPNOTSUPP
  // where /proc is missing (naming one without it takes a privilege).
  virtual int OpenUnnamed(const char* path, unsigned mode);
  // Gives the unnamed file fd the name path (linkat through /proc).
  virtual int LinkUnnamed(int fd, const char* path);
  static FileCalls& System();
};

// Creates a new file with a unique name in dir from a pattern whose last
// "*" is replaced by random digits (".index-*.bin.tmp"). Returns its path;
// the open descriptor is given to the caller, who closes it.
struct TempFile {
  std::string path;
  int fd = -1;
};
Result<TempFile> CreateTemp(const std::string& dir, std::string_view pattern,
                            FileCalls& calls = FileCalls::System());

// The steps of an atomic write, in their order.
enum class WriteStep {
  Create,   // creating the temporary file beside the target
  Write,    // the caller's writer
  Sync,     // flushing the temporary file to disk
  Close,    // closing it
  Move,     // renaming it over the target, or linking it in without replacing
  SyncDir,  // flushing the directory, which makes the move durable: never a
            // failure, since the file is in place by then (WriteDone)
};
const char* StepName(WriteStep step);  // "create", "write", "sync", "close", "move", "sync dir"

// Why an atomic write failed: the step, and the system's error for it
// ("sync /d/.index-1.bin.tmp: input/output error", "rename(/d/.x -> /d/x):
// is a directory") or the writer's own error unchanged. Callers wrap it in
// their own text for that step.
struct WriteFailure {
  WriteStep Step = WriteStep::Create;
  Error Err;
};
// An atomic write whose move went through: the new file holds the name.
// DirSync is the failure of the directory flush after the move ("sync /d:
// input/output error"): the change is written, but a crash may still bring
// back the old file, which callers tell as a warning.
struct WriteDone {
  std::optional<Error> DirSync;
};
using WriteStatus = std::expected<WriteDone, WriteFailure>;

// Writes target atomically: a temporary file from `pattern` in the target's
// own directory is filled by `write` (given the descriptor), flushed to
// disk, closed and renamed over the target; then the directory is flushed.
// On a failure before the move the temporary file is removed and the old
// target stays as it was; the move is the commit point, after which the
// write has succeeded. The temporary file is private while it is written;
// the target gets the usual mode (0666 less the umask). Where the file
// system allows it the file has no name while it is written and gets its
// temporary name only just before the move, so that a process killed in
// the middle leaves nothing behind.
WriteStatus AtomicReplace(const std::string& target, std::string_view pattern,
                          const std::function<Status(int fd)>& write, FileCalls& calls = FileCalls::System());
// What a writer adds to the steps of AtomicReplace.
struct ReplaceSteps {
  // Runs on the new file's descriptor right after the file is made, before
  // anything is written to it. The file then has the usual mode (0666 less
  // the umask, even where it has a name while written) and its maker's
  // owner and group; prepare may change them (fchown, fchmod), and the file
  // keeps what it set. Its failure is the
  // creation's (WriteStep::Create, its error unchanged), and the file goes.
  std::function<Status(int fd)> prepare = nullptr;
  // Runs with the temporary file's path once that file is complete,
  // flushed and closed, right before it is renamed over the target: its
  // failure is the move's (WriteStep::Move, its error unchanged), and the
  // temporary file is removed with the target left as it is. A writer
  // checks there that the target is still the file it means to replace.
  std::function<Status(const std::string& temp)> beforeMove = nullptr;
};
WriteStatus AtomicReplace(const std::string& target, std::string_view pattern,
                          const std::function<Status(int fd)>& write, const ReplaceSteps& steps,
                          FileCalls& calls = FileCalls::System());
// Like AtomicReplace, but the move never replaces an existing file (link,
// then the temporary name goes): a clash fails at WriteStep::Move with an
// error for which IsExist() is true. On a file system without hard links
// (FAT, exFAT, some network mounts) the move is a rename that refuses an
// existing target (RENAME_NOREPLACE), or, where that flag is unknown too, a
// rename after checking that the name is free. Once the file is in place a
// failed directory flush is WriteDone's, as for AtomicReplace.
WriteStatus AtomicCreate(const std::string& target, std::string_view pattern,
                         const std::function<Status(int fd)>& write, FileCalls& calls = FileCalls::System());
// AtomicReplace with bytes; the error is the failing step's, with its name
// in front when the system's text does not already say it.
Status AtomicWriteFile(const std::string& target, std::string_view pattern, std::string_view data);

// Writes all bytes to a descriptor (retrying short writes).
Status WriteAll(int fd, std::string_view data);
// Reads the n bytes at offset at of fd into *out, which it resizes to n
// (retrying short reads): "read <name>: …" with the reason, or "unexpected
// EOF" when the file ends before them.
Status ReadAt(int fd, int64_t at, size_t n, std::string* out, std::string_view name = "");

// Whether a file can be created in dir: creates and removes a probe file
// named from `probePattern` (".cwzprobe-*").
bool DirWritable(const std::string& dir, std::string_view probePattern);

Status MkdirAll(const std::string& dir);
Result<std::string> ReadFile(const std::string& path);
// Reads at most `limit` bytes; more gives an error "file too large".
Result<std::string> ReadFileLimited(const std::string& path, uint64_t limit);
// Creates or truncates path with mode (before the umask) and writes data;
// not atomic. "open …", "write …" or "close …" with the reason on failure.
Status WriteFile(const std::string& path, std::string_view data, unsigned mode = 0666);
// WriteFile for a name someone else may have placed a link at: the file is
// created with mode (before the umask), and a symbolic link at path is
// refused ("open <path>: too many levels of symbolic links"), not followed.
Status WriteFileNoFollow(const std::string& path, std::string_view data, unsigned mode);
bool FileExists(const std::string& path);
Result<SysTime> ModTime(const std::string& path);

// Error classification for errors from these helpers.
bool IsNotExist(const Error& e);
bool IsExist(const Error& e);
// An error from errno with Go-like text: "open /x/y: no such file or directory".
Error ErrnoError(std::string_view op, std::string_view path, int err);

// A user or a group as messages name one: the account's or group's name,
// else "uid N" or "gid N".
std::string UserName(uid_t uid);
std::string GroupName(gid_t gid);

// The running executable's full path ("" when unknown).
std::string ExecutablePath();
// The working directory, or the system's reason.
Result<std::string> WorkingDir();

// Where the program keeps its files: beside the executable, in exeDir, when
// that directory takes a probe file named from probePattern; else in the
// working directory cwd, or cwd's error when it could not be had.
struct ProgramDir {
  std::string Dir;
  bool BesideExe = false;  // Dir is exeDir
};
Result<ProgramDir> ChooseProgramDir(const std::string& exeDir, const Result<std::string>& cwd,
                                    std::string_view probePattern);

}  // namespace cw
