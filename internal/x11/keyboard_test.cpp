// The keyboard helpers on the test runner's Xvfb, with keys held down by
// xdotool.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/base/testing.h"
#include "internal/keys/hotkey.h"
#include "internal/x11/connection.h"
#include "internal/x11/keyboard.h"
#include "internal/x11/testing.h"
#include "internal/x11/xlib.h"

namespace cw::x11 {
namespace {

using testing::openConnection;
using testing::xdotool;
using keys::kModAlt, keys::kModCtrl, keys::kModShift, keys::kModWin;

class KeyboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CW_REQUIRE_DISPLAY();
    conn = openConnection();
    ASSERT_TRUE(conn);
    kb = std::make_unique<Keyboard>(*conn);
  }
  std::unique_ptr<Connection> conn;
  std::unique_ptr<Keyboard> kb;
};

TEST_F(KeyboardTest, ModifiersAndKeysHeldDownAreSeen) {
  struct tc {
    std::string keys;  // held with xdotool keydown, in order
    uint32_t mods;
  };
  const int f8 = kb->KeycodeForVK(119);
  ASSERT_NE(f8, 0);
  for (const tc& c : {tc{"F8", 0}, tc{"ctrl F8", kModCtrl}, tc{"alt shift F8", kModAlt | kModShift},
                      tc{"super ctrl F8", kModWin | kModCtrl},
                      tc{"Control_R Shift_R F8", kModCtrl | kModShift}}) {
    SCOPED_TRACE(c.keys);
    xdotool("keydown " + c.keys);
    kb->Snapshot();
    EXPECT_TRUE(kb->KeyDown(f8));
    EXPECT_EQ(kb->ModifiersDown(), c.mods);
    xdotool("keyup " + c.keys);
    kb->Snapshot();
    EXPECT_FALSE(kb->KeyDown(f8));
    EXPECT_EQ(kb->ModifiersDown(), 0u);
  }
}

TEST_F(KeyboardTest, LockBitsDoNotMatter) {
  EXPECT_EQ(kb->Relevant(ControlMask | LockMask | Mod2Mask), unsigned(ControlMask));
  EXPECT_EQ(kb->Relevant(ShiftMask | Mod1Mask | Mod4Mask | Mod5Mask),
            unsigned(ShiftMask | Mod1Mask | Mod4Mask));
}

TEST_F(KeyboardTest, KeysOutsideTheMapAreRefusedWithTheirReason) {
  struct tc {
    uint32_t vk;
    int code;
    std::string cause;
  };
  for (const tc& c : {tc{255, 0, "虚拟键码 255 没有对应的 X 键符"},
                      tc{124, kRefusalNoKeycode, "键盘映射里没有这个键"}}) {  // F13: not in Xvfb's map
    auto g = kb->Grab(c.vk, kModCtrl);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().Code, c.code);
    EXPECT_EQ(g.error().Cause.Text(), c.cause);
  }
  EXPECT_EQ(kb->KeycodeForVK('A'), int(XKeysymToKeycode(conn->Get(), XK_a)));
}

TEST_F(KeyboardTest, AGrabIsAllLockVariantsOrNone) {
  auto other = openConnection();
  ASSERT_TRUE(other);
  const int f9 = kb->KeycodeForVK(120);
  // The other client holds only the CapsLock variant.
  unsigned long mark = other->Mark();
  XGrabKey(other->Get(), f9, ShiftMask | LockMask, other->Root(), False, GrabModeAsync, GrabModeAsync);
  ASSERT_FALSE(other->Check(mark));

  auto g = kb->Grab(120, kModShift);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Code, BadAccess);
  EXPECT_TRUE(g.error().Cause.Text().starts_with("XGrabKey: BadAccess")) << g.error().Cause.Text();
  // What was got was given back: the other client can take the plain variant.
  mark = other->Mark();
  XGrabKey(other->Get(), f9, ShiftMask, other->Root(), False, GrabModeAsync, GrabModeAsync);
  EXPECT_FALSE(other->Check(mark));

  XUngrabKey(other->Get(), AnyKey, AnyModifier, other->Root());
  ASSERT_FALSE(other->Check(other->Mark()));
  auto ok = kb->Grab(120, kModShift);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Keycode, f9);
  EXPECT_EQ(ok->Mods, unsigned(ShiftMask));
  kb->Ungrab(*ok);
}

// The moment a modifier changes, a key then held counts as held since before
// unless a press of it that a grab reported waits in the queue.
TEST_F(KeyboardTest, AKeyHeldAtAModifierChangeIsHeldUnlessItsPressWaits) {
  ASSERT_TRUE(kb->SelectModifierChanges());
  auto g = kb->Grab(120, kModCtrl);  // Ctrl+F9
  ASSERT_TRUE(g);
  // The next modifier change, taken out of the queue; what else came stays.
  auto nextModifierChange = [&] {
    XEvent ev;
    auto isChange = [](Display*, XEvent* e, XPointer arg) -> int {
      return reinterpret_cast<Keyboard*>(arg)->ModifiersChanged(*e);
    };
    return cw::testing::WaitFor(
        [&] { return XCheckIfEvent(conn->Get(), &ev, isChange, reinterpret_cast<XPointer>(kb.get())) != 0; });
  };
  struct tc {
    std::string typed;
    bool held;
  };
  // F9 then Shift: no press of Ctrl+F9 comes. Ctrl then F9: the grab's press
  // of F9 is in the queue behind Ctrl's change.
  for (const tc& c : {tc{"keydown F9 keydown shift", true}, tc{"keydown ctrl keydown F9", false}}) {
    SCOPED_TRACE(c.typed);
    XSync(conn->Get(), True);  // nothing left from before
    xdotool(c.typed);
    ASSERT_TRUE(nextModifierChange());
    EXPECT_EQ(kb->HeldWithoutPress(120), c.held);
    xdotool("keyup F9 keyup shift keyup ctrl");
  }
  EXPECT_FALSE(kb->HeldWithoutPress(120)) << "a key let go";
  kb->Ungrab(*g);
}

}  // namespace
}  // namespace cw::x11
