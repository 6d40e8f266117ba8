// ZIP archives made and read byte for byte, for the library tests: the
// little-endian fields, a writer of hand-made entries whose records may lie,
// and a reader of the records a file's bytes hold. Neither uses the code
// under test, so that they can judge what it writes.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace cw::library::testing {

// ---- little-endian fields ----

inline void appendLe(std::string& s, uint64_t v, int n) {
  for (int i = 0; i < n; i++) s.push_back(char((v >> (8 * i)) & 0xFF));
}
inline void putLe(std::string& s, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; i++) s[at + size_t(i)] = char((v >> (8 * i)) & 0xFF);
}
inline uint64_t getLe(std::string_view s, size_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = v << 8 | uint8_t(s[at + size_t(i)]);
  return v;
}
inline uint32_t crcOf(std::string_view b) {
  return uint32_t(crc32(0, reinterpret_cast<const Bytef*>(b.data()), uInt(b.size())));
}

// ---- writing ----

// A Deflate stream; by default of stored blocks, which no compressor of
// the library makes, so that a copy of it is told from a new compression.
inline std::string deflated(const std::string& content, int level = Z_NO_COMPRESSION) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, uLong(content.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  z.avail_in = uInt(content.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A ZIP64 extra block of the given 8-byte values.
inline std::string zip64Block(const std::vector<uint64_t>& values) {
  std::string b;
  appendLe(b, 1, 2), appendLe(b, 8 * values.size(), 2);
  for (uint64_t v : values) appendLe(b, v, 8);
  return b;
}

// One entry of a hand-made archive: its stored bytes and what its records
// declare, each field as given or as the stored bytes make it (an entry
// stored as it is), so that a test can make any of them lie.
struct RawRecord {
  std::string name = {};
  std::string stored = {};
  uint16_t method = 0;
  uint32_t crc = crcOf(stored);  // of the content, in both headers
  uint64_t size = stored.size();  // the content's size, in both headers
  uint32_t dosTime = 0x2A210000;  // 2001-01-01 00:00:00
  uint16_t flag = 0;              // general purpose flags, in both headers
  std::optional<uint32_t> localCrc = {};           // default: crc
  std::optional<uint16_t> localNameLen = {};       // default: the name's length
  std::optional<uint32_t> centralSize = {};        // the central record's 32-bit size field; default: size
  std::optional<uint32_t> centralCompressed = {};  // its compressed size field; default: the stored bytes'
  std::optional<uint64_t> centralOffset = {};      // its local header offset field; default: where the header lies
  std::string centralExtra = {};                   // its extra field
  std::optional<uint64_t> localAt = {};            // a record for the local header there, writing none
  // A ZIP64 block after the local name, with both sizes. Writers make two
  // forms: the 32-bit size fields full (0xFFFFFFFF), or holding the real
  // sizes beside the block (Python's zipfile before 3.11.4 with force_zip64).
  enum class Zip64 { None, FullFields, RealFields } localZip64 = Zip64::None;
};

// A Deflate entry whose records tell the truth about content.
inline RawRecord record(const std::string& name, const std::string& content, int level = Z_NO_COMPRESSION) {
  return {.name = name, .stored = deflated(content, level), .method = 8, .crc = crcOf(content), .size = content.size()};
}

// The local header of an entry and its stored bytes.
inline std::string localPart(const RawRecord& r) {
  const bool zip64 = r.localZip64 != RawRecord::Zip64::None;
  const std::string extra = zip64 ? zip64Block({r.size, r.stored.size()}) : "";
  const bool full = r.localZip64 == RawRecord::Zip64::FullFields;
  std::string b = "PK\x03\x04";
  appendLe(b, zip64 ? 45 : 20, 2), appendLe(b, r.flag, 2), appendLe(b, r.method, 2), appendLe(b, r.dosTime, 4);
  appendLe(b, r.localCrc.value_or(r.crc), 4);
  appendLe(b, full ? 0xFFFFFFFF : r.stored.size(), 4), appendLe(b, full ? 0xFFFFFFFF : r.size, 4);
  appendLe(b, r.localNameLen.value_or(uint16_t(r.name.size())), 2), appendLe(b, extra.size(), 2);
  return b + r.name + extra + r.stored;
}

// Its central record, for a local header at offset, as a file of mode 0644
// made on Unix.
inline std::string centralRecord(const RawRecord& r, uint64_t offset, std::string_view comment = "") {
  std::string b = "PK\x01\x02";
  appendLe(b, 0x314, 2), appendLe(b, 20, 2), appendLe(b, r.flag, 2), appendLe(b, r.method, 2);
  appendLe(b, r.dosTime, 4), appendLe(b, r.crc, 4);
  appendLe(b, r.centralCompressed.value_or(uint32_t(r.stored.size())), 4);
  appendLe(b, r.centralSize.value_or(uint32_t(r.size)), 4), appendLe(b, r.name.size(), 2);
  appendLe(b, r.centralExtra.size(), 2), appendLe(b, comment.size(), 2), appendLe(b, 0, 2), appendLe(b, 0, 2);
  appendLe(b, 0x81A40000u, 4), appendLe(b, r.centralOffset.value_or(offset), 4);
  return b + r.name + r.centralExtra + std::string(comment);
}

inline std::string endRecord(uint64_t count, uint64_t size, uint64_t offset, std::string_view comment = "") {
  std::string b = "PK\x05\x06";
  appendLe(b, 0, 4), appendLe(b, count, 2), appendLe(b, count, 2), appendLe(b, size, 4), appendLe(b, offset, 4);
  appendLe(b, comment.size(), 2);
  return b + std::string(comment);
}

struct Built {
  std::string zip;
  std::vector<uint64_t> at;  // each entry's local header
  uint64_t dirAt = 0;
};

// The entries one after the other, their records in the given order
// (default: theirs), and the end record.
inline Built build(const std::vector<RawRecord>& rs, std::vector<size_t> order = {}) {
  Built b;
  for (const auto& r : rs) {
    b.at.push_back(r.localAt.value_or(b.zip.size()));
    if (!r.localAt) b.zip += localPart(r);
  }
  if (order.empty())
    for (size_t i = 0; i < rs.size(); i++) order.push_back(i);
  b.dirAt = b.zip.size();
  std::string dir;
  for (size_t i : order) dir += centralRecord(rs[i], b.at[i]);
  b.zip += dir + endRecord(rs.size(), dir.size(), b.dirAt);
  return b;
}

inline void writeRawArchive(const std::string& file, const std::vector<RawRecord>& rs) {
  std::ofstream(file, std::ios::binary) << build(rs).zip;
}

// ---- reading ----

// A central record of an archive and its entry, as the file's bytes have
// them (an archive without ZIP64 end records, as small ones are).
struct FileRecord {
  std::string name;
  size_t record = 0;    // where the central record lies
  std::string central;  // its bytes
  uint16_t madeBy = 0, flag = 0, method = 0;
  uint32_t dosTime = 0, crc = 0, attr = 0;
  uint64_t compressed = 0, size = 0;  // ZIP64 values where the fields are full
  size_t header = 0;  // where its local header lies (bytes before the archive counted)
  size_t data = 0;    // where its stored bytes start, by that header (0: no local header there)
  // Its stored bytes as the central record declares them, as far as they
  // lie before the directory.
  std::string stored;
  // The entry byte for byte: its central record less the offset of its
  // local header, then its bytes from the local header up to the next
  // entry's or the directory.
  std::string whole;
};

// The records in directory order, found from the end record where the
// directory's size puts it.
inline std::vector<FileRecord> recordsIn(const std::string& b) {
  std::vector<FileRecord> out;
  const size_t end = b.rfind(std::string_view("PK\x05\x06", 4));
  EXPECT_NE(end, std::string::npos) << "no end record";
  if (end == std::string::npos || end + 22 > b.size() || getLe(b, end + 12, 4) > end) return out;
  const size_t dir = end - size_t(getLe(b, end + 12, 4)), offset = size_t(getLe(b, end + 16, 4));
  // Bytes before the archive shift every local header by as much.
  size_t shift = dir > offset ? dir - offset : 0;
  for (size_t at = dir; at + 46 <= end && b.compare(at, 4, "PK\x01\x02") == 0;) {
    FileRecord r;
    r.record = at;
    const size_t nameLen = getLe(b, at + 28, 2), extraLen = getLe(b, at + 30, 2), commentLen = getLe(b, at + 32, 2);
    r.central = b.substr(at, 46 + nameLen + extraLen + commentLen);
    r.name = r.central.substr(46, nameLen);
    r.madeBy = uint16_t(getLe(r.central, 4, 2)), r.flag = uint16_t(getLe(r.central, 8, 2));
    r.method = uint16_t(getLe(r.central, 10, 2)), r.dosTime = uint32_t(getLe(r.central, 12, 4));
    r.crc = uint32_t(getLe(r.central, 16, 4)), r.attr = uint32_t(getLe(r.central, 38, 4));
    r.compressed = getLe(r.central, 20, 4), r.size = getLe(r.central, 24, 4);
    uint64_t header = getLe(r.central, 42, 4);
    const std::string_view extra = std::string_view(r.central).substr(46 + nameLen, extraLen);
    for (size_t x = 0; x + 4 <= extra.size(); x += 4 + getLe(extra, x + 2, 2)) {
      if (getLe(extra, x, 2) != 1) continue;
      size_t v = x + 4;
      for (uint64_t* f : {&r.size, &r.compressed, &header})
        if (*f == 0xFFFFFFFF && v + 8 <= extra.size()) *f = getLe(extra, v, 8), v += 8;
      break;
    }
    r.header = size_t(header);
    out.push_back(std::move(r));
    at += out.back().central.size();
  }
  if (shift && !out.empty() && (out[0].header + shift + 4 > b.size() || b.compare(out[0].header + shift, 4, "PK\x03\x04") != 0))
    shift = 0;
  std::vector<size_t> headers{dir};
  for (auto& r : out) headers.push_back(r.header += shift);
  std::sort(headers.begin(), headers.end());
  for (auto& r : out) {
    if (r.header + 30 <= dir && b.compare(r.header, 4, "PK\x03\x04") == 0)
      r.data = r.header + 30 + getLe(b, r.header + 26, 2) + getLe(b, r.header + 28, 2);
    if (r.data && r.data < dir) r.stored = b.substr(r.data, size_t(std::min<uint64_t>(r.compressed, dir - r.data)));
    const size_t next = r.header < dir ? *std::upper_bound(headers.begin(), headers.end(), r.header) : r.header;
    std::string record = r.central;
    record.replace(42, 4, 4, '\0');
    r.whole = record + b.substr(std::min(r.header, b.size()), next - r.header);
  }
  return out;
}

inline std::vector<FileRecord> recordsOf(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return recordsIn(bytes);
}

// The records by name (of a name twice, the last in the directory).
inline std::map<std::string, FileRecord> byName(std::vector<FileRecord> rs) {
  std::map<std::string, FileRecord> out;
  for (auto& r : rs) out[r.name] = std::move(r);
  return out;
}

// Whether an entry's bytes in a saved file (its whole) are the ones it had
// before: the same, or followed by zeros where the save wrote as such the
// bytes of other entries that its headers declare as its own.
inline bool keptAsItWas(const std::string& before, const std::string& now) {
  return now.starts_with(before) &&
         std::all_of(now.begin() + ptrdiff_t(before.size()), now.end(), [](char c) { return c == '\0'; });
}

}  // namespace cw::library::testing
