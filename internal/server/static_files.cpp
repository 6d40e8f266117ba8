#include "internal/server/static_files.h"

#include <map>
#include <mutex>

namespace cw::server {

std::shared_ptr<const std::string> staticFile(std::string_view name) {
  // One shared copy per file, made on first use, so answers need no copy.
  static std::once_flag once;
  static std::map<std::string, std::shared_ptr<const std::string>, std::less<>> files;
  std::call_once(once, [] {
    for (const auto& f : embeddedFiles()) files.emplace(std::string(f.name), std::make_shared<const std::string>(f.data));
  });
  auto it = files.find(name);
  return it == files.end() ? nullptr : it->second;
}

}  // namespace cw::server
