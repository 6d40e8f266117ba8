// The library-path and index-path rules of the console commands.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cw::app {

// The trimmed path made absolute against the working directory, or the
// default library path when the path is blank.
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
