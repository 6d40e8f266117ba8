/*
 * Translates virtual-key codes and modifier bits into X keysyms, keycodes and masks, and uses them
 * to grab keys and read their state. Refresh learns from the server which keycodes act as
 * modifiers and which mask bit is NumLock; Grab, Ungrab and ModifiersDown depend on that, so it
 * runs at construction and after each mapping change handed in. KeyDown and ModifiersDown only
 * test the keymap stored by the last Snapshot, so a caller takes one first. HeldWithoutPress joins
 * that state with the events still queued on the connection.
 */
#include "internal/x11/keyboard.h"

#include "internal/base/format.h"
#include "internal/keys/hotkey.h"
#include "internal/x11/xlib.h"

namespace cw::x11 {

unsigned long KeysymForVK(uint32_t vk) {
  // Letters give the lower-case keysym, the one a key carries without Shift: 67 ('C') is XK_a + 2,
  // XK_c.
  if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
  if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
  // F1 to F24 have consecutive keysyms: 119 gives XK_F1 + 7, which is XK_F8.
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

unsigned int ModMaskFor(uint32_t mods) {
  unsigned int m = 0;
  if (mods & keys::kModAlt) m |= Mod1Mask;
  if (mods & keys::kModCtrl) m |= ControlMask;
  if (mods & keys::kModShift) m |= ShiftMask;
  if (mods & keys::kModWin) m |= Mod4Mask;
  return m;
}

namespace {
// Modifier map rows in the order of Keyboard::modKeys_, with their bits.
constexpr int kModRows[4] = {ShiftMapIndex, ControlMapIndex, Mod1MapIndex, Mod4MapIndex};
// Index k means the same modifier here, in kModRows and in modKeys_; the three must keep one
// order.
constexpr uint32_t kModBits[4] = {keys::kModShift, keys::kModCtrl, keys::kModAlt, keys::kModWin};
}  // namespace

Keyboard::Keyboard(Connection& conn) : conn_(conn) {
  int supported = 0;
  XkbSetDetectableAutoRepeat(conn_.Get(), True, &supported);
  Refresh();
}

void Keyboard::Refresh() {
  Display* dpy = conn_.Get();
  for (auto& v : modKeys_) v.clear();
  // Stands when the map cannot be read or NumLock is in none of the rows accepted below.
  numLock_ = Mod2Mask;
  XModifierKeymap* mm = XGetModifierMapping(dpy);
  if (!mm) return;
  const KeyCode numKey = XKeysymToKeycode(dpy, XK_Num_Lock);
  for (int row = 0; row < 8; row++) {
    for (int i = 0; i < mm->max_keypermod; i++) {
      // The map is eight rows of max_keypermod keycodes, with 0 in unused places. With 4 per row,
      // Control (row 2) takes entries 8 to 11.
      KeyCode kc = mm->modifiermap[row * mm->max_keypermod + i];
      if (kc == 0) continue;
      // Only Mod2 to Mod5 are accepted, so NumLock never takes the bit of Shift, Lock, Control or
      // Mod1. Row 4 gives 1 << 4, which is Mod2Mask.
      if (numKey != 0 && kc == numKey && row > Mod1MapIndex) numLock_ = 1u << row;
      for (int k = 0; k < 4; k++) {
        if (kModRows[k] == row) modKeys_[k].push_back(kc);
      }
    }
  }
  XFreeModifiermap(mm);
}

void Keyboard::MappingChanged(XEvent& ev) {
  // Must come before Refresh, which looks up NumLock's keycode in the map Xlib caches.
  XRefreshKeyboardMapping(&ev.xmapping);
  Refresh();
}

int Keyboard::KeycodeForVK(uint32_t vk) const {
  KeySym ks = KeysymForVK(vk);
  if (ks == NoSymbol) return 0;
  KeyCode kc = XKeysymToKeycode(conn_.Get(), ks);
  // Some maps may list a letter only under its upper-case keysym.
  if (kc == 0 && vk >= 'A' && vk <= 'Z') kc = XKeysymToKeycode(conn_.Get(), XK_A + (vk - 'A'));
  return kc;
}

std::expected<KeyGrab, GrabRefusal> Keyboard::Grab(uint32_t vk, uint32_t mods) {
  Display* dpy = conn_.Get();
  // Tested apart from the keycode so that the caller can tell a code without a keysym (0) from a
  // key the current map lacks (kRefusalNoKeycode).
  if (KeysymForVK(vk) == NoSymbol)
    return std::unexpected(GrabRefusal{0, Error(Sprintf("虚拟键码 %d 没有对应的 X 键符", vk))});
  int kc = KeycodeForVK(vk);
  if (kc == 0) return std::unexpected(GrabRefusal{kRefusalNoKeycode, Error("键盘映射里没有这个键")});
  KeyGrab g{kc, ModMaskFor(mods)};
  // A grab matches the modifier state exactly, locks included, so each lock combination needs its
  // own. Ctrl (4) with NumLock on Mod2 (16) grabs the masks 4, 6, 20 and 22.
  const unsigned int variants[4] = {0, LockMask, numLock_, LockMask | numLock_};
  // XGrabKey has no reply, and a refusal arrives later as an error. The mark lets one Check cover
  // all four requests.
  unsigned long mark = conn_.Mark();
  for (unsigned int v : variants) {
    XGrabKey(dpy, kc, g.Mods | v, conn_.Root(), False, GrabModeAsync, GrabModeAsync);
  }
  if (auto err = conn_.Check(mark)) {
    Ungrab(g);  // releases the variants we did get; never another client's
    if (err->Code < 0) return std::unexpected(GrabRefusal{0, Error(err->Text)});  // connection lost
    return std::unexpected(GrabRefusal{err->Code, Error(Sprintf("XGrabKey: %s", err->Text))});
  }
  return g;
}

void Keyboard::Ungrab(const KeyGrab& g) {
  // The server drops a client's grabs when its connection closes, so nothing is left to release.
  if (conn_.Lost()) return;
  const unsigned int variants[4] = {0, LockMask, numLock_, LockMask | numLock_};
  unsigned long mark = conn_.Mark();
  for (unsigned int v : variants) XUngrabKey(conn_.Get(), g.Keycode, g.Mods | v, conn_.Root());
  (void)conn_.Check(mark);
}

unsigned int Keyboard::Relevant(unsigned int state) const {
  // Keeps the four modifiers a hotkey can name: Ctrl with NumLock on Mod2, 0x14, becomes 0x04.
  // Mod3, Mod5 and the pointer button bits go too.
  return state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
}

void Keyboard::Snapshot() {
  if (conn_.Lost()) return;
  XQueryKeymap(conn_.Get(), keys_);
}

bool Keyboard::KeyDown(int keycode) const {
  // Keeps the index within the 32 bytes; 0, the answer for a key with no keycode, reads as up.
  if (keycode <= 0 || keycode > 255) return false;
  // One bit for each keycode, lowest bit first: keycode 75 is bit 3 of byte 9.
  return (keys_[keycode >> 3] >> (keycode & 7)) & 1;
}

bool Keyboard::SelectModifierChanges() {
  int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(conn_.Get(), &opcode, &event, &error, &major, &minor)) return false;
  if (!XkbSelectEventDetails(conn_.Get(), XkbUseCoreKbd, XkbStateNotify, XkbModifierStateMask,
                             XkbModifierStateMask))
    return false;
  // Set only once the selection succeeded; until then it is -1 and ModifiersChanged answers false.
  xkbEvent_ = event;
  return true;
}

bool Keyboard::ModifiersChanged(const XEvent& ev) const {
  if (xkbEvent_ < 0 || ev.type != xkbEvent_) return false;
  // XKB events of every kind share one event code, so the cast is valid after the test above, and
  // the kind must be checked before the state fields are read.
  const auto& x = reinterpret_cast<const XkbEvent&>(ev);
  return x.any.xkb_type == XkbStateNotify && (x.state.changed & XkbModifierStateMask) != 0;
}

// Replaces the stored keymap, so KeyDown and ModifiersDown answer from this newer reading
// afterwards.
bool Keyboard::HeldWithoutPress(uint32_t vk) {
  if (conn_.Lost()) return false;
  const int kc = KeycodeForVK(vk);
  if (kc == 0) return false;
  // The keymap's reply comes after every event the server sent before it:
  // a press of the key it shows down is in the queue by now, or never comes.
  Snapshot();
  if (!KeyDown(kc)) return false;
  // Looked for, not taken: XPeekIfEvent would wait, and XCheckIfEvent
  // removes what matches, so the predicate notes a press and never matches.
  struct scan {
    int kc;
    bool found;
  } s{kc, false};
  // Stays unfilled: the predicate always returns False, so XCheckIfEvent walks the whole queue and
  // leaves it as it was.
  XEvent ev;
  XCheckIfEvent(
      conn_.Get(), &ev,
      [](Display*, XEvent* e, XPointer arg) -> int {
        auto* sc = reinterpret_cast<scan*>(arg);
        // Compared by keycode alone, so a queued press counts whatever its modifiers or window.
        if (e->type == KeyPress && int(e->xkey.keycode) == sc->kc) sc->found = true;
        return False;
      },
      reinterpret_cast<XPointer>(&s));
  return !s.found;
}

// The left and right keys of a modifier share one list, and either of them held sets the bit.
uint32_t Keyboard::ModifiersDown() const {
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

}  // namespace cw::x11
