// The live renderer's panel notice (a recall save shown in the redrawn
// panel) on a pseudo-terminal, and the hit CSV failing only after the report.
#include "cmd/cobblewisp/live_render.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <string>

#include "internal/base/time.h"

namespace cw::cmd {
namespace {

// Everything written to the terminal so far, read from its master side.
std::string drain(int master) {
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EAGAIN: nothing more; EIO: the other side is closed
    text.append(buf, size_t(n));
  }
  return text;
}

TEST(LivePanel, ARecallSaveShowsInThePanel) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(::fcntl(master, F_SETFL, O_NONBLOCK), 0);
  FILE* w = ::fdopen(slave, "w");
  ASSERT_TRUE(w);
  std::string before, after;
  {
    liveRenderer r(w, 3, false, false, "");
    ASSERT_TRUE(r.panel());
    live::Tick t;
    t.Time = Now();
    t.LevelDBFS = -20;
    r.OnTick(t);
    before = drain(master);
    // From the saving thread, which may outlive the renderer.
    auto notices = r.Notices();
    notices->Post("已保存候选项 000001-20260921-153948（3.00 秒）");
    r.OnTick(t);
    after = drain(master);
    r.Close();
  }
  std::fclose(w);
  ::close(master);
  EXPECT_NE(before.find("\x1b[2K事件  "), std::string::npos) << before;
  EXPECT_EQ(before.find("回溯  "), std::string::npos) << before;
  EXPECT_NE(after.find("\x1b[2K回溯  已保存候选项 000001-20260921-153948（3.00 秒）"), std::string::npos) << after;
}

TEST(LivePanel, TheNoticeIsShownForAFewSeconds) {
  panelNotice n;
  EXPECT_EQ(n.Current(Now()), "");
  n.Post("已保存候选项 x");
  const SysTime posted = Now();
  EXPECT_EQ(n.Current(posted), "已保存候选项 x");
  EXPECT_EQ(n.Current(posted + panelNotice::kShownFor - std::chrono::milliseconds(100)), "已保存候选项 x");
  EXPECT_EQ(n.Current(posted + panelNotice::kShownFor + std::chrono::seconds(1)), "");
}

// A CSV that cannot be written ends the run with its error, but only after
// the report, and under --quiet without one.
TEST(LiveRender, ACSVThatCannotBeWrittenFailsAfterTheReport) {
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quiet" : "report");
    FILE* out = std::tmpfile();
    ASSERT_TRUE(out);
    liveRenderer r(out, 3, false, quiet, "/dev/full");
    match::Event e;
    e.ID = "e0000001";
    e.Name = "啁啾";
    e.Score = 0.9;
    e.Margin = std::numeric_limits<double>::infinity();
    e.LevelDBFS = -12;
    e.Time = Now();
    r.OnEvent(e);
    auto st = r.Finish("eof", live::Stats{});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with("写 CSV 失败: ")) << st.error().Text();
    r.Close();
    std::rewind(out);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) text.append(buf, n);
    std::fclose(out);
    if (quiet) {
      EXPECT_EQ(text.find("[live] 实时统计"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find("\n[live] 实时统计\n"), std::string::npos) << text;
      EXPECT_NE(text.find("[live] CSV        : 已写入 1 条命中事件\n"), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace cw::cmd
