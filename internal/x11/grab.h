// An active grab of the pointer and the keyboard for a popup (a menu): every
// press and key goes to its window until the grab is released, so a click
// anywhere else, or Escape, can close it.
//
// Threading: the connection's thread.
// Ownership: the grab borrows the connection, which must outlive it; the
// destructor releases both grabs.
#pragma once

#include <chrono>
#include <memory>

#include "internal/base/error.h"
#include "internal/x11/connection.h"

namespace cw::x11 {

class PopupGrab {
 public:
  // Grabs the pointer (pointerMask: the pointer events wanted; all go to
  // window, in its coordinates) and the keyboard for window, which must be
  // viewable. Another client may still hold a grab for a moment (a tray host
  // finishing the click that opened the popup): the grab is tried again
  // until patience has passed. Fails with "XGrabPointer 失败: <reason>" or
  // "XGrabKeyboard 失败: <reason>", holding neither.
  static Result<std::unique_ptr<PopupGrab>> Take(Connection& conn, XWindowID window, unsigned int pointerMask,
                                                 std::chrono::milliseconds patience);
  ~PopupGrab();
  PopupGrab(const PopupGrab&) = delete;
  PopupGrab& operator=(const PopupGrab&) = delete;

 private:
  explicit PopupGrab(Connection& conn) : conn_(conn) {}
  Connection& conn_;
};

// The text of an XGrabPointer / XGrabKeyboard status ("AlreadyGrabbed", ...).
const char* GrabStatusText(int status);

}  // namespace cw::x11
