// The library-path and index-path rules of the console commands.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cw::app {

// The trimmed path made absolute against the working directory, or the
// default library path when the path is blank; a final symbolic link (or a
// chain of them) followed to the name it leads to, existing or not. A save
// replaces the file at the name it writes, so a library reached through a
// link is written where the link leads, and the link stays a link; the
// lock (library_lock.h) then belongs to that file, whatever name reached
// it. A loop of links is "库文件路径无效 %q: %w".
Result<std::string> resolveLibraryPath(const std::string& path);

// Absolute and cleaned; the path as given when that fails.
std::string AbsPath(const std::string& p);

// The trimmed index path (blank: index.bin beside the library file) made
// absolute; a failure is "索引路径无效: %w".
Result<std::string> ResolveIndexPath(const std::string& path, const std::string& libraryPath);

// "音效库文件不存在: <path>…" unless the library file exists. The commands
// that read a library check first: opening a missing one would create it,
// and its directory's index.bin may belong to another library.
Status RequireLibraryFile(const std::string& path);


}  // namespace cw::app
