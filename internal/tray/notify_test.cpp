// Balloons shown by a real notification daemon (dunst) on the private
// session bus of scripts/services/dbus.sh, read back with dunstctl.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/strings.h"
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

// What the bus carries about balloons, as dbus-monitor prints it, in order:
// each Notify call with the id it names as the one it replaces, and each
// NotificationClosed with the id of the balloon that closed.
class balloonTraffic {
 public:
  struct message {
    bool closed = false;  // NotificationClosed; else a Notify call
    uint32_t id = 0;      // the closed balloon, or the one the call replaces (0: none)
  };

  explicit balloonTraffic(const std::string& file) : file_(file) {
    const std::string iface = "interface='org.freedesktop.Notifications'";
    proc_ = std::make_unique<cw::testing::Background>(std::vector<std::string>{
        "sh", "-c",
        "exec dbus-monitor --session \"type='method_call'," + iface + ",member='Notify'\" \"type='signal'," + iface +
            ",member='NotificationClosed'\" >'" + file + "'"});
  }

  // Once the monitor prints what the bus carries: a close of no balloon (id
  // 0) is sent until it shows.
  bool ready() {
    return cw::testing::WaitFor(
        [&] {
          cw::testing::Shell("dbus-send --session --type=signal /org/freedesktop/Notifications "
                             "org.freedesktop.Notifications.NotificationClosed uint32:0 uint32:0");
          return ReadFile(file_).value_or("").find("member=NotificationClosed") != std::string::npos;
        },
        5s);
  }

  std::vector<message> messages() const {
    std::vector<message> out;
    std::optional<message> open;  // the message whose arguments follow
    int args = 0;
    for (std::string_view line : Split(ReadFile(file_).value_or(""), "\n")) {
      if (!line.starts_with(" ")) {
        open.reset();
        args = 0;
        if (line.find("member=Notify") != std::string_view::npos) open = message{false, 0};
        if (line.find("member=NotificationClosed") != std::string_view::npos) open = message{true, 0};
        continue;
      }
      if (!open) continue;
      args++;
      // Notify(app_name, replaces_id, ...); NotificationClosed(id, reason).
      if (args != (open->closed ? 1 : 2)) continue;
      const std::string_view v = TrimSpace(line);
      if (!v.starts_with("uint32 ")) continue;
      open->id = uint32_t(std::stoul(std::string(v.substr(7))));
      if (!open->closed || open->id != 0) out.push_back(*open);
      open.reset();
    }
    return out;
  }

 private:
  std::string file_;
  std::unique_ptr<cw::testing::Background> proc_;
};

TEST_F(NotifyTest, ABalloonReplacesOnlyOneStillOnTheScreen) {
  dunst = std::make_unique<Dunst>(dir.Path(), "full", 1);
  ASSERT_TRUE(dunst->ok()) << "dunst did not take the bus name";
  balloonTraffic bus(dir.File("bus.log"));
  ASSERT_TRUE(bus.ready()) << "dbus-monitor shows nothing";
  auto t = New(Options{});
  ASSERT_TRUE(t) << t.error().Text();

  // Two at once: the second takes the first one's place.
  ASSERT_TRUE(t->Notify("第一个", "一"));
  ASSERT_TRUE(t->Notify("第二个", "二"));
  std::vector<balloonTraffic::message> calls;
  ASSERT_TRUE(cw::testing::WaitFor([&] { return (calls = bus.messages()).size() >= 2; }, 5s));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[0].closed || calls[1].closed) << "no balloon closed within a second";
  const uint32_t shown = calls[1].id;
  EXPECT_NE(shown, 0u) << "the second balloon replaces the first, still on the screen";

  // Once it has closed, the next one is a new balloon.
  ASSERT_TRUE(cw::testing::WaitFor(
      [&] {
        for (const auto& m : bus.messages())
          if (m.closed && m.id == shown) return true;
        return false;
      },
      5s))
      << "dunst closed the balloon after 1 s";
  ASSERT_TRUE(t->Notify("第三个", "三"));
  ASSERT_TRUE(cw::testing::WaitFor(
      [&] {
        const auto all = bus.messages();
        return std::count_if(all.begin(), all.end(), [](const auto& m) { return !m.closed; }) == 3;
      },
      5s));
  std::vector<uint32_t> closed;
  int notified = 0;
  for (const auto& m : bus.messages()) {
    if (m.closed) {
      closed.push_back(m.id);
      continue;
    }
    notified++;
    EXPECT_EQ(std::count(closed.begin(), closed.end(), m.id), 0)
        << "Notify number " << notified << " replaces balloon " << m.id << ", which had closed";
  }
  EXPECT_EQ(notified, 3);
  EXPECT_EQ(Dunst::WaitBalloon("第三个", 3s), "三");
  EXPECT_TRUE(t->Close());
}

TEST_F(NotifyTest, NoDaemonOnTheBusIsAnError) {
  Notifier n;
  auto st = n.Show("标题", "正文", 2s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("org.freedesktop.Notifications.Notify 失败: ")) << st.error().Text();
}

}  // namespace
}  // namespace cw::tray
