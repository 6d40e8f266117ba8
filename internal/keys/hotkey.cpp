/*
 * Turns hotkey text into a modifier word plus a virtual-key code, and prints that form back as
 * canonical text. ParseHotkey trims the text, handles the words for "disabled", then splits the
 * rest into fields: the last field is the key, and those before it must be distinct modifiers. The
 * key name is normalized on the way in, so printing a parsed hotkey and parsing it again gives an
 * equal value. Failures come back as error results that quote the offending part.
 */
#include "internal/keys/hotkey.h"

#include <array>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace cw::keys {
namespace {

struct NamedKey {
  std::string_view name;
  uint32_t vk;
};

// Windows virtual-key codes of the named keys. PLUS and EQUAL are the same
// physical key, as are OEM3 and GRAVE.
constexpr std::array<NamedKey, 44> kNamedKeys = {{
    {"SPACE", 0x20},     {"ESC", 0x1B},      {"ESCAPE", 0x1B},   {"ENTER", 0x0D},
    {"RETURN", 0x0D},    {"TAB", 0x09},      {"BACKSPACE", 0x08}, {"INSERT", 0x2D},
    {"INS", 0x2D},       {"DELETE", 0x2E},   {"DEL", 0x2E},      {"HOME", 0x24},
    {"END", 0x23},       {"PGUP", 0x21},     {"PAGEUP", 0x21},   {"PGDN", 0x22},
    {"PAGEDOWN", 0x22},  {"UP", 0x26},       {"DOWN", 0x28},     {"LEFT", 0x25},
    {"RIGHT", 0x27},     {"NUMPAD0", 0x60},  {"NUMPAD1", 0x61},  {"NUMPAD2", 0x62},
    {"NUMPAD3", 0x63},   {"NUMPAD4", 0x64},  {"NUMPAD5", 0x65},  {"NUMPAD6", 0x66},
    {"NUMPAD7", 0x67},   {"NUMPAD8", 0x68},  {"NUMPAD9", 0x69},  {"OEM3", 0xC0},
    {"GRAVE", 0xC0},     {"MINUS", 0xBD},    {"PLUS", 0xBB},     {"EQUAL", 0xBB},
    {"COMMA", 0xBC},     {"PERIOD", 0xBE},   {"SLASH", 0xBF},    {"SEMICOLON", 0xBA},
    {"LBRACKET", 0xDB},  {"RBRACKET", 0xDD}, {"BACKSLASH", 0xDC}, {"QUOTE", 0xDE},
}};

// Since '+' and '-' split fields, those keys can only be given by name, as PLUS and MINUS. A tab
// does not split.
bool isSeparator(char c) { return c == '+' || c == '-' || c == ' '; }

// Upper case by the simple Unicode mapping as far as it can reach ASCII:
// the ASCII letters plus dotless i and long s, which upper-case to I and S.
std::string upperKey(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    char32_t r = DecodeRune(s, i, &n);
    if (r >= 'a' && r <= 'z') {
      out.push_back(char(r - 'a' + 'A'));
    } else if (r == U'\u0131') {
      out.push_back('I');
    } else if (r == U'\u017F') {
      out.push_back('S');
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

// "F" followed by a decimal number 1..24 (leading zeros allowed).
int functionKeyNumber(std::string_view u) {
  if (u.size() < 2 || u[0] != 'F') return 0;
  int n = 0;
  for (char c : u.substr(1)) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
    // Stopping here also keeps a long run of digits from overflowing n.
    if (n > 24) return 0;
  }
  return n >= 1 ? n : 0;
}

struct KeyName {
  std::string key;
  uint32_t vk;
};

Result<KeyName> parseKeyName(std::string_view text) {
  std::string_view t = TrimSpace(text);
  std::string u = upperKey(t);
  // The name is rebuilt from the number, so "f01" gives "F1" with code 112 and equals a parsed
  // "F1". A lone "F" yields 0 here and falls through to the letters.
  if (int n = functionKeyNumber(u); n > 0) return KeyName{Sprintf("F%d", n), uint32_t(111 + n)};
  if (u.size() == 1 && ((u[0] >= 'A' && u[0] <= 'Z') || (u[0] >= '0' && u[0] <= '9'))) {
    return KeyName{u, uint32_t(static_cast<unsigned char>(u[0]))};
  }
  for (const auto& k : kNamedKeys) {
    // The spelling is kept, so ESC and ESCAPE share code 27 but compare unequal as Hotkey values.
    if (k.name == u) return KeyName{u, k.vk};
  }
  return Fail(Sprintf("无法识别的按键 %q（支持 F1..F24、A..Z、0..9 与常用键名）", t));
}

uint32_t modifierBit(const std::string& lower) {
  if (lower == "alt") return kModAlt;
  if (lower == "ctrl" || lower == "ctl" || lower == "control") return kModCtrl;
  if (lower == "shift") return kModShift;
  if (lower == "win" || lower == "cmd" || lower == "meta" || lower == "super") return kModWin;
  return 0;
}

}  // namespace

Result<Hotkey> ParseHotkey(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return Fail("热键为空");
  if (EqualFold(t, "none") || t == "无" || t == "关闭") return Hotkey{};

  std::vector<std::string_view> fields;
  size_t start = 0;
  // Runs one step past the end so that the last field is closed too; empty fields between adjacent
  // separators are dropped.
  for (size_t i = 0; i <= t.size(); ++i) {
    if (i == t.size() || isSeparator(t[i])) {
      if (i > start) fields.push_back(t.substr(start, i - start));
      start = i + 1;
    }
  }
  if (fields.empty()) return Fail(Sprintf("无法解析热键 %q", text));

  uint32_t mods = kModNoRepeat;
  for (size_t i = 0; i + 1 < fields.size(); ++i) {
    uint32_t bit = modifierBit(ToLower(TrimSpace(fields[i])));
    if (bit == 0) return Fail(Sprintf("无法识别的修饰键 %q（支持 Ctrl / Alt / Shift / Win）", fields[i]));
    // Aliases share a bit, so "ctrl+Control+x" is a duplicate as well. The no-repeat flag already
    // in mods overlaps no modifier bit.
    if (mods & bit) return Fail(Sprintf("修饰键 %q 重复", fields[i]));
    mods |= bit;
  }
  auto key = parseKeyName(fields.back());
  if (!key) return Fail(key.error());
  return Hotkey{mods, key->vk, std::move(key->key)};
}

std::string Hotkey::String() const {
  if (VK == 0) return "none";
  std::string out;
  auto add = [&out](std::string_view part) {
    if (!out.empty()) out += '+';
    out += part;
  };
  // The no-repeat flag is not printed; ParseHotkey sets it again.
  if (Modifiers & kModCtrl) add("Ctrl");
  if (Modifiers & kModAlt) add("Alt");
  if (Modifiers & kModShift) add("Shift");
  if (Modifiers & kModWin) add("Win");
  add(Key);
  return out;
}

}  // namespace cw::keys
