// ZIP reading and writing for the library file. minizip reads the records
// of the central directory (all that lie within the offset and size its end
// record declares) and checks each entry's local header; the stored bytes
// of an entry are then inflated in one call into a buffer of the size the
// central directory declares (libdeflate), and checked against its CRC. The writer
// (minizip) writes entries in their stored form: compressed here once, or
// copied from the archive they were read from.
// Module-internal. A ZipReader's Locate, Read and ReadRaw are used by one
// thread at a time; ReadStored, Inflate and Compress may run on any number
// of threads at once. A ZipWriter belongs to one thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/library/library.h"
#include "internal/library/store_internal.h"

namespace cw::library {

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
    std::string name;  // as stored
    uint64_t offsetInCentralDir = 0;
    uint64_t posInZipDirectory = 0;
    uint64_t compressedSize = 0;
    uint64_t size = 0;
    uint16_t method = 0;
    uint16_t flag = 0;
    uint32_t crc = 0;
    uint32_t dosTime = 0;
  };

  // Reads the central directory of a ZIP archive of the given size held by
  // fd (which stays the caller's and must outlive the reader); entries are
  // read from the file when asked for.
  static Result<std::unique_ptr<ZipReader>> Open(int fd, int64_t size);
  ~ZipReader();

  // Every record of the central directory, within its declared offset and
  // size. A directory with fewer records than its end record counts is no
  // archive: "中央目录里只有 <n> 个条目，结尾记录记有 <m> 个".
  const std::vector<EntryInfo>& Entries() const { return entries_; }
  // The number of entries the end record counts; fewer than Entries() holds
  // when it is damaged.
  uint64_t DeclaredCount() const { return declaredCount_; }

  // Where an entry's stored bytes lie, once it passed the checks of opening
  // it: not encrypted, stored or Deflate, a local header that agrees with
  // the central directory, and no stored byte that another entry located
  // before holds (central directory records that share their data would let
  // a small file be read as many large entries). The bytes end at the
  // central directory at most. Failures read "打开 <name>: <cause>".
  struct Located {
    uint64_t start = 0;
    uint64_t length = 0;  // the declared compressed size, within the file
  };
  Result<Located> Locate(const EntryInfo& e);
  // The stored bytes of a located entry, read into scratch.
  Result<std::string_view> ReadStored(const EntryInfo& e, const Located& at, std::string* scratch) const;

  // The whole inflated entry; more than limit bytes is an error. Failures
  // read "打开 <name>: <cause>" or "读取 <name>: <cause>"; *openFailed tells
  // which step failed. With at, where the entry lies and its stored bytes
  // (in *stored) are left there too.
  Result<Bytes> Read(const EntryInfo& e, int64_t limit, bool* openFailed = nullptr, Located* at = nullptr,
                     std::string* stored = nullptr);
  // The entry as stored (compressed bytes, flags, extra fields, time), for
  // copying it unchanged; more than limit stored bytes is an error.
  Result<RawEntry> ReadRaw(const EntryInfo& e, int64_t limit);

 private:
  ZipReader() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<EntryInfo> entries_;
  uint64_t declaredCount_ = 0;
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
  Bytes data;
  EntryFacts facts;
};
Result<Compressed> Compress(const std::string& name, std::string_view data);
// New content as an entry to copy, compressed, with the attributes and
// flags a ZipWriter gives its own entries and the given time; without
// stored bytes when the content cannot be compressed. Any thread.
RawEntry CompressedEntry(const std::string& name, std::string_view data, uint32_t dosTime);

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
  // An entry copied unchanged from another archive.
  Status AddRaw(const RawEntry& e);
  // Writes the central directory and flushes the buffered bytes to fd.
  Status Close();

 private:
  ZipWriter() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cw::library
