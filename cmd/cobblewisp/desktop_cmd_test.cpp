// The serve host and the tray supervisor on the test runner's desktop: a
// real notification area (trayer) on the Xvfb, a stand-in xdg-open first on
// PATH, and the menu worked with the keyboard. The serve host's overlay and
// icon with the quit from its menu; the supervisor without arguments
// (icon, page, quit); a supervisor killed with SIGKILL taking its child
// along; a server already answering on the base port reused and opened
// from the menu.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include "cmd/cobblewisp/server_child.h"
#include "cmd/cobblewisp/testutil.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/testing.h"
#include "internal/http/listener.h"
#include "internal/http/testing.h"
#include "internal/x11/connection.h"
#include "internal/x11/protocol.h"
#include "internal/x11/xlib.h"

namespace cw::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cw::testing::WaitFor;
using testing::serving;

int freePort() {
  auto l = http::Listen("127.0.0.1", 0);
  return l ? l->Port() : 0;
}

// The processes whose parent is pid.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir("/proc"), closedir);
  if (!d) return out;
  while (dirent* e = readdir(d.get())) {
    const pid_t p = pid_t(std::atoi(e->d_name));
    if (p <= 0) continue;
    const std::string st = ReadFile(Sprintf("/proc/%d/stat", p)).value_or("");
    const size_t close = st.rfind(')');
    if (close == std::string::npos) continue;
    // After "pid (comm) ": the state, then the parent.
    auto f = Split(st.substr(close + 2), " ");
    if (f.size() > 1 && std::atoi(f[1].c_str()) == pid) out.push_back(p);
  }
  return out;
}

// Gone, or a zombie nobody has reaped yet: the process runs no more.
bool ended(pid_t pid) {
  const std::string st = ReadFile(Sprintf("/proc/%d/stat", pid)).value_or("");
  const size_t close = st.rfind(')');
  return close == std::string::npos || st.substr(close + 2, 1) == "Z";
}

class DesktopCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    CW_REQUIRE_DISPLAY();
    CW_REQUIRE_TOOL("trayer");
    CW_REQUIRE_TOOL("xdotool");
    char tmpl[] = "/tmp/cw-desktop-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Recall off: these runs leave the audio server and the recall key alone.
    config_ = dir_ + "/config.json";
    ASSERT_TRUE(WriteFile(config_, "{\"recall\":{\"enabled\":false,\"dir\":" + json::Quote(dir_ + "/cand") + "}}"));
    library_ = dir_ + "/lib/library.cwz";
    // The stand-in browser opener: one line per call.
    fs::create_directories(dir_ + "/bin");
    ASSERT_TRUE(WriteFile(dir_ + "/bin/xdg-open", "#!/bin/sh\necho \"$*\" >>" + dir_ + "/opened\n"));
    fs::permissions(dir_ + "/bin/xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    env_ = {"PATH=" + dir_ + "/bin:" + (path ? path : "/usr/bin:/bin")};

    auto c = x11::Connection::Open();
    ASSERT_TRUE(c) << c.error().Text();
    conn_ = std::move(*c);
    trayer_ = std::make_unique<cw::testing::Background>(std::vector<std::string>{
        "trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel", "--width", "120", "--height", "32",
        "--SetDockType", "true", "--transparent", "false"});
    ASSERT_TRUE(trayer_->ok());
    const auto sel = x11::InternAtom(*conn_, "_NET_SYSTEM_TRAY_S0");
    ASSERT_TRUE(WaitFor([&] { return x11::SelectionOwner(*conn_, sel) != 0; }, 10s)) << "trayer owns the tray";
  }
  void TearDown() override {
    trayer_.reset();
    conn_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // What the stand-in xdg-open was given, one line per call.
  std::string opened() const { return ReadFile(dir_ + "/opened").value_or(""); }

  // The viewable window below root (depth > 0) that satisfies pred, or 0.
  unsigned long findWindow(const std::function<bool(::Window)>& pred) {
    unsigned long found = 0;
    std::function<void(::Window, int)> walk = [&](::Window w, int depth) {
      ::Window root = 0, parent = 0, *kids = nullptr;
      unsigned n = 0;
      if (!XQueryTree(conn_->Get(), w, &root, &parent, &kids, &n)) return;
      for (unsigned i = 0; i < n && !found; i++) {
        XWindowAttributes a{};
        if (XGetWindowAttributes(conn_->Get(), kids[i], &a) && a.map_state == IsViewable && pred(kids[i]))
          found = kids[i];
        if (!found && depth < 4) walk(kids[i], depth + 1);
      }
      if (kids) XFree(kids);
    };
    walk(conn_->Root(), 0);
    return found;
  }
  // Our icon, docked and shown inside the notification area.
  unsigned long dockedIcon() {
    unsigned long icon = 0;
    WaitFor(
        [&] {
          icon = findWindow([&](::Window w) {
            XClassHint h{};
            if (!XGetClassHint(conn_->Get(), w, &h)) return false;
            const bool ours = std::string(h.res_class).starts_with("CobbleWispTray_");
            XFree(h.res_name);
            XFree(h.res_class);
            ::Window root = 0, parent = 0, *kids = nullptr;
            unsigned n = 0;
            // Docked: no longer a child of the root window.
            if (ours && XQueryTree(conn_->Get(), w, &root, &parent, &kids, &n)) {
              if (kids) XFree(kids);
              return parent != root;
            }
            return false;
          });
          return icon != 0;
        },
        10s);
    return icon;
  }
  // Chooses a menu entry: a right click on the icon opens the menu, then keys.
  void choose(unsigned long icon, const std::string& keys) {
    ASSERT_EQ(cw::testing::Shell(Sprintf("xdotool mousemove --window %d 12 12 click 3", icon)), 0);
    unsigned long menu = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
          menu = findWindow([&](::Window w) {
            char* name = nullptr;
            const bool is = XFetchName(conn_->Get(), w, &name) && name && std::string(name) == "CobbleWisp Menu";
            if (name) XFree(name);
            return is;
          });
          return menu != 0;
        },
        5s))
        << "the right click opened no menu";
    ASSERT_EQ(cw::testing::Shell("xdotool key " + keys), 0);
  }
  // The port of the serve child's banner on the shared output.
  static int bannerPort(const std::string& out) {
    std::smatch m;
    static const std::regex re(R"(\[serve\] 管理界面   : http://127\.0\.0\.1:(\d+)/)");
    return std::regex_search(out, m, re) ? std::stoi(m[1]) : 0;
  }

  std::string dir_, config_, library_;
  std::vector<std::string> env_;
  std::unique_ptr<x11::Connection> conn_;
  std::unique_ptr<cw::testing::Background> trayer_;
};

// Up from no entry: the last one, quit.
constexpr const char* kQuitKeys = "Up Return";

TEST_F(DesktopCommand, ServeWithTheOverlayAndItsOwnIconEndsFromTheMenu) {
  const int port = freePort();
  serving s({"serve", "--overlay", "--tray", "--port", std::to_string(port), "--config", config_, "--library",
             library_},
            env_);
  ASSERT_TRUE(s.waitFor("[serve] 托盘图标   : 已创建（左键打开管理界面，右键菜单，含退出）\n")) << s.out << s.err;
  EXPECT_TRUE(std::regex_search(s.out, std::regex(R"(\[serve\] 悬浮窗     : 已开启 \d+x\d+ @ \(-?\d+,-?\d+\)，画布 300×108\n)")))
      << s.out;
  EXPECT_NE(s.out.find("[serve] 悬浮窗热键 : F9（XGrabKey 成功）\n"), std::string::npos) << s.out;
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
  ASSERT_TRUE(WaitFor([&] { return opened() == Sprintf("http://127.0.0.1:%d/\n", port); }, 5s)) << opened();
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
  const bool adopted = portListening(8765);  // another server on the default port is reused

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
    // The child opens the page (--open) through the stand-in.
    EXPECT_TRUE(WaitFor([&] { return opened() == Sprintf("http://127.0.0.1:%d/\n", port); }, 5s)) << opened();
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
  // serve --overlay --port <base> --config ... --library ..., without --open.
  const auto kids = childrenOf(s.pid());
  ASSERT_EQ(kids.size(), 1u);
  const pid_t child = kids[0];
  const std::string cmdline = ReadFile(Sprintf("/proc/%d/cmdline", child)).value_or("");
  EXPECT_EQ(cmdline.substr(cmdline.find('\0') + 1),
            Join({"serve", "--overlay", "--port", std::to_string(base), "--config", config_, "--library", library_, ""},
                 std::string(1, '\0')));

  EXPECT_EQ(s.stop(SIGKILL), -1);
  EXPECT_TRUE(WaitFor([&] { return ended(child); }, 1s)) << "the child outlived its supervisor";
  EXPECT_TRUE(WaitFor([&] { return !portListening(base); }, 1s));
  EXPECT_EQ(opened(), "");
}

TEST_F(DesktopCommand, AServerOnTheBasePortIsReusedAndOpenedFromTheMenu) {
  auto held = http::Listen("127.0.0.1", 0);  // answers connects from its backlog
  ASSERT_TRUE(held);
  const int base = held->Port();
  serving s({"tray", "--port", std::to_string(base), "--config", config_, "--library", library_}, env_);
  const unsigned long icon = dockedIcon();
  ASSERT_NE(icon, 0u) << s.out << s.err;
  // The menu opens the page of the server found there.
  ASSERT_NO_FATAL_FAILURE(choose(icon, "Down Return"));
  ASSERT_TRUE(WaitFor([&] { return opened() == Sprintf("http://127.0.0.1:%d/\n", base); }, 5s)) << opened();
  EXPECT_TRUE(childrenOf(s.pid()).empty()) << "a child was started beside the server on the base port";
  ASSERT_NO_FATAL_FAILURE(choose(icon, kQuitKeys));
  EXPECT_EQ(s.finish(), 0) << s.err;
  EXPECT_EQ(s.out.find("[serve]"), std::string::npos) << s.out;
}

}  // namespace
}  // namespace cw::cmd
