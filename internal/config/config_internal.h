// Module-internal seam of the settings file, open to the tests.
#pragma once

#include <string>

#include "internal/base/files.h"
#include "internal/config/config.h"

namespace cw::config {

// Config::Save with the file calls to use (tests make one step fail).
Status saveWith(const Config& c, const std::string& path, FileCalls& calls);

}  // namespace cw::config
