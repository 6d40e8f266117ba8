/*
 * Runs command lines through the option parser, and strings through the number, bool and duration
 * parsers, and compares the results and exact error texts with fixed tables. For the main option
 * table, parseWith builds a new set per case, parses, and flattens what happened into an Outcome
 * that the loop compares field by field. A second test keeps one set across several Parse calls to
 * check replaced usage text and a defined -h. In the number tables an empty err marks a case that
 * must succeed; otherwise the whole message is compared.
 */
#include "internal/base/flags.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <sstream>

namespace cw {
namespace {

using namespace std::chrono_literals;

// The option list of the set built by `parseWith`, in the standard layout.
const char* const kDefaults =
    "  -big int\n"
    "    \ta large\n"
    "    \tnumber\n"
    "  -json\n"
    "    \tmachine readable output\n"
    "  -min-score float\n"
    "    \tscore below which no verdict is given (default 0.75)\n"
    "  -out file\n"
    "    \toutput file (default \"test.wav\")\n"
    "  -top int\n"
    "    \thow many items to list (default 5)\n"
    "  -v\tverbose\n"
    "  -wait duration\n"
    "    \thow long to wait (default 1.5s)\n";

// Plain copies of what a parse left behind. The option pointers belong to the FlagSet, which is
// destroyed when parseWith returns, so the values are kept here as text.
struct Outcome {
  std::string values;
  std::vector<std::string> rest;
  std::string error;
  std::string printed;
  bool help = false;
};

// Builds a fresh set per call, so that an option given in one case cannot leak into the next. The
// output is redirected before Parse, because complaints would otherwise go to standard error and
// could not be compared.
Outcome parseWith(const std::vector<std::string>& args) {
  FlagSet fs("match");
  std::ostringstream printed;
  fs.SetOutput(&printed);
  // The backquoted word names the value in the option list, giving "-out file"; options without
  // one show their type there, or nothing for a switch.
  std::string* out = fs.String("out", "test.wav", "output `file`");
  bool* json = fs.Bool("json", false, "machine readable output");
  int* top = fs.Int("top", 5, "how many items to list");
  // The line break in the usage text checks that the list indents both lines. The default 0 is
  // left out of the list, while the 5 of -top is shown.
  int64_t* big = fs.Int64("big", 0, "a large\nnumber");
  double* score = fs.Float64("min-score", 0.75, "score below which no verdict is given");
  Duration* wait = fs.DurationFlag("wait", Duration(1500ms), "how long to wait");
  bool* v = fs.Bool("v", false, "verbose");
  Outcome o;
  Status st = fs.Parse(args);
  if (!st) {
    o.error = st.error().Text();
    o.help = Is(st.error(), ErrHelp());
  }
  std::ostringstream vals;
  // Read even after a failed parse: options before the bad one keep their new values, and the bad
  // one may have changed too, as "-top 3000000000" leaves 2147483647. Bools print as 0 or 1, wait
  // as nanoseconds.
  vals << "out=" << *out << " json=" << *json << " top=" << *top << " big=" << *big << " score=" << *score
       << " wait=" << wait->ns << " v=" << *v;
  o.values = vals.str();
  o.rest = fs.Args();
  o.printed = printed.str();
  return o;
}

const std::string kDefaultValues = "out=test.wav json=0 top=5 big=0 score=0.75 wait=1500000000 v=0";
const std::string kUsage = std::string("Usage of match:\n") + kDefaults;

TEST(FlagSet, ParsesLikeTheStandardOptionParser) {
  // Worked rows: "-0b1_01" is binary 101 negated, -5; "1_0.5e-1" is 10.5 / 10 = 1.05; "2m3.5s" is
  // 123.5 s, or 123500000000 ns. A leading 0 means octal, so "017" is 15. A value with bad syntax
  // leaves 0 in -top and -wait; one out of range leaves the nearest limit, or inf for -min-score.
  struct Case {
    std::vector<std::string> args;
    std::string values;  // empty: the defaults
    // After a failure this holds the words behind the rejected option. A word with bad syntax,
    // such as "---x", is not consumed and stays in front.
    std::vector<std::string> rest;
    std::string error;
    std::string printed;  // besides the usage text, which follows every failure
  } cases[] = {
      {{}, "", {}, "", ""},
      {{"--out=x.wav", "-json", "--top", "-3", "rest", "--json"},
       "out=x.wav json=1 top=-3 big=0 score=0.75 wait=1500000000 v=0",
       {"rest", "--json"}, "", ""},
      {{"-out", "-json"}, "out=-json json=0 top=5 big=0 score=0.75 wait=1500000000 v=0", {}, "", ""},
      {{"-out="}, "out= json=0 top=5 big=0 score=0.75 wait=1500000000 v=0", {}, "", ""},
      {{"-json=false", "-v=T", "-json", "x"}, "out=test.wav json=1 top=5 big=0 score=0.75 wait=1500000000 v=1", {"x"}, "", ""},
      {{"-top", "0x1F", "-big", "-0b1_01", "--min-score", "1_0.5e-1", "-wait", "2m3.5s"},
       "out=test.wav json=0 top=31 big=-5 score=1.05 wait=123500000000 v=0",
       {},
       "",
       ""},
      {{"-top=1", "--top=017"}, "out=test.wav json=0 top=15 big=0 score=0.75 wait=1500000000 v=0", {}, "", ""},
      {{"-min-score", "-Inf"}, "out=test.wav json=0 top=5 big=0 score=-inf wait=1500000000 v=0", {}, "", ""},
      {{"--", "-json"}, "", {"-json"}, "", ""},
      {{"-", "-json"}, "", {"-", "-json"}, "", ""},
      {{"-json", "--", "--"}, "out=test.wav json=1 top=5 big=0 score=0.75 wait=1500000000 v=0", {"--"}, "", ""},
      {{"---x", "a"}, "", {"---x", "a"}, "bad flag syntax: ---x", "bad flag syntax: ---x\n"},
      {{"-=x"}, "", {"-=x"}, "bad flag syntax: -=x", "bad flag syntax: -=x\n"},
      {{"-nope", "a"},
       "",
       {"a"},
       "flag provided but not defined: -nope",
       "flag provided but not defined: -nope\n"},
      {{"--top"}, "", {}, "flag needs an argument: -top", "flag needs an argument: -top\n"},
      {{"-top", "1.5"},
       "out=test.wav json=0 top=0 big=0 score=0.75 wait=1500000000 v=0",
       {},
       "invalid value \"1.5\" for flag -top: parse error",
       "invalid value \"1.5\" for flag -top: parse error\n"},
      {{"-top", "3000000000", "more"},
       "out=test.wav json=0 top=2147483647 big=0 score=0.75 wait=1500000000 v=0",
       {"more"},
       "invalid value \"3000000000\" for flag -top: value out of range",
       "invalid value \"3000000000\" for flag -top: value out of range\n"},
      {{"-big=-9223372036854775809"},
       "out=test.wav json=0 top=5 big=-9223372036854775808 score=0.75 wait=1500000000 v=0",
       {},
       "invalid value \"-9223372036854775809\" for flag -big: value out of range",
       "invalid value \"-9223372036854775809\" for flag -big: value out of range\n"},
      {{"-min-score", "1e400"},
       "out=test.wav json=0 top=5 big=0 score=inf wait=1500000000 v=0",
       {},
       "invalid value \"1e400\" for flag -min-score: value out of range",
       "invalid value \"1e400\" for flag -min-score: value out of range\n"},
      {{"-wait", "5"},
       "out=test.wav json=0 top=5 big=0 score=0.75 wait=0 v=0",
       {},
       "invalid value \"5\" for flag -wait: parse error",
       "invalid value \"5\" for flag -wait: parse error\n"},
      {{"-json=yes"},
       "",
       {},
       "invalid boolean value \"yes\" for -json: parse error",
       "invalid boolean value \"yes\" for -json: parse error\n"},
      {{"-json", "-h", "-v"},
       "out=test.wav json=1 top=5 big=0 score=0.75 wait=1500000000 v=0",
       {"-v"},
       "flag: help requested",
       ""},
      {{"--help=x"}, "", {}, "flag: help requested", ""},
      {{"-help"}, "", {}, "flag: help requested", ""},
  };
  for (const auto& c : cases) {
    std::string label;
    // Brackets keep the word boundaries visible in a failure message, so "-out" "-json" reads
    // differently from a single word.
    for (const auto& a : c.args) label += "[" + a + "]";
    Outcome o = parseWith(c.args);
    // An empty expectation can stand for the defaults because the real text starts with "out=" and
    // so is never empty.
    EXPECT_EQ(o.values, c.values.empty() ? kDefaultValues : c.values) << label;
    EXPECT_EQ(o.rest, c.rest) << label;
    EXPECT_EQ(o.error, c.error) << label;
    // Checked in both directions: help must match ErrHelp through Is, and no other outcome may.
    EXPECT_EQ(o.help, c.error == "flag: help requested") << label;
    // Help prints the usage text alone, so its printed column is empty; other failures put the
    // complaint line first. A successful parse prints nothing.
    EXPECT_EQ(o.printed, c.error.empty() ? "" : c.printed + kUsage) << label;
  }
}

TEST(FlagSet, UsageReplacementVisitedAndDefinedHelp) {
  FlagSet fs("live");
  std::ostringstream printed;
  fs.SetOutput(&printed);
  // Defining h takes the help meaning away from -h alone; --help stays undefined and so still asks
  // for help further down.
  bool* h = fs.Bool("h", false, "");
  std::string* s = fs.String("s", "", "a `path`");
  fs.Int("n", 0, "");
  int usageCalls = 0;
  // Writes through Output so that the text lands in the redirected stream, behind any complaint
  // line.
  fs.SetUsage([&] {
    ++usageCalls;
    fs.Output() << "custom usage\n";
  });
  // Defaults still gives the standard list after SetUsage. A one-letter switch keeps its usage on
  // the same line after a tab, even when that usage is empty; an option with a value name moves it
  // to a line of its own.
  EXPECT_EQ(fs.Defaults(), "  -h\t\n  -n int\n    \t\n  -s path\n    \ta path\n");

  // A defined -h is an ordinary switch.
  ASSERT_TRUE(fs.Parse({"-h", "-s", "p", "-s=q"}));
  EXPECT_TRUE(*h);
  EXPECT_EQ(*s, "q");
  EXPECT_TRUE(fs.Parsed());
  EXPECT_TRUE(fs.IsSet("s"));
  EXPECT_FALSE(fs.IsSet("n"));
  // Sorted, with s listed once though it was given twice; n has a value but was not given.
  EXPECT_EQ(fs.Visited(), (std::vector<std::string>{"h", "s"}));
  EXPECT_EQ(usageCalls, 0);

  // The same set is parsed again. Help calls the replaced printer and adds no complaint.
  Status help = fs.Parse({"--help"});
  ASSERT_FALSE(help);
  EXPECT_TRUE(Is(help.error(), ErrHelp()));
  EXPECT_EQ(printed.str(), "custom usage\n");

  // Empties the buffer so that the next comparison sees only the second failure.
  printed.str("");
  ASSERT_FALSE(fs.Parse({"-x"}));
  EXPECT_EQ(printed.str(), "flag provided but not defined: -x\ncustom usage\n");
  // One call for help and one for the unknown option; the successful parse added none.
  EXPECT_EQ(usageCalls, 2);
}

// Base 0 takes the base from the prefix and permits single underscores between digits or after the
// prefix: "0X_1f" is 31 and "017" is 15, but "08" fails because 8 is not an octal digit. In base
// 10 an underscore is a syntax error. The bit size sets the range: 8 bits take -128 and reject
// 128.
TEST(StrconvForms, ParseInt) {
  struct Case {
    std::string in;
    int base, bits;
    // Not compared when an error is expected, hence the 0 in those rows.
    int64_t want;
    std::string err;  // the reason after "strconv.ParseInt: parsing %q: "
  } cases[] = {
      {"42", 10, 64, 42, ""},
      {"+7", 10, 64, 7, ""},
      {"-9223372036854775808", 10, 64, INT64_MIN, ""},
      {"9223372036854775808", 10, 64, 0, "value out of range"},
      {"99999999999999999999", 10, 64, 0, "value out of range"},
      {"0x1F", 0, 64, 31, ""},
      {"0X_1f", 0, 64, 31, ""},
      {"0o17", 0, 64, 15, ""},
      {"017", 0, 64, 15, ""},
      {"0b101", 0, 64, 5, ""},
      {"-1_000", 0, 64, -1000, ""},
      {"0", 0, 64, 0, ""},
      {"1_000", 10, 64, 0, "invalid syntax"},
      {"_1", 0, 64, 0, "invalid syntax"},
      {"1__0", 0, 64, 0, "invalid syntax"},
      {"1_", 0, 64, 0, "invalid syntax"},
      {"08", 0, 64, 0, "invalid syntax"},
      {"0x", 0, 64, 0, "invalid syntax"},
      {"", 10, 64, 0, "invalid syntax"},
      {" 1", 10, 64, 0, "invalid syntax"},
      {"-128", 10, 8, -128, ""},
      {"-129", 10, 8, 0, "value out of range"},
      {"128", 10, 8, 0, "value out of range"},
      {"zZ", 36, 64, 35 * 36 + 35, ""},
      {"1", 1, 64, 0, "invalid base 1"},
      {"1", 10, 65, 0, "invalid bit size 65"},
  };
  for (const auto& c : cases) {
    auto r = ParseInt(c.in, c.base, c.bits);
    if (c.err.empty()) {
      // A fatal check, so that *r is not read from a failed result; it also ends the test at the
      // first such case.
      ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), "strconv.ParseInt: parsing \"" + c.in + "\": " + c.err);
    }
  }
}

TEST(StrconvForms, ParseFloatAndBool) {
  struct Case {
    std::string in;
    double want;
    std::string err;
  } cases[] = {
      {"1.5", 1.5, ""},
      {"1e3", 1000, ""},
      {"1E-2", 0.01, ""},
      {".5", 0.5, ""},
      {"5.", 5, ""},
      {"+.5e-3", 0.0005, ""},
      {"0.1", 0.1, ""},
      {"inf", INFINITY, ""},
      {"-Infinity", -INFINITY, ""},
      {"+INF", INFINITY, ""},
      {"0x1p-2", 0.25, ""},
      {"0X1.8P1", 3, ""},
      {"0x_1_2.3_4_5p+1_2", 74565, ""},
      {"1_23.50_0_0e+1_2", 1.235e14, ""},
      {"1e-400", 0, ""},
      {"1e400", 0, "value out of range"},
      {"-0x1p1024", 0, "value out of range"},
      {"+nan", 0, "invalid syntax"},
      {"infin", 0, "invalid syntax"},
      {"0x1", 0, "invalid syntax"},
      {"0x1e2", 0, "invalid syntax"},
      {"_1", 0, "invalid syntax"},
      {"1__2", 0, "invalid syntax"},
      {"123.5e_+12", 0, "invalid syntax"},
      {"1e", 0, "invalid syntax"},
      {"", 0, "invalid syntax"},
      {"1x", 0, "invalid syntax"},
      {"1.1.", 0, "invalid syntax"},
      {" 1", 0, "invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = ParseFloat(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
      // Exact equality is intended: "0.1" must give the very double the compiler gives for 0.1.
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), "strconv.ParseFloat: parsing \"" + c.in + "\": " + c.err);
    }
  }
  // Kept out of the table because NaN compares unequal even to itself.
  auto nan = ParseFloat("NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
  // -0 equals 0 under ==, so only the sign bit shows that the minus was kept.
  auto negZero = ParseFloat("-0");
  ASSERT_TRUE(negZero);
  EXPECT_TRUE(std::signbit(*negZero));

  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(f), false) << f;
  // Upper and lower case cannot be mixed freely, and surrounding space is not trimmed.
  for (const char* bad : {"yes", "tRUE", "", " 1"}) {
    auto r = ParseBool(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), std::string("strconv.ParseBool: parsing \"") + bad + "\": invalid syntax");
  }
}

// Covers both spellings of the micro sign, U+00B5 and the Greek letter U+03BC. Parts add up:
// "1h0.5m" is 3600 s + 30 s. The magnitude 2^63 ns is accepted only with a minus sign, and
// 3000000h is about 1.08e19 ns, beyond int64.
TEST(StrconvForms, ParseDuration) {
  struct Case {
    std::string in;
    int64_t wantNs;
    // The complete message here, unlike the tables above, since its wording differs by cause.
    // Bytes outside ASCII are expected as \x escapes.
    std::string err;
  } cases[] = {
      {"300ms", 300000000, ""},
      {"1.5s", 1500000000, ""},
      {"2m3s", 123000000000, ""},
      {"1h", 3600000000000, ""},
      {"-1s", -1000000000, ""},
      {"+5us", 5000, ""},
      {"1\xC2\xB5s", 1000, ""},
      {"1\xCE\xBCs", 1000, ""},
      {"10ns", 10, ""},
      {".5s", 500000000, ""},
      {"5.s", 5000000000, ""},
      {"1h0.5m", 3630000000000, ""},
      {"0", 0, ""},
      {"-0", 0, ""},
      {"1.5h", 5400000000000, ""},
      {"-9223372036854775808ns", INT64_MIN, ""},
      {"", 0, "time: invalid duration \"\""},
      {"-", 0, "time: invalid duration \"-\""},
      {"9223372036854775808ns", 0, "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", 0, "time: invalid duration \"3000000h\""},
      {".s", 0, "time: invalid duration \".s\""},
      {"s", 0, "time: invalid duration \"s\""},
      {"5", 0, "time: missing unit in duration \"5\""},
      {"1m5", 0, "time: missing unit in duration \"1m5\""},
      {"5x", 0, "time: unknown unit \"x\" in duration \"5x\""},
      {"1\xC3\xA9", 0, "time: unknown unit \"\\xc3\\xa9\" in duration \"1\\xc3\\xa9\""},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
      EXPECT_EQ(r->ns, c.wantNs) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

}  // namespace
}  // namespace cw
