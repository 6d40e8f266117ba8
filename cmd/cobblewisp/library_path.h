// The library-path rule shared by the console commands.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace cw::cmd {

// The trimmed path made absolute against the working directory, or the
// default library path when the path is blank.
Result<std::string> resolveLibraryPath(const std::string& path);

}  // namespace cw::cmd
