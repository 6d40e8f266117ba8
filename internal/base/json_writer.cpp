// Writing: the Writer and the number, string and indentation forms.
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "internal/base/json.h"
#include "internal/base/json_internal.h"

namespace cw::json {
namespace {

// Unescaped text is copied in runs: start marks the first byte not yet written, and each escape
// flushes s from start to i before adding its own text. The append after the loop writes the last
// run, so a string that needs no escapes is copied in one piece.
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
        // Other control bytes and the three HTML characters take the long form, one kHex entry per
        // nibble: '<' is 0x3C and uses entries 3 and 12.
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
    // The width tells a malformed byte from a real U+FFFD in the text, which is three bytes long
    // and is copied unchanged.
    if (r == 0xFFFD && w == 1) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // JSON allows these two line separators inside strings, but older JavaScript does not. They
    // differ only in the low nibble, 8 or 9, which becomes the last digit.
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
  // Without a precision, to_chars gives the fewest digits that read back as the same F, so the
  // type matters: 0.1f yields the digit 1, while the same value widened to double needs many more.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view t(buf, res.ptr - buf);
  if (!t.empty() && t[0] == '-') t.remove_prefix(1);
  size_t e = t.find('e');
  digits->clear();
  // Dropping the point leaves bare digits: 1.25e+02 becomes "125" with exponent 2.
  for (char c : t.substr(0, e)) {
    if (c != '.') *digits += c;
  }
  *exp = std::atoi(std::string(t.substr(e + 1)).c_str());
}

template <class F>
std::string formatFloat(F v, bool expForm) {
  // Zero and negative zero compare equal, so only signbit can keep the sign.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string out;
  if (std::signbit(v)) out += '-';
  if (expForm) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
    std::string t(buf, res.ptr - buf);
    // e-07 -> e-7, as the standard JSON encoder does; e+21 stays.
    size_t n = t.size();
    // Matches only a two-digit negative exponent that starts with zero: 1e-07 loses its zero,
    // while 1e-10 and 1e-100 stay whole.
    if (n >= 4 && t[n - 4] == 'e' && t[n - 3] == '-' && t[n - 2] == '0') t.erase(n - 2, 1);
    return out + t;
  }
  std::string d;
  int e;
  shortestDigits(std::fabs(v), &d, &e);
  int n = static_cast<int>(d.size());
  int dp = e + 1;  // digits before the decimal point
  // Three places for the point. 0.00123 has digits 123 and dp -2, so two zeros follow "0.". 1200
  // has digits 12 and dp 4, so two zeros are added at the end. 12.5 has digits 125 and dp 2, so
  // the point falls inside.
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

// NaN is tested first because it fails every ordered comparison and would otherwise come out as
// "-Inf".
std::string nonFiniteText(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

// Rewrites valid JSON without white space outside strings and with the
// HTML-sensitive characters escaped, as the encoder treats embedded raw JSON.
std::string compactEscaped(std::string_view src) {
  // Works byte by byte and checks no syntax; RawValue parses the text before passing it here.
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
        // E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+2028 and U+2029. Clearing the low bit in
        // the test above matches both.
        out += "\\u202";
        out += kHex[static_cast<unsigned char>(src[i + 2]) & 0xF];
        i += 2;
      } else {
        out += c;
        // The byte after a backslash is copied along with it, so an escaped quote does not end the
        // string.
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
  // needIndent puts off the line break after an opening bracket until something follows it, which
  // keeps {} and [] on one line.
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
    // The first token inside a bracket pays the postponed break and raises the depth: [1,2] puts 1
    // and 2 on lines of their own, one unit deeper.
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
        // If the flag is still set the bracket was empty and depth was never raised, so it must
        // not be lowered.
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

}  // namespace

// ---------------------------------------------------------------- Writer

Writer::Writer(bool indent, std::string indentUnit) : indent_(indent), unit_(std::move(indentUnit)) {}

// Indents by the number of open levels, so callers must push or pop before calling it.
void Writer::Newline() {
  if (!indent_) return;
  out_ += '\n';
  for (size_t k = 0; k < stack_.size(); ++k) out_ += unit_;
}

// Every value writer calls this first. After a key the comma and line break are already out, so
// only the flag is cleared; a top-level value gets neither.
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

// Writes the separator itself and sets afterKey_, so that the value stays on the key's line and
// gets no second comma.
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
  // Must run before the push, so that the comma and the empty flag belong to the enclosing level.
  BeforeValue();
  out_ += '{';
  stack_.push_back({true, true});
  return *this;
}

// Emptiness is read before the pop. The line break comes after it, which aligns the closing brace
// with the line that opened the object.
Writer& Writer::EndObject() {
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
    // Only the first error is kept, for Finish to return. The null written in its place lets the
    // calls that follow carry on normally.
    if (!bad_) bad_ = "json: unsupported value: " + nonFiniteText(v);
    out_ += "null";
    return *this;
  }
  out_ += FormatNumber(v);
  return *this;
}

// Kept apart from Float so that the digits are the shortest for a float: 0.1f prints as 0.1, not
// 0.10000000149011612.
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
  // Parsing serves only as a check, since the compacting and indenting steps accept any bytes; the
  // output is made from the original text.
  auto parsed = Parse(json);
  if (!parsed) {
    if (!bad_) bad_ = "json: error calling MarshalJSON for type json.RawMessage: " + parsed.error().Text();
    out_ += "null";
    return *this;
  }
  std::string compact = compactEscaped(json);
  if (indent_) {
    // The open levels set the base depth, so the inner lines of the raw value line up with their
    // surroundings.
    indentInto(out_, compact, unit_, static_cast<int>(stack_.size()));
  } else {
    out_ += compact;
  }
  return *this;
}

// A recorded value error takes precedence over an unclosed level or a key without a value. The
// text is copied out, so the writer keeps its state.
Result<std::string> Writer::Finish() const {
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
  return formatFloat(v, a != 0 && (a < 1e-6 || a >= 1e21));
}

// The limits are floats too. 1e-6f lies slightly below the double 1e-6, so a comparison in double
// would turn 0.000001 into exponent form.
std::string FormatNumber32(float v) {
  float a = std::fabs(v);
  return formatFloat(v, a != 0 && (a < 1e-6f || a >= 1e21f));
}

// Does not validate its input. White space outside strings is dropped, so text that is already
// indented is laid out afresh.
std::string Indent(std::string_view compact, std::string_view unit) {
  std::string out;
  out.reserve(compact.size() * 2);
  indentInto(out, compact, unit, 0);
  return out;
}

}  // namespace cw::json
