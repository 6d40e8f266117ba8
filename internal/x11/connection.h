// One connection to the X server, with Xlib's process-wide error handlers
// made per connection: a protocol error is recorded for the connection it
// belongs to and checked by its owner, and a lost connection ends the
// owner's loop instead of the process. Every X connection of the program is
// opened through Connection.
//
// Threading: a Connection is used by one thread at a time; each desktop
// component opens its own on its loop thread and never hands the Display to
// another thread (what other threads need to read, the component keeps a
// copy of under its own lock).
// Ownership: the Connection owns the Display and closes it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

// Xlib's own types, declared here so that this header does not pull in
// Xlib's macros (internal/x11/xlib.h).
struct _XDisplay;
union _XEvent;

namespace cw::x11 {

using XDisplay = ::_XDisplay;
using XWindowID = unsigned long;

// One protocol error the server reported for a request of ours.
struct ProtocolError {
  int Code = 0;     // BadAccess, BadValue, ...; -1: the connection is lost
  int Request = 0;  // major opcode of the failed request
  int Minor = 0;    // minor opcode
  unsigned long Serial = 0;
  std::string Text;  // Xlib's text for the code, e.g. "BadAccess (attempt to access private resource denied)"
};

class Connection {
 public:
  // Opens the display named by name (empty: $DISPLAY). Fails with
  // "XOpenDisplay(<name>) 失败: <reason>".
  static Result<std::unique_ptr<Connection>> Open(std::string_view name = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  XDisplay* Get() const { return dpy_; }
  XWindowID Root() const;
  // What a lost connection reports: "X 显示 <name> 的连接已断开".
  Error LostError() const;

  // Serial number of the next request; Check(mark) reports errors of the
  // requests sent from here on.
  unsigned long Mark() const;
  // Waits until the server has handled every request sent so far and returns
  // the first error recorded for a request at or after mark, or, once the
  // connection is lost, an error with Code -1. Errors recorded before mark
  // are forgotten.
  std::optional<ProtocolError> Check(unsigned long mark);

  // True once the connection to the server is lost; then only the
  // destructor may touch it, on the thread that saw the loss: Xlib keeps
  // the display locked for that thread, and XCloseDisplay on another thread
  // waits forever.
  bool Lost() const;

  struct State;  // shared with the process-wide handlers

 private:
  Connection(XDisplay* dpy, std::unique_ptr<State> st);
  XDisplay* dpy_;
  std::unique_ptr<State> st_;
};

}  // namespace cw::x11
