// Opening the library file, with its repairs: into a Store (Open), or for
// the samples alone (ReadSamples).
//
// The archive is read in three passes. The first walks the entries in the
// order the checks have always had (the manifest, then every recognised
// entry of an item directory in archive order): it locates each one (the
// checks of opening it, the refusal of stored bytes another entry holds)
// and plans the inflate budget from the declared sizes. The second inflates
// the planned entries on all cores, each once into its final buffer, and
// checks sizes and CRCs. The third walks the same order again and settles
// the budget from what really succeeded, inflating the few entries the
// plan had refused too early (after a failure that the plan counted). So
// every entry ends as it would in one pass in order, whatever the threads.
#include <fcntl.h>
#include <sys/stat.h>
#include <libdeflate.h>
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
#include "internal/base/scope.h"
#include "internal/base/strings.h"
#include "internal/library/library.h"
#include "internal/library/pictures.h"
#include "internal/library/records_json.h"
#include "internal/library/store_internal.h"
#include "internal/library/workers.h"
#include "internal/library/zip_archive.h"

namespace cw::library {
namespace {

constexpr const char* kDefaultLibraryName = "未命名音效库";
constexpr std::string_view kProbePattern = ".cwzprobe-*";

bool hasSuffixFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && EqualFold(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace

Feature DefaultFeature() { return Feature{"mel-goertzel-v1", kCanonicalRate, 2048, 512, "hann", 64, 40, 16000, 30}; }

std::string SampleFile(int64_t n) { return Sprintf("samples/%04d.wav", n); }
std::string HintFile(int64_t i) { return Sprintf("hints/%02d.png", i); }

Store::Store(std::string path) : path_(std::move(path)), file_(std::make_unique<FileState>()) {}
Store::~Store() = default;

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
  st->file_->overwrites = true;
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

enum class Kind { Meta, Icon, Wav, Hint };

// Whether the samples' bytes are kept (a Store) or handed to a sink.
struct readMode {
  SampleSink* sink = nullptr;  // set: samples go there, and no stored form is noted
  ReadOptions options;
  ByteBudget* inFlight = nullptr;  // with sink: what the samples being handed to it may hold
  // Only the documents are needed (the item order): the other entries are
  // located (their stored bytes claimed) but not inflated, unless the plan
  // shows that the budget could refuse one, which could then depend on them.
  bool documentsOnly = false;
  // A store's read: every entry's content kept, and where it lies noted.
  bool keeps() const { return !sink && !documentsOnly; }
};

// Where the content of an entry that was just read lies in the file, for a
// later save to copy; only Deflate streams are copied (a save writes
// nothing else).
std::optional<StoredEntry> storedForm(const ZipReader::EntryInfo& e, const ZipReader::Located& at,
                                      std::string_view stored) {
  if (e.method != 8) return std::nullopt;
  return StoredEntry{EntryFacts{e.crc, e.size, e.dosTime}, at.start, at.length,
                     uint32_t(libdeflate_crc32(0, stored.data(), stored.size()))};
}

// One entry that opening reads, and what came of it.
struct job {
  size_t pos = 0;  // in the archive
  Kind kind = Kind::Meta;
  std::string id, rem;  // item directory and the name inside it
  std::optional<ZipReader::Located> at;
  bool planned = false;  // within the budget as planned
  bool tried = false;    // inflated (or its inflate failed)
  std::optional<Error> failure;
  SharedBytes bytes;  // the content, unless handed to the sink
  std::optional<StoredEntry> stored;
  bool byLocalName = false;  // rem is its local header's name, not its central record's
};

// The archive of one Open and what may still be read from it. Untrusted
// archives: every byte read counts against one budget, which no file can
// honestly exceed (no entry expands beyond Deflate's ratio, and entries
// never share their bytes).
class archive {
 public:
  archive(ZipReader& zip, int64_t fileSize, readMode mode)
      : zip_(zip), budget_(std::min(kMaxArchiveBytes, kMaxInflateRatio * std::max<int64_t>(fileSize, 1))), mode_(mode) {}
  const std::vector<ZipReader::EntryInfo>& entries() const { return zip_.Entries(); }
  ZipReader& zip() { return zip_; }
  int64_t budget() const { return budget_; }
  void charge(int64_t n) { budget_ -= n; }
  const readMode& mode() const { return mode_; }

  // One entry read whole, in order (the manifest).
  Result<SharedBytes> read(const ZipReader::EntryInfo& e, bool* openFailed, std::optional<StoredEntry>* stored) {
    ZipReader::Located at;
    std::string raw;
    auto out = zip_.Read(e, std::min(kMaxEntryBytes, budget_), openFailed, &at, &raw);
    if (!out) return Fail(out.error());
    budget_ -= int64_t(out->size());
    if (mode_.keeps()) *stored = storedForm(e, at, raw);
    return SharedBytes(std::move(*out));
  }

  // Buffers one worker reuses from entry to entry, up to this size.
  static constexpr size_t kKeptScratchBytes = size_t(4) << 20;
  struct scratch {
    std::string stored, content;
  };

  // Inflates a located job: into its own bytes, or for a sample in sink
  // mode (or any entry but a document when only documents are kept) into
  // the worker's scratch and on to the sink. Any thread.
  void inflate(job& j, scratch& sc, size_t worker) {
    const auto& e = entries()[j.pos];
    std::string &stored = sc.stored, &content = sc.content;
    j.tried = true;
    const bool toSink = (mode_.sink && j.kind == Kind::Wav) || (mode_.documentsOnly && j.kind != Kind::Meta);
    // A sample holds its stored and inflated bytes until the sink is done
    // with it; a worker keeps a large buffer no longer than that.
    int64_t held = 0;
    if (mode_.inFlight && toSink)
      held = int64_t(std::min<uint64_t>(e.size, kMaxEntryBytes) + std::min<uint64_t>(e.compressedSize, kMaxEntryBytes));
    if (held) mode_.inFlight->Take(held);
    ScopeExit give([&] {
      if (!held) return;
      if (stored.capacity() > kKeptScratchBytes) std::string().swap(stored);
      if (content.capacity() > kKeptScratchBytes) std::string().swap(content);
      mode_.inFlight->Give(held);
    });
    auto raw = zip_.ReadStored(e, *j.at, &stored);
    if (!raw) {
      j.failure = raw.error();
      return;
    }
    Bytes own;
    std::string& out = toSink ? content : own;
    if (auto s = Inflate(e, *raw, &out); !s) {
      j.failure = s.error();
      return;
    }
    if (toSink) {
      if (mode_.sink) mode_.sink->Sample(j.pos, worker, out);
      return;
    }
    j.bytes = SharedBytes(std::move(own));
    if (mode_.keeps()) j.stored = storedForm(e, *j.at, *raw);
  }

 private:
  ZipReader& zip_;
  int64_t budget_;
  readMode mode_;
};

// The three passes over the recognised entries of the item directories.
void readJobs(archive& ar, std::vector<job>& jobs) {
  const auto& entries = ar.entries();
  int64_t plan = ar.budget();
  for (auto& j : jobs) {
    auto at = ar.zip().Locate(entries[j.pos]);
    if (!at) {
      j.failure = at.error();
      continue;
    }
    j.at = *at;
    if (entries[j.pos].size <= uint64_t(std::min(kMaxEntryBytes, plan))) {
      j.planned = true;
      plan -= int64_t(entries[j.pos].size);
    }
  }
  const bool bounded = std::all_of(jobs.begin(), jobs.end(), [](const job& j) { return !j.at || j.planned; });
  std::vector<job*> planned;
  for (auto& j : jobs) {
    if (!j.planned) continue;
    if (ar.mode().documentsOnly && bounded && j.kind != Kind::Meta) {
      j.tried = true;  // taken as read: nothing depends on it
      continue;
    }
    planned.push_back(&j);
  }
  // The large ones first, so that no thread is left with one at the end.
  if (ar.mode().options.LastFirst) std::reverse(planned.begin(), planned.end());
  std::stable_sort(planned.begin(), planned.end(),
                   [&](const job* a, const job* b) { return entries[a->pos].size > entries[b->pos].size; });
  const int threads = ar.mode().options.Threads;
  std::vector<archive::scratch> scratch(WorkersFor(planned.size(), threads));
  RunParallel(planned.size(), threads, [&](size_t i, size_t w) { ar.inflate(*planned[i], scratch[w], w); });
  for (auto& j : jobs) {
    if (!j.at) continue;
    if (auto s = CheckLimit(entries[j.pos], std::min(kMaxEntryBytes, ar.budget())); !s) {
      // A planned one too, when an earlier entry failed and a later one that
      // was not planned took its share: as a read in order would.
      j.failure = s.error();
      j.bytes.clear();
      continue;
    }
    if (!j.tried) ar.inflate(j, scratch[0], 0);
    if (!j.failure) ar.charge(int64_t(entries[j.pos].size));
  }
}

// Reads "manifest.json" (the first entry of the name) into mf and fills in
// its defaults; a missing or unopenable one is rebuilt from the item
// directories. *readPos receives the entry read.
Status readManifest(archive& ar, Manifest* mf, std::vector<Warning>* warnings, SharedBytes* doc,
                    std::optional<StoredEntry>* stored, std::optional<size_t>* readPos) {
  const ZipReader::EntryInfo* entry = nullptr;
  for (const auto& e : ar.entries()) {
    if (slashes(e.name) == "manifest.json") {
      entry = &e;
      break;
    }
  }
  std::optional<SharedBytes> bytes;
  if (entry) {
    bool openFailed = false;
    auto b = ar.read(*entry, &openFailed, stored);
    if (b) {
      bytes = std::move(*b);
      *readPos = size_t(entry - ar.entries().data());
    } else if (!openFailed) {
      const Error* cause = b.error().Cause();
      return Fail(Errorf("读取 %s: %w", "manifest.json", cause ? *cause : b.error()));
    }
  }
  if (!bytes) {
    warnings->push_back({"", "库里缺少 manifest.json，已按条目目录重建"});
  } else if (auto s = decodeManifest(bytes->str(), mf); !s) {
    return Fail(Errorf("解析 %s: %w", "manifest.json", s.error()));
  }
  if (bytes) *doc = *bytes;
  if (mf->Schema == 0) mf->Schema = 1;
  if (mf->Feature.Kind.empty()) mf->Feature = DefaultFeature();
  if (IsZeroTime(mf->CreatedAt)) mf->CreatedAt = Now();
  return {};
}

bool hasControl(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) { return uint8_t(c) < 0x20 || c == 0x7F; });
}

// A sample file of a directory: its bytes, or (sink mode) its entry.
struct wavFile {
  SharedBytes bytes;
  size_t pos = 0;
};

// What one item directory of the archive holds.
struct dirEntry {
  std::optional<SharedBytes> meta;
  SharedBytes icon;
  std::optional<size_t> metaPos, iconPos;   // the entries those came from
  std::vector<std::string> order;           // WAV names under samples/, archive order
  std::map<std::string, wavFile> wavs;      // name -> file
  std::map<std::string, std::string> lost;  // WAV name -> why its (last) entry could not be read; "" for 0 bytes
  std::set<std::string> empty;              // WAV names whose (last) entry holds 0 bytes
  std::set<std::string> unread;             // WAV names of which an entry gave no content
  std::map<std::string, wavFile> hints;     // name -> picture and its entry
  std::vector<size_t> entries;              // archive positions of every entry of the directory
  std::set<size_t> unreadable;              // positions whose read failed (and was warned about)
  std::vector<size_t> unknown;              // positions of files whose names the layout does not know
};

// An item directory's id, or nothing for a name that is no entry of an
// item directory ("items/x" itself, "items//x", "items/../x", or an id
// that is no UTF-8 text, which the documents could not name).
std::optional<std::string> itemDirOf(const std::string& name) {
  if (!HasPrefix(name, "items/")) return std::nullopt;
  const size_t slash = name.find('/', 6);
  if (slash == std::string::npos || slash == 6) return std::nullopt;
  std::string id = name.substr(6, slash - 6);
  if (id == "." || id == ".." || hasControl(id) || !ValidUTF8(id)) return std::nullopt;
  return id;
}

// A sample entry whose central name differs from its local header's is
// read under the local one where that is a sample name of the same item
// directory that the item's meta.json records, that no entry of the
// directory has as its central name and no other such entry as its local
// one: one damaged bit of a central record would otherwise drop the
// sample's record. Every other mismatch is read under the central name, as
// it always was. The meta.json is decoded here only for a directory with
// such an entry.
void nameByLocalHeaders(const std::vector<ZipReader::EntryInfo>& entries, const std::map<std::string, dirEntry>& dirs,
                        std::vector<job>& jobs) {
  std::map<std::string, std::map<std::string, std::vector<job*>>> byDir;  // id -> local name -> entries
  for (auto& j : jobs) {
    if (j.kind != Kind::Wav || j.failure || !j.at || j.at->localName.empty() || entries[j.pos].size == 0) continue;
    const std::string local = slashes(j.at->localName);
    if (hasControl(local) || itemDirOf(local) != j.id) continue;
    std::string rem = local.substr(7 + j.id.size());
    if (rem != j.rem && HasPrefix(rem, "samples/") && hasSuffixFold(rem, ".wav")) byDir[j.id][rem].push_back(&j);
  }
  if (byDir.empty()) return;
  std::map<std::string, const job*> metas;  // the last that gave content, which the item is built from
  for (const auto& j : jobs)
    if (j.kind == Kind::Meta && !j.failure && byDir.contains(j.id)) metas[j.id] = &j;
  for (auto& [id, wanted] : byDir) {
    auto meta = metas.find(id);
    Item it;
    if (meta == metas.end() || !decodeItem(meta->second->bytes.str(), &it)) continue;
    std::set<std::string> recorded;
    for (const auto& s : it.Samples) recorded.insert(s.File);
    std::set<std::string> named;
    for (size_t pos : dirs.at(id).entries) named.insert(slashes(entries[pos].name).substr(7 + id.size()));
    for (auto& [rem, js] : wanted) {
      if (js.size() != 1 || !recorded.contains(rem) || named.contains(rem)) continue;
      js[0]->rem = rem;
      js[0]->byLocalName = true;
    }
  }
}

// What the scan of the archive found besides the item directories: entries
// that the layout does not know or whose names cannot be taken, by the item
// directory they lie in ("" for none), in file order.
using strayEntries = std::map<std::string, std::vector<size_t>>;

// Gathers the entries under "items/" by directory and reads the recognised
// ones. A name with a control character is not taken (a NUL would cut it
// short), and a name the layout does not know is no item's; both are told
// and left in *strays.
std::map<std::string, dirEntry> scanItemDirs(archive& ar, std::vector<Warning>* warnings, strayEntries* strays,
                                             FileState* kept, std::map<size_t, std::string>* readAs) {
  std::map<std::string, dirEntry> dirs;
  const auto& entries = ar.entries();
  std::vector<job> jobs;
  std::vector<std::pair<size_t, std::string>> ignored;  // position, warning
  for (size_t pos = 0; pos < entries.size(); pos++) {
    std::string name = slashes(entries[pos].name);
    if (name == "manifest.json") continue;
    auto id = itemDirOf(name);
    if (!id || hasControl(name)) {
      (*strays)[id.value_or("")].push_back(pos);
      // Directories, which some programs list, are not worth a word.
      if (hasControl(name))
        ignored.emplace_back(pos, Sprintf("归档里的文件名 %q 含控制字符，未读取，已原样保留", entries[pos].name));
      else if (!name.ends_with('/'))
        ignored.emplace_back(pos, Sprintf("归档里的条目 %q 不在库的布局里，未读取，已原样保留", entries[pos].name));
      continue;
    }
    std::string rem = name.substr(7 + id->size());
    dirs[*id].entries.push_back(pos);
    std::optional<Kind> kind;
    if (rem == "meta.json") kind = Kind::Meta;
    else if (rem == "icon.png") kind = Kind::Icon;
    else if (HasPrefix(rem, "samples/") && hasSuffixFold(rem, ".wav")) kind = Kind::Wav;
    else if (HasPrefix(rem, "hints/") && hasSuffixFold(rem, ".png")) kind = Kind::Hint;
    if (!kind) {
      if (!rem.empty() && !rem.ends_with('/')) dirs[*id].unknown.push_back(pos);
      continue;
    }
    job j;
    j.pos = pos;
    j.kind = *kind;
    j.id = std::move(*id);
    j.rem = std::move(rem);
    jobs.push_back(std::move(j));
  }
  readJobs(ar, jobs);
  nameByLocalHeaders(entries, dirs, jobs);

  auto nextIgnored = ignored.begin();
  for (auto& j : jobs) {
    for (; nextIgnored != ignored.end() && nextIgnored->first < j.pos; ++nextIgnored)
      warnings->push_back({"", nextIgnored->second});
    dirEntry& d = dirs[j.id];
    if (j.byLocalName) readAs->emplace(j.pos, "items/" + j.id + "/" + j.rem);
    if (j.byLocalName)
      warnings->push_back({j.id, Sprintf("样本 %s 的中央目录记录名为 %q，本地头里的名字是 %q，已按 meta.json 记录的 %s 读取",
                                         j.rem, entries[j.pos].name, j.at->localName, j.rem)});
    // A sample file that gives no content (a failed read, or an entry of 0
    // bytes) is no sample: an earlier file of its name stays.
    const bool noBytes = j.kind == Kind::Wav && !j.failure && entries[j.pos].size == 0;
    if (j.failure || noBytes) {
      if (j.failure) {
        warnings->push_back({j.id, j.failure->Text()});
        d.unreadable.insert(j.pos);
      }
      if (j.kind != Kind::Wav) continue;
      if (!d.wavs.contains(j.rem)) {
        d.lost[j.rem] = j.failure ? j.failure->Text() : "";
        if (noBytes) d.empty.insert(j.rem);
        else d.empty.erase(j.rem);
      }
      d.unread.insert(j.rem);
      continue;
    }
    if (kept && j.stored) kept->stored.forms.emplace(j.bytes.share(), *j.stored);
    switch (j.kind) {
      case Kind::Meta:
        d.meta = j.bytes;
        d.metaPos = j.pos;
        break;
      case Kind::Icon:
        d.icon = j.bytes;
        d.iconPos = j.pos;
        break;
      case Kind::Wav:
        if (!d.wavs.contains(j.rem)) d.order.push_back(j.rem);
        d.wavs[j.rem] = wavFile{j.bytes, j.pos};
        d.lost.erase(j.rem);
        d.empty.erase(j.rem);
        break;
      case Kind::Hint: d.hints[j.rem] = wavFile{j.bytes, j.pos}; break;
    }
  }
  for (; nextIgnored != ignored.end(); ++nextIgnored) warnings->push_back({"", nextIgnored->second});
  return dirs;
}

// An item as Open builds it, with where each sample's bytes came from, the
// samples it had to drop and the entries it holds.
struct builtItem {
  Item item;
  std::vector<size_t> sampleEntry;
  std::vector<DroppedSample> dropped;
  std::vector<UnreadSample> unread;  // sample files that gave no content, whose entries are kept as stored
  std::set<size_t> used;             // the entries whose content the item holds
};

// The item of directory id, or nothing when its meta.json is missing or
// cannot be decoded. Repairs: the placeholder for a missing icon, sample
// records without a file dropped, files without a record recovered.
std::optional<builtItem> buildItem(const std::string& id, dirEntry& d, std::vector<Warning>* warnings) {
  builtItem b;
  Item& it = b.item;
  if (!d.meta) {
    warnings->push_back({id, "缺少 meta.json，条目已跳过"});
    return std::nullopt;
  }
  if (auto s = decodeItem(d.meta->str(), &it); !s) {
    warnings->push_back({id, "meta.json 解析失败: " + s.error().Text()});
    return std::nullopt;
  }
  b.used.insert(*d.metaPos);
  if (d.iconPos) b.used.insert(*d.iconPos);
  if (it.ID.empty()) it.ID = id;
  it.iconPNG = d.icon;
  if (it.iconPNG.empty()) {
    it.iconPNG = PlaceholderIcon();
    warnings->push_back({id, "缺少 icon.png，已用占位图代替"});
  }
  std::sort(d.order.begin(), d.order.end());
  std::vector<Sample> kept;
  // A sample file that gave no content keeps its record.
  auto keepUnread = [&](std::string file, std::optional<Sample> record) {
    if (!d.unread.erase(file)) return;
    b.unread.push_back({std::move(file), std::move(record)});
  };
  for (auto& s : it.Samples) {
    auto w = d.wavs.find(s.File);
    if (w == d.wavs.end()) {
      warnings->push_back({id, (d.empty.contains(s.File) ? "样本文件为空: " : "样本文件缺失: ") + s.File});
      auto lost = d.lost.find(s.File);
      b.dropped.push_back({s.File, lost == d.lost.end() ? "" : lost->second});
      if (lost != d.lost.end()) d.lost.erase(lost);
      keepUnread(s.File, s);
      continue;
    }
    it.sampleWAV.push_back(w->second.bytes);
    b.sampleEntry.push_back(w->second.pos);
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
    it.sampleWAV.push_back(w->second.bytes);
    b.sampleEntry.push_back(w->second.pos);
    d.wavs.erase(w);
    warnings->push_back({id, "发现未被 meta.json 引用的样本，已恢复: " + name});
  }
  b.used.insert(b.sampleEntry.begin(), b.sampleEntry.end());
  // Sample files that gave no content and that no record names.
  for (const auto& [name, why] : d.lost) {
    b.dropped.push_back({name, why});
    if (d.empty.contains(name)) warnings->push_back({id, "样本文件为空: " + name});
  }
  while (!d.unread.empty()) keepUnread(*d.unread.begin(), std::nullopt);
  it.Samples = std::move(kept);
  it.hintPNG.assign(it.DisplayHints.size(), SharedBytes());
  for (size_t i = 0; i < it.DisplayHints.size(); i++) {
    DisplayHint& h = it.DisplayHints[i];
    std::string name = h.Icon.empty() ? HintFile(int64_t(i)) : h.Icon;
    auto p = d.hints.find(name);
    if (p == d.hints.end()) continue;
    it.hintPNG[i] = p->second.bytes;
    b.used.insert(p->second.pos);
    h.Icon = name;
  }
  return b;
}

// The records of the entries at the given positions, for a save to keep:
// under the item directory id, or ("") of no item. One whose bytes are not
// in the file is told, and no save drops it.
void keepAsStored(const ZipReader& zr, const std::string& id, const std::vector<size_t>& positions, FileState* fs,
                  std::vector<std::pair<size_t, KeptRecord>>* records, std::vector<Warning>* warnings) {
  for (size_t pos : positions) {
    auto v = zr.Verbatim(zr.Entries()[pos]);
    if (!v) {
      warnings->push_back({id, v.error().Text() + "，修复之前库不能保存"});
      fs->unplaceable[id].push_back(v.error().Text());
      continue;
    }
    records->emplace_back(pos, KeptRecord{id, std::move(*v), false});
  }
}

// How many bytes before the archive's first entry are kept: all when they
// hold ZIP records (another archive that a user put in front, or the
// library itself with another one appended after it), which is told;
// else none.
Result<uint64_t> keptPrefix(const ZipReader& zr, int fd, std::vector<Warning>* warnings) {
  const auto headers = zr.LocalHeaders();
  const uint64_t first = headers.empty() ? zr.DirectoryStart() : headers.front();
  if (first == 0) return uint64_t(0);
  uint64_t locals = 0, ends = 0, firstLocal = 0;
  std::string piece;
  constexpr size_t kPiece = size_t(1) << 20;
  for (uint64_t at = 0; at < first;) {
    // Pieces overlap by three bytes, so that no signature falls between two.
    const size_t n = size_t(std::min<uint64_t>(kPiece + 3, first - at));
    CW_TRY(ReadAt(fd, int64_t(at), n, &piece));
    for (size_t i = 0; i + 4 <= piece.size() && (at + i + 4 <= first); i++) {
      if (piece[i] != 'P' || piece[i + 1] != 'K') continue;
      if (piece[i + 2] == '\x03' && piece[i + 3] == '\x04') {
        if (locals++ == 0) firstLocal = at + i;
      } else if (piece[i + 2] == '\x05' && piece[i + 3] == '\x06') {
        ends++;
      }
    }
    if (at + n >= first) break;
    at += n - 3;
  }
  if (locals + ends == 0) return uint64_t(0);
  if (locals > 0)
    warnings->push_back({"", Sprintf("可能另有一个归档被追加到了库文件后面：文件开头的 %d 字节不在它的 ZIP 目录里，"
                                     "其中有 %d 个本地文件头（第一个在偏移 %d）。这些字节已原样保留，保存时不会丢掉；"
                                     "取出它们即得原来的归档（例如 head -c %d 库文件 > 另存.cwz）",
                                     first, locals, firstLocal, first)});
  return first;
}

// The byte ranges of the file from `from` to the directory that no entry
// the items hold covers, split at every recorded local header, with their
// CRCs.
Status noteKeptSpans(const ZipReader& zr, uint64_t from, const std::vector<size_t>& held, FileState* fs) {
  const uint64_t dir = zr.DirectoryStart();
  std::vector<std::pair<uint64_t, uint64_t>> covered;  // [start, end) of the held entries
  for (size_t pos : held) {
    const auto& e = zr.Entries()[pos];
    auto f = zr.Found(e);
    if (!f) continue;
    covered.emplace_back(e.localHeader, std::max(e.localHeader, f->start + f->length));
  }
  std::sort(covered.begin(), covered.end());
  std::vector<uint64_t> cuts{from, dir};
  for (uint64_t h : zr.LocalHeaders())
    if (h > from && h < dir) cuts.push_back(h);
  for (const auto& [a, b] : covered) {
    if (a > from && a < dir) cuts.push_back(a);
    if (b > from && b < dir) cuts.push_back(b);
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  // The held entries' union, as a sweep over the cuts in order.
  size_t next = 0;
  uint64_t coveredTo = 0;
  for (size_t i = 0; i + 1 < cuts.size(); i++) {
    const uint64_t a = cuts[i], b = cuts[i + 1];
    while (next < covered.size() && covered[next].first <= a) coveredTo = std::max(coveredTo, covered[next++].second);
    if (a < coveredTo) continue;
    auto crc = zr.Crc(a, b - a);
    if (!crc) return Fail(crc.error());
    fs->spans.push_back({a, b - a, *crc});
  }
  return {};
}

// A warning for every name that more than one entry has (an entry read
// under its local header's name counted by that one): one of them is read,
// the others are kept as stored.
void warnTwiceNamed(const std::vector<ZipReader::EntryInfo>& entries, const std::map<size_t, std::string>& readAs,
                    std::vector<Warning>* warnings) {
  std::map<std::string, size_t> count;
  for (size_t pos = 0; pos < entries.size(); pos++) {
    auto r = readAs.find(pos);
    count[r != readAs.end() ? r->second : slashes(entries[pos].name)]++;
  }
  for (const auto& [name, n] : count) {
    if (n < 2 || name.ends_with('/')) continue;
    warnings->push_back({hasControl(name) ? "" : itemDirOf(name).value_or(""),
                         Sprintf("归档里有 %d 个条目名为 %q，只读取了其中一个，其余的已原样保留", n, name)});
  }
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

// What opening a library file gives, before it becomes a Store or a Listing.
struct opened {
  std::string path;
  Manifest mf;
  std::map<std::string, Item> items;
  std::map<std::string, builtItem> built;  // sample entries and drops, by id (items moved out)
  std::vector<std::string> order;
  std::vector<Warning> warnings;
  std::unique_ptr<FileState> file;  // keep mode only
};

// Opens the file at path: nothing (and the absolute path) when it does not
// exist, else what it holds.
Result<std::optional<opened>> openFile(const std::string& path, readMode mode) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.Valid()) {
    int err = errno;
    if (err != ENOENT) return Fail(ErrnoError("open", path, err));
    return std::optional<opened>();
  }
  struct stat sb {};
  if (::fstat(file.Get(), &sb) != 0) return Fail(ErrnoError("stat", path, errno));
  auto zr = ZipReader::Open(file.Get(), int64_t(sb.st_size));
  if (!zr)
    return Fail(Is(zr.error(), ZipReader::ErrDamaged())
                    ? Errorf("%s 是损坏的库文件: %w。它的备份副本，或 ZIP 修复工具（如 zip -FF）也许能找回其中的内容",
                             path, zr.error())
                    : Errorf("%s 不是有效的 ZIP/CWZ 库文件: %w", path, zr.error()));
  archive ar(**zr, int64_t(sb.st_size), mode);
  if (mode.sink) mode.sink->Entries(ar.entries().size(), WorkersFor(ar.entries().size(), mode.options.Threads));

  opened o;
  o.path = path;
  // Every record of the directory is taken; a count that says fewer is the
  // damaged field.
  if (ar.entries().size() != (*zr)->DeclaredCount())
    o.warnings.push_back({"", Sprintf("ZIP 结尾记录记有 %d 个条目，中央目录里有 %d 个，已按中央目录全部读取",
                                      (*zr)->DeclaredCount(), ar.entries().size())});
  if (mode.keeps()) {
    o.file = std::make_unique<FileState>();
    o.file->stored.file = FileID{uint64_t(sb.st_dev), uint64_t(sb.st_ino)};
    o.file->identity = FileIdentity::Of(sb);
  }
  for (const auto& w : (*zr)->Warnings()) o.warnings.push_back({"", w});
  // Before the manifest's: a library behind another archive shows none of
  // its items, and this says why.
  auto prefix = keptPrefix(**zr, file.Get(), &o.warnings);
  if (!prefix) return Fail(prefix.error());
  std::optional<StoredEntry> mfStored;
  SharedBytes mfDoc;
  std::optional<size_t> mfPos;
  CW_TRY(readManifest(ar, &o.mf, &o.warnings, &mfDoc, &mfStored, &mfPos));
  if (o.file) {
    o.file->manifestDoc = mfDoc;
    if (mfStored) o.file->stored.forms.emplace(mfDoc.share(), *mfStored);
  }
  strayEntries strays;
  std::map<size_t, std::string> readAs;  // entries read under their local header's name
  auto dirs = scanItemDirs(ar, &o.warnings, &strays, o.file.get(), &readAs);
  std::vector<std::string> loaded;
  std::vector<size_t> held;  // the entries whose content the items hold
  if (mfPos) held.push_back(*mfPos);
  std::vector<std::pair<size_t, KeptRecord>> keptRecords;  // by position in the directory
  for (auto& [id, d] : dirs) {
    std::vector<size_t> keep;
    if (auto s = strays.find(id); s != strays.end()) {
      keep = std::move(s->second);
      strays.erase(s);
    }
    if (auto b = buildItem(id, d, &o.warnings)) {
      // A directory that does not load is kept whole with its own warning.
      for (size_t pos : d.unknown)
        o.warnings.push_back(
            {id, Sprintf("归档里的条目 %q 不在库的布局里，未读取，已原样保留", ar.entries()[pos].name)});
      if (o.file) {
        if (!b->unread.empty()) o.file->unread[id] = std::move(b->unread);
        o.file->metaDocs[id] = *d.meta;
      }
      for (size_t pos : d.entries)
        if (!b->used.contains(pos)) keep.push_back(pos);
      held.insert(held.end(), b->used.begin(), b->used.end());
      o.items.emplace(id, std::move(b->item));
      o.built.emplace(id, std::move(*b));
      loaded.push_back(id);
    } else {
      if (o.file) o.file->skipped.insert(id);
      keep.insert(keep.end(), d.entries.begin(), d.entries.end());
    }
    if (o.file) keepAsStored(**zr, id, keep, o.file.get(), &keptRecords, &o.warnings);
  }
  if (o.file) {
    // The rest: entries of no item directory, and the manifests not read.
    std::vector<size_t> other;
    for (const auto& [id, positions] : strays) other.insert(other.end(), positions.begin(), positions.end());
    for (size_t pos = 0; pos < ar.entries().size(); pos++)
      if (slashes(ar.entries()[pos].name) == "manifest.json" && mfPos != pos) other.push_back(pos);
    keepAsStored(**zr, "", other, o.file.get(), &keptRecords, &o.warnings);
    std::sort(keptRecords.begin(), keptRecords.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [pos, r] : keptRecords) o.file->records.push_back(std::move(r));
    const auto headers = (*zr)->LocalHeaders();
    const uint64_t first = headers.empty() ? (*zr)->DirectoryStart() : headers.front();
    o.file->prefix = *prefix;
    o.file->end = (*zr)->DirectoryStart();
    CW_TRY(noteKeptSpans(**zr, *prefix ? 0 : first, held, o.file.get()));
  }
  warnTwiceNamed(ar.entries(), readAs, &o.warnings);
  o.order = displayOrder(o.mf.Items, loaded, o.items);
  o.mf.Items = o.order;
  if (o.order.size() != dirs.size())
    o.warnings.push_back(
        {"", Sprintf("manifest 列出 %d 个条目，归档里发现 %d 个条目目录", o.order.size(), dirs.size())});
  if (o.file) o.file->source = std::move(file);
  return std::optional<opened>(std::move(o));
}

}  // namespace

Result<std::shared_ptr<Store>> Open(const std::string& pathIn) {
  auto path = libraryPath(pathIn);
  if (!path) return Fail(path.error());
  auto o = openFile(*path, readMode{});
  if (!o) return Fail(o.error());
  if (!*o) {
    auto st = New(*path, kDefaultLibraryName);
    // Nothing was there: nor may anything be when it is made.
    st->file_->overwrites = false;
    if (auto s = st->Save(); !s) return Fail(Errorf("创建库文件 %s: %w", *path, s.error()));
    return st;
  }
  std::shared_ptr<Store> st(new Store(*path));
  st->mf_ = std::move((*o)->mf);
  st->items_ = std::move((*o)->items);
  st->order_ = std::move((*o)->order);
  st->warnings_ = std::move((*o)->warnings);
  st->file_ = std::move((*o)->file);
  return st;
}

namespace {

// The opened file's manifest and items, in its order, as a listing.
void listItems(opened& o, Listing* out) {
  out->Manifest = std::move(o.mf);
  for (const auto& id : o.order) {
    builtItem& b = o.built.at(id);
    ListedItem li;
    li.Dir = id;
    li.Item = std::move(o.items.at(id));
    li.Item.iconPNG.clear();
    li.Item.hintPNG.clear();
    li.Item.sampleWAV.clear();
    li.SampleEntry = std::move(b.sampleEntry);
    li.Dropped = std::move(b.dropped);
    out->Items.push_back(std::move(li));
  }
}

// The file read for its documents only; a missing file is an error.
Result<opened> openDocuments(const std::string& pathIn) {
  auto path = libraryPath(pathIn);
  if (!path) return Fail(path.error());
  readMode mode;
  mode.documentsOnly = true;
  auto o = openFile(*path, mode);
  if (!o) return Fail(o.error());
  if (!*o) return Fail(ErrnoError("open", *path, ENOENT));
  return std::move(**o);
}

}  // namespace

Result<Listing> ReadSamples(const std::string& pathIn, SampleSink& sink, ReadOptions options) {
  auto path = libraryPath(pathIn);
  if (!path) return Fail(path.error());
  ByteBudget inFlight(options.InFlightBytes > 0 ? options.InFlightBytes : kSampleBytesInFlight);
  auto o = openFile(*path, readMode{&sink, options, &inFlight});
  if (!o) return Fail(o.error());
  Listing out;
  out.Path = *path;
  if (!*o) {
    // As Open: the missing file is made, empty.
    auto st = Open(*path);
    if (!st) return Fail(st.error());
    out.Manifest = (*st)->Manifest();
    return out;
  }
  listItems(**o, &out);
  return out;
}

Result<std::vector<std::string>> ReadOrder(const std::string& pathIn) {
  auto o = openDocuments(pathIn);
  if (!o) return Fail(o.error());
  return std::move(o->order);
}

Result<Listing> ReadDocuments(const std::string& pathIn) {
  auto o = openDocuments(pathIn);
  if (!o) return Fail(o.error());
  Listing out;
  out.Path = o->path;
  listItems(*o, &out);
  for (auto& li : out.Items) {  // nothing was read for the sink
    li.SampleEntry.clear();
    li.Dropped.clear();
  }
  return out;
}

}  // namespace cw::library
