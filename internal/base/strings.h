// Text helpers over UTF-8: trimming with the full Unicode White_Space set
// (U+3000 included), code point counting and cutting, display width (East
// Asian wide and fullwidth characters count two), simple case folding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cw {

bool IsSpace(char32_t r);  // Unicode White_Space
std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);

// Decodes one code point at s[i]; invalid bytes decode as U+FFFD of width 1.
char32_t DecodeRune(std::string_view s, size_t i, size_t* width);
void AppendRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);
std::string ToValidUTF8(std::string_view s);  // invalid bytes -> U+FFFD
std::vector<char32_t> Runes(std::string_view s);

size_t RuneCount(std::string_view s);
// The first n code points of s (all of s when shorter).
std::string CutRunes(std::string_view s, size_t n);
// Columns on a terminal: wide/fullwidth characters 2, combining marks 0.
int DisplayWidth(std::string_view s);
int RuneWidth(char32_t r);
// The live console's narrower rule: 2 columns for the East Asian wide and
// fullwidth blocks only, 1 for every other code point, combining marks,
// controls and emoji included. The console's hit table is cut and padded
// by it, so it stays apart from RuneWidth.
int WideBlockWidth(char32_t r);
// Pads with spaces on the right (or left) to `width` code points / columns.
std::string PadRight(std::string_view s, size_t runes);
std::string PadLeft(std::string_view s, size_t runes);
std::string PadRightWidth(std::string_view s, int columns);
// Cuts to at most `columns` display columns.
std::string CutWidth(std::string_view s, int columns);

// Case: ASCII plus the simple Unicode mappings of Latin, Greek and Cyrillic.
char32_t ToLowerRune(char32_t r);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);  // ASCII only
bool EqualFold(std::string_view a, std::string_view b);
bool ContainsFold(std::string_view haystack, std::string_view needle);

std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::vector<std::string> Fields(std::string_view s);  // split on runs of white space
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
bool HasPrefix(std::string_view s, std::string_view p);
bool HasSuffix(std::string_view s, std::string_view p);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

}  // namespace cw
