// Readers and writers of an open Store.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include "internal/base/canonical_audio.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/library/library.h"
#include "internal/library/pictures.h"
#include "internal/library/store_internal.h"

namespace cw::library {
namespace {

// Metadata is copied; the immutable bytes are shared (SharedBytes).
Item cloneItem(const Item& it) { return it; }

void realignHintIcons(Item& it, const std::vector<DisplayHint>& oldHints,
                      const std::vector<SharedBytes>& oldPictures) {
  std::map<std::string, const SharedBytes*> byName;
  for (size_t i = 0; i < oldHints.size(); i++) {
    std::string name(TrimSpace(oldHints[i].Name));
    if (name.empty() || i >= oldPictures.size() || oldPictures[i].empty() || byName.contains(name)) continue;
    byName[name] = &oldPictures[i];
  }
  std::vector<SharedBytes> pictures(it.DisplayHints.size());
  for (size_t i = 0; i < it.DisplayHints.size(); i++) {
    auto p = byName.find(std::string(TrimSpace(it.DisplayHints[i].Name)));
    if (p != byName.end()) {
      pictures[i] = *p->second;
      it.DisplayHints[i].Icon = HintFile(int64_t(i));
    } else {
      it.DisplayHints[i].Icon.clear();
    }
  }
  it.hintPNG = std::move(pictures);
}

void syncHintIconPaths(Item& it) {
  for (size_t i = 0; i < it.DisplayHints.size(); i++) {
    bool has = i < it.hintPNG.size() && !it.hintPNG[i].empty();
    it.DisplayHints[i].Icon = has ? HintFile(int64_t(i)) : std::string();
  }
}

Error notFound(const std::string& id) { return Errorf("%w: %s", ErrItemNotFound(), id); }

}  // namespace

const Error& ErrItemNotFound() {
  static const Error e = Error::Sentinel("条目不存在");
  return e;
}
const Error& ErrItemExists() {
  static const Error e = Error::Sentinel("条目已存在");
  return e;
}
const Error& ErrLibraryReplaced() {
  static const Error e = Error::Sentinel("音效库文件已被另一个程序替换，修改没有写入");
  return e;
}
const Error& ErrSaveRefused() {
  static const Error e = Error::Sentinel("音效库没有保存");
  return e;
}

SharedBytes Item::SampleWAV(int64_t i) const {
  if (i < 0 || size_t(i) >= sampleWAV.size()) return {};
  return sampleWAV[size_t(i)];
}

SharedBytes Item::HintIcon(int64_t i) const {
  if (i < 0 || size_t(i) >= hintPNG.size()) return {};
  return hintPNG[size_t(i)];
}

Result<std::string> NewID() {
  uint8_t b[4];
  if (auto st = ReadRandom(b, sizeof b); !st) return Fail(Errorf("生成条目 id 失败: %w", st.error()));
  return HexLower(b, sizeof b);
}

// ---------------------------------------------------------------- readers

library::Manifest Store::Manifest() const {
  std::shared_lock lock(mu_);
  return mf_;
}

std::vector<Warning> Store::Warnings() const {
  std::shared_lock lock(mu_);
  return warnings_;
}

int64_t Store::Len() const {
  std::shared_lock lock(mu_);
  return int64_t(order_.size());
}

std::vector<std::string> Store::Order() const {
  std::shared_lock lock(mu_);
  return order_;
}

const Item* Store::getLocked(const std::string& id) const {
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : &it->second;
}

std::optional<Item> Store::Get(const std::string& id) const {
  std::shared_lock lock(mu_);
  const Item* it = getLocked(id);
  if (!it) return std::nullopt;
  return cloneItem(*it);
}

StoreStats Store::Stats() const {
  std::shared_lock lock(mu_);
  StoreStats s;
  s.Path = path_;
  s.Name = mf_.Name;
  s.Schema = mf_.Schema;
  s.CreatedAt = mf_.CreatedAt;
  s.ItemCount = int64_t(order_.size());
  for (const auto& id : order_) {
    if (const Item* it = getLocked(id)) s.SampleCount += int64_t(it->Samples.size());
  }
  struct stat sb {};
  if (::stat(path_.c_str(), &sb) == 0) s.FileBytes = int64_t(sb.st_size);
  s.Feature = mf_.Feature;
  return s;
}

// ---------------------------------------------------------------- writers

Status Store::AddItem(Item* item, const Bytes& icon, const std::vector<Bytes>& wavs) {
  if (!item) return Fail("条目为空");
  if (TrimSpace(item->Name).empty()) return Fail("名称不能为空");
  if (wavs.size() != item->Samples.size())
    return Fail(Sprintf("样本数量不匹配: meta=%d wav=%d", item->Samples.size(), wavs.size()));
  for (size_t i = 0; i < wavs.size(); i++) {
    if (wavs[i].empty()) return Fail(Sprintf("样本 %d 为空", i));
  }
  auto hints = NormalizeDisplayHints(item->DisplayHints);
  if (!hints) return Fail(hints.error());
  item->DisplayHints = std::move(*hints);
  Bytes iconBytes = icon.empty() ? PlaceholderIcon() : icon;

  std::unique_lock lock(mu_);
  if (item->ID.empty()) {
    std::string chosen;
    for (int attempt = 0; attempt < 64 && chosen.empty(); attempt++) {
      auto id = NewID();
      if (!id) return Fail(id.error());
      // An unloadable directory keeps its id until it is deleted.
      if (!items_.contains(*id) && !file_->skipped.contains(*id)) chosen = *id;
    }
    if (chosen.empty()) return Fail("无法生成唯一 id");
    item->ID = chosen;
  } else if (items_.contains(item->ID)) {
    return Fail(Errorf("%w: %s", ErrItemExists(), item->ID));
  }
  SysTime now = Now();
  if (IsZeroTime(item->CreatedAt)) item->CreatedAt = now;
  item->UpdatedAt = now;
  if (item->Icon.empty()) item->Icon = "icon.png";
  if (item->Profile.empty()) item->Profile = "default";
  for (auto& s : item->Samples) {
    if (IsZeroTime(s.AddedAt)) s.AddedAt = now;
    if (s.Source.empty()) s.Source = "upload";
  }
  Item stored = *item;
  stored.iconPNG = std::move(iconBytes);
  stored.sampleWAV.assign(wavs.begin(), wavs.end());
  // A new item given the id of an unloadable directory replaces that
  // directory, and what a deleted item of the id left goes with it.
  file_->skipped.erase(item->ID);
  for (auto& r : file_->records)
    if (r.owner == item->ID) r.gone = true;
  file_->unplaceable.erase(item->ID);
  file_->unread.erase(item->ID);
  items_[item->ID] = std::move(stored);
  order_.push_back(item->ID);
  mf_.Items = order_;
  gen_++;
  return {};
}

namespace {
enum class HintRule { ByName, Positional };
}

static Result<Item> updateLocked(std::map<std::string, Item>& items, std::atomic<uint64_t>& gen,
                                 const std::string& id, const Store::Change& change, HintRule rule) {
  auto found = items.find(id);
  if (found == items.end()) return Fail(notFound(id));
  Item copy = cloneItem(found->second);
  std::vector<DisplayHint> oldHints = copy.DisplayHints;
  std::vector<SharedBytes> oldPictures = copy.hintPNG;
  if (auto s = change(copy); !s) return Fail(s.error());
  copy.ID = id;
  copy.UpdatedAt = Now();
  if (TrimSpace(copy.Name).empty()) return Fail("名称不能为空");
  auto hints = NormalizeDisplayHints(copy.DisplayHints);
  if (!hints) return Fail(hints.error());
  copy.DisplayHints = std::move(*hints);
  // Pictures keep their positions only for SetHintIcons; every other change
  // has them follow the hint names.
  if (rule == HintRule::Positional)
    syncHintIconPaths(copy);
  else
    realignHintIcons(copy, oldHints, oldPictures);
  if (copy.Icon.empty()) copy.Icon = "icon.png";
  found->second = copy;
  gen++;
  copy.iconPNG.clear();
  copy.sampleWAV.clear();
  return copy;
}

Result<Item> Store::Update(const std::string& id, const Change& change) {
  std::unique_lock lock(mu_);
  return updateLocked(items_, gen_, id, change, HintRule::ByName);
}

Status Store::Delete(const std::string& id) {
  std::unique_lock lock(mu_);
  if (!items_.contains(id)) {
    // Deleting an unloadable directory: the next save drops its kept
    // entries, as it does a deleted item's.
    if (file_->skipped.erase(id)) return {};
    return Fail(notFound(id));
  }
  items_.erase(id);
  std::erase(order_, id);
  mf_.Items = order_;
  gen_++;
  return {};
}

Result<Item> Store::AddSample(const std::string& id, const Bytes& wav, Sample sample) {
  if (wav.empty()) return Fail("样本音频为空");
  return Update(id, [&](Item& it) -> Status {
    if (IsZeroTime(sample.AddedAt)) sample.AddedAt = Now();
    if (sample.Source.empty()) sample.Source = "upload";
    if (sample.StoredRate == 0) sample.StoredRate = kCanonicalRate;
    if (sample.StoredChans == 0) sample.StoredChans = 1;
    if (sample.StoredBits == 0) sample.StoredBits = 16;
    it.Samples.push_back(sample);
    it.sampleWAV.push_back(wav);
    return {};
  });
}

Result<Item> Store::DeleteSample(const std::string& id, int64_t index) {
  return Update(id, [&](Item& it) -> Status {
    int64_t n = int64_t(it.Samples.size());
    if (index < 0 || index >= n) return Fail(Sprintf("样本序号 %d 超出范围（共 %d 个）", index, n));
    it.Samples.erase(it.Samples.begin() + index);
    if (size_t(index) < it.sampleWAV.size()) it.sampleWAV.erase(it.sampleWAV.begin() + index);
    for (size_t i = 0; i < it.Samples.size(); i++) it.Samples[i].File = SampleFile(int64_t(i) + 1);
    return {};
  });
}

Result<Item> Store::SetIcon(const std::string& id, const Bytes& png) {
  if (png.empty()) return Fail("图标数据为空");
  return Update(id, [&](Item& it) -> Status {
    it.iconPNG = png;
    it.Icon = "icon.png";
    return {};
  });
}

Result<Item> Store::SetHintIcons(const std::string& id, const std::vector<Bytes>& pictures) {
  std::unique_lock lock(mu_);
  return updateLocked(
      items_, gen_, id,
      [&](Item& it) -> Status {
        std::vector<SharedBytes> next(it.DisplayHints.size());
        for (size_t i = 0; i < next.size(); i++) {
          if (i < pictures.size() && !pictures[i].empty()) next[i] = pictures[i];
          else if (i < it.hintPNG.size()) next[i] = it.hintPNG[i];
          if (!next[i].empty()) it.DisplayHints[i].Icon = HintFile(int64_t(i));
        }
        it.hintPNG = std::move(next);
        return {};
      },
      HintRule::Positional);
}

Status Store::Save() {
  std::unique_lock lock(mu_);
  if (saveCheck_) CW_TRY(saveCheck_());
  return saveLocked();
}

Status Store::checkFileLocked() const {
  // The name itself, as the rename replaces it: a link put there is not the file.
  struct stat sb {};
  const bool there = ::lstat(path_.c_str(), &sb) == 0;
  if (!there && errno != ENOENT && errno != ENOTDIR)
    return Fail(Errorf("检查库文件: %w", ErrnoError("stat", path_, errno)));
  const std::optional<FileIdentity>& known = file_->identity;
  if (known ? there && FileIdentity::Of(sb) == *known : !there || file_->overwrites) return {};
  std::string text;
  if (!known)
    text = Sprintf("音效库文件 %s 在打开时还不存在，之后另一个程序在那里写入了一个文件；为了不覆盖它，这次修改没有"
                   "写入音效库文件。请重新启动这个进程，它会读入那个文件",
                   path_);
  else if (!there)
    text = Sprintf("音效库文件 %s 在本进程读入或上次保存之后被另一个程序删除或移走了；这次修改没有写入音效库文件。"
                   "请重新启动这个进程，它会重新打开音效库",
                   path_);
  else
    text = Sprintf("音效库文件 %s 在本进程读入或上次保存之后被另一个程序替换了；为了不覆盖那个程序写入的内容，"
                   "这次修改没有写入音效库文件。请重新启动这个进程，它会重新读入音效库",
                   path_);
  return Fail(Error::WithCause(std::move(text), ErrLibraryReplaced()));
}

namespace {

std::string modeText(mode_t m) { return Sprintf("%04o", uint64_t(m & 07777)); }

// Why a save cannot replace a library file of another user as that user
// would: a sticky folder lets only the file's (or the folder's) owner
// replace it, and anywhere else the new file would be this user's.
Error anotherUsers(const std::string& path, const struct ::stat& old, const struct ::stat& now) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  struct stat d {};
  const bool sticky = ::stat(dir.c_str(), &d) == 0 && (d.st_mode & S_ISVTX) && d.st_uid != now.st_uid;
  const std::string owner = UserName(old.st_uid), me = UserName(now.st_uid);
  std::string text =
      sticky ? Sprintf("音效库文件 %s 属于另一个用户 %s，它所在的文件夹 %s 设了粘滞位（sticky），只有文件或文件夹的主人"
                       "才能替换它",
                       path, owner, dir)
             : Sprintf("音效库文件 %s 属于另一个用户 %s，保存会把它换成属于 %s 的新文件，它就不再属于 %s 了", path,
                       owner, me, owner);
  text += Sprintf("；这次修改没有写入音效库文件。请以 %s 的身份运行 cobblewisp，或把音效库复制到自己的文件夹里再打开",
                  owner);
  return Error::WithCause(std::move(text), ErrSaveRefused());
}

}  // namespace

Status Store::keepRightsLocked(int fd, std::vector<std::string>* notes) const {
  struct stat old {};
  if (::lstat(path_.c_str(), &old) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};  // a new file: the usual rights
    return Fail(Errorf("检查库文件: %w", ErrnoError("stat", path_, errno)));
  }
  struct stat now {};
  if (::fstat(fd, &now) != 0) return Fail(ErrnoError("stat", "", errno));
  // What the file system reports for both: one that gives every file one
  // fixed owner reports it for the new file too.
  if (old.st_uid != now.st_uid && ::fchown(fd, old.st_uid, gid_t(-1)) != 0) return Fail(anotherUsers(path_, old, now));
  mode_t mode = old.st_mode & 07777;
  if (old.st_gid != now.st_gid && ::fchown(fd, uid_t(-1), old.st_gid) != 0) {
    // The group's rights stay with that group: no other group gets them.
    mode &= ~mode_t(S_IRWXG | S_ISGID);
    notes->push_back(Sprintf("音效库文件 %s 原来属于组 %s，本用户不在这个组里，保存后的文件只能属于组 %s；组 %s 的权限"
                             "没有交给它，文件的权限现在是 %s（原来是 %s）",
                             path_, GroupName(old.st_gid), GroupName(now.st_gid), GroupName(old.st_gid),
                             modeText(mode), modeText(old.st_mode)));
  }
  // A change of owner or group may have cleared the set-id bits.
  if (::fstat(fd, &now) != 0) return Fail(ErrnoError("stat", "", errno));
  if ((now.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) {
    const Error why = ErrnoError("chmod", "", errno);
    return Fail(Error::WithCause(Sprintf("新的音效库文件不能保持 %s 原来的权限 %s（%s）；这次修改没有写入音效库文件",
                                         path_, modeText(mode), why.Text()),
                                 ErrSaveRefused()));
  }
  return {};
}

WriteStatus Store::replaceFileLocked(std::string_view pattern, const std::function<Status(int fd)>& write,
                                     FileCalls& calls) {
  // Before anything is written, and again as the last step before the new
  // file takes the name: between the two another program may have saved.
  if (auto s = checkFileLocked(); !s) return std::unexpected(WriteFailure{WriteStep::Write, s.error()});
  std::optional<FileIdentity> made;
  std::vector<std::string> notes;
  ReplaceSteps steps;
  steps.prepare = [&](int fd) { return keepRightsLocked(fd, &notes); };
  steps.beforeMove = [&](const std::string& temp) -> Status {
    // Flushed and closed: what the file keeps at its new name.
    struct stat sb {};
    if (::stat(temp.c_str(), &sb) != 0) return Fail(ErrnoError("stat", temp, errno));
    made = FileIdentity::Of(sb);
    return checkFileLocked();
  };
  auto replaced = AtomicReplace(path_, pattern, write, steps, calls);
  if (!replaced) return replaced;
  // The new file has the name: it is the one the next save writes over.
  file_->identity = made;
  if (replaced->DirSync)
    notes.push_back(Sprintf("修改已写入音效库文件 %s，但同步它所在的文件夹失败（%s）；断电或系统崩溃后，它可能回到"
                            "上次保存的内容",
                            path_, replaced->DirSync->Text()));
  if (saveNotes_)
    for (const auto& n : notes) saveNotes_(n);
  return replaced;
}

void Store::SetSaveCheck(std::function<Status()> check) {
  std::unique_lock lock(mu_);
  saveCheck_ = std::move(check);
}

void Store::SetSaveNotes(std::function<void(const std::string& note)> say) {
  std::unique_lock lock(mu_);
  saveNotes_ = std::move(say);
}

// ---------------------------------------------------------------- hints and labels

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The whole of (?i)^\d{1,2}x\d{1,2}$ with ASCII digits.
bool gridMatches(std::string_view g) {
  size_t x = g.find_first_of("xX");
  if (x == std::string_view::npos) return false;
  std::string_view w = g.substr(0, x), h = g.substr(x + 1);
  auto digits = [](std::string_view s) {
    return !s.empty() && s.size() <= 2 && std::all_of(s.begin(), s.end(), isDigit);
  };
  return digits(w) && digits(h);
}

}  // namespace

Result<std::vector<DisplayHint>> NormalizeDisplayHints(const std::vector<DisplayHint>& hints) {
  std::vector<DisplayHint> out;
  if (hints.empty()) return out;
  if (hints.size() > 16) return Fail(Sprintf("displayHints 最多 %d 条", 16));
  for (size_t i = 0; i < hints.size(); i++) {
    std::string grid = ToLower(TrimSpace(hints[i].Grid));
    grid = ReplaceAll(grid, "×", "x");
    grid = ReplaceAll(grid, "Ｘ", "x");
    grid = ReplaceAll(grid, "ｘ", "x");
    std::string name(TrimSpace(hints[i].Name));
    if (grid.empty() && name.empty()) continue;
    if (!gridMatches(grid)) return Fail(Sprintf("displayHints[%d].grid 须为 WxH（如 3x2）", i));
    if (name.empty()) return Fail(Sprintf("displayHints[%d].name 不能为空", i));
    out.push_back(DisplayHint{grid, name, ""});
  }
  return out;
}

std::string FormatHitLabel(const std::string& name, const std::vector<DisplayHint>& hints, int64_t limit) {
  std::string label(TrimSpace(name));
  if (hints.empty()) return label;
  std::vector<std::string> parts;
  for (const auto& h : hints) parts.push_back(ReplaceAll(h.Grid, "x", "×") + " " + h.Name);
  label += "｜" + Join(parts, " / ");
  if (limit > 0 && int64_t(RuneCount(label)) > limit) {
    if (limit > 1) return CutRunes(label, size_t(limit - 1)) + "…";
    return "…";
  }
  return label;
}

}  // namespace cw::library
