// Hotkey texts of the settings ("Ctrl+Alt+F9", "win space", "none") and the
// parsed form that the global hotkey registration and key polling take:
// a modifier word and a virtual-key code. The codes are the Windows
// virtual-key numbers; they are part of the settings' meaning, and the
// platform's hotkey manager maps them to its own key symbols.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cw::keys {

// Modifier bits of Hotkey::Modifiers.
inline constexpr uint32_t kModAlt = 0x1;
inline constexpr uint32_t kModCtrl = 0x2;
inline constexpr uint32_t kModShift = 0x4;
inline constexpr uint32_t kModWin = 0x8;
// No-repeat flag: set on every enabled parsed hotkey and handed to the
// registration; key polling ignores it.
inline constexpr uint32_t kModNoRepeat = 0x4000;

// A parsed key combination. The disabled hotkey ("none") is all zero.
struct Hotkey {
  uint32_t Modifiers = 0;  // kMod* bits
  uint32_t VK = 0;         // virtual-key code; 0 = disabled
  std::string Key;         // display name: "F9", "A", "7", "SPACE", ...

  // The canonical text: "none" when disabled, else the modifiers in the
  // order Ctrl, Alt, Shift, Win and the key, joined with "+".
  std::string String() const;
  bool operator==(const Hotkey&) const = default;
};

Result<Hotkey> ParseHotkey(std::string_view text);

}  // namespace cw::keys
