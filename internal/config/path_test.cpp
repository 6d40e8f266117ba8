/*
 * Checks the choice of settings file and candidate directory by handing the inner "...From"
 * functions an executable path and a working directory of the test's making. The working directory
 * travels as a Result, so a plain string stands for a known directory and Fail(...) for a process
 * that cannot tell its own. Most checks compare a whole PathInfo or a full error text, so a new
 * field or a reworded message shows up here. Two tests go through the real process instead, and
 * one of them writes a settings file beside the test program for a moment.
 */
#include "internal/config/path.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/testing.h"
#include "internal/config/path_internal.h"

namespace cw::config {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  ::cw::testing::TempDir dir{"cw-cfgpath"};
  // Initialised from dir, so it must stay declared after it.
  const std::string path = dir.Path();
  std::string file(const std::string& name) const { return dir.File(name); }
};

TEST(ConfigPath, CleanJoinDir) {
  const std::pair<const char*, const char*> clean[] = {
      {"", "."},          {"/", "/"},          {"//a//b/", "/a/b"}, {"/a/./b/../c/", "/a/c"},
      {"/../x", "/x"},    {"a/../../b", "../b"}, {"./a/.", "a"},     {"a/b/..", "a"},
  };
  // In "/a/./b/../c/" the "." is dropped, ".." cancels b and the last separator goes, leaving
  // "/a/c". A ".." above the root vanishes, but "a/../../b" keeps one, because a relative path may
  // really climb above its start.
  for (const auto& [in, want] : clean) EXPECT_EQ(cleanPath(in), want) << in;
  EXPECT_EQ(joinPath("/srv/app", "data/candidates"), "/srv/app/data/candidates");
  // The joined text is cleaned as well: "/srv/app/../x" becomes "/srv/x".
  EXPECT_EQ(joinPath("/srv/app", "../x"), "/srv/x");
  EXPECT_EQ(dirOf("/srv/app/config.json"), "/srv/app");
  EXPECT_EQ(dirOf("/config.json"), "/");
  EXPECT_EQ(dirOf("config.json"), ".");
}

TEST(ConfigPath, ProbeLeavesNothingBehind) {
  TempDir dir;
  EXPECT_TRUE(isWritableDir(dir.path));
  // An empty directory after the call shows that the probe file was removed again.
  EXPECT_TRUE(fs::is_empty(dir.path));
  ASSERT_TRUE(WriteFile(dir.file("plain"), "x"));
  EXPECT_FALSE(isWritableDir(dir.file("plain")));  // not a directory
  EXPECT_FALSE(isWritableDir(dir.file("missing")));
  EXPECT_FALSE(isWritableDir(""));
}

TEST(ConfigPath, BesideTheExecutableWhenItsDirectoryTakesAProbe) {
  TempDir exeDir, cwd;
  auto info = resolvePathFrom(exeDir.file("cobblewisp"), cwd.path);
  ASSERT_TRUE(info) << info.error().Text();
  // The executable itself is never created; only its directory is probed. Exists is false because
  // no config.json has been written yet, while Writable is already true.
  EXPECT_EQ(*info, (PathInfo{exeDir.file("config.json"), "exe", exeDir.path, cwd.path, false, true}));

  ASSERT_TRUE(WriteFile(exeDir.file("config.json"), "{}"));
  info = resolvePathFrom(exeDir.file("cobblewisp"), cwd.path);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->Exists);
}

// The settings file in use is described as itself: the default location
// when that is the file, otherwise the named file with source "flag".
TEST(ConfigPath, DescribesTheFileInUse) {
  TempDir exeDir, cwd, other;
  const std::string exe = exeDir.file("cobblewisp");
  ASSERT_TRUE(WriteFile(other.file("mine.json"), "{}"));
  // sub must exist for the "sub/../sub/x.json" case below, where Writable is expected true
  // although x.json itself is absent.
  ASSERT_TRUE(fs::create_directory(cwd.file("sub")));
  const PathInfo def{exeDir.file("config.json"), "exe", exeDir.path, cwd.path, false, true};
  struct Case {
    std::string path;
    PathInfo want;
  } cases[] = {
      {"", def},
      {"  ", def},
      {exeDir.file("config.json"), def},
      {exeDir.path + "//./config.json", def},  // the default file, spelt another way
      {other.file("mine.json"), {other.file("mine.json"), "flag", exeDir.path, cwd.path, true, true}},
      {"sub/../sub/x.json", {cwd.file("sub/x.json"), "flag", exeDir.path, cwd.path, false, true}},
      {other.file("missing/x.json"), {other.file("missing/x.json"), "flag", exeDir.path, cwd.path, false, false}},
  };
  for (const auto& c : cases) {
    auto info = describePathFrom(c.path, exe, cwd.path);
    ASSERT_TRUE(info) << c.path << ": " << info.error().Text();
    EXPECT_EQ(*info, c.want) << c.path;
  }
  // A named file needs neither the default location nor a working directory.
  auto named = describePathFrom(other.file("mine.json"), "", Fail("getcwd: gone"));
  ASSERT_TRUE(named) << named.error().Text();
  // Unknown directories come back as empty strings, while Exists and Writable are still found out
  // for the named file.
  EXPECT_EQ(*named, (PathInfo{other.file("mine.json"), "flag", "", "", true, true}));
}

TEST(ConfigPath, WorkingDirectoryOtherwise) {
  TempDir cwd;
  // A directory that does not exist fails the probe just as a locked one would, and does so even
  // for root, whom permission bits would not stop.
  const std::string lockedExe = cwd.file("no-such-dir/cobblewisp");
  auto info = resolvePathFrom(lockedExe, cwd.path);
  ASSERT_TRUE(info) << info.error().Text();
  // ExeDir still reports the directory that was passed over.
  EXPECT_EQ(*info, (PathInfo{cwd.file("config.json"), "cwd", cwd.file("no-such-dir"), cwd.path, false, true}));

  // Chosen even when the working directory cannot be written either.
  info = resolvePathFrom(lockedExe, cwd.file("gone"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Source, "cwd");
  EXPECT_EQ(info->Path, cwd.file("gone/config.json"));
  EXPECT_FALSE(info->Writable);

  info = resolvePathFrom("", cwd.path);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Source, "cwd");
  EXPECT_EQ(info->ExeDir, "");

  info = resolvePathFrom("", Fail("getcwd: gone"));
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Text(), "无法确定配置文件路径：既拿不到 exe 目录也拿不到当前目录");
}

TEST(ConfigPath, RealProcess) {
  auto info = ResolvePath();
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->ExeDir, dirOf(ExecutablePath()));
  EXPECT_EQ(fs::path(info->Path).filename(), "config.json");
  auto path = DefaultPath();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, info->Path);
}

TEST(ConfigPath, LoadDefaultReadsTheResolvedFile) {
  auto path = DefaultPath();
  ASSERT_TRUE(path) << path.error().Text();
  // The test writes to the real default location and deletes the file afterwards, so it must
  // refuse to run over a file that is already there.
  ASSERT_FALSE(fs::exists(*path)) << "a stray settings file beside the test program";
  ASSERT_TRUE(WriteFile(*path, R"({"profile":"beside the program"})"));
  auto loaded = LoadDefault();
  // Removed before the assertions, since a failing ASSERT returns at once and the file left behind
  // would trip the check above on the next run.
  fs::remove(*path);
  ASSERT_FALSE(loaded.Err) << loaded.Err->Text();
  EXPECT_EQ(loaded.Info.Path, *path);
  EXPECT_TRUE(loaded.Info.Exists);
  ASSERT_TRUE(loaded.Settings);
  EXPECT_EQ(loaded.Settings->Profile, "beside the program");
}

// A file that cannot be loaded still says which file it was.
TEST(ConfigPath, LoadDefaultTellsWhereAFailedLoadLooked) {
  TempDir exeDir, cwd;
  const std::string exe = exeDir.file("cobblewisp");
  ASSERT_TRUE(WriteFile(exeDir.file("config.json"), R"({"hotkeys":{"recallLabel":"F99"}})"));
  auto bad = loadDefaultFrom(exe, cwd.path);
  ASSERT_TRUE(bad.Err);
  // Only the prefix naming the file is fixed; the reason after it is left open.
  EXPECT_TRUE(bad.Err->Text().starts_with("配置文件 " + exeDir.file("config.json") + " 不合法: ")) << bad.Err->Text();
  EXPECT_FALSE(bad.Settings);
  EXPECT_EQ(bad.Info.Path, exeDir.file("config.json"));
  EXPECT_EQ(bad.Info.Source, "exe");
  EXPECT_TRUE(bad.Info.Exists);
  EXPECT_EQ(bad.Info.Cwd, cwd.path);

  auto nowhere = loadDefaultFrom("", Fail("getcwd: gone"));
  ASSERT_TRUE(nowhere.Err);
  EXPECT_EQ(nowhere.Err->Text(), "无法确定配置文件路径：既拿不到 exe 目录也拿不到当前目录");
  EXPECT_EQ(nowhere.Info, PathInfo{});
  EXPECT_FALSE(nowhere.Settings);
}

TEST(ConfigRecallDir, Resolution) {
  TempDir exeDir, cwd;
  const std::string exe = exeDir.file("cobblewisp");
  const std::string lockedExe = cwd.file("no-such-dir/cobblewisp");

  // The blanks around the value are trimmed before the path is judged absolute and cleaned;
  // neither base directory enters the result.
  EXPECT_EQ(resolveRecallDirFrom("  /var//lib/./cw/../cands/ ", exe, cwd.path).value(), "/var/lib/cands");
  EXPECT_EQ(resolveRecallDirFrom("", exe, cwd.path).value(), exeDir.file("data/candidates"));
  EXPECT_EQ(resolveRecallDirFrom(" \t", lockedExe, cwd.path).value(), cwd.file("data/candidates"));
  EXPECT_EQ(resolveRecallDirFrom("mine/./c", "", cwd.path).value(), cwd.file("mine/c"));

  auto dir = resolveRecallDirFrom("mine", lockedExe, Fail("getcwd: gone"));
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Text(), "无法确定候选项目录（既拿不到 exe 目录也拿不到当前目录）: getcwd: gone");

  // The explicit length 8 keeps the NUL and the "b" after it; built from the literal alone, the
  // string would end at "/tmp/a" and be accepted as a path.
  dir = resolveRecallDirFrom(std::string("/tmp/a\0b", 8), exe, cwd.path);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Text(), "recall.dir 含非法字符");
  EXPECT_TRUE(fs::is_empty(exeDir.path));  // the probe left nothing
}

}  // namespace
}  // namespace cw::config
