// ZIP reading and writing for the library file (minizip over an open file
// descriptor). The reader reads entries on demand by random access; the
// writer adds Deflate entries with mode 0644 and the current UTC time.
// Module-internal; each object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/library/library.h"

namespace cw::library {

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
  };

  // Reads the central directory of a ZIP archive of the given size held by
  // fd (which stays the caller's and must outlive the reader).
  static Result<std::unique_ptr<ZipReader>> Open(int fd, int64_t size);
  ~ZipReader();

  const std::vector<EntryInfo>& Entries() const { return entries_; }
  // The whole inflated entry; more than limit bytes is an error. Failures
  // read "打开 <name>: <cause>" or "读取 <name>: <cause>"; *openFailed tells
  // which step failed.
  Result<Bytes> Read(const EntryInfo& e, int64_t limit, bool* openFailed = nullptr);
  // The entry as stored (compressed bytes, flags, extra fields, time), for
  // copying it unchanged; more than limit stored bytes is an error.
  Result<Store::RawEntry> ReadRaw(const EntryInfo& e, int64_t limit);
  // Both reads refuse an entry whose stored bytes overlap those of another
  // entry already read: central directory records that share their data
  // would let a small file be read as many large entries.

 private:
  ZipReader() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<EntryInfo> entries_;
};

class ZipWriter {
 public:
  // Starts an archive on fd (an empty file the caller keeps and closes).
  static Result<std::unique_ptr<ZipWriter>> Create(int fd);
  ~ZipWriter();

  // One Deflate entry; failures read "写入 <name>: <cause>".
  Status Add(const std::string& name, std::string_view data);
  // An entry copied unchanged from another archive.
  Status AddRaw(const Store::RawEntry& e);
  // Writes the central directory and flushes the buffered bytes to fd.
  Status Close();

 private:
  ZipWriter() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cw::library
