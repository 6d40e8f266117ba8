// Balloons shown by a real notification daemon (dunst) on the private
// session bus of scripts/services/dbus.sh, read back with dunstctl.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "internal/base/testing.h"
#include "internal/tray/dunst_testing.h"
#include "internal/tray/notifier.h"
#include "internal/tray/tray.h"

namespace cw::tray {
namespace {

using namespace std::chrono_literals;

using testing::Balloon;
using testing::Dunst;

// dunst on the private bus and the test display.
class NotifyTest : public cw::testing::TempDirTest {
 protected:
  void SetUp() override {
    CW_REQUIRE_DISPLAY();
    CW_REQUIRE_PRIVATE_BUS();
    TempDirTest::SetUp();
  }
  void startDunst(const std::string& markup = "full") {
    dunst.reset();
    dunst = std::make_unique<Dunst>(dir.Path(), markup);
    ASSERT_TRUE(dunst->ok()) << "dunst did not take the bus name";
  }
  void TearDown() override {
    dunst.reset();
    TempDirTest::TearDown();
  }
  // The one balloon dunst shows, once it is put away into its history.
  Balloon shown() {
    EXPECT_TRUE(cw::testing::WaitFor([] { return Dunst::Displayed() != 0; }, 3s));
    EXPECT_EQ(Dunst::Displayed(), 1) << "one balloon on the screen";
    auto all = Dunst::Balloons();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? Balloon{} : all[0];
  }
  std::unique_ptr<Dunst> dunst;
};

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
    const Balloon b = shown();
    EXPECT_EQ(b.Summary, title);
    EXPECT_EQ(b.Body, c.body);
    EXPECT_EQ(b.AppName, "cobblewisp");
    EXPECT_TRUE(t->Close());
    EXPECT_EQ(t->Notify("a", "b").error().Text(), "托盘已关闭");
  }
}

TEST_F(NotifyTest, AnotherBalloonReplacesTheFirst) {
  startDunst();
  Notifier n;
  ASSERT_TRUE(n.Show("第一个", "一", 3s));
  ASSERT_TRUE(n.Show("第二个", "二", 3s));
  EXPECT_EQ(shown().Summary, "第二个");
}

TEST_F(NotifyTest, NoDaemonOnTheBusIsAnError) {
  Notifier n;
  auto st = n.Show("标题", "正文", 2s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("org.freedesktop.Notifications.Notify 失败: ")) << st.error().Text();
}

}  // namespace
}  // namespace cw::tray
