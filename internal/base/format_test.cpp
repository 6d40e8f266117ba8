/*
 * Pins the exact text Sprintf gives for numbers, strings and durations, and the link Errorf keeps
 * to a wrapped error. Table rows pair a value with its literal output, so a change in rounding,
 * padding or escaping shows up as one failed row. The last test also checks the identity of the
 * cause, since text alone cannot tell %w from %v.
 */
#include "internal/base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/base/error.h"

namespace cw {
namespace {

// Neighbouring rows bracket the switch to exponent form: 0.0001 stays plain but 5e-5 does not, and
// 123456 stays plain but 1e6 does not.
TEST(Format, FloatDefaultForm) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {25, "25"},          {0.05, "0.05"},     {1e6, "1e+06"},         {5e-5, "5e-05"},
      {123456, "123456"},  {0.0001, "0.0001"}, {1234567, "1.234567e+06"}, {-0.75, "-0.75"},
      {0, "0"},            {-0.0, "-0"},       {1e21, "1e+21"},        {1.0 / 3, "0.3333333333333333"},
      {1e-300, "1e-300"},  {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"}, {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sprintf("%v", c.v), c.want) << c.want;
}

TEST(Format, Float32UsesItsOwnShortestForm) {
  EXPECT_EQ(Sprintf("%v", 0.1f), "0.1");
  // Widening exposes digits that 0.1f hides, so FmtArg must remember that a value came from a
  // float.
  EXPECT_EQ(Sprintf("%v", double(0.1f)), "0.10000000149011612");
  EXPECT_EQ(Sprintf("%.3f", 0.1f), "0.100");
}

// Exact ties round to even, so 0.25 with %.1f gives 0.2. A missing argument is reported because
// Sprintf leaves its extra FmtArg(0) out of the count.
TEST(Format, Verbs) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%d items", 42), "42 items"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Sprintf("%04X", 0x1a), "001A"},
      {Sprintf("%x %X %#x", 255, 255, 255), "ff FF 0xff"},
      {Sprintf("%.3f", 2.0 / 3), "0.667"},
      {Sprintf("%.2f", -0.004), "-0.00"},
      {Sprintf("%.1f", 0.25), "0.2"},
      {Sprintf("%8.3f|", 3.14159), "   3.142|"},
      {Sprintf("%e", 1234.5), "1.234500e+03"},
      {Sprintf("%g", 1e-7), "1e-07"},
      {Sprintf("%.3g", 1.0), "1"},
      {Sprintf("%s=%v", "a", true), "a=true"},
      {Sprintf("%q", "a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\""},
      {Sprintf("%q", "音效 ok"), "\"音效 ok\""},
      {Sprintf("%q", std::string("\xff")), "\"\\xff\""},
      {Sprintf("%q", "\u2028"), "\"\\u2028\""},
      {Sprintf("%q", "a\u3000b\u00a0"), "\"a\\u3000b\\u00a0\""},
      {Sprintf("%-6s|", "音效"), "音效    |"},
      {Sprintf("%6s|", "音效"), "    音效|"},
      {Sprintf("%.2s", "音效库"), "音效"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%c", 0x97f3), "音"},
      {Sprintf("%*d", 4, 7), "   7"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// 123004ms is two minutes plus 3.004 seconds; zero seconds are still printed after minutes.
TEST(Format, Durations) {
  using namespace std::chrono_literals;
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},          {12ms, "12ms"},     {1500ms, "1.5s"},     {123004ms, "2m3.004s"},
      {3723s, "1h2m3s"},    {999ns, "999ns"},   {1500ns, "1.5\xC2\xB5s"}, {-1500ms, "-1.5s"},
      {1234567us, "1.234567s"}, {60s, "1m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sprintf("%v", c.d), c.want) << c.want;
}

TEST(Format, ErrorfKeepsTheWrappedCause) {
  Error fixed = Error::Sentinel("条目不存在");
  Error e = Errorf("库文件路径无效 %q: %w", "x y", fixed);
  EXPECT_EQ(e.Text(), "库文件路径无效 \"x y\": 条目不存在");
  EXPECT_TRUE(Is(e, fixed));
  Error plain = Errorf("%v", fixed);  // %v formats but does not wrap
  EXPECT_FALSE(Is(plain, fixed));
}

}  // namespace
}  // namespace cw
