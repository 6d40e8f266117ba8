// The seed-ruvadidar command: inserts the preset same-sound classes as
// metadata-only items and saves the library file.

#include "cmd/cobblewisp/commands.h"
#include "internal/app/library_lock.h"
#include "internal/app/library_path.h"
#include "internal/base/flags.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/library/library.h"
#include "internal/library/presets.h"

namespace cw::cmd {

// Resolves the library path, then locks, opens, seeds and saves in that order, and builds its
// report only after the save, so entries are not announced when saving failed. An error at one of
// these steps ends the command there.
Status runSeedRuvadidar(const Args& args) {
  FlagSet fs("seed-ruvadidar");
  auto* libFlag = fs.String("library", "", "library file path (default <exe dir>/data/library.cwz)");
  CW_TRY(fs.Parse(args));
  auto lib = app::resolveLibraryPath(*libFlag);
  if (!lib) return Fail(lib.error());
  // Declared before the store, so the lock is taken before the file is opened and released after
  // the store is destroyed.
  auto held = holdLibrary(*lib, "seed-ruvadidar", "[seed] ");
  if (!held) return Fail(held.error());
  auto store = library::Open(*lib);
  if (!store) return Fail(store.error());
  // Has to come before Save below, which would otherwise run without checking the lock.
  checkSaves(*held, **store, "[seed] ");

  auto seeded = library::SeedRuvadidarClasses(**store);
  if (!seeded.Err) return Fail(seeded.Err.error());
  if (auto s = (*store)->Save(); !s) return Fail(Errorf("写库失败: %w", s.error()));

  std::string out = Sprintf("[seed] 音效库: %s\n", *lib);
  if (!seeded.Added.empty()) {
    out += Sprintf("[seed] 新增 %d 条（仅元数据，无样本）:\n", seeded.Added.size());
    for (const auto& name : seeded.Added) out += Sprintf("  + %s\n", name);
  } else {
    out += "[seed] 没有新增条目（同名同音类已存在）\n";
  }
  if (!seeded.Skipped.empty())
    out += Sprintf("[seed] 跳过已存在 %d 条: %s\n", seeded.Skipped.size(), Join(seeded.Skipped, "、"));
  // Added even when nothing was inserted.
  out += "[seed] 请用管理端或 F8 为同音类补真实 wav；有样本后再 `cobblewisp index rebuild`。\n";
  return writeOut(out);
}

}  // namespace cw::cmd
