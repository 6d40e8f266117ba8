// Helpers shared by the library tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/testing.h"
#include "internal/library/library.h"
#include "internal/draw/codec.h"
#include "internal/library/zip_archive.h"

namespace cw::library::testing {

namespace fs = std::filesystem;

// The shared temporary-directory fixture, with the names these tests use.
class TempDirTest : public cw::testing::TempDirTest {
 protected:
  std::string path(const std::string& name) const { return dir.File(name); }
  std::vector<std::string> listDir(const std::string& d) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  const std::string dir_ = dir.Path();
};

// A store's warnings as "<item>: <message>", or the message alone.
inline std::vector<std::string> warningTexts(const Store& st) {
  std::vector<std::string> out;
  for (const auto& w : st.Warnings()) out.push_back(w.Item.empty() ? w.Message : w.Item + ": " + w.Message);
  return out;
}

// A canonical 16-bit 48 kHz mono WAV with the given samples.
inline std::string wavBytes(const std::vector<int16_t>& samples) {
  auto le32 = [](std::string& s, uint32_t v) {
    for (int i = 0; i < 4; i++) s.push_back(char((v >> (8 * i)) & 0xFF));
  };
  auto le16 = [](std::string& s, uint16_t v) {
    s.push_back(char(v & 0xFF));
    s.push_back(char(v >> 8));
  };
  std::string s = "RIFF";
  le32(s, uint32_t(36 + samples.size() * 2));
  s += "WAVEfmt ";
  le32(s, 16);
  le16(s, 1);
  le16(s, 1);
  le32(s, 48000);
  le32(s, 96000);
  le16(s, 2);
  le16(s, 16);
  s += "data";
  le32(s, uint32_t(samples.size() * 2));
  for (int16_t v : samples) le16(s, uint16_t(v));
  return s;
}

// A PNG of w x h whose pixel (x, y) is fill(x, y).
template <class F>
std::string pngBytes(int w, int h, F fill) {
  draw::Image r(w, h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      auto c = fill(x, y);
      std::copy(c.begin(), c.end(), r.at(x, y));
    }
  auto png = draw::EncodePNG(r);
  EXPECT_TRUE(png);
  return png ? *png : std::string();
}

inline std::string solidPNG(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
  return pngBytes(w, h, [&](int, int) { return std::array<uint8_t, 4>{r, g, b, a}; });
}

inline draw::Image decodeOrDie(const std::string& png) {
  auto p = draw::DecodePicture(png, int64_t(1) << 30);
  EXPECT_TRUE(p) << (p ? "" : p.error().Text());
  return p ? p->image : draw::Image();
}

// Entry names and contents of an archive.
struct ArchiveEntry {
  std::string name;
  std::string data;
  uint16_t method;
};
inline std::vector<ArchiveEntry> readArchive(const std::string& file) {
  std::vector<ArchiveEntry> out;
  int fd = ::open(file.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0) << file;
  if (fd < 0) return out;
  struct stat sb {};
  ::fstat(fd, &sb);
  auto zr = ZipReader::Open(fd, sb.st_size);
  EXPECT_TRUE(zr);
  if (zr) {
    for (const auto& e : (*zr)->Entries()) {
      auto b = (*zr)->Read(e, int64_t(1) << 30);
      EXPECT_TRUE(b) << e.name;
      out.push_back({e.name, b ? *b : std::string(), e.method});
    }
  }
  ::close(fd);
  return out;
}

// Writes an archive of the given entries, in order.
inline void writeArchive(const std::string& file, const std::vector<std::pair<std::string, std::string>>& entries) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  auto zw = ZipWriter::Create(fd);
  ASSERT_TRUE(zw);
  for (const auto& [n, d] : entries) ASSERT_TRUE((*zw)->Add(n, d));
  ASSERT_TRUE((*zw)->Close());
  ::close(fd);
}

inline std::vector<std::string> names(const std::vector<ArchiveEntry>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.name);
  return out;
}

inline int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// A regression input kept under testdata/, copied to name.
inline std::string testdataCopy(const std::string& file, const std::string& name) {
  std::string dst = name;
  fs::copy_file(std::string(CW_TESTDATA_DIR) + "/" + file, dst, fs::copy_options::overwrite_existing);
  fs::permissions(dst, fs::perms::owner_read | fs::perms::owner_write);
  return dst;
}

// An entry of a hand-made archive: its stored bytes and what its records
// declare (method, CRC, inflated size), so that a test can make them lie.
struct RawRecord {
  std::string name;
  std::string stored;
  uint16_t method = 8;
  uint32_t crc = 0;
  uint32_t size = 0;
  uint32_t dosTime = 0x2A210000;  // 2001-01-01 00:00:00
  uint16_t flag = 0;              // general purpose flags, in both headers
  std::string centralExtra = {};  // the central record's extra field
  std::optional<uint32_t> centralCompressed = {};  // its compressed size field; default: the stored bytes'
};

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

// A Deflate entry whose records tell the truth about content.
inline RawRecord record(const std::string& name, const std::string& content, int level = Z_NO_COMPRESSION) {
  return {name, deflated(content, level), 8,
          uint32_t(crc32(0, reinterpret_cast<const Bytef*>(content.data()), uInt(content.size()))),
          uint32_t(content.size()), 0x2A210000, 0};
}

// Writes the records as an archive, in order, each with its local header,
// as files of mode 0644 made on Unix.
inline void writeRawArchive(const std::string& file, const std::vector<RawRecord>& recs) {
  auto le = [](std::string& s, uint64_t v, int n) {
    for (int i = 0; i < n; i++) s.push_back(char((v >> (8 * i)) & 0xFF));
  };
  std::string body, cd;
  for (const auto& r : recs) {
    const size_t at = body.size();
    body += "PK\x03\x04";
    le(body, 20, 2), le(body, r.flag, 2), le(body, r.method, 2), le(body, r.dosTime, 4), le(body, r.crc, 4);
    le(body, r.stored.size(), 4), le(body, r.size, 4), le(body, r.name.size(), 2), le(body, 0, 2);
    body += r.name + r.stored;
    cd += "PK\x01\x02";
    le(cd, 0x314, 2), le(cd, 20, 2), le(cd, r.flag, 2), le(cd, r.method, 2), le(cd, r.dosTime, 4), le(cd, r.crc, 4);
    le(cd, r.centralCompressed.value_or(uint32_t(r.stored.size())), 4), le(cd, r.size, 4), le(cd, r.name.size(), 2);
    le(cd, r.centralExtra.size(), 2), le(cd, 0, 2), le(cd, 0, 2), le(cd, 0, 2), le(cd, 0x81A40000u, 4), le(cd, at, 4);
    cd += r.name + r.centralExtra;
  }
  std::string end = "PK\x05\x06";
  le(end, 0, 4), le(end, recs.size(), 2), le(end, recs.size(), 2), le(end, cd.size(), 4);
  le(end, body.size(), 4), le(end, 0, 2);
  std::ofstream(file, std::ios::binary) << body << cd << end;
}

// Writes bytes over file at offset at, in place and within its length, as a
// program that keeps a file's times does: its device, inode, size and
// modification time stay, so that only its content tells it changed.
inline void overwriteKeepingTime(const std::string& file, off_t at, const std::string& bytes) {
  struct stat sb {};
  ASSERT_EQ(::stat(file.c_str(), &sb), 0);
  ASSERT_LE(at + off_t(bytes.size()), sb.st_size);
  const int fd = ::open(file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), ssize_t(bytes.size()));
  ::close(fd);
  const struct timespec times[2] = {sb.st_atim, sb.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

}  // namespace cw::library::testing
