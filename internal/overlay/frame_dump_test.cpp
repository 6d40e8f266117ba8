/*
 * Checks the pixel conversion on hand-made bytes and the dump on real files in a temporary
 * directory. The Write tests pass small buffers of one repeated byte and read the files back, so
 * the byte value tells which frame a file holds. One frameDump keeps its peak across calls, so the
 * order of the Write calls matters.
 */
#include "internal/overlay/frame_dump.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/draw/test_util.h"

namespace cw::overlay {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct tempDir {
  ::cw::testing::TempDir tmp{"cw-dump"};
  // Initialized from tmp, so it has to stay declared after it.
  const fs::path dir{tmp.Path()};
};

TEST(FrameDumpTest, PixelsBecomeBGRAAndClearPixelsZero) {
  draw::Image img(3, 1);
  const uint8_t px[] = {10, 20, 30, 40, /**/ 50, 60, 70, 0, /**/ 1, 2, 3, 255};
  std::copy(std::begin(px), std::end(px), img.pix.begin());
  std::vector<uint8_t> out;
  EXPECT_EQ(toBGRA(img, out), 255);
  EXPECT_EQ(out, (std::vector<uint8_t>{30, 20, 10, 40, 0, 0, 0, 0, 3, 2, 1, 255}));
}

TEST(FrameDumpTest, OnlyFramesBrighterThanAlpha40AreWritten) {
  tempDir t;
  frameDump d;
  d.Prefix = (t.dir / "f").string();
  const std::vector<uint8_t> a(16, 7), b(16, 9);
  // Alpha 40 is the last value refused and 41 the first accepted. The refused frame must not raise
  // PeakAlpha either, or the next call, with the same 500000, would write no peak files.
  d.Write(a, 2, 2, 40, 3, 500000);
  EXPECT_FALSE(fs::exists(t.dir / "f.bgra"));
  EXPECT_FALSE(fs::exists(t.dir / "f.peak.txt"));

  d.Write(a, 2, 2, 41, 4, 500000);
  EXPECT_EQ(slurp(t.dir / "f.bgra"), std::string(16, char(7)));
  EXPECT_EQ(slurp(t.dir / "f.peak.bgra"), std::string(16, char(7)));
  EXPECT_EQ(slurp(t.dir / "f.peak.txt"), "size=2x2 maxAlpha=41 frame=4 windowAlpha=0.5000\n");
  const auto rw_r__r__ = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  // The process umask may take bits away from 0644, so only extra bits count as an error.
  EXPECT_EQ(fs::status(t.dir / "f.bgra").permissions() & ~rw_r__r__, fs::perms::none);

  // Not above the peak: only the frame file changes.
  d.Write(b, 2, 2, 200, 5, 500000);
  EXPECT_EQ(slurp(t.dir / "f.bgra"), std::string(16, char(9)));
  EXPECT_EQ(slurp(t.dir / "f.peak.bgra"), std::string(16, char(7)));
  d.Write(b, 2, 2, 200, 6, 850000);
  EXPECT_EQ(slurp(t.dir / "f.peak.bgra"), std::string(16, char(9)));
  EXPECT_EQ(slurp(t.dir / "f.peak.txt"), "size=2x2 maxAlpha=200 frame=6 windowAlpha=0.8500\n");
  EXPECT_EQ(d.PeakAlpha.load(), 850000);
}

TEST(FrameDumpTest, NoPrefixWritesNothing) {
  // An empty prefix would name ".bgra" in the working directory.
  tempDir t;
  // The working directory belongs to the whole process, so it is put back before t goes out of
  // scope.
  const fs::path old = fs::current_path();
  fs::current_path(t.dir);
  frameDump d;
  d.Write(std::vector<uint8_t>(4, 255), 1, 1, 255, 0, 1000000);
  EXPECT_TRUE(fs::is_empty(t.dir));
  fs::current_path(old);
}

TEST(FrameDumpTest, ASymbolicLinkAtTheDumpNameIsNotFollowed) {
  tempDir t;
  const fs::path victim = t.dir / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, t.dir / "f.bgra");
  fs::create_symlink(victim, t.dir / "f.peak.txt");
  frameDump d;
  d.Prefix = (t.dir / "f").string();
  d.Write(std::vector<uint8_t>(4, 255), 1, 1, 255, 0, 1000000);
  // Both links lead to the same file, so a write through either one would change its text.
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_TRUE(fs::is_symlink(t.dir / "f.bgra"));
  EXPECT_EQ(slurp(t.dir / "f.peak.bgra"), std::string(4, char(255))) << "the other files are written";
}

}  // namespace
}  // namespace cw::overlay
