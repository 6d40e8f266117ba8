// X11 pieces shared by the desktop components (hotkey manager, overlay, tray
// icon). Each component opens its own XConnection on its own thread, runs an
// XEventLoop there and never hands the Display to another thread.
//
// Every X connection of the program must be opened through XConnection:
// Xlib's error handlers are process-wide, and the ones installed here record
// a protocol error on the connection it belongs to, and turn a lost
// connection into the end of that connection's loop instead of the end of
// the process.
//
// A component's thread, as the hotkey manager builds it: StartLoopThread
// (loop_thread.h) runs a body that opens its XConnection, creates its window,
// reports ready and runs XEventLoop::Run; the handler's Message drains the
// component's CommandQueue. On every way out the body releases its window
// and the connection, calls Drain, then CommandQueue::Shutdown, then raises
// its end signal. A file that includes <X11/Xlib.h> does so after the
// program's own headers and #undefs Status and Bool right after.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

// Xlib's own types, declared here so that this header does not pull in
// Xlib's macros (Xlib defines Status and Bool as macros).
struct _XDisplay;
union _XEvent;

namespace cw::hotkey {

using XDisplay = ::_XDisplay;
using XWindowID = unsigned long;

// One protocol error the server reported for a request of ours.
struct XError {
  int Code = 0;     // BadAccess, BadValue, ...; -1: the connection is lost
  int Request = 0;  // major opcode of the failed request
  int Minor = 0;    // minor opcode
  unsigned long Serial = 0;
  std::string Text;  // Xlib's text for the code, e.g. "BadAccess (attempt to access private resource denied)"
};

// An open display connection. Use on one thread at a time.
class XConnection {
 public:
  // Opens the display named by name (empty: $DISPLAY). Fails with
  // "XOpenDisplay(<name>) 失败: <reason>".
  static Result<std::unique_ptr<XConnection>> Open(std::string_view name = {});
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  XDisplay* Get() const { return dpy_; }
  XWindowID Root() const;

  // Serial number of the next request; Check(mark) reports errors of the
  // requests sent from here on.
  unsigned long Mark() const;
  // Waits until the server has handled every request sent so far and returns
  // the first error recorded for a request at or after mark. Errors recorded
  // before mark are forgotten.
  std::optional<XError> Check(unsigned long mark);

  // True once the connection to the server is lost; then only the
  // destructor may touch it.
  bool Lost() const;

  struct State;  // shared with the process-wide handlers

 private:
  XConnection(XDisplay* dpy, std::unique_ptr<State> st);
  XDisplay* dpy_;
  std::unique_ptr<State> st_;
};

// An event loop over one connection: X events, messages posted from other
// threads and periodic timers, all handled on the loop's thread. The loop
// object may outlive any one connection and Post is safe at any time.
class XEventLoop {
 public:
  // Called on the loop thread.
  struct Handler {
    virtual ~Handler() = default;
    virtual void Event(::_XEvent& ev) { (void)ev; }
    virtual void Timer(int id) { (void)id; }
    // A message from Post; false leaves the loop.
    virtual bool Message(int msg) = 0;
  };

  XEventLoop();
  ~XEventLoop();
  XEventLoop(const XEventLoop&) = delete;
  XEventLoop& operator=(const XEventLoop&) = delete;

  // Whether the loop could get its wake-up descriptor; Run fails otherwise.
  Status Usable() const;

  // Any thread; never blocks. Messages are handled in order.
  void Post(int msg);

  // Loop thread. A periodic timer: it fires at most once per period and
  // does not catch up missed ticks. Setting an id again restarts it.
  void SetTimer(int id, std::chrono::milliseconds period);
  void KillTimer(int id);

  // Runs until a handler's Message returns false (success) or the
  // connection is lost (an error naming the display).
  Status Run(XConnection& conn, Handler& h);

  // Drops every message posted and not yet handled.
  void Drain();

 private:
  struct timer {
    std::chrono::milliseconds period;
    std::chrono::steady_clock::time_point next;
  };
  int wakeFd_ = -1;
  int wakeErr_ = 0;
  std::mutex mu_;
  std::deque<int> msgs_;
  std::map<int, timer> timers_;
};

// Keyboard helpers for hotkeys given as Windows virtual-key codes and
// modifier bits (Alt 1, Ctrl 2, Shift 4, Win 8), as the settings store them.

// The X keysym of a virtual-key code the hotkey grammar knows (letters,
// digits, F1-F24 and the named keys), or 0 (NoSymbol).
unsigned long KeysymForVK(uint32_t vk);
// Alt -> Mod1, Ctrl -> Control, Shift -> Shift, Win -> Mod4; other bits are ignored.
unsigned int XModsFor(uint32_t mods);

// A key combination grabbed on the root window.
struct XGrab {
  int Keycode = 0;
  unsigned int Mods = 0;  // X modifier mask without NumLock and CapsLock
};

// Why a grab was refused: the X error code (BadAccess when another client
// holds the combination), kRefusalNoKeycode when the keyboard map has no
// key for the keysym, or 0 with the cause alone.
inline constexpr int kRefusalNoKeycode = -2;
struct XRefusal {
  int Code = 0;
  Error Cause;
};

// Reads the keyboard's modifier mapping once; refresh after MappingNotify.
class XKeyboard {
 public:
  explicit XKeyboard(XConnection& conn) : conn_(conn) { Refresh(); }
  void Refresh();

  // Grabs vk with exactly the given modifiers on the root window, also with
  // NumLock and CapsLock held; all variants or none.
  std::expected<XGrab, XRefusal> Grab(uint32_t vk, uint32_t mods);
  void Ungrab(const XGrab& g);

  // The modifier mask of a key event that matters for a grab (NumLock,
  // CapsLock and the other lock bits removed).
  unsigned int Relevant(unsigned int state) const;

  // Key state from XQueryKeymap: Snapshot reads it, the others test it.
  void Snapshot();
  bool KeyDown(int keycode) const;
  // Alt 1, Ctrl 2, Shift 4, Win 8: which modifiers are held now.
  uint32_t ModifiersDown() const;
  int KeycodeForVK(uint32_t vk) const;

 private:
  XConnection& conn_;
  unsigned int numLock_ = 1u << 4;  // Mod2, found again by Refresh
  // Keycodes that act as Shift, Control, Mod1 and Mod4.
  std::vector<int> modKeys_[4];
  char keys_[32] = {};
};

}  // namespace cw::hotkey
