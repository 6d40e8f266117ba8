// A start of the tray supervisor as a user meets it, on the test desktop
// (desktop_testing.h) with dunst on the private session bus: a library that
// does not open and a retry that works, settings that do not load, the page
// opened once it answers, a display without a notification area, a server
// that ends after it answered, another program on the base port (ports
// bound but not listening among them), two starts close together, two
// installations on one base port, a library another serve holds, a display
// that goes away, the data kept in the working directory, and a standard
// error whose reader has gone. The balloons are read back from dunst.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>

#include "cmd/cobblewisp/port_testing.h"
#include "cmd/cobblewisp/server_child.h"
#include "cmd/cobblewisp/testutil.h"
#include "internal/app/library_lock.h"
#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/base/testing.h"
#include "internal/library/library.h"
#include "internal/server/identity.h"
#include "internal/tray/dunst_testing.h"
#include "internal/x11/testing.h"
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
using testing::bannerPort;
using testing::answersAsOurs;
using testing::portListening;
using tray::testing::Dunst;

// How long a start may take to tell of itself: a child of the sanitizer
// build on a loaded machine takes many seconds to answer, and the supervisor
// itself gives up on one after 60 s.
constexpr auto kBalloonWait = 75s;

// How a failure balloon ends while the icon can try again.
const std::string kRetry = "双击托盘图标，或在右键菜单里选“打开管理界面”，即可重试。";

// The balloon of a server that was killed after it had answered.
constexpr const char* kStoppedKilled =
    "serve 已退出: signal: killed\n双击托盘图标，或在右键菜单里选“打开管理界面”，即可重新启动。";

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
  // How many balloons so far have this title and text.
  static int told(const std::string& summary, const std::string& body) {
    int n = 0;
    for (const auto& b : Dunst::Balloons()) n += b.Summary == summary && b.Body == body;
    return n;
  }
  // Waits until n balloons (20 s at most) have this title and text.
  static bool waitTold(const std::string& summary, const std::string& body, int n = 1) {
    return WaitFor([&] { return told(summary, body) >= n; }, kBalloonWait);
  }
  static std::string running(int port) {
    return Sprintf("点管理界面「实时打分」页的「开始」即开始识别。管理界面 http://127.0.0.1:%d/ ，右键托盘图标可退出。", port);
  }
  // Every balloon so far, newest first, one per line, for failure messages.
  static std::string balloonsText() {
    std::string out;
    for (const auto& b : Dunst::Balloons()) out += b.Summary + " | " + b.Body + "\n";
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

TEST_F(TrayStart, ALibraryThatDoesNotOpenIsToldAndARetryFromTheIconThatWorksToo) {
  ASSERT_NO_FATAL_FAILURE(startTrayer());
  // A library cut short, as a copy that stopped half-way leaves it.
  fs::create_directories(fs::path(library_).parent_path());
  ASSERT_TRUE(library::New(library_, "测试库")->Save());
  const std::string whole = ReadFile(library_).value_or("");
  ASSERT_GT(whole.size(), 40u);
  ASSERT_TRUE(WriteFile(library_, whole.substr(0, whole.size() / 2)));

  const int base = freePort();
  serving s({"tray", "--port", std::to_string(base), "--config", config_, "--library", library_}, env_);
  const auto failed = Dunst::WaitBalloon("CobbleWisp 启动失败", kBalloonWait);
  ASSERT_TRUE(failed) << s.out << s.err;
  ASSERT_TRUE(s.waitFor("[tray] serve 已退出: exit status 1\n", true)) << s.err;
  // The child's own line reached the supervisor's standard error; the balloon gives its reason.
  const std::string why = lineAfter(s.err, "cobblewisp: 打开音效库失败: ");
  ASSERT_FALSE(why.empty()) << s.err;
  EXPECT_EQ(*failed, "打开音效库失败: " + why + "\n" + kRetry);
  EXPECT_EQ(summaries(), std::vector<std::string>{"CobbleWisp 启动失败"}) << "success was never reported";
  EXPECT_EQ(opened(), "");

  // The supervisor goes on with its icon; once the library is whole again
  // (a new one here), a click starts the server and opens its page.
  EXPECT_FALSE(ended(s.pid()));
  const unsigned long icon = dockedIcon();
  ASSERT_NE(icon, 0u) << s.err;
  fs::remove(library_);
  ASSERT_NO_FATAL_FAILURE(activate(icon));
  EXPECT_TRUE(WaitFor([&] { return opened() == openedPage(base); }, kBalloonWait)) << opened() << s.err;
  // The retry that worked is told: the last word is no longer the failure.
  EXPECT_TRUE(waitTold("CobbleWisp 已在运行", running(base))) << balloonsText();
  EXPECT_EQ(summaries(), (std::vector<std::string>{"CobbleWisp 已在运行", "CobbleWisp 启动失败"}));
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
    // The same text as a desktop notification (a double click has no
    // terminal), and with no icon to click, how to try again.
    EXPECT_EQ(Dunst::WaitBalloon("CobbleWisp 启动失败", kBalloonWait),
              std::optional<std::string>(text + "\n改正配置文件 " + config_ + " 后，再次运行 cobblewisp 即可重试。"));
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
  ASSERT_TRUE(WaitFor([&] { return !opened().empty(); }, kBalloonWait)) << s.err;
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
  const auto shown = Dunst::WaitBalloon("CobbleWisp 已在运行", kBalloonWait);
  ASSERT_TRUE(shown) << s.out << s.err;
  const std::string want = Sprintf(
      "点管理界面「实时打分」页的「开始」即开始识别。管理界面 http://127.0.0.1:%d/ 。没有找到系统托盘，图标暂时无法显示；退出请按 Ctrl+C 或执行 kill %d。",
      base, s.pid());
  EXPECT_EQ(*shown, want);
  EXPECT_TRUE(s.waitFor("[tray] " + want + "\n", true)) << s.err;

  // A notification area appears and the icon docks: the next balloon is the
  // usual one. The server that had answered ends: a stop, not a failed start.
  ASSERT_NO_FATAL_FAILURE(startTrayer());
  const unsigned long icon = dockedIcon();
  ASSERT_NE(icon, 0u) << s.err;
  const auto kids = serveChildren(s.pid());
  ASSERT_EQ(kids.size(), 1u);
  ASSERT_EQ(kill(kids[0], SIGKILL), 0);
  EXPECT_TRUE(waitTold("CobbleWisp 已停止运行", kStoppedKilled)) << balloonsText();
  EXPECT_EQ(summaries(), (std::vector<std::string>{"CobbleWisp 已停止运行", "CobbleWisp 已在运行"}));

  // How to start it again, as the balloon says: a click.
  ASSERT_NO_FATAL_FAILURE(activate(icon));
  EXPECT_TRUE(waitTold("CobbleWisp 已在运行", running(base))) << balloonsText();
  EXPECT_EQ(serveChildren(s.pid()).size(), 1u);
  ASSERT_NO_FATAL_FAILURE(choose(icon, kQuitKeys));
  EXPECT_EQ(s.finish(), 0) << s.err;
}

// What a program on the base port that is not ours may be.
struct otherProgram {
  const char* name;
  std::function<std::pair<std::shared_ptr<void>, int>()> hold;  // what holds the port, and the port
};

std::pair<std::shared_ptr<void>, int> pythonHTTPServer() {
  const int port = freePort();
  auto p = std::make_shared<cw::testing::Background>(std::vector<std::string>{
      "sh", "-c", Sprintf("exec python3 -m http.server %d --bind 127.0.0.1 >/dev/null 2>&1", port)});
  if (!WaitFor([&] { return portListening(port); }, 10s)) return {nullptr, 0};
  return {p, port};
}

struct threeBound : testing::boundRow {
  threeBound() : boundRow(3) {}
  int port() const { return first(); }
};

template <class T>
std::pair<std::shared_ptr<void>, int> holding() {
  auto p = std::make_shared<T>();
  const int port = p->port();
  return {p, port};
}

TEST_F(TrayStart, AnotherProgramOnTheBasePortIsNotTakenForOurs) {
  CW_REQUIRE_TOOL("python3");
  ASSERT_NO_FATAL_FAILURE(startTrayer());
  const otherProgram cases[] = {
      {"python3 -m http.server", pythonHTTPServer},
      {"a socket that accepts and never answers", holding<testing::silentSocket>},
      // No child is tried where it could not bind.
      {"a port bound but not listening", holding<testing::boundOnly>},
      {"three ports in a row bound but not listening", holding<threeBound>},
  };
  // Each case on its own: a failed one leaves the next to run.
  auto check = [&](const otherProgram& c) {
    const auto [held, base] = c.hold();
    ASSERT_GT(base, 0);
    serving s({"tray", "--port", std::to_string(base), "--config", config_, "--library", library_, "--no-open"}, env_);
    const auto shown = Dunst::WaitBalloon("CobbleWisp 已在运行", kBalloonWait);
    ASSERT_TRUE(shown) << s.out << s.err;
    ASSERT_TRUE(s.waitFor("[serve] 停止服务   : Ctrl+C\n")) << s.out;
    const int port = bannerPort(s.out);
    EXPECT_GT(port, base);
    EXPECT_EQ(*shown, Sprintf("点管理界面「实时打分」页的「开始」即开始识别。管理界面 http://127.0.0.1:%d/ （端口 %d 已被其它程序占用），右键托盘图标可退出。",
                                port, base));
    EXPECT_EQ(summaries(), std::vector<std::string>{"CobbleWisp 已在运行"});
    EXPECT_EQ(serveChildren(s.pid()).size(), 1u);
    EXPECT_EQ(s.err.find("无法监听"), std::string::npos) << "a child was tried on a port it could not bind\n" << s.err;
    const unsigned long icon = dockedIcon();
    ASSERT_NE(icon, 0u);
    // The icon opens our server's page.
    ASSERT_NO_FATAL_FAILURE(activate(icon));
    EXPECT_TRUE(WaitFor([&] { return opened() == openedPage(port); })) << opened();
    ASSERT_NO_FATAL_FAILURE(choose(icon, kQuitKeys));
    EXPECT_EQ(s.finish(), 0) << s.err;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
    std::filesystem::remove(dir_ + "/opened");
    dunst_.reset();  // a fresh history for the next case
    dunst_ = std::make_unique<Dunst>(dir_);
    ASSERT_TRUE(dunst_->ok());
  }
}

TEST_F(TrayStart, TwoStartsATenthOfASecondApartMakeOneServer) {
  ASSERT_NO_FATAL_FAILURE(startTrayer());
  // Both supervisors tell the same text, which dunst would stack into one
  // balloon while the first is on the screen: a dunst that keeps them apart.
  dunst_.reset();
  ASSERT_TRUE(WriteFile(dir_ + "/dunstrc-apart", "[global]\n    stack_duplicates = false\n"
                                                 "    font = WenQuanYi Micro Hei 11\n    width = 420\n"));
  cw::testing::Background apart({"dunst", "-config", dir_ + "/dunstrc-apart"});
  ASSERT_TRUE(WaitFor([] { return cw::testing::ShellOutput("dunstctl is-paused 2>/dev/null").starts_with("false"); },
                      5s));
  const int base = freePort();
  const std::vector<std::string> args{"tray", "--port", std::to_string(base), "--config", config_, "--library", library_,
                                      "--no-open"};
  auto first = std::make_unique<serving>(args, env_);
  std::this_thread::sleep_for(100ms);  // the user's second double click
  auto second = std::make_unique<serving>(args, env_);
  ASSERT_TRUE(waitTold("CobbleWisp 已在运行", running(base), 2)) << first->err << second->err << "\n" << balloonsText();
  // One serve child between them, with one overlay window.
  const auto kids = serveChildren(first->pid()), others = serveChildren(second->pid());
  EXPECT_EQ(kids.size() + others.size(), 1u);
  EXPECT_EQ(countWindows("CobbleWispOverlay_"), 1);
  EXPECT_EQ(summaries(), (std::vector<std::string>{"CobbleWisp 已在运行", "CobbleWisp 已在运行"}));

  // The one whose child it is quits; the survivor's icon starts one again.
  std::unique_ptr<serving>& owner = kids.empty() ? second : first;
  std::unique_ptr<serving>& survivor = kids.empty() ? first : second;
  EXPECT_EQ(owner->stop(SIGTERM), 0) << owner->err;
  EXPECT_TRUE(WaitFor([&] { return !portListening(base); }, 10s));
  const unsigned long icon = dockedIcon(survivor->pid());
  ASSERT_NE(icon, 0u);
  ASSERT_NO_FATAL_FAILURE(activate(icon));
  EXPECT_TRUE(WaitFor([&] { return opened() == openedPage(base); }, 20s)) << opened() << survivor->err;
  EXPECT_TRUE(waitTold("CobbleWisp 已在运行", running(base), 3)) << balloonsText();
  EXPECT_EQ(serveChildren(survivor->pid()).size(), 1u);
  ASSERT_NO_FATAL_FAILURE(choose(icon, kQuitKeys));
  EXPECT_EQ(survivor->finish(), 0) << survivor->err;
}

TEST_F(TrayStart, AStandardErrorWhoseReaderHasGoneEndsNothing) {
  const int base = freePort();
  const std::vector<std::string> args{"tray", "--port", std::to_string(base), "--config", config_, "--library", library_,
                                      "--no-open"};
  // Each case on its own: a failed one leaves the next to run.
  [&] {
    SCOPED_TRACE("no notification area");
    // The supervisor writes how to quit at once.
    serving s(args, env_, CW_EXE, true);
    const auto shown = Dunst::WaitBalloon("CobbleWisp 已在运行", kBalloonWait);
    EXPECT_TRUE(shown) << s.out;
    EXPECT_FALSE(ended(s.pid()));
    EXPECT_EQ(s.stop(SIGTERM), 0) << s.out;
  }();
  [&] {
    SCOPED_TRACE("a docked icon");
    // The supervisor writes about the child's end.
    ASSERT_NO_FATAL_FAILURE(startTrayer());
    serving s(args, env_, CW_EXE, true);
    const unsigned long icon = dockedIcon();
    ASSERT_NE(icon, 0u);
    ASSERT_TRUE(waitTold("CobbleWisp 已在运行", running(base))) << s.out << balloonsText();
    const auto kids = serveChildren(s.pid());
    ASSERT_EQ(kids.size(), 1u);
    ASSERT_EQ(kill(kids[0], SIGKILL), 0);
    EXPECT_TRUE(waitTold("CobbleWisp 已停止运行", kStoppedKilled)) << balloonsText();
    EXPECT_FALSE(ended(s.pid()));
    ASSERT_NO_FATAL_FAILURE(choose(icon, kQuitKeys));
    EXPECT_EQ(s.finish(), 0) << s.out;
  }();
  [&] {
    SCOPED_TRACE("serve by hand");
    // Its log lines go nowhere (the overlay's among them, written by the
    // main thread at the start), and it serves on.
    const int port = freePort();
    serving s({"serve", "--overlay", "--port", std::to_string(port), "--config", config_, "--library", library_}, env_,
              CW_EXE, true);
    ASSERT_TRUE(s.waitFor("[serve] 停止服务   : Ctrl+C\n")) << s.out;
    for (int i = 0; i < 3; i++) EXPECT_TRUE(answersAsOurs(port)) << i;  // each request logs a line
    EXPECT_FALSE(ended(s.pid()));
    EXPECT_EQ(s.stop(SIGINT), 0) << s.out;
  }();
}

// The serve child of supervisor pid and the port it was started on; 0 for
// none (or more than one).
std::pair<pid_t, int> childAndPort(pid_t pid) {
  const auto kids = serveChildren(pid);
  if (kids.size() != 1) return {0, 0};
  auto args = Split(ReadFile(Sprintf("/proc/%d/cmdline", kids[0])).value_or(""), std::string(1, '\0'));
  for (size_t i = 0; i + 1 < args.size(); i++)
    if (args[i] == "--port") return {kids[0], std::atoi(args[i + 1].c_str())};
  return {kids[0], 0};
}

TEST_F(TrayStart, TwoInstallationsOnOneBasePortEachGetTheirOwnServer) {
  ASSERT_NO_FATAL_FAILURE(startTrayer());
  struct tc {
    const char* name;
    std::chrono::milliseconds apart;
  } cases[] = {{"a second apart", 1000ms}, {"a tenth of a second apart", 100ms}};
  // Two folders, each with the program, its settings and its library.
  struct installation {
    std::string exe, library;
  };
  auto install = [&](const std::string& name) {
    const std::string d = dir_ + "/" + name;
    installation in{testing::programIn(d), d + "/data/library.cwz"};
    EXPECT_TRUE(WriteFile(d + "/config.json", ReadFile(config_).value_or("")));
    return in;
  };
  const installation inst[2] = {install("a"), install("b")};
  ASSERT_FALSE(inst[0].exe.empty() || inst[1].exe.empty());
  auto check = [&](const tc& c) {
    const int base = freePort();
    const std::vector<std::string> args{"tray", "--port", std::to_string(base), "--no-open"};
    serving first(args, env_, inst[0].exe);
    std::this_thread::sleep_for(c.apart);
    serving second(args, env_, inst[1].exe);
    ASSERT_TRUE(WaitFor([&] { return Dunst::Balloons().size() >= 2; }, kBalloonWait)) << first.err << second.err;
    const pid_t pids[2] = {first.pid(), second.pid()};
    int ports[2] = {0, 0};
    for (int i = 0; i < 2; i++) {
      SCOPED_TRACE(i);
      // One server of its own, over its own library.
      const auto [kid, port] = childAndPort(pids[i]);
      ASSERT_NE(kid, 0);
      const auto id = identify(port);
      ASSERT_TRUE(id);
      EXPECT_EQ(id->Pid, kid);
      EXPECT_EQ(id->Library, server::CanonicalPath(inst[i].library));
      ports[i] = port;
    }
    ASSERT_NE(ports[0], ports[1]);
    // The one that did not get the base port says whose it is.
    const int later = ports[0] == base ? 1 : 0;
    EXPECT_EQ(ports[1 - later], base);
    EXPECT_EQ(told("CobbleWisp 已在运行", running(base)), 1) << balloonsText();
    EXPECT_EQ(told("CobbleWisp 已在运行",
                   Sprintf("点管理界面「实时打分」页的「开始」即开始识别。管理界面 http://127.0.0.1:%d/ （端口 %d 已被另一个 cobblewisp 占用，它的音效库是 %s），"
                           "右键托盘图标可退出。",
                           ports[later], base, server::CanonicalPath(inst[1 - later].library))),
              1)
        << balloonsText();
    // No child that never served is told as stopped or failed.
    EXPECT_EQ(summaries(), (std::vector<std::string>{"CobbleWisp 已在运行", "CobbleWisp 已在运行"})) << balloonsText();
    EXPECT_EQ(second.stop(SIGTERM), 0) << second.err;
    EXPECT_EQ(first.stop(SIGTERM), 0) << first.err;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
    dunst_.reset();  // a fresh history for the next case
    dunst_ = std::make_unique<Dunst>(dir_);
    ASSERT_TRUE(dunst_->ok());
  }
}

TEST_F(TrayStart, AChildThatFindsTheLibraryHeldGivesWayToItsServerOrSaysWhoseItIs) {
  ASSERT_NO_FATAL_FAILURE(startTrayer());
  const std::string other = dir_ + "/other.json";
  ASSERT_TRUE(WriteFile(other, ReadFile(config_).value_or("")));
  struct tc {
    const char* name;
    std::string settings;  // of the serve started by hand over the same library
    bool adopted;
  } cases[] = {{"a serve of the same settings", config_, true}, {"a serve of other settings", other, false}};
  auto check = [&](const tc& c) {
    const int held = freePort();
    serving byHand({"serve", "--port", std::to_string(held), "--config", c.settings, "--library", library_, "--quiet"},
                   env_);
    ASSERT_TRUE(WaitFor([&] { return answersAsOurs(held); }, kBalloonWait)) << byHand.err;
    const int base = freePort();
    serving s({"tray", "--port", std::to_string(base), "--config", config_, "--library", library_, "--no-open"}, env_);
    ASSERT_TRUE(WaitFor([&] { return !Dunst::Balloons().empty(); }, kBalloonWait)) << s.err;
    // The child met the lock; it is gone. Its refusal is the failure, or,
    // when the holder's server is used instead, one line says so.
    const std::string busy = Sprintf(
        "音效库 %s 正由另一个 cobblewisp 进程使用（pid %d，管理界面 http://127.0.0.1:%d/）；"
        "同一个音效库同时只能由一个进程修改，请在那个管理界面里操作，或先退出它",
        library_, byHand.pid(), held);
    const std::string adoptedLine =
        Sprintf("[tray] 音效库 %s 正由另一个 cobblewisp 服务器使用（pid %d，管理界面 http://127.0.0.1:%d/），改用它\n",
                server::CanonicalPath(library_), byHand.pid(), held);
    EXPECT_TRUE(s.waitFor(c.adopted ? adoptedLine : "cobblewisp: " + busy + "\n", true)) << s.err;
    EXPECT_TRUE(WaitFor([&] { return serveChildren(s.pid()).empty(); }));
    if (c.adopted) {
      EXPECT_EQ(s.err.find(busy), std::string::npos) << s.err;
      EXPECT_EQ(s.err.find("serve 已退出"), std::string::npos) << s.err;
      EXPECT_EQ(told("CobbleWisp 已在运行", running(held)), 1) << balloonsText();
      EXPECT_EQ(summaries(), std::vector<std::string>{"CobbleWisp 已在运行"});
      const unsigned long icon = dockedIcon();
      ASSERT_NE(icon, 0u);
      ASSERT_NO_FATAL_FAILURE(activate(icon));
      EXPECT_TRUE(WaitFor([&] { return opened() == openedPage(held); })) << opened();
    } else {
      EXPECT_EQ(told("CobbleWisp 启动失败", busy + "\n" + kRetry), 1) << balloonsText();
      EXPECT_EQ(summaries(), std::vector<std::string>{"CobbleWisp 启动失败"});
    }
    EXPECT_EQ(s.stop(SIGTERM), 0) << s.err;
    EXPECT_TRUE(answersAsOurs(held)) << "the server found running is left as it is";
    EXPECT_EQ(byHand.stop(SIGINT), 0) << byHand.err;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
    std::filesystem::remove(dir_ + "/opened");
    dunst_.reset();  // a fresh history for the next case
    dunst_ = std::make_unique<Dunst>(dir_);
    ASSERT_TRUE(dunst_->ok());
  }
}

TEST_F(TrayStart, TheDisplayGoingAwayEndsTheStartAndLetsGoOfEverything) {
  CW_REQUIRE_XVFB();
  // A display of the test's own, taken away as a logout takes the session's.
  x11::testing::privateXvfb x;
  ASSERT_FALSE(x.display.empty());
  const int base = freePort();
  std::vector<std::string> env = env_;
  env.push_back("DISPLAY=" + x.display);
  serving s({"tray", "--port", std::to_string(base), "--config", config_, "--library", library_, "--no-open"}, env);
  ASSERT_TRUE(s.waitFor("[serve] 停止服务   : Ctrl+C\n")) << s.out << s.err;
  const auto [kid, port] = childAndPort(s.pid());
  ASSERT_NE(kid, 0);
  ASSERT_TRUE(answersAsOurs(port));
  x.kill();
  // The supervisor ends as its quit command ends it: the child stopped first.
  ASSERT_TRUE(WaitFor([&] { return ended(s.pid()); }, serving::kLimit)) << "the supervisor outlived its display";
  EXPECT_EQ(s.finish(), 0) << s.err;
  EXPECT_NE(s.err.find(Sprintf("[tray] X 显示 %s 的连接已断开，停止 serve 并退出\n", x.display)), std::string::npos)
      << s.err;
  EXPECT_TRUE(WaitFor([&] { return ended(kid); }));
  EXPECT_TRUE(s.out.find("[serve] 收到退出信号，正在关闭…") != std::string::npos) << s.out;
  // The port, the library and the start's lock file are free.
  EXPECT_FALSE(portListening(port));
  EXPECT_EQ(app::LibraryHeldBy(library_), std::nullopt);
  UniqueFd lock(::open((dir_ + "/cobblewisp-tray.lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(lock.Valid());
  EXPECT_EQ(::flock(lock.Get(), LOCK_EX | LOCK_NB), 0);
}

TEST_F(TrayStart, DataKeptInTheWorkingDirectoryIsNamedInTheBalloon) {
  ASSERT_NO_FATAL_FAILURE(startTrayer());
  // The program in a folder it cannot write, started from a folder it can.
  const std::string exe = testing::programIn(dir_ + "/ro");
  ASSERT_FALSE(exe.empty());
  const std::string work = dir_ + "/work";
  std::filesystem::create_directories(work);
  ASSERT_TRUE(WriteFile(work + "/config.json", ReadFile(config_).value_or("")));
  testing::unwritableDir ro(dir_ + "/ro");
  if (!ro.ok()) GTEST_SKIP() << "no folder here that this user cannot write";
  const int base = freePort();
  serving s({"tray", "--port", std::to_string(base), "--no-open"}, env_, exe, false, work);
  EXPECT_TRUE(waitTold("CobbleWisp 已在运行",
                       Sprintf("点管理界面「实时打分」页的「开始」即开始识别。管理界面 http://127.0.0.1:%d/ ，右键托盘图标可退出。"
                               "程序所在的文件夹不能写入，数据放在当前工作目录 %s。",
                               base, work)))
      << balloonsText() << s.err;
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(work + "/data/library.cwz"); }));
  EXPECT_EQ(s.stop(SIGTERM), 0) << s.err;
}

}  // namespace
}  // namespace cw::cmd
