// File helpers: atomic replacement, writability probes, directory creation.
// Every function refuses a path that contains a NUL byte before touching
// the file system ("path contains NUL byte").
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace cw {

namespace fs = std::filesystem;

Status CheckPath(std::string_view path);

// Creates a new file with a unique name in dir from a pattern whose last
// "*" is replaced by random digits (".index-*.bin.tmp"). Returns its path;
// the open descriptor is given to the caller, who closes it.
struct TempFile {
  std::string path;
  int fd = -1;
};
Result<TempFile> CreateTemp(const std::string& dir, std::string_view pattern);

// Writes target atomically: a temporary file from `pattern` in the target's
// own directory is filled by `write` (given the descriptor), fsynced, closed
// and renamed over the target; then the directory is fsynced. On any failure
// the temporary file is removed and the old target stays as it was.
Status AtomicReplace(const std::string& target, std::string_view pattern,
                     const std::function<Status(int fd)>& write);
Status AtomicWriteFile(const std::string& target, std::string_view pattern, std::string_view data);
// Like AtomicReplace but the final step never replaces an existing file
// (link + unlink); fails with an error for which IsExist() is true on a clash.
Status AtomicCreate(const std::string& target, std::string_view pattern,
                    const std::function<Status(int fd)>& write);

// Writes all bytes to a descriptor (retrying short writes).
Status WriteAll(int fd, std::string_view data);

// Whether a file can be created in dir: creates and removes a probe file
// named from `probePattern` (".cwzprobe-*").
bool DirWritable(const std::string& dir, std::string_view probePattern);

Status MkdirAll(const std::string& dir);
Result<std::string> ReadFile(const std::string& path);
// Reads at most `limit` bytes; more gives an error "file too large".
Result<std::string> ReadFileLimited(const std::string& path, uint64_t limit);
Status WriteFile(const std::string& path, std::string_view data);  // not atomic
bool FileExists(const std::string& path);
Result<SysTime> ModTime(const std::string& path);

// Error classification for errors from these helpers.
bool IsNotExist(const Error& e);
bool IsExist(const Error& e);
// An error from errno with Go-like text: "open /x/y: no such file or directory".
Error ErrnoError(std::string_view op, std::string_view path, int err);

// The running executable's full path ("" when unknown).
std::string ExecutablePath();

}  // namespace cw
