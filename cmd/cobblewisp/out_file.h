// A file a command writes for the user beside its console output (the
// recall command's --out copy, the overlay self-check's dump): created or
// truncated with mode 0644, whatever the process's umask lets through of it.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cw::cmd {

// Writes data to path, creating or truncating it; "open …", "write …" or
// "close …" with the system's reason on failure.
Status writeOutFile(const std::string& path, std::string_view data);

}  // namespace cw::cmd
