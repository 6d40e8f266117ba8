#include "internal/library/zip_archive.h"

#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>
#include <map>
#include <optional>
#include <set>

#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/scope.h"

namespace cw::library {
namespace {

// Signatures and fixed sizes of the records.
constexpr std::string_view kLocalSig = "PK\x03\x04";
constexpr std::string_view kCentralSig = "PK\x01\x02";
constexpr std::string_view kEndSig = "PK\x05\x06";
constexpr std::string_view kEnd64Sig = "PK\x06\x06";
constexpr std::string_view kLocator64Sig = "PK\x06\x07";
constexpr uint64_t kLocalHeader = 30;
constexpr uint64_t kCentralRecord = 46;  // a central directory record's fixed part
constexpr uint64_t kEndRecord = 22;
constexpr uint64_t kEnd64Record = 56;
constexpr uint64_t kLocator64 = 20;
constexpr uint64_t kMaxComment = 0xFFFF;
constexpr uint32_t kMax32 = 0xFFFFFFFFu;
constexpr uint16_t kMax16 = 0xFFFF;
constexpr uint16_t kZip64Id = 0x0001;
constexpr uint16_t kFlagEncrypted = 1u << 0;
constexpr uint16_t kFlagDescriptor = 1u << 3;
constexpr uint16_t kFlagUtf8 = 1u << 11;

// Copies and CRCs go through memory a piece at a time.
constexpr size_t kPiece = size_t(1) << 20;
constexpr size_t kWriteBuffer = size_t(1) << 20;
// Locate reads the local headers in directory order, which is mostly file
// order: small entries lie close together and share one read.
constexpr size_t kReadWindow = size_t(8) << 10;

uint64_t le(std::string_view b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = v << 8 | uint8_t(b[at + size_t(i)]);
  return v;
}

void putLe(char* p, uint64_t v, int n) {
  for (int i = 0; i < n; i++) p[i] = char((v >> (8 * i)) & 0xFF);
}

void appendLe(std::string& s, uint64_t v, int n) {
  for (int i = 0; i < n; i++) s.push_back(char((v >> (8 * i)) & 0xFF));
}

Error notZip() { return Error("zip: not a valid zip file"); }

// A refusal of an archive whose directory or end record is damaged: the
// text says what, the cause tells the store it is a damaged library.
Error damaged(std::string what) { return Error::WithCause(std::move(what), ZipReader::ErrDamaged()); }

const Error& errOverlap() {
  static const Error e("zip: entry overlaps another entry");
  return e;
}

// Reads n bytes at `at` into *out; fewer where the file ends first. Only a
// failing read is an error.
Status preadUpTo(int fd, uint64_t at, size_t n, std::string* out) {
  int err = 0;
  FillString(*out, n, [&](char* p) {
    size_t got = 0;
    while (got < n) {
      ssize_t k = ::pread(fd, p + got, n - got, off_t(at + got));
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) err = errno;
      if (k <= 0) break;
      got += size_t(k);
    }
    return got;
  });
  if (err) return Fail(ErrnoError("read", "", err));
  return {};
}

// The bytes [at, at + n) of a file of the given size, or nothing where
// they are not all there.
Result<std::optional<std::string>> bytesAt(int fd, uint64_t fileSize, uint64_t at, size_t n) {
  if (at > fileSize || n > fileSize - at) return std::optional<std::string>();
  std::string b;
  CW_TRY(preadUpTo(fd, at, n, &b));
  if (b.size() < n) return std::optional<std::string>();
  return std::optional<std::string>(std::move(b));
}

// One block of an extra field: where its data lies in the field, and how long.
struct extraBlock {
  size_t data = 0;
  size_t length = 0;
};

// The first ZIP64 block of an extra field, as far as the field is well
// formed; a malformed tail ends the search.
std::optional<extraBlock> findZip64(std::string_view extra) {
  size_t at = 0;
  while (extra.size() - at >= 4) {
    const uint16_t id = uint16_t(le(extra, at, 2));
    const size_t len = size_t(le(extra, at + 2, 2));
    if (len > extra.size() - at - 4) break;
    if (id == kZip64Id) return extraBlock{at + 4, len};
    at += 4 + len;
  }
  return std::nullopt;
}

// A local header's sizes where its fields are full (0xFFFFFFFF), from the
// ZIP64 block of its extra field: the block carries both sizes, or the one
// that is full. A full field without a block defers to the central
// directory and stays full.
void localZip64Sizes(std::string_view extra, uint64_t* size, uint64_t* compressed) {
  if (*size != kMax32 && *compressed != kMax32) return;
  auto z = findZip64(extra);
  if (!z) return;
  if (z->length >= 16) {
    if (*size == kMax32) *size = le(extra, z->data, 8);
    if (*compressed == kMax32) *compressed = le(extra, z->data + 8, 8);
  } else if (z->length >= 8 && (*size == kMax32) != (*compressed == kMax32)) {
    *(*size == kMax32 ? size : compressed) = le(extra, z->data, 8);
  }
}

// Where the end record says the directory is, and what it counts.
struct directoryBounds {
  uint64_t end = 0;     // where the directory's bytes end: the ZIP64 end record or the end record
  uint64_t count = 0;   // the entries it counts in all
  uint64_t size = 0;    // the directory's declared size
  uint64_t offset = 0;  // and offset
  uint64_t countDisk = 0;  // the entries it counts on its disk, which a whole archive has as count
  bool zip64 = false;      // the values are the ZIP64 end record's

  // The record these values are read from, for a refusal's text.
  std::string record() const { return Sprintf("%s（偏移 %d）", zip64 ? "ZIP64 结尾记录" : "ZIP 结尾记录", end); }
  // Whether a directory of n records is the one the counts describe: one
  // damaged count of the two leaves the other, or both below what it holds.
  bool holds(uint64_t n) const { return n >= std::max(count, countDisk) || n == count || n == countDisk; }
};

// The end record: the last signature in the file's tail whose comment
// reaches the file's end exactly, else the last signature there at all. A
// record cut within its comment length is read with no comment.
Result<std::optional<uint64_t>> findEndRecord(int fd, uint64_t fileSize) {
  const uint64_t back = std::min<uint64_t>(kMaxComment + kEndRecord, fileSize);
  const uint64_t base = fileSize - back;
  std::string tail;
  CW_TRY(preadUpTo(fd, base, size_t(back), &tail));
  if (tail.size() < back) return std::optional<uint64_t>();
  std::optional<uint64_t> last;
  for (size_t i = tail.size() < 4 ? 0 : tail.size() - 4 + 1; i-- > 0;) {
    if (std::string_view(tail).substr(i, 4) != kEndSig) continue;
    const size_t avail = tail.size() - i;
    if (avail < kEndRecord - 2) continue;
    if (avail < kEndRecord || kEndRecord + le(tail, i + 20, 2) == avail) return std::optional<uint64_t>(base + i);
    if (!last) last = base + i;
  }
  return last;
}

Result<std::optional<directoryBounds>> readBounds(int fd, uint64_t fileSize) {
  auto at = findEndRecord(fd, fileSize);
  if (!at) return Fail(at.error());
  if (!*at) return std::optional<directoryBounds>();
  const uint64_t p = **at;
  auto r = bytesAt(fd, fileSize, p, size_t(std::min<uint64_t>(kEndRecord - 2, fileSize - p)));
  if (!r) return Fail(r.error());
  const std::string& e = **r;
  directoryBounds b{p, le(e, 10, 2), le(e, 12, 4), le(e, 16, 4), le(e, 8, 2)};
  uint64_t disk = le(e, 4, 2), diskCD = le(e, 6, 2);
  // A ZIP64 end record, where the locator right before the end record
  // points at one, holds the full values.
  if (p >= kLocator64 + kEnd64Record) {
    auto loc = bytesAt(fd, fileSize, p - kLocator64, kLocator64);
    if (!loc) return Fail(loc.error());
    if (*loc && (*loc)->starts_with(kLocator64Sig) && le(**loc, 4, 4) == 0 && le(**loc, 16, 4) <= 1) {
      // Bytes before the archive shift the locator's offset too: the
      // record is then taken where it lies, right before the locator.
      const uint64_t before = p - kLocator64 - kEnd64Record;
      std::optional<std::string> rec;
      uint64_t recAt = 0;
      for (uint64_t cand : {le(**loc, 8, 8), before}) {
        if (cand > before) continue;
        auto c = bytesAt(fd, fileSize, cand, kEnd64Record);
        if (!c) return Fail(c.error());
        if (*c && (*c)->starts_with(kEnd64Sig)) {
          rec = std::move(*c);
          recAt = cand;
          break;
        }
      }
      if (rec) {
        b = directoryBounds{recAt, le(*rec, 32, 8), le(*rec, 40, 8), le(*rec, 48, 8), le(*rec, 24, 8), true};
        disk = le(*rec, 16, 4), diskCD = le(*rec, 20, 4);
      }
    }
  }
  // Archives split over several disks are not read. Counts that disagree
  // are weighed against the directory once it is read.
  if (disk != 0 || diskCD != 0)
    return Fail(damaged(Sprintf("%s记有分卷（本卷编号 %d，中央目录所在卷编号 %d）：分卷的压缩文件不能读取", b.record(),
                                disk, diskCD)));
  return std::optional<directoryBounds>(b);
}

// The records of a central directory held in dir, which starts at `start`
// in the file; localHeader as recorded, without any shift.
Status parseDirectory(std::string_view dir, uint64_t start, std::vector<ZipReader::EntryInfo>* out) {
  out->clear();
  size_t pos = 0, last = 0;
  for (uint64_t k = 0; pos < dir.size(); k++) {
    // Records counted from 1, as a person counts them; made only for a refusal.
    auto record = [&] { return Sprintf("中央目录第 %d 个记录（偏移 %d）", k + 1, start + pos); };
    const std::string_view r = dir.substr(pos);
    if (r.size() >= 4 && r.substr(0, 4) != kCentralSig) {
      // Where the record before it ends is all its lengths say: one of
      // them off puts this one elsewhere.
      if (k == 0) return Fail(damaged(record() + "的签名不对"));
      return Fail(damaged(Sprintf("%s的签名不对（也可能是第 %d 个记录（偏移 %d）的文件名/扩展字段/注释长度不对，使它错了位）",
                                  record(), k, start + last)));
    }
    if (r.size() < kCentralRecord)
      return Fail(damaged(Sprintf("%s不完整：目录从它起只余 %d 字节，不够记录固定的 %d 字节", record(), r.size(),
                                  kCentralRecord)));
    const size_t nameLen = size_t(le(r, 28, 2)), extraLen = size_t(le(r, 30, 2)), commentLen = size_t(le(r, 32, 2));
    const size_t length = size_t(kCentralRecord) + nameLen + extraLen + commentLen;
    if (length > r.size())
      return Fail(damaged(Sprintf("%s的文件名/扩展字段/注释长度（%d/%d/%d 字节）超出目录：记录之后只余 %d 字节", record(),
                                  nameLen, extraLen, commentLen, r.size())));
    ZipReader::EntryInfo e;
    e.name.assign(r.substr(kCentralRecord, nameLen));
    e.record = start + pos;
    e.recordLength = length;
    e.posInZipDirectory = k;
    e.flag = uint16_t(le(r, 8, 2));
    e.method = uint16_t(le(r, 10, 2));
    e.dosTime = uint32_t(le(r, 12, 4));
    e.crc = uint32_t(le(r, 16, 4));
    e.compressedSize = le(r, 20, 4);
    e.size = le(r, 24, 4);
    e.localHeader = le(r, 42, 4);
    // The ZIP64 block gives, in this order, the values whose fields are
    // full; one where no field is full is a writer's habit and says nothing.
    const std::string_view extra = r.substr(kCentralRecord + nameLen, extraLen);
    if (auto z = findZip64(extra)) {
      size_t at = z->data;
      for (const auto& [v, what] : {std::pair{&e.size, "原始大小"}, std::pair{&e.compressedSize, "压缩后大小"},
                                    std::pair{&e.localHeader, "本地头位置"}}) {
        if (*v != kMax32) continue;
        if (at + 8 > z->data + z->length)
          return Fail(damaged(Sprintf("%s的 ZIP64 扩展字段缺少%s：它的字段已满，值应在块里，块却只有 %d 字节", record(), what,
                                      z->length)));
        *v = le(extra, at, 8);
        at += 8;
      }
    }
    out->push_back(std::move(e));
    last = pos;
    pos += length;
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------- reader

struct ZipReader::Impl {
  int fd = -1;
  uint64_t fileSize = 0;
  // Where the central directory starts in the file: no entry's stored
  // bytes reach into it.
  uint64_t directoryStart = 0;
  std::string directory;  // its bytes
  // The entries' local header offsets that lie before the directory,
  // sorted, one for each record that names one.
  std::vector<uint64_t> localHeaders;
  // Local headers that more than one record names: none of those records
  // is read (which one is the entry cannot be told, and each save would
  // otherwise free one more of them).
  std::set<uint64_t> shared;
  // Stored byte ranges of the entries located so far: start -> (end, entry's record).
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> taken;
  // Where Locate found each entry, by its record's offset.
  std::map<uint64_t, Located> located;
  // Locate's read window.
  std::string window;
  uint64_t windowAt = 0;

  // Takes the stored bytes of e, just opened, for e alone; false when
  // another entry located before holds any of them. The declared size
  // counts up to the central directory, so a damaged size blocks what
  // follows it.
  bool claim(const EntryInfo& e, const Located& at) {
    const uint64_t start = at.start, end = at.start + at.length;
    if (end == start) return true;
    auto next = taken.lower_bound(start);
    if (next != taken.end() && next->first == start && next->second.second == e.record) return true;
    if (next != taken.end() && next->first < end) return false;
    if (next != taken.begin() && std::prev(next)->second.first > start) return false;
    taken.emplace(start, std::pair{end, e.record});
    return true;
  }

  // The n bytes at `at`, from the window where it holds them; nothing where
  // the file ends before them.
  Result<std::optional<std::string_view>> windowed(uint64_t at, size_t n) {
    if (at > fileSize || n > fileSize - at) return std::optional<std::string_view>();
    if (at < windowAt || at + n > windowAt + window.size()) {
      window.clear();
      windowAt = at;
      CW_TRY(preadUpTo(fd, at, std::max(n, kReadWindow), &window));
      if (window.size() < n) return std::optional<std::string_view>();
    }
    return std::optional<std::string_view>(std::string_view(window).substr(size_t(at - windowAt), n));
  }

  // Where the stored bytes of e start, once its local header agrees with
  // its central record, but for the bytes of the name: a name of the same
  // length that differs is left in *localName for the caller to judge.
  Result<uint64_t> checkLocalHeader(const EntryInfo& e, std::string* localName) {
    auto h = windowed(e.localHeader, kLocalHeader);
    if (!h) return Fail(h.error());
    if (!*h || !(*h)->starts_with(kLocalSig)) return Fail(notZip());
    // A copy: the reads of the extra field and the name may move the window.
    char fixed[kLocalHeader];
    std::memcpy(fixed, (*h)->data(), kLocalHeader);
    const std::string_view l(fixed, kLocalHeader);
    const uint64_t nameLen = le(l, 26, 2), extraLen = le(l, 28, 2);
    if (le(l, 8, 2) != e.method || nameLen != std::string_view(e.name).size()) return Fail(notZip());
    if (!(e.flag & kFlagDescriptor)) {
      uint64_t compressed = le(l, 18, 4), size = le(l, 22, 4);
      if (size == kMax32 || compressed == kMax32) {
        auto x = windowed(e.localHeader + kLocalHeader + nameLen, size_t(extraLen));
        if (!x) return Fail(x.error());
        if (*x) localZip64Sizes(**x, &size, &compressed);
      }
      if (le(l, 14, 4) != e.crc || (compressed != kMax32 && compressed != e.compressedSize) ||
          (size != kMax32 && size != e.size))
        return Fail(notZip());
    }
    auto name = windowed(e.localHeader + kLocalHeader, size_t(nameLen));
    if (!name) return Fail(name.error());
    if (*name && **name != e.name) localName->assign(**name);
    return e.localHeader + kLocalHeader + nameLen + extraLen;
  }
};

ZipReader::~ZipReader() = default;

uint64_t ZipReader::DirectoryStart() const { return impl_->directoryStart; }

const Error& ZipReader::ErrDamaged() {
  static const Error e = Error::Sentinel("ZIP 文件已损坏");
  return e;
}

Result<std::unique_ptr<ZipReader>> ZipReader::Open(int fd, int64_t size) {
  std::unique_ptr<ZipReader> r(new ZipReader());
  r->impl_ = std::make_unique<Impl>();
  Impl& im = *r->impl_;
  im.fd = fd;
  im.fileSize = uint64_t(std::max<int64_t>(size, 0));
  auto found = readBounds(fd, im.fileSize);
  if (!found) return Fail(found.error());
  if (!*found) return Fail("文件末尾的中央目录缺失（文件可能不完整）");
  const directoryBounds b = **found;
  if (b.size > b.end)
    return Fail(damaged(Sprintf("%s记有的中央目录大小（%d 字节）超过了它之前的全部字节（%d）", b.record(), b.size, b.end)));
  r->declaredCount_ = b.count;

  // Where the directory starts if it ends at the end record, as long as the
  // end record's size says: where it lies, unless that size is damaged.
  const uint64_t sizedStart = b.end - b.size;
  const int64_t delta = int64_t(sizedStart - b.offset);
  auto sigAt = [&](uint64_t at, std::string_view sig) -> Result<bool> {
    auto s = bytesAt(fd, im.fileSize, at, 4);
    if (!s) return Fail(s.error());
    return *s && **s == sig;
  };
  auto misplaced = [&](uint64_t declared, uint64_t real) {
    r->warnings_.push_back(
        Sprintf("ZIP 结尾记录里的中央目录位置（%d）与它实际所在的位置（%d）不符，已按实际位置读取", declared, real));
  };
  auto readAt = [&](uint64_t start, uint64_t length) -> Status {
    CW_TRY(ReadAt(fd, int64_t(start), size_t(length), &im.directory));
    CW_TRY(parseDirectory(im.directory, start, &r->entries_));
    im.directoryStart = start;
    return {};
  };
  bool placed = false;
  // A damaged size with the offset right: no record where the size puts
  // the directory, one where the offset does, ending at the declared size
  // or at the end record. The end record then puts it at sizedStart, and
  // it lies at the offset.
  if (delta != 0 && b.offset < b.end) {
    auto atSized = sigAt(sizedStart, kCentralSig);
    if (!atSized) return Fail(atSized.error());
    auto atOffset = sigAt(b.offset, kCentralSig);
    if (!atOffset) return Fail(atOffset.error());
    if (!*atSized && *atOffset) {
      for (uint64_t end : {b.offset + b.size, b.end}) {
        if (end > b.end || end == b.offset) continue;
        if (readAt(b.offset, end - b.offset) && b.holds(r->entries_.size())) {
          misplaced(sizedStart, b.offset);
          placed = true;
          break;
        }
      }
    }
  }
  int64_t shift = 0;
  if (!placed) {
    CW_TRY(readAt(sizedStart, b.size));
    if (delta != 0 && !r->entries_.empty()) {
      // Bytes before the archive shift every local header by as much;
      // otherwise the end record's offset field is what is wrong. Whichever
      // finds more local headers where the records put them holds (a tie
      // is bytes before the archive, as such files have always been read).
      size_t shifted = 0, unshifted = 0;
      for (const auto& e : r->entries_) {
        auto a = sigAt(e.localHeader + uint64_t(delta), kLocalSig);
        if (!a) return Fail(a.error());
        auto u = sigAt(e.localHeader, kLocalSig);
        if (!u) return Fail(u.error());
        shifted += *a ? 1 : 0;
        unshifted += *u ? 1 : 0;
      }
      if (unshifted > shifted) {
        misplaced(b.offset, sizedStart);
      } else if (shifted > 0 || delta > 0) {
        shift = delta;
      }
    } else if (delta > 0) {
      shift = delta;
    }
  }
  // More records than the end record counts lose nothing (the caller
  // warns); fewer mean that entries it counts are not in the directory.
  const uint64_t n = r->entries_.size();
  if (b.countDisk != b.count) {
    // One of the two counts is damaged, and the directory, read to its
    // declared size, says which (or holds more than both).
    if (!b.holds(n))
      return Fail(damaged(Sprintf("%s的两个条目数不一致（本卷 %d 个，共 %d 个），中央目录里的 %d 个条目与两者都不符",
                                  b.record(), b.countDisk, b.count, n)));
    r->warnings_.push_back(Sprintf("ZIP 结尾记录的两个条目数不一致（本卷 %d 个，共 %d 个），中央目录完整，已读取其中的 %d 个条目",
                                   b.countDisk, b.count, n));
    r->declaredCount_ = n == b.countDisk || n == b.count ? n : std::max(b.count, b.countDisk);
  }
  if (n < r->declaredCount_)
    return Fail(Error(Sprintf("中央目录里只有 %d 个条目，结尾记录记有 %d 个", n, r->declaredCount_)));
  uint64_t firstHeader = UINT64_MAX;
  for (auto& e : r->entries_) {
    e.localHeader += uint64_t(shift);
    firstHeader = std::min(firstHeader, e.localHeader);
    if (e.localHeader < im.directoryStart) im.localHeaders.push_back(e.localHeader);
  }
  // Entries that lie after the directory (no record names a local header
  // before it, and there is one after it) could only be read cut off at its
  // start, the manifest too.
  if (n > 0 && im.localHeaders.empty()) {
    auto after = sigAt(firstHeader, kLocalSig);
    if (!after) return Fail(after.error());
    if (*after)
      return Fail(damaged(Sprintf("中央目录（偏移 %d）在它记录的条目之前：%d 个记录所指的本地头都在它之后（第一个在偏移 %d）",
                                  im.directoryStart, n, firstHeader)));
  }
  std::sort(im.localHeaders.begin(), im.localHeaders.end());
  for (size_t i = 1; i < im.localHeaders.size(); i++)
    if (im.localHeaders[i] == im.localHeaders[i - 1]) im.shared.insert(im.localHeaders[i]);
  return r;
}

Result<ZipReader::Located> ZipReader::Locate(const EntryInfo& e) {
  if (e.flag & kFlagEncrypted) return Fail(Errorf("打开 %s: %w", e.name, Error("zip: encrypted entry")));
  if (e.method != 0 && e.method != Z_DEFLATED)
    return Fail(Errorf("打开 %s: %w", e.name, Error("zip: unsupported compression algorithm")));
  std::string localName;
  auto start = impl_->checkLocalHeader(e, &localName);
  if (!start) return Fail(Errorf("打开 %s: %w", e.name, start.error()));
  if (impl_->shared.contains(e.localHeader)) return Fail(Errorf("打开 %s: %w", e.name, errOverlap()));
  // Up to the central directory at most: a size that runs into it is cut
  // there, and the entry is short.
  const uint64_t dir = impl_->directoryStart;
  Located at{*start, *start >= dir ? 0 : std::min(e.compressedSize, dir - *start), std::move(localName)};
  if (!impl_->claim(e, at)) return Fail(Errorf("打开 %s: %w", e.name, errOverlap()));
  impl_->located[e.record] = at;
  return at;
}

std::optional<ZipReader::Located> ZipReader::Found(const EntryInfo& e) const {
  auto f = impl_->located.find(e.record);
  if (f == impl_->located.end()) return std::nullopt;
  return f->second;
}

std::vector<uint64_t> ZipReader::LocalHeaders() const {
  std::vector<uint64_t> at;
  std::unique_copy(impl_->localHeaders.begin(), impl_->localHeaders.end(), std::back_inserter(at));
  return at;
}

Result<uint32_t> ZipReader::Crc(uint64_t at, uint64_t length) const {
  uint32_t crc = 0;
  std::string piece;
  for (uint64_t done = 0; done < length;) {
    const size_t n = size_t(std::min<uint64_t>(kPiece, length - done));
    CW_TRY(ReadAt(impl_->fd, int64_t(at + done), n, &piece));
    crc = uint32_t(libdeflate_crc32(crc, piece.data(), n));
    done += n;
  }
  return crc;
}

Result<std::string_view> ZipReader::ReadStored(const EntryInfo& e, const Located& at, std::string* scratch) const {
  if (auto st = ReadAt(impl_->fd, int64_t(at.start), size_t(at.length), scratch); !st)
    return Fail(Errorf("读取 %s: %w", e.name, st.error()));
  return std::string_view(*scratch);
}

Result<VerbatimEntry> ZipReader::Verbatim(const EntryInfo& e) const {
  const Impl& im = *impl_;
  if (e.localHeader >= im.directoryStart)
    return Fail(Error(Sprintf("条目 %s 的数据不在文件里（本地头位置 %d）", e.name, e.localHeader)));
  VerbatimEntry v;
  v.name = e.name;
  if (e.record >= im.directoryStart && e.record - im.directoryStart <= im.directory.size() &&
      e.recordLength <= im.directory.size() - (e.record - im.directoryStart)) {
    v.record = im.directory.substr(size_t(e.record - im.directoryStart), size_t(e.recordLength));
  } else if (auto st = ReadAt(im.fd, int64_t(e.record), size_t(e.recordLength), &v.record); !st) {
    return Fail(Errorf("读取 %s: %w", e.name, st.error()));
  }
  v.at = e.localHeader;
  // What the headers declare, which a ZIP64 size near 2^64 would wrap.
  v.declaredEnd = v.at;
  std::string head;
  if (auto st = preadUpTo(im.fd, v.at, size_t(std::min(kLocalHeader, im.directoryStart - v.at)), &head); !st)
    return Fail(Errorf("读取 %s: %w", e.name, st.error()));
  if (head.size() == kLocalHeader && head.starts_with(kLocalSig)) {
    const uint64_t extraLen = le(head, 28, 2), data = v.at + kLocalHeader + le(head, 26, 2) + extraLen;
    uint64_t compressed = le(head, 18, 4), size = le(head, 22, 4);
    if (compressed == kMax32) {
      std::string extra;  // as far as the file holds it
      if (auto st = preadUpTo(im.fd, data - extraLen, size_t(extraLen), &extra); !st)
        return Fail(Errorf("读取 %s: %w", e.name, st.error()));
      localZip64Sizes(extra, &size, &compressed);
    }
    const uint64_t claimed = std::max(compressed, e.compressedSize);
    v.declaredEnd = claimed > UINT64_MAX - data ? UINT64_MAX : data + claimed;
  }
  return v;
}

Status CheckLimit(const ZipReader::EntryInfo& e, int64_t limit) {
  if (e.size > uint64_t(std::max<int64_t>(limit, 0)))
    return Fail(Errorf("读取 %s: %w", e.name, Error(Sprintf("解压后超过上限 %d 字节", limit))));
  return {};
}

namespace {

struct decompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// One per thread, made on its first entry.
libdeflate_decompressor* threadDecompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, decompressorFree> d(libdeflate_alloc_decompressor());
  return d.get();
}

}  // namespace

Status Inflate(const ZipReader::EntryInfo& e, std::string_view stored, std::string* out) {
  // The content must fill the declared size exactly, and its stream the
  // declared compressed size: a stream that ends early, goes on, or is
  // followed by other bytes does not hold what the records describe (and a
  // copy of the stored bytes would carry those bytes on).
  Error failure;
  bool failed = false;
  auto fail = [&](Error err) {
    failure = std::move(err);
    failed = true;
    return size_t(0);
  };
  auto endsEarly = [&](size_t used) {
    return fail(Error(Sprintf("zip: 数据在第 %d 字节处结束，条目声明了 %d 字节", used, e.compressedSize)));
  };
  const size_t n = size_t(e.size);
  FillString(*out, n, [&](char* p) {
    if (stored.size() < e.compressedSize) return fail(Error("unexpected EOF"));
    if (e.method == 0) {
      if (stored.size() < n) return fail(Error("unexpected EOF"));
      if (stored.size() > n) return endsEarly(n);
      std::memcpy(p, stored.data(), n);
      return n;
    }
    // Nothing stored for nothing declared: no stream to check.
    if (n == 0 && stored.empty()) return n;
    libdeflate_decompressor* d = threadDecompressor();
    if (!d) return fail(Error("flate: out of memory"));
    size_t used = 0;
    switch (libdeflate_deflate_decompress_ex(d, stored.data(), stored.size(), p, n, &used, nullptr)) {
      case LIBDEFLATE_SUCCESS: return used == stored.size() ? n : endsEarly(used);
      case LIBDEFLATE_SHORT_OUTPUT: return fail(Error("unexpected EOF"));
      case LIBDEFLATE_INSUFFICIENT_SPACE: return fail(Error("zip: checksum error"));
      default: return fail(Error("flate: corrupt input"));
    }
  });
  if (!failed && libdeflate_crc32(0, out->data(), out->size()) != e.crc) fail(Error("zip: checksum error"));
  if (failed) {
    out->clear();
    return Fail(Errorf("读取 %s: %w", e.name, failure));
  }
  return {};
}

Result<std::string> ZipReader::Read(const EntryInfo& e, int64_t limit, bool* openFailed, Located* at, std::string* stored) {
  if (openFailed) *openFailed = true;
  auto where = Locate(e);
  if (!where) return Fail(where.error());
  if (openFailed) *openFailed = false;
  if (at) *at = *where;
  CW_TRY(CheckLimit(e, limit));
  std::string scratch;
  auto raw = ReadStored(e, *where, stored ? stored : &scratch);
  if (!raw) return Fail(raw.error());
  std::string out;
  CW_TRY(Inflate(e, *raw, &out));
  return out;
}

// ---------------------------------------------------------------- writer

namespace {

constexpr int kDeflateLevel = Z_DEFAULT_COMPRESSION;
constexpr int kMemLevel = 8;  // zlib's own default, which its headers keep to themselves
int strategyFor(const std::string& name) { return name.ends_with(".json") ? Z_DEFAULT_STRATEGY : Z_RLE; }
constexpr uint16_t kVersionMadeBy = (3u << 8) | 20u;  // Unix, ZIP 2.0
constexpr uint16_t kVersionNeeded = 20;
constexpr uint16_t kVersionNeeded64 = 45;
constexpr uint32_t kUnixMode0644 = 0x81A40000u;  // regular file, rw-r--r--

// The current UTC time as an MS-DOS date and time (two-second steps).
uint32_t dosTimeNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  uint32_t year = uint32_t(tm.tm_year + 1900);
  year = year >= 1980 ? year - 1980 : 0;
  const uint32_t date = uint32_t(tm.tm_mday) + 32 * uint32_t(tm.tm_mon + 1) + 512 * year;
  const uint32_t time = uint32_t(tm.tm_sec / 2) + 32 * uint32_t(tm.tm_min) + 2048 * uint32_t(tm.tm_hour);
  return date << 16 | time;
}

uint16_t nameFlags(std::string_view name) {
  for (unsigned char c : name)
    if (c >= 0x80) return kFlagUtf8;
  return 0;
}

// A copied record with its local header offset set to `offset`: in the
// 32-bit field where it was there and still fits, else in the record's
// ZIP64 block at the place the block's order gives it (after the values of
// the full size fields), the block made or grown where it lacks that place.
// A block made anew carries a full size field's value first, which without
// a block is the field's own (as every reader takes it); a block that lacks
// one cannot be completed without guessing.
Status setRecordOffset(std::string* rec, uint64_t offset) {
  std::string& r = *rec;
  if (r.size() < kCentralRecord) return Fail(notZip());
  const size_t nameLen = size_t(le(r, 28, 2)), extraLen = size_t(le(r, 30, 2));
  if (kCentralRecord + nameLen + extraLen > r.size()) return Fail(notZip());
  const bool inBlock = le(r, 42, 4) == kMax32;
  if (!inBlock && offset < kMax32) {
    putLe(&r[42], offset, 4);
    return {};
  }
  const size_t extraAt = size_t(kCentralRecord) + nameLen;
  const bool sizeFull = le(r, 24, 4) == kMax32, compressedFull = le(r, 20, 4) == kMax32;
  const size_t place = 8 * (size_t(sizeFull) + size_t(compressedFull));
  auto z = findZip64(std::string_view(r).substr(extraAt, extraLen));
  if (z && z->length < place)
    return Fail(Error(Sprintf("中央目录记录的 ZIP64 扩展字段缺少%s（块只有 %d 字节），本地头位置无处可写",
                              sizeFull && z->length < 8 ? "原始大小" : "压缩后大小", z->length)));
  if (inBlock && z && z->length >= place + 8) {
    putLe(&r[extraAt + z->data + place], offset, 8);
    return {};
  }
  std::string values;
  if (!z)
    for (bool full : {sizeFull, compressedFull})
      if (full) appendLe(values, kMax32, 8);
  appendLe(values, offset, 8);
  size_t grow = values.size();
  if (z) {
    if (z->length + grow > kMax16) return Fail(Error("zip: extra field too long"));
    putLe(&r[extraAt + z->data - 2], z->length + grow, 2);
    r.insert(extraAt + z->data + place, values);
  } else {
    std::string block;
    appendLe(block, kZip64Id, 2);
    appendLe(block, values.size(), 2);
    block += values;
    grow = block.size();
    // First in the field, where no malformed block before it hides it.
    r.insert(extraAt, block);
  }
  if (extraLen + grow > kMax16) return Fail(Error("zip: extra field too long"));
  putLe(&r[30], extraLen + grow, 2);
  putLe(&r[42], kMax32, 4);
  return {};
}

}  // namespace

struct ZipWriter::Impl {
  int fd = -1;
  std::string buf;      // bytes not yet written, from bufAt on
  uint64_t bufAt = 0;
  uint64_t pos = 0;     // the archive's length so far
  std::vector<std::string> records;  // the central records, in the order added
  std::optional<Error> failed;  // the first write error, which every later call gives

  bool flush() {
    size_t off = 0;
    while (off < buf.size()) {
      ssize_t n = ::pwrite(fd, buf.data() + off, buf.size() - off, off_t(bufAt + off));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed = ErrnoError("write", "", errno);
        return false;
      }
      off += size_t(n);
    }
    bufAt += buf.size();
    buf.clear();
    return true;
  }
  bool write(std::string_view b) {
    if (failed) return false;
    pos += b.size();
    while (!b.empty()) {
      const size_t n = std::min(b.size(), kWriteBuffer - buf.size());
      buf.append(b.substr(0, n));
      b.remove_prefix(n);
      if (buf.size() >= kWriteBuffer && !flush()) return false;
    }
    return true;
  }
};

ZipWriter::~ZipWriter() = default;

Result<Compressed> Compress(const std::string& name, std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, kMemLevel, strategyFor(name)) != Z_OK)
    return Fail(Errorf("写入 %s: %w", name, Error("flate: out of memory")));
  ScopeExit end([&] { deflateEnd(&z); });
  Compressed c;
  int rc = Z_OK;
  const size_t n = size_t(deflateBound(&z, uLong(data.size())));
  FillString(c.data, n, [&](char* p) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.next_out = reinterpret_cast<Bytef*>(p);
    z.avail_out = uInt(n);
    size_t left = data.size();
    // zlib counts in 32 bits: hand the input over in pieces.
    do {
      const size_t piece = std::min<size_t>(left, size_t(1) << 30);
      z.avail_in = uInt(piece);
      left -= piece;
      rc = deflate(&z, left ? Z_NO_FLUSH : Z_FINISH);
    } while (rc == Z_OK && left);
    return size_t(z.total_out);
  });
  if (rc != Z_STREAM_END) return Fail(Errorf("写入 %s: %w", name, Error(Sprintf("flate: error %d", rc))));
  c.facts.crc = uint32_t(libdeflate_crc32(0, data.data(), data.size()));
  c.facts.size = data.size();
  c.facts.dosTime = dosTimeNow();
  return c;
}

Result<std::unique_ptr<ZipWriter>> ZipWriter::Create(int fd) {
  std::unique_ptr<ZipWriter> w(new ZipWriter());
  w->impl_ = std::make_unique<Impl>();
  w->impl_->fd = fd;
  w->impl_->buf.reserve(kWriteBuffer);
  return w;
}

Status ZipWriter::Add(const std::string& name, std::string_view data) {
  auto c = Compress(name, data);
  if (!c) return Fail(c.error());
  auto at = AddStored(name, c->facts, c->data);
  if (!at) return Fail(at.error());
  return {};
}

Result<uint64_t> ZipWriter::AddStored(const std::string& name, const EntryFacts& facts, std::string_view stored) {
  Impl& w = *impl_;
  if (name.size() > kMax16) return Fail(Errorf("写入 %s: %w", name, Error("zip: name too long")));
  const uint64_t header = w.pos;
  const uint64_t compressed = stored.size();
  const bool sizes64 = facts.size >= kMax32 || compressed >= kMax32;
  const bool offset64 = header >= kMax32;
  const uint16_t flag = nameFlags(name);
  const uint32_t time = facts.dosTime ? facts.dosTime : dosTimeNow();

  std::string local;
  local += kLocalSig;
  appendLe(local, sizes64 ? kVersionNeeded64 : kVersionNeeded, 2);
  appendLe(local, flag, 2);
  appendLe(local, Z_DEFLATED, 2);
  appendLe(local, time, 4);
  appendLe(local, facts.crc, 4);
  appendLe(local, sizes64 ? kMax32 : compressed, 4);
  appendLe(local, sizes64 ? kMax32 : facts.size, 4);
  appendLe(local, name.size(), 2);
  appendLe(local, sizes64 ? 20 : 0, 2);
  local += name;
  // A local ZIP64 block carries both sizes.
  if (sizes64) {
    appendLe(local, kZip64Id, 2);
    appendLe(local, 16, 2);
    appendLe(local, facts.size, 8);
    appendLe(local, compressed, 8);
  }
  if (!w.write(local) || !w.write(stored)) return Fail(Errorf("写入 %s: %w", name, *w.failed));
  const uint64_t at = header + local.size();

  std::string extra;
  for (uint64_t v : {facts.size, compressed, header})
    if (v >= kMax32) appendLe(extra, v, 8);
  if (!extra.empty()) {
    std::string head;
    appendLe(head, kZip64Id, 2);
    appendLe(head, extra.size(), 2);
    extra.insert(0, head);
  }
  std::string rec;
  rec += kCentralSig;
  appendLe(rec, kVersionMadeBy, 2);
  appendLe(rec, sizes64 || offset64 ? kVersionNeeded64 : kVersionNeeded, 2);
  appendLe(rec, flag, 2);
  appendLe(rec, Z_DEFLATED, 2);
  appendLe(rec, time, 4);
  appendLe(rec, facts.crc, 4);
  appendLe(rec, std::min<uint64_t>(compressed, kMax32), 4);
  appendLe(rec, std::min<uint64_t>(facts.size, kMax32), 4);
  appendLe(rec, name.size(), 2);
  appendLe(rec, extra.size(), 2);
  appendLe(rec, 0, 2);  // comment
  appendLe(rec, 0, 2);  // disk
  appendLe(rec, 0, 2);  // internal attributes
  appendLe(rec, kUnixMode0644, 4);
  appendLe(rec, std::min<uint64_t>(header, kMax32), 4);
  rec += name;
  rec += extra;
  w.records.push_back(std::move(rec));
  return at;
}

uint64_t ZipWriter::Position() const { return impl_->pos; }

Result<uint64_t> ZipWriter::CopyBytes(int src, uint64_t at, uint64_t length, std::optional<uint32_t> crc,
                                      const std::string& what, uint32_t* copied) {
  Impl& w = *impl_;
  const uint64_t to = w.pos;
  const Error changed("库文件在打开之后被改动过");
  uint32_t got = 0;
  std::string piece;
  for (uint64_t done = 0; done < length;) {
    const size_t n = size_t(std::min<uint64_t>(kPiece, length - done));
    if (auto st = preadUpTo(src, at + done, n, &piece); !st) return Fail(Errorf("写入 %s: %w", what, st.error()));
    if (piece.size() < n) return Fail(Errorf("写入 %s: %w", what, changed));
    got = uint32_t(libdeflate_crc32(got, piece.data(), n));
    if (!w.write(piece)) return Fail(Errorf("写入 %s: %w", what, *w.failed));
    done += n;
  }
  if (crc && got != *crc) return Fail(Errorf("写入 %s: %w", what, changed));
  if (copied) *copied = got;
  return to;
}

Result<size_t> ZipWriter::AddRecord(const std::string& record, uint64_t localHeader, const std::string& name) {
  std::string rec = record;
  if (auto st = setRecordOffset(&rec, localHeader); !st) return Fail(Errorf("写入 %s: %w", name, st.error()));
  impl_->records.push_back(std::move(rec));
  return impl_->records.size() - 1;
}

Result<uint64_t> ZipWriter::Zeros(uint64_t length, const std::string& what) {
  Impl& w = *impl_;
  const uint64_t to = w.pos;
  static const std::string zeros(kPiece, '\0');
  for (uint64_t done = 0; done < length;) {
    const size_t n = size_t(std::min<uint64_t>(kPiece, length - done));
    if (!w.write(std::string_view(zeros).substr(0, n))) return Fail(Errorf("写入 %s: %w", what, *w.failed));
    done += n;
  }
  return to;
}

size_t ZipWriter::Records() const { return impl_->records.size(); }

Status ZipWriter::Close(const std::vector<size_t>& order) {
  Impl& w = *impl_;
  std::string directory;
  if (order.empty()) {
    for (const auto& r : w.records) directory += r;
  } else {
    if (order.size() != w.records.size()) return Fail(Error("zip: directory order lists the wrong records"));
    std::vector<bool> seen(w.records.size());
    for (size_t k : order) {
      if (k >= w.records.size() || seen[k]) return Fail(Error("zip: directory order lists the wrong records"));
      seen[k] = true;
      directory += w.records[k];
    }
  }
  const uint64_t count = w.records.size();
  const uint64_t dirAt = w.pos;
  const uint64_t dirSize = directory.size();
  std::string tail;
  if (count >= kMax16 || dirSize >= kMax32 || dirAt >= kMax32) {
    const uint64_t end64At = dirAt + dirSize;
    tail += kEnd64Sig;
    appendLe(tail, kEnd64Record - 12, 8);  // the record's size after this field
    appendLe(tail, kVersionMadeBy, 2);
    appendLe(tail, kVersionNeeded64, 2);
    appendLe(tail, 0, 4);  // this disk
    appendLe(tail, 0, 4);  // the directory's disk
    appendLe(tail, count, 8);
    appendLe(tail, count, 8);
    appendLe(tail, dirSize, 8);
    appendLe(tail, dirAt, 8);
    tail += kLocator64Sig;
    appendLe(tail, 0, 4);
    appendLe(tail, end64At, 8);
    appendLe(tail, 1, 4);  // disks
  }
  tail += kEndSig;
  appendLe(tail, 0, 2);
  appendLe(tail, 0, 2);
  appendLe(tail, std::min<uint64_t>(count, kMax16), 2);
  appendLe(tail, std::min<uint64_t>(count, kMax16), 2);
  appendLe(tail, std::min<uint64_t>(dirSize, kMax32), 4);
  appendLe(tail, std::min<uint64_t>(dirAt, kMax32), 4);
  appendLe(tail, 0, 2);  // comment
  if (!w.write(directory) || !w.write(tail) || !w.flush()) return Fail(*w.failed);
  w.records.clear();
  return {};
}

}  // namespace cw::library
