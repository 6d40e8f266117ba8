// The commands of the two tray menus, the serve host's and the
// supervisor's, with stand-ins for the desktop: what each command opens,
// which balloon it shows, what it warns about, and the quit.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/cobblewisp/port_testing.h"
#include "cmd/cobblewisp/serve_tray.h"
#include "cmd/cobblewisp/tray_desk.h"
#include "cmd/cobblewisp/tray_supervisor.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/testing.h"
#include "internal/http/listener.h"

namespace cw::cmd {
namespace {

// What a menu asked of the desktop, in order: "open <target>",
// "balloon <title>|<text>", "warn <line>", "quit".
struct deskLog {
  std::mutex mu;
  std::vector<std::string> got;
  bool openFails = false;
  bool docked = true;
  void add(std::string s) {
    std::lock_guard lk(mu);
    got.push_back(std::move(s));
  }
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return std::exchange(got, {});
  }
  trayDesk desk() {
    trayDesk d;
    d.open = [this](std::string_view t) -> Status {
      add("open " + std::string(t));
      if (openFails) return Fail("boom");
      return {};
    };
    d.balloon = [this](std::string_view title, std::string_view text) {
      add("balloon " + std::string(title) + "|" + std::string(text));
    };
    d.warn = [this](std::string_view line) { add("warn " + std::string(line)); };
    d.docked = [this] { return docked; };
    return d;
  }
};

using lines = std::vector<std::string>;

// How a failure balloon ends while the icon can try again.
const std::string kRetry = "双击托盘图标，或在右键菜单里选“打开管理界面”，即可重试。";

TEST(TrayMenu, ToggleKeyText) {
  for (auto [in, want] : {std::pair{"", "F9"}, {"none", "F9"}, {"NoNe", "F9"}, {"Ctrl+F10", "Ctrl+F10"}})
    EXPECT_EQ(toggleKeyText(in), want) << in;
}

TEST(TrayMenu, TheServeHostsCommands) {
  struct tc {
    const char* name;
    std::string candidates, key;
    bool openFails;
    std::vector<tray::Action> actions;
    lines want;
    int quits;
  } cases[] = {
      {"open panel and live status", "/c", "F9", false, {1, 4}, {"open http://127.0.0.1:8770/", "open http://127.0.0.1:8770/"}, 0},
      {"overlay key without an overlay", "/c", "", false, {2}, {"balloon 显示 / 隐藏悬浮窗|按 F9 切换（本进程没有创建悬浮窗）"}, 0},
      {"named overlay key", "/c", "Shift+F7", false, {2}, {"balloon 显示 / 隐藏悬浮窗|按 Shift+F7 切换（本进程没有创建悬浮窗）"}, 0},
      {"candidates", "/c", "F9", false, {3}, {"open /c"}, 0},
      {"no candidates directory", "", "F9", false, {3}, {"balloon 候选项目录|候选项目录不可用（config 里 recall.dir 为空？）"}, 0},
      {"data directory", "/c", "F9", false, {5}, {"open /d"}, 0},
      {"failures", "/c", "F9", true, {1, 3, 5},
       {"open http://127.0.0.1:8770/", "warn [serve] 打开管理界面失败: boom\n", "open /c",
        "warn [serve] 打开候选项目录失败: boom\n", "open /d", "warn [serve] 打开数据目录失败: boom\n"}, 0},
      {"quit counts once", "/c", "F9", false, {6, 6}, {}, 1},
      {"unknown commands", "/c", "F9", false, {0, 7, -1}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deskLog log;
    log.openFails = c.openFails;
    int quits = 0;
    trayOptions o;
    o.PanelURL = "http://127.0.0.1:8770/";
    o.DataDir = "/d";
    o.CandidatesDir = c.candidates;
    o.OverlayKey = c.key;
    serveTrayMenu m(o, log.desk(), [&] { quits++; });
    for (tray::Action a : c.actions) m.action(a);
    EXPECT_EQ(log.take(), c.want);
    EXPECT_EQ(quits, c.quits);
  }
  deskLog log;
  trayOptions o;
  o.PanelURL = "http://127.0.0.1:8770/";
  serveTrayMenu m(o, log.desk(), [] {});
  m.activate();
  EXPECT_EQ(log.take(), lines{"open http://127.0.0.1:8770/"});
}

class SupervisorMenu : public cw::testing::TempDirTest {};

TEST_F(SupervisorMenu, Commands) {
  // A server of ours already answering on the base port stands for the
  // child; the first opening of the panel adopts it, and says so.
  testing::ourServer held(dir.File("config.json"), dir.File("lib.cwz"), 0);
  ASSERT_NE(held.port(), 0);
  const std::string page = Sprintf("http://127.0.0.1:%d/", held.port());
  const std::string adopted = "balloon CobbleWisp 已在运行|点管理界面「实时打分」页的「开始」即开始识别。管理界面 " + page + " ，右键托盘图标可退出。";
  struct tc {
    const char* name;
    std::string recallDir, key;
    bool openFails;
    std::vector<tray::Action> actions;
    lines want;
    int quits;
  } cases[] = {
      {"open panel and live status", "/r", "F9", false, {1, 4}, {adopted, "open " + page, "open " + page}, 0},
      {"overlay key", "/r", "none", false, {2}, {"balloon 显示 / 隐藏悬浮窗|按 F9 切换（游戏里也可以按）"}, 0},
      {"named overlay key", "/r", "Alt+F2", false, {2}, {"balloon 显示 / 隐藏悬浮窗|按 Alt+F2 切换（游戏里也可以按）"}, 0},
      {"candidates", "/r//c/", "F9", false, {3}, {"open /r/c"}, 0},
      {"candidates directory refused", std::string("/r\0x", 4), "F9", false, {3},
       {"warn [tray] 候选项目录不可用: recall.dir 含非法字符\n"}, 0},
      {"data directory", "/r", "F9", false, {5}, {"open /d"}, 0},
      {"failures", "/r", "F9", true, {1, 3, 5},
       {adopted, "open " + page, "warn [tray] 打开管理界面失败: boom\n", "open /r", "warn [tray] 打开候选项目录失败: boom\n",
        "open /d", "warn [tray] 打开数据目录失败: boom\n"}, 0},
      {"quit", "/r", "F9", false, {6}, {}, 1},
      {"unknown commands", "/r", "F9", false, {0, 8}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deskLog log;
    log.openFails = c.openFails;
    int quits = 0;
    serverChild child("/nonexistent/cobblewisp", held.port(), held.config(), held.library());
    supervisorMenu m(child, c.key, c.recallDir, "/d", log.desk(), [&] { quits++; });
    for (tray::Action a : c.actions) m.action(a);
    EXPECT_EQ(log.take(), c.want);
    EXPECT_EQ(quits, c.quits);
    EXPECT_FALSE(child.child());
  }
}

TEST(TrayMenu, TheSupervisorsPanelStartsTheServerWhenNothingAnswers) {
  int silent = 0;
  {
    auto l = http::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l);
    silent = l->Port();
  }
  deskLog log;
  serverChild child("/nonexistent/cobblewisp", silent, "", "");
  supervisorMenu m(child, "F9", "/r", "/d", log.desk(), [] {});
  m.activate();
  const std::string why = "启动 serve 失败: fork/exec /nonexistent/cobblewisp: No such file or directory";
  // The supervisor goes on after a click that failed: the next one tries again.
  EXPECT_EQ(log.take(), (lines{"balloon CobbleWisp 启动失败|" + why + "\n" + kRetry,
                               "warn [tray] 打开管理界面失败: " + why + "\n"}));
  EXPECT_EQ(child.portOf(), 0);
}

// The page is opened once the child answers: it is slow to start here (the
// real program, after a second).
class SupervisorPanel : public cw::testing::TempDirTest {
 protected:
  std::string slowChild() { return testing::serveStandIn(dir.Path(), "touch " + dir.File("started") + "; sleep 1"); }
  std::string failingChild(const std::string& then) {
    const std::string exe = dir.File("cobblewisp");
    EXPECT_TRUE(WriteFile(exe, "#!/bin/sh\n" + then + "\n"));
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    return exe;
  }
  serverChild child(int port) { return serverChild(dir.File("cobblewisp"), port, dir.File("config.json"), dir.File("lib.cwz")); }
  static int silentPort() {
    auto l = http::Listen("127.0.0.1", 0);
    return l ? l->Port() : 0;
  }
  static std::string running(int port) {
    return Sprintf("balloon CobbleWisp 已在运行|点管理界面「实时打分」页的「开始」即开始识别。管理界面 http://127.0.0.1:%d/ ，右键托盘图标可退出。", port);
  }
};

TEST_F(SupervisorPanel, ANewChildsPageOpensOnceItAnswers) {
  const int port = silentPort();
  deskLog log;
  ASSERT_FALSE(slowChild().empty());
  serverChild c = child(port);
  supervisorMenu m(c, "F9", "/r", "/d", log.desk(), [] {});
  ::testing::internal::CaptureStderr();
  std::thread click([&] { m.activate(); });
  ASSERT_TRUE(cw::testing::WaitFor([&] { return std::filesystem::exists(dir.File("started")); }));
  EXPECT_EQ(log.take(), lines{}) << "opened before the page answered";
  click.join();
  c.stop();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.take(), (lines{running(port), Sprintf("open http://127.0.0.1:%d/", port)}));
}

TEST_F(SupervisorPanel, AChildThatEndsBeforeItAnswersIsTheFailureAndARetryThatWorksIsTold) {
  const int port = silentPort();
  deskLog log;
  failingChild("echo 'cobblewisp: 打开音效库失败: boom' >&2; exit 1");
  serverChild c = child(port);
  supervisorMenu m(c, "F9", "/r", "/d", log.desk(), [] {});
  ::testing::internal::CaptureStderr();
  m.activate();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.take(), (lines{"balloon CobbleWisp 启动失败|打开音效库失败: boom\n" + kRetry,
                               "warn [tray] 打开管理界面失败: 打开音效库失败: boom\n"}));

  // Mended (a program that starts now): the next click brings it up, and
  // the success balloon follows the failure.
  ASSERT_FALSE(slowChild().empty());
  ::testing::internal::CaptureStderr();
  m.activate();
  c.stop();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.take(), (lines{running(port), Sprintf("open http://127.0.0.1:%d/", port)}));
}

TEST(TrayMenu, TheSupervisorsBalloonsWithAndWithoutAnIcon) {
  // Without an icon: how to quit, on standard error too.
  const std::string noIcon = Sprintf("没有找到系统托盘，图标暂时无法显示；退出请按 Ctrl+C 或执行 kill %d。", int(getpid()));
  const std::string running = "点管理界面「实时打分」页的「开始」即开始识别。管理界面 http://127.0.0.1:8770/ ";
  const std::string held = "（端口 8765 已被其它程序占用）";
  const std::string heldByOurs = "（端口 8765 已被另一个 cobblewisp 占用，它的音效库是 /a/data/library.cwz）";
  const std::string inCwd = "程序所在的文件夹不能写入，数据放在当前工作目录 /w。";
  const std::string again = "双击托盘图标，或在右键菜单里选“打开管理界面”，即可重新启动。";
  using S = serverChild::source;
  const serverChild::started alone{8770, S::Started, 0, ""}, beside{8770, S::Started, 8765, ""},
      besideOurs{8770, S::Started, 8765, "/a/data/library.cwz"};
  struct tc {
    const char* name;
    bool docked;
    std::function<void(const trayDesk&)> say;
    lines want;
  } cases[] = {
      {"running", true, [&](const trayDesk& d) { announceRunning(d, alone); },
       {"balloon CobbleWisp 已在运行|" + running + "，右键托盘图标可退出。"}},
      {"running without an icon", false, [&](const trayDesk& d) { announceRunning(d, alone); },
       {"warn [tray] " + running + "。" + noIcon + "\n", "balloon CobbleWisp 已在运行|" + running + "。" + noIcon}},
      // The port in use is not the base port, which another program holds.
      {"running beside another program", true, [&](const trayDesk& d) { announceRunning(d, beside); },
       {"balloon CobbleWisp 已在运行|" + running + held + "，右键托盘图标可退出。"}},
      {"running beside another program without an icon", false, [&](const trayDesk& d) { announceRunning(d, beside); },
       {"warn [tray] " + running + held + "。" + noIcon + "\n",
        "balloon CobbleWisp 已在运行|" + running + held + "。" + noIcon}},
      // Another installation's server holds it: which library that one serves.
      {"running beside another cobblewisp", true, [&](const trayDesk& d) { announceRunning(d, besideOurs); },
       {"balloon CobbleWisp 已在运行|" + running + heldByOurs + "，右键托盘图标可退出。"}},
      {"running with the data in the working directory", true, [&](const trayDesk& d) { announceRunning(d, alone, "/w"); },
       {"balloon CobbleWisp 已在运行|" + running + "，右键托盘图标可退出。" + inCwd}},
      {"running with the data in the working directory, without an icon", false,
       [&](const trayDesk& d) { announceRunning(d, alone, "/w"); },
       {"warn [tray] " + running + "。" + inCwd + noIcon + "\n",
        "balloon CobbleWisp 已在运行|" + running + "。" + inCwd + noIcon}},
      {"icon only", true, [](const trayDesk& d) { announceIconOnly(d); },
       {"balloon CobbleWisp 托盘|只启动了托盘图标（--no-serve）"}},
      {"icon only without an icon", false, [](const trayDesk& d) { announceIconOnly(d); },
       {"warn [tray] 只启动了托盘图标（--no-serve）。" + noIcon + "\n",
        "balloon CobbleWisp 托盘|只启动了托盘图标（--no-serve）。" + noIcon}},
      // How to try again ends the failure.
      {"failure", true, [](const trayDesk& d) { announceFailure(d, "打开音效库失败: boom"); },
       {"balloon CobbleWisp 启动失败|打开音效库失败: boom\n" + kRetry}},
      // The reason itself is on standard error already, in the child's words.
      {"failure without an icon", false, [](const trayDesk& d) { announceFailure(d, "打开音效库失败: boom"); },
       {"warn [tray] " + noIcon + "\n", "balloon CobbleWisp 启动失败|打开音效库失败: boom\n" + noIcon + "再次运行 cobblewisp 即可重试。"}},
      // A failure that ends the supervisor offers no retry.
      {"failure that ends the supervisor", true, [](const trayDesk& d) { announceFailure(d, "启动 serve 失败: x", false); },
       {"balloon CobbleWisp 启动失败|启动 serve 失败: x"}},
      // A server that had answered ended: a stop, with how to start it again.
      {"stopped", true, [](const trayDesk& d) { announceStopped(d, "serve 已退出: signal: killed"); },
       {"balloon CobbleWisp 已停止运行|serve 已退出: signal: killed\n" + again}},
      {"stopped without an icon", false, [](const trayDesk& d) { announceStopped(d, "serve 已退出: signal: killed"); },
       {"warn [tray] " + noIcon + "\n",
        "balloon CobbleWisp 已停止运行|serve 已退出: signal: killed\n" + noIcon + "再次运行 cobblewisp 即可重新启动。"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deskLog log;
    log.docked = c.docked;
    c.say(log.desk());
    EXPECT_EQ(log.take(), c.want);
  }
}

}  // namespace
}  // namespace cw::cmd
