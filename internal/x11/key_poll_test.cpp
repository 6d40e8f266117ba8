// The process's key poll on the test runner's Xvfb, with keys held down by
// xdotool.
#include "internal/x11/key_poll.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <tuple>
#include <vector>

#include "internal/base/testing.h"
#include "internal/keys/hotkey.h"
#include "internal/x11/testing.h"

namespace cw::x11 {
namespace {

using namespace std::chrono_literals;
using testing::xdotool;
using report = std::tuple<int, bool, uint32_t>;

constexpr uint32_t kF8 = 119, kF9 = 120;

// What one watcher heard, in order.
struct heard {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<report> got;
  KeyWatcher::Report fn() {
    return [this](int id, bool down, uint32_t mods) {
      std::lock_guard lk(mu);
      got.emplace_back(id, down, mods);
      cv.notify_all();
    };
  }
  // Waits until the last report is r.
  bool last(report r) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return !got.empty() && got.back() == r; });
  }
  std::vector<report> all() {
    std::lock_guard lk(mu);
    return got;
  }
};

TEST(KeyPollTest, OnePollServesEveryWatcherOfTheDisplayWhileAnyWatches) {
  CW_REQUIRE_DISPLAY();
  ASSERT_EQ(ActiveKeyPolls(), 0);
  heard a, b;
  {
    KeyWatcher wa("", a.fn()), wb("", b.fn());
    EXPECT_EQ(ActiveKeyPolls(), 0) << "a poll runs before anything is watched";
    ASSERT_TRUE(wa.Watch(1, kF8));
    ASSERT_TRUE(wb.Watch(7, kF9));
    // Each hears of its key at once.
    EXPECT_TRUE(a.last({1, false, 0}));
    EXPECT_TRUE(b.last({7, false, 0}));
    EXPECT_EQ(ActiveKeyPolls(), 1);

    xdotool("keydown ctrl sleep 0.1 keydown F8");
    EXPECT_TRUE(a.last({1, true, keys::kModCtrl}));
    xdotool("keydown F9");
    EXPECT_TRUE(b.last({7, true, keys::kModCtrl}));
    xdotool("keyup F8 keyup F9 keyup ctrl");
    EXPECT_TRUE(a.last({1, false, 0}));
    EXPECT_TRUE(b.last({7, false, 0}));
    // Only the changes are reported: a modifier alone is none.
    EXPECT_EQ(a.all().size(), 3u);
    EXPECT_EQ(b.all().size(), 3u);

    wa.Unwatch(1);
    EXPECT_FALSE(wa.Watching(1));
    EXPECT_TRUE(wb.Watching(7));
    xdotool("keydown F8 keydown F9");
    EXPECT_TRUE(b.last({7, true, 0}));
    xdotool("keyup F9 keyup F8");
    EXPECT_TRUE(b.last({7, false, 0}));
    EXPECT_EQ(a.all().size(), 3u) << "an unwatched key is reported";
    wb.Unwatch(7);
    EXPECT_TRUE(cw::testing::WaitFor([] { return ActiveKeyPolls() == 0; })) << "the poll goes on with nothing watched";
  }
}

TEST(KeyPollTest, AReportMayEndItsOwnWatch) {
  CW_REQUIRE_DISPLAY();
  heard a;
  KeyWatcher* self = nullptr;
  // Unwatched before the report is recorded, so that a report seen means
  // the unwatch has returned.
  KeyWatcher w("", [&](int id, bool down, uint32_t mods) {
    if (down) self->Unwatch(id);
    a.fn()(id, down, mods);
  });
  self = &w;
  ASSERT_TRUE(w.Watch(3, kF8));
  EXPECT_TRUE(a.last({3, false, 0}));
  xdotool("keydown F8");
  EXPECT_TRUE(a.last({3, true, 0}));
  EXPECT_FALSE(w.Watching(3));
  xdotool("keyup F8");
  EXPECT_TRUE(cw::testing::WaitFor([] { return ActiveKeyPolls() == 0; }));
  EXPECT_EQ(a.all().size(), 2u);
}

TEST(KeyPollTest, AWatchOfAMissingDisplayFails) {
  KeyWatcher w(":4093", [](int, bool, uint32_t) {});
  auto st = w.Watch(1, kF8);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "XOpenDisplay(:4093) 失败: 无法连接到 X 显示 :4093");
}

}  // namespace
}  // namespace cw::x11
