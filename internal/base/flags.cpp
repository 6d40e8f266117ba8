/*
 * Turns a list of argument strings into typed option values, with strict number, boolean and
 * duration parsers doing the conversion. The typed definers each create a record through Define
 * and return a pointer into it, so parsing later changes what the owner of that pointer reads.
 * Parse calls ParseOne in a loop; ParseOne splits name from value, finds the record and lets
 * SetValue convert the text. The anonymous-namespace parsers return a code and also write an
 * output value; the public functions turn that code into a worded error, while SetValue works from
 * the code itself for numbers. Options have to be defined before Parse runs, because a name with
 * no record is an error.
 */
#include "internal/base/flags.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <locale.h>
#include <sstream>

namespace cw {

namespace {

enum Kind { kString, kBool, kInt, kInt64, kFloat, kDuration };

enum class NumErr { None, Syntax, Range, Base, BitSize };

// Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61) but alters other bytes too: '@' becomes a
// backquote. The result is therefore meaningful only when compared with letters.
char lower(char c) { return static_cast<char>(c | 0x20); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// arg is read for Base and BitSize alone; the other codes ignore it.
Error numError(std::string_view fn, std::string_view s, NumErr e, int arg = 0) {
  std::string why;
  switch (e) {
    case NumErr::Syntax: why = "invalid syntax"; break;
    case NumErr::Range: why = "value out of range"; break;
    case NumErr::Base: why = "invalid base " + std::to_string(arg); break;
    case NumErr::BitSize: why = "invalid bit size " + std::to_string(arg); break;
    case NumErr::None: break;
  }
  return Error("strconv." + std::string(fn) + ": parsing " + Quote(s) + ": " + why);
}

// Underscores may only separate digits (or follow a base prefix).
bool underscoreOK(std::string_view s) {
  // saw is the class of the previous character: '^' at the start, '0' for a digit or base prefix,
  // '_' for an underscore, '!' for anything else. So "1_000" passes, while "_1", "1__0" and "1_.5"
  // fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which lets an underscore follow it directly, as in "0x_1f".
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if (isDigit(s[i]) || (hex && lower(s[i]) >= 'a' && lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // An underscore at the very end has no digit after it, so "1_" fails here.
  return saw != '_';
}

// strconv.ParseUint; on a range error *out is the largest value.
NumErr parseUint(std::string_view s, int base, int bitSize, uint64_t* out) {
  *out = 0;
  if (s.empty()) return NumErr::Syntax;
  // base is overwritten below, so the fact that it was 0 is kept here; underscores are accepted in
  // that mode alone.
  bool base0 = base == 0;
  // The underscore check needs the text with its prefix, which s loses below.
  std::string_view s0 = s;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      // At least one character must follow the prefix. A bare "0x" drops to the octal branch,
      // where 'x' is too large a digit and gives Syntax.
      if (s.size() >= 3 && lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        // A leading zero means octal: "010" is 8 and "08" is a syntax error. For "0" alone nothing
        // is left after the zero is removed, the loop does not run and the result is 0.
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return NumErr::Base;
  }
  if (bitSize == 0) {
    bitSize = 64;
  } else if (bitSize < 0 || bitSize > 64) {
    return NumErr::BitSize;
  }
  const uint64_t maxU = std::numeric_limits<uint64_t>::max();
  // Smallest n for which n * base no longer fits in 64 bits. For base 10 it is
  // 1844674407370955162, so the test against it has to come before the multiplication.
  uint64_t cutoff = maxU / uint64_t(base) + 1;
  // Shifting a 64-bit value by 64 is undefined, hence the separate case.
  uint64_t maxVal = bitSize == 64 ? maxU : (uint64_t(1) << bitSize) - 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (isDigit(c)) {
      d = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = lower(c) - 'a' + 10;
    } else {
      return NumErr::Syntax;
    }
    if (d >= base) return NumErr::Syntax;
    if (n >= cutoff) {
      *out = maxVal;
      return NumErr::Range;
    }
    n *= uint64_t(base);
    uint64_t n1 = n + uint64_t(d);
    // The first test catches an addition that wrapped around, the second a narrower bitSize: with
    // 8 bits, "256" reaches 250 + 6 = 256, above 255.
    if (n1 < n || n1 > maxVal) {
      *out = maxVal;
      return NumErr::Range;
    }
    n = n1;
  }
  // Checked after the loop, so a value out of range is reported as Range even if its underscores
  // are misplaced.
  if (underscores && !underscoreOK(s0)) return NumErr::Syntax;
  *out = n;
  return NumErr::None;
}

// strconv.ParseInt; on a range error *out is the bound that was passed.
NumErr parseInt(std::string_view s, int base, int bitSize, int64_t* out) {
  *out = 0;
  if (s.empty()) return NumErr::Syntax;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  uint64_t un;
  NumErr e = parseUint(s, base, bitSize, &un);
  // Range is let through on purpose: un then holds the largest unsigned value, and the sign-aware
  // tests below turn it into the matching signed bound.
  if (e != NumErr::None && e != NumErr::Range) return e;
  if (bitSize == 0) bitSize = 64;
  // Magnitude of the lowest signed value. With 8 bits it is 128: "127" fits, "128" yields 127 with
  // Range, "-128" fits and "-129" yields -128 with Range.
  uint64_t cutoff = uint64_t(1) << (bitSize - 1);
  if (!neg && un >= cutoff) {
    *out = static_cast<int64_t>(cutoff - 1);
    return NumErr::Range;
  }
  // The comparison is strict because the negative side reaches one further. The bound is built as
  // -(cutoff - 1) - 1, since cutoff itself does not fit in int64_t when bitSize is 64.
  if (neg && un > cutoff) {
    *out = -static_cast<int64_t>(cutoff - 1) - 1;
    return NumErr::Range;
  }
  *out = neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
  return NumErr::None;
}

// Counts the leading characters that match, ignoring ASCII case in s. Only s is folded, so prefix
// must be given in lower case.
size_t commonPrefixFold(std::string_view s, std::string_view prefix) {
  size_t n = std::min(s.size(), prefix.size());
  for (size_t i = 0; i < n; ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return i;
  }
  return n;
}

// Infinity and NaN spellings; *n is the length consumed.
bool special(std::string_view s, double* v, size_t* n) {
  if (s.empty()) return false;
  double sign = 1;
  size_t nsign = 0;
  std::string_view rest = s;
  if (s[0] == '+' || s[0] == '-') {
    sign = s[0] == '-' ? -1 : 1;
    nsign = 1;
    rest.remove_prefix(1);
  } else if (lower(s[0]) == 'n') {
    // NaN is accepted without a sign; "+nan" takes the other branch and fails the comparison with
    // "infinity".
    if (commonPrefixFold(s, "nan") == 3) {
      *v = std::numeric_limits<double>::quiet_NaN();
      *n = 3;
      return true;
    }
    return false;
  } else if (lower(s[0]) != 'i') {
    return false;
  }
  size_t k = commonPrefixFold(rest, "infinity");
  // A partial spelling such as "infin" counts as "inf" with 3 characters consumed. parseFloat then
  // rejects it, because the length consumed is not the whole text.
  if (3 < k && k < 8) k = 3;
  if (k == 3 || k == 8) {
    *v = sign * std::numeric_limits<double>::infinity();
    *n = nsign + k;
    return true;
  }
  return false;
}

// The syntax check of strconv's readFloat: decimal or hexadecimal mantissa,
// optional exponent (required for hex), underscores between digits. Returns
// the length of the number; *ok tells whether it is well formed.
size_t readFloat(std::string_view s, bool* ok) {
  *ok = false;
  size_t i = 0;
  bool underscores = false;
  if (i >= s.size()) return i;
  if (s[i] == '+' || s[i] == '-') ++i;
  bool hex = false;
  char expChar = 'e';
  // In hexadecimal 'e' is a digit, so the exponent letter changes to 'p'. "0x1p-2" is well formed
  // and means 0.25.
  if (i + 2 < s.size() && s[i] == '0' && lower(s[i + 1]) == 'x') {
    hex = true;
    expChar = 'p';
    i += 2;
  }
  bool sawdot = false, sawdigits = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      // Placement is not judged here; underscoreOK looks at the complete number at the end.
      underscores = true;
      continue;
    }
    if (c == '.') {
      // A second dot ends the number without making it malformed: "1.2.3" returns 3 with *ok true,
      // so the caller must compare the length with the input size.
      if (sawdot) break;
      sawdot = true;
      continue;
    }
    if (isDigit(c) || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      sawdigits = true;
      continue;
    }
    break;
  }
  if (!sawdigits) return i;
  if (i < s.size() && lower(s[i]) == expChar) {
    ++i;
    if (i >= s.size()) return i;
    if (s[i] == '+' || s[i] == '-') ++i;
    if (i >= s.size() || !isDigit(s[i])) return i;
    for (; i < s.size() && (isDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') underscores = true;
    }
  } else if (hex) {
    return i;
  }
  if (underscores && !underscoreOK(s.substr(0, i))) return i;
  *ok = true;
  return i;
}

// Plain strtod follows the process locale, where the decimal separator may be a comma. This locale
// is made on first use and kept for the life of the process.
locale_t cLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
  return loc;
}

NumErr parseFloat(std::string_view s, double* out) {
  *out = 0;
  size_t n;
  if (special(s, out, &n)) {
    if (n == s.size()) return NumErr::None;
    *out = 0;
    return NumErr::Syntax;
  }
  bool ok;
  n = readFloat(s, &ok);
  if (!ok || n != s.size()) return NumErr::Syntax;
  // strtod does not understand underscores, and it needs the terminating null that a string_view
  // may lack.
  std::string clean;
  clean.reserve(s.size());
  for (char c : s) {
    if (c != '_') clean += c;
  }
  errno = 0;
  // Spelled-out infinities have already returned, so an infinite v can only mean overflow, as with
  // "1e999". *out keeps that signed infinity even though Range is returned.
  double v = strtod_l(clean.c_str(), nullptr, cLocale());
  *out = v;
  // Underflow to zero or a subnormal is not an error; overflow is.
  if (std::isinf(v)) return NumErr::Range;
  return NumErr::None;
}

// The quoting of the time package's messages: non-ASCII and control bytes
// as \x escapes.
std::string timeQuote(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up would be negative and break both the comparison and
    // the index into hex.
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  return out + "\"";
}

// Defaults compares these texts with defValue, so each must match what the definer for that kind
// stores for a zero default.
std::string zeroValue(int kind) {
  switch (kind) {
    case kString: return "";
    case kBool: return "false";
    case kDuration: return "0s";
    default: return "0";
  }
}

// from must not be empty, or find would match at pos again and again and the loop would not end.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t k = s.find(from, pos);
    if (k == std::string_view::npos) break;
    out.append(s, pos, k - pos);
    out += to;
    pos = k + from.size();
  }
  out.append(s, pos, std::string_view::npos);
  return out;
}

}  // namespace

// ---------------------------------------------------------------- numbers

Result<int64_t> ParseInt(std::string_view s, int base, int bitSize) {
  int64_t v;
  NumErr e = parseInt(s, base, bitSize, &v);
  // The value parseInt stores on a range error is dropped here; SetValue calls parseInt directly
  // in order to keep it.
  if (e != NumErr::None) return Fail(numError("ParseInt", s, e, e == NumErr::Base ? base : bitSize));
  return v;
}

Result<double> ParseFloat(std::string_view s) {
  double v;
  NumErr e = parseFloat(s, &v);
  if (e != NumErr::None) return Fail(numError("ParseFloat", s, e));
  return v;
}

// Spellings are matched exactly, without case folding, so "tRUE" is a syntax error.
Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return Fail(numError("ParseBool", s, NumErr::Syntax));
}

Result<Duration> ParseDuration(std::string_view orig) {
  // The sum is kept unsigned, in nanoseconds, up to 2^63 inclusive. That is one more than int64_t
  // can hold as a positive, but it is the magnitude of its lowest value.
  constexpr uint64_t kLimit = uint64_t(1) << 63;
  auto invalid = [&] { return Fail(Error("time: invalid duration " + timeQuote(orig))); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number that may lack a unit, and the sign is already gone, so "-0" is accepted
  // too.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  uint64_t d = 0;
  // Each round reads one number with its unit and adds it to d: "1h15m30.5s" adds 3600, 900 and
  // 30.5 seconds.
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Tested before multiplying so that v * 10 plus a digit cannot wrap; the second test then
      // catches the few values just above the limit.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + uint64_t(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits beyond 63 bits are dropped.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t k = 0;
      bool overflow = false;
      for (; k < s.size() && isDigit(s[k]); ++k) {
        // The remaining digits are still walked over so they get consumed, but f and scale both
        // stay put, which keeps their ratio right.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + uint64_t(s[k] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = k > 0;
      s.remove_prefix(k);
    }
    // Digits on one side of the dot are enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or dot, which is how "1h30m" splits. A space becomes part
    // of the unit, so "1 h" fails as an unknown one.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) return Fail(Error("time: missing unit in duration " + timeQuote(orig)));
    std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit;
    if (unitText == "ns") {
      unit = 1;
    } else if (unitText == "us" || unitText == "\xC2\xB5s" || unitText == "\xCE\xBCs") {
      unit = 1000;
    } else if (unitText == "ms") {
      unit = 1000000;
    } else if (unitText == "s") {
      unit = 1000000000;
    } else if (unitText == "m") {
      unit = 60ull * 1000000000;
    } else if (unitText == "h") {
      unit = 3600ull * 1000000000;
    } else {
      return Fail(Error("time: unknown unit " + timeQuote(unitText) + " in duration " + timeQuote(orig)));
    }
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, giving 5 * (3.6e12 / 10) = 1.8e12. The cast cuts off
      // parts of a nanosecond, so "1.5ns" is 1.
      v += static_cast<uint64_t>(double(f) * (double(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  // Unsigned negation lets a magnitude of exactly 2^63 become the lowest int64_t; the same
  // magnitude without a minus is refused on the next line.
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  if (d > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

// ---------------------------------------------------------------- FlagSet

const Error& ErrHelp() {
  static const Error e = Error::Sentinel("flag: help requested");
  return e;
}

// One record serves all kinds: kind tells which of the value members is in use, and the others
// keep their initial values. defValue does not follow later changes to the value.
struct FlagSet::Flag {
  std::string name;
  std::string usage;
  std::string defValue;  // the default as the option list shows it
  int kind = kString;
  std::string s;
  bool b = false;
  int i = 0;
  int64_t i64 = 0;
  double f = 0;
  Duration d;
};

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}
FlagSet::~FlagSet() = default;

FlagSet::Flag& FlagSet::Define(const std::string& name, std::string usage, int kind) {
  // ParseOne strips the dashes and cuts the name at '=', so names of these forms could not be
  // matched on a command line.
  if (!name.empty() && name[0] == '-') Fatal(Sprintf("flag %q begins with -", name));
  if (name.find('=') != std::string::npos) Fatal(Sprintf("flag %q contains =", name));
  if (flags_.count(name)) {
    Fatal(name_.empty() ? Sprintf("flag redefined: %s", name) : Sprintf("%s flag redefined: %s", name_, name));
  }
  // The record is allocated on its own so that its address stays the same as more options are
  // added. The pointers handed out by the definers rely on this and are valid as long as the
  // record is.
  auto f = std::make_unique<Flag>();
  f->name = name;
  f->usage = std::move(usage);
  f->kind = kind;
  Flag& ref = *f;
  flags_[name] = std::move(f);
  return ref;
}

std::string* FlagSet::String(const std::string& name, std::string def, std::string usage) {
  Flag& f = Define(name, std::move(usage), kString);
  // defValue has to be copied first, since the next line moves def away.
  f.defValue = def;
  f.s = std::move(def);
  return &f.s;
}

bool* FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  Flag& f = Define(name, std::move(usage), kBool);
  f.defValue = def ? "true" : "false";
  f.b = def;
  return &f.b;
}

int* FlagSet::Int(const std::string& name, int def, std::string usage) {
  Flag& f = Define(name, std::move(usage), kInt);
  f.defValue = std::to_string(def);
  f.i = def;
  return &f.i;
}

int64_t* FlagSet::Int64(const std::string& name, int64_t def, std::string usage) {
  Flag& f = Define(name, std::move(usage), kInt64);
  f.defValue = std::to_string(def);
  f.i64 = def;
  return &f.i64;
}

double* FlagSet::Float64(const std::string& name, double def, std::string usage) {
  Flag& f = Define(name, std::move(usage), kFloat);
  f.defValue = FormatFloatV(def);
  f.f = def;
  return &f.f;
}

Duration* FlagSet::DurationFlag(const std::string& name, Duration def, std::string usage) {
  Flag& f = Define(name, std::move(usage), kDuration);
  f.defValue = FormatDuration(def);
  f.d = def;
  return &f.d;
}

// ParseOne marks a name once its value has converted, so an option given explicitly counts as set
// even if the value equals its default.
bool FlagSet::IsSet(const std::string& name) const { return actual_.count(name) > 0; }

std::vector<std::string> FlagSet::Visited() const {
  std::vector<std::string> names;
  for (const auto& [name, set] : actual_) names.push_back(name);
  return names;
}

// Only the pointer is kept, so the stream must outlive its use here. Null selects std::cerr.
void FlagSet::SetOutput(std::ostream* out) { out_ = out; }
std::ostream& FlagSet::Output() const { return out_ ? *out_ : std::cerr; }
void FlagSet::SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

std::string FlagSet::Defaults() const {
  std::string text;
  for (const auto& [name, fp] : flags_) {
    const Flag& f = *fp;
    // A back-quoted word in the usage names the value; otherwise its kind does.
    std::string usage = f.usage, typeName;
    bool quoted = false;
    // Both quotes are removed but the word stays in the sentence: "number of `workers`" shows
    // workers as the type name and "number of workers" as the text. A single unmatched quote is
    // left as it is.
    size_t open = usage.find('`');
    if (open != std::string::npos) {
      size_t close = usage.find('`', open + 1);
      if (close != std::string::npos) {
        typeName = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + typeName + usage.substr(close + 1);
        quoted = true;
      }
    }
    if (!quoted) {
      switch (f.kind) {
        // A boolean takes no separate argument, so no value name is shown.
        case kBool: typeName = ""; break;
        case kDuration: typeName = "duration"; break;
        case kFloat: typeName = "float"; break;
        case kInt:
        case kInt64: typeName = "int"; break;
        default: typeName = "string";
      }
    }
    // With a one-byte name this is 4 characters, the limit tested below. A boolean -v therefore
    // shares its line with the usage, while "-n int" pushes it to the next.
    std::string line = "  -" + name;
    if (!typeName.empty()) line += " " + typeName;
    // One-letter switches fit on their line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += replaceAll(usage, "\n", "\n    \t");
    // The comparison is between texts, not values. String defaults are quoted so that spaces in
    // them can be seen.
    if (f.defValue != zeroValue(f.kind)) {
      line += " (default " + (f.kind == kString ? Quote(f.defValue) : f.defValue) + ")";
    }
    text += line + "\n";
  }
  return text;
}

void FlagSet::PrintDefaults() const { Output() << Defaults(); }

namespace {
void defaultUsage(const FlagSet& fs) {
  if (fs.Name().empty()) {
    fs.Output() << "Usage:\n";
  } else {
    fs.Output() << "Usage of " << fs.Name() << ":\n";
  }
  fs.PrintDefaults();
}
}  // namespace

// By the time a caller gets this error, the message and the usage text have been written to
// Output(), so printing it again would show it twice. The member hides the namespace's function of
// the same name, hence cw::Fail below.
Status FlagSet::Fail(Error e) {
  Output() << e.Text() << "\n";
  if (usage_) {
    usage_();
  } else {
    defaultUsage(*this);
  }
  return cw::Fail(std::move(e));
}

Status FlagSet::SetValue(Flag& f, const std::string& value, bool /*viaEquals*/) {
  // Like the standard option values, a failed conversion still stores what
  // the conversion gave; the caller reports the failure.
  auto wrap = [](NumErr e) -> Status {
    if (e == NumErr::None) return {};
    return cw::Fail(Error(e == NumErr::Range ? "value out of range" : "parse error"));
  };
  switch (f.kind) {
    case kString:
      f.s = value;
      return {};
    case kBool: {
      auto b = ParseBool(value);
      // A failed conversion leaves false, whatever the default was.
      f.b = b ? *b : false;
      if (!b) return cw::Fail(Error("parse error"));
      return {};
    }
    case kInt: {
      int64_t v;
      // Base 0 lets the text choose: "0x10" is 16, "010" is 8 and "1_000" is 1000.
      NumErr e = parseInt(value, 0, 64, &v);
      if (e == NumErr::None && (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())) {
        e = NumErr::Range;
      }
      // With a 32-bit int, "3000000000" stores 2147483647 and reports a range error; a syntax
      // error stores 0.
      f.i = static_cast<int>(
          std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
      return wrap(e);
    }
    case kInt64: {
      NumErr e = parseInt(value, 0, 64, &f.i64);
      return wrap(e);
    }
    case kFloat: {
      // Overflow stores an infinity and is reported; "1e-400" stores 0 and succeeds.
      NumErr e = parseFloat(value, &f.f);
      return wrap(e);
    }
    case kDuration: {
      auto d = ParseDuration(value);
      f.d = d ? *d : Duration(0);
      if (!d) return cw::Fail(Error("parse error"));
      return {};
    }
  }
  return {};
}

// Returns true after storing one option, false when the options have ended, and an error
// otherwise. i moves past whatever was consumed, which is how Parse knows where the remaining
// arguments start.
Result<bool> FlagSet::ParseOne(size_t& i, const std::vector<std::string>& args) {
  if (i >= args.size()) return false;
  const std::string& s = args[i];
  // A lone "-" or a word without a dash ends the options and is not consumed.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the options and is consumed
      ++i;
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // Rejected before i moves, so the malformed argument is still the first of the remaining ones;
  // the errors further down come after it has been consumed.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return std::unexpected(Fail(Error(Sprintf("bad flag syntax: %s", s))).error());
  }
  ++i;
  bool hasValue = false;
  std::string value;
  // The first '=' splits, so "-o=a=b" gives o the value "a=b". "-o=" gives an empty value that
  // still counts as present.
  size_t eq = name.find('=', 1);
  if (eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Reached only if no such option was defined, so a program may define its own help or h. The
    // usage is printed without an error line.
    if (name == "help" || name == "h") {
      if (usage_) {
        usage_();
      } else {
        defaultUsage(*this);
      }
      return std::unexpected(ErrHelp());
    }
    return std::unexpected(Fail(Error(Sprintf("flag provided but not defined: -%s", name))).error());
  }
  Flag& f = *it->second;
  // A boolean does not take the next argument: "-v false" sets v to true and leaves "false" as the
  // first remaining argument. Turning it off needs "-v=false".
  if (f.kind == kBool) {
    if (hasValue) {
      auto st = SetValue(f, value, true);
      if (!st) {
        return std::unexpected(
            Fail(Error(Sprintf("invalid boolean value %q for -%s: %v", value, name, st.error()))).error());
      }
    } else {
      f.b = true;
    }
  } else {
    if (!hasValue && i < args.size()) {
      // The next argument is taken whatever it looks like, so "-n -5" works and even "--" would
      // become the value.
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return std::unexpected(Fail(Error(Sprintf("flag needs an argument: -%s", name))).error());
    auto st = SetValue(f, value, eq != std::string::npos);
    if (!st) {
      return std::unexpected(
          Fail(Error(Sprintf("invalid value %q for flag -%s: %v", value, name, st.error()))).error());
    }
  }
  // Skipped on failure, so an option whose value did not convert is not marked here even though
  // SetValue has changed it.
  actual_[name] = true;
  return true;
}

// With v boolean and n an integer, {"-v", "--n=3", "file", "-x"} sets both and stops at index 2,
// leaving "file" and "-x" in rest_. Values and marks are not reset first, so a second call adds to
// the first, and a repeated option keeps its last value.
Status FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  size_t i = 0;
  for (;;) {
    auto seen = ParseOne(i, args);
    if (!seen) {
      // The remaining arguments are recorded on failure too, so they can be inspected after an
      // error.
      rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
      return cw::Fail(seen.error());
    }
    if (!*seen) break;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace cw
