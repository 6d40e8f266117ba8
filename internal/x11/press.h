// The press rule of the global hotkeys (the hotkey manager's named
// combinations and the overlay's toggle): a combination is pressed when its
// key goes down while exactly its modifiers are held, whether the key poll
// or the grab's event sees it first, and it fires at most once per 350 ms.
// Holding the key and then adding or letting go of a modifier is no press.
//
// Threading: a plain value, guarded by its owner's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "internal/keys/hotkey.h"

namespace cw::x11 {

inline constexpr std::chrono::milliseconds kPressDebounce{350};

// Whether the modifiers held (keys::kMod* bits) are exactly those of a
// combination's modifier word (the no-repeat bit ignored).
inline bool ExactModifiers(uint32_t held, uint32_t wanted) {
  constexpr uint32_t kAll = keys::kModAlt | keys::kModCtrl | keys::kModShift | keys::kModWin;
  return held == (wanted & kAll);
}

class Press {
 public:
  using Clock = std::chrono::steady_clock;

  // A poll of the key, down or up. exactMods() is asked only when the key
  // has just gone down. True when the combination fires at now; canFire
  // false only tracks the key.
  template <class F>
  bool Polled(bool keyDown, F&& exactMods, Clock::time_point now, bool canFire = true) {
    const bool pressed = keyDown && !down_;
    down_ = keyDown;
    if (!pressed || !exactMods() || debounced(now) || !canFire) return false;
    lastFire_ = now;
    return true;
  }

  // The grab reported the combination pressed. A key the poll already saw
  // down is not pressed now: the window system also repeats a key held
  // since before its modifiers were let go. When it fires, the next poll
  // takes the key as already down.
  bool Grabbed(Clock::time_point now) {
    if (down_ || debounced(now)) return false;
    lastFire_ = now;
    down_ = true;
    return true;
  }

  // The grab reported the key released: a press right after it is a new one.
  void Released() { down_ = false; }
  // The key was found held without a press that fired or was refused (a
  // grab reports no press made with other modifiers): it goes on as one
  // held key, so that its repeats, once its modifiers match, fire nothing.
  void Held() { down_ = true; }
  // The key is down as far as this press knows.
  bool Down() const { return down_; }
  // A new combination is polled: its key starts up; the debounce goes on.
  void Restart() { down_ = false; }
  // The combination is no longer polled.
  void Clear() {
    down_ = false;
    lastFire_.reset();
  }

 private:
  bool debounced(Clock::time_point now) const { return lastFire_ && now - *lastFire_ < kPressDebounce; }

  bool down_ = false;  // the key was down at the last poll, or pressed by the grab
  std::optional<Clock::time_point> lastFire_;
};

}  // namespace cw::x11
