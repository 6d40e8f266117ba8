// The balloon notifier without a notification daemon: where it finds the
// bus, that a bus which never answers costs no more than the time limit,
// and how bodies are escaped for servers that read markup.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>

#include "internal/base/testing.h"
#include "internal/tray/notifier.h"

namespace cw::tray {
namespace {

using namespace std::chrono_literals;
using cw::testing::TempDirTest;

// A unix socket that takes connections and never says a word.
struct silentServer {
  // Stays -1 when the socket could not be set up, which the tests check first.
  int fd = -1;
  explicit silentServer(const std::string& path) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Leaves the last byte alone, so the zeroed struct ends the path.
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    // No accept is needed: the kernel completes connections up to the backlog, so a client
    // connects and then waits in vain.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~silentServer() {
    if (fd >= 0) close(fd);
  }
};

class NotifierTest : public TempDirTest {};

TEST_F(NotifierTest, TheBusComesFromTheEnvironmentOnly) {
  // Empty counts as unset, which sends the lookup on to XDG_RUNTIME_DIR.
  cw::testing::ScopedEnv addr("DBUS_SESSION_BUS_ADDRESS", "");
  {
    cw::testing::ScopedEnv run("XDG_RUNTIME_DIR", dir.Path());
    auto a = sessionBusAddress();
    ASSERT_FALSE(a) << "no socket there: no bus, and none is started";
    EXPECT_EQ(a.error().Text(), "没有会话总线（DBUS_SESSION_BUS_ADDRESS 未设置）");

    // The same directory now holds a socket, so the second lookup succeeds.
    silentServer s(dir.Path() + "/bus");
    ASSERT_GE(s.fd, 0);
    a = sessionBusAddress();
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, "unix:path=" + dir.Path() + "/bus");

    // The connection opens, but Hello gets no answer, and Show must still put its own prefix on
    // the failure.
    Notifier n;
    auto st = n.Show("标题", "正文", 200ms);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with("org.freedesktop.Notifications.Notify 失败: ")) << st.error().Text();
  }
  // A set address is returned as it stands, without a look at the path; the missing socket shows
  // up only in Show.
  cw::testing::ScopedEnv set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nowhere/bus");
  EXPECT_EQ(*sessionBusAddress(), "unix:path=/nowhere/bus");
  Notifier n;
  auto st = n.Show("标题", "正文", 200ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("org.freedesktop.Notifications.Notify 失败: ")) << st.error().Text();
}

TEST_F(NotifierTest, ABusThatNeverAnswersCostsTheTimeLimit) {
  silentServer s(dir.Path() + "/bus");
  ASSERT_GE(s.fd, 0);
  cw::testing::ScopedEnv addr("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.Path() + "/bus");
  Notifier n;
  const auto t0 = std::chrono::steady_clock::now();
  auto st = n.Show("标题", "正文", 300ms);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("org.freedesktop.Notifications.Notify 失败: ")) << st.error().Text();
  // The lower bound proves that Show waited instead of failing at once, with 50 ms of slack; the
  // upper one leaves room for a slow machine.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
}

TEST(EscapeMarkupTest, OnlyTheMarkupCharactersChange) {
  // Quotes and Chinese text stay as they are, and the & in the input is escaped just once.
  EXPECT_EQ(escapeMarkup("a & b <i>c</i> > 'd' \"e\" 中文"),
            "a &amp; b &lt;i&gt;c&lt;/i&gt; &gt; 'd' \"e\" 中文");
  EXPECT_EQ(escapeMarkup(""), "");
}

}  // namespace
}  // namespace cw::tray
