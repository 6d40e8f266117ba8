// The press rule the global hotkeys share, on a clock of its own.
#include "internal/x11/press.h"

#include <gtest/gtest.h>

namespace cw::x11 {
namespace {

using namespace std::chrono_literals;

// Times are plain numbers on the clock's scale, so no test has to sleep.
Press::Clock::time_point at(int ms) { return Press::Clock::time_point(std::chrono::milliseconds(ms)); }

TEST(PressTest, TheKeyMustGoDownWithExactlyItsModifiers) {
  struct step {
    bool keyDown;
    bool exact;
    bool fires;
  };
  struct tc {
    const char* name;
    std::vector<step> steps;
  };
  const tc cases[] = {
      {"down with its modifiers", {{true, true, true}}},
      {"down with other modifiers", {{true, false, false}}},
      {"held: one firing", {{true, true, true}, {true, true, false}, {true, true, false}}},
      {"modifier added while the key is held", {{true, false, false}, {true, true, false}}},
      {"let go and pressed again", {{true, true, true}, {false, true, false}, {true, true, true}}},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    Press p;
    int now = 0;
    for (const step& s : c.steps) {
      EXPECT_EQ(p.Polled(s.keyDown, [&] { return s.exact; }, at(now)), s.fires);
      // Steps lie 1000 ms apart, well past the 350 ms debounce, so a step that does not fire was
      // refused for its key or its modifiers.
      now += 1000;
    }
  }
}

// The poll with the key up and the poll with it still held both return before asking; only the
// change from up to down at 20 ms asks.
TEST(PressTest, ModifiersAreAskedOnlyWhenTheKeyGoesDown) {
  Press p;
  int asked = 0;
  auto exact = [&] {
    asked++;
    return true;
  };
  EXPECT_FALSE(p.Polled(false, exact, at(0)));
  EXPECT_TRUE(p.Polled(true, exact, at(20)));
  EXPECT_FALSE(p.Polled(true, exact, at(40)));
  EXPECT_EQ(asked, 1);
}

TEST(PressTest, FiringsAreAtLeast350msApart) {
  for (int gap : {349, 350}) {
    SCOPED_TRACE(gap);
    // Two objects, because a firing recorded by the poll would debounce the grab's first press at
    // the same time.
    Press poll, grab;
    EXPECT_TRUE(poll.Polled(true, [] { return true; }, at(1000)));
    // The release has to be seen in between: otherwise the key would still count as down and the
    // next poll would be no press at either gap.
    EXPECT_FALSE(poll.Polled(false, [] { return true; }, at(1000 + gap / 2)));
    // The limit itself is allowed: a press at 1349 is 349 ms after the firing and refused, one at
    // 1350 fires.
    EXPECT_EQ(poll.Polled(true, [] { return true; }, at(1000 + gap)), gap >= 350);

    EXPECT_TRUE(grab.Grabbed(at(1000)));
    grab.Released();
    EXPECT_EQ(grab.Grabbed(at(1000 + gap)), gap >= 350);
  }
}

TEST(PressTest, OnePressSeenByThePollAndTheGrabFiresOnce) {
  Press grabFirst;
  EXPECT_TRUE(grabFirst.Grabbed(at(0)));
  // The debounce is over by 1000 ms, so what stops this poll is the key that Grabbed marked as
  // down.
  EXPECT_FALSE(grabFirst.Polled(true, [] { return true; }, at(1000)));

  Press pollFirst;
  EXPECT_TRUE(pollFirst.Polled(true, [] { return true; }, at(0)));
  EXPECT_FALSE(pollFirst.Grabbed(at(1000)));  // the key the poll saw down
}

TEST(PressTest, RestartKeepsTheDebounceAndClearForgetsIt) {
  Press p;
  EXPECT_TRUE(p.Polled(true, [] { return true; }, at(0)));
  p.Restart();
  EXPECT_FALSE(p.Polled(true, [] { return true; }, at(100)));  // still within 350 ms
  p.Clear();
  // Only 200 ms after the firing at 0, so this passes only if Clear dropped the firing time. It
  // must also have reset the key, which the refused poll at 100 left down.
  EXPECT_TRUE(p.Polled(true, [] { return true; }, at(200)));
}

TEST(PressTest, CanFireFalseOnlyTracksTheKey) {
  Press p;
  EXPECT_FALSE(p.Polled(true, [] { return true; }, at(0), false));
  // The first poll recorded no firing, so no debounce applies here; the key it tracked as down is
  // the reason.
  EXPECT_FALSE(p.Polled(true, [] { return true; }, at(1000)));  // already down
}

TEST(PressTest, ExactModifiersIgnoresTheNoRepeatBit) {
  EXPECT_TRUE(ExactModifiers(keys::kModCtrl, keys::kModCtrl | keys::kModNoRepeat));
  // Holding more than the wanted modifiers is no match either.
  EXPECT_FALSE(ExactModifiers(keys::kModCtrl | keys::kModShift, keys::kModCtrl | keys::kModNoRepeat));
  EXPECT_FALSE(ExactModifiers(0, keys::kModWin));
  // With the no-repeat bit masked off, nothing is wanted, which equals nothing held.
  EXPECT_TRUE(ExactModifiers(0, keys::kModNoRepeat));
}

}  // namespace
}  // namespace cw::x11
