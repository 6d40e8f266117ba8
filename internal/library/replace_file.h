// Atomic replacement of the library file by a finished temporary file.
// Module-internal; the platform part lives in replace_file_linux.cpp.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace cw::library {

// Moves the file at from over to in one step and makes the move durable;
// the caller removes from when this fails.
Status replaceFile(const std::string& from, const std::string& to);

}  // namespace cw::library
