// The page files of the management page, built into the executable.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cw::server {

struct EmbeddedFile {
  std::string_view name;  // "static/app.js"
  std::string_view data;
};
// Generated at build time from internal/server/static.
const std::vector<EmbeddedFile>& embeddedFiles();

// The bytes of a page file by name ("static/index.html"), shared, or null
// when the build did not embed it.
std::shared_ptr<const std::string> staticFile(std::string_view name);

}  // namespace cw::server
