// The manager's backend on X11: its own connection, an input-only window,
// XGrabKey registrations on the root window, the keyboard's modifier
// changes, and the process's key poll for what the grabs do not report.
#include <map>
#include <memory>
#include <set>

#include "internal/base/format.h"
#include "internal/hotkey/manager_internal.h"
#include "internal/x11/connection.h"
#include "internal/x11/event_loop.h"
#include "internal/x11/key_poll.h"
#include "internal/x11/keyboard.h"
#include "internal/x11/window.h"
#include "internal/x11/xlib.h"

namespace cw::hotkey {

namespace {

using namespace std::chrono_literals;
using x11::Connection;
using x11::EventLoop;
using x11::Keyboard;

// Posted by the key poll's reports; the manager's own messages are small numbers.
constexpr int kMsgPolled = 0x7001;

// Open builds the connection, window and keyboard, Run delivers events and posted messages to the
// sink, and Release takes everything down. A null kb_ means not open: Register then refuses and
// KeyHeld answers false.
class x11Backend : public Backend {
 public:
  Status Open(const std::string& className, const std::string& title) override {
    CW_TRY(loop_.Usable());
    auto c = Connection::Open();
    if (!c) return Fail(c.error());
    conn_ = std::move(*c);
    Display* d = conn_->Get();
    // Copied into a string because Xlib owns the returned text, while the name is still needed for
    // later watches.
    displayName_ = DisplayString(d);
    unsigned long mark = conn_->Mark();
    // Never mapped: it only names the manager's connection, like a message-only window.
    ::Window w = XCreateWindow(d, conn_->Root(), 0, 0, 1, 1, 0, 0, InputOnly, CopyFromParent, 0, nullptr);
    // XCreateWindow returns an id chosen on the client side even when the server refuses the
    // request, so only this check shows a failure. win_ is set after it, so Release never destroys
    // a window that was not created.
    if (auto e = conn_->Check(mark)) {
      conn_.reset();
      return Fail(Sprintf("XCreateWindow(InputOnly) 失败: %s", e->Text));
    }
    win_ = w;
    if (auto st = x11::NameWindow(*conn_, w, className, title); !st) {
      Release();
      return st;
    }
    kb_ = std::make_unique<Keyboard>(*conn_);
    kb_->SelectModifierChanges();
    return {};
  }

  unsigned long Window() const override { return win_; }

  // Blocks until the loop ends, so the handler can live on this stack frame. Poll reports are
  // drained here and keep the loop going; other messages go to the sink, whose false answer (the
  // manager's, on quit) ends it.
  Status Run(Sink& sink) override {
    struct handler : EventLoop::Handler {
      x11Backend& b;
      Sink& s;
      handler(x11Backend& b_, Sink& s_) : b(b_), s(s_) {}
      void Event(XEvent& ev) override { b.onEvent(ev, s); }
      bool Message(int msg, long) override {
        if (msg != kMsgPolled) return s.Message(msg);
        b.polled_.Drain([&](int id, bool down, uint32_t mods) { s.Polled(id, down, mods); });
        return true;
      }
    } h(*this, sink);
    return loop_.Run(*conn_, h);
  }

  Status Post(int msg, long param) override { return loop_.Post(msg, param); }

  // Takes down users before what they use: the poll before the loop it was built on, the keyboard
  // before its connection. The grabs need no ungrabbing, since the X server drops them when the
  // connection closes. A lost connection gets no more requests, and a second call finds conn_
  // empty and skips that part.
  void Release() override {
    polled_.Close();
    if (conn_) {
      if (win_ != 0 && !conn_->Lost()) {
        XDestroyWindow(conn_->Get(), win_);
        XSync(conn_->Get(), False);
      }
      grabs_.clear();
      held_.clear();
      kb_.reset();
      conn_.reset();
    }
    win_ = 0;
    loop_.Close();
  }

  Status Register(int id, const keys::Hotkey& hk, const std::string& canonical) override {
    if (!kb_) return Fail(registerError(canonical, BadWindow, Error("没有热键窗口")));
    const int kc = kb_->KeycodeForVK(hk.VK);
    const unsigned int mods = x11::ModMaskFor(hk.Modifiers);
    // Keycode and modifiers must both match to collide: F8 and Shift+F8 can coexist, while a
    // second Ctrl+F9 is refused. Keycode 0 skips the test, so that Grab reports the reason.
    for (auto& [other, g] : grabs_) {
      // X lets one client grab a combination twice; the system's rule is one owner.
      if (other != id && kc != 0 && g.grab.Keycode == kc && g.grab.Mods == mods)
        return Fail(registerError(canonical, BadAccess, Error("本程序已注册了这个组合键")));
    }
    auto g = kb_->Grab(hk.VK, hk.Modifiers);
    if (!g) return Fail(registerError(canonical, g.error().Code, g.error().Cause));
    // Expects an id without a live grab, as the entry is overwritten without ungrabbing. The
    // manager uses a new id for each registration.
    grabs_[id] = grab{*g, (hk.Modifiers & keys::kModNoRepeat) != 0};
    return {};
  }

  void Unregister(int id) override {
    auto it = grabs_.find(id);
    if (it == grabs_.end()) return;
    if (kb_) kb_->Ungrab(it->second.grab);
    grabs_.erase(it);
  }

  // The poll reads the display this manager's connection was opened on.
  Status Watch(int id, uint32_t vk) override { return polled_.Watch(displayName_, id, vk); }
  void Unwatch(int id) override { polled_.Unwatch(id); }
  bool KeyHeld(uint32_t vk) override { return kb_ && kb_->HeldWithoutPress(vk); }

 private:
  struct grab {
    x11::KeyGrab grab;
    bool noRepeat = false;
  };

  // Translates X events into sink calls, on the thread that is in Run.
  void onEvent(XEvent& ev, Sink& sink) {
    switch (ev.type) {
      case KeyPress: {
        const int kc = int(ev.xkey.keycode);
        const unsigned int mods = kb_->Relevant(ev.xkey.state);
        for (auto& [id, g] : grabs_) {
          // The modifiers must be equal, not merely included: a grab of Ctrl+F9 does not match a
          // press with Shift added.
          if (g.grab.Keycode != kc || g.grab.Mods != mods) continue;
          // insert reports false when the keycode is already in the set, meaning no release came
          // since the last press. The first F8 press is passed on; further ones are dropped for a
          // no-repeat grab and passed on otherwise.
          const bool repeat = !held_.insert(kc).second;
          if (repeat && g.noRepeat) return;
          sink.Hotkey(id);
          return;
        }
        break;
      }
      case KeyRelease: {
        const int kc = int(ev.xkey.keycode);
        held_.erase(kc);
        // Matches on the keycode alone, because Ctrl may be let go before F9 and the state would
        // no longer fit. There is no early exit, as several grabs can share a key with different
        // modifiers.
        for (auto& [id, g] : grabs_) {
          if (g.grab.Keycode == kc) sink.HotkeyUp(id);
        }
        break;
      }
      case MappingNotify:
        if (kb_) kb_->MappingChanged(ev);
        break;
      default:
        // Modifier changes selected in Open arrive here. The manager answers by watching keys
        // already held, so that a repeat which now matches is not taken for a press.
        if (kb_ && kb_->ModifiersChanged(ev)) sink.ModifiersChanged();
        break;
    }
  }

  EventLoop loop_;  // lives as long as the backend, so Post is always safe
  // Declared after loop_, so it is destroyed first and never outlives the loop it refers to.
  x11::PolledKeys polled_{loop_, kMsgPolled};
  std::unique_ptr<Connection> conn_;
  std::unique_ptr<Keyboard> kb_;
  std::string displayName_;
  ::Window win_ = 0;
  std::map<int, grab> grabs_;
  std::set<int> held_;  // keycodes pressed and not yet released
};

}  // namespace

// Chooses the text by code: an X error number, the keyboard's own no-keycode refusal, or 0 when
// there is no X error to name. BadWindow, BadValue and BadAccess have fixed texts that leave out
// cause; the other branches include it.
std::string registerError(const std::string& canonical, int code, const Error& cause) {
  switch (code) {
    case BadWindow: return Sprintf("%s 注册失败：热键窗口句柄无效（X 错误 BadWindow=%d）", canonical, code);
    case BadValue: return Sprintf("%s 注册失败：按键不被系统接受（X 错误 BadValue=%d）", canonical, code);
    case x11::kRefusalNoKeycode: return Sprintf("%s 注册失败：按键不被系统接受（%v）", canonical, cause);
    case BadAccess: return Sprintf("%s 已被其它程序占用（XGrabKey 返回 BadAccess=%d）", canonical, code);
    case 0: return Sprintf("%s 注册失败：%v（可能已被其它程序占用）", canonical, cause);
  }
  // Any other X error shows both the cause and its number.
  return Sprintf("%s 注册失败：%v（X 错误 %d，可能已被其它程序占用）", canonical, cause, code);
}

std::unique_ptr<Backend> newPlatformBackend() { return std::make_unique<x11Backend>(); }

}  // namespace cw::hotkey
