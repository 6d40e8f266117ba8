// The serve host and the tray supervisor on the test runner's desktop
// (desktop_testing.h), with a notification area from the start. The serve host's overlay and
// icon with the quit from its menu; the supervisor without arguments
// (icon, page, quit); a supervisor killed with SIGKILL taking its child
// along; a server of ours already answering on the base port reused and
// opened from the menu.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>

#include "cmd/cobblewisp/port_testing.h"
#include "cmd/cobblewisp/server_child.h"
#include "cmd/cobblewisp/testutil.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/testing.h"
#include "internal/http/listener.h"
#include "internal/http/testing.h"
#include "cmd/cobblewisp/desktop_testing.h"

namespace cw::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cw::testing::WaitFor;
using testing::serving;

using testing::bannerPort;
using testing::childrenOf;
using testing::ended;
using testing::freePort;
using testing::serveChildren;
using testing::kQuitKeys;
using testing::answersAsOurs;
using testing::portListening;

// A notification area from the start.
class DesktopCommand : public testing::desktopTest {
 protected:
  void SetUp() override {
    desktopTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    startTrayer();
  }
};

TEST_F(DesktopCommand, ServeWithTheOverlayAndItsOwnIconEndsFromTheMenu) {
  const int port = freePort();
  serving s({"serve", "--overlay", "--tray", "--port", std::to_string(port), "--config", config_, "--library",
             library_},
            env_);
  ASSERT_TRUE(s.waitFor("[serve] 托盘图标   : 已创建（左键打开管理界面，右键菜单，含退出）\n")) << s.out << s.err;
  EXPECT_TRUE(std::regex_search(s.out, std::regex(R"(\[serve\] 悬浮窗     : 已开启 \d+x\d+ @ \(-?\d+,-?\d+\)，画布 300×108\n)")))
      << s.out;
  EXPECT_NE(s.out.find("[serve] 悬浮窗热键 : F9（X11 XGrabKey 成功）\n"), std::string::npos) << s.out;
  EXPECT_TRUE(s.waitFor("[serve] 悬浮窗已创建: 类名 CobbleWispOverlay_", true)) << s.err;

  // The server drives the overlay it was given.
  http::testing::Client c(port);
  auto overlayVisible = [&]() -> std::optional<bool> {
    auto r = c.Do("GET", "/api/overlay");
    if (!r || r->status != 200) return std::nullopt;
    auto v = json::Parse(r->body);
    const json::Value* state = v ? v->Find("state") : nullptr;
    const json::Value* cls = state ? state->Find("className") : nullptr;
    if (!cls || !cls->AsString().starts_with("CobbleWispOverlay_")) return std::nullopt;
    const json::Value* vis = v->Find("visible");
    return vis ? std::optional<bool>(vis->AsBool()) : std::nullopt;
  };
  EXPECT_EQ(overlayVisible(), std::optional<bool>(true));

  const unsigned long icon = dockedIcon();
  ASSERT_NE(icon, 0u) << "the icon did not dock in trayer";
  // Command 2 (the third entry) hides the overlay of this process.
  ASSERT_NO_FATAL_FAILURE(choose(icon, "Down Down Down Return"));
  EXPECT_TRUE(WaitFor([&] { return overlayVisible() == std::optional<bool>(false); }, 5s));
  // Command 1 opens the page; quit then ends the host as an interrupt does.
  ASSERT_NO_FATAL_FAILURE(choose(icon, "Down Return"));
  ASSERT_TRUE(WaitFor([&] { return opened() == openedPage(port); }, 5s)) << opened();
  ASSERT_NO_FATAL_FAILURE(choose(icon, kQuitKeys));
  EXPECT_EQ(s.finish(), 0) << s.err;
  EXPECT_NE(s.out.find("\n[serve] 收到退出信号，正在关闭…\n[serve] 已停止，库文件未受影响: " + library_ + "\n"),
            std::string::npos)
      << s.out;
}

TEST_F(DesktopCommand, WithoutArgumentsTheIconShowsAndThePageIsServed) {
  // Beside its own copy of the program: the settings and the library are
  // looked for in the executable's directory.
  const std::string exe = dir_ + "/cobblewisp";
  std::error_code ec;
  fs::create_hard_link(CW_EXE, exe, ec);
  if (ec) fs::copy_file(CW_EXE, exe);
  ASSERT_TRUE(WriteFile(dir_ + "/config.json", "{\"recall\":{\"enabled\":false}}"));
  const bool adopted = answersAsOurs(8765);  // a server of ours on the default port is reused

  std::vector<std::string> env = env_;
  serving s(std::vector<std::string>{}, env, exe);
  const unsigned long icon = dockedIcon();
  ASSERT_NE(icon, 0u) << "the icon did not dock in trayer\n" << s.out << s.err;
  int port = 8765;
  if (!adopted) {
    ASSERT_TRUE(s.waitFor("[serve] 停止服务   : Ctrl+C\n")) << s.out << s.err;
    port = bannerPort(s.out);
    EXPECT_GE(port, 8765);
    EXPECT_NE(s.out.find("[serve] 库文件     : " + dir_ + "/data/library.cwz\n"), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("[serve] 配置文件   : " + dir_ + "/config.json（来源 flag）\n"), std::string::npos) << s.out;
    // The page is opened once, when it answers.
    EXPECT_TRUE(WaitFor([&] { return opened() == openedPage(port); }, 5s)) << opened();
  }
  http::testing::Client c(port);
  auto page = c.Do("GET", "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<html"), std::string::npos);

  ASSERT_NO_FATAL_FAILURE(choose(icon, kQuitKeys));
  EXPECT_EQ(s.finish(), 0) << s.out << s.err;
  if (!adopted) {
    EXPECT_NE(s.out.find("[serve] 已停止，库文件未受影响: "), std::string::npos) << s.out;
    EXPECT_EQ(s.err.find("[tray] serve 已退出"), std::string::npos) << s.err;
    EXPECT_FALSE(portListening(port));
  }
}

TEST_F(DesktopCommand, ASupervisorKilledTakesItsChildAlong) {
  const int base = freePort();
  serving s({"tray", "--port", std::to_string(base), "--config", config_, "--library", library_, "--no-open"}, env_);
  ASSERT_TRUE(s.waitFor("[serve] 停止服务   : Ctrl+C\n")) << s.out << s.err;
  EXPECT_EQ(bannerPort(s.out), base);
  // serve --overlay --port <base> --strict-port --config ... --library ..., without --open.
  const auto kids = childrenOf(s.pid());
  ASSERT_EQ(kids.size(), 1u);
  const pid_t child = kids[0];
  const std::string cmdline = ReadFile(Sprintf("/proc/%d/cmdline", child)).value_or("");
  EXPECT_EQ(cmdline.substr(cmdline.find('\0') + 1),
            Join({"serve", "--overlay", "--port", std::to_string(base), "--strict-port", "--config", config_,
                  "--library", library_, ""},
                 std::string(1, '\0')));

  EXPECT_EQ(s.stop(SIGKILL), -1);
  EXPECT_TRUE(WaitFor([&] { return ended(child); }, 1s)) << "the child outlived its supervisor";
  EXPECT_TRUE(WaitFor([&] { return !portListening(base); }, 1s));
  EXPECT_EQ(opened(), "");
}

TEST_F(DesktopCommand, AServerOfOursOnTheBasePortIsReusedAndOpenedFromTheMenu) {
  // A serve host started by hand.
  const int base = freePort();
  serving byHand({"serve", "--port", std::to_string(base), "--config", config_, "--library", library_}, env_);
  ASSERT_TRUE(byHand.waitFor("[serve] 停止服务   : Ctrl+C\n")) << byHand.out << byHand.err;
  serving s({"tray", "--port", std::to_string(base), "--config", config_, "--library", library_}, env_);
  const unsigned long icon = dockedIcon();
  ASSERT_NE(icon, 0u) << s.out << s.err;
  // The menu opens the page of the server found there.
  ASSERT_NO_FATAL_FAILURE(choose(icon, "Down Return"));
  ASSERT_TRUE(WaitFor([&] { return opened() == openedPage(base); }, 5s)) << opened();
  EXPECT_TRUE(serveChildren(s.pid()).empty()) << "a child was started beside the server on the base port";
  ASSERT_NO_FATAL_FAILURE(choose(icon, kQuitKeys));
  EXPECT_EQ(s.finish(), 0) << s.err;
  EXPECT_EQ(s.out.find("[serve]"), std::string::npos) << s.out;
  // The server found running is left as it is.
  EXPECT_TRUE(answersAsOurs(base));
  EXPECT_EQ(byHand.stop(SIGINT), 0) << byHand.err;
}

}  // namespace
}  // namespace cw::cmd
