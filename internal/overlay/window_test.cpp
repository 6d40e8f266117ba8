// The overlay's logic on a fake window system: start-up and close, cards,
// preview sets, settings, visibility, frames, the toggle hotkey and the
// state reports.
#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/overlay/card_grid.h"
#include "internal/overlay/fake_backend_test.h"
#include "internal/overlay/window_internal.h"

namespace cw::overlay {
namespace {

using namespace std::chrono_literals;
using testing::fakeOverlay;

// Two cards made with the same id and score are equal in every field, so a repeat looks the same
// unless a test passes another score.
DisplayItem card(std::string id, double score = 0.9) {
  DisplayItem d;
  d.ID = id;
  d.Name = "name " + id;
  d.Score = score;
  return d;
}

// Names are taken in the order Members() walks them, so callers can compare against a literal
// vector and pin the order of a report's keys as well as their presence.
std::vector<std::string> keysOf(const json::Value& obj) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : obj.Members()) keys.push_back(k);
  return keys;
}

// Goes through the record's own WriteJSON and parses the text back, so a test sees what a reader
// of the report would. A parse failure is noted with EXPECT because gtest's ASSERT macros need a
// function returning void; the caller then gets an empty value.
template <class T>
json::Value toJSON(const T& record) {
  json::Writer w;
  record.WriteJSON(w);
  auto v = json::Parse(w.Text());
  EXPECT_TRUE(v) << w.Text();
  return v ? *v : json::Value{};
}

// The default row (3 cards of 96 + 12) at bottom-right of the test display's
// work area, 24 pixels from its edges.
const config::Rect kRow{1920 - 24 - 300, 1040 - 24 - 108, 300, 108};

TEST(OverlayTest, NewMakesTheWindowAtItsPlaceOffTheScreenUntilACardShows) {
  fakeOverlay f;
  auto o = f.start(config::OverlayConfig{});
  ASSERT_TRUE(o) << o.error().Text();
  auto& s = *f.sys;
  f.sys->sync();
  // The class name carries the process id, so the expected text has to be built at run time.
  EXPECT_EQ(s.className, Sprintf("CobbleWispOverlay_%d", int(getpid())));
  EXPECT_EQ(f.ov.ClassName(), s.className);
  EXPECT_EQ(s.title, "CobbleWisp Overlay");
  EXPECT_EQ(s.rect, kRow);
  EXPECT_EQ(f.ov.HWND(), 0x400001u);
  EXPECT_NE(f.ov.ThreadID(), 0);
  EXPECT_EQ(uint32_t(f.ov.ThreadID()), f.ov.State().ThreadID);
  EXPECT_TRUE(f.ov.Visible());
  // With no card nothing is on the screen, painted or scheduled.
  f.sys->tick();
  EXPECT_FALSE(s.locked([&] { return s.shown; }));
  EXPECT_TRUE(s.locked([&] { return s.shows.empty(); }));
  EXPECT_EQ(f.ov.Frames(), 0u);
  EXPECT_EQ(s.locked([&] { return s.timer; }), std::nullopt);
  auto r = f.ov.Rect();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, kRow);

  ASSERT_TRUE(f.ov.Show(card("a")));
  // A card of age 0 is fully clear, so the clock has to move before a tick has a frame to present:
  // 30 of 60 ms gives 0.5, times the settings' 0.85 is 0.425.
  f.advance(30);  // half-way into the fade-in
  f.sys->tick();
  EXPECT_TRUE(s.locked([&] { return s.shown; }));
  EXPECT_EQ(f.ov.Frames(), 1u);
}

// Start-up itself succeeds with Enabled off; only the visible flag starts false, so later settings
// can turn the same window on.
TEST(OverlayTest, DisabledSettingsStartHidden) {
  fakeOverlay f;
  config::OverlayConfig cfg;
  cfg.Enabled = false;
  ASSERT_TRUE(f.start(cfg));
  EXPECT_FALSE(f.sys->shown);
  EXPECT_FALSE(f.ov.Visible());
  EXPECT_EQ(f.ov.Frames(), 0u);
}

TEST(OverlayTest, NewFailsWithTheStartUpErrorAndLeavesNothing) {
  struct tc {
    std::string name;
    // Takes both the window system and the settings, so a case can break either one before start()
    // runs.
    std::function<void(testing::fakeWindowSystem&, config::OverlayConfig&)> set;
    std::string err;
  };
  const tc cases[] = {
      {"no display", [](auto& s, auto&) { s.openErr = "XOpenDisplay(:99) 失败: 无法连接到 X 显示 :99"; },
       "XOpenDisplay(:99) 失败: 无法连接到 X 显示 :99"},
      {"anchor", [](auto&, auto& c) { c.Anchor = "sideways"; }, "overlay.anchor 取值非法: \"sideways\""},
      {"window", [](auto& s, auto&) { s.createErr = "XCreateWindow 失败: BadMatch (invalid parameter attributes)"; },
       "XCreateWindow 失败: BadMatch (invalid parameter attributes)"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    fakeOverlay f;
    config::OverlayConfig cfg;
    c.set(*f.sys, cfg);
    // The cases fail at different points: opening the display, checking the anchor, creating the
    // window. The error must come back to the caller with its text unchanged each time.
    auto o = f.start(cfg);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().Text(), c.err);
    // Release is expected after each failure, even where nothing was opened. A backend's Release
    // must therefore cope with a half-made window, as x11Window does by testing each handle before
    // giving it back.
    EXPECT_TRUE(f.sys->locked([&] { return f.sys->released; }));
  }
}

TEST(OverlayTest, ALateWindowThreadEndsOnceItComesUp) {
  fakeOverlay f;
  f.sys->blockOpen = true;
  // The caller's wait ends after 50 ms while Open is still blocked. The text expected below is
  // fixed wording and names 10 seconds whatever this option says.
  f.opts.readyTimeout = 50ms;
  auto o = f.start(config::OverlayConfig{});
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().Text(), "创建悬浮窗超时（10 秒内窗口线程没有返回）");
  // Unblocked only after start() has reported its failure. By then no caller can close the window,
  // so the thread has to notice by itself that it is no longer wanted and release what it made.
  f.sys->unblockOpen();
  EXPECT_TRUE(f.sys->waitReleased(5s)) << "the late thread keeps its window";
}

TEST(OverlayTest, CloseIsBoundedAndFinal) {
  fakeOverlay f;
  ASSERT_TRUE(f.start(config::OverlayConfig{}));
  // Copies of an Overlay share one window: closing through f.ov closes this one too, which is why
  // every later call on the copy is refused.
  Overlay copy = f.ov;
  ASSERT_TRUE(f.ov.Close());
  EXPECT_TRUE(f.sys->locked([&] { return f.sys->released; }));
  EXPECT_EQ(f.sys->locked([&] { return f.sys->ungrabs; }), 1) << "the toggle's grab is given back";
  EXPECT_TRUE(copy.Close()) << "a second Close does nothing";

  // Errors after Close differ by path: the card calls name the closed overlay, the calls that need
  // the window thread pass on the ended message loop, and Rect gives the window system's own
  // answer.
  EXPECT_EQ(copy.Show(card("a")).error().Text(), "悬浮窗已关闭");
  EXPECT_EQ(copy.ShowCards({card("a")}).error().Text(), "悬浮窗已关闭");
  EXPECT_EQ(copy.SetVisible(false).error().Text(), "切换可见性失败: X 消息循环已结束");
  EXPECT_EQ(copy.ApplyConfig(config::OverlayConfig{}).error().Text(), "X 消息循环已结束");
  EXPECT_EQ(copy.Rect().error().Text(), "XGetGeometry 失败: BadDrawable (invalid Pixmap or Window parameter)");
}

TEST(OverlayTest, CloseGivesUpAfterItsWait) {
  fakeOverlay f;
  f.opts.closeTimeout = 100ms;
  ASSERT_TRUE(f.start(config::OverlayConfig{}));
  // With the quit message ignored the window thread keeps running, so Close can only come back by
  // running out its 100 ms. The text below again has fixed wording.
  f.sys->locked([&] { return f.sys->ignoreQuit = true; });
  auto st = f.ov.Close();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "关闭悬浮窗超时（5 秒）");
  f.sys->locked([&] { return f.sys->ignoreQuit = false; });
  // The quit message sent by Close was swallowed, so another is pushed once it is heeded again.
  // Without it the thread would still be running when the test ends.
  f.sys->push(kMsgQuit);
  EXPECT_TRUE(f.sys->waitReleased(5s));
}

TEST(OverlayTest, NoOverlayAnswersEveryCall) {
  // A default-constructed Overlay has no window behind it. Calls that need one return an error,
  // the plain queries return empty values, and Close succeeds as there is nothing to end.
  Overlay none;
  EXPECT_EQ(none.Show(card("a")).error().Text(), "悬浮窗未创建");
  EXPECT_EQ(none.ShowCards({card("a")}).error().Text(), "悬浮窗未创建");
  EXPECT_EQ(none.ApplyConfig(config::OverlayConfig{}).error().Text(), "悬浮窗未创建");
  EXPECT_EQ(none.ApplyHotkey("F10").error().Text(), "悬浮窗未创建");
  EXPECT_EQ(none.SetVisible(true).error().Text(), "悬浮窗未创建");
  EXPECT_EQ(none.Rect().error().Text(), "悬浮窗未创建");
  EXPECT_FALSE(none.Visible());
  EXPECT_TRUE(none.Close());
  // The name is empty here, unlike the "none" that a running overlay gives when it has no toggle
  // key.
  EXPECT_EQ(none.HotkeyRegistered(), std::make_pair(std::string(), false));
  // A state without a window: no handle, a zero rectangle, no font.
  auto st = toJSON(none.State());
  EXPECT_EQ(st.Find("hwnd")->Raw(), "0");
  EXPECT_EQ(st.Find("hwndHex")->AsString(), "0x0");
  for (const char* k : {"x", "y", "width", "height"}) EXPECT_EQ(st.Find(k)->Raw(), "0") << k;
  EXPECT_EQ(st.Find("font")->AsString(), "");
  // The rectangle and style keys are left out altogether, where State above still writes its
  // numbers as zeros.
  EXPECT_EQ(toJSON(none.RectDump()).Raw(), R"({"hwndHex":"0x0"})");
}

TEST(OverlayTest, ShowWithEnabledOffQueuesNothing) {
  fakeOverlay f;
  config::OverlayConfig cfg;
  cfg.Enabled = false;
  ASSERT_TRUE(f.start(cfg));
  // Switched-off settings are no error to the caller: Show succeeds and the card is dropped. That
  // differs from SetVisible(false), under which cards are still queued, as the next test shows.
  EXPECT_TRUE(f.ov.Show(card("a")));
  EXPECT_TRUE(f.ov.ShowCards({card("a"), card("b")}));
  EXPECT_EQ(f.ov.State().Pending, 0);
}

TEST(OverlayTest, AHiddenWindowQueuesButPaintsNothingAndCardsAgeMeanwhile) {
  fakeOverlay f;
  ASSERT_TRUE(f.start(config::OverlayConfig{}));
  ASSERT_TRUE(f.ov.SetVisible(false));
  f.sys->sync();
  EXPECT_FALSE(f.sys->shown);
  // Frames are compared with this count from here on, so the test does not depend on what start-up
  // painted.
  const uint64_t before = f.ov.Frames();
  ASSERT_TRUE(f.ov.Show(card("a")));
  f.sys->tick();
  EXPECT_EQ(f.ov.Frames(), before);
  EXPECT_FALSE(f.sys->locked([&] { return f.sys->shown; }));
  EXPECT_EQ(f.sys->locked([&] { return f.sys->timer; }), std::nullopt) << "a hidden window is not ticked";
  EXPECT_EQ(f.ov.State().Pending, 1);

  // Age 500 lies between the fade-in's end at 60 and the hold's end at 1210, so the card's opacity
  // is 1 and the reported alpha is 1 x 0.85.
  f.advance(500);  // into the hold: full opacity
  ASSERT_TRUE(f.ov.SetVisible(true));
  // No tick is sent after SetVisible(true): making the window visible must paint the waiting card
  // by itself, which gives exactly one more frame.
  f.sys->sync();
  EXPECT_TRUE(f.sys->locked([&] { return f.sys->shown; }));
  EXPECT_EQ(f.ov.Frames(), before + 1);
  EXPECT_DOUBLE_EQ(f.ov.State().Alpha, 0.85);

  // The life is 60 + 1150 + 250 = 1460 ms from Show, of which 500 have passed, so 960 remain. Were
  // the age counted from when the window became visible, the card would still be in its hold and
  // Pending would stay 1.
  f.advance(60 + 1150 + 250 - 500);  // the card's whole life since it was shown
  f.sys->tick();
  EXPECT_EQ(f.ov.State().Pending, 0);
  EXPECT_DOUBLE_EQ(f.ov.State().Alpha, 0);
  EXPECT_FALSE(f.sys->locked([&] { return f.sys->shown; })) << "the window stays with no card to show";
}

// The default timeline: a 60 ms fade-in, a 1150 ms hold, a 250 ms fade-out.
TEST(OverlayTest, OnlyTheFadesArePaintedAndTheTimerWaitsOutTheHold) {
  fakeOverlay f;
  ASSERT_TRUE(f.start(config::OverlayConfig{}));
  auto& s = *f.sys;
  // The counters are read again through locked() at each call, since the window thread changes
  // them between steps.
  auto timer = [&] { return s.locked([&] { return s.timer; }); };
  auto presents = [&] { return s.locked([&] { return s.presents; }); };
  ASSERT_TRUE(f.ov.Show(card("a")));
  s.sync();
  // At age 0 the card is fully clear: nothing to put on the screen yet.
  EXPECT_EQ(presents(), 0);
  EXPECT_FALSE(s.locked([&] { return s.shown; }));
  // The timer must run although nothing was painted, or the fade-in would never get its first
  // frame.
  EXPECT_EQ(timer(), kTickPeriod);

  // One tick at a given age since Show, with what must hold after it. The presents are a running
  // total, so a step that repeats the number before it painted nothing.
  struct step {
    int64_t ageMs;
    double alpha;  // of the card, before the settings' 0.85
    int presents;  // so far
    std::optional<std::chrono::milliseconds> timer;
  };
  // Painting follows a change of opacity. During the hold the timer is set to what is left until
  // 1210: 1150 at age 60, 810 at age 400. At 1210 the opacity is still 1, so there is no new
  // frame, but the short period returns because the next tick will need one. Then 20 of 250 ms
  // leaves 0.92 and 125 of 250 leaves 0.5.
  const step steps[] = {
      {20, 20.0 / 60, 1, kTickPeriod},
      {40, 40.0 / 60, 2, kTickPeriod},
      {60, 1, 3, std::chrono::milliseconds(1150)},  // the hold's first frame
      {400, 1, 3, std::chrono::milliseconds(810)},  // an early tick paints nothing
      {1210, 1, 3, kTickPeriod},                    // the fade-out begins at opacity 1
      {1230, 1 - 20.0 / 250, 4, kTickPeriod},
      {1335, 0.5, 5, kTickPeriod},
      {1459, 1 - 249.0 / 250, 6, kTickPeriod},
  };
  int64_t age = 0;
  for (const step& st : steps) {
    SCOPED_TRACE(st.ageMs);
    // Ages in the table count from Show while advance() adds to the clock, so only the difference
    // is passed: from 60 to 400 it is 340.
    f.advance(st.ageMs - age);
    age = st.ageMs;
    s.tick();
    EXPECT_NEAR(f.ov.State().Alpha, st.alpha * 0.85, 1e-12);
    EXPECT_EQ(presents(), st.presents);
    EXPECT_EQ(timer(), st.timer);
    EXPECT_TRUE(s.locked([&] { return s.shown; }));
  }
  f.advance(1);  // 1460 ms: the card's life is over
  s.tick();
  // The window is taken off the screen without painting a last clear frame, so the count stays at
  // 6.
  EXPECT_EQ(presents(), 6);
  EXPECT_FALSE(s.locked([&] { return s.shown; }));
  EXPECT_EQ(timer(), std::nullopt) << "an empty overlay schedules no redraw";
  EXPECT_DOUBLE_EQ(f.ov.State().Alpha, 0);
  EXPECT_EQ(f.ov.Frames(), 6u);
}

TEST(OverlayTest, AnUnchangedFrameIsNotPaintedAgainAndAChangedOneIs) {
  fakeOverlay f;
  config::OverlayConfig cfg;
  cfg.FadeInMs = 0;  // a repeated card restarts at full opacity
  ASSERT_TRUE(f.start(cfg));
  auto& s = *f.sys;
  auto presents = [&] { return s.locked([&] { return s.presents; }); };
  ASSERT_TRUE(f.ov.Show(card("a")));
  s.sync();
  EXPECT_EQ(presents(), 1);
  // The same card again restarts its hold and looks the same.
  f.advance(300);
  // Score and name are the same and the opacity is 1 both times, so the picture matches the one on
  // the screen and no second frame is due.
  ASSERT_TRUE(f.ov.Show(card("a")));
  s.sync();
  EXPECT_EQ(presents(), 1);
  // The full 1150 and not the 850 left of the first hold: the repeat restarted the card's time
  // even though nothing was painted.
  EXPECT_EQ(s.locked([&] { return s.timer; }), std::chrono::milliseconds(1150));
  // A new score, a second card, a hidden and shown window: each is painted.
  ASSERT_TRUE(f.ov.Show(card("a", 0.5)));
  s.sync();
  EXPECT_EQ(presents(), 2);
  ASSERT_TRUE(f.ov.Show(card("b")));
  s.sync();
  EXPECT_EQ(presents(), 3);
  // The picture is the same before and after, but hiding voids the comparison with the last frame,
  // so the window is painted again when it returns.
  ASSERT_TRUE(f.ov.SetVisible(false));
  ASSERT_TRUE(f.ov.SetVisible(true));
  s.sync();
  EXPECT_EQ(presents(), 4);
  // The first three frames caused a single show: the window is put on the screen when that
  // changes, not with each frame.
  EXPECT_EQ(s.locked([&] { return s.shows; }), (std::vector<bool>{true, false, true}));
}

TEST(OverlayTest, APreviewSetGivesWayToTheNextHit) {
  fakeOverlay f;
  config::OverlayConfig cfg;
  cfg.ShowAll = true;
  ASSERT_TRUE(f.start(cfg));
  std::vector<DisplayItem> set;
  for (int i = 0; i < 6; i++) {
    auto c = card(Sprintf("x#%d", i));
    // Each card of the set carries the grid's shape, from which the layout below is worked out.
    c.Grid = "2×3";
    set.push_back(c);
  }
  ASSERT_TRUE(f.ov.ShowCards(set));
  f.sys->sync();
  // The expected size comes from the overlay's own layout functions, so this checks that the
  // window takes their answer, not the arithmetic inside them.
  const GridShape shape = cardLayoutSize(set);
  const config::Extent grid = cardCanvasSize(96, shape.Columns, shape.Rows);
  EXPECT_EQ(f.sys->rect.Width, grid.Width);
  EXPECT_EQ(f.sys->rect.Height, grid.Height);
  // The wider window grows to the left: its right edge stays 24 pixels from the edge of the work
  // area.
  EXPECT_EQ(f.sys->rect.X, 1920 - 24 - grid.Width);

  const uint64_t dropped = f.ov.State().Dropped;
  ASSERT_TRUE(f.ov.Show(card("hit")));
  f.sys->sync();
  // A hit ends the preview's larger layout and the row holds 3 cards. With 6 preview cards and the
  // hit there are 7, so the oldest 4, x#0 to x#3, are dropped and counted.
  EXPECT_EQ(f.ov.State().Dropped, dropped + 4);
  EXPECT_EQ(f.sys->rect, kRow);
  std::vector<std::string> ids;
  for (const auto& c : queuedCards(f.ov)) ids.push_back(c.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"x#4", "x#5", "hit"}));
}

TEST(OverlayTest, TheGridReturnsToTheRowWhenThePreviewHasFaded) {
  fakeOverlay f;
  config::OverlayConfig cfg;
  cfg.ShowAll = true;
  ASSERT_TRUE(f.start(cfg));
  // Four cards are one more than the row holds, which is enough to make the window leave the row's
  // rectangle.
  ASSERT_TRUE(f.ov.ShowCards({card("x#0"), card("x#1"), card("x#2"), card("x#3")}));
  f.sys->sync();
  EXPECT_NE(f.sys->rect, kRow);
  // 2000 ms is past the 1460 of a card's life, so one tick finds the set gone and must also put
  // the window back.
  f.advance(2000);
  f.sys->tick();
  EXPECT_EQ(f.sys->locked([&] { return f.sys->places.back(); }), kRow);
}

TEST(OverlayTest, ShowCardsWithNoCardsDoesNothing) {
  fakeOverlay f;
  ASSERT_TRUE(f.start(config::OverlayConfig{}));
  f.sys->sync();
  // Counts the placements instead of comparing rectangles, so that moving the window to the place
  // it already has would be noticed too.
  const size_t places = f.sys->locked([&] { return f.sys->places.size(); });
  EXPECT_TRUE(f.ov.ShowCards({}));
  f.sys->sync();
  EXPECT_EQ(f.sys->locked([&] { return f.sys->places.size(); }), places);
}

TEST(OverlayTest, ApplyConfigShowsHidesAndRefusesInvalidSettings) {
  fakeOverlay f;
  config::OverlayConfig on;
  // A minute's hold keeps the card alive through the whole test; otherwise its reappearance at the
  // end could not be checked.
  on.DurationMs = 60000;
  ASSERT_TRUE(f.start(on));
  ASSERT_TRUE(f.ov.Show(card("a")));
  f.advance(100);
  f.sys->tick();
  EXPECT_TRUE(f.sys->locked([&] { return f.sys->shown; }));
  config::OverlayConfig off = on;
  off.Enabled = false;
  ASSERT_TRUE(f.ov.ApplyConfig(off));
  f.sys->sync();
  EXPECT_FALSE(f.sys->shown);
  EXPECT_FALSE(f.ov.Visible());

  config::OverlayConfig bad = off;
  bad.Size = 8;
  // The refused settings would also turn the overlay on. Finding State().Config still equal to off
  // proves that none of them was taken, not just that the size was rejected.
  bad.Enabled = true;
  auto st = f.ov.ApplyConfig(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "overlay.size 太小（8），至少 16 个像素");
  EXPECT_EQ(f.ov.State().Config, off);

  // Turning the overlay back on and moving it happen in one call: with a margin of 10 the row's
  // corner goes to (10, 10) and its size stays as it was.
  on.Anchor = "top-left";
  on.Margin = 10;
  ASSERT_TRUE(f.ov.ApplyConfig(on));
  f.sys->sync();
  EXPECT_TRUE(f.sys->shown) << "the card queued before is shown again";
  EXPECT_TRUE(f.ov.Visible());
  EXPECT_EQ(f.sys->rect, (config::Rect{10, 10, 300, 108}));
}

TEST(OverlayTest, TurningShowAllOffEndsThePreviewAtOnce) {
  fakeOverlay f;
  config::OverlayConfig cfg;
  cfg.ShowAll = true;
  ASSERT_TRUE(f.start(cfg));
  ASSERT_TRUE(f.ov.ShowCards({card("x#0"), card("x#1"), card("x#2"), card("x#3"), card("x#4")}));
  f.sys->sync();
  EXPECT_NE(f.sys->rect, kRow);
  // The clock is not moved, so the return to the row below comes from the new settings and not
  // from the cards running out.
  cfg.ShowAll = false;
  ASSERT_TRUE(f.ov.ApplyConfig(cfg));
  f.sys->sync();
  EXPECT_EQ(f.sys->rect, kRow);
}

TEST(OverlayTest, AFailedFrameIsNotCountedAndTheNextTickTriesAgain) {
  fakeOverlay f;
  config::OverlayConfig cfg;
  cfg.FadeInMs = 0;  // the first frame is the hold's
  ASSERT_TRUE(f.start(cfg));
  f.sys->sync();
  const uint64_t before = f.ov.Frames();
  // Exactly one present fails, so the tick further down meets a working window system without any
  // reset.
  f.sys->locked([&] { return f.sys->failPresents = 1; });
  ASSERT_TRUE(f.ov.Show(card("a")));
  f.sys->sync();
  EXPECT_EQ(f.ov.Frames(), before);
  EXPECT_EQ(f.ov.State().LastError, "XPutImage 失败: BadAlloc (insufficient resources for operation)");
  EXPECT_FALSE(f.sys->locked([&] { return f.sys->shown; }));
  // Without a fade-in a successful frame would set the timer to 1150, the hold's end. After a
  // failure that would leave the screen empty for the whole hold, so the short period is kept
  // until a frame gets through.
  EXPECT_EQ(f.sys->locked([&] { return f.sys->timer; }), kTickPeriod) << "not the hold's end";
  f.sys->tick();
  EXPECT_EQ(f.ov.Frames(), before + 1);
  EXPECT_TRUE(f.sys->locked([&] { return f.sys->shown; }));
}

TEST(OverlayTest, RectRefusesImplausibleRectangles) {
  struct tc {
    windowRect r;
    std::string err;
  };
  // The limit is on the size and includes 20000 itself: edges -5 and 19995 give a width of 20000
  // and pass, 0 and 20001 do not. Edges in the wrong order give a negative size, 5 - 10 = -5, and
  // are refused as well.
  const tc cases[] = {
      {{0, 0, 20000, 20000}, ""},
      {{-5, 0, 19995, 10}, ""},
      {{0, 0, 20001, 10}, "XGetGeometry 返回了不合理的数据 (0,0)-(20001,10) 20001x10（hwnd=0x400001）"},
      {{0, 0, 10, 20001}, "XGetGeometry 返回了不合理的数据 (0,0)-(10,20001) 10x20001（hwnd=0x400001）"},
      {{10, 0, 5, 10}, "XGetGeometry 返回了不合理的数据 (10,0)-(5,10) -5x10（hwnd=0x400001）"},
      {{0, 10, 5, 0}, "XGetGeometry 返回了不合理的数据 (0,10)-(5,0) 5x-10（hwnd=0x400001）"},
  };
  for (const tc& c : cases) {
    auto r = checkRect(c.r, 0x400001);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      // An accepted rectangle changes form from four edges to a corner with a size.
      EXPECT_EQ(*r, (config::Rect{c.r.Left, c.r.Top, c.r.Right - c.r.Left, c.r.Bottom - c.r.Top}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

// ---- the toggle hotkey

TEST(OverlayHotkeyTest, NoneRegistersAndPollsNothing) {
  fakeOverlay f;
  ASSERT_TRUE(f.start(config::OverlayConfig{}, "none"));
  // The key is reported as held and the modifiers change, the very case that makes a set toggle
  // ask about its key. With no toggle not even that question may be asked.
  f.sys->held = {120};
  f.sys->modifiersChanged();
  EXPECT_TRUE(f.sys->grabs.empty());
  EXPECT_TRUE(f.sys->watches.empty());
  EXPECT_EQ(f.sys->heldAsked, 0);
  EXPECT_EQ(f.ov.HotkeyRegistered(), std::make_pair(std::string("none"), false));
  auto st = toJSON(f.ov.State());
  EXPECT_EQ(st.Find("hotkey")->AsString(), "none");
  EXPECT_FALSE(st.Find("hotkeyRegistered")->AsBool());
  // The key is absent, not empty, when there is nothing to report.
  EXPECT_EQ(st.Find("hotkeyError"), nullptr);
  EXPECT_TRUE(f.ov.Visible());
}

TEST(OverlayHotkeyTest, AnUnparsableSpecIsReportedAndTheOverlayWorks) {
  fakeOverlay f;
  // A bad key name does not fail start-up: the overlay runs as if the toggle were "none", and the
  // reason is kept for HotkeyError and the state report.
  ASSERT_TRUE(f.start(config::OverlayConfig{}, "Ctrl+Nope"));
  EXPECT_TRUE(f.sys->grabs.empty());
  EXPECT_EQ(f.ov.HotkeyRegistered(), std::make_pair(std::string("none"), false));
  EXPECT_EQ(f.ov.HotkeyError(), "无法识别的按键 \"Nope\"（支持 F1..F24、A..Z、0..9 与常用键名）");
  auto st = toJSON(f.ov.State());
  EXPECT_EQ(st.Find("hotkey")->AsString(), "none");
  EXPECT_EQ(st.Find("hotkeyError")->AsString(), f.ov.HotkeyError());
  EXPECT_TRUE(f.ov.Show(card("a")));
}

TEST(OverlayHotkeyTest, AGrabbedToggleIsNotPolled) {
  fakeOverlay f;
  ASSERT_TRUE(f.start(config::OverlayConfig{}, "F9"));
  EXPECT_EQ(f.sys->locked([&] { return f.sys->grabs; }), std::vector<std::string>{"F9"});
  EXPECT_TRUE(f.sys->locked([&] { return f.sys->watches.empty(); }));
  f.sys->hotkeyPress();
  EXPECT_FALSE(f.ov.Visible());
  f.sys->hotkeyRelease();
  // Checked again after a press and release, because a working grab must not start the poll at any
  // point of the cycle.
  EXPECT_TRUE(f.sys->locked([&] { return f.sys->watches.empty(); }));
}

TEST(OverlayHotkeyTest, ARefusedGrabIsNotedAndTheKeyStillTogglesByPolling) {
  fakeOverlay f;
  f.sys->refuseGrab = "BadAccess (attempt to access private resource denied)";
  config::OverlayConfig cfg;
  cfg.FadeInMs = 0, cfg.DurationMs = 60000;  // a card on the screen all along
  ASSERT_TRUE(f.start(cfg, "f9"));
  // The name is in its normal form though "f9" was given, and the second value is true because the
  // key works through the poll even though its grab was refused.
  EXPECT_EQ(f.ov.HotkeyRegistered(), std::make_pair(std::string("F9"), true));
  EXPECT_EQ(f.ov.HotkeyError(),
            "XGrabKey(F9) 失败: BadAccess (attempt to access private resource denied)；已改用游戏内键盘轮询");
  ASSERT_TRUE(f.ov.Show(card("a")));
  // Watches are found by key code, 120 for F9 in these tests, and 0 means that the key is not
  // watched.
  const int id = f.sys->watchOf(120);
  ASSERT_NE(id, 0) << "the refused key is not polled";
  f.sys->poll(id, true);
  EXPECT_FALSE(f.ov.Visible());
  EXPECT_FALSE(f.sys->locked([&] { return f.sys->shown; }));
  f.sys->poll(id, true);  // still held: no second toggle
  EXPECT_FALSE(f.ov.Visible());
  // The release has to be reported before another press counts, and the 400 ms then clear the 350
  // that must lie between two toggles.
  f.sys->poll(id, false);
  f.advance(400);
  f.sys->poll(id, true);
  EXPECT_TRUE(f.ov.Visible());
  EXPECT_TRUE(f.sys->locked([&] { return f.sys->shown; }));
  // Another key's report, or an old watch's, is not the toggle's.
  f.sys->poll(id, false);
  // The clock moves on so that a report wrongly taken for the toggle's would show up, instead of
  // being hidden by the limit between toggles.
  f.advance(400);
  f.sys->poll(id + 1, true);
  EXPECT_TRUE(f.ov.Visible());
  ASSERT_TRUE(f.ov.ApplyHotkey("f10"));
  EXPECT_EQ(f.sys->watchOf(120), 0) << "the old key is still polled";
  const int f10 = f.sys->watchOf(121);
  ASSERT_NE(f10, 0);
  // A report under the old watch's id may still arrive after the change of key. It is told apart
  // by the id, so it must not toggle anything.
  f.sys->poll(id, true);
  EXPECT_TRUE(f.ov.Visible());
  f.sys->poll(f10, true);
  EXPECT_FALSE(f.ov.Visible());
}

TEST(OverlayHotkeyTest, TogglesAreAtLeast350msApart) {
  // The two gaps sit on either side of the limit, which includes 350 itself. The first press hides
  // the window, so it is visible at the end only if the second one counted.
  for (int gap : {349, 350}) {
    SCOPED_TRACE(gap);
    fakeOverlay f;
    ASSERT_TRUE(f.start(config::OverlayConfig{}));
    f.sys->hotkeyPress();
    f.sys->hotkeyRelease();
    EXPECT_FALSE(f.ov.Visible());
    f.advance(gap);
    f.sys->hotkeyPress();
    EXPECT_EQ(f.ov.Visible(), gap >= 350);
  }
}

TEST(OverlayHotkeyTest, PollingDemandsTheExactModifiers) {
  struct tc {
    uint32_t mods;
    bool toggles;
  };
  const tc cases[] = {
      {keys::kModCtrl | keys::kModShift, false},
      {0, false},
      {keys::kModCtrl, true},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.mods);
    fakeOverlay f;
    // The refused grab sends the key through the poll, whose reports carry the modifiers along and
    // leave the comparison to the overlay.
    f.sys->refuseGrab = "BadAccess (attempt to access private resource denied)";
    ASSERT_TRUE(f.start(config::OverlayConfig{}, "Ctrl+F9"));
    f.sys->poll(f.sys->watchOf(120), true, c.mods);
    // The overlay starts visible, so one toggle leaves it hidden and the expectation is the
    // reverse of the case's flag.
    EXPECT_EQ(f.ov.Visible(), !c.toggles);
  }
}

// The grab reports the key's auto-repeat once its modifiers match: a key
// held while they change is no press until it has been let go.
TEST(OverlayHotkeyTest, AKeyHeldWhileItsModifiersChangeIsNoPress) {
  fakeOverlay f;
  ASSERT_TRUE(f.start(config::OverlayConfig{}, "Ctrl+F9"));
  auto& s = *f.sys;
  // Ctrl pressed with nothing else held: nothing to watch.
  s.modifiersChanged();
  // The change of modifiers makes the overlay ask whether the key is held; as it is not, no watch
  // is started.
  EXPECT_EQ(s.watchOf(120), 0);
  // F9 held, then Ctrl: the repeat the grab reports is no press.
  s.locked([&] { return s.held = {120}; });
  s.modifiersChanged();
  const int id = s.watchOf(120);
  ASSERT_NE(id, 0);
  // While the watch runs, a press from the grab is taken for auto-repeat of the key that was
  // already down.
  s.hotkeyPress();
  EXPECT_TRUE(f.ov.Visible());
  s.poll(id, true, keys::kModCtrl);  // the poll's first report, the key still down
  EXPECT_TRUE(f.ov.Visible());
  // Let go: the watch ends, and the next press toggles.
  s.hotkeyRelease();
  // The poll's release report is what ends the watch, after which presses from the grab count
  // again.
  s.poll(id, false);
  EXPECT_EQ(s.watchOf(120), 0);
  f.advance(400);
  s.hotkeyPress();
  EXPECT_FALSE(f.ov.Visible());
  // While a press the grab reported is held, the modifiers may change.
  const int asked = s.locked([&] { return s.heldAsked; });
  s.modifiersChanged();
  EXPECT_EQ(s.locked([&] { return s.heldAsked; }), asked);
  EXPECT_EQ(s.watchOf(120), 0);
}

TEST(OverlayHotkeyTest, ApplyHotkeyRegrabsOnlyAChangedSpec) {
  fakeOverlay f;
  ASSERT_TRUE(f.start(config::OverlayConfig{}, "F9"));
  EXPECT_EQ(f.sys->locked([&] { return f.sys->grabs; }), std::vector<std::string>{"F9"});
  ASSERT_TRUE(f.ov.ApplyHotkey("F9"));
  f.sys->sync();
  // Giving the key back and grabbing it again for an unchanged spec would leave a moment in which
  // a press is lost, so neither count may change.
  EXPECT_EQ(f.sys->locked([&] { return f.sys->grabs.size(); }), 1u);
  EXPECT_EQ(f.sys->locked([&] { return f.sys->ungrabs; }), 0);

  ASSERT_TRUE(f.ov.ApplyHotkey("ctrl+f10"));
  // Seen at once by the caller, without waiting for the loop.
  EXPECT_EQ(f.ov.HotkeyRegistered(), std::make_pair(std::string("Ctrl+F10"), true));
  EXPECT_EQ(f.sys->locked([&] { return f.sys->grabs; }), (std::vector<std::string>{"F9", "Ctrl+F10"}));
  // Each change gives back the grab before it, so two changes make two ungrabs; "none" adds no
  // grab of its own.
  EXPECT_EQ(f.sys->locked([&] { return f.sys->ungrabs; }), 1);

  ASSERT_TRUE(f.ov.ApplyHotkey("none"));
  EXPECT_EQ(f.ov.HotkeyRegistered(), std::make_pair(std::string("none"), false));
  EXPECT_EQ(f.sys->locked([&] { return f.sys->ungrabs; }), 2);
}

TEST(OverlayHotkeyTest, TheKeyQueryHoldsNoLock) {
  fakeOverlay f;
  ASSERT_TRUE(f.start(config::OverlayConfig{}));
  // The key query waits for another thread that needs the overlay's lock.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // The callback captures a copy of the overlay and a shared flag by value, so it owns all it uses
  // on whichever thread it runs.
  Overlay ov = f.ov;
  f.sys->locked([&] {
    return f.sys->onKeyHeld = [ov, answered] {
      // State() needs the overlay's lock on a second thread while the key query is still running,
      // so it can only finish in time if the query was made without that lock. launch::async
      // matters: a deferred call would make wait_for return deferred, not ready.
      auto fut = std::async(std::launch::async, [ov] { return ov.State().Visible; });
      *answered = fut.wait_for(2s) == std::future_status::ready;
    };
  });
  f.sys->modifiersChanged();
  // Cleared so that later key queries do not run the check again.
  f.sys->locked([&] { return f.sys->onKeyHeld = nullptr; });
  EXPECT_TRUE(*answered);
}

// ---- state reports

TEST(OverlayStateTest, KeysComeInTheirOrder) {
  fakeOverlay f;
  config::MonitorInfo second = testing::testMonitor();
  second.Index = 1, second.Device = "left", second.Primary = false;
  f.sys->monitors.push_back(second);
  // The unusable key name is there on purpose: it makes hotkeyError appear, so its place in the
  // order is checked too.
  ASSERT_TRUE(f.start(config::OverlayConfig{}, "Ctrl+Nope"));
  f.sys->sync();
  auto st = toJSON(f.ov.State());
  EXPECT_EQ(keysOf(st), (std::vector<std::string>{"visible", "enabled", "hwnd", "hwndHex", "className", "x", "y",
                                                  "width", "height", "exStyle", "style", "hotkey",
                                                  "hotkeyRegistered", "hotkeyError", "pending", "dropped", "frames",
                                                  "font", "fontAsciiOnly", "monitors", "config", "alpha",
                                                  "threadId"}));
  EXPECT_EQ(st.Find("hwnd")->Raw(), "4194305");
  EXPECT_EQ(st.Find("hwndHex")->AsString(), "0x400001");
  EXPECT_EQ(st.Find("width")->Raw(), "300");
  EXPECT_EQ(st.Find("style")->Raw(), "10762");
  EXPECT_EQ(st.Find("exStyle")->Raw(), "131076");
  EXPECT_EQ(st.Find("font")->AsString(), "builtin-7x13（降级：仅 ASCII）");
  EXPECT_TRUE(st.Find("fontAsciiOnly")->AsBool());
  ASSERT_EQ(st.Find("monitors")->Items().size(), 2u);
  EXPECT_EQ(st.Find("monitors")->Items()[1].Find("device")->AsString(), "left");
  config::OverlayConfig cfg;
  json::Writer w;
  cfg.WriteJSON(w);
  // Compared as text with default settings written directly, which pins the order and form of the
  // nested object as well as its values.
  EXPECT_EQ(st.Find("config")->Raw(), w.Text());
}

TEST(OverlayStateTest, TheWindowThreadsErrorsAreReported) {
  fakeOverlay f;
  ASSERT_TRUE(f.start(config::OverlayConfig{}));
  // Taken away only after start-up, which needs a monitor to place the window. ApplyConfig still
  // succeeds because the settings themselves are valid; the placing fails later on the window
  // thread and can only be seen in the state.
  f.sys->locked([&] { return f.sys->monitors.clear(); });
  config::OverlayConfig cfg;
  cfg.Anchor = "top-left";
  ASSERT_TRUE(f.ov.ApplyConfig(cfg));
  f.sys->sync();
  auto st = toJSON(f.ov.State());
  EXPECT_EQ(st.Find("lastError")->AsString(), "没有可用的显示器信息，无法按锚点定位");
  EXPECT_EQ(f.sys->rect, kRow) << "the window keeps its place";
}

TEST(OverlayStateTest, RectDumpReadsTheWindowTwoWays) {
  fakeOverlay f;
  ASSERT_TRUE(f.start(config::OverlayConfig{}));
  f.sys->sync();
  auto d = toJSON(f.ov.RectDump());
  // The same rectangle in two forms: resolved is a corner and a size, windowRect has the edges,
  // 1596 + 300 = 1896 and 908 + 108 = 1016.
  EXPECT_EQ(d.Raw(),
            R"({"exStyle":131076,"hwndHex":"0x400001","resolved":[1596,908,300,108],"style":10762,)"
            R"("windowRect":[1596,908,1896,1016],"windowSize":[300,108]})");

  // A width of 30000 is over the limit of 20000, so the checked form fails, while the raw edges
  // are still reported to show what was read.
  f.sys->locked([&] { return f.sys->rectOverride = windowRect{0, 0, 30000, 10}; });
  d = toJSON(f.ov.RectDump());
  EXPECT_EQ(keysOf(d), (std::vector<std::string>{"exStyle", "hwndHex", "resolvedError", "style", "windowRect",
                                                 "windowSize"}));
  EXPECT_EQ(d.Find("resolvedError")->AsString(),
            "XGetGeometry 返回了不合理的数据 (0,0)-(30000,10) 30000x10（hwnd=0x400001）");
  auto st = f.ov.State();
  EXPECT_EQ(st.Width, 0) << "a failed Rect gives zeros";

  // When the read itself fails there are no edges either, so windowRect and windowSize both give
  // way to windowRectError.
  f.sys->locked([&] { return f.sys->rectErr = "BadWindow (invalid Window parameter)"; });
  d = toJSON(f.ov.RectDump());
  EXPECT_EQ(keysOf(d), (std::vector<std::string>{"exStyle", "hwndHex", "resolvedError", "style", "windowRectError"}));
  EXPECT_EQ(d.Find("windowRectError")->AsString(), "XGetGeometry 失败: BadWindow (invalid Window parameter)");
}

}  // namespace
}  // namespace cw::overlay
