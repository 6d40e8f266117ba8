// OpenURL with a stand-in xdg-open first on PATH: the target arrives as its
// one argument, untouched by any shell, in a session of its own; a failing
// or missing xdg-open is reported.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "internal/base/files.h"
#include "internal/base/testing.h"
#include "internal/tray/tray.h"

namespace cw::tray {
namespace {

using cw::testing::TempDirTest;

class OpenURLTest : public TempDirTest {
 protected:
  // An xdg-open that writes its arguments, one a line, then its session id
  // and process id, and ends with status.
  void fakeOpener(int status) {
    bin = dir.Path() + "/bin";
    ASSERT_TRUE(MkdirAll(bin));
    const std::string script = "#!/bin/sh\n"
                               "out=" + dir.Path() + "/seen\n"
                               "printf '%s\\n' \"$#\" \"$@\" >\"$out.tmp\"\n"
                               "set -- $(cat /proc/$$/stat)\n"
                               "echo \"$6 $1\" >>\"$out.tmp\"\n"
                               "mv \"$out.tmp\" \"$out\"\n"
                               "exit " + std::to_string(status) + "\n";
    ASSERT_TRUE(WriteFile(bin + "/xdg-open", script));
    std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
    pathEnv.emplace("PATH", bin + ":/usr/bin:/bin");
  }
  std::vector<std::string> seen() {
    std::ifstream in(dir.Path() + "/seen");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  std::string bin;
  std::optional<cw::testing::ScopedEnv> pathEnv;
};

TEST_F(OpenURLTest, TheTargetIsTheOneArgumentInASessionOfItsOwn) {
  fakeOpener(0);
  for (std::string target : {std::string("http://127.0.0.1:8765/"), std::string("/tmp/候选 项目/a b"),
                             "http://x/?a=1&b=$(touch " + dir.Path() + "/pwned)`id`;|"}) {
    SCOPED_TRACE(target);
    std::filesystem::remove(dir.Path() + "/seen");
    ASSERT_TRUE(OpenURL(target));
    auto lines = seen();
    ASSERT_EQ(lines.size(), 3u) << "it ran to its end before OpenURL returned";
    EXPECT_EQ(lines[0], "1");
    EXPECT_EQ(lines[1], target);
    std::istringstream ids(lines[2]);
    long sid = 0, pid = 0;
    ids >> sid >> pid;
    EXPECT_EQ(sid, pid) << "the opener leads a session of its own";
    EXPECT_NE(sid, long(getsid(0)));
  }
  EXPECT_FALSE(FileExists(dir.Path() + "/pwned")) << "no shell read the target";
}

TEST_F(OpenURLTest, FailuresNameTheTarget) {
  EXPECT_EQ(OpenURL("").error().Text(), "空路径");
  EXPECT_EQ(OpenURL(std::string("a\0b", 3)).error().Text(),
            std::string("xdg-open(a") + '\0' + "b) 失败: 路径含有 NUL 字符");

  fakeOpener(3);
  EXPECT_EQ(OpenURL("http://127.0.0.1:1/").error().Text(), "xdg-open(http://127.0.0.1:1/) 失败: 退出状态 3");

  cw::testing::ScopedEnv none("PATH", dir.Path() + "/nowhere");
  EXPECT_EQ(OpenURL("/tmp").error().Text(), "xdg-open(/tmp) 失败: No such file or directory");
}

}  // namespace
}  // namespace cw::tray
