/*
 * Turns values into text by the rules of Go's fmt and strconv. VFormat scans the format string,
 * gathers flags, width and precision into a Directive and passes each argument to FormatOne, which
 * chooses by argument kind and then by verb, and pads the result. Floats mostly go through
 * std::to_chars in scientific form into a Digits value, from which FmtE or FmtF lays out the final
 * text. Mistakes in a format do not stop the work: they appear in the output as "%!" notes.
 */
#include "internal/base/format.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "internal/base/strings.h"

namespace cw {
namespace {

// Decimal digits of a finite non-negative value: v = 0.d1d2d3... x 10^dp.
struct Digits {
  // 12.5 is held as d = "125", dp = 2. Since zeros are trimmed at both ends, the length of d is
  // the count of significant digits, which the precision choices in FormatFloat rely on.
  std::string d;  // no leading zeros, no trailing zeros; empty for zero
  int dp = 0;
};

// "1.25e+01" gives the digits "125" and exponent 1, hence dp = 2: the point moves from behind the
// first digit to in front of it, which adds one.
Digits FromScientific(const char* s, size_t n) {
  // s is "d.ddde+XX" or "de+XX" as written by to_chars(scientific).
  Digits out;
  std::string_view sv(s, n);
  size_t e = sv.find('e');
  std::string_view mant = sv.substr(0, e);
  int exp = 0;
  // from_chars accepts a leading '-' but not a '+', so the plus must be stepped over.
  std::from_chars(sv.data() + e + 1 + (sv[e + 1] == '+' ? 1 : 0), sv.data() + sv.size(), exp);
  for (char c : mant) {
    if (c != '.') out.d.push_back(c);
  }
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  size_t lead = 0;
  while (lead < out.d.size() && out.d[lead] == '0') lead++;
  out.d.erase(0, lead);
  // Zero has no digits left after trimming, and its dp is fixed at 0 for the callers.
  out.dp = out.d.empty() ? 0 : exp + 1;
  return out;
}

// Without a precision argument to_chars writes the fewest digits that read back as the same value.
// The cast to float matters: 0.1f gives "1" as float, but 0.10000000149011612 as double.
Digits ShortestDigits(double v, int bitSize) {
  char buf[64];
  auto r = bitSize == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
                         : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return FromScientific(buf, r.ptr - buf);
}

// Rounded to `sig` significant digits (sig >= 1).
Digits PrecisionDigits(double v, int sig, int bitSize) {
  char buf[512];
  // The precision of to_chars counts digits behind the point, and one more stands in front, hence
  // sig - 1. Three digits of 1234.5 are written as "1.23e+03".
  auto r = bitSize == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific, sig - 1)
                         : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, sig - 1);
  return FromScientific(buf, r.ptr - buf);
}

// Positions outside the stored digits read as '0', which lets the layout functions run past either
// end. For 0.05, d = "5" and dp = -1, so FmtF asks for index -1 and then 0 and writes "0.05".
char DigitAt(const Digits& d, int i) { return i >= 0 && i < int(d.d.size()) ? d.d[i] : '0'; }

// %e with `prec` digits after the point.
std::string FmtE(bool neg, const Digits& d, int prec, char e) {
  std::string s;
  if (neg) s.push_back('-');
  s.push_back(d.d.empty() ? '0' : d.d[0]);
  if (prec > 0) {
    s.push_back('.');
    for (int i = 1; i <= prec; i++) s.push_back(DigitAt(d, i));
  }
  s.push_back(e);
  // Back from 0.d1d2 to d1.d2 form, so the exponent is one less than dp.
  int exp = d.d.empty() ? 0 : d.dp - 1;
  s.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  // The exponent has at least two digits, as in "1e+06".
  if (exp < 10) s.push_back('0');
  s += std::to_string(exp);
  return s;
}

// %f with `prec` digits after the point.
std::string FmtF(bool neg, const Digits& d, int prec) {
  std::string s;
  if (neg) s.push_back('-');
  // With dp <= 0 the value is below 1 and needs a single '0' before the point; otherwise dp digits
  // come first, filled up with zeros, so d = "1", dp = 3 gives "100".
  if (d.dp > 0) {
    for (int i = 0; i < d.dp; i++) s.push_back(DigitAt(d, i));
  } else {
    s.push_back('0');
  }
  if (prec > 0) {
    s.push_back('.');
    for (int i = 0; i < prec; i++) s.push_back(DigitAt(d, d.dp + i));
  }
  return s;
}

// Decides whether Quote copies a rune or escapes it. The refused ranges are controls, spaces other
// than ' ', invisible formatting marks, the private use area U+E000 to U+F8FF, and values beyond
// Unicode; what is not listed counts as printable.
bool IsPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r >= 0x80 && r < 0xa0) return false;
  if (r == 0xad || r == 0x2028 || r == 0x2029 || r == 0xfeff) return false;
  // Space separators other than ' ' print as escapes, as Go's %q does.
  if (r == 0xa0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200a) || r == 0x202f || r == 0x205f || r == 0x3000)
    return false;
  if ((r >= 0x200b && r <= 0x200f) || (r >= 0x202a && r <= 0x202e) || (r >= 0x2060 && r <= 0x2064)) return false;
  if (r >= 0xe000 && r <= 0xf8ff) return false;
  if (r >= 0xfff9 && r <= 0xfffb) return false;
  if (r == 0xfffe || r == 0xffff || r > 0x10ffff) return false;
  return true;
}

// Writes exactly `digits` hex digits from the highest down, with leading zeros; bits above them
// are dropped.
void AppendHex(std::string& s, uint64_t v, int digits, bool upper) {
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (int i = digits - 1; i >= 0; i--) s.push_back(hex[(v >> (4 * i)) & 0xf]);
}

struct Directive {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  // -1 means not given, which differs from 0: "%.0f" asks for no decimals, "%f" for the default
  // six.
  int width = -1, prec = -1;
};

// Width counts runes, not bytes, so accented text still lines up. Left alignment wins over zero
// fill. Zeros go behind the sign: -5 in width 5 becomes "-0005", not "000-5".
std::string Pad(std::string body, const Directive& sp, bool numeric) {
  if (sp.width < 0) return body;
  size_t n = RuneCount(body);
  if (n >= size_t(sp.width)) return body;
  size_t fill = size_t(sp.width) - n;
  if (sp.minus) return body + std::string(fill, ' ');
  if (sp.zero && numeric) {
    size_t signLen = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    return body.substr(0, signLen) + std::string(fill, '0') + body.substr(signLen);
  }
  return std::string(fill, ' ') + body;
}

// Takes sign and magnitude apart, so the lowest int64, whose magnitude does not fit in int64,
// needs no special case. The loops run at least once, so that 0 yields a digit.
std::string IntText(bool neg, uint64_t mag, char verb, const Directive& sp) {
  std::string digits;
  switch (verb) {
    case 'x':
    case 'X': {
      const char* hex = verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
      do {
        digits.insert(digits.begin(), hex[mag & 0xf]);
        mag >>= 4;
      } while (mag);
      if (sp.sharp) digits = (verb == 'X' ? "0X" : "0x") + digits;
      break;
    }
    case 'o':
      do {
        digits.insert(digits.begin(), char('0' + (mag & 7)));
        mag >>= 3;
      } while (mag);
      if (sp.sharp) digits = "0" + digits;
      break;
    case 'b':
      do {
        digits.insert(digits.begin(), char('0' + (mag & 1)));
        mag >>= 1;
      } while (mag);
      break;
    default:
      digits = std::to_string(mag);
  }
  // For integers the precision is a minimum number of digits: "%.3d" of 7 gives "007".
  if (sp.prec >= 0 && int(digits.size()) < sp.prec) digits = std::string(sp.prec - digits.size(), '0') + digits;
  // As in Go, "%.0d" of 0 has no digits.
  if (sp.prec == 0 && digits == "0") digits.clear();
  if (neg) return "-" + digits;
  if (sp.plus) return "+" + digits;
  if (sp.space) return " " + digits;
  return digits;
}

std::string FloatText(double v, int bitSize, char verb, const Directive& sp) {
  char f = verb == 'v' ? 'g' : verb;
  int prec = sp.prec;
  // Only e, E and f have a default precision. For g and v it stays negative, which FormatFloat
  // takes as the shortest exact form.
  if (prec < 0 && (f == 'e' || f == 'E' || f == 'f')) prec = 6;
  std::string s = FormatFloat(v, f, prec, bitSize);
  // Infinities and NaN are filled with spaces even under the '0' flag, since zeros before "Inf"
  // would not read as a number.
  if (std::isinf(v) || std::isnan(v)) {
    if (std::isinf(v) && v > 0 && s[0] != '+') s = "+" + s;
    if (std::isnan(v) && sp.plus) s = "+" + s;
    Directive noZero = sp;
    noZero.zero = false;
    return Pad(s, noZero, false);
  }
  // A negative number already has its sign; '+' takes precedence over ' '.
  if (s[0] != '-') {
    if (sp.plus) s = "+" + s;
    else if (sp.space) s = " " + s;
  }
  return Pad(s, sp, true);
}

// Reports a verb that does not suit its argument inside the output: "%d" with the string hi gives
// "%!d(string=hi)". The type names are Go's.
std::string BadVerb(char verb, const FmtArg& a) {
  std::string type;
  std::string val;
  switch (a.kind()) {
    case FmtArg::Kind::Int: type = "int"; val = std::to_string(a.i()); break;
    case FmtArg::Kind::Uint: type = "uint"; val = std::to_string(a.u()); break;
    case FmtArg::Kind::Float64: type = "float64"; val = FormatFloatV(a.d()); break;
    case FmtArg::Kind::Float32: type = "float32"; val = FormatFloat32V(float(a.d())); break;
    case FmtArg::Kind::Str: type = "string"; val = std::string(a.s()); break;
    case FmtArg::Kind::Bool: type = "bool"; val = a.b() ? "true" : "false"; break;
    case FmtArg::Kind::Err: type = "error"; val = std::string(a.s()); break;
    case FmtArg::Kind::Dur: type = "time.Duration"; val = FormatDuration(Duration(a.i())); break;
    default: type = "pointer"; val = "?"; break;
  }
  return std::string("%!") + verb + "(" + type + "=" + val + ")";
}

std::string FormatOne(char verb, const Directive& sp, const FmtArg& a) {
  using K = FmtArg::Kind;
  switch (a.kind()) {
    case K::Int:
    case K::Uint: {
      bool neg = a.kind() == K::Int && a.i() < 0;
      // Negating as unsigned is well defined even for INT64_MIN, where negating the signed value
      // would overflow; it gives 2^63.
      uint64_t mag = a.kind() == K::Int ? (neg ? 0 - uint64_t(a.i()) : uint64_t(a.i())) : a.u();
      switch (verb) {
        case 'v':
        case 'd':
        case 'x':
        case 'X':
        case 'o':
        case 'b':
          // A given precision turns zero fill off, so "%08.3d" of 7 is "007" behind five spaces.
          return Pad(IntText(neg, mag, verb, sp), sp, sp.prec < 0);
        case 'c': {
          std::string s;
          AppendRune(s, char32_t(mag));
          return Pad(s, sp, false);
        }
        case 'q': {
          std::string s;
          AppendRune(s, char32_t(mag));
          return Pad("'" + s + "'", sp, false);
        }
        case 'U': {
          std::string s = "U+";
          AppendHex(s, mag, mag > 0xffff ? (mag > 0xfffff ? 6 : 5) : 4, true);
          return Pad(s, sp, false);
        }
        case 'e':
        case 'f':
        case 'g':
          // Integers are also accepted by e, f and g: "%f" of 3 prints "3.000000". Above 2^53 the
          // conversion to double may round.
          return FloatText(neg ? -double(mag) : double(mag), 64, verb, sp);
        default:
          return BadVerb(verb, a);
      }
    }
    case K::Float64:
    case K::Float32:
      switch (verb) {
        case 'v':
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
          // F is turned into f here because FloatText gives the default of six decimals only to
          // the lower-case letter.
          return FloatText(a.d(), a.kind() == K::Float32 ? 32 : 64, verb == 'F' ? 'f' : verb, sp);
        default:
          return BadVerb(verb, a);
      }
    case K::Str:
    case K::Err: {
      std::string_view s = a.s();
      // Owns the shortened text that s points to afterwards, so it must stay alive until the verb
      // switch is done.
      std::string cut;
      if (sp.prec >= 0) {
        // For strings the precision is a maximum number of runes, applied before quoting, so the
        // quotes and escapes of %q do not count.
        cut = CutRunes(s, size_t(sp.prec));
        s = cut;
      }
      switch (verb) {
        case 'v':
        case 's':
        case 'w':
        case 'c':
          return Pad(std::string(s), sp, false);
        case 'q':
          return Pad(Quote(s), sp, false);
        case 'x':
        case 'X': {
          std::string h;
          // Goes byte by byte, not rune by rune: U+00E9 in UTF-8 prints as "c3a9".
          for (unsigned char c : s) AppendHex(h, c, 2, verb == 'X');
          return Pad(h, sp, false);
        }
        default:
          return BadVerb(verb, a);
      }
    }
    case K::Bool:
      if (verb == 'v' || verb == 't') return Pad(a.b() ? "true" : "false", sp, false);
      return BadVerb(verb, a);
    case K::Dur:
      if (verb == 'v' || verb == 's') return Pad(FormatDuration(Duration(a.i())), sp, false);
      // %d prints the plain nanosecond count, while %v and %s give the form with units.
      if (verb == 'd') return Pad(IntText(a.i() < 0, a.i() < 0 ? 0 - uint64_t(a.i()) : uint64_t(a.i()), 'd', sp), sp, true);
      if (verb == 'q') return Pad(Quote(FormatDuration(Duration(a.i()))), sp, false);
      return BadVerb(verb, a);
    case K::Ptr:
    // The verb is not looked at: the value prints as "0x" and lower-case hex without leading
    // zeros, with 0 as "0x0".
    case K::Char: {
      std::string s = "0x";
      uint64_t v = a.u();
      std::string h;
      do {
        h.insert(h.begin(), "0123456789abcdef"[v & 0xf]);
        v >>= 4;
      } while (v);
      return Pad(s + h, sp, false);
    }
  }
  return BadVerb(verb, a);
}

}  // namespace

// A negative prec asks for the shortest digits that read back as the same value, with bitSize
// telling whether as float or double. The sign is taken from the sign bit, so negative zero prints
// as "-0", and the rest works on the absolute value.
std::string FormatFloat(double v, char fmt, int prec, int bitSize) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  bool neg = std::signbit(v);
  double a = std::fabs(v);
  bool shortest = prec < 0;
  // Setting bit 0x20 makes an ASCII letter lower case, so one switch serves both cases; the case
  // of the exponent letter is kept in e.
  char lower = char(fmt | 0x20);
  char e = (fmt == 'E' || fmt == 'G') ? 'E' : 'e';
  // Fixed notation with a precision needs no Digits: to_chars rounds and writes it directly. Six
  // decimals of the largest double take 316 characters, within the buffer.
  if (lower == 'f' && !shortest) {
    char buf[512];
    auto r = bitSize == 32 ? std::to_chars(buf, buf + sizeof buf, float(a), std::chars_format::fixed, prec)
                           : std::to_chars(buf, buf + sizeof buf, a, std::chars_format::fixed, prec);
    if (r.ec == std::errc()) return (neg ? "-" : "") + std::string(buf, r.ptr);
  }
  Digits d;
  if (shortest) {
    d = ShortestDigits(a, bitSize);
  } else if (lower == 'e') {
    d = PrecisionDigits(a, prec + 1, bitSize);
  } else if (lower == 'g') {
    d = PrecisionDigits(a, prec == 0 ? 1 : prec, bitSize);
  } else {
    d = ShortestDigits(a, bitSize);
  }
  int nd = int(d.d.size());
  switch (lower) {
    case 'e':
      return FmtE(neg, d, shortest ? (nd > 0 ? nd - 1 : 0) : prec, e);
    case 'f':
      // Shows just the digits that exist: 12.5 has nd = 3 and dp = 2, so one decimal.
      return FmtF(neg, d, std::max(nd - d.dp, 0));
    case 'g': {
      int eprec = prec;
      // Unneeded precision must not delay the switch to exponent form: "%.10g" of 12.5 has three
      // digits, so the limit becomes 3. With nd < dp, as for 100, prec itself remains the limit.
      if (eprec > nd && nd >= d.dp) eprec = nd;
      if (shortest) eprec = 6;
      int exp = d.dp - 1;
      if (d.d.empty()) exp = -1;  // zero prints as "0"
      // In shortest form the limit is 6: 100000 has exponent 5 and prints in full, 1000000 has 6
      // and prints as "1e+06". At the small end 0.0001 stays and 0.00001 becomes "1e-05".
      if (exp < -4 || exp >= eprec) {
        int p = shortest ? nd - 1 : std::min(prec, nd) - 1;
        return FmtE(neg, d, std::max(p, 0), e);
      }
      // Digits before the point use up precision: "%.2g" of 12.5 leaves digits "12" with dp = 2,
      // hence no decimals.
      int p = shortest ? std::max(nd - d.dp, 0) : std::max((prec > d.dp ? nd : prec) - d.dp, 0);
      return FmtF(neg, d, p);
    }
  }
  return FmtE(neg, d, nd > 0 ? nd - 1 : 0, e);
}

std::string FormatFloatV(double v) { return FormatFloat(v, 'g', -1, 64); }
// Separate from the double form so that a float prints with its own short digits, 0.1 for 0.1f.
std::string FormatFloat32V(float v) { return FormatFloat(v, 'g', -1, 32); }

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    size_t w = 0;
    char32_t r = DecodeRune(s, i, &w);
    // Width 1 marks a byte that is not valid UTF-8; a real U+FFFD takes three bytes. The bad byte
    // is written as \x with its own value, so it is not lost.
    if (r == 0xfffd && w == 1) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2, false);
      i += w;
      continue;
    }
    // Must come before the switch, whose cases use `continue` to go straight to the next rune.
    i += w;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (IsPrintRune(r)) {
      AppendRune(out, r);
    } else if (r < 0x20 || r == 0x7f) {
      out += "\\x";
      AppendHex(out, r, 2, false);
    } else if (r < 0x10000) {
      out += "\\u";
      AppendHex(out, r, 4, false);
    } else {
      out += "\\U";
      AppendHex(out, r, 8, false);
    }
  }
  out += "\"";
  return out;
}

std::string FormatDuration(Duration d) {
  // Unsigned, so that the lowest int64 has a magnitude too.
  uint64_t u = d.ns < 0 ? 0 - uint64_t(d.ns) : uint64_t(d.ns);
  bool neg = d.ns < 0;
  // Splits off the last `prec` decimal digits and puts them in front of the unit in tail,
  // returning the whole part. For 1500000000 with prec 9 the eight zeros are skipped, tail becomes
  // ".5s" and 1 is returned.
  auto frac = [](uint64_t v, int prec, std::string& tail) -> uint64_t {
    // Fraction of v / 10^prec without trailing zeros, and the point only when needed.
    std::string digits;
    bool print = false;
    for (int i = 0; i < prec; i++) {
      int digit = int(v % 10);
      print = print || digit != 0;
      if (print) digits.insert(digits.begin(), char('0' + digit));
      v /= 10;
    }
    if (print) tail = "." + digits + tail;
    return v;
  };
  std::string s;
  const uint64_t second = 1000000000ULL;
  // Below one second a single unit is used, the largest that leaves a whole part of at least 1:
  // 1500 ns prints as 1.5 with the micro sign unit.
  if (u < second) {
    if (u == 0) return "0s";
    std::string unit;
    int prec;
    if (u < 1000) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string tail = unit;
    u = frac(u, prec, tail);
    s = std::to_string(u) + tail;
  } else {
    std::string tail = "s";
    u = frac(u, 9, tail);
    s = std::to_string(u % 60) + tail;
    // Built from the right, adding minutes and hours only when something remains: 3630 s leaves
    // "30s", then 60 minutes give "0m" and one hour, so "1h0m30s". Hours are not split into days.
    u /= 60;
    if (u > 0) {
      s = std::to_string(u % 60) + "m" + s;
      u /= 60;
      if (u > 0) s = std::to_string(u) + "h" + s;
    }
  }
  return neg ? "-" + s : s;
}

std::string VFormat(std::string_view fmt, const FmtArg* args, size_t n) {
  std::string out;
  // Shared by verbs and '*', which take arguments from the same list in order.
  size_t argi = 0;
  size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i];
    if (c != '%') {
      // Copies literal text in one piece up to the next '%'.
      size_t next = fmt.find('%', i);
      if (next == std::string_view::npos) next = fmt.size();
      out.append(fmt.substr(i, next - i));
      i = next;
      continue;
    }
    i++;
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Directive sp;
    for (; i < fmt.size(); i++) {
      char f = fmt[i];
      if (f == '-') sp.minus = true;
      else if (f == '+') sp.plus = true;
      else if (f == '#') sp.sharp = true;
      else if (f == ' ') sp.space = true;
      else if (f == '0') sp.zero = !sp.minus;
      else break;
    }
    // Reads a width or precision, either as digits or, for '*', from the next argument. An
    // argument that is not an integer is still used up but leaves dst as it was; so does a place
    // without digits.
    auto readNum = [&](int& dst) {
      if (i < fmt.size() && fmt[i] == '*') {
        i++;
        if (argi < n && args[argi].kind() == FmtArg::Kind::Int) dst = int(args[argi].i());
        else if (argi < n && args[argi].kind() == FmtArg::Kind::Uint) dst = int(args[argi].u());
        argi++;
        return;
      }
      int v = 0;
      bool any = false;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        v = v * 10 + (fmt[i] - '0');
        i++;
        any = true;
      }
      if (any) dst = v;
    };
    readNum(sp.width);
    // A negative width taken from '*' means left alignment: -8 acts like "%-8".
    if (sp.width < 0 && sp.width != -1) {
      sp.minus = true;
      sp.width = -sp.width;
    }
    if (i < fmt.size() && fmt[i] == '.') {
      i++;
      // Set before reading, so a point without digits, as in "%.f", means precision 0.
      sp.prec = 0;
      readNum(sp.prec);
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = fmt[i++];
    // "%%" takes no argument; flags or width in between are dropped.
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // Formatting goes on after a missing argument, so the literal text that follows is still
    // written.
    if (argi >= n) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    out += FormatOne(verb, sp, args[argi++]);
  }
  // Leftover arguments are shown in their %v form, separated by commas: "a" with 1 and 2 gives
  // "a%!(EXTRA 1, 2)". This also runs after an early end at a lone '%'.
  if (argi < n) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < n; k++) {
      if (k > argi) out += ", ";
      out += FormatOne('v', Directive{}, args[k]);
    }
    out += ")";
  }
  return out;
}

}  // namespace cw
