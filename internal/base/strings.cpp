/*
 * Handles UTF-8 text by code point: trimming, counting, cutting, padding, folding and splitting
 * step through the text with DecodeRune, moving on by the width it reports. That width is at least
 * 1 even for a malformed byte, so the loops end on any input, and U+FFFD with width 1 marks such a
 * byte. IsSpace, RuneWidth and ToLowerRune judge or map single code points for the functions on
 * whole strings. The trimming functions return views into the caller's text, which must outlive
 * them.
 */
#include "internal/base/strings.h"

#include <algorithm>

namespace cw {

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Malformed input uses up one byte, so decoding resumes at the very next one. As an example, E2 82
// AC gives 2<<12 | 2<<6 | 0x2C, which is U+20AC, with width 3.
char32_t DecodeRune(std::string_view s, size_t i, size_t* width) {
  auto bad = [&] {
    *width = 1;
    return char32_t(0xFFFD);
  };
  if (i >= s.size()) return bad();
  unsigned char c0 = s[i];
  if (c0 < 0x80) {
    *width = 1;
    return c0;
  }
  // Yields the six payload bits of a continuation byte, or -1 if the text ends first or the byte
  // has another form.
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) return -1;
    unsigned char c = s[i + k];
    return (c & 0xC0) == 0x80 ? (c & 0x3F) : -1;
  };
  // C0 and C1 are left out because they could only encode values below 0x80, which must take one
  // byte.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 < 0) return bad();
    *width = 2;
    return char32_t(((c0 & 0x1F) << 6) | c1);
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 < 0 || c2 < 0) return bad();
    char32_t r = char32_t(((c0 & 0x0F) << 12) | (c1 << 6) | c2);
    // Rejects values that fit in two bytes and the surrogate range, neither of which is valid in
    // UTF-8.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return bad();
    *width = 3;
    return r;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return bad();
    char32_t r = char32_t(((c0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3);
    if (r < 0x10000 || r > 0x10FFFF) return bad();
    *width = 4;
    return r;
  }
  return bad();
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values past the Unicode limit have no UTF-8 form, so the output stays valid
  // whatever r is.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(char(r));
  } else if (r < 0x800) {
    out.push_back(char(0xC0 | (r >> 6)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(char(0xE0 | (r >> 12)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (r >> 18)));
    out.push_back(char(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = DecodeRune(s, i, &w);
    if (r == 0xFFFD && w == 1) return false;
    i += w;
  }
  return true;
}

// Each malformed byte gets its own three-byte replacement, so the result can be longer than the
// input.
std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = DecodeRune(s, i, &w);
    if (r == 0xFFFD && w == 1) AppendRune(out, 0xFFFD);
    else out.append(s.substr(i, w));
    i += w;
  }
  return out;
}

std::vector<char32_t> Runes(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    size_t w;
    out.push_back(DecodeRune(s, i, &w));
    i += w;
  }
  return out;
}

std::string_view TrimLeftSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t w;
    char32_t r = DecodeRune(s, i, &w);
    if (!IsSpace(r)) break;
    i += w;
  }
  return s.substr(i);
}

std::string_view TrimRightSpace(std::string_view s) {
  // Walk forward remembering where the trailing run of white space began.
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = DecodeRune(s, i, &w);
    i += w;
    // i is already past r here, so end lands just after the last visible code point; text of white
    // space alone leaves it at 0.
    if (!IsSpace(r)) end = i;
  }
  return s.substr(0, end);
}

std::string_view TrimSpace(std::string_view s) { return TrimRightSpace(TrimLeftSpace(s)); }

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); n++) {
    size_t w;
    DecodeRune(s, i, &w);
    i += w;
  }
  return n;
}

// Cuts between code points, never inside one; text with n or fewer comes back whole.
std::string CutRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); k++) {
    size_t w;
    DecodeRune(s, i, &w);
    i += w;
  }
  return std::string(s.substr(0, i));
}

// Counts terminal-style columns: controls, combining marks and variation selectors take none, East
// Asian wide characters and many emoji take two.
int RuneWidth(char32_t r) {
  if (r == 0) return 0;
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return 0;
  if ((r >= 0x300 && r <= 0x36F) || (r >= 0x200B && r <= 0x200F) || (r >= 0xFE00 && r <= 0xFE0F) ||
      (r >= 0x20D0 && r <= 0x20FF))
    return 0;
  if ((r >= 0x1100 && r <= 0x115F) || (r >= 0x2E80 && r <= 0x303E) || (r >= 0x3041 && r <= 0x33FF) ||
      (r >= 0x3400 && r <= 0x4DBF) || (r >= 0x4E00 && r <= 0x9FFF) || (r >= 0xA000 && r <= 0xA4CF) ||
      (r >= 0xAC00 && r <= 0xD7A3) || (r >= 0xF900 && r <= 0xFAFF) || (r >= 0xFE30 && r <= 0xFE4F) ||
      (r >= 0xFF00 && r <= 0xFF60) || (r >= 0xFFE0 && r <= 0xFFE6) || (r >= 0x1F300 && r <= 0x1F64F) ||
      (r >= 0x1F900 && r <= 0x1F9FF) || (r >= 0x20000 && r <= 0x3FFFD))
    return 2;
  return 1;
}

// Coarser than RuneWidth: it never returns 0, so a combining mark counts 1, and so does an emoji
// at U+1F600.
int WideBlockWidth(char32_t r) {
  if ((r >= 0x1100 && r <= 0x115F) || (r >= 0x2E80 && r <= 0xA4CF) || (r >= 0xAC00 && r <= 0xD7A3) ||
      (r >= 0xF900 && r <= 0xFAFF) || (r >= 0xFE30 && r <= 0xFE6F) || (r >= 0xFF00 && r <= 0xFF60) ||
      (r >= 0xFFE0 && r <= 0xFFE6) || (r >= 0x20000 && r <= 0x3FFFD))
    return 2;
  return 1;
}

int DisplayWidth(std::string_view s) {
  int w = 0;
  for (size_t i = 0; i < s.size();) {
    size_t n;
    w += RuneWidth(DecodeRune(s, i, &n));
    i += n;
  }
  return w;
}

std::string PadRight(std::string_view s, size_t runes) {
  size_t n = RuneCount(s);
  std::string out(s);
  if (n < runes) out.append(runes - n, ' ');
  return out;
}

std::string PadLeft(std::string_view s, size_t runes) {
  size_t n = RuneCount(s);
  if (n >= runes) return std::string(s);
  return std::string(runes - n, ' ') + std::string(s);
}

// Pads by columns where PadRight counts code points: one wide ideograph padded to 4 gets two
// spaces here and three there.
std::string PadRightWidth(std::string_view s, int columns) {
  int w = DisplayWidth(s);
  std::string out(s);
  if (w < columns) out.append(size_t(columns - w), ' ');
  return out;
}

// A wide character that would cross the limit is dropped whole, so the result may be a column
// short. Zero-width marks right after the last fitting character are still kept.
std::string CutWidth(std::string_view s, int columns) {
  int w = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t n;
    int rw = RuneWidth(DecodeRune(s, i, &n));
    if (w + rw > columns) break;
    w += rw;
    i += n;
  }
  return std::string(s.substr(0, i));
}

char32_t ToLowerRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 32;
  if (r < 0x80) return r;
  // U+00D7 is the multiplication sign, which sits among the capitals but has no lower case.
  if ((r >= 0xC0 && r <= 0xDE && r != 0xD7)) return r + 32;
  if (r >= 0x100 && r <= 0x17F && r != 0x130 && r != 0x131 && r != 0x138 && r != 0x149 && r != 0x178) {
    // Capitals and small letters alternate here, but which parity is the capital changes by range:
    // U+0100 pairs with U+0101, U+0139 with U+013A.
    bool evenUpper = r < 0x139 || (r >= 0x14A && r <= 0x177);
    if (evenUpper ? (r % 2 == 0) : (r % 2 == 1)) return r + 1;
    return r;
  }
  if (r == 0x178) return 0xFF;
  if (r == 0x130) return 'i';  // dotted capital I
  if (r == 0x212A) return 'k';  // Kelvin sign
  if (r == 0x212B) return 0xE5;  // Angstrom sign
  if (r == 0x2126) return 0x3C9;  // Ohm sign
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 32;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  if (r >= 0xFF21 && r <= 0xFF3A) return r + 32;
  return r;
}

// Malformed bytes pass through unchanged. Lengths can shrink, as the three-byte Kelvin sign
// becomes k, so offsets in the result may not fit the source.
std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = DecodeRune(s, i, &w);
    if (r == 0xFFFD && w == 1) out.push_back(s[i]);
    else AppendRune(out, ToLowerRune(r));
    i += w;
  }
  return out;
}

// Changes ASCII letters only; the bytes of longer sequences lie outside a to z and stay intact.
std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  }
  return out;
}

// Keeps a position for each side because equal letters can differ in byte length.
bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t wa, wb;
    char32_t ra = DecodeRune(a, i, &wa), rb = DecodeRune(b, j, &wb);
    if (ra != rb && ToLowerRune(ra) != ToLowerRune(rb)) return false;
    i += wa;
    j += wb;
  }
  return i == a.size() && j == b.size();
}

bool ContainsFold(std::string_view haystack, std::string_view needle) {
  return ToLower(haystack).find(ToLower(needle)) != std::string::npos;
}

// With a separator, n matches give n+1 parts, empty ones included: ",a" gives "" and "a", and
// empty text gives one empty part. An empty separator splits into code points, and empty text then
// gives no parts.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      size_t w;
      DecodeRune(s, i, &w);
      out.emplace_back(s.substr(i, w));
      i += w;
    }
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + sep.size();
  }
}

// start is npos between fields, so runs of white space never produce empty entries.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t w;
    char32_t r = DecodeRune(s, i, &w);
    if (IsSpace(r)) {
      if (start != std::string_view::npos) out.emplace_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += w;
  }
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out.append(sep);
    out += parts[i];
  }
  return out;
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.starts_with(p); }
bool HasSuffix(std::string_view s, std::string_view p) { return s.ends_with(p); }

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty pattern would match without moving start, and the loop would never end.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(from, start);
    if (p == std::string_view::npos) break;
    out.append(s.substr(start, p - start));
    out.append(to);
    // Resumes after the match in the source, so inserted text is not searched again: replacing aa
    // with b in aaa gives ba.
    start = p + from.size();
  }
  out.append(s.substr(start));
  return out;
}

}  // namespace cw
