// The keyboard of a connection as global hotkeys use it: combinations given
// as Windows virtual-key codes and modifier bits (keys::kMod*, as the
// settings store them), grabbed on the root window, key state read with
// XQueryKeymap for presses a grab does not deliver, and the modifier changes
// of the whole keyboard, whichever window has the focus.
//
// Threading: a Keyboard belongs to its connection's thread.
// Ownership: it borrows the connection, which must outlive it.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "internal/base/error.h"
#include "internal/x11/connection.h"

namespace cw::x11 {

// The X keysym of a virtual-key code the hotkey grammar knows (letters,
// digits, F1-F24 and the named keys), or 0 (NoSymbol).
unsigned long KeysymForVK(uint32_t vk);
// Alt -> Mod1, Ctrl -> Control, Shift -> Shift, Win -> Mod4; other bits are ignored.
unsigned int ModMaskFor(uint32_t mods);

// A key combination grabbed on the root window.
struct KeyGrab {
  int Keycode = 0;
  unsigned int Mods = 0;  // X modifier mask without NumLock and CapsLock
};

// Why a grab was refused: the X error code (BadAccess when another client
// holds the combination), kRefusalNoKeycode when the keyboard map has no
// key for the keysym, or 0 with the cause alone.
inline constexpr int kRefusalNoKeycode = -2;
struct GrabRefusal {
  int Code = 0;
  Error Cause;
};

class Keyboard {
 public:
  // Reads the modifier mapping and asks the server for detectable
  // auto-repeat: a held key then repeats its press without releases, which
  // tells a held key from a new press.
  explicit Keyboard(Connection& conn);

  // Reads the modifier mapping again.
  void Refresh();
  // For a MappingNotify event: Xlib's keyboard map and the modifier mapping.
  void MappingChanged(::_XEvent& ev);

  // Grabs vk with exactly the given modifiers on the root window, also with
  // NumLock and CapsLock held; all variants or none.
  std::expected<KeyGrab, GrabRefusal> Grab(uint32_t vk, uint32_t mods);
  void Ungrab(const KeyGrab& g);

  // The modifier mask of a key event that matters for a grab (NumLock,
  // CapsLock and the other lock bits removed).
  unsigned int Relevant(unsigned int state) const;

  // Key state from XQueryKeymap: Snapshot reads it, the others test it.
  void Snapshot();
  bool KeyDown(int keycode) const;
  // Which modifiers are held now, as keys::kMod* bits.
  uint32_t ModifiersDown() const;
  // The keycode of vk in the current map, 0 when it has none.
  int KeycodeForVK(uint32_t vk) const;

  // Asks for an event at every change of the modifiers held or locked (an
  // XKB state event); false when the server has no XKB.
  bool SelectModifierChanges();
  // Whether ev is such an event.
  bool ModifiersChanged(const ::_XEvent& ev) const;
  // Whether vk is down now while no press of it waits in the connection's
  // queue: a key a grab will still report went down after the moment this
  // asks about, so only a key held since before counts. A fresh Snapshot.
  bool HeldWithoutPress(uint32_t vk);

 private:
  Connection& conn_;
  unsigned int numLock_ = 1u << 4;  // Mod2, found again by Refresh
  // Keycodes that act as Shift, Control, Mod1 and Mod4.
  std::vector<int> modKeys_[4];
  char keys_[32] = {};
  int xkbEvent_ = -1;  // the XKB event code, once selected
};

}  // namespace cw::x11
