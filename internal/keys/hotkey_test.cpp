/*
 * Checks hotkey parsing and printing through the public functions alone, with tables of inputs and
 * expected results. Accepted texts are compared field by field, printed, and parsed again to show
 * that the canonical text loses nothing. The named keys and function keys are then run through in
 * full, followed by the disabled forms and the exact error texts.
 */
#include "internal/keys/hotkey.h"

#include <gtest/gtest.h>

namespace cw::keys {
namespace {

// One accepted input with the three fields it must parse to and the text it must print as.
struct Parsed {
  const char* text;
  uint32_t mods;
  uint32_t vk;
  const char* key;
  const char* printed;
};

TEST(Hotkey, ParsesAndPrints) {
  // mods is the no-repeat flag 0x4000 plus the modifier bits, so Ctrl (2) and Alt (1) give 0x4003.
  // Codes are decimal here: F9 is 111 + 9 = 120.
  const Parsed cases[] = {
      {"F8", 0x4000, 119, "F8", "F8"},
      {"Ctrl+Alt+F9", 0x4003, 120, "F9", "Ctrl+Alt+F9"},
      {"alt+ctrl+f9", 0x4003, 120, "F9", "Ctrl+Alt+F9"},
      {"ctrl-shift-a", 0x4006, 65, "A", "Ctrl+Shift+A"},
      {"win space", 0x4008, 32, "SPACE", "Win+SPACE"},
      {"  ctrl + + alt -- f9  ", 0x4003, 120, "F9", "Ctrl+Alt+F9"},   // runs of separators
      {"+ctrl+x+", 0x4002, 88, "X", "Ctrl+X"},                         // separators at the ends
      {"Shift+Cmd+Alt+Ctrl+Z", 0x400F, 90, "Z", "Ctrl+Alt+Shift+Win+Z"},
      {"ctrl\t+x", 0x4002, 88, "X", "Ctrl+X"},                         // a field is trimmed
      {"f01", 0x4000, 112, "F1", "F1"},
      {"F24", 0x4000, 135, "F24", "F24"},
      {"F", 0x4000, 70, "F", "F"},
      {"z", 0x4000, 90, "Z", "Z"},
      {"0", 0x4000, 48, "0", "0"},
      {"9", 0x4000, 57, "9", "9"},
      {"numpad5", 0x4000, 101, "NUMPAD5", "NUMPAD5"},
      {"ctrl+esc", 0x4002, 27, "ESC", "Ctrl+ESC"},
      {"Escape", 0x4000, 27, "ESCAPE", "ESCAPE"},
      {"return", 0x4000, 13, "RETURN", "RETURN"},
      {"PgDn", 0x4000, 34, "PGDN", "PGDN"},
      {"shift+plus", 0x4004, 187, "PLUS", "Shift+PLUS"},
      {"equal", 0x4000, 187, "EQUAL", "EQUAL"},
      {"minus", 0x4000, 189, "MINUS", "MINUS"},
      {"grave", 0x4000, 192, "GRAVE", "GRAVE"},
      {"oem3", 0x4000, 192, "OEM3", "OEM3"},
      {"backslash", 0x4000, 220, "BACKSLASH", "BACKSLASH"},
      {"Quote", 0x4000, 222, "QUOTE", "QUOTE"},
      {"LBRACKET", 0x4000, 219, "LBRACKET", "LBRACKET"},
      {"semicolon", 0x4000, 186, "SEMICOLON", "SEMICOLON"},
  };
  for (const auto& tc : cases) {
    // Names the input in the output of any check that fails below, since the checks themselves do
    // not print it.
    SCOPED_TRACE(tc.text);
    auto h = ParseHotkey(tc.text);
    ASSERT_TRUE(h) << h.error().Text();
    EXPECT_EQ(*h, (Hotkey{tc.mods, tc.vk, tc.key}));
    EXPECT_EQ(h->String(), tc.printed);
    // Parses the canonical text, not the input, so the modifier order and key spelling that String
    // chooses must be readable again.
    auto again = ParseHotkey(h->String());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *h);
  }
}

TEST(Hotkey, EveryNamedKeyAndFunctionKeyRoundTrips) {
  // Runs parallel to codes below: position i in one belongs to position i in the other, so a new
  // key needs an entry in both. Aliases such as ESC and ESCAPE repeat their code.
  const char* names[] = {"SPACE", "ESC", "ESCAPE", "ENTER", "RETURN", "TAB", "BACKSPACE", "INSERT", "INS",
                         "DELETE", "DEL", "HOME", "END", "PGUP", "PAGEUP", "PGDN", "PAGEDOWN", "UP", "DOWN",
                         "LEFT", "RIGHT", "NUMPAD0", "NUMPAD1", "NUMPAD2", "NUMPAD3", "NUMPAD4", "NUMPAD5",
                         "NUMPAD6", "NUMPAD7", "NUMPAD8", "NUMPAD9", "OEM3", "GRAVE", "MINUS", "PLUS", "EQUAL",
                         "COMMA", "PERIOD", "SLASH", "SEMICOLON", "LBRACKET", "RBRACKET", "BACKSLASH", "QUOTE"};
  const uint32_t codes[] = {32,  27,  27,  13,  13,  9,   8,   45,  45,  46,  46,  36,  35,  33,  33,
                            34,  34,  38,  40,  37,  39,  96,  97,  98,  99,  100, 101, 102, 103, 104,
                            105, 192, 192, 189, 187, 187, 188, 190, 191, 186, 219, 221, 220, 222};
  // Catches a list that was extended alone; the loop bound of 44 has to change along with it.
  static_assert(std::size(names) == 44 && std::size(codes) == 44);
  for (size_t i = 0; i < 44; ++i) {
    auto h = ParseHotkey(std::string("ctrl+win+") + names[i]);
    ASSERT_TRUE(h) << names[i];
    EXPECT_EQ(h->VK, codes[i]) << names[i];
    // Compares whole values, so an alias must print under its own spelling: PAGEUP may not come
    // back as PGUP, though both have code 33.
    EXPECT_EQ(ParseHotkey(h->String()).value(), *h);
  }
  for (int n = 1; n <= 24; ++n) {
    // The lower-case "f" also exercises the upper-casing, as the printed form must have "F".
    auto h = ParseHotkey("shift+f" + std::to_string(n));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->VK, uint32_t(111 + n));
    EXPECT_EQ(h->String(), "Shift+F" + std::to_string(n));
    EXPECT_EQ(ParseHotkey(h->String()).value(), *h);
  }
}

TEST(Hotkey, DisabledForms) {
  // Covers mixed case and surrounding blanks, including a trailing tab, which only trimming
  // removes.
  for (const char* text : {"none", "None", "NONE", " none\t", "无", " 关闭 ", "nOnE"}) {
    auto h = ParseHotkey(text);
    ASSERT_TRUE(h) << text;
    // Equality with Hotkey{} also requires the no-repeat flag to be absent from a disabled hotkey.
    EXPECT_EQ(*h, Hotkey{}) << text;
    EXPECT_EQ(h->String(), "none");
  }
  EXPECT_EQ(ParseHotkey(Hotkey{}.String()).value(), Hotkey{});
}

TEST(Hotkey, Failures) {
  // The whole message is compared, so a change to an error text in ParseHotkey must be made here
  // too. In "ctrl+" the only field is "ctrl", which is therefore read as the key and not as a
  // modifier.
  const std::pair<const char*, const char*> cases[] = {
      {"", "热键为空"},
      {"  \t ", "热键为空"},
      {"+", "无法解析热键 \"+\""},
      {" - - ", "无法解析热键 \" - - \""},  // quoted as passed, untrimmed
      {"ctrl+ctrl+x", "修饰键 \"ctrl\" 重复"},
      {"ctrl+Control+x", "修饰键 \"Control\" 重复"},
      {"super+win+x", "修饰键 \"win\" 重复"},
      {"hyper+x", "无法识别的修饰键 \"hyper\"（支持 Ctrl / Alt / Shift / Win）"},
      {"F9+ctrl", "无法识别的修饰键 \"F9\"（支持 Ctrl / Alt / Shift / Win）"},
      {"ctrl+", "无法识别的按键 \"ctrl\"（支持 F1..F24、A..Z、0..9 与常用键名）"},
      {"F25", "无法识别的按键 \"F25\"（支持 F1..F24、A..Z、0..9 与常用键名）"},
      {"f0", "无法识别的按键 \"f0\"（支持 F1..F24、A..Z、0..9 与常用键名）"},
      {"alt+ab", "无法识别的按键 \"ab\"（支持 F1..F24、A..Z、0..9 与常用键名）"},
      {"ctrl+é", "无法识别的按键 \"é\"（支持 F1..F24、A..Z、0..9 与常用键名）"},
      {"ctrl+x\ty", "无法识别的按键 \"x\\ty\"（支持 F1..F24、A..Z、0..9 与常用键名）"},  // tabs do not split
  };
  for (const auto& [text, want] : cases) {
    auto h = ParseHotkey(text);
    // Stops the test at the first input that parses, because error() below is meaningful only for
    // a failed result.
    ASSERT_FALSE(h) << text;
    EXPECT_EQ(h.error().Text(), want);
  }
}

}  // namespace
}  // namespace cw::keys
