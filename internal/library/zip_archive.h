// ZIP reading and writing for the library file, on the format itself: a
// library must be read where its records really are and written back with
// entries copied byte for byte, which no ZIP library offers. The reader
// takes the central directory where it lies and checks each entry's local
// header; the stored bytes of an entry are inflated in one call into a
// buffer of the size the central directory declares (libdeflate) and
// checked against its CRC. The writer writes entries in their stored form
// (compressed here once with zlib, or copied from the archive they were
// read from) and ZIP64 records where sizes or offsets need them.
// Module-internal. A ZipReader's Locate and Read are used by one thread at
// a time; ReadStored, Verbatim, Inflate and Compress may run on any number
// of threads at once. A ZipWriter belongs to one thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace cw::library {

// What an archive records of an entry besides its stored bytes.
struct EntryFacts {
  uint32_t crc = 0;      // of the inflated content
  uint64_t size = 0;     // inflated size
  uint32_t dosTime = 0;  // MS-DOS date and time of the entry
};

// An entry of the file kept as it lies, whatever its headers, sizes or
// content say: its central record, and where its bytes start and end.
struct VerbatimEntry {
  std::string name;    // as stored
  std::string record;  // its central directory record, as stored
  uint64_t at = 0;     // its local header's offset in the file
  // Where its headers declare its stored bytes to end: the further of what
  // its local header (which a repair that scans local headers follows) and
  // its central record (which this reader follows) say, at most 2^64-1; at
  // itself where no local header is there. Bytes up to there, whatever
  // they hold, count as the entry's to either reader.
  uint64_t declaredEnd = 0;
};

// s resized to n bytes that fill(p) writes, without clearing them first;
// fill returns how many of the n it wrote, which s keeps. (GCC 12's
// resize_and_overwrite may hand its callback more than n as the size.)
template <class Fill>
void FillString(std::string& s, size_t n, Fill fill) {
  s.resize_and_overwrite(n, [&](char* p, size_t) { return std::min(n, size_t(fill(p))); });
}

class ZipReader {
 public:
  struct EntryInfo {
    std::string name;             // as stored
    uint64_t record = 0;          // where its central directory record starts in the file
    uint64_t recordLength = 0;    // the record's bytes: fixed part, name, extra field, comment
    uint64_t localHeader = 0;     // where its local header starts in the file (bytes before the archive counted)
    uint64_t posInZipDirectory = 0;
    uint64_t compressedSize = 0;  // ZIP64 fields applied
    uint64_t size = 0;
    uint16_t method = 0;
    uint16_t flag = 0;
    uint32_t crc = 0;
    uint32_t dosTime = 0;
  };

  // Reads the central directory of a ZIP archive of the given size held by
  // fd (which stays the caller's and must outlive the reader); entries are
  // read from the file when asked for. The directory is read where it lies:
  // it ends at the end record (or the ZIP64 end record) and is as long as
  // that declares. An offset in the end record that disagrees with that
  // place is bytes before the archive when the entries lie shifted by as
  // much (as a self-extracting archive has them), and otherwise a damaged
  // field, read past with a warning. So are end record counts that
  // disagree (entries on this disk, entries in all) where the directory,
  // read to its declared size, holds what one of them says or more than
  // both. A file without an end record is refused: "文件末尾的中央目录缺失
  // （文件可能不完整）". A damaged directory or end record, an archive split
  // over disks, and a directory that lies before every entry it records are
  // refused with ErrDamaged() as the cause and a text that names the record,
  // its offset and what in it is wrong:
  // "中央目录第 <k> 个记录（偏移 <n>）的签名不对".
  static Result<std::unique_ptr<ZipReader>> Open(int fd, int64_t size);
  static const Error& ErrDamaged();
  ~ZipReader();

  // Every record of the central directory, in its order. A directory with
  // fewer records than its end record counts is no archive:
  // "中央目录里只有 <n> 个条目，结尾记录记有 <m> 个".
  const std::vector<EntryInfo>& Entries() const { return entries_; }
  // The number of entries the end record counts; fewer than Entries() holds
  // when it is damaged.
  uint64_t DeclaredCount() const { return declaredCount_; }
  // What opening read past (a damaged directory offset), as warnings.
  const std::vector<std::string>& Warnings() const { return warnings_; }
  // Where the central directory starts in the file.
  uint64_t DirectoryStart() const;

  // Where an entry's stored bytes lie, once it passed the checks of opening
  // it: not encrypted, stored or Deflate, a local header that agrees with
  // the central directory, and no stored byte that another entry located
  // before holds (central directory records that share their data would let
  // a small file be read as many large entries). The bytes end at the
  // central directory at most. A local header may name the entry otherwise
  // than its central record (in as many bytes): the entry is located, and
  // the local name is handed on for the caller to judge which is right.
  // Failures read "打开 <name>: <cause>".
  struct Located {
    uint64_t start = 0;
    uint64_t length = 0;    // the declared compressed size, within the file
    std::string localName;  // the local header's name where it differs from the central one, else empty
  };
  Result<Located> Locate(const EntryInfo& e);
  // Where Locate found e, if it did.
  std::optional<Located> Found(const EntryInfo& e) const;
  // The offsets of the local headers that the records name before the
  // directory, ascending, each once.
  std::vector<uint64_t> LocalHeaders() const;
  // The CRC of length bytes of the file from at.
  Result<uint32_t> Crc(uint64_t at, uint64_t length) const;

  // The stored bytes of a located entry, read into scratch.
  Result<std::string_view> ReadStored(const EntryInfo& e, const Located& at, std::string* scratch) const;

  // The whole inflated entry; more than limit bytes is an error. Failures
  // read "打开 <name>: <cause>" or "读取 <name>: <cause>"; *openFailed tells
  // which step failed. With at, where the entry lies and its stored bytes
  // (in *stored) are left there too.
  Result<std::string> Read(const EntryInfo& e, int64_t limit, bool* openFailed = nullptr, Located* at = nullptr,
                     std::string* stored = nullptr);

  // The entry as it lies in the file, for a copy byte for byte whatever its
  // headers, sizes or content say: its central record, and what its local
  // header declares (only that is read). Fails, naming the entry, only when
  // its local header lies outside the archive's entries:
  // "条目 <name> 的数据不在文件里（本地头位置 <n>）".
  Result<VerbatimEntry> Verbatim(const EntryInfo& e) const;

 private:
  ZipReader() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<EntryInfo> entries_;
  uint64_t declaredCount_ = 0;
  std::vector<std::string> warnings_;
};

// Inflates an entry's stored bytes into out (resized to the declared size)
// and checks that they fill it exactly, that the stream fills the declared
// compressed size exactly, and that they match the CRC. Failures read
// "读取 <name>: <cause>". Any thread.
Status Inflate(const ZipReader::EntryInfo& e, std::string_view stored, std::string* out);
// "读取 <name>: 解压后超过上限 <limit> 字节" when the declared size is above limit.
Status CheckLimit(const ZipReader::EntryInfo& e, int64_t limit);

// New content compressed for the entry of the given name, with its facts;
// the entry's time is the current UTC time. Documents (names ending in
// ".json") get full matching, pictures and PCM samples run-length matching,
// which gains them as much at several times the speed. Any thread.
struct Compressed {
  std::string data;
  EntryFacts facts;
};
Result<Compressed> Compress(const std::string& name, std::string_view data);
class ZipWriter {
 public:
  // Starts an archive on fd (an empty file the caller keeps and closes).
  static Result<std::unique_ptr<ZipWriter>> Create(int fd);
  ~ZipWriter();

  // One entry of new content, compressed now; failures read "写入 <name>: <cause>".
  Status Add(const std::string& name, std::string_view data);
  // One entry from its stored bytes, with this writer's attributes (a
  // regular file of mode 0644 made on Unix) and the entry's own time.
  // Returns where the stored bytes start in the archive.
  Result<uint64_t> AddStored(const std::string& name, const EntryFacts& facts, std::string_view stored);
  // Where the next byte written lands.
  uint64_t Position() const;
  // length bytes of src from at, copied as they are and checked against
  // their CRC where one is given; returns where they land, and their CRC in
  // *copied. Failures read "写入 <what>: <cause>"; bytes that are no longer
  // the ones read: "库文件在打开之后被改动过".
  Result<uint64_t> CopyBytes(int src, uint64_t at, uint64_t length, std::optional<uint32_t> crc,
                             const std::string& what, uint32_t* copied = nullptr);
  // A central record as stored but for where its local header now lies (in
  // a ZIP64 field where the offset needs one); returns its number among the
  // records added.
  Result<size_t> AddRecord(const std::string& record, uint64_t localHeader, const std::string& name);
  // length zero bytes; returns where they land. Failures read "写入 <what>: <cause>".
  Result<uint64_t> Zeros(uint64_t length, const std::string& what);
  // The records added so far.
  size_t Records() const;
  // Writes the central directory, its records in the order given (every
  // record's number once; none: the order added), and flushes the
  // buffered bytes to fd.
  Status Close(const std::vector<size_t>& order = {});

 private:
  ZipWriter() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cw::library
