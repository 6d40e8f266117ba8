// The built-in face's glyph data, for the face itself and its tests.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace cw::draw {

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
