#include "internal/app/library_path.h"

#include <sys/stat.h>

#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/index/index.h"
#include "internal/library/library.h"

namespace cw::app {

Result<std::string> resolveLibraryPath(const std::string& path) {
  std::string p(TrimSpace(path));
  if (p.empty()) return library::DefaultPath();
  if (auto s = CheckPath(p); !s) return Fail(Errorf("库文件路径无效 %q: %w", p, s.error()));
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(p, ec);
  if (ec) return Fail(Errorf("库文件路径无效 %q: %w", p, Error(ec.message())));
  // Cleaned like any other path: no "." or ".." parts, no trailing slash.
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Absolute and cleaned; the path as given when that fails.
std::string AbsPath(const std::string& p) {
  std::error_code ec;
  auto a = std::filesystem::absolute(p, ec);
  if (ec) return p;
  return a.lexically_normal().string();
}

Result<std::string> ResolveIndexPath(const std::string& path, const std::string& libraryPath) {
  std::string p(TrimSpace(path));
  if (p.empty()) p = index::DefaultPathFor(libraryPath);
  if (auto ok = CheckPath(p); !ok) return Fail(Errorf("索引路径无效: %w", ok.error()));
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  if (ec) return Fail(Errorf("索引路径无效: %w", Error(ec.message())));
  return abs.lexically_normal().string();
}

Status RequireLibraryFile(const std::string& path) {
  struct stat sb {};
  if (!CheckPath(path) || ::stat(path.c_str(), &sb) != 0)
    return Fail(Sprintf("音效库文件不存在: %s\n（先用 `cobblewisp serve` 建库，或用 --library 指定路径）", path));
  return {};
}

}  // namespace cw::app
