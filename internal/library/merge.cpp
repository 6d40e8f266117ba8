/*
 * Folds hand-made recordings into the seeded classes and gives library items pictures from a
 * folder. A merge run seeds first, then builds one name-to-id map that the class copies and
 * renames look things up in, while a set of names to delete grows beside it. Deletions wait until
 * the copying is done, and the picture pass then works on a freshly built map. A refresh goes
 * straight to the picture pass and leaves item icons out. That pass indexes the folder once by
 * file stem, resolves names to paths, and reads and scales what it finds. The first failure ends
 * either run.
 */
#include "internal/library/merge.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>

#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/library/pictures.h"
#include "internal/library/presets.h"

namespace cw::library {
namespace {

namespace fs = std::filesystem;

using Pair = std::pair<const char*, const char*>;

// Class name <- member item names.
const std::vector<std::pair<const char*, std::vector<const char*>>> kClassMembers = {
    {"同音·泥板/理想国", {"天命泥板-拖动"}},
    {"同音·雕塑组", {"盛宴雕塑"}},
    {"同音·定位组", {"目标定位-拿起"}},
    {"同音·右侧C类", {"琥珀天心-拿起"}},
    {"同音·大框杂项", {"脑电接收装置-拖动"}},
};

// Old name -> unique-class name.
const Pair kRenames[] = {
    {"古董茶壶-拿起", "古董茶壶"},
    {"花瓶-拿起", "花瓶"},
    {"卡莫纳之星-拖动", "卡莫纳之星"},
    {"金狮子-拖动", "金狮雕像"},
};

// A display hint given to an item when it is renamed in place. The item field is compared with the
// new name, not the old one; grid and name go into the hint, and the picture pass later looks for
// a file by that hint name.
struct renamedHint {
  const char* item;
  const char* grid;
  const char* name;
};
const renamedHint kRenamedHints[] = {
    {"古董茶壶", "2x2", "古董茶壶"},
    {"花瓶", "2x3", "花瓶"},
    {"卡莫纳之星", "2x2", "卡莫纳之星"},
    {"金狮雕像", "3x2", "金狮雕像"},
};

// Starting content of the delete set in a merge; class members and old names join it once their
// samples have been copied.
const char* const kDeleteNames[] = {"天命泥板-放下", "目标定位-放下", "琥珀天心-放下", "古董茶壶-放下"};

// Asked name -> picture file stem.
const std::map<std::string, std::string>& pictureAliases() {
  static const std::map<std::string, std::string> aliases = {
      {"赫美拉彩蛋", "赫芙拉彩蛋"}, {"金狮雕像", "金狮雕像"},   {"金狮子", "金狮雕像"},
      {"脑电接收装置", "脑电装置"}, {"目标定位", "目标定位模块"}, {"石膏像", "石膏雕塑"},
      {"密码机", "K7-L密码机"},     {"数据线", "数据连接线"},     {"除颤仪", "体外去颤器"},
      {"体外去颤器", "体外去颤器"}, {"吹风机", "鼓风机"},         {"鼓风机", "鼓风机"},
  };
  return aliases;
}

// Matches anywhere in the name, so "某件东西放下了" counts as well as names that end in "-放下".
bool isPutDownName(std::string_view name) { return name.find("放下") != std::string_view::npos; }

// An empty part is found in every string, which is why empty names and empty stems are kept away
// from the substring rule.
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Item name -> id, walking the library order; a later item of the same
// name wins.
using NameMap = std::map<std::string, std::string>;

// With trimNames, " 天命泥板-拖动 " and "天命泥板-拖动" share one key and the later id replaces the earlier;
// without it they stay two entries.
NameMap buildNameMap(const Store& store, bool trimNames) {
  NameMap m;
  for (const auto& id : store.Order()) {
    auto it = store.Get(id);
    if (!it) continue;
    m[trimNames ? std::string(TrimSpace(it->Name)) : it->Name] = id;
  }
  return m;
}

// Trims the asked name but not the keys, so it needs a map built with trimNames. The id is
// returned as a copy and stays valid when the map entry is erased.
std::optional<std::string> findByName(const NameMap& m, std::string_view name) {
  auto f = m.find(std::string(TrimSpace(name)));
  if (f == m.end()) return std::nullopt;
  return f->second;
}

// Copies every stored sample of src onto the target item, marked as merged.
// *copied counts the samples added, also when a later one fails.
Status copySamples(Store& store, const std::string& targetID, const Item& src, int64_t* copied) {
  *copied = 0;
  for (size_t i = 0; i < src.Samples.size(); i++) {
    Bytes wav = src.SampleWAV(int64_t(i));
    // A sample without audio is passed over and not counted, so the count can be lower than the
    // number of samples in src.
    if (wav.empty()) continue;
    Sample rec = src.Samples[i];
    rec.File.clear();  // the store names the new file
    // Uses the source item's name untrimmed, so spaces around it show up in the sample's source
    // text.
    rec.Source = "merged:" + src.Name;
    if (IsZeroTime(rec.AddedAt)) rec.AddedAt = Now();
    if (auto r = store.AddSample(targetID, wav, rec); !r) return Fail(r.error());
    (*copied)++;
  }
  return {};
}

// ------------------------------------------------------------ pictures

using PictureIndex = std::map<std::string, std::string>;  // stem -> path

// Maps file stems to full paths for the PNG and JPEG files directly inside dir; subfolders are not
// entered. Errors carry the failing operation and the folder.
Result<PictureIndex> indexPictures(const std::string& dir) {
  auto fail = [&](const char* op, int err) { return Fail(Errorf("读取图片目录: %w", ErrnoError(op, dir, err))); };
  if (auto s = CheckPath(dir); !s) return Fail(Errorf("读取图片目录: %w", s.error()));
  if (dir.empty()) return fail("open", ENOENT);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail("open", ec.value());
  std::vector<std::pair<std::string, bool>> entries;  // name, regular file
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("readdirent", ec.value());
    // A separate error code keeps a failed type check on one entry from ending the listing:
    // is_regular_file then returns false and the entry is skipped below.
    std::error_code sec;
    // Symbolic links are followed; folders, FIFOs, devices and broken links
    // are not pictures (a FIFO would block the read).
    entries.emplace_back(it->path().filename().string(), it->is_regular_file(sec));
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if the
  // folder were finished; this check tells the two apart.
  if (ec) return fail("readdirent", ec.value());
  // Directory order is unspecified. Sorting makes the winner among equal stems predictable,
  // because later entries overwrite earlier ones: a.jpeg, a.jpg, a.png leaves a.png.
  std::sort(entries.begin(), entries.end());
  PictureIndex idx;
  for (const auto& [name, regular] : entries) {
    if (!regular) continue;
    // Cuts at the last dot, so "x.y.png" has the stem "x.y".
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    std::string ext = ToLower(name.substr(dot));
    if (ext != ".png" && ext != ".jpg" && ext != ".jpeg") continue;
    std::string stem = name.substr(0, dot);
    // A file called only ".png" would contain-match every name.
    if (stem.empty()) continue;
    idx[stem] = (fs::path(dir) / name).string();
  }
  return idx;
}

// Tries the exact stem, then the alias, then the name without brackets, and last a substring match
// in either direction. Returns an empty string when nothing fits or the substring match is not
// unique.
std::string resolveImagePath(const PictureIndex& idx, std::string_view asked) {
  std::string name(TrimSpace(asked));
  // A blank name is a substring of every stem, so in a folder with one picture it would match that
  // one.
  if (name.empty()) return {};
  if (auto f = idx.find(name); f != idx.end()) return f->second;
  const auto& aliases = pictureAliases();
  // An alias whose target file is absent is no dead end; the original name goes on to the looser
  // rules.
  if (auto a = aliases.find(name); a != aliases.end()) {
    if (auto f = idx.find(a->second); f != idx.end()) return f->second;
  }
  // Strip surrounding 「」《》 " and ' (any mix, both ends).
  static const std::vector<std::string_view> kBrackets = {"「", "」", "《", "》", "\"", "'"};
  std::string_view bare = name;
  // Repeats until a pass removes nothing, because the bracket list is walked in a fixed order.
  // "《「黎明」》" becomes "「黎明」" in the first pass and "黎明" in the second.
  for (bool changed = true; changed && !bare.empty();) {
    changed = false;
    for (auto b : kBrackets) {
      if (bare.starts_with(b)) bare.remove_prefix(b.size()), changed = true;
      if (bare.ends_with(b)) bare.remove_suffix(b.size()), changed = true;
    }
  }
  if (auto f = idx.find(std::string(bare)); f != idx.end()) return f->second;
  // The substring rule compares the name with its brackets still on. With abc and abd in the
  // folder, "ab" gets two hits and no picture, while "abcx" contains just abc and gets that one.
  const std::string* only = nullptr;
  int hits = 0;
  for (const auto& [stem, path] : idx) {
    if (contains(stem, name) || contains(name, stem)) {
      hits++;
      only = &path;
    }
  }
  return hits == 1 ? *only : std::string();
}

Result<Bytes> readPicture(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging if the path has become a FIFO since the folder was
  // indexed, and O_NOCTTY keeps a terminal from becoming the controlling one.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.Valid()) return Fail(ErrnoError("open", path, errno));
  bool readFailed = false;
  auto data = ReadAllLimited(
      [&](char* buf, size_t n) -> Result<size_t> {
        for (;;) {
          ssize_t got = ::read(fd.Get(), buf, n);
          if (got >= 0) return size_t(got);
          // A signal can interrupt the read before any data arrives; the call is repeated rather
          // than reported.
          if (errno == EINTR) continue;
          readFailed = true;
          return Fail(ErrnoError("read", path, errno));
        }
      },
      kMaxFolderPictureBytes);
  if (!data) {
    // An error from read already names the operation and path. Other errors, such as exceeding the
    // size limit, get that prefix on the next line.
    if (readFailed) return Fail(data.error());
    return Fail(Errorf("read %s: %w", path, data.error()));
  }
  return std::move(*data);
}

Result<Bytes> loadPicture(const std::string& path) {
  auto data = readPicture(path);
  if (!data) return Fail(data.error());
  return ScaleIconFit(*data);
}

struct pictureCounts {
  int64_t hints = 0;
  int64_t icons = 0;
};

// Walks the name map, so among items sharing a key just the one whose id the map holds gets
// pictures. Hint pictures are set for items with hints; itemIcons decides whether the item's own
// icon is set too. A matching file that cannot be read or scaled ends the whole pass.
Status applyDajinIcons(Store& store, const std::string& dir, const NameMap& items, bool itemIcons,
                       pictureCounts* counts) {
  auto idx = indexPictures(dir);
  if (!idx) return Fail(idx.error());
  for (const auto& [name, id] : items) {
    auto it = store.Get(id);
    if (!it) continue;
    Bytes icon;
    if (!it->DisplayHints.empty()) {
      // Slots line up with the hints by index. A hint without a matching file leaves its slot
      // empty, which keeps the picture it already has.
      std::vector<Bytes> pictures(it->DisplayHints.size());
      for (size_t i = 0; i < it->DisplayHints.size(); i++) {
        std::string path = resolveImagePath(*idx, it->DisplayHints[i].Name);
        if (path.empty()) continue;
        auto png = loadPicture(path);
        if (!png) return Fail(png.error());
        pictures[i] = std::move(*png);
        counts->hints++;
        // The first hint picture found, in hint order, also serves as the item icon; later ones do
        // not replace it.
        if (icon.empty()) icon = pictures[i];
      }
      if (auto r = store.SetHintIcons(id, pictures); !r) return Fail(r.error());
    }
    if (!itemIcons) continue;
    // The item's own name is looked up only when no hint gave a picture. If that finds nothing
    // either, the current icon stays.
    if (icon.empty()) {
      std::string path = resolveImagePath(*idx, it->Name);
      if (path.empty()) continue;
      auto png = loadPicture(path);
      if (!png) return Fail(png.error());
      icon = std::move(*png);
    }
    if (auto r = store.SetIcon(id, icon); !r) return Fail(r.error());
    counts->icons++;
  }
  return {};
}

// Collects the table rows for newName; a name without rows gives an empty list, and the caller
// then keeps the item's existing hints.
Result<std::vector<DisplayHint>> renamedHints(const std::string& newName) {
  std::vector<DisplayHint> hints;
  for (const auto& h : kRenamedHints) {
    if (newName == h.item) hints.push_back(DisplayHint{h.grid, h.name, ""});
  }
  return NormalizeDisplayHints(hints);
}

}  // namespace

MergeOutcome MergeRuvadidarAssets(Store& store, const std::string& iconDir) {
  MergeOutcome out;
  MergeReport& rep = out.Report;
  auto fail = [&](Error e) {
    out.Err = Fail(std::move(e));
    return out;
  };

  // Err is a Status that tests true on success, so the negation means failure. Seeding has to come
  // before the name map is built, or newly created classes would be missing from it.
  if (auto seeded = SeedRuvadidarClasses(store); !seeded.Err) return fail(seeded.Err.error());

  NameMap names = buildNameMap(store, true);
  std::set<std::string> toDelete(std::begin(kDeleteNames), std::end(kDeleteNames));

  for (const auto& [className, members] : kClassMembers) {
    auto classID = findByName(names, className);
    if (!classID) return fail(Errorf("缺少同音类条目: %s（请先 seed-ruvadidar）", className));
    for (const char* member : members) {
      auto memberID = findByName(names, member);
      if (!memberID) continue;
      if (isPutDownName(member)) {
        toDelete.insert(member);
        continue;
      }
      auto src = store.Get(*memberID);
      if (!src) continue;
      int64_t n = 0;
      auto copied = copySamples(store, *classID, *src, &n);
      // Added before the error check so that the report includes samples copied ahead of a
      // failure. A member without usable samples still creates an entry, with 0.
      rep.Merged[className] += n;
      if (!copied) return fail(Errorf("合并 %s → %s: %w", member, className, copied.error()));
      // Queued once its samples are copied. Deletion goes by name, so other items with the same
      // trimmed name go too, though their samples were not copied.
      toDelete.insert(member);
    }
  }

  for (const auto& [oldName, newName] : kRenames) {
    auto oldID = findByName(names, oldName);
    if (!oldID) continue;
    auto newID = findByName(names, newName);
    // If the new name is already taken, the samples move into that item and the old one is queued
    // for deletion; otherwise the old item is renamed in place and keeps its id and samples.
    if (newID && *newID != *oldID) {
      auto src = store.Get(*oldID);
      if (!src) continue;
      int64_t n = 0;
      auto copied = copySamples(store, *newID, *src, &n);
      rep.Merged[newName] += n;
      if (!copied) return fail(copied.error());
      toDelete.insert(oldName);
      continue;
    }
    // Built before the update, so a hint that fails to normalize leaves the item unchanged.
    auto hints = renamedHints(newName);
    if (!hints) return fail(hints.error());
    auto updated = store.Update(*oldID, [&](Item& it) -> Status {
      it.Name = newName;
      it.Tags = {"大金", "唯一类"};
      it.Note = "听声鉴宝唯一类（无同音诈骗）";
      if (!hints->empty()) it.DisplayHints = *hints;
      return {};
    });
    if (!updated) return fail(updated.error());
    rep.Renames.push_back(std::string(oldName) + " → " + newName);
    std::string id = *oldID;
    // Keeps the map in step with the store, so later lookups find the item under its new name.
    names.erase(oldName);
    names[newName] = id;
  }

  for (const auto& [name, id] : names) {
    if (isPutDownName(name)) toDelete.insert(name);
  }

  // Ids are gathered first and deleted afterwards, so the walk over the library order is finished
  // before the order changes.
  std::vector<std::string> doomed;
  for (const auto& id : store.Order()) {
    auto it = store.Get(id);
    if (!it) continue;
    std::string name(TrimSpace(it->Name));
    if (toDelete.contains(name) || isPutDownName(name)) {
      doomed.push_back(id);
      rep.Deleted.push_back(name);
    }
  }
  for (const auto& id : doomed) {
    if (auto st = store.Delete(id); !st) return fail(Errorf("删除 %s: %w", id, st.error()));
  }

  std::string dir(TrimSpace(iconDir));
  if (!dir.empty()) {
    // The earlier map still holds deleted ids, so a new one is built from what remains.
    NameMap current = buildNameMap(store, true);
    pictureCounts counts;
    if (auto st = applyDajinIcons(store, dir, current, true, &counts); !st) return fail(st.error());
    rep.HintIcons = counts.hints;
    rep.ItemIcons = counts.icons;
  }
  return out;
}

// The folder is passed on untrimmed, and an empty one is an error here, whereas a merge skips the
// picture pass. Names are mapped untrimmed too, so items that differ just in outer spaces are both
// refreshed.
RefreshOutcome RefreshHintIcons(Store& store, const std::string& iconDir) {
  RefreshOutcome out;
  pictureCounts counts;
  auto st = applyDajinIcons(store, iconDir, buildNameMap(store, false), false, &counts);
  out.HintIcons = counts.hints;
  if (!st) out.Err = Fail(st.error());
  return out;
}

}  // namespace cw::library
