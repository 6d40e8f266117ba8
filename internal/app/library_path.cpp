#include "internal/app/library_path.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/index/index.h"
#include "internal/library/library.h"

namespace cw::app {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxLinks = 40;  // as the kernel follows at most (ELOOP)

// Cleaned like any other path: no "." or ".." parts, no trailing slash.
std::string cleaned(const fs::path& p) {
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// abs with its final symbolic links followed. The folder a relative link
// is read against is resolved by the system, so that a ".." in the link
// means what it means to the kernel.
Result<std::string> followFinalLinks(std::string abs) {
  for (int hops = 0;; hops++) {
    struct stat sb {};
    if (::lstat(abs.c_str(), &sb) != 0 || !S_ISLNK(sb.st_mode)) return abs;
    if (hops == kMaxLinks) return Fail(ErrnoError("lstat", abs, ELOOP));
    std::error_code ec;
    fs::path to = fs::read_symlink(abs, ec);
    if (ec) return Fail(Error(Sprintf("readlink %s: %s", abs, ec.message())));
    if (to.is_relative()) to = fs::path(abs).parent_path() / to;
    const fs::path dir = fs::weakly_canonical(to.parent_path(), ec);
    abs = cleaned(ec ? to : dir / to.filename());
  }
}

}  // namespace

Result<std::string> resolveLibraryPath(const std::string& path) {
  std::string p(TrimSpace(path));
  if (p.empty()) {
    auto def = library::DefaultPath();
    if (!def) return Fail(def.error());
    p = *def;
  }
  if (auto s = CheckPath(p); !s) return Fail(Errorf("库文件路径无效 %q: %w", p, s.error()));
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return Fail(Errorf("库文件路径无效 %q: %w", p, Error(ec.message())));
  auto settled = followFinalLinks(cleaned(abs));
  if (!settled) return Fail(Errorf("库文件路径无效 %q: %w", p, settled.error()));
  return *settled;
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
