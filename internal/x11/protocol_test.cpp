// Selections and client messages between two clients of the test runner's
// Xvfb.
#include <gtest/gtest.h>

#include "internal/x11/connection.h"
#include "internal/x11/protocol.h"
#include "internal/x11/testing.h"
#include "internal/x11/xlib.h"

namespace cw::x11 {
namespace {

using testing::openConnection;

// An id that no client is expected to have created, so that a request on it draws BadWindow.
constexpr XWindowID kNoWindow = 0x1fffffff;

// Creates an unmapped InputOnly window, which must have depth and border width 0. The sync makes
// sure the server has it before another connection names it.
XWindowID newWindow(Connection& c, long mask) {
  XSetWindowAttributes a{};
  a.event_mask = mask;
  XWindowID w = XCreateWindow(c.Get(), c.Root(), 0, 0, 1, 1, 0, 0, InputOnly, CopyFromParent, CWEventMask, &a);
  XSync(c.Get(), False);
  return w;
}

TEST(ProtocolTest, SelectionOwnerFollowsTheOwnerAndItsWindow) {
  CW_REQUIRE_DISPLAY();
  auto owner = openConnection(), other = openConnection();
  ASSERT_TRUE(owner && other);
  const XAtom sel = InternAtom(*other, "CW_TEST_SELECTION_A");
  EXPECT_EQ(InternAtom(*owner, "CW_TEST_SELECTION_A"), sel) << "one atom per name on the server";
  EXPECT_EQ(SelectionOwner(*other, sel), 0u);

  XWindowID w = newWindow(*owner, 0);
  XSetSelectionOwner(owner->Get(), sel, w, CurrentTime);
  // Requests of two connections have no common order: without the sync this one could still be in
  // the owner's buffer when the other client asks.
  XSync(owner->Get(), False);
  EXPECT_EQ(SelectionOwner(*other, sel), w);

  XDestroyWindow(owner->Get(), w);
  XSync(owner->Get(), False);
  EXPECT_EQ(SelectionOwner(*other, sel), 0u) << "a destroyed owner window gives the selection up";
}

TEST(ProtocolTest, ClientMessagesArriveWithTheirDataAndAMissingWindowIsReported) {
  CW_REQUIRE_DISPLAY();
  auto sender = openConnection(), receiver = openConnection();
  ASSERT_TRUE(sender && receiver);
  const XAtom type = InternAtom(*sender, "CW_TEST_MESSAGE");

  // Sent to the window's creator (mask 0) and to those selecting the mask.
  for (long mask : {0L, long(StructureNotifyMask)}) {
    SCOPED_TRACE(mask);
    // With mask 0 the event reaches the receiver as the window's creator; with StructureNotifyMask
    // it arrives because the receiver selected that mask on the window.
    XWindowID w = newWindow(*receiver, mask);
    // The window named in the event, 0x1234, differs from the destination, so the check below
    // shows that it is passed on unchanged.
    auto err = SendClientMessage(*sender, w, 0x1234, type, {1, -2, 3, 4, 5}, mask);
    EXPECT_FALSE(err) << err->Text;

    // The sender's check waited for the server, so one round trip of the
    // receiver reads the event.
    XSync(receiver->Get(), False);
    XEvent ev{};
    // Does not block: a message that has not arrived fails the test at once.
    ASSERT_TRUE(XCheckTypedEvent(receiver->Get(), ClientMessage, &ev));
    EXPECT_EQ(ev.xclient.message_type, type);
    EXPECT_EQ(ev.xclient.window, 0x1234u);
    EXPECT_EQ(ev.xclient.format, 32);
    EXPECT_EQ(ev.xclient.data.l[0], 1);
    // A negative value must keep its sign through the 32-bit format and back into a long.
    EXPECT_EQ(ev.xclient.data.l[1], -2);
    EXPECT_EQ(ev.xclient.data.l[4], 5);
    XDestroyWindow(receiver->Get(), w);
  }

  auto err = SendClientMessage(*sender, kNoWindow, kNoWindow, type, {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, BadWindow);
  // A refused request is an ordinary protocol error and leaves the connection usable.
  EXPECT_FALSE(sender->Lost());
}

}  // namespace
}  // namespace cw::x11
