// Saving the library file. The archive is written whole into a temporary
// file that replaces the old one in one step; every entry whose content
// was read from the file (its CRC checked) or written to it before, and has
// not changed since, is copied as it is stored, and so is every sample
// entry that gave no content. Only new and changed content is compressed,
// on all cores, before the archive is written.
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>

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
  std::optional<Compressed> made;
  uint32_t madeCrc = 0;            // of made's bytes, computed where they were made
  const RawEntry* kept = nullptr;  // a sample entry that gave no content, as stored
};

uint32_t crcOf(std::string_view b) { return uint32_t(libdeflate_crc32(0, b.data(), b.size())); }

// The stored bytes of a copy, read from the old file into buf; false when
// they cannot be read or are no longer the bytes that were checked.
bool readCopy(int fd, const StoredEntry& s, std::string* buf) {
  return ReadAt(fd, s.at, size_t(s.length), buf) && crcOf(*buf) == s.storedCrc;
}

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

  mf_.Items = order_;
  if (mf_.Schema == 0) mf_.Schema = 1;
  if (mf_.Feature.Kind.empty()) mf_.Feature = DefaultFeature();
  if (mf_.Feature.SampleRate == 0) mf_.Feature.SampleRate = kCanonicalRate;
  auto mfText = encodeManifest(mf_);
  if (!mfText) return Fail(Errorf("序列化 manifest: %w", mfText.error()));
  fs.manifestDoc = sameOrNew(fs.manifestDoc, std::move(*mfText));
  entries.push_back({"manifest.json", fs.manifestDoc, {}, {}, 0, nullptr});

  std::map<std::string, SharedBytes> metaDocs;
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
    entries.push_back({prefix + "meta.json", metaDoc, {}, {}, 0, nullptr});
    entries.push_back({prefix + "icon.png", it.iconPNG.empty() ? placeholder() : it.iconPNG, {}, {}, 0, nullptr});
    for (size_t i = 0; i < it.DisplayHints.size(); i++) {
      if (i >= it.hintPNG.size() || it.hintPNG[i].empty()) continue;
      entries.push_back({prefix + HintFile(int64_t(i)), it.hintPNG[i], {}, {}, 0, nullptr});
    }
    for (size_t i = 0; i < it.Samples.size(); i++) {
      SharedBytes wav = it.SampleWAV(int64_t(i));
      if (wav.empty()) return Fail(Error(Sprintf("条目 %s 的样本 %s 数据缺失", id, doc.Samples[i].File)));
      entries.push_back({prefix + doc.Samples[i].File, wav, {}, {}, 0, nullptr});
    }
    for (const auto& s : unread) entries.push_back({prefix + s.file, {}, {}, {}, 0, &s.entry});
  }
  // Deleted items take their documents and their kept entries with them.
  fs.metaDocs = std::move(metaDocs);
  std::erase_if(fs.unread, [&](const auto& u) { return !items_.contains(u.first); });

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
  std::vector<std::optional<Error>> failures(fresh.size());
  RunParallel(fresh.size(), 0, [&](size_t i, size_t) {
    auto c = Compress(fresh[i]->name, fresh[i]->content.str());
    if (!c) {
      failures[i] = c.error();
      return;
    }
    fresh[i]->madeCrc = crcOf(c->data);
    fresh[i]->made = std::move(*c);
  });
  for (const auto& f : failures)
    if (f) return Fail(*f);

  struct stat out {};
  if (::fstat(fd, &out) != 0) return Fail(ErrnoError("stat", "", errno));
  auto zwr = ZipWriter::Create(fd);
  if (!zwr) return Fail(zwr.error());
  ZipWriter& zw = **zwr;
  fs.compressed.clear();
  std::string buf;
  for (auto& e : entries) {
    if (e.kept) {
      CW_TRY(zw.AddRaw(*e.kept));
      continue;
    }
    if (e.copy && !readCopy(old.Get(), *e.copy, &buf)) {
      // The old file changed under the store: this one is compressed after all.
      auto c = Compress(e.name, e.content.str());
      if (!c) return Fail(c.error());
      e.copy.reset();
      e.madeCrc = crcOf(c->data);
      e.made = std::move(*c);
    }
    const EntryFacts& facts = e.copy ? e.copy->facts : e.made->facts;
    const std::string_view stored = e.copy ? std::string_view(buf) : std::string_view(e.made->data);
    auto at = zw.AddStored(e.name, facts, stored);
    if (!at) return Fail(at.error());
    if (!e.copy) fs.compressed.push_back(e.name);
    if (!e.content.empty())
      written->forms.emplace(e.content.share(),
                             StoredEntry{facts, *at, stored.size(), e.copy ? e.copy->storedCrc : e.madeCrc});
    e.made.reset();  // written: its bytes are no longer needed
  }
  for (const auto& [id, raws] : fs.skipped) {
    for (const auto& raw : raws) CW_TRY(zw.AddRaw(raw));
  }
  if (auto s = zw.Close(); !s) return Fail(Errorf("关闭 ZIP: %w", s.error()));
  written->file = FileID{uint64_t(out.st_dev), uint64_t(out.st_ino)};
  return {};
}

}  // namespace cw::library
