// The merge-ruvadidar command: merges the fixed game entries into the preset
// classes and applies item pictures from a folder (or, with --icons-only,
// only refreshes the per-grid pictures), then saves the library file.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cmd/cobblewisp/commands.h"
#include "internal/app/library_lock.h"
#include "internal/app/library_path.h"
#include "internal/base/flags.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/library/library.h"
#include "internal/library/merge.h"

namespace cw::cmd {
namespace {

std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

// The value of XDG_PICTURES_DIR in a user-dirs.dirs file: a double-quoted
// "$HOME/..." or absolute path, shell escapes allowed. Empty when absent or
// in any other form (the file is not run as a script).
std::string picturesDirFrom(const std::string& file, const std::string& home) {
  std::ifstream in(file);
  std::string line, found;
  while (std::getline(in, line)) {
    std::string_view l = TrimSpace(line);
    constexpr std::string_view key = "XDG_PICTURES_DIR=";
    if (!l.starts_with(key)) continue;
    l.remove_prefix(key.size());
    if (l.size() < 2 || l.front() != '"' || l.back() != '"') continue;
    l = l.substr(1, l.size() - 2);
    std::string v;
    for (size_t i = 0; i < l.size(); i++) {
      if (l[i] == '\\' && i + 1 < l.size()) i++;
      v.push_back(l[i]);
    }
    if (v.starts_with("$HOME")) {
      std::string rest = v.substr(5);
      if (!rest.empty() && rest[0] != '/') continue;
      if (home.empty()) continue;
      found = home + rest;
    } else if (v.starts_with("/")) {
      found = v;
    }
  }
  return found;
}

// The user's pictures folder joined with "大金": XDG_PICTURES_DIR from
// $XDG_CONFIG_HOME/user-dirs.dirs (else ~/.config/user-dirs.dirs), else
// ~/Pictures.
std::string defaultIconsDir() {
  std::string home = homeDir();
  std::string config;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') config = x;
  else if (!home.empty()) config = home + "/.config";
  std::string pictures;
  if (!config.empty()) pictures = picturesDirFrom(config + "/user-dirs.dirs", home);
  if (pictures.empty()) pictures = home.empty() ? std::string("Pictures") : home + "/Pictures";
  return (std::filesystem::path(pictures) / "大金").lexically_normal().string();
}

}  // namespace

Status runMergeRuvadidar(const Args& args) {
  FlagSet fs("merge-ruvadidar");
  auto* libFlag = fs.String("library", "", "library file path (default <exe dir>/data/library.cwz)");
  auto* iconsFlag = fs.String("icons", defaultIconsDir(), "folder of item PNG/JPG icons");
  auto* iconsOnly =
      fs.Bool("icons-only", false, "only refresh per-grid pictures from --icons; do not merge or delete items");
  CW_TRY(fs.Parse(args));
  auto lib = app::resolveLibraryPath(*libFlag);
  if (!lib) return Fail(lib.error());
  auto held = holdLibrary(*lib, "merge-ruvadidar", "[merge] ");
  if (!held) return Fail(held.error());
  auto opened = library::Open(*lib);
  if (!opened) return Fail(opened.error());
  checkSaves(*held, **opened, "[merge] ");
  library::Store& store = **opened;
  std::string icons(TrimSpace(*iconsFlag));

  if (*iconsOnly) {
    auto refreshed = library::RefreshHintIcons(store, icons);
    if (!refreshed.Err) return Fail(refreshed.Err.error());
    if (auto s = store.Save(); !s) return Fail(Errorf("写库失败: %w", s.error()));
    return writeOut(Sprintf("[merge] 只刷新格子图: %s（%d 张）\n", *lib, refreshed.HintIcons));
  }

  auto merged = library::MergeRuvadidarAssets(store, icons);
  if (!merged.Err) return Fail(merged.Err.error());
  if (auto s = store.Save(); !s) return Fail(Errorf("写库失败: %w", s.error()));

  const library::MergeReport& rep = merged.Report;
  std::string out = Sprintf("[merge] 音效库: %s\n", *lib);
  out += Sprintf("[merge] 图标目录: %s\n", *iconsFlag);
  for (const auto& [name, n] : rep.Merged) {
    if (n > 0) out += Sprintf("[merge] 合并样本 %s ← +%d\n", name, n);
  }
  if (!rep.Renames.empty()) out += Sprintf("[merge] 重命名唯一类: %s\n", Join(rep.Renames, "；"));
  if (!rep.Deleted.empty())
    out += Sprintf("[merge] 已删除 %d 条: %s\n", rep.Deleted.size(), Join(rep.Deleted, "、"));
  out += Sprintf("[merge] 格子图标 %d 张，类图标 %d 张\n", rep.HintIcons, rep.ItemIcons);
  out += "[merge] 请运行 `cobblewisp index rebuild` 使新样本进入指纹索引。\n";
  return writeOut(out);
}

}  // namespace cw::cmd
