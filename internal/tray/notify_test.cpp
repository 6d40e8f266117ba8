// Balloons shown by a real notification daemon (dunst) on the private
// session bus of scripts/services/dbus.sh, read back with dunstctl.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/testing.h"
#include "internal/tray/notifier.h"
#include "internal/tray/tray.h"
#include "internal/x11/testing.h"

namespace cw::tray {
namespace {

using namespace std::chrono_literals;

// The standard output of a command.
std::string run(const std::string& cmd) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return out;
  std::array<char, 4096> buf;
  for (size_t n; (n = fread(buf.data(), 1, buf.size(), p.get())) > 0;) out.append(buf.data(), n);
  return out;
}

// The private bus only: never the user's own session.
#define CW_REQUIRE_PRIVATE_BUS()                                                                     \
  do {                                                                                               \
    const char* bus = std::getenv("CW_TEST_BUS");                                                    \
    const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");                                      \
    if (!bus || !addr || std::string(bus) != addr)                                                   \
      CW_SKIP_OR_FAIL("no private session bus: run through scripts/test.sh (scripts/services/dbus.sh)"); \
    CW_REQUIRE_TOOL("dunst");                                                                        \
  } while (0)

// dunst on the private bus and the test display, with a configuration of
// the test's own.
class NotifyTest : public cw::testing::TempDirTest {
 protected:
  void SetUp() override {
    CW_REQUIRE_DISPLAY();
    CW_REQUIRE_PRIVATE_BUS();
    TempDirTest::SetUp();
  }
  // markup: "full" (the daemon reads markup in bodies) or "no".
  void startDunst(const std::string& markup = "full") {
    dunst.reset();
    ASSERT_TRUE(WriteFile(dir.Path() + "/dunstrc", "[global]\n    markup = " + markup +
                                                 "\n    font = WenQuanYi Micro Hei 11\n"
                                                 "    width = 420\n    origin = top-right\n    offset = 12x12\n"));
    dunst = std::make_unique<cw::testing::Background>(std::vector<std::string>{"dunst", "-config", dir.Path() + "/dunstrc"});
    ASSERT_TRUE(dunst->ok());
    bool up = false;
    for (int i = 0; i < 500 && !up; i++) {
      up = run("dunstctl is-paused 2>/dev/null").starts_with("false");
      if (!up) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(up) << "dunst did not take the bus name";
  }
  void TearDown() override {
    dunst.reset();
    TempDirTest::TearDown();
  }
  // What dunst showed, once it is put away into its history.
  std::string history() {
    std::string displayed;
    for (int i = 0; i < 300; i++) {
      displayed = run("dunstctl count displayed");
      if (displayed != "0\n") break;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(displayed, "1\n") << "one balloon on the screen";
    run("dunstctl close-all");
    return run("dunstctl history");
  }
  std::unique_ptr<cw::testing::Background> dunst;
};

// The "data" of a field of dunstctl's history record.
std::string field(const std::string& history, const std::string& name) {
  const size_t at = history.find("\"" + name + "\" : {");
  if (at == std::string::npos) return "";
  const std::string key = "\"data\" : \"";
  const size_t from = history.find(key, at) + key.size();
  return history.substr(from, history.find("\"\n", from) - from);
}

TEST_F(NotifyTest, ABalloonArrivesWithItsTitleAndTextAsTheyAre) {
  const std::string title = "CobbleWisp 已在运行";
  const std::string text = "识别已开始。管理界面 http://127.0.0.1:8765/ ，右键托盘图标可退出。a<b>&c";
  struct tc {
    std::string markup;
    std::string body;  // what the daemon receives
  };
  // A daemon that reads markup gets the text escaped, so it shows what was written.
  for (const tc& c : {tc{"full", "识别已开始。管理界面 http://127.0.0.1:8765/ ，右键托盘图标可退出。a&lt;b&gt;&amp;c"},
                      tc{"no", text}}) {
    SCOPED_TRACE(c.markup);
    startDunst(c.markup);
    auto t = New(Options{});
    ASSERT_TRUE(t) << t.error().Text();
    ASSERT_TRUE(t->Notify(title, text));
    const std::string h = history();
    EXPECT_EQ(field(h, "summary"), title) << h;
    EXPECT_EQ(field(h, "body"), c.body) << h;
    EXPECT_EQ(field(h, "appname"), "cobblewisp") << h;
    EXPECT_TRUE(t->Close());
    EXPECT_EQ(t->Notify("a", "b").error().Text(), "托盘已关闭");
  }
}

TEST_F(NotifyTest, AnotherBalloonReplacesTheFirst) {
  startDunst();
  Notifier n;
  ASSERT_TRUE(n.Show("第一个", "一", 3s));
  ASSERT_TRUE(n.Show("第二个", "二", 3s));
  const std::string h = history();
  EXPECT_EQ(h.find("第一个"), std::string::npos) << h;
  EXPECT_NE(h.find("第二个"), std::string::npos) << h;
}

TEST_F(NotifyTest, NoDaemonOnTheBusIsAnError) {
  Notifier n;
  auto st = n.Show("标题", "正文", 2s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("org.freedesktop.Notifications.Notify 失败: ")) << st.error().Text();
}

}  // namespace
}  // namespace cw::tray
