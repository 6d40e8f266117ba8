#include "internal/base/strings.h"

#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/base/time.h"

namespace cw {
namespace {

TEST(Strings, TrimUsesUnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace("\u3000 音效\t\u00a0\n"), "音效");
  EXPECT_EQ(TrimSpace("\u2003a b\u205f"), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("\u200b"), "\u200b");  // zero width space is not white space
}

TEST(Strings, RunesAndWidth) {
  EXPECT_EQ(RuneCount("音效ab"), 4u);
  EXPECT_EQ(CutRunes("音效库", 2), "音效");
  EXPECT_EQ(CutRunes("ab", 5), "ab");
  EXPECT_EQ(DisplayWidth("音效ab"), 6);
  EXPECT_EQ(CutWidth("音效ab", 3), "音");
  EXPECT_EQ(PadRightWidth("音", 4), "音  ");
  EXPECT_EQ(PadRight("音", 3), "音  ");
  EXPECT_EQ(ToValidUTF8(std::string("a\xffz")), "a\uFFFDz");
  EXPECT_FALSE(ValidUTF8(std::string("\xed\xa0\x80")));  // surrogate
}

// The two width rules part on exactly these code points; a merge of them
// would change the console's hit table or the boxed messages.
TEST(Strings, TheTwoWidthRulesDifferWhereTheyShould) {
  struct Case {
    char32_t r;
    int display, wideBlock;
  } cases[] = {
      {U'a', 1, 1},       {U'音', 2, 2},     {0xFF21, 2, 2},  // fullwidth A
      {0x0301, 0, 1},     // combining acute accent
      {0x0007, 0, 1},     // control
      {0x200B, 0, 1},     // zero width space
      {0x303F, 1, 2},     {0x3040, 1, 2},  // inside U+2E80-U+A4CF, outside the wide blocks
      {0xFE50, 1, 2},     // small form variants
      {0x1F600, 2, 1},    // emoji
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RuneWidth(c.r), c.display) << std::hex << uint32_t(c.r);
    EXPECT_EQ(WideBlockWidth(c.r), c.wideBlock) << std::hex << uint32_t(c.r);
  }
}

TEST(Strings, CaseFolding) {
  EXPECT_TRUE(EqualFold("GainFloorDb", "gainfloordb"));
  EXPECT_TRUE(EqualFold("ÄÖ", "äö"));
  EXPECT_EQ(ToLower("SH\u0130FT \u212A"), "shift k");
  EXPECT_FALSE(EqualFold("a", "ab"));
  EXPECT_TRUE(ContainsFold("Speakers (USB Audio)", "usb"));
  EXPECT_EQ(Fields("  a \u3000b\tc "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
}

TEST(Time, RFC3339RoundTrip) {
  using namespace std::chrono;
  SysTime t = SysTime(sys_days(year(2026) / 9 / 21).time_since_epoch() + hours(15) + minutes(39) + seconds(48) +
                      milliseconds(120));
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-09-21T15:39:48.12Z");
  EXPECT_EQ(FormatRFC3339(t), "2026-09-21T15:39:48Z");
  auto back = ParseRFC3339("2026-09-21T15:39:48.12Z");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
  auto off = ParseRFC3339("2026-09-21T23:39:48.12+08:00");
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, t);
  EXPECT_EQ(FormatRFC3339Nano(t - milliseconds(120)), "2026-09-21T15:39:48Z");
  for (const char* bad : {"2026-09-21 15:39:48Z", "2026-02-30T00:00:00Z", "2026-09-21T15:39:48", "x"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

TEST(Time, RFC3339OutsideTheClockIsRefused) {
  // The clock holds int64 nanoseconds: 1677-09-21T00:12:43.145224192Z to
  // 2262-04-11T23:47:16.854775807Z. Beyond them a time used to wrap around
  // (9999-12-31 read as 1816-03-30).
  struct Case {
    const char* text;
    bool ok;
  };
  for (const Case& c : {Case{"2262-04-11T23:47:16.854775807Z", true}, Case{"2262-04-11T23:47:16.854775808Z", false},
                        Case{"1677-09-21T00:12:43.145224192Z", true}, Case{"1677-09-21T00:12:43.145224191Z", false},
                        Case{"2262-04-12T01:47:16+02:00", true}, Case{"9999-12-31T23:59:59Z", false},
                        Case{"0001-01-01T00:00:01Z", false}, Case{"1000-01-01T00:00:00-23:59", false}}) {
    auto t = ParseRFC3339(c.text);
    EXPECT_EQ(bool(t), c.ok) << c.text;
    if (t) {
      EXPECT_EQ(*ParseRFC3339(FormatRFC3339Nano(*t)), *t) << c.text;
    } else {
      EXPECT_EQ(t.error().Text(), Sprintf("parsing time %q: out of range", c.text));
    }
  }
  // Formatting splits off the second in integers: the clock's first instant
  // used to overflow there, and times before 1970 keep a positive fraction.
  using std::chrono::nanoseconds;
  EXPECT_EQ(FormatRFC3339Nano(SysTime::min()), "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(FormatRFC3339(SysTime::min()), "1677-09-21T00:12:43Z");
  EXPECT_EQ(FormatRFC3339Nano(SysTime::max()), "2262-04-11T23:47:16.854775807Z");
  EXPECT_EQ(FormatRFC3339Nano(SysTime(nanoseconds(-500'000'000))), "1969-12-31T23:59:59.5Z");
  EXPECT_EQ(FormatRFC3339Nano(SysTime(nanoseconds(-1'000'000'000))), "1969-12-31T23:59:59Z");
}

}  // namespace
}  // namespace cw
