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

// One entry of the archive to write: copied from the old file, written
// as it is kept in memory, or compressed anew.
struct entry {
  std::string name;
  SharedBytes content;
  std::optional<StoredEntry> copy;
  const VerbatimEntry* kept = nullptr;  // an entry the items do not hold, as it lies in the file
};

uint32_t crcOf(std::string_view b) { return uint32_t(libdeflate_crc32(0, b.data(), b.size())); }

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

Status Store::saveLocked(FileCalls& calls) {
  // A bare file name lives in the working directory.
  std::string dir = std::filesystem::path(path_).parent_path().string();
  if (dir.empty()) dir = ".";
  if (auto s = MkdirAll(dir); !s) return Fail(Errorf("创建目录 %s: %w", dir, s.error()));
  StoredSet written;
  auto replaced = AtomicReplace(path_, kTempPattern, [&](int fd) { return writeArchive(fd, &written); }, calls);
  if (replaced) {
    // The new file holds exactly these; stored forms of content it no
    // longer holds are dropped with the old one.
    file_->stored = std::move(written);
    // The kept entries are copied from the new file from now on, once it
    // is sure to be the one written (else the old one, still open, serves).
    std::map<const VerbatimEntry*, uint64_t> keptAt = std::move(file_->stored.keptAt);
    std::vector<VerbatimEntry*> kept;
    for (auto& [id, entries] : file_->kept)
      for (auto& v : entries) kept.push_back(&v);
    for (auto& v : file_->keptOther) kept.push_back(&v);
    const bool allWritten = std::all_of(kept.begin(), kept.end(), [&](auto* v) { return keptAt.contains(v); });
    UniqueFd now(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat sb {};
    if (allWritten && now.Valid() && ::fstat(now.Get(), &sb) == 0 &&
        file_->stored.file == FileID{uint64_t(sb.st_dev), uint64_t(sb.st_ino)}) {
      for (VerbatimEntry* v : kept) v->at = keptAt[v];
      file_->source = std::move(now);
    }
    return {};
  }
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

// Writes the whole archive through fd and finishes it; *written receives
// where the content of every entry lies in the new file.
Status Store::writeArchive(int fd, StoredSet* written) {
  FileState& fs = *file_;
  std::vector<entry> entries;

  // What deleted items left goes with them; an entry that no save can
  // keep refuses every save rather than be dropped.
  auto gone = [&](const std::string& id) { return !items_.contains(id) && !fs.skipped.contains(id); };
  std::erase_if(fs.kept, [&](const auto& k) { return gone(k.first); });
  std::erase_if(fs.unplaceable, [&](const auto& u) { return !u.first.empty() && gone(u.first); });
  std::erase_if(fs.unread, [&](const auto& u) { return !items_.contains(u.first); });
  for (const auto& [id, texts] : fs.unplaceable)
    if (!texts.empty()) return Fail(Error(Sprintf("%s，保存会丢掉它，未保存", texts.front())));

  mf_.Items = order_;
  if (mf_.Schema == 0) mf_.Schema = 1;
  if (mf_.Feature.Kind.empty()) mf_.Feature = DefaultFeature();
  if (mf_.Feature.SampleRate == 0) mf_.Feature.SampleRate = kCanonicalRate;
  auto mfText = encodeManifest(mf_);
  if (!mfText) return Fail(Errorf("序列化 manifest: %w", mfText.error()));
  fs.manifestDoc = sameOrNew(fs.manifestDoc, std::move(*mfText));
  entries.push_back({"manifest.json", fs.manifestDoc, {}, nullptr});
  // Entries kept as stored follow the entries of their place (the
  // manifest, an item's), but one that has the name of an item's own entry
  // goes before it, so that the item's, written last, is the one read. One
  // whose records declare more bytes than it has goes last of all, where it
  // can cover no other entry's bytes, only the directory.
  std::vector<const VerbatimEntry*> last;
  // Records that share a local header with the one after them have no
  // bytes of their own: each goes right before the one that holds them,
  // which keeps them sharing (elsewhere they would name another entry's).
  std::map<uint64_t, std::vector<const VerbatimEntry*>> sharers;
  auto keep = [&](const std::vector<VerbatimEntry>& kept, size_t placeStart) {
    std::set<std::string> own;
    for (size_t i = placeStart; i < entries.size(); i++) own.insert(entries[i].name);
    std::vector<entry> before;
    for (const auto& v : kept) {
      if (v.length == 0) sharers[v.at].push_back(&v);
      else if (v.overruns) last.push_back(&v);
      else if (own.contains(slashes(v.name))) before.push_back({v.name, {}, {}, &v});
      else entries.push_back({v.name, {}, {}, &v});
    }
    entries.insert(entries.begin() + std::ptrdiff_t(placeStart), before.begin(), before.end());
  };
  keep(fs.keptOther, entries.size());

  std::map<std::string, SharedBytes> metaDocs;
  for (const auto& id : order_) {
    auto found = items_.find(id);
    if (found == items_.end()) continue;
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
    metaDocs[id] = metaDoc;
    const std::string prefix = "items/" + id + "/";
    const size_t itemStart = entries.size();
    entries.push_back({prefix + "meta.json", metaDoc, {}, nullptr});
    entries.push_back({prefix + "icon.png", it.iconPNG.empty() ? placeholder() : it.iconPNG, {}, nullptr});
    for (size_t i = 0; i < it.DisplayHints.size(); i++) {
      if (i >= it.hintPNG.size() || it.hintPNG[i].empty()) continue;
      entries.push_back({prefix + HintFile(int64_t(i)), it.hintPNG[i], {}, nullptr});
    }
    for (size_t i = 0; i < it.Samples.size(); i++) {
      SharedBytes wav = it.SampleWAV(int64_t(i));
      if (wav.empty()) return Fail(Error(Sprintf("条目 %s 的样本 %s 数据缺失", id, doc.Samples[i].File)));
      entries.push_back({prefix + doc.Samples[i].File, wav, {}, nullptr});
    }
    if (auto k = fs.kept.find(id); k != fs.kept.end()) keep(k->second, itemStart);
  }
  for (const auto& id : fs.skipped)
    if (auto k = fs.kept.find(id); k != fs.kept.end()) keep(k->second, entries.size());
  for (const VerbatimEntry* v : last) entries.push_back({v->name, {}, {}, v});
  if (!sharers.empty()) {
    std::vector<entry> placed;
    for (auto& e : entries) {
      if (e.kept)
        if (auto s = sharers.find(e.kept->at); s != sharers.end()) {
          for (const VerbatimEntry* v : s->second) placed.push_back({v->name, {}, {}, v});
          sharers.erase(s);
        }
      placed.push_back(std::move(e));
    }
    entries = std::move(placed);
  }
  // Deleted items take their documents with them.
  fs.metaDocs = std::move(metaDocs);

  // Copies come from the old file while it is still the one they lie in.
  UniqueFd old(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat sb {};
  const bool canCopy = old.Valid() && ::fstat(old.Get(), &sb) == 0 && fs.stored.file &&
                       *fs.stored.file == FileID{uint64_t(sb.st_dev), uint64_t(sb.st_ino)};
  std::vector<entry*> fresh;
  for (auto& e : entries) {
    if (e.kept) continue;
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
  for (auto& e : entries) {
    if (e.kept) {
      auto at = zw.AddVerbatim(*e.kept, fs.source.Get());
      if (!at) return Fail(at.error());
      written->keptAt[e.kept] = *at;
      continue;
    }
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
  if (auto s = zw.Close(); !s) return Fail(Errorf("关闭 ZIP: %w", s.error()));
  written->file = FileID{uint64_t(out.st_dev), uint64_t(out.st_ino)};
  return {};
}

}  // namespace cw::library
