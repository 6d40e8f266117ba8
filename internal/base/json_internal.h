// Module-internal pieces that the JSON parser, writer and field decoder
// share.
#pragma once

#include <locale.h>

#include <cstddef>
#include <string_view>

namespace cw::json {

inline constexpr char kHex[] = "0123456789abcdef";

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One code point at s[i] with the rules of Go's utf8.DecodeRune: any invalid,
// overlong, surrogate or truncated sequence yields U+FFFD of width 1.
char32_t decodeRune(std::string_view s, size_t i, size_t* width);

// Key equality under the standard decoder's folding (see foldRune).
bool foldEqual(std::string_view a, std::string_view b);

// The "C" locale, so that numbers read the same under any process locale.
locale_t cLocale();

}  // namespace cw::json
