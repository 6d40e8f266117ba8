// The sound-effect library: one ZIP file ("library.cwz") held whole in
// memory as a Store of items, each with its metadata, icon, hint pictures
// and stored 48 kHz mono WAV samples.
//
// Threading: a Store may be used by many threads at once; one reader-writer
// lock guards it. Readers hand out copies, so results are the caller's to
// keep and change; the immutable audio and picture bytes inside them are
// shared (SharedBytes), so a copy costs the metadata only. Writers change
// memory only; Save writes the file.
// Ownership: Open and New hand out a shared Store; lists inside it are never
// shared with callers, bytes only as immutable SharedBytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/canonical_audio.h"
#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/time.h"

namespace cw::library {

struct FileState;
struct StoredSet;

// Owned bytes (a PNG or WAV file).
using Bytes = std::string;

// Immutable bytes with value semantics: copies share one buffer, and
// "changing" one (assigning, clearing) replaces its buffer, never the
// shared one. Safe to copy and read from any thread.
class SharedBytes {
 public:
  SharedBytes() = default;
  SharedBytes(Bytes b) : p_(b.empty() ? nullptr : std::make_shared<const Bytes>(std::move(b))) {}  // NOLINT
  SharedBytes(const char* s) : SharedBytes(Bytes(s)) {}                                          // NOLINT

  const Bytes& str() const { return p_ ? *p_ : empty_(); }
  operator const Bytes&() const { return str(); }  // NOLINT: reads like the bytes
  operator std::string_view() const { return str(); }
  bool empty() const { return !p_ || p_->empty(); }
  size_t size() const { return p_ ? p_->size() : 0; }
  const char* data() const { return str().data(); }
  void clear() { p_.reset(); }
  // The shared buffer itself (never null), for handing out without a copy.
  std::shared_ptr<const Bytes> share() const { return p_ ? p_ : std::make_shared<const Bytes>(); }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) { return a.p_ == b.p_ || a.str() == b.str(); }
  friend bool operator==(const SharedBytes& a, const Bytes& b) { return a.str() == b; }
  friend bool operator==(const SharedBytes& a, const char* b) { return a.str() == b; }

 private:
  static const Bytes& empty_() {
    static const Bytes e;
    return e;
  }
  std::shared_ptr<const Bytes> p_;
};

// Times are instants; SysTime{} (the Unix epoch value) stands for the zero
// time, which the documents write as "0001-01-01T00:00:00Z".
bool IsZeroTime(SysTime t);

// Description of the feature front end; descriptive only.
struct Feature {
  std::string Kind;
  int64_t SampleRate = 0;
  int64_t FrameSize = 0;
  int64_t HopSize = 0;
  std::string Window;
  int64_t MelBands = 0;
  double FMin = 0;
  double FMax = 0;
  int64_t PeaksPerSec = 0;
};
Feature DefaultFeature();

// The document "manifest.json".
struct Manifest {
  int64_t Schema = 0;
  std::string Name;
  SysTime CreatedAt{};
  library::Feature Feature;
  std::vector<std::string> Items;
};

// The uploaded file as it was, filled by the caller from the conversion.
struct SourceFormat {
  std::string FileName;
  std::string Container;
  std::string FormatTag;
  int64_t SampleRate = 0;
  int64_t Channels = 0;
  int64_t BitsPerSample = 0;
  double DurationS = 0;
  int64_t Frames = 0;
  int64_t Bytes = 0;
  bool Resampled = false;
  bool Downmixed = false;
};

struct Sample {
  std::string File;  // entry name inside the item directory ("samples/0001.wav")
  double OffsetS = 0;
  double LenS = 0;
  double GainDb = 0;
  std::string Source;  // "upload", "recovered"
  SysTime AddedAt{};
  SourceFormat Origin;
  int64_t StoredRate = 0;
  int64_t StoredChans = 0;
  int64_t StoredBits = 0;
  int64_t Frames = 0;
};

struct DisplayHint {
  std::string Grid;  // canonical "WxH"
  std::string Name;
  std::string Icon;  // picture entry ("hints/00.png") when the hint has one
};

// The document "meta.json" of one item plus three in-memory byte fields.
struct Item {
  std::string ID;
  std::string Name;
  std::string Icon;
  double Threshold = 0;
  int64_t CooldownMs = 0;
  std::string Profile;
  std::vector<std::string> Tags;
  std::string Note;
  std::vector<DisplayHint> DisplayHints;
  std::vector<Sample> Samples;
  SysTime CreatedAt{};
  SysTime UpdatedAt{};

  SharedBytes iconPNG;                 // never empty in a stored item
  std::vector<SharedBytes> sampleWAV;  // one WAV per sample, same order
  std::vector<SharedBytes> hintPNG;    // picture per hint position; may be shorter; empty = none

  const Bytes& IconPNG() const { return iconPNG; }
  // Empty when i is not a position of the list.
  SharedBytes SampleWAV(int64_t i) const;
  SharedBytes HintIcon(int64_t i) const;
};

struct Warning {
  std::string Item;  // id, empty for the whole library
  std::string Message;
};

struct StoreStats {
  std::string Path;
  std::string Name;
  int64_t Schema = 0;
  SysTime CreatedAt{};
  int64_t ItemCount = 0;
  int64_t SampleCount = 0;
  int64_t FileBytes = 0;
  int64_t SampleRate = kCanonicalRate;
  int64_t Channels = 1;
  int64_t Bits = 16;
  library::Feature Feature;
};

// "条目不存在" and "条目已存在", wrapped with the id as "%w: %s".
const Error& ErrItemNotFound();
const Error& ErrItemExists();
// A save refused because the file at the library's path is no longer the
// one the store last read or wrote (another program replaced, removed or,
// where there was none, created it): nothing was written, and no later
// save of the store writes either. The text names the library and says
// that the change was not written.
const Error& ErrLibraryReplaced();
// A save refused before anything was written, for the reason its text
// gives (the file is another user's, its mode cannot be kept, the library's
// lock file is no longer sound, an entry would be lost): the library file is
// left as it is.
const Error& ErrSaveRefused();

// Limits that keep an untrusted archive from exhausting memory.
inline constexpr int64_t kMaxEntryBytes = int64_t(256) << 20;   // one inflated entry
inline constexpr int64_t kMaxArchiveBytes = int64_t(4) << 30;   // all inflated entries together
// Deflate cannot expand a stream more than 1032 times, so all entries of a
// file of n bytes hold at most this many times n bytes.
inline constexpr int64_t kMaxInflateRatio = 1032;

class Store {
 public:
  // Readers (read lock).
  library::Manifest Manifest() const;
  std::vector<Warning> Warnings() const;
  int64_t Len() const;
  std::vector<std::string> Order() const;
  std::optional<Item> Get(const std::string& id) const;
  StoreStats Stats() const;
  const std::string& Path() const { return path_; }
  // Grows with every change of the items (not with Save), so readers can
  // tell whether what they built from the store is still current.
  uint64_t Generation() const { return gen_.load(); }

  // Writers (write lock); none saves.
  // Validates and fills in the caller's record (id, defaults) before storing a copy.
  Status AddItem(Item* item, const Bytes& icon, const std::vector<Bytes>& wavs);
  // Runs change on a copy under the write lock (it must not call this store)
  // and stores the validated result. Hint pictures then follow the hint
  // names; SetHintIcons is the one way to place pictures by position.
  using Change = std::function<Status(Item&)>;
  Result<Item> Update(const std::string& id, const Change& change);
  Status Delete(const std::string& id);
  Result<Item> AddSample(const std::string& id, const Bytes& wav, Sample sample);
  Result<Item> DeleteSample(const std::string& id, int64_t index);
  Result<Item> SetIcon(const std::string& id, const Bytes& png);
  Result<Item> SetHintIcons(const std::string& id, const std::vector<Bytes>& pictures);

  // Writes the whole library to its file atomically. Content unchanged
  // since it was read from the file or written to it is copied as it is
  // stored there (checked again), and so is every sample entry that gave
  // no content, with its record; only new and changed content is
  // compressed, each entry written as soon as it is. Writes only over the
  // file the store last read or wrote (its device, inode, size and
  // modification time), checked before writing and again just before the
  // new file takes the name: another file there refuses the save with
  // ErrLibraryReplaced, leaving that file as it is. The new file keeps the
  // old one's mode, owner and group; one whose owner cannot be kept (another
  // user's file, which a sticky folder may not even let it replace) refuses
  // the save with ErrSaveRefused before anything is written, and so does a
  // mode that cannot be given. A group that cannot be kept (the user is not
  // in it) gives way to the new file's own, without the group's rights, and
  // the writer is told. The save is done once the new file has the name: a
  // failed flush of the folder after it is told, not a failure.
  Status Save();
  // Runs check at the very start of every Save, under the write lock: its
  // failure is Save's, and the file is left as it is. The library's one
  // writer checks there that it still holds the library. Empty: none.
  void SetSaveCheck(std::function<Status()> check);
  // Where a save that went through tells its writer what it should know
  // (the folder's flush failed, the file's group could not be kept): called
  // during Save, under the write lock, so it must not call the store. Empty:
  // nobody is told.
  void SetSaveNotes(std::function<void(const std::string& note)> say);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

 private:
  friend Result<std::shared_ptr<Store>> Open(const std::string& path);
  friend std::shared_ptr<Store> New(const std::string& path, const std::string& name);
  friend struct StoreAccess;
  explicit Store(std::string path);

  const Item* getLocked(const std::string& id) const;
  Status saveLocked();
  Status saveLocked(FileCalls& calls);  // the file calls to use (tests make one step fail)
  // Whether the file at the path is still the one last read or written.
  Status checkFileLocked() const;
  // AtomicReplace of the library file, checked by checkFileLocked before
  // write and right before the rename; on success the new file is the one
  // the next save checks for.
  WriteStatus replaceFileLocked(std::string_view pattern, const std::function<Status(int fd)>& write,
                                FileCalls& calls);
  // Gives the new file fd the owner, group and mode of the library file,
  // or refuses (ErrSaveRefused); what the writer should be told goes to notes.
  Status keepRightsLocked(int fd, std::vector<std::string>* notes) const;
  Status writeArchive(int fd, StoredSet* written);

  std::string path_;
  library::Manifest mf_;
  std::map<std::string, Item> items_;
  std::vector<std::string> order_;
  std::vector<Warning> warnings_;
  // The entries of the file as stored: kept directories, stored forms.
  std::unique_ptr<FileState> file_;
  std::function<Status()> saveCheck_;
  std::function<void(const std::string&)> saveNotes_;
  mutable std::shared_mutex mu_;
  std::atomic<uint64_t> gen_{0};
};

// Opens, repairs or creates the library file at path. Entries are read and
// inflated on all cores. A sample whose entry gives no content (0 bytes, or
// none that can be read) is left out of its item, with a warning; the
// store keeps the entry as stored, and its record, for every later save.
Result<std::shared_ptr<Store>> Open(const std::string& path);

// Reading a library file for its samples alone (the index build): the
// items that Open would hold, in its order and with its repairs, without
// their audio. Each stored sample is handed to Sample as soon as it is
// inflated and checked, instead of being kept.
class SampleSink {
 public:
  virtual ~SampleSink() = default;
  // Once, before any Sample, with the number of entries of the archive and
  // of the workers that will call Sample.
  virtual void Entries(size_t count, size_t workers) = 0;
  // The WAV bytes of the archive's entry at position `entry`, valid during
  // the call; worker (below the number given) is the calling worker's, one
  // call at a time per worker. Called on several threads at once, in no
  // particular order.
  virtual void Sample(size_t entry, size_t worker, std::string_view wav) = 0;
};

// A sample record of meta.json, or a sample file, that Open drops because
// its bytes cannot be had.
struct DroppedSample {
  std::string File;    // the name inside the item directory ("samples/0001.wav")
  std::string Reason;  // the read failure; empty when the archive has no such entry, or one of 0 bytes
};

struct ListedItem {
  std::string Dir;                  // the item's directory id, as Store::Order gives it
  library::Item Item;               // as Open holds it, without icon, sample and hint bytes
  std::vector<size_t> SampleEntry;  // per sample: the entry handed to SampleSink
  std::vector<DroppedSample> Dropped;
};

struct Listing {
  std::string Path;  // absolute, as Store::Path
  library::Manifest Manifest;
  std::vector<ListedItem> Items;  // in the library's order
};

// The item order that Open gives for the file (Store::Order), reading only
// what it depends on: the manifest and the items' documents (the other
// entries too where their declared sizes could change the outcome). A
// missing file is an error here; nothing is created.
Result<std::vector<std::string>> ReadOrder(const std::string& path);
// The manifest and the items (without icon, sample and hint bytes; no
// sample entries or drops) as Open gives them, reading what ReadOrder reads.
Result<Listing> ReadDocuments(const std::string& path);

// The stored and inflated bytes of the samples that ReadSamples holds for
// its sink at once. Eight of the longest uploads (15 minutes of 16-bit mono
// at 48 kHz, 86.4 MB) fit with their stored bytes, so a machine of up to
// eight cores still works on its longest samples on every core, while more
// cores or a larger library add nothing; a larger entry is read alone.
inline constexpr int64_t kSampleBytesInFlight = int64_t(768) << 20;

struct ReadOptions {
  int Threads = 0;         // at most that many (0: one per core)
  bool LastFirst = false;  // entries handed out from the last to the first (tests show no result depends on it)
  int64_t InFlightBytes = 0;  // 0: kSampleBytesInFlight
};
// A missing file is created as Open creates it. The sink is given a sample
// only while the bytes held for the samples in flight stay within
// InFlightBytes.
Result<Listing> ReadSamples(const std::string& path, SampleSink& sink, ReadOptions options = {});
// A new empty store; writes nothing. Its first save writes over whatever
// is at path; later ones only over the file it wrote.
std::shared_ptr<Store> New(const std::string& path, const std::string& name);
// data/library.cwz beside the executable, or under the working directory
// when the executable's directory cannot be written.
Result<std::string> DefaultPath();

// Entry names inside an item directory.
std::string SampleFile(int64_t n);  // 1-based: "samples/0001.wav"
std::string HintFile(int64_t i);    // 0-based: "hints/00.png"

Result<std::string> NewID();
Result<std::vector<DisplayHint>> NormalizeDisplayHints(const std::vector<DisplayHint>& hints);
std::string FormatHitLabel(const std::string& name, const std::vector<DisplayHint>& hints, int64_t limit);

}  // namespace cw::library
