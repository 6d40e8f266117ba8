// Module-internal parts of a store: what it knows of the entries of its
// file, and access to a store open to the tests.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/library/library.h"
#include "internal/library/zip_archive.h"

namespace cw::library {

// An entry's name with the backslashes some programs write as slashes.
inline std::string slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Where one entry's content lies, Deflate-compressed, in the store's file:
// enough to copy it into a new archive without compressing it again. The
// CRC of the stored bytes tells, when they are read back for the copy,
// that they are still the bytes that were checked.
struct StoredEntry {
  EntryFacts facts;
  uint64_t at = 0;      // offset of the stored bytes in the file
  uint64_t length = 0;  // their number
  uint32_t storedCrc = 0;
};

// A byte range of the store's file kept as it lies, with its CRC.
struct KeptBytes {
  uint64_t at = 0;
  uint64_t length = 0;
  uint32_t crc = 0;
};

// A central record of an entry the items do not hold.
struct KeptRecord {
  std::string owner;   // the item directory it lies in, "" for none
  VerbatimEntry entry;
  bool gone = false;   // its directory was replaced by a new item of its id
};

// A sample file of an item directory that gave no content (its entry is
// kept as stored), with the record of meta.json that names it, if one does.
struct UnreadSample {
  std::string file;  // the name inside the item directory ("samples/0002.wav")
  std::optional<Sample> record;
};

// A file, by its device and inode.
struct FileID {
  uint64_t dev = 0, ino = 0;
  bool operator==(const FileID&) const = default;
};

// What tells the library file a store last read or wrote from any other
// file at its path: a file replaced, or written over in place, differs in
// one of these.
struct FileIdentity {
  uint64_t dev = 0, ino = 0;
  int64_t size = 0;
  int64_t mtimeSec = 0, mtimeNsec = 0;
  bool operator==(const FileIdentity&) const = default;
  static FileIdentity Of(const struct ::stat& sb) {
    return {uint64_t(sb.st_dev), uint64_t(sb.st_ino), int64_t(sb.st_size), int64_t(sb.st_mtim.tv_sec),
            int64_t(sb.st_mtim.tv_nsec)};
  }
};

// Where content lies in one file, by the identity of the content's buffer:
// a buffer that is still the same holds the same bytes, so its stored form
// still holds. Held weakly: content that is dropped takes its entry out of
// use.
struct StoredSet {
  std::optional<FileID> file;  // the file they lie in; none before the first read or write
  std::map<std::weak_ptr<const Bytes>, StoredEntry, std::owner_less<>> forms;
  // What a save kept, for FileState once the new file is sure: the kept
  // spans of the new file in file order, where each kept record's local
  // header now lies by its place in FileState (none for those it dropped),
  // and where the entries end (the directory's start).
  std::vector<KeptBytes> spans;
  std::vector<std::optional<uint64_t>> recordAt;
  uint64_t end = 0;
};

// What a store knows of the entries of its file. Guarded by the store's lock.
struct FileState {
  // The file the store was read from or last saved to, held open: the
  // entries kept as stored are copied from it, whatever happens to its path.
  UniqueFd source;
  // That file as it was read or written, which a save writes over only.
  // Without one, a store that found no file at its path writes only where
  // there still is none, and one made by New (overwrites) writes over
  // whatever is there.
  std::optional<FileIdentity> identity;
  bool overwrites = false;
  // The byte ranges of source that no entry the items hold covers (the
  // entries they do not hold, the bytes between entries, bytes before the
  // archive that hold ZIP records), each with its CRC, in file order, split
  // where a record's local header starts: every save writes them back.
  std::vector<KeptBytes> spans;
  // How many bytes at the file's start, before the archive's first entry,
  // are kept (the first spans): they stay first.
  uint64_t prefix = 0;
  // Where the entries of source end: its central directory's start.
  uint64_t end = 0;
  // The central records of the entries the items do not hold, in
  // directory order, by item directory ("" for none): they go when the
  // item or the directory is deleted, with the span at their header.
  std::vector<KeptRecord> records;
  // Ids of the directories that did not load, all of whose entries are kept.
  std::set<std::string> skipped;
  // Entries whose bytes are nowhere in the file, so that no save can keep
  // them: the save refuses rather than drop one. By item id ("" for none).
  std::map<std::string, std::vector<std::string>> unplaceable;
  // The stored form of content read from the store's file (its CRC
  // checked) or written to it.
  StoredSet stored;
  // Samples of loaded items whose entries gave no content (none, or none
  // that could be read), which the items leave out: by item id, in file
  // order. Their records stay in meta.json and their names are not given
  // to other samples.
  std::map<std::string, std::vector<UnreadSample>> unread;
  // The documents last read or written, so that an unchanged document
  // keeps its buffer and with it its stored form.
  SharedBytes manifestDoc;
  std::map<std::string, SharedBytes> metaDocs;  // id -> meta.json
  // Names of the entries the last save compressed (the rest were copied).
  std::vector<std::string> compressed;
};

// How far a save's compression may run ahead of its writing, in bytes of
// content: what bounds the compressed bytes it holds at once.
inline constexpr uint64_t kSaveAheadBytes = uint64_t(64) << 20;

struct StoreAccess {
  // Store::Save with the file calls to use (tests make one step fail).
  static Status Save(Store& st, FileCalls& calls);
  // The entries the last save compressed, in file order.
  static std::vector<std::string> Compressed(const Store& st);
  // The byte ranges of the store's file that the next save keeps as they
  // lie (offset, length), in file order.
  static std::vector<std::pair<uint64_t, uint64_t>> KeptSpans(const Store& st);
};

}  // namespace cw::library
