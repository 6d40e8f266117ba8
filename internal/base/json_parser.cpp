// Parsing: the document model (Value) and the parser.
#include <cstdlib>
#include <locale.h>
#include <memory>
#include <mutex>

#include "internal/base/json.h"
#include "internal/base/json_internal.h"

namespace cw::json {

// Turns JSON text into a tree of Values and answers lookups on that tree. Parse runs a Parser
// once: its main loop keeps open containers on an explicit stack, hands strings, numbers and
// literals to helpers that advance one shared index, and attaches each finished value to the
// container on top. Strings come out unescaped as valid UTF-8, while numbers stay as their
// literals until AsDouble converts them. Each container gets one of these records, a byte range in
// a shared copy of the document, and Raw cuts the text on first call; copies of a Value share the
// record, including its once flag.
struct Value::RawText {
  std::shared_ptr<const std::string> doc;
  size_t begin = 0;
  size_t end = 0;
  std::once_flag once;
  std::string text;
};

namespace {

// The most containers that may be open at once; opening one more fails. Parsing itself uses no
// call stack for nesting, but destroying or copying a Value still recurses through its children,
// so raising this also deepens that recursion.
constexpr int kMaxDepth = 10000;

// Encodes r as one to four UTF-8 bytes. Surrogates are not checked here, so callers must replace
// them first, as parseString does with U+FFFD.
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
        // The byte is treated as a code point of its own, so 0xE9 is printed as the two-byte UTF-8
        // form of U+00E9 and the error text stays valid UTF-8.
        appendRune(q, c);
      }
  }
  return q + "'";
}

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

}  // namespace

// One code point at s[i] with the rules of Go's utf8.DecodeRune: any invalid,
// overlong, surrogate or truncated sequence yields U+FFFD of width 1.
char32_t decodeRune(std::string_view s, size_t i, size_t* width) {
  // The caller must ensure i < s.size(), since the first byte is read without a check.
  // Continuation bytes are bounds-checked by cont before at reads them.
  auto b0 = static_cast<unsigned char>(s[i]);
  *width = 1;
  if (b0 < 0x80) return b0;
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    if (i + k >= s.size()) return false;
    auto b = static_cast<unsigned char>(s[i + k]);
    return b >= lo && b <= hi;
  };
  auto at = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  // Lead bytes 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII;
  // they fall through to the final U+FFFD.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return 0xFFFD;
    *width = 2;
    return (char32_t(b0 & 0x1F) << 6) | at(1);
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // The second byte carries the extra limits: after 0xE0 it starts at 0xA0 to shut out overlong
    // forms, after 0xED it ends at 0x9F to shut out surrogates. For example, E2 82 AC gives 0x2000
    // | 0x80 | 0x2C = U+20AC.
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return 0xFFFD;
    *width = 3;
    return (char32_t(b0 & 0x0F) << 12) | (at(1) << 6) | at(2);
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // After 0xF0 a second byte below 0x90 would be overlong, and after 0xF4 one above 0x8F would
    // pass U+10FFFF.
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return 0xFFFD;
    *width = 4;
    return (char32_t(b0 & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
  }
  return 0xFFFD;
}

// Walks both keys by code point with separate indexes, because characters that fold together can
// differ in width: the long s takes two bytes and matches a one-byte "s". Both keys must run out
// together, so a prefix does not match.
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

locale_t cLocale() {
  // Created on first use, with initialization that is thread-safe in C++, and kept for the life of
  // the process, so callers must not free it.
  static locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
  return loc;
}

// ---------------------------------------------------------------- Value

double Value::AsDouble() const {
  if (type_ != Type::Number) return 0;
  return strtod_l(s_.c_str(), nullptr, cLocale());
}

const std::string& Value::Raw() const {
  // Scalars, and a default-constructed Value, have no range record and return their own copy. The
  // reference returned for a container lives as long as some Value shares its record.
  if (!rawText_) return raw_;
  RawText& r = *rawText_;
  std::call_once(r.once, [&r] { r.text = r.doc->substr(r.begin, r.end - r.begin); });
  return r.text;
}

// Differs from Decoder::Find: an exact match beats a later case-insensitive one, and null members
// count. For {"a":1,"A":2}, looking up "a" gives 1 here but 2 through the Decoder. Among repeated
// exact keys the last is returned.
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

// These words appear in the Decoder's error texts, both for the type found and, in With, for the
// type wanted.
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
    // The containers' ranges point into this copy, so Raw works after the caller's text is gone.
    // The view s_ itself is needed only while Run executes.
    doc_ = std::make_shared<const std::string>(s_);
    struct Frame {
      Value v;
      size_t begin;
      // Holds the key of the member being read until its value is complete, since that value may
      // be a container that pushes further frames.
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
          // Setting this only for a non-empty object makes the next pass demand a quoted key. An
          // array goes straight to its first element.
          expectKey = c == '{';
          continue;
        }
        // The closing bracket must be consumed before closeFrame, which takes the current index as
        // the exclusive end of the raw text.
        ++i_;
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
          // After a comma another key or element is required, so trailing commas fail: in [1,] the
          // "]" reaches parseScalar and is refused as the beginning of a value.
          expectKey = object;
          haveValue = false;
        } else if (n == (object ? '}' : ']')) {
          ++i_;
          // The finished container becomes v and the loop goes round again to attach it to its
          // parent. It is moved out before the pop, which destroys the frame that top refers to.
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
    // Each container shares ownership of the whole document, so keeping even a small nested object
    // or array keeps all of the text in memory.
    out.rawText_->doc = doc_;
    out.rawText_->begin = begin;
    out.rawText_->end = i_;
    return out;
  }

  Status parseScalar(Value* v) {
    size_t begin = i_;
    char c = s_[i_];
    if (c == '"') {
      v->type_ = Value::Type::String;
      CW_TRY(parseString(&v->s_));
    } else if (c == '-' || isDigit(c)) {
      CW_TRY(parseNumber());
      v->type_ = Value::Type::Number;
      // The literal is kept unrounded, so integer decoding can read all 64-bit values exactly,
      // including those a double can't hold.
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
    // For a string this includes the quotes and the original escapes, unlike s_, which holds the
    // decoded text.
    v->raw_ = std::string(s_.substr(begin, i_ - begin));
    return {};
  }

  Status parseNumber() {
    if (s_[i_] == '-') {
      ++i_;
      char c = peekOrSpace();
      if (!isDigit(c)) return Fail(charError(c, "in numeric literal"));
    }
    // A leading zero ends the integer part. In 01 the number is just 0, and the caller then
    // rejects the "1" as an unexpected character after the value.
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

  // Reads four hex digits at i, but only if a backslash and "u" stand just before them; otherwise
  // gives -1. That lets the caller probe for a second escape without consuming it. i must be at
  // least 2.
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
            // Checking each digit first lets the error name the offending character, and it means
            // the readHex4 call below can't fail.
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
      // Width 1 marks a bad byte, which is replaced and skipped alone. A genuine U+FFFD in the
      // input has width 3 and is copied like other characters.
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

}  // namespace cw::json
