// The commands of the two tray menus, the serve host's and the
// supervisor's, with stand-ins for the desktop: what each command opens,
// which balloon it shows, what it warns about, and the quit.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "cmd/cobblewisp/serve_tray.h"
#include "cmd/cobblewisp/tray_desk.h"
#include "cmd/cobblewisp/tray_supervisor.h"
#include "internal/base/format.h"
#include "internal/http/listener.h"

namespace cw::cmd {
namespace {

// What a menu asked of the desktop, in order: "open <target>",
// "balloon <title>|<text>", "warn <line>", "quit".
struct deskLog {
  std::mutex mu;
  std::vector<std::string> got;
  bool openFails = false;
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
    return d;
  }
};

using lines = std::vector<std::string>;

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

TEST(TrayMenu, TheSupervisorsCommands) {
  // A server already answering on the base port stands for the child.
  auto held = http::Listen("127.0.0.1", 0);
  ASSERT_TRUE(held);
  const std::string page = Sprintf("http://127.0.0.1:%d/", held->Port());
  struct tc {
    const char* name;
    std::string recallDir, key;
    bool openFails;
    std::vector<tray::Action> actions;
    lines want;
    int quits;
  } cases[] = {
      {"open panel and live status", "/r", "F9", false, {1, 4}, {"open " + page, "open " + page}, 0},
      {"overlay key", "/r", "none", false, {2}, {"balloon 显示 / 隐藏悬浮窗|按 F9 切换（游戏里也可以按）"}, 0},
      {"named overlay key", "/r", "Alt+F2", false, {2}, {"balloon 显示 / 隐藏悬浮窗|按 Alt+F2 切换（游戏里也可以按）"}, 0},
      {"candidates", "/r//c/", "F9", false, {3}, {"open /r/c"}, 0},
      {"candidates directory refused", std::string("/r\0x", 4), "F9", false, {3},
       {"warn [tray] 候选项目录不可用: recall.dir 含非法字符\n"}, 0},
      {"data directory", "/r", "F9", false, {5}, {"open /d"}, 0},
      {"failures", "/r", "F9", true, {1, 3, 5},
       {"open " + page, "warn [tray] 打开管理界面失败: boom\n", "open /r", "warn [tray] 打开候选项目录失败: boom\n",
        "open /d", "warn [tray] 打开数据目录失败: boom\n"}, 0},
      {"quit", "/r", "F9", false, {6}, {}, 1},
      {"unknown commands", "/r", "F9", false, {0, 8}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deskLog log;
    log.openFails = c.openFails;
    int quits = 0;
    serverChild child("/nonexistent/cobblewisp", held->Port(), "/d/config.json", "", false);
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
  serverChild child("/nonexistent/cobblewisp", silent, "", "", false);
  supervisorMenu m(child, "F9", "/r", "/d", log.desk(), [] {});
  m.activate();
  EXPECT_EQ(log.take(), lines{"warn [tray] 打开管理界面失败: 启动 serve 失败: fork/exec /nonexistent/cobblewisp: No "
                              "such file or directory\n"});
  EXPECT_EQ(child.portOf(), 0);
}

}  // namespace
}  // namespace cw::cmd
