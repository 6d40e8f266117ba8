#include "internal/app/library_path.h"

#include <gtest/gtest.h>

#include <filesystem>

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
  EXPECT_EQ(*resolveLibraryPath("  x/../lib.cwz "), cwd + "/lib.cwz");
  EXPECT_EQ(*resolveLibraryPath("/tmp/a/./b.cwz"), "/tmp/a/b.cwz");
  EXPECT_EQ(*resolveLibraryPath("/tmp/dir/"), "/tmp/dir");

  auto bad = resolveLibraryPath(std::string("a\0b", 3));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "库文件路径无效 \"a\\x00b\": path contains NUL byte");
}

}  // namespace
}  // namespace cw::app
