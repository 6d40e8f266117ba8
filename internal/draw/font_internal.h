// What the font module's tests reach inside it: the font file lookup and
// the built-in face's glyph data.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cw::draw {

// The list of UIFontFiles looked up afresh.
std::vector<std::string> uiFontCandidates();
// The platform's font lookup (font_linux.cpp: fontconfig): the font files
// whose first face is scalable and covers every character of text, in the
// system's order of preference for a sans-serif face of language lang
// ("zh-cn": CJK faces first); each file once.
std::vector<std::string> systemFaces(std::string_view text, std::string_view lang);

inline constexpr int kBuiltinWidth = 7;
inline constexpr int kBuiltinHeight = 13;
inline constexpr int kBuiltinAscent = 11;  // rows above the baseline

struct BuiltinGlyph {
  char32_t Code = 0;
  // One byte per row, top first; bit 6 is the leftmost column.
  std::array<uint8_t, kBuiltinHeight> Rows{};
};

// Every glyph of the built-in face, in code order; the last one (U+FFFD)
// stands for every character the face lacks.
std::span<const BuiltinGlyph> builtinGlyphs();

}  // namespace cw::draw
