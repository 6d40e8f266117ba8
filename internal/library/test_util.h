// Helpers shared by the library tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <optional>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/testing.h"
#include "internal/library/library.h"
#include "internal/draw/codec.h"
#include "internal/library/zip_archive.h"
#include "internal/library/zip_test_util.h"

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
  std::string s = "RIFF";
  appendLe(s, 36 + samples.size() * 2, 4);
  s += "WAVEfmt ";
  appendLe(s, 16, 4), appendLe(s, 1, 2), appendLe(s, 1, 2), appendLe(s, 48000, 4), appendLe(s, 96000, 4);
  appendLe(s, 2, 2), appendLe(s, 16, 2);
  s += "data";
  appendLe(s, samples.size() * 2, 4);
  for (int16_t v : samples) appendLe(s, uint16_t(v), 2);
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

// One item of a fixture library.
struct FixtureItem {
  std::string id;
  size_t samples = 2;
  bool hint = false;  // one display hint, with a picture
};

// A library of the given items saved by the store at file: item k named
// "item <id>", with an 8x8 icon of its own colour and its samples, each a
// WAV that no other sample has (noiseFrames frames of noise, which no
// compressor shrinks, or four frames) and a record that says where it came
// from, when it was added and how it is trimmed. Returns the file's bytes.
inline std::string fixtureLibrary(const std::string& file, const std::vector<FixtureItem>& items,
                                  size_t noiseFrames = 0) {
  auto st = New(file, "lib");
  uint32_t seed = 1;
  for (size_t k = 0; k < items.size(); k++) {
    Item it;
    it.ID = items[k].id;
    it.Name = "item " + items[k].id;
    if (items[k].hint) it.DisplayHints = {{"2x2", "h", ""}};
    std::vector<Bytes> wavs;
    for (size_t n = 1; n <= items[k].samples; n++) {
      Sample s;
      s.Origin.FileName = Sprintf("%s-%d.flac", items[k].id, n);
      s.AddedAt = SysTime(std::chrono::seconds(1700000000 + n));
      s.OffsetS = 0.25 * double(n);
      s.LenS = 1.5;
      it.Samples.push_back(s);
      std::vector<int16_t> frames = {int16_t(k + 1), int16_t(n), 2, 3};
      if (noiseFrames) {
        frames.resize(noiseFrames);
        for (auto& v : frames) v = int16_t((seed = seed * 1103515245u + 12345u) >> 16);
      }
      wavs.push_back(wavBytes(frames));
    }
    EXPECT_TRUE(st->AddItem(&it, solidPNG(8, 8, uint8_t(40 + k), 0, 0), wavs));
    if (items[k].hint) {
      EXPECT_TRUE(st->SetHintIcons(it.ID, {solidPNG(4, 4, 9, 9, uint8_t(k))}));
    }
  }
  EXPECT_TRUE(st->Save());
  return ReadFile(file).value_or("");
}

// The archive at file written anew as another program would: every entry
// a Deflate stream of stored blocks with an old time, in the same order;
// change, given each entry's record, may make it lie.
inline void rewriteByHand(const std::string& file, const std::function<void(RawRecord&)>& change = {}) {
  std::vector<RawRecord> recs;
  for (const auto& e : readArchive(file)) {
    recs.push_back(record(e.name, e.data));
    if (change) change(recs.back());
  }
  writeRawArchive(file, recs);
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
