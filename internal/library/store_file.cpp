// Opening (with its repairs) and saving of the library file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include "internal/base/canonical_audio.h"
#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/library/library.h"
#include "internal/library/pictures.h"
#include "internal/library/records_json.h"
#include "internal/library/store_internal.h"
#include "internal/library/zip_archive.h"

namespace cw::library {
namespace {

constexpr const char* kDefaultLibraryName = "未命名音效库";
constexpr std::string_view kTempPattern = ".library-*.cwz.tmp";
constexpr std::string_view kProbePattern = ".cwzprobe-*";

std::string slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

bool hasSuffixFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && EqualFold(s.substr(s.size() - suffix.size()), suffix);
}

// What one item directory of the archive holds.
struct dirEntry {
  std::optional<Bytes> meta;
  Bytes icon;
  std::vector<std::string> order;       // WAV names under samples/, archive order
  std::map<std::string, Bytes> wavs;    // name -> bytes
  std::map<std::string, Bytes> hints;   // name -> bytes
  std::vector<size_t> entries;          // archive positions of every entry of the directory
  std::set<size_t> unreadable;          // positions whose read failed (and was warned about)
};

}  // namespace

Feature DefaultFeature() { return Feature{"mel-goertzel-v1", kCanonicalRate, 2048, 512, "hann", 64, 40, 16000, 30}; }

std::string SampleFile(int64_t n) { return Sprintf("samples/%04d.wav", n); }
std::string HintFile(int64_t i) { return Sprintf("hints/%02d.png", i); }

Result<std::string> DefaultPath() {
  const std::string exe = ExecutablePath();
  const std::string exeDir = exe.empty() ? "" : std::filesystem::path(exe).parent_path().string();
  auto home = ChooseProgramDir(exeDir, WorkingDir(), kProbePattern);
  if (!home) return Fail(Errorf("无法确定库文件路径: %w", home.error()));
  return (std::filesystem::path(home->Dir) / "data" / "library.cwz").string();
}

std::shared_ptr<Store> New(const std::string& path, const std::string& name) {
  std::shared_ptr<Store> st(new Store(path));
  st->mf_.Schema = 1;
  st->mf_.Name = TrimSpace(name).empty() ? std::string(kDefaultLibraryName) : name;
  st->mf_.CreatedAt = Now();
  st->mf_.Feature = DefaultFeature();
  return st;
}

namespace {

// The absolute path in clean form: a trailing separator names the file, not a directory.
Result<std::string> libraryPath(const std::string& pathIn) {
  if (TrimSpace(pathIn).empty()) return Fail("库文件路径为空");
  CW_TRY(CheckPath(pathIn));
  std::error_code ec;
  std::filesystem::path absPath = std::filesystem::absolute(pathIn, ec);
  if (ec) return Fail(Errorf("%s: %s", pathIn, ec.message()));
  std::string path = absPath.lexically_normal().string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The archive of one Open: its reader and what may still be read from it.
// Untrusted archives: every byte read counts against one budget, which no
// file can honestly exceed (no entry expands beyond Deflate's ratio, and
// entries never share their bytes).
class archive {
 public:
  archive(ZipReader& zip, int64_t fileSize)
      : zip_(zip), budget_(std::min(kMaxArchiveBytes, kMaxInflateRatio * std::max<int64_t>(fileSize, 1))) {}
  const std::vector<ZipReader::EntryInfo>& entries() const { return zip_.Entries(); }

  Result<Bytes> read(const ZipReader::EntryInfo& e, bool* openFailed) {
    auto b = zip_.Read(e, std::min(kMaxEntryBytes, budget_), openFailed);
    if (b) budget_ -= int64_t(b->size());
    return b;
  }
  Result<Store::RawEntry> readRaw(const ZipReader::EntryInfo& e) {
    auto raw = zip_.ReadRaw(e, std::min(kMaxEntryBytes, budget_));
    if (raw) budget_ -= int64_t(raw->data.size());
    return raw;
  }

 private:
  ZipReader& zip_;
  int64_t budget_;
};

// Reads "manifest.json" into mf and fills in its defaults; a missing or
// unopenable one is rebuilt from the item directories.
Status readManifest(archive& ar, Manifest* mf, std::vector<Warning>* warnings) {
  const ZipReader::EntryInfo* entry = nullptr;
  for (const auto& e : ar.entries()) {
    if (slashes(e.name) == "manifest.json") {
      entry = &e;
      break;
    }
  }
  std::optional<Bytes> bytes;
  if (entry) {
    bool openFailed = false;
    auto b = ar.read(*entry, &openFailed);
    if (b) {
      bytes = std::move(*b);
    } else if (!openFailed) {
      const Error* cause = b.error().Cause();
      return Fail(Errorf("读取 %s: %w", "manifest.json", cause ? *cause : b.error()));
    }
  }
  if (!bytes) {
    warnings->push_back({"", "库里缺少 manifest.json，已按条目目录重建"});
  } else if (auto s = decodeManifest(*bytes, mf); !s) {
    return Fail(Errorf("解析 %s: %w", "manifest.json", s.error()));
  }
  if (mf->Schema == 0) mf->Schema = 1;
  if (mf->Feature.Kind.empty()) mf->Feature = DefaultFeature();
  if (IsZeroTime(mf->CreatedAt)) mf->CreatedAt = Now();
  return {};
}

bool hasControl(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) { return uint8_t(c) < 0x20 || c == 0x7F; });
}

// Gathers the entries under "items/" by directory, reading the recognised
// ones. A name with a control character cannot be written back as it was
// (a NUL cuts it short), so such entries are not taken at all.
std::map<std::string, dirEntry> scanItemDirs(archive& ar, std::vector<Warning>* warnings) {
  std::map<std::string, dirEntry> dirs;
  const auto& entries = ar.entries();
  for (size_t pos = 0; pos < entries.size(); pos++) {
    const auto& e = entries[pos];
    std::string name = slashes(e.name);
    if (!HasPrefix(name, "items/")) continue;
    if (hasControl(name)) {
      warnings->push_back({"", Sprintf("归档里的文件名 %q 含控制字符，已忽略", e.name)});
      continue;
    }
    std::string rest = name.substr(6);
    size_t slash = rest.find('/');
    if (slash == std::string::npos || slash == 0) continue;
    std::string id = rest.substr(0, slash);
    std::string rem = rest.substr(slash + 1);
    dirEntry& d = dirs[id];
    d.entries.push_back(pos);
    enum { kMeta, kIcon, kWav, kHint, kOther } kind = kOther;
    if (rem == "meta.json") kind = kMeta;
    else if (rem == "icon.png") kind = kIcon;
    else if (HasPrefix(rem, "samples/") && hasSuffixFold(rem, ".wav")) kind = kWav;
    else if (HasPrefix(rem, "hints/") && hasSuffixFold(rem, ".png")) kind = kHint;
    if (kind == kOther) continue;
    auto b = ar.read(e, nullptr);
    if (!b) {
      warnings->push_back({id, b.error().Text()});
      d.unreadable.insert(pos);
      continue;
    }
    switch (kind) {
      case kMeta: d.meta = std::move(*b); break;
      case kIcon: d.icon = std::move(*b); break;
      case kWav:
        if (!d.wavs.contains(rem)) d.order.push_back(rem);
        d.wavs[rem] = std::move(*b);
        break;
      case kHint: d.hints[rem] = std::move(*b); break;
      default: break;
    }
  }
  return dirs;
}

// The item of directory id, or nothing when its meta.json is missing or
// cannot be decoded. Repairs: the placeholder for a missing icon, sample
// records without a file dropped, files without a record recovered.
std::optional<Item> buildItem(const std::string& id, dirEntry& d, std::vector<Warning>* warnings) {
  Item it;
  if (!d.meta) {
    warnings->push_back({id, "缺少 meta.json，条目已跳过"});
    return std::nullopt;
  }
  if (auto s = decodeItem(*d.meta, &it); !s) {
    warnings->push_back({id, "meta.json 解析失败: " + s.error().Text()});
    return std::nullopt;
  }
  if (it.ID.empty()) it.ID = id;
  it.iconPNG = std::move(d.icon);
  if (it.iconPNG.empty()) {
    it.iconPNG = PlaceholderIcon();
    warnings->push_back({id, "缺少 icon.png，已用占位图代替"});
  }
  std::sort(d.order.begin(), d.order.end());
  std::vector<Sample> kept;
  for (auto& s : it.Samples) {
    auto w = d.wavs.find(s.File);
    if (w == d.wavs.end()) {
      warnings->push_back({id, "样本文件缺失: " + s.File});
      continue;
    }
    it.sampleWAV.push_back(std::move(w->second));
    d.wavs.erase(w);
    kept.push_back(std::move(s));
  }
  for (const auto& name : d.order) {
    auto w = d.wavs.find(name);
    if (w == d.wavs.end()) continue;
    Sample s;
    s.File = name;
    s.Source = "recovered";
    s.AddedAt = Now();
    s.StoredRate = kCanonicalRate;
    s.StoredChans = 1;
    s.StoredBits = 16;
    kept.push_back(std::move(s));
    it.sampleWAV.push_back(std::move(w->second));
    d.wavs.erase(w);
    warnings->push_back({id, "发现未被 meta.json 引用的样本，已恢复: " + name});
  }
  it.Samples = std::move(kept);
  it.hintPNG.assign(it.DisplayHints.size(), SharedBytes());
  for (size_t i = 0; i < it.DisplayHints.size(); i++) {
    DisplayHint& h = it.DisplayHints[i];
    std::string name = h.Icon.empty() ? HintFile(int64_t(i)) : h.Icon;
    auto p = d.hints.find(name);
    if (p == d.hints.end()) continue;
    it.hintPNG[i] = p->second;
    h.Icon = name;
  }
  return it;
}

// The entries of a directory that did not load, as stored, so that a save
// does not drop them; of two equal names the later one, in its place. One
// that cannot be read as stored is dropped, with a warning.
std::vector<Store::RawEntry> keepRaw(archive& ar, const std::string& id, const dirEntry& d,
                                     std::vector<Warning>* warnings) {
  std::vector<Store::RawEntry> raws;
  for (size_t pos : d.entries) {
    const auto& e = ar.entries()[pos];
    auto raw = ar.readRaw(e);
    if (!raw) {
      if (!d.unreadable.contains(pos)) warnings->push_back({id, raw.error().Text()});
      continue;
    }
    raw->name = slashes(e.name);
    raws.push_back(std::move(*raw));
  }
  std::set<std::string> later;
  std::vector<Store::RawEntry> out;
  for (auto r = raws.rbegin(); r != raws.rend(); ++r)
    if (later.insert(r->name).second) out.push_back(std::move(*r));
  std::reverse(out.begin(), out.end());
  return out;
}

// The manifest's ids that loaded, each once and in its order, then the
// other loaded ids in ascending order.
std::vector<std::string> displayOrder(const std::vector<std::string>& listed, const std::vector<std::string>& loaded,
                                      const std::map<std::string, Item>& items) {
  std::vector<std::string> order;
  std::set<std::string> placed;
  for (const auto& id : listed) {
    if (items.contains(id) && placed.insert(id).second) order.push_back(id);
  }
  for (const auto& id : loaded) {
    if (placed.insert(id).second) order.push_back(id);
  }
  return order;
}

}  // namespace

Result<std::shared_ptr<Store>> Open(const std::string& pathIn) {
  auto path = libraryPath(pathIn);
  if (!path) return Fail(path.error());
  UniqueFd file(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.Valid()) {
    int err = errno;
    if (err != ENOENT) return Fail(ErrnoError("open", *path, err));
    auto st = New(*path, kDefaultLibraryName);
    if (auto s = st->Save(); !s) return Fail(Errorf("创建库文件 %s: %w", *path, s.error()));
    return st;
  }
  struct stat sb {};
  if (::fstat(file.Get(), &sb) != 0) return Fail(ErrnoError("stat", *path, errno));
  auto zr = ZipReader::Open(file.Get(), int64_t(sb.st_size));
  if (!zr) return Fail(Errorf("%s 不是有效的 ZIP/CWZ 库文件: %w", *path, zr.error()));
  archive ar(**zr, int64_t(sb.st_size));

  std::shared_ptr<Store> st(new Store(*path));
  CW_TRY(readManifest(ar, &st->mf_, &st->warnings_));
  auto dirs = scanItemDirs(ar, &st->warnings_);
  std::vector<std::string> loaded;
  for (auto& [id, d] : dirs) {
    if (auto it = buildItem(id, d, &st->warnings_)) {
      st->items_.emplace(id, std::move(*it));
      loaded.push_back(id);
    } else {
      st->skipped_[id] = keepRaw(ar, id, d, &st->warnings_);
    }
  }
  st->order_ = displayOrder(st->mf_.Items, loaded, st->items_);
  st->mf_.Items = st->order_;
  if (st->order_.size() != dirs.size())
    st->warnings_.push_back(
        {"", Sprintf("manifest 列出 %d 个条目，归档里发现 %d 个条目目录", st->order_.size(), dirs.size())});
  return st;
}

Status Store::saveLocked() { return saveLocked(FileCalls::System()); }

Status StoreAccess::Save(Store& st, FileCalls& calls) {
  std::unique_lock lock(st.mu_);
  return st.saveLocked(calls);
}

Status Store::saveLocked(FileCalls& calls) {
  // A bare file name lives in the working directory.
  std::string dir = std::filesystem::path(path_).parent_path().string();
  if (dir.empty()) dir = ".";
  if (auto s = MkdirAll(dir); !s) return Fail(Errorf("创建目录 %s: %w", dir, s.error()));
  auto replaced = AtomicReplace(path_, kTempPattern, [&](int fd) { return writeArchive(fd); }, calls);
  if (replaced) return {};
  const Error& cause = replaced.error().Err;
  switch (replaced.error().Step) {
    case WriteStep::Create: return Fail(Errorf("创建临时文件: %w", cause));
    case WriteStep::Write: return Fail(cause);  // the archive's own texts
    case WriteStep::Sync: return Fail(Errorf("同步临时文件: %w", cause));
    case WriteStep::Close: return Fail(Errorf("关闭临时文件: %w", cause));
    case WriteStep::Move:
    case WriteStep::SyncDir: break;
  }
  return Fail(Errorf("替换库文件 %s: %w", path_, cause));
}

// Writes the whole archive through fd and finishes it.
Status Store::writeArchive(int fd) {
  auto zwr = ZipWriter::Create(fd);
  if (!zwr) return Fail(zwr.error());
  ZipWriter& zw = **zwr;

  mf_.Items = order_;
  if (mf_.Schema == 0) mf_.Schema = 1;
  if (mf_.Feature.Kind.empty()) mf_.Feature = DefaultFeature();
  if (mf_.Feature.SampleRate == 0) mf_.Feature.SampleRate = kCanonicalRate;
  auto mfText = encodeManifest(mf_);
  if (!mfText) return Fail(Errorf("序列化 manifest: %w", mfText.error()));
  if (auto s = zw.Add("manifest.json", *mfText); !s) return Fail(s.error());

  for (const auto& id : order_) {
    auto found = items_.find(id);
    if (found == items_.end()) continue;
    Item& it = found->second;
    Item doc;  // the document copy: only the JSON fields matter
    doc.ID = it.ID;
    doc.Name = it.Name;
    doc.Icon = it.Icon;
    doc.Threshold = it.Threshold;
    doc.CooldownMs = it.CooldownMs;
    doc.Profile = it.Profile;
    doc.Tags = it.Tags;
    doc.Note = it.Note;
    doc.CreatedAt = it.CreatedAt;
    doc.UpdatedAt = it.UpdatedAt;
    doc.Samples = it.Samples;
    for (size_t i = 0; i < doc.Samples.size(); i++) doc.Samples[i].File = SampleFile(int64_t(i) + 1);
    for (size_t i = 0; i < it.DisplayHints.size(); i++) {
      if (i < it.hintPNG.size() && !it.hintPNG[i].empty()) it.DisplayHints[i].Icon = HintFile(int64_t(i));
    }
    doc.DisplayHints = it.DisplayHints;
    auto meta = encodeItem(doc);
    if (!meta) return Fail(Errorf("序列化 %s/meta.json: %w", id, meta.error()));
    const std::string prefix = "items/" + id + "/";
    if (auto s = zw.Add(prefix + "meta.json", *meta); !s) return Fail(s.error());
    Status iconSt = it.iconPNG.empty() ? zw.Add(prefix + "icon.png", PlaceholderIcon())
                                       : zw.Add(prefix + "icon.png", it.iconPNG);
    if (!iconSt) return Fail(iconSt.error());
    for (size_t i = 0; i < it.DisplayHints.size(); i++) {
      if (i >= it.hintPNG.size() || it.hintPNG[i].empty()) continue;
      if (auto s = zw.Add(prefix + HintFile(int64_t(i)), it.hintPNG[i]); !s) return Fail(s.error());
    }
    for (size_t i = 0; i < doc.Samples.size(); i++) {
      SharedBytes wav = it.SampleWAV(int64_t(i));
      if (wav.empty()) return Fail(Error(Sprintf("条目 %s 的样本 %s 数据缺失", id, doc.Samples[i].File)));
      if (auto s = zw.Add(prefix + doc.Samples[i].File, wav); !s) return Fail(s.error());
    }
  }
  for (const auto& [id, raws] : skipped_) {
    for (const auto& raw : raws) {
      if (auto s = zw.AddRaw(raw); !s) return Fail(s.error());
    }
  }

  if (auto s = zw.Close(); !s) return Fail(Errorf("关闭 ZIP: %w", s.error()));
  return {};
}

}  // namespace cw::library
