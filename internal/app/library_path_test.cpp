/*
 * Checks the path rules in two rounds. The first feeds in plain text that needs no files: blank,
 * relative, unclean and NUL-bearing paths. The second lays out real files and symbolic links in a
 * temporary directory and runs a table of names through the same call, then a loop of links that
 * has to fail.
 */
#include "internal/app/library_path.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/testing.h"
#include "internal/library/library.h"

namespace cw::app {
namespace {

TEST(ResolveLibraryPath, BlankGivesTheDefaultAndOthersBecomeAbsolute) {
  auto def = library::DefaultPath();
  ASSERT_TRUE(def);
  auto blank = resolveLibraryPath(" \t ");
  ASSERT_TRUE(blank) << blank.error().Text();
  EXPECT_EQ(*blank, *def);
  EXPECT_TRUE(std::filesystem::path(*blank).is_absolute());

  const std::string cwd = std::filesystem::current_path().string();
  // The spaces are trimmed first, then "x/.." cancels as text, so no folder x has to exist.
  EXPECT_EQ(*resolveLibraryPath("  x/../lib.cwz "), cwd + "/lib.cwz");
  EXPECT_EQ(*resolveLibraryPath("/tmp/a/./b.cwz"), "/tmp/a/b.cwz");
  EXPECT_EQ(*resolveLibraryPath("/tmp/dir/"), "/tmp/dir");

  // The explicit length keeps the NUL inside the string; built from the bare literal it would end
  // after "a" and pass as a valid name.
  auto bad = resolveLibraryPath(std::string("a\0b", 3));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "库文件路径无效 \"a\\x00b\": path contains NUL byte");
}

class ResolveLibraryPathLinks : public cw::testing::TempDirTest {};

TEST_F(ResolveLibraryPathLinks, AFinalLinkIsFollowedToTheFileItLeadsTo) {
  namespace fs = std::filesystem;
  fs::create_directories(dir.File("disk/sub"));
  fs::create_directories(dir.File("home"));
  ASSERT_TRUE(WriteFile(dir.File("disk/real.cwz"), "x"));
  fs::create_symlink(dir.File("disk/real.cwz"), dir.File("home/abs.cwz"));
  fs::create_symlink("../disk/real.cwz", dir.File("home/rel.cwz"));
  // Takes two hops: chain.cwz leads to home/abs.cwz, and that leads to disk/real.cwz.
  fs::create_symlink("abs.cwz", dir.File("home/chain.cwz"));
  fs::create_symlink(dir.File("disk/new.cwz"), dir.File("home/dangling.cwz"));
  // A folder reached through a link: the ".." of a link inside it is the
  // real folder's parent.
  fs::create_directory_symlink(dir.File("disk/sub"), dir.File("home/subdir"));
  // Reached as home/subdir/up.cwz, its folder is first resolved to disk/sub, so ".." is disk.
  // Cancelling the parts as text would give home/real.cwz instead.
  fs::create_symlink("../real.cwz", dir.File("disk/sub/up.cwz"));
  fs::create_symlink("loop-b.cwz", dir.File("home/loop-a.cwz"));
  fs::create_symlink("loop-a.cwz", dir.File("home/loop-b.cwz"));
  struct tc {
    const char* given;
    std::string want;
  } cases[] = {
      {"home/abs.cwz", dir.File("disk/real.cwz")},
      {"home/rel.cwz", dir.File("disk/real.cwz")},
      {"home/chain.cwz", dir.File("disk/real.cwz")},
      {"home/dangling.cwz", dir.File("disk/new.cwz")},  // made there by the first save
      {"home/subdir/up.cwz", dir.File("disk/real.cwz")},
      // Only the final name is followed: a linked folder stays as given.
      {"home/subdir/plain.cwz", dir.File("home/subdir/plain.cwz")},
      {"disk/real.cwz", dir.File("disk/real.cwz")},
  };
  for (const auto& c : cases) {
    auto got = resolveLibraryPath(dir.File(c.given));
    ASSERT_TRUE(got) << c.given << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.given;
  }
  auto loop = resolveLibraryPath(dir.File("home/loop-a.cwz"));
  ASSERT_FALSE(loop);
  // The match stops after "lstat ", so it does not depend on which of the two links the hop count
  // ended on.
  EXPECT_TRUE(loop.error().Text().starts_with("库文件路径无效 \"" + dir.File("home/loop-a.cwz") + "\": lstat "))
      << loop.error().Text();
  EXPECT_TRUE(loop.error().Text().ends_with(": too many levels of symbolic links")) << loop.error().Text();
}

}  // namespace
}  // namespace cw::app
