// The library-path and index-path rules shared by the console commands.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace cw::cmd {

// The trimmed path made absolute against the working directory, or the
// default library path when the path is blank.
Result<std::string> resolveLibraryPath(const std::string& path);

// The trimmed index path (blank: index.bin beside the library file) made
// absolute; a failure is "索引路径无效: %w".
Result<std::string> resolveIndexPath(const std::string& path, const std::string& libraryPath);

}  // namespace cw::cmd
