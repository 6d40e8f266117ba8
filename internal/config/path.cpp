/*
 * Finds where the configuration file and the recall directory live, and loads the configuration
 * from its default place. The functions ending in From do the work on an executable path and a
 * working directory passed in; the public ones call them with the running process's values.
 * ChooseProgramDir picks the base directory for both the file and a relative recall directory.
 * Paths are tidied as text alone, and the file system is asked only whether things exist or can be
 * written.
 */
#include "internal/config/path.h"

#include <sys/stat.h>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/config/path_internal.h"

namespace cw::config {

// Splits at slashes, drops empty and "." parts and lets ".." remove the name before it:
// "/a/./b//../c" becomes "/a/c". Symbolic links are not followed, so after a link ".." may name
// another directory than the system would.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      // A ".." already kept must not be removed by the next one, so "../.." stays whole; in a
      // rooted path the surplus is dropped, and "/.." is "/".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb above its start
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// An absolute name is still put below dir ("/a" and "/b" give "/a/b"), so callers must test for a
// leading slash first.
std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return cleanPath(name);
  if (name.empty()) return cleanPath(dir);
  std::string s(dir);
  s += '/';
  s += name;
  return cleanPath(s);
}

std::string dirOf(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash makes the parent of "/x" come out as "/" and not ".". A trailing slash names
  // the directory itself: "/a/" gives "/a".
  return cleanPath(p.substr(0, slash + 1));
}

constexpr std::string_view kProbePattern = ".cfgprobe-*";

bool isWritableDir(const std::string& dir) {
  if (dir.empty() || !CheckPath(dir)) return false;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return DirWritable(dir, kProbePattern);
}

Result<std::string> workingDir() {
  auto d = WorkingDir();
  if (!d) return Fail(Sprintf("getcwd: %s", d.error().Text()));
  return d;
}

Result<PathInfo> resolvePathFrom(const std::string& exePath, const Result<std::string>& cwd) {
  PathInfo info;
  if (!exePath.empty()) info.ExeDir = dirOf(exePath);
  if (cwd) info.Cwd = *cwd;
  auto home = ChooseProgramDir(info.ExeDir, cwd, kProbePattern);
  if (!home || home->Dir.empty()) return Fail("无法确定配置文件路径：既拿不到 exe 目录也拿不到当前目录");
  info.Path = joinPath(home->Dir, "config.json");
  info.Source = home->BesideExe ? "exe" : "cwd";
  // A directory beside the executable is taken as writable without a probe here; only the working
  // directory is tested.
  info.Writable = home->BesideExe || isWritableDir(info.Cwd);
  struct stat st {};
  // CheckPath comes first, so a path it rejects never reaches stat. Any stat failure counts as
  // absent, including a parent directory that may not be searched.
  info.Exists = CheckPath(info.Path) && ::stat(info.Path.c_str(), &st) == 0;
  return info;
}

Result<PathInfo> describePathFrom(const std::string& path, const std::string& exePath,
                                  const Result<std::string>& cwd) {
  auto def = resolvePathFrom(exePath, cwd);
  if (TrimSpace(path).empty()) return def;
  // The blank test above makes front() valid. Without a working directory a relative path is only
  // tidied and stays relative.
  const std::string abs = path.front() == '/' || !cwd ? cleanPath(path) : joinPath(*cwd, path);
  // Naming the default file explicitly yields the default record, with source "exe" or "cwd"
  // instead of "flag". A failed default lookup does not matter for any other given path.
  if (def && def->Path == abs) return def;
  PathInfo info;
  if (!exePath.empty()) info.ExeDir = dirOf(exePath);
  if (cwd) info.Cwd = *cwd;
  info.Path = abs;
  info.Source = "flag";
  info.Writable = isWritableDir(dirOf(abs));
  struct stat st {};
  info.Exists = CheckPath(abs) && ::stat(abs.c_str(), &st) == 0;
  return info;
}

Result<std::string> resolveRecallDirFrom(std::string_view dir, const std::string& exePath,
                                         const Result<std::string>& cwd) {
  std::string d(TrimSpace(dir));
  if (d.empty()) d = Default().Recall.Dir;
  // The directory is handed on to file calls later; a NUL would cut it short.
  if (d.find('\0') != std::string::npos) return Fail("recall.dir 含非法字符");
  // An absolute directory needs neither the executable nor the working directory, so it works even
  // when both are unknown.
  if (d.front() == '/') return cleanPath(d);
  auto home = ChooseProgramDir(exePath.empty() ? "" : dirOf(exePath), cwd, kProbePattern);
  if (!home) return Fail(Errorf("无法确定候选项目录（既拿不到 exe 目录也拿不到当前目录）: %w", home.error()));
  return joinPath(home->Dir, d);
}

Result<PathInfo> ResolvePath() { return resolvePathFrom(ExecutablePath(), workingDir()); }

Result<PathInfo> DescribePath(const std::string& path) { return describePathFrom(path, ExecutablePath(), workingDir()); }

Result<std::string> DefaultPath() {
  auto info = ResolvePath();
  if (!info) return Fail(info.error());
  return info->Path;
}

LoadedConfig loadDefaultFrom(const std::string& exePath, const Result<std::string>& cwd) {
  LoadedConfig out;
  auto info = resolvePathFrom(exePath, cwd);
  if (!info) {
    out.Err = info.error();
    return out;
  }
  // Info is filled before loading, so when Load fails the caller still learns which file was
  // tried, next to the error.
  out.Info = std::move(*info);
  auto cfg = Load(out.Info.Path);
  if (cfg) {
    out.Settings = std::move(*cfg);
  } else {
    out.Err = cfg.error();
  }
  return out;
}

LoadedConfig LoadDefault() { return loadDefaultFrom(ExecutablePath(), workingDir()); }

Result<std::string> ResolveRecallDir(std::string_view dir) {
  return resolveRecallDirFrom(dir, ExecutablePath(), workingDir());
}

void PathInfo::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("path", Path)
      .Field("source", Source)
      .Field("exeDir", ExeDir)
      .Field("cwd", Cwd)
      .Field("exists", Exists)
      .Field("writable", Writable)
      .EndObject();
}

}  // namespace cw::config
