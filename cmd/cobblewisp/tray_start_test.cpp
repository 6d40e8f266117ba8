// A start of the tray supervisor as a user meets it, on the test desktop
// (desktop_testing.h) with dunst on the private session bus: a library that
// does not open, settings that do not load, the page opened once it
// answers, and a display without a notification area. The balloons are read
// back from dunst.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/cobblewisp/testutil.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/base/testing.h"
#include "internal/library/library.h"
#include "internal/tray/dunst_testing.h"
#include "cmd/cobblewisp/desktop_testing.h"

namespace cw::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cw::testing::WaitFor;
using testing::ended;
using testing::freePort;
using testing::kQuitKeys;
using testing::serveChildren;
using testing::serving;
using tray::testing::Dunst;

class TrayStart : public testing::desktopTest {
 protected:
  void SetUp() override {
    desktopTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    CW_REQUIRE_PRIVATE_BUS();
    dunst_ = std::make_unique<Dunst>(dir_);
    ASSERT_TRUE(dunst_->ok()) << "dunst did not take the bus name";
  }
  void TearDown() override {
    dunst_.reset();
    desktopTest::TearDown();
  }
  // The summaries of every balloon so far.
  static std::vector<std::string> summaries() {
    std::vector<std::string> out;
    for (const auto& b : Dunst::Balloons()) out.push_back(b.Summary);
    return out;
  }
  std::unique_ptr<Dunst> dunst_;
};

// The line of text that starts with prefix, without it; "" when none.
std::string lineAfter(const std::string& text, const std::string& prefix) {
  for (const auto& l : Split(text, "\n"))
    if (l.starts_with(prefix)) return l.substr(prefix.size());
  return "";
}

TEST_F(TrayStart, ALibraryThatDoesNotOpenIsToldAndTheIconStartsTheServerAgain) {
  ASSERT_NO_FATAL_FAILURE(startTrayer());
  // A library cut short, as a copy that stopped half-way leaves it.
  fs::create_directories(fs::path(library_).parent_path());
  ASSERT_TRUE(library::New(library_, "测试库")->Save());
  const std::string whole = ReadFile(library_).value_or("");
  ASSERT_GT(whole.size(), 40u);
  ASSERT_TRUE(WriteFile(library_, whole.substr(0, whole.size() / 2)));

  const int base = freePort();
  serving s({"tray", "--port", std::to_string(base), "--config", config_, "--library", library_}, env_);
  const auto failed = Dunst::WaitBalloon("CobbleWisp 启动失败");
  ASSERT_TRUE(failed) << s.out << s.err;
  ASSERT_TRUE(s.waitFor("[tray] serve 已退出: exit status 1\n", true)) << s.err;
  // The child's own line reached the supervisor's standard error; the balloon gives its reason.
  const std::string why = lineAfter(s.err, "cobblewisp: 打开音效库失败: ");
  ASSERT_FALSE(why.empty()) << s.err;
  EXPECT_EQ(*failed, "打开音效库失败: " + why);
  EXPECT_EQ(summaries(), std::vector<std::string>{"CobbleWisp 启动失败"}) << "success was never reported";
  EXPECT_EQ(opened(), "");

  // The supervisor goes on with its icon; once the library is whole again
  // (a new one here), a click starts the server and opens its page.
  EXPECT_FALSE(ended(s.pid()));
  const unsigned long icon = dockedIcon();
  ASSERT_NE(icon, 0u) << s.err;
  fs::remove(library_);
  ASSERT_NO_FATAL_FAILURE(activate(icon));
  EXPECT_TRUE(WaitFor([&] { return opened() == openedPage(base); })) << opened() << s.err;
  ASSERT_NO_FATAL_FAILURE(choose(icon, kQuitKeys));
  EXPECT_EQ(s.finish(), 0) << s.err;
  EXPECT_NE(s.out.find("[serve] 已停止，库文件未受影响: " + library_ + "\n"), std::string::npos) << s.out;
}

TEST_F(TrayStart, SettingsThatDoNotLoadAreShownWithoutAnIcon) {
  struct tc {
    const char* name;
    std::string settings, says;  // says: a part of the error
  } cases[] = {
      {"not JSON", "{\"recall\": ", "config.json"},
      {"refused", "{\"overlay\":{\"size\":8}}", "overlay.size 太小（8），至少 16 个像素"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFile(config_, c.settings));
    const auto r = testing::RunProgram({"--config", config_, "--no-open"}, env_);
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string text = lineAfter(r.err, "cobblewisp: ");
    EXPECT_NE(text.find(c.says), std::string::npos) << r.err;
    // The same text as a desktop notification: a double click has no terminal.
    EXPECT_EQ(Dunst::WaitBalloon("CobbleWisp 启动失败"), std::optional<std::string>(text));
    EXPECT_EQ(opened(), "");
    dunst_.reset();  // a fresh history for the next case
    dunst_ = std::make_unique<Dunst>(dir_);
    ASSERT_TRUE(dunst_->ok());
  }
}

TEST_F(TrayStart, ThePageOpenedFromTheIconIsOpenedOnceWhenItAnswers) {
  ASSERT_NO_FATAL_FAILURE(startTrayer());
  const int base = freePort();
  serving s({"tray", "--no-serve", "--port", std::to_string(base), "--config", config_, "--library", library_}, env_);
  const unsigned long icon = dockedIcon();
  ASSERT_NE(icon, 0u) << s.err;
  // The first click starts the server; its page opens once, after it answers.
  ASSERT_NO_FATAL_FAILURE(activate(icon));
  ASSERT_TRUE(WaitFor([&] { return !opened().empty(); })) << s.err;
  EXPECT_EQ(opened(), openedPage(base));
  const auto kids = serveChildren(s.pid());
  ASSERT_EQ(kids.size(), 1u);
  const std::string cmdline = ReadFile(Sprintf("/proc/%d/cmdline", kids[0])).value_or("");
  EXPECT_EQ(cmdline.find(std::string("--open\0", 7)), std::string::npos) << "the child opens it too";
  ASSERT_TRUE(s.waitFor("[serve] 停止服务   : Ctrl+C\n")) << s.out;
  ASSERT_NO_FATAL_FAILURE(choose(icon, kQuitKeys));
  EXPECT_EQ(s.finish(), 0) << s.err;
  EXPECT_EQ(opened(), openedPage(base));
}

TEST_F(TrayStart, WithoutANotificationAreaTheBalloonSaysHowToQuitUntilTheIconDocks) {
  const int base = freePort();
  serving s({"tray", "--port", std::to_string(base), "--config", config_, "--library", library_, "--no-open"}, env_);
  const auto running = Dunst::WaitBalloon("CobbleWisp 已在运行");
  ASSERT_TRUE(running) << s.out << s.err;
  const std::string want = Sprintf(
      "识别已开始。管理界面 http://127.0.0.1:%d/ 。没有找到系统托盘，图标暂时无法显示；退出请按 Ctrl+C 或执行 kill %d。",
      base, s.pid());
  EXPECT_EQ(*running, want);
  EXPECT_TRUE(s.waitFor("[tray] " + want + "\n", true)) << s.err;

  // A notification area appears and the icon docks: the next balloon is the usual one.
  ASSERT_NO_FATAL_FAILURE(startTrayer());
  const unsigned long icon = dockedIcon();
  ASSERT_NE(icon, 0u) << s.err;
  const auto kids = serveChildren(s.pid());
  ASSERT_EQ(kids.size(), 1u);
  ASSERT_EQ(kill(kids[0], SIGKILL), 0);
  EXPECT_EQ(Dunst::WaitBalloon("CobbleWisp 启动失败"), std::optional<std::string>("serve 已退出: signal: killed"));
  ASSERT_NO_FATAL_FAILURE(choose(icon, kQuitKeys));
  EXPECT_EQ(s.finish(), 0) << s.err;
}

}  // namespace
}  // namespace cw::cmd
