/*
 * Takes the pointer and then the keyboard for one window, and gives both back when the object is
 * destroyed. Take runs both calls through the same retry loop and creates the object between them,
 * so a failed keyboard grab releases the pointer through the destructor.
 */
#include "internal/x11/grab.h"

#include <thread>

#include "internal/base/format.h"
#include "internal/x11/xlib.h"

namespace cw::x11 {

const char* GrabStatusText(int status) {
  switch (status) {
    case GrabSuccess: return "GrabSuccess";
    case AlreadyGrabbed: return "AlreadyGrabbed（另一个程序正占用）";
    case GrabInvalidTime: return "GrabInvalidTime";
    case GrabNotViewable: return "GrabNotViewable（窗口不可见）";
    case GrabFrozen: return "GrabFrozen";
  }
  return "未知状态";
}

Result<std::unique_ptr<PopupGrab>> PopupGrab::Take(Connection& conn, XWindowID window, unsigned int pointerMask,
                                                   std::chrono::milliseconds patience) {
  using namespace std::chrono_literals;
  Display* d = conn.Get();
  // One deadline covers both grabs: with a patience of 100 ms, a pointer grab that took 70 leaves
  // the keyboard about 30.
  const auto until = std::chrono::steady_clock::now() + patience;
  // Retried only while someone else holds it; other refusals do not pass.
  auto retry = [&](auto grab, const char* call) -> Status {
    for (;;) {
      int st = grab();
      if (st == GrabSuccess) return {};
      // Checked before the status, which means nothing once the connection is gone.
      if (conn.Lost()) return Fail(conn.LostError());
      // The time is tested after the attempt, so even zero patience gives each grab one try.
      if ((st != AlreadyGrabbed && st != GrabFrozen) || std::chrono::steady_clock::now() >= until)
        return Fail(Sprintf("%s 失败: %s", call, GrabStatusText(st)));
      std::this_thread::sleep_for(10ms);
    }
  };
  CW_TRY(retry(
      [&] {
        return XGrabPointer(d, window, False, pointerMask, GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
      },
      "XGrabPointer"));
  auto g = std::unique_ptr<PopupGrab>(new PopupGrab(conn));
  if (auto st = retry([&] { return XGrabKeyboard(d, window, False, GrabModeAsync, GrabModeAsync, CurrentTime); },
                      "XGrabKeyboard");
      !st) {
    return Fail(st.error());  // g's destructor lets the pointer go
  }
  return g;
}

PopupGrab::~PopupGrab() {
  if (conn_.Lost()) return;
  XUngrabKeyboard(conn_.Get(), CurrentTime);
  XUngrabPointer(conn_.Get(), CurrentTime);
  // The ungrab requests are only buffered; without the flush other programs could stay without
  // input until the next one.
  XFlush(conn_.Get());
}

}  // namespace cw::x11
