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

Result<std::shared_ptr<Store>> Open(const std::string& pathIn) {
  if (TrimSpace(pathIn).empty()) return Fail("库文件路径为空");
  CW_TRY(CheckPath(pathIn));
  std::error_code ec;
  std::filesystem::path absPath = std::filesystem::absolute(pathIn, ec);
  if (ec) return Fail(Errorf("%s: %s", pathIn, ec.message()));
  // The absolute path in clean form: a trailing separator names the file, not a directory.
  std::string path = absPath.lexically_normal().string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();

  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.Valid()) {
    int err = errno;
    if (err == ENOENT) {
      auto st = New(path, kDefaultLibraryName);
      if (auto s = st->Save(); !s) return Fail(Errorf("创建库文件 %s: %w", path, s.error()));
      return st;
    }
    return Fail(ErrnoError("open", path, err));
  }
  struct stat sb {};
  if (::fstat(file.Get(), &sb) != 0) return Fail(ErrnoError("stat", path, errno));
  auto zr = ZipReader::Open(file.Get(), int64_t(sb.st_size));
  if (!zr) return Fail(Errorf("%s 不是有效的 ZIP/CWZ 库文件: %w", path, zr.error()));
  ZipReader& zip = **zr;
  const auto& entries = zip.Entries();

  std::shared_ptr<Store> st(new Store(path));
  // Untrusted archives: every inflated entry counts against one budget.
  int64_t budget = kMaxArchiveBytes;
  auto readEntry = [&](const ZipReader::EntryInfo& e, bool* openFailed) -> Result<Bytes> {
    auto b = zip.Read(e, std::min(kMaxEntryBytes, budget), openFailed);
    if (b) budget -= int64_t(b->size());
    return b;
  };

  // Manifest.
  const ZipReader::EntryInfo* mfEntry = nullptr;
  for (const auto& e : entries) {
    if (slashes(e.name) == "manifest.json") {
      mfEntry = &e;
      break;
    }
  }
  std::optional<Bytes> mfBytes;
  if (mfEntry) {
    bool openFailed = false;
    auto b = readEntry(*mfEntry, &openFailed);
    if (b) {
      mfBytes = std::move(*b);
    } else if (!openFailed) {
      const Error* cause = b.error().Cause();
      return Fail(Errorf("读取 %s: %w", "manifest.json", cause ? *cause : b.error()));
    }
  }
  if (!mfBytes) {
    st->warnings_.push_back({"", "库里缺少 manifest.json，已按条目目录重建"});
  } else if (auto s = decodeManifest(*mfBytes, &st->mf_); !s) {
    return Fail(Errorf("解析 %s: %w", "manifest.json", s.error()));
  }
  if (st->mf_.Schema == 0) st->mf_.Schema = 1;
  if (st->mf_.Feature.Kind.empty()) st->mf_.Feature = DefaultFeature();
  if (IsZeroTime(st->mf_.CreatedAt)) st->mf_.CreatedAt = Now();

  // Scan the item directories.
  std::map<std::string, dirEntry> dirs;
  for (size_t pos = 0; pos < entries.size(); pos++) {
    const auto& e = entries[pos];
    std::string name = slashes(e.name);
    if (!HasPrefix(name, "items/")) continue;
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
    auto b = readEntry(e, nullptr);
    if (!b) {
      st->warnings_.push_back({id, b.error().Text()});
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

  // Build the items in ascending id order.
  std::vector<std::string> loaded;
  for (auto& [id, d] : dirs) {
    Item it;
    bool skip = false;
    if (!d.meta) {
      st->warnings_.push_back({id, "缺少 meta.json，条目已跳过"});
      skip = true;
    } else if (auto s = decodeItem(*d.meta, &it); !s) {
      st->warnings_.push_back({id, "meta.json 解析失败: " + s.error().Text()});
      skip = true;
    }
    if (skip) {
      // Keep the directory's entries as stored so that a save does not drop them.
      std::vector<Store::RawEntry> raws;
      for (size_t pos : d.entries) {
        auto raw = zip.ReadRaw(entries[pos]);
        if (!raw) continue;
        raw->name = slashes(entries[pos].name);
        std::erase_if(raws, [&](const Store::RawEntry& r) { return r.name == raw->name; });
        raws.push_back(std::move(*raw));
      }
      st->skipped_[id] = std::move(raws);
      continue;
    }
    if (it.ID.empty()) it.ID = id;
    it.iconPNG = std::move(d.icon);
    if (it.iconPNG.empty()) {
      it.iconPNG = PlaceholderIcon();
      st->warnings_.push_back({id, "缺少 icon.png，已用占位图代替"});
    }
    std::sort(d.order.begin(), d.order.end());
    std::vector<Sample> kept;
    for (auto& s : it.Samples) {
      auto w = d.wavs.find(s.File);
      if (w == d.wavs.end()) {
        st->warnings_.push_back({id, "样本文件缺失: " + s.File});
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
      st->warnings_.push_back({id, "发现未被 meta.json 引用的样本，已恢复: " + name});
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
    st->items_.emplace(id, std::move(it));
    loaded.push_back(id);
  }

  // Manifest order first, then the rest in ascending id order.
  std::vector<std::string> order;
  std::set<std::string> placed;
  for (const auto& id : st->mf_.Items) {
    if (st->items_.contains(id) && placed.insert(id).second) order.push_back(id);
  }
  for (const auto& id : loaded) {
    if (placed.insert(id).second) order.push_back(id);
  }
  st->order_ = order;
  st->mf_.Items = order;
  if (order.size() != dirs.size())
    st->warnings_.push_back({"", Sprintf("manifest 列出 %d 个条目，归档里发现 %d 个条目目录", order.size(), dirs.size())});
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
