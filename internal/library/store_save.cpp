// Saving the library file. The archive is written whole into a temporary
// file that replaces the old one in one step; every entry whose content
// was read from the file (its CRC checked) or written to it before, and has
// not changed since, is copied as it is stored, and every entry of the file
// that the items do not hold is copied byte for byte, whatever it holds.
// Only new and changed content is compressed, on all cores, ahead of the
// writer by a bounded amount: each entry is written as soon as it and
// those before it are ready.
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/canonical_audio.h"
#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/library/library.h"
#include "internal/library/pictures.h"
#include "internal/library/records_json.h"
#include "internal/library/store_internal.h"
#include "internal/library/store_layout.h"
#include "internal/library/workers.h"
#include "internal/library/zip_archive.h"

namespace cw::library {
namespace {

constexpr std::string_view kTempPattern = ".library-*.cwz.tmp";

// The placeholder written for an item without an icon: one buffer, so
// that it is compressed once.
const SharedBytes& placeholder() {
  static const SharedBytes p(PlaceholderIcon());
  return p;
}

// A document's bytes: the previous buffer when the text is the same (its
// stored form still holds), else a new one.
SharedBytes sameOrNew(const SharedBytes& previous, std::string text) {
  if (!previous.empty() && previous.str() == text) return previous;
  return SharedBytes(std::move(text));
}

// One entry of the items to write: copied from the old file, written as
// it is kept in memory, or compressed anew.
struct entry {
  std::string name;
  SharedBytes content;
  std::optional<StoredEntry> copy;
};

uint32_t crcOf(std::string_view b) { return uint32_t(libdeflate_crc32(0, b.data(), b.size())); }

// The CRC of n zero bytes.
uint32_t zeroCrc(uint64_t n) {
  static const std::string zeros(size_t(1) << 16, '\0');
  uint32_t crc = 0;
  for (uint64_t done = 0; done < n;) {
    const size_t k = size_t(std::min<uint64_t>(zeros.size(), n - done));
    crc = uint32_t(libdeflate_crc32(crc, zeros.data(), k));
    done += k;
  }
  return crc;
}

// The stored bytes of a copy, read from the old file into buf; false when
// they cannot be read or are no longer the bytes that were checked.
bool readCopy(int fd, const StoredEntry& s, std::string* buf) {
  return ReadAt(fd, s.at, size_t(s.length), buf) && crcOf(*buf) == s.storedCrc;
}

// New content compressed, with the CRC of its compressed bytes.
struct made {
  Compressed c;
  uint32_t crc = 0;
};

Result<made> compress(const entry& e) {
  auto c = Compress(e.name, e.content.str());
  if (!c) return Fail(c.error());
  const uint32_t crc = crcOf(c->data);
  return made{std::move(*c), crc};
}

// Compresses entries on worker threads in their order, for a writer that
// takes them in the same order: workers run ahead of it by at most
// kSaveAheadBytes of content (compressed or being compressed, and not yet
// written), and by one entry whatever its size.
class compressor {
 public:
  compressor(const std::vector<entry*>& todo, int threads) : todo_(todo), results_(todo.size()) {
    const size_t n = std::min<size_t>(todo.size(), size_t(threads > 0 ? threads : DefaultThreads()));
    for (size_t w = 0; w < n; w++) pool_.emplace_back([this] { work(); });
  }
  ~compressor() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    room_.notify_all();
  }

  // Entry k compressed, once every entry before it was taken; waits for it.
  Result<made> take(size_t k) {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return results_[k].has_value(); });
    Result<made> r = std::move(*results_[k]);
    results_[k].reset();
    return r;
  }
  // Entry k is written and its compressed bytes gone.
  void done(size_t k) {
    {
      std::lock_guard lock(mu_);
      ahead_ -= cost(k);
    }
    room_.notify_all();
  }

 private:
  uint64_t cost(size_t k) const { return todo_[k]->content.size() + 1; }

  void work() {
    for (;;) {
      std::unique_lock lock(mu_);
      room_.wait(lock, [&] {
        return stopping_ || next_ == todo_.size() || ahead_ == 0 || ahead_ + cost(next_) <= kSaveAheadBytes;
      });
      if (stopping_ || next_ == todo_.size()) return;
      const size_t k = next_++;
      ahead_ += cost(k);
      lock.unlock();
      auto r = compress(*todo_[k]);
      lock.lock();
      results_[k] = std::move(r);
      ready_.notify_all();
    }
  }

  const std::vector<entry*>& todo_;
  std::mutex mu_;
  std::condition_variable room_, ready_;
  std::vector<std::optional<Result<made>>> results_;
  size_t next_ = 0;     // the next entry a worker takes
  uint64_t ahead_ = 0;  // cost of the entries taken by workers and not yet written
  bool stopping_ = false;
  std::vector<std::jthread> pool_;  // last: joined before the rest goes
};

}  // namespace

Status Store::saveLocked() { return saveLocked(FileCalls::System()); }

Status StoreAccess::Save(Store& st, FileCalls& calls) {
  std::unique_lock lock(st.mu_);
  return st.saveLocked(calls);
}

std::vector<std::string> StoreAccess::Compressed(const Store& st) {
  std::shared_lock lock(st.mu_);
  return st.file_->compressed;
}

std::vector<std::pair<uint64_t, uint64_t>> StoreAccess::KeptSpans(const Store& st) {
  std::shared_lock lock(st.mu_);
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const auto& k : st.file_->spans) out.emplace_back(k.at, k.length);
  return out;
}

Status Store::saveLocked(FileCalls& calls) {
  // A bare file name lives in the working directory.
  std::string dir = std::filesystem::path(path_).parent_path().string();
  if (dir.empty()) dir = ".";
  if (auto s = MkdirAll(dir); !s) return Fail(Errorf("创建目录 %s: %w", dir, s.error()));
  StoredSet written;
  auto replaced = replaceFileLocked(kTempPattern, [&](int fd) { return writeArchive(fd, &written); }, calls);
  if (replaced) {
    // The new file holds exactly these; stored forms of content it no
    // longer holds are dropped with the old one.
    file_->stored = std::move(written);
    // What is kept is copied from the new file from now on, once it is
    // sure to be the one written (else the old one, still open, serves).
    std::vector<KeptBytes> spans = std::move(file_->stored.spans);
    std::vector<std::optional<uint64_t>> recordAt = std::move(file_->stored.recordAt);
    UniqueFd now(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat sb {};
    if (recordAt.size() == file_->records.size() && now.Valid() && ::fstat(now.Get(), &sb) == 0 &&
        file_->stored.file == FileID{uint64_t(sb.st_dev), uint64_t(sb.st_ino)}) {
      std::vector<KeptRecord> records;
      for (size_t k = 0; k < recordAt.size(); k++) {
        if (!recordAt[k]) continue;
        KeptRecord r = std::move(file_->records[k]);
        VerbatimEntry& v = r.entry;
        const uint64_t declared = v.declaredEnd - v.at;
        v.at = *recordAt[k];
        v.declaredEnd = declared > UINT64_MAX - v.at ? UINT64_MAX : v.at + declared;
        records.push_back(std::move(r));
      }
      file_->spans = std::move(spans);
      file_->records = std::move(records);
      file_->end = file_->stored.end;
      file_->source = std::move(now);
    }
    return {};
  }
  const Error& cause = replaced.error().Err;
  // Nothing written: their own words.
  if (Is(cause, ErrLibraryReplaced()) || Is(cause, ErrSaveRefused())) return Fail(cause);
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

namespace {

// The entries the items write, in the file's order: the manifest, then
// each item's meta.json, icon, hint pictures and samples. Normalises the
// manifest and the hints' picture names in memory; *metaDocs receives each
// item's document.
Status itemEntries(Manifest& mf, const std::vector<std::string>& order, std::map<std::string, Item>& items,
                   FileState& fs, std::vector<entry>* entries, std::map<std::string, SharedBytes>* metaDocs) {
  mf.Items = order;
  if (mf.Schema == 0) mf.Schema = 1;
  if (mf.Feature.Kind.empty()) mf.Feature = DefaultFeature();
  if (mf.Feature.SampleRate == 0) mf.Feature.SampleRate = kCanonicalRate;
  auto mfText = encodeManifest(mf);
  if (!mfText) return Fail(Errorf("序列化 manifest: %w", mfText.error()));
  fs.manifestDoc = sameOrNew(fs.manifestDoc, std::move(*mfText));
  entries->push_back({"manifest.json", fs.manifestDoc, {}});
  for (const auto& id : order) {
    auto found = items.find(id);
    if (found == items.end()) continue;
    Item& it = found->second;
    Item doc = documentCopy(it);
    // The samples are named by their position, passing over the names of
    // the item's entries that gave no content; those follow with their
    // records, under their own names.
    static const std::vector<UnreadSample> none;
    auto u = fs.unread.find(id);
    const std::vector<UnreadSample>& unread = u == fs.unread.end() ? none : u->second;
    std::set<std::string> taken;
    for (const auto& s : unread) taken.insert(s.file);
    doc.Samples = it.Samples;
    int64_t number = 0;
    for (auto& s : doc.Samples) {
      do s.File = SampleFile(++number);
      while (taken.contains(s.File));
    }
    for (const auto& s : unread)
      if (s.record) {
        doc.Samples.push_back(*s.record);
        doc.Samples.back().File = s.file;
      }
    for (size_t i = 0; i < it.DisplayHints.size(); i++) {
      if (i < it.hintPNG.size() && !it.hintPNG[i].empty()) it.DisplayHints[i].Icon = HintFile(int64_t(i));
    }
    doc.DisplayHints = it.DisplayHints;
    auto meta = encodeItem(doc);
    if (!meta) return Fail(Errorf("序列化 %s/meta.json: %w", id, meta.error()));
    auto previous = fs.metaDocs.find(id);
    SharedBytes metaDoc = sameOrNew(previous == fs.metaDocs.end() ? SharedBytes() : previous->second, std::move(*meta));
    (*metaDocs)[id] = metaDoc;
    const std::string prefix = "items/" + id + "/";
    entries->push_back({prefix + "meta.json", metaDoc, {}});
    entries->push_back({prefix + "icon.png", it.iconPNG.empty() ? placeholder() : it.iconPNG, {}});
    for (size_t i = 0; i < it.DisplayHints.size(); i++) {
      if (i >= it.hintPNG.size() || it.hintPNG[i].empty()) continue;
      entries->push_back({prefix + HintFile(int64_t(i)), it.hintPNG[i], {}});
    }
    for (size_t i = 0; i < it.Samples.size(); i++) {
      SharedBytes wav = it.SampleWAV(int64_t(i));
      if (wav.empty()) return Fail(Error(Sprintf("条目 %s 的样本 %s 数据缺失", id, doc.Samples[i].File)));
      entries->push_back({prefix + doc.Samples[i].File, wav, {}});
    }
  }
  return {};
}

// What a write failure of kept bytes of the old file names: the entry whose
// local header starts them, or their old offset.
std::string keptName(uint64_t at, const std::map<uint64_t, std::string>& named) {
  auto n = named.find(at);
  return n != named.end() ? n->second : Sprintf("保留的字节（原偏移 %d）", at);
}

}  // namespace

// Writes the whole archive through fd and finishes it, as the layout of
// the save places it; *written receives where the content of every entry
// and every kept byte range lies in the new file.
Status Store::writeArchive(int fd, StoredSet* written) {
  FileState& fs = *file_;
  // What deleted items left goes with them; an entry that no save can
  // keep refuses every save rather than be dropped.
  auto gone = [&](const std::string& id) { return !items_.contains(id) && !fs.skipped.contains(id); };
  std::erase_if(fs.unplaceable, [&](const auto& u) { return !u.first.empty() && gone(u.first); });
  std::erase_if(fs.unread, [&](const auto& u) { return !items_.contains(u.first); });
  for (const auto& [id, texts] : fs.unplaceable)
    if (!texts.empty()) return Fail(Error::WithCause(Sprintf("%s，保存会丢掉它，未保存", texts.front()), ErrSaveRefused()));
  std::vector<entry> entries;
  std::map<std::string, SharedBytes> metaDocs;
  CW_TRY(itemEntries(mf_, order_, items_, fs, &entries, &metaDocs));
  // Deleted items take their documents with them.
  fs.metaDocs = std::move(metaDocs);

  // Copies come from the old file while it is still the one they lie in.
  UniqueFd old(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat sb {};
  const bool canCopy = old.Valid() && ::fstat(old.Get(), &sb) == 0 && fs.stored.file &&
                       *fs.stored.file == FileID{uint64_t(sb.st_dev), uint64_t(sb.st_ino)};
  std::vector<entry*> fresh;
  for (auto& e : entries) {
    auto s = canCopy && !e.content.empty() ? fs.stored.forms.find(e.content.share()) : fs.stored.forms.end();
    if (s != fs.stored.forms.end())
      e.copy = s->second;
    else
      fresh.push_back(&e);
  }

  struct stat out {};
  if (::fstat(fd, &out) != 0) return Fail(ErrnoError("stat", "", errno));
  auto zwr = ZipWriter::Create(fd);
  if (!zwr) return Fail(zwr.error());
  ZipWriter& zw = **zwr;
  fs.compressed.clear();
  std::string buf;
  compressor workers(fresh, 0);
  size_t nextFresh = 0;

  // Where what is kept goes, and the directory's order.
  std::set<std::string> itemNames;
  for (size_t k = 1; k < entries.size(); k++) itemNames.insert(entries[k].name);
  std::vector<KeptSpan> spans;
  for (const auto& k : fs.spans) spans.push_back({k.at, k.length});
  std::vector<KeptRef> refs;
  for (const auto& r : fs.records)
    refs.push_back({r.entry.at, r.entry.declaredEnd, r.gone || (!r.owner.empty() && gone(r.owner)),
                    itemNames.contains(slashes(r.entry.name))});
  const SaveLayout layout = LayoutSave(spans, refs, fs.prefix, fs.end, entries.size());

  // The plan carried out: what it keeps, checked against what was read,
  // lands where the new file keeps it as its own spans.
  std::vector<std::optional<uint64_t>> spanAt(fs.spans.size());
  std::map<uint64_t, std::string> named;  // kept records' headers, by their names
  for (const auto& r : fs.records) named.emplace(r.entry.at, r.entry.name);
  auto keep = [&](const SaveLayout::Piece& p) -> Status {
    const std::string what = keptName(p.at, named);
    auto at = p.span ? zw.CopyBytes(fs.source.Get(), p.at, p.length, fs.spans[*p.span].crc, what)
                     : zw.Zeros(p.length, what);
    if (!at) return Fail(at.error());
    if (p.span) spanAt[*p.span] = *at;
    written->spans.push_back({*at, p.length, p.span ? fs.spans[*p.span].crc : zeroCrc(p.length)});
    return {};
  };
  for (size_t k : layout.prefix) CW_TRY(keep({k, fs.spans[k].at, fs.spans[k].length}));
  const uint64_t manifestAt = zw.Position();
  for (auto& e : entries) {
    std::optional<made> m;
    const bool fromWorkers = !e.copy;
    if (fromWorkers) {
      auto r = workers.take(nextFresh);
      if (!r) return Fail(r.error());
      m = std::move(*r);
    } else if (!readCopy(old.Get(), *e.copy, &buf)) {
      // The old file changed under the store: this one is compressed after all.
      auto r = compress(e);
      if (!r) return Fail(r.error());
      e.copy.reset();
      m = std::move(*r);
    }
    const EntryFacts& facts = e.copy ? e.copy->facts : m->c.facts;
    const std::string_view stored = e.copy ? std::string_view(buf) : std::string_view(m->c.data);
    auto at = zw.AddStored(e.name, facts, stored);
    if (!at) return Fail(at.error());
    if (!e.copy) fs.compressed.push_back(e.name);
    if (!e.content.empty())
      written->forms.emplace(e.content.share(),
                             StoredEntry{facts, *at, stored.size(), e.copy ? e.copy->storedCrc : m->crc});
    // Written: its compressed bytes go, and the workers may go on.
    m.reset();
    if (fromWorkers) workers.done(nextFresh++);
  }
  for (const auto& p : layout.late) CW_TRY(keep(p));
  written->end = zw.Position();
  written->recordAt.assign(fs.records.size(), std::nullopt);
  for (const auto& p : layout.records) {
    const VerbatimEntry& v = fs.records[p.record].entry;
    // A record whose header lay inside an entry the items hold points into
    // the manifest's local header, where no entry starts: still no entry.
    const uint64_t at = p.span ? *spanAt[*p.span] + p.offset : manifestAt + 1;
    if (auto k = zw.AddRecord(v.record, at, v.name); !k) return Fail(k.error());
    written->recordAt[p.record] = at;
  }
  if (auto s = zw.Close(layout.directory); !s) return Fail(Errorf("关闭 ZIP: %w", s.error()));
  written->file = FileID{uint64_t(out.st_dev), uint64_t(out.st_ino)};
  return {};
}

}  // namespace cw::library
