/*
 * Reads and writes JSON in the manner of Go's standard encoder and decoder. Parse turns text into
 * a tree of Value; Decoder then copies named members of one object into typed variables and holds
 * the first error until status is asked for. Writer goes the other way, appending text as calls
 * arrive, tracking open containers on a stack and holding failures back until Finish. Containers
 * from one parse share a copy of the source text, from which Raw cuts their spelling on demand.
 */
#include "internal/base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <mutex>

namespace cw::json {

// A container's source text, held as the range [begin, end) of the shared document and copied into
// text on the first call of Raw. Nested containers thus need no copies of their own while parsing.
struct Value::RawText {
  std::shared_ptr<const std::string> doc;
  size_t begin = 0;
  size_t end = 0;
  std::once_flag once;
  std::string text;
};

namespace {

constexpr int kMaxDepth = 10000;
constexpr char kHex[] = "0123456789abcdef";

// One code point at s[i] with the rules of Go's utf8.DecodeRune: any invalid,
// overlong, surrogate or truncated sequence yields U+FFFD of width 1.
char32_t decodeRune(std::string_view s, size_t i, size_t* width) {
  // Needs i < s.size(). The width stays 1 on failure, so a caller can tell a bad byte from a
  // U+FFFD really present in the text, which has width 3.
  auto b0 = static_cast<unsigned char>(s[i]);
  *width = 1;
  if (b0 < 0x80) return b0;
  // True when byte i + k exists and lies in [lo, hi]. The narrower bounds passed for some second
  // bytes are what reject overlong forms, surrogates and values above U+10FFFF.
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    if (i + k >= s.size()) return false;
    auto b = static_cast<unsigned char>(s[i + k]);
    return b >= lo && b <= hi;
  };
  auto at = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return 0xFFFD;
    *width = 2;
    return (char32_t(b0 & 0x1F) << 6) | at(1);
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // After E0 a second byte below A0 would encode less than U+0800, and after ED one above 9F
    // would be a surrogate. E9 9F B3 has the parts 9, 1F and 33, giving 0x97F3.
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return 0xFFFD;
    *width = 3;
    return (char32_t(b0 & 0x0F) << 12) | (at(1) << 6) | at(2);
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // F0 needs at least 90 to reach U+10000; F4 allows at most 8F, which ends the range at
    // U+10FFFF.
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return 0xFFFD;
    *width = 4;
    return (char32_t(b0 & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
  }
  return 0xFFFD;
}

// Encodes r as UTF-8, the reverse of decodeRune. Surrogates are not checked here; parseString
// replaces lone ones before calling.
void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    out += char(0xC0 | (r >> 6));
    out += char(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += char(0xE0 | (r >> 12));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  } else {
    out += char(0xF0 | (r >> 18));
    out += char(0x80 | ((r >> 12) & 0x3F));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  }
}

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    size_t w;
    char32_t r = decodeRune(s, i, &w);
    // Each bad byte gets its own escape. A genuine U+FFFD has width 3 and stays in the run.
    if (r == 0xFFFD && w == 1) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out.append(s, start, i - start);
      out += "\\u202";
      out += kHex[r & 0xF];
      start = i + w;
    }
    i += w;
  }
  out.append(s, start, s.size() - start);
  out += '"';
}

// The shortest round-trip digits of v and its decimal exponent (v = d.ddd x 10^exp).
template <class F>
void shortestDigits(F v, std::string* digits, int* exp) {
  char buf[64];
  // Without a precision, to_chars gives the shortest text that reads back as the same F, so a
  // float needs fewer digits than its widened double. 1234.5 becomes 1.2345e+03, that is digits
  // 12345 and exponent 3.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view t(buf, res.ptr - buf);
  if (!t.empty() && t[0] == '-') t.remove_prefix(1);
  size_t e = t.find('e');
  digits->clear();
  for (char c : t.substr(0, e)) {
    if (c != '.') *digits += c;
  }
  *exp = std::atoi(std::string(t.substr(e + 1)).c_str());
}

template <class F>
std::string formatFloat(F v, bool expForm) {
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string out;
  if (std::signbit(v)) out += '-';
  if (expForm) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
    std::string t(buf, res.ptr - buf);
    // e-07 -> e-7, as the standard JSON encoder does; e+21 stays.
    size_t n = t.size();
    // For 1e-07, n is 5 and the zero at index 3 goes, leaving 1e-7. An exponent such as e-10 has
    // no zero there and is kept.
    if (n >= 4 && t[n - 4] == 'e' && t[n - 3] == '-' && t[n - 2] == '0') t.erase(n - 2, 1);
    return out + t;
  }
  std::string d;
  int e;
  shortestDigits(std::fabs(v), &d, &e);
  int n = static_cast<int>(d.size());
  int dp = e + 1;  // digits before the decimal point
  // The point falls before, after or inside the digits. 0.05 has digit 5 and dp -1, so one zero
  // follows the point; 1e20 has dp 21, so 20 zeros follow the 1; 1234.5 has dp 4 and is split
  // after four digits.
  if (dp <= 0) {
    out += "0.";
    out.append(-dp, '0');
    out += d;
  } else if (dp >= n) {
    out += d;
    out.append(dp - n, '0');
  } else {
    out.append(d, 0, dp);
    out += '.';
    out.append(d, dp, std::string::npos);
  }
  return out;
}

std::string nonFiniteText(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

// Created once, on first use, and kept for the life of the process. Number parsing against it
// reads '.' as the decimal point whatever locale the process sets; otherwise 1.5 could be read as
// 1.
locale_t cLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
  return loc;
}

// The character as the standard decoder quotes it in syntax errors.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q = "'";
  switch (c) {
    case '\a': q += "\\a"; break;
    case '\b': q += "\\b"; break;
    case '\f': q += "\\f"; break;
    case '\n': q += "\\n"; break;
    case '\r': q += "\\r"; break;
    case '\t': q += "\\t"; break;
    case '\v': q += "\\v"; break;
    case '\\': q += "\\\\"; break;
    default:
      if (c < 0x20 || c == 0x7F) {
        q += "\\x";
        q += kHex[c >> 4];
        q += kHex[c & 0xF];
      } else if (c < 0x80) {
        q += char(c);
      } else if (c <= 0xA0 || c == 0xAD) {
        // A byte of a multi-byte sequence reads as the code point U+0080..U+00FF.
        q += "\\u00";
        q += kHex[c >> 4];
        q += kHex[c & 0xF];
      } else {
        appendRune(q, c);
      }
  }
  return q + "'";
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Key folding of the standard decoder: ASCII letters, plus the few non-ASCII
// letters whose simple case mapping lands on an ASCII letter.
char32_t foldRune(char32_t r) {
  if (r >= 'a' && r <= 'z') return r - 'a' + 'A';
  switch (r) {
    case 0x017F: return 'S';  // long s
    case 0x212A: return 'K';  // Kelvin sign
    case 0x0130:              // capital I with dot
    case 0x0131: return 'I';  // dotless i
    default: return r;
  }
}

// Walks both strings rune by rune with separate indexes, because folded partners can differ in
// width: the Kelvin sign takes three bytes and k one. Both must end together, so a prefix does not
// match.
bool foldEqual(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t wa, wb;
    char32_t ra = decodeRune(a, i, &wa), rb = decodeRune(b, j, &wb);
    if (foldRune(ra) != foldRune(rb)) return false;
    i += wa;
    j += wb;
  }
  return i == a.size() && j == b.size();
}

bool keyMatches(std::string_view key, std::string_view field) { return key == field || foldEqual(key, field); }

// Rewrites valid JSON without white space outside strings and with the
// HTML-sensitive characters escaped, as the encoder treats embedded raw JSON.
std::string compactEscaped(std::string_view src) {
  std::string out;
  out.reserve(src.size());
  bool inString = false;
  for (size_t i = 0; i < src.size(); ++i) {
    char c = src[i];
    if (inString) {
      auto b = static_cast<unsigned char>(c);
      if (c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      } else if (b == 0xE2 && i + 2 < src.size() && static_cast<unsigned char>(src[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(src[i + 2]) & ~1u) == 0xA8) {
        out += "\\u202";
        out += kHex[static_cast<unsigned char>(src[i + 2]) & 0xF];
        i += 2;
      } else {
        out += c;
        // An escape is copied as a pair, so that an escaped quote does not end the string.
        if (c == '\\' && i + 1 < src.size()) {
          out += src[++i];
        } else if (c == '"') {
          inString = false;
        }
      }
      continue;
    }
    if (isSpace(c)) continue;
    if (c == '"') inString = true;
    out += c;
  }
  return out;
}

void newline(std::string& out, std::string_view unit, int depth) {
  out += '\n';
  for (int k = 0; k < depth; ++k) out += unit;
}

// The standard encoder's Indent with an empty prefix, starting at baseDepth.
void indentInto(std::string& out, std::string_view src, std::string_view unit, int baseDepth) {
  // needIndent puts off the line break after an opening bracket until something other than a
  // closing bracket follows, so empty containers stay {} and []. Starting depth at baseDepth lines
  // embedded text up with the lines around it.
  bool needIndent = false, inString = false;
  int depth = baseDepth;
  size_t i = 0;
  while (i < src.size() && isSpace(src[i])) ++i;
  for (; i < src.size(); ++i) {
    char c = src[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < src.size()) {
        out += src[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (isSpace(c)) continue;
    // In {"a":[]} the first quote triggers the break and depth 1. The ] finds needIndent still set
    // and closes on the same line; the final } goes back to depth 0.
    if (needIndent && c != '}' && c != ']') {
      needIndent = false;
      newline(out, unit, ++depth);
    }
    switch (c) {
      case '{':
      case '[':
        needIndent = true;
        out += c;
        break;
      case ',':
        out += c;
        newline(out, unit, depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (needIndent) {
          needIndent = false;
        } else {
          newline(out, unit, --depth);
        }
        out += c;
        break;
      case '"':
        inString = true;
        out += c;
        break;
      default:
        out += c;
    }
  }
}

std::string fieldPath(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// what describes the offending value, as a type name or "number 2.5", and path names the field it
// was meant for. An empty path stands for the top-level value.
Error unmarshalError(std::string_view what, std::string_view path, std::string_view kind) {
  std::string t = "json: cannot unmarshal ";
  t += what;
  if (path.empty()) {
    t += " into Go value of type ";
  } else {
    t += " into field ";
    t += path;
    t += " of type ";
  }
  t += kind;
  return Error(std::move(t));
}

// The integer an integer literal ("-" and digits, as the parser took it)
// stands for, when it lies in [lo, hi].
bool literalToInt(std::string_view lit, int64_t lo, int64_t hi, int64_t* out) {
  const bool neg = !lit.empty() && lit[0] == '-';
  std::string_view digits = lit.substr(neg ? 1 : 0);
  digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));  // "0" and "-0"
  // Leading zeros are gone, so 20 digits are always beyond int64, and 19 cannot overflow the
  // 128-bit mag. The lowest int64 also passes, as its sign is applied in the wider type.
  if (digits.size() > 19) return false;
  unsigned __int128 mag = 0;
  for (char c : digits) mag = mag * 10 + unsigned(c - '0');
  __int128 v = neg ? -static_cast<__int128>(mag) : static_cast<__int128>(mag);
  if (v < lo || v > hi) return false;
  *out = static_cast<int64_t>(v);
  return true;
}

// Shared by ToInt64 and the integer Get overloads, which differ in bounds and in the type name
// shown in errors. Here what is the field path, not the description of the value. With lo = 0, -1
// is refused but -0 is read as 0.
Result<int64_t> toInteger(const Value& v, std::string_view what, std::string_view kind, int64_t lo, int64_t hi) {
  if (!v.IsNumber()) return Fail(unmarshalError(Value::TypeName(v.type()), what, kind));
  int64_t n;
  // Like Go, an integer field takes only an integer literal: 2.0 and 1e3 are refused.
  if (v.AsString().find_first_of(".eE") != std::string::npos || !literalToInt(v.AsString(), lo, hi, &n))
    return Fail(unmarshalError("number " + v.AsString(), what, kind));
  return n;
}

}  // namespace

// ---------------------------------------------------------------- Value

double Value::AsDouble() const {
  if (type_ != Type::Number) return 0;
  return strtod_l(s_.c_str(), nullptr, cLocale());
}

// Scalars carry their text in raw_; containers cut theirs from the document on first use.
// call_once lets several threads ask for the same text at the same time.
const std::string& Value::Raw() const {
  if (!rawText_) return raw_;
  RawText& r = *rawText_;
  std::call_once(r.once, [&r] { r.text = r.doc->substr(r.begin, r.end - r.begin); });
  return r.text;
}

// An exact match wins over a folded one wherever they stand, and within either kind the last
// duplicate wins. Unlike in Decoder::Find, a null counts like any other value.
const Value* Value::Find(std::string_view key) const {
  const Value* folded = nullptr;
  const Value* exact = nullptr;
  for (const auto& [k, v] : members_) {
    if (k == key) {
      exact = &v;
    } else if (foldEqual(k, key)) {
      folded = &v;
    }
  }
  return exact ? exact : folded;
}

const char* Value::TypeName(Type t) {
  switch (t) {
    case Type::Null: return "null";
    case Type::Bool: return "bool";
    case Type::Number: return "number";
    case Type::String: return "string";
    case Type::Array: return "array";
    case Type::Object: return "object";
  }
  return "value";
}

// ---------------------------------------------------------------- Parser

// An iterative parser (no recursion, so the depth limit is the only bound
// on nesting) with the standard decoder's error texts. At the end of the
// input it reports what the standard scanner reports when it is fed a
// space: inside a number, literal or escape that is a complaint about ' '.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<Value> Run() {
    // The ranges in rawText_ refer to this copy, which the containers keep alive after the
    // caller's text is gone.
    doc_ = std::make_shared<const std::string>(s_);
    // One open container: its partly built value, the offset of its bracket and, for an object,
    // the key still waiting for a value.
    struct Frame {
      Value v;
      size_t begin;
      std::string key;
    };
    std::vector<Frame> stack;
    skipSpace();
    bool expectKey = false;
    for (;;) {
      Value v;
      bool haveValue = false;
      if (expectKey) {
        expectKey = false;
        if (eof()) return Fail(endError());
        // This also refuses a trailing comma, as in {"a":1,}, because a comma in an object always
        // sets expectKey.
        if (s_[i_] != '"') return Fail(charError(s_[i_], "looking for beginning of object key string"));
        std::string key;
        CW_TRY(parseString(&key));
        skipSpace();
        if (eof()) return Fail(endError());
        if (s_[i_] != ':') return Fail(charError(s_[i_], "after object key"));
        ++i_;
        skipSpace();
        stack.back().key = std::move(key);
      }
      if (eof()) return Fail(endError());
      char c = s_[i_];
      if (c == '{' || c == '[') {
        if (stack.size() >= size_t(kMaxDepth)) return Fail(charError(c, "exceeded max depth"));
        Frame f;
        f.v.type_ = c == '{' ? Value::Type::Object : Value::Type::Array;
        f.begin = i_++;
        stack.push_back(std::move(f));
        skipSpace();
        if (eof()) return Fail(endError());
        char close = c == '{' ? '}' : ']';
        if (s_[i_] != close) {
          expectKey = c == '{';
          continue;
        }
        ++i_;
        // i_ must already be past the closing bracket, as closeFrame takes it for the end of the
        // range. The value is moved out before pop_back destroys its frame.
        v = closeFrame(stack.back().v, stack.back().begin);
        stack.pop_back();
        haveValue = true;
      } else {
        CW_TRY(parseScalar(&v));
        haveValue = true;
      }
      // A value is complete: attach it and read what follows, closing as
      // many containers as the input closes.
      while (haveValue) {
        if (stack.empty()) {
          skipSpace();
          if (!eof()) return Fail(charError(s_[i_], "after top-level value"));
          return v;
        }
        // The reference holds until pop_back, as nothing is pushed in this loop. For [[1]], the 1
        // joins the inner array, the first ] makes that array the new v, and the next pass
        // attaches it to the outer one.
        Frame& top = stack.back();
        bool object = top.v.type_ == Value::Type::Object;
        if (object) {
          top.v.members_.emplace_back(std::move(top.key), std::move(v));
        } else {
          top.v.items_.push_back(std::move(v));
        }
        skipSpace();
        if (eof()) return Fail(endError());
        char n = s_[i_];
        if (n == ',') {
          ++i_;
          skipSpace();
          expectKey = object;
          haveValue = false;
        } else if (n == (object ? '}' : ']')) {
          ++i_;
          v = closeFrame(top.v, top.begin);
          stack.pop_back();
        } else {
          return Fail(charError(n, object ? "after object key:value pair" : "after array element"));
        }
      }
    }
  }

 private:
  bool eof() const { return i_ >= s_.size(); }
  char peekOrSpace() const { return eof() ? ' ' : s_[i_]; }
  void skipSpace() {
    while (!eof() && isSpace(s_[i_])) ++i_;
  }
  static Error endError() { return Error("unexpected end of JSON input"); }
  static Error charError(char c, std::string_view context) {
    return Error("invalid character " + quoteChar(static_cast<unsigned char>(c)) + " " + std::string(context));
  }

  Value closeFrame(Value& v, size_t begin) {
    Value out = std::move(v);
    out.rawText_ = std::make_shared<Value::RawText>();
    out.rawText_->doc = doc_;
    out.rawText_->begin = begin;
    out.rawText_->end = i_;
    return out;
  }

  // Needs i_ on a character, which Run has checked. On success i_ stands just past the scalar, and
  // raw_ holds its spelling with quotes and escapes.
  Status parseScalar(Value* v) {
    size_t begin = i_;
    char c = s_[i_];
    if (c == '"') {
      v->type_ = Value::Type::String;
      CW_TRY(parseString(&v->s_));
    } else if (c == '-' || isDigit(c)) {
      CW_TRY(parseNumber());
      v->type_ = Value::Type::Number;
      // Kept as text, so that later conversions start from the full literal and not from a rounded
      // double.
      v->s_ = std::string(s_.substr(begin, i_ - begin));
    } else if (c == 't' || c == 'f' || c == 'n') {
      std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      ++i_;
      for (size_t k = 1; k < word.size(); ++k, ++i_) {
        char got = peekOrSpace();
        if (got != word[k]) {
          return Fail(charError(got, "in literal " + std::string(word) + " (expecting '" + word[k] + "')"));
        }
      }
      if (c == 'n') {
        v->type_ = Value::Type::Null;
      } else {
        v->type_ = Value::Type::Bool;
        v->b_ = c == 't';
      }
    } else {
      return Fail(charError(c, "looking for beginning of value"));
    }
    v->raw_ = std::string(s_.substr(begin, i_ - begin));
    return {};
  }

  Status parseNumber() {
    if (s_[i_] == '-') {
      ++i_;
      char c = peekOrSpace();
      if (!isDigit(c)) return Fail(charError(c, "in numeric literal"));
    }
    // A leading zero stands alone: for 01 the 1 is left unread, and Run reports it as unexpected
    // after the value.
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (!eof() && isDigit(s_[i_])) ++i_;
    }
    if (!eof() && s_[i_] == '.') {
      ++i_;
      char c = peekOrSpace();
      if (!isDigit(c)) return Fail(charError(c, "after decimal point in numeric literal"));
      while (!eof() && isDigit(s_[i_])) ++i_;
    }
    if (!eof() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!eof() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      char c = peekOrSpace();
      if (!isDigit(c)) return Fail(charError(c, "in exponent of numeric literal"));
      while (!eof() && isDigit(s_[i_])) ++i_;
    }
    return {};
  }

  // Returns the four hex digits at i as a number, or -1 unless they are all there and follow a
  // backslash and u. i must be at least 2. The -1 tells parseString that no second escape follows
  // a surrogate.
  static int readHex4(std::string_view s, size_t i) {
    if (i + 4 > s.size() || s[i - 2] != '\\' || s[i - 1] != 'u') return -1;
    int r = 0;
    for (size_t k = 0; k < 4; ++k) {
      int h = hexVal(s[i + k]);
      if (h < 0) return -1;
      r = r * 16 + h;
    }
    return r;
  }

  // Validates and decodes a string literal at s_[i_] == '"'.
  Status parseString(std::string* out) {
    ++i_;
    out->clear();
    for (;;) {
      if (eof()) return Fail(endError());
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return {};
      }
      if (c < 0x20) return Fail(charError(char(c), "in string literal"));
      if (c == '\\') {
        ++i_;
        char e = peekOrSpace();
        switch (e) {
          case '"': *out += '"'; break;
          case '\\': *out += '\\'; break;
          case '/': *out += '/'; break;
          case 'b': *out += '\b'; break;
          case 'f': *out += '\f'; break;
          case 'n': *out += '\n'; break;
          case 'r': *out += '\r'; break;
          case 't': *out += '\t'; break;
          case 'u': {
            // Checking all four digits first lets the error name the first bad one, and means the
            // readHex4 call for this escape cannot fail.
            for (size_t k = 1; k <= 4; ++k) {
              char h = i_ + k < s_.size() ? s_[i_ + k] : ' ';
              if (hexVal(h) < 0) {
                if (i_ + k >= s_.size()) {
                  return Fail(charError(' ', "in \\u hexadecimal character escape"));
                }
                return Fail(charError(h, "in \\u hexadecimal character escape"));
              }
            }
            int r = readHex4(s_, i_ + 1);
            // Moves to the last hex digit; the shared ++i_ below steps past it. From here the
            // digits of a following escape begin at i_ + 3.
            i_ += 4;
            char32_t rune = static_cast<char32_t>(r);
            if (r >= 0xD800 && r < 0xE000) {
              // A valid pair is consumed whole; anything else is U+FFFD and
              // the following escape is read on its own.
              int r2 = readHex4(s_, i_ + 3);
              if (r < 0xDC00 && r2 >= 0xDC00 && r2 < 0xE000) {
                rune = 0x10000 + ((char32_t(r) - 0xD800) << 10) + (char32_t(r2) - 0xDC00);
                i_ += 6;
              } else {
                rune = 0xFFFD;
              }
            }
            appendRune(*out, rune);
            break;
          }
          default:
            return Fail(charError(e, "in string escape code"));
        }
        ++i_;
        continue;
      }
      if (c < 0x80) {
        *out += char(c);
        ++i_;
        continue;
      }
      size_t w;
      char32_t r = decodeRune(s_, i_, &w);
      // Each bad byte becomes one U+FFFD, three bytes in the output; valid sequences are copied as
      // they are.
      if (r == 0xFFFD && w == 1) {
        appendRune(*out, 0xFFFD);
      } else {
        out->append(s_, i_, w);
      }
      i_ += w;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  std::shared_ptr<const std::string> doc_;
};

Result<Value> Parse(std::string_view text) { return Parser(text).Run(); }

// ---------------------------------------------------------------- Decoder

Decoder::Decoder(const Value& object, std::string path) : obj_(object), path_(std::move(path)) {
  // null passes without an error, like an object with no members.
  if (!obj_.IsObject() && !obj_.IsNull()) err_ = unmarshalError(Value::TypeName(obj_.type()), path_, "object");
}

Status Decoder::status() const {
  if (err_) return Fail(*err_);
  return {};
}

// The first error stays, so a chain of Get calls reports the earliest failure in call order.
void Decoder::SetError(Error e) {
  if (!err_) err_ = std::move(e);
}

bool Decoder::TypeError(std::string_view key, const Value& v, const char* kind) {
  SetError(unmarshalError(Value::TypeName(v.type()), fieldPath(path_, key), kind));
  return false;
}

// The standard decoder applies every key that names a field (exactly or by
// case folding) in document order, and null changes nothing; so the value in
// effect is the last non-null match.
const Value* Decoder::Find(std::string_view key) const {
  const Value* last = nullptr;
  const Value* lastNonNull = nullptr;
  for (const auto& [k, v] : obj_.Members()) {
    if (!keyMatches(k, key)) continue;
    last = &v;
    if (!v.IsNull()) lastNonNull = &v;
  }
  return lastNonNull ? lastNonNull : last;
}

namespace {

// Calls fn for each non-null member that names `key`, in document order, so
// that earlier members' errors are reported like the standard decoder does.
template <class Fn>
void eachMatch(const Value& obj, std::string_view key, Fn fn) {
  for (const auto& [k, v] : obj.Members()) {
    if (!v.IsNull() && keyMatches(k, key)) fn(v);
  }
}

// One integer field of type T: every matching member in turn, range-checked.
template <class T>
void getInteger(Decoder& d, const Value& obj, const std::string& path, std::string_view key, const char* kind,
                T& out) {
  eachMatch(obj, key, [&](const Value& v) {
    auto n = toInteger(v, fieldPath(path, key), kind, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    // The bounds are checked, so the cast loses nothing. A failing member leaves out as it was,
    // but a later duplicate can still set it: {"n":"x","n":3} gives 3 along with a recorded error.
    if (n) {
      out = static_cast<T>(*n);
    } else {
      d.SetError(n.error());
    }
  });
}

}  // namespace

// An absent or null member leaves out unchanged, so the caller's initial value serves as the
// default. The same holds for the other Get overloads.
Decoder& Decoder::Get(std::string_view key, std::string& out) {
  eachMatch(obj_, key, [&](const Value& v) {
    if (v.IsString()) {
      out = v.AsString();
    } else {
      TypeError(key, v, "string");
    }
  });
  return *this;
}

Decoder& Decoder::Get(std::string_view key, bool& out) {
  eachMatch(obj_, key, [&](const Value& v) {
    if (v.IsBool()) {
      out = v.AsBool();
    } else {
      TypeError(key, v, "bool");
    }
  });
  return *this;
}

Decoder& Decoder::Get(std::string_view key, int& out) {
  getInteger<int>(*this, obj_, path_, key, "int", out);
  return *this;
}

Decoder& Decoder::Get(std::string_view key, int64_t& out) {
  getInteger<int64_t>(*this, obj_, path_, key, "int64", out);
  return *this;
}

Decoder& Decoder::Get(std::string_view key, uint32_t& out) {
  getInteger<uint32_t>(*this, obj_, path_, key, "uint32", out);
  return *this;
}

Decoder& Decoder::Get(std::string_view key, double& out) {
  eachMatch(obj_, key, [&](const Value& v) {
    auto d = ToDouble(v, fieldPath(path_, key));
    if (d) {
      out = *d;
    } else {
      SetError(d.error());
    }
  });
  return *this;
}

Decoder& Decoder::Get(std::string_view key, float& out) {
  eachMatch(obj_, key, [&](const Value& v) {
    if (!v.IsNumber()) {
      TypeError(key, v, "float32");
      return;
    }
    // Rounded once, from the literal, to 32 bits.
    float f = strtof_l(v.AsString().c_str(), nullptr, cLocale());
    // Overflow gives infinity, as for 1e39. A value too small for a float becomes zero or a
    // subnormal and is accepted.
    if (std::isinf(f)) {
      SetError(unmarshalError("number " + v.AsString(), fieldPath(path_, key), "float32"));
      return;
    }
    out = f;
  });
  return *this;
}

Decoder& Decoder::Get(std::string_view key, std::vector<std::string>& out) {
  eachMatch(obj_, key, [&](const Value& v) {
    if (!v.IsArray()) {
      TypeError(key, v, "[]string");
      return;
    }
    // Built aside, so that a bad element leaves out untouched. A null element becomes an empty
    // string.
    std::vector<std::string> list;
    list.reserve(v.Items().size());
    for (const Value& item : v.Items()) {
      if (item.IsString()) {
        list.push_back(item.AsString());
      } else if (item.IsNull()) {
        list.emplace_back();
      } else {
        TypeError(key, item, "string");
        return;
      }
    }
    out = std::move(list);
  });
  return *this;
}

// Hands each matching member of type want to fn, which may therefore run several times for a
// repeated key. With Type::Null it never runs, since eachMatch skips nulls. An error from fn is
// recorded as it comes, with no path added.
Decoder& Decoder::With(std::string_view key, Value::Type want, const std::function<Status(const Value&)>& fn) {
  eachMatch(obj_, key, [&](const Value& v) {
    if (v.type() != want) {
      TypeError(key, v, Value::TypeName(want));
      return;
    }
    Status st = fn(v);
    if (!st) SetError(st.error());
  });
  return *this;
}

Result<int64_t> ToInt64(const Value& v, std::string_view what) {
  return toInteger(v, what, "int64", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
}

Result<double> ToDouble(const Value& v, std::string_view what) {
  if (!v.IsNumber()) return Fail(unmarshalError(Value::TypeName(v.type()), what, "float64"));
  double d = v.AsDouble();
  if (std::isinf(d)) return Fail(unmarshalError("number " + v.AsString(), what, "float64"));
  return d;
}

// ---------------------------------------------------------------- Writer

Writer::Writer(bool indent, std::string indentUnit) : indent_(indent), unit_(std::move(indentUnit)) {}

void Writer::Newline() {
  if (!indent_) return;
  out_ += '\n';
  for (size_t k = 0; k < stack_.size(); ++k) out_ += unit_;
}

// Each value-writing method calls this first. After a key there is nothing to do, as Key has
// placed the comma; an array element gets its comma and line break here, and a top-level value
// gets neither.
void Writer::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) out_ += ',';
  top.empty = false;
  Newline();
}

// Does the separator work for the whole member and sets afterKey_, so that BeforeValue adds no
// second comma. Without indenting, BeginObject, Key("a"), Int(1), Key("b"), Int(2), EndObject
// gives {"a":1,"b":2}.
Writer& Writer::Key(std::string_view k) {
  if (!stack_.empty()) {
    Level& top = stack_.back();
    if (!top.empty) out_ += ',';
    top.empty = false;
  }
  Newline();
  appendQuoted(out_, k);
  out_ += indent_ ? ": " : ":";
  afterKey_ = true;
  return *this;
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  stack_.push_back({true, true});
  return *this;
}

Writer& Writer::EndObject() {
  // empty must be read before the pop, and the pop must come before Newline, so that the brace
  // lands at the parent's depth. An empty object gets no line break and prints as {}.
  bool empty = stack_.empty() || stack_.back().empty;
  if (!stack_.empty()) stack_.pop_back();
  if (!empty) Newline();
  out_ += '}';
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  stack_.push_back({false, true});
  return *this;
}

Writer& Writer::EndArray() {
  bool empty = stack_.empty() || stack_.back().empty;
  if (!stack_.empty()) stack_.pop_back();
  if (!empty) Newline();
  out_ += ']';
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::Int(int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::Float(double v) {
  BeforeValue();
  if (!std::isfinite(v)) {
    // JSON has no spelling for NaN or infinity. The null keeps the text well formed, while bad_
    // makes Finish fail with the first such message.
    if (!bad_) bad_ = "json: unsupported value: " + nonFiniteText(v);
    out_ += "null";
    return *this;
  }
  out_ += FormatNumber(v);
  return *this;
}

// Passes the float itself to FormatNumber32: 0.1f prints as 0.1, where its widened double would
// print as 0.10000000149011612.
Writer& Writer::Float32(float v) {
  BeforeValue();
  if (!std::isfinite(v)) {
    if (!bad_) bad_ = "json: unsupported value: " + nonFiniteText(v);
    out_ += "null";
    return *this;
  }
  out_ += FormatNumber32(v);
  return *this;
}

Writer& Writer::String(std::string_view s) {
  BeforeValue();
  appendQuoted(out_, s);
  return *this;
}

Writer& Writer::RawValue(std::string_view json) {
  BeforeValue();
  if (json.empty()) {  // an absent raw member, like a nil raw message
    out_ += "null";
    return *this;
  }
  // Parsed only to validate. The output comes from the source text, so number spellings, key order
  // and duplicate keys survive.
  auto parsed = Parse(json);
  if (!parsed) {
    if (!bad_) bad_ = "json: error calling MarshalJSON for type json.RawMessage: " + parsed.error().Text();
    out_ += "null";
    return *this;
  }
  std::string compact = compactEscaped(json);
  if (indent_) {
    // BeforeValue pushes nothing, so the stack size is the depth of the line on which this value
    // starts.
    indentInto(out_, compact, unit_, static_cast<int>(stack_.size()));
  } else {
    out_ += compact;
  }
  return *this;
}

Result<std::string> Writer::Finish() const {
  // The writing methods return no errors themselves, so this is where a caller learns of them. A
  // recorded failure is reported ahead of an open container or a key without a value.
  if (bad_) return Fail(Error(*bad_));
  if (!stack_.empty() || afterKey_) return Fail(Error("json: unfinished document"));
  return out_;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s);
  return out;
}

std::string FormatNumber(double v) {
  double a = std::fabs(v);
  // 0.000001 stays plain and 1e-7 does not; 1e20 is written out in full and 1e21 is not.
  return formatFloat(v, a != 0 && (a < 1e-6 || a >= 1e21));
}

std::string FormatNumber32(float v) {
  float a = std::fabs(v);
  // The limits are floats as well: 1e-6f lies slightly below the double 1e-6, so comparing against
  // the double would switch it to exponent form.
  return formatFloat(v, a != 0 && (a < 1e-6f || a >= 1e21f));
}

// Expects valid JSON and does not check it. Strings are copied with their escapes unchanged.
std::string Indent(std::string_view compact, std::string_view unit) {
  std::string out;
  out.reserve(compact.size() * 2);
  indentInto(out, compact, unit, 0);
  return out;
}

}  // namespace cw::json
