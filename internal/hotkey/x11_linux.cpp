/*
 * Keeps X protocol errors and lost connections from ending the process, runs an event loop over
 * one display, and turns virtual-key codes into key grabs. The process-wide handlers find a
 * connection's State through a registry keyed by Display and write its error list and lost flag;
 * Check and Lost read them back. Grab puts its requests between Mark and Check, so that a refusal
 * becomes a return value. Run takes X events, posted messages and due timers in turn, then sleeps
 * in poll on the X socket and an eventfd that Post writes to. Snapshot has to come before KeyDown
 * and ModifiersDown, which read the stored key map.
 */
#include "internal/hotkey/x11.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "internal/base/format.h"

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>
#undef Status
#undef Bool

namespace cw::hotkey {

struct XConnection::State {
  std::string name;  // the display's name, for messages
  std::mutex mu;
  std::vector<XError> errs;
  std::atomic<bool> lost{false};
};

namespace {

// Past this many unread errors the oldest is dropped, which bounds the list when the owner goes a
// long time without calling Check.
constexpr size_t kMaxKeptErrors = 64;

std::mutex regMu;
std::unordered_map<Display*, XConnection::State*>& registry() {
  // Allocated once and never destroyed, so a handler that runs while static objects are being torn
  // down still finds a valid map.
  static auto* m = new std::unordered_map<Display*, XConnection::State*>();
  return *m;
}
XIOErrorHandler prevIOHandler = nullptr;

// The returned pointer is used after regMu is released. It stays valid because the State lives
// until its XConnection has closed the display.
XConnection::State* lookup(Display* d) {
  std::lock_guard lk(regMu);
  auto it = registry().find(d);
  return it == registry().end() ? nullptr : it->second;
}

// Xlib's default handler ends the process on any protocol error; ours keeps
// the error for the connection's owner to check.
int onXError(Display* d, XErrorEvent* e) {
  if (auto* st = lookup(d)) {
    std::lock_guard lk(st->mu);
    if (st->errs.size() >= kMaxKeptErrors) st->errs.erase(st->errs.begin());
    // The text is left empty here because an error handler must not send requests on the display;
    // Check fills it in later.
    st->errs.push_back(XError{e->error_code, e->request_code, e->minor_code, e->serial, {}});
    return 0;
  }
  std::fprintf(stderr, "X error %d (request %d.%d) on a connection opened outside XConnection\n",
               int(e->error_code), int(e->request_code), int(e->minor_code));
  return 0;
}

// For a registered display, returning lets Xlib go on to the exit handler set in Open. A display
// opened elsewhere gets whatever handler was installed before ours.
int onIOError(Display* d) {
  if (auto* st = lookup(d)) {
    st->lost = true;
    return 0;
  }
  return prevIOHandler ? prevIOHandler(d) : 0;
}

// Replaces Xlib's exit on a lost connection: the owner's loop ends instead.
void onIOExit(Display*, void* data) { static_cast<XConnection::State*>(data)->lost = true; }

void installHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Has to come before the other Xlib calls, which is why Open installs the handlers before it
    // touches a display.
    XInitThreads();
    XSetErrorHandler(onXError);
    prevIOHandler = XSetIOErrorHandler(onIOError);
  });
}

}  // namespace

Result<std::unique_ptr<XConnection>> XConnection::Open(std::string_view name) {
  installHandlers();
  std::string n(name);
  const char* arg = n.empty() ? nullptr : n.c_str();
  // XDisplayName resolves a null argument to $DISPLAY, so the messages name the display really
  // tried; an empty result means there was none to try.
  std::string shown = XDisplayName(arg);
  Display* d = XOpenDisplay(arg);
  if (!d) {
    if (shown.empty()) return Fail("XOpenDisplay() 失败: 没有设置 DISPLAY，找不到 X 显示");
    return Fail(Sprintf("XOpenDisplay(%s) 失败: 无法连接到 X 显示 %s", shown, shown));
  }
  auto st = std::make_unique<State>();
  st->name = DisplayString(d);
  {
    std::lock_guard lk(regMu);
    registry()[d] = st.get();
  }
  XSetIOErrorExitHandler(d, onIOExit, st.get());
  return std::unique_ptr<XConnection>(new XConnection(d, std::move(st)));
}

XConnection::XConnection(XDisplay* dpy, std::unique_ptr<State> st) : dpy_(dpy), st_(std::move(st)) {}

// The display is closed while st_ is still alive and registered, because closing can still deliver
// errors to the handlers. The members are destroyed only after this body.
XConnection::~XConnection() {
  XCloseDisplay(dpy_);
  std::lock_guard lk(regMu);
  auto it = registry().find(dpy_);
  // A new connection may already have been given the same address.
  if (it != registry().end() && it->second == st_.get()) registry().erase(it);
}

XWindowID XConnection::Root() const { return DefaultRootWindow(dpy_); }

unsigned long XConnection::Mark() const { return NextRequest(dpy_); }

// With mark 120, four requests carry serials 120 to 123. If errors with serials 118 and 121 are on
// the list, 121 is returned and both are dropped, so one call reports one error at most. A
// recorded protocol error takes precedence over the lost connection, which is reported as code -1.
std::optional<XError> XConnection::Check(unsigned long mark) {
  if (!Lost()) XSync(dpy_, False);
  std::optional<XError> found;
  {
    std::lock_guard lk(st_->mu);
    for (auto& e : st_->errs) {
      if (e.Serial >= mark) {
        found = e;
        break;
      }
    }
    st_->errs.clear();
  }
  if (found) {
    char buf[256] = {};
    XGetErrorText(dpy_, found->Code, buf, sizeof buf);
    found->Text = buf;
  } else if (Lost()) {
    found = XError{-1, 0, 0, mark, Sprintf("X 显示 %s 的连接已断开", st_->name)};
  }
  return found;
}

bool XConnection::Lost() const { return st_->lost.load(); }

// ---- event loop

XEventLoop::XEventLoop() {
  // Non-blocking, because Run and Drain read it even when nothing was posted, and a blocking read
  // would stall the loop there.
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) wakeErr_ = errno;
}

Status XEventLoop::Usable() const {
  if (wakeFd_ < 0) return Fail(Sprintf("eventfd 失败: %s", std::strerror(wakeErr_)));
  return {};
}

XEventLoop::~XEventLoop() {
  if (wakeFd_ >= 0) close(wakeFd_);
}

// The message is queued before the descriptor is written, so a loop woken by the write finds it in
// msgs_.
void XEventLoop::Post(int msg) {
  {
    std::lock_guard lk(mu_);
    msgs_.push_back(msg);
  }
  uint64_t one = 1;
  if (wakeFd_ >= 0) (void)!write(wakeFd_, &one, sizeof one);
}

// timers_ has no lock, unlike msgs_, so this and KillTimer belong on the loop's thread.
void XEventLoop::SetTimer(int id, std::chrono::milliseconds period) {
  timers_[id] = timer{period, std::chrono::steady_clock::now() + period};
}

void XEventLoop::KillTimer(int id) { timers_.erase(id); }

void XEventLoop::Drain() {
  std::lock_guard lk(mu_);
  msgs_.clear();
  uint64_t v;
  if (wakeFd_ >= 0) (void)!read(wakeFd_, &v, sizeof v);
}

Status XEventLoop::Run(XConnection& conn, Handler& h) {
  CW_TRY(Usable());
  Display* dpy = conn.Get();
  auto lostError = [&] { return Fail(Sprintf("X 显示 %s 的连接已断开", DisplayString(dpy))); };
  const int xfd = ConnectionNumber(dpy);
  for (;;) {
    while (!conn.Lost() && XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      h.Event(ev);
    }
    if (conn.Lost()) return lostError();

    // The wake-up count is cleared before the queue is emptied. A message posted after this read
    // makes the descriptor readable again, so the poll below returns at once.
    uint64_t v;
    (void)!read(wakeFd_, &v, sizeof v);
    for (;;) {
      int msg;
      {
        // The lock is held only to take one message out, so that the handler can call Post itself
        // without deadlock.
        std::lock_guard lk(mu_);
        if (msgs_.empty()) break;
        msg = msgs_.front();
        msgs_.pop_front();
      }
      // Messages behind this one stay queued; unless Drain is called, a later Run would handle
      // them.
      if (!h.Message(msg)) return {};
    }

    auto now = std::chrono::steady_clock::now();
    // The due ids are collected first, since a Timer handler may set or kill timers and so
    // invalidate an iterator over the map.
    std::vector<int> due;
    for (auto& [id, t] : timers_) {
      if (t.next <= now) due.push_back(id);
    }
    for (int id : due) {
      auto it = timers_.find(id);
      if (it == timers_.end()) continue;  // killed by an earlier handler
      // Counted from now and not from the missed deadline: a 100 ms timer due at 1000 but reached
      // at 1350 is next due at 1450, with one call instead of four.
      it->second.next = now + it->second.period;
      h.Timer(id);
    }
    if (conn.Lost()) return lostError();

    // Handlers may have read events into Xlib's queue or posted messages.
    if (XEventsQueued(dpy, QueuedAlready) > 0) continue;
    {
      std::lock_guard lk(mu_);
      if (!msgs_.empty()) continue;
    }
    // Requests the handlers left in Xlib's buffer must go out before the sleep, or the server
    // would not see them until something else woke the loop.
    XFlush(dpy);
    int timeoutMs = -1;
    now = std::chrono::steady_clock::now();
    for (auto& [id, t] : timers_) {
      // Rounded up, so that 0.4 ms left gives a wait of 1 ms; rounding down would give 0 and spin
      // until the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(t.next - now).count();
      int ms = int(std::max<int64_t>(0, left));
      if (timeoutMs < 0 || ms < timeoutMs) timeoutMs = ms;
    }
    pollfd fds[2] = {{xfd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int n = poll(fds, 2, timeoutMs);
    if (n < 0 && errno != EINTR) return Fail(Sprintf("poll 失败: %s", std::strerror(errno)));
    if (n > 0 && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))) {
      // A closed socket: let Xlib notice it (it reports through onIOExit).
      XSync(dpy, False);
      if (!conn.Lost()) return lostError();
    }
  }
}

// ---- keyboard

unsigned long KeysymForVK(uint32_t vk) {
  // Letters give the lower-case keysym, the unshifted one: 65 ('A') becomes XK_a. The ranges work
  // by offset because these keysyms are consecutive; 113 gives XK_F1 + 1, which is F2.
  if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
  if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
  if (vk >= 112 && vk <= 135) return XK_F1 + (vk - 112);
  if (vk >= 96 && vk <= 105) return XK_KP_0 + (vk - 96);
  switch (vk) {
    case 8: return XK_BackSpace;
    case 9: return XK_Tab;
    case 13: return XK_Return;
    case 27: return XK_Escape;
    case 32: return XK_space;
    case 33: return XK_Prior;
    case 34: return XK_Next;
    case 35: return XK_End;
    case 36: return XK_Home;
    case 37: return XK_Left;
    case 38: return XK_Up;
    case 39: return XK_Right;
    case 40: return XK_Down;
    case 45: return XK_Insert;
    case 46: return XK_Delete;
    case 186: return XK_semicolon;
    case 187: return XK_equal;
    case 188: return XK_comma;
    case 189: return XK_minus;
    case 190: return XK_period;
    case 191: return XK_slash;
    case 192: return XK_grave;
    case 219: return XK_bracketleft;
    case 220: return XK_backslash;
    case 221: return XK_bracketright;
    case 222: return XK_apostrophe;
  }
  return NoSymbol;
}

unsigned int XModsFor(uint32_t mods) {
  unsigned int m = 0;
  if (mods & 1) m |= Mod1Mask;
  if (mods & 2) m |= ControlMask;
  if (mods & 4) m |= ShiftMask;
  if (mods & 8) m |= Mod4Mask;
  return m;
}

namespace {
// Modifier map rows in the order of XKeyboard::modKeys_, with their bits.
constexpr int kModRows[4] = {ShiftMapIndex, ControlMapIndex, Mod1MapIndex, Mod4MapIndex};
// Entry k here, in kModRows and in modKeys_ must describe the same modifier; Refresh and
// ModifiersDown join them by index alone.
constexpr uint32_t kModBits[4] = {4, 2, 1, 8};
}  // namespace

// Starts from empty lists and Mod2, so a failed query leaves no held modifiers known and the usual
// NumLock bit. Rows 0 to 7 are the modifier bits: NumLock found in row 4 gives 1 << 4, which is
// Mod2Mask.
void XKeyboard::Refresh() {
  Display* dpy = conn_.Get();
  for (auto& v : modKeys_) v.clear();
  numLock_ = Mod2Mask;
  XModifierKeymap* mm = XGetModifierMapping(dpy);
  if (!mm) return;
  const KeyCode numKey = XKeysymToKeycode(dpy, XK_Num_Lock);
  for (int row = 0; row < 8; row++) {
    for (int i = 0; i < mm->max_keypermod; i++) {
      KeyCode kc = mm->modifiermap[row * mm->max_keypermod + i];
      if (kc == 0) continue;
      if (numKey != 0 && kc == numKey && row > Mod1MapIndex) numLock_ = 1u << row;
      for (int k = 0; k < 4; k++) {
        if (kModRows[k] == row) modKeys_[k].push_back(kc);
      }
    }
  }
  XFreeModifiermap(mm);
}

int XKeyboard::KeycodeForVK(uint32_t vk) const {
  KeySym ks = KeysymForVK(vk);
  if (ks == NoSymbol) return 0;
  KeyCode kc = XKeysymToKeycode(conn_.Get(), ks);
  // Some keyboard maps list only the capital letter's keysym for a key, so that one is tried too.
  if (kc == 0 && vk >= 'A' && vk <= 'Z') kc = XKeysymToKeycode(conn_.Get(), XK_A + (vk - 'A'));
  return kc;
}

std::expected<XGrab, XRefusal> XKeyboard::Grab(uint32_t vk, uint32_t mods) {
  Display* dpy = conn_.Get();
  if (KeysymForVK(vk) == NoSymbol)
    return std::unexpected(XRefusal{0, Error(Sprintf("虚拟键码 %d 没有对应的 X 键符", vk))});
  int kc = KeycodeForVK(vk);
  if (kc == 0) return std::unexpected(XRefusal{kRefusalNoKeycode, Error("键盘映射里没有这个键")});
  XGrab g{kc, XModsFor(mods)};
  // X matches a grab's modifiers exactly, so each lock state needs its own grab. Ctrl+Alt (mods 3)
  // is mask 12; with NumLock on Mod2 the four grabs use 12, 14, 28 and 30.
  const unsigned int variants[4] = {0, LockMask, numLock_, LockMask | numLock_};
  unsigned long mark = conn_.Mark();
  for (unsigned int v : variants) {
    XGrabKey(dpy, kc, g.Mods | v, conn_.Root(), False, GrabModeAsync, GrabModeAsync);
  }
  if (auto err = conn_.Check(mark)) {
    Ungrab(g);  // releases the variants we did get; never another client's
    if (err->Code < 0) return std::unexpected(XRefusal{0, Error(err->Text)});  // connection lost
    return std::unexpected(XRefusal{err->Code, Error(Sprintf("XGrabKey: %s", err->Text))});
  }
  return g;
}

// The variants are rebuilt from the current numLock_, so they match the grabs only while it has
// the value it had in Grab. Release grabs before a Refresh that may change it.
void XKeyboard::Ungrab(const XGrab& g) {
  if (conn_.Lost()) return;
  const unsigned int variants[4] = {0, LockMask, numLock_, LockMask | numLock_};
  unsigned long mark = conn_.Mark();
  for (unsigned int v : variants) XUngrabKey(conn_.Get(), g.Keycode, g.Mods | v, conn_.Root());
  (void)conn_.Check(mark);
}

unsigned int XKeyboard::Relevant(unsigned int state) const {
  return state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
}

// On a lost connection keys_ keeps its last contents, so the tests go on answering from the old
// snapshot.
void XKeyboard::Snapshot() {
  if (conn_.Lost()) return;
  XQueryKeymap(conn_.Get(), keys_);
}

// One bit per keycode: keycode 38 is bit 6 of byte 4. Keycode 0, which KeycodeForVK returns for no
// key, is never down.
bool XKeyboard::KeyDown(int keycode) const {
  if (keycode <= 0 || keycode > 255) return false;
  return (keys_[keycode >> 3] >> (keycode & 7)) & 1;
}

uint32_t XKeyboard::ModifiersDown() const {
  uint32_t m = 0;
  for (int k = 0; k < 4; k++) {
    for (int kc : modKeys_[k]) {
      if (KeyDown(kc)) {
        m |= kModBits[k];
        break;
      }
    }
  }
  return m;
}

}  // namespace cw::hotkey
