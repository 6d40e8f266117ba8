// Text for the overlay's pictures (cards, and the tray's own popup menu): a
// face chosen from a list of font files (the fixed Windows ones, then what
// fontconfig finds), measured and drawn by one rule, with a built-in 7 x 13
// ASCII face as the last resort.
//
// A FreeType face is read at p pixels (72 dpi, scale round(p x 64) in 26.6
// units) with full hinting, so every advance is whole pixels; the width of a
// text is the sum of its glyphs' advances plus the font's kerning, and Draw
// places the glyphs at exactly those positions.
//
// Threading: a Face is used by one thread at a time (it caches glyphs). The
// free functions may run on any thread with their own face.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/draw/canvas.h"

namespace cw::draw {

// Leads the font name of the built-in face.
inline constexpr std::string_view kBuiltinFaceName = "builtin-7x13";
// Follows it: the face draws ASCII only.
inline constexpr std::string_view kASCIIOnlyNote = "（降级：仅 ASCII）";

// Characters of the program's own texts (menu, balloons, card labels),
// which a user-interface face must cover.
inline constexpr std::string_view kUITextSample =
    "cobblewisp 0123456789%. 打开管理界面查看实时识别状态显示隐藏命中悬浮窗候选项目录程序数据退出";

// The font files tried by loadUIFace, in order: the Windows fonts first
// (where they exist), then the faces fontconfig finds for the program's
// texts; looked up once per process.
std::span<const std::string> UIFontFiles();

// One glyph as the text layer draws it.
struct Glyph {
  uint32_t Index = 0;     // the font's glyph index, for kerning
  int32_t Advance = 0;    // 26.6, whole pixels
  int Left = 0, Top = 0;  // bitmap corner from the pen: right, and up from the baseline
  int Width = 0, Height = 0;
  std::vector<uint8_t> Coverage;  // Width x Height, row-major, 0..255
};

class Face {
 public:
  virtual ~Face() = default;

  // The file's base name ("wqy-microhei.ttc"), or the built-in face's name
  // followed by kASCIIOnlyNote.
  const std::string& Name() const { return name_; }
  bool ASCIIOnly() const { return asciiOnly_; }
  int32_t Ascent() const { return ascent_; }    // 26.6, above the baseline
  int32_t Descent() const { return descent_; }  // 26.6, below the baseline

  // Advance of text in 26.6 units; invalid UTF-8 counts as U+FFFD.
  int64_t Measure(std::string_view text);
  // Draws text with the pen starting at (x, baseline), a uniform source of
  // colour c composited with premultiplied "over"; clipped to img.
  void Draw(Image& img, int x, int baseline, std::string_view text, Color c);

  // The fitString rule without a new string: text itself, or the cut text
  // in a buffer of the face, valid until the next FitText.
  std::string_view FitText(std::string_view text, int maxWidth);

 protected:
  Face(std::string name, bool asciiOnly, int32_t ascent, int32_t descent)
      : name_(std::move(name)), asciiOnly_(asciiOnly), ascent_(ascent), descent_(descent) {}

  virtual const Glyph& glyph(char32_t r) = 0;
  // Pair adjustment in 26.6 between two glyphs (by their Index).
  virtual int32_t kern(uint32_t left, uint32_t right) = 0;

 private:
  template <class F>
  int64_t walk(std::string_view text, int64_t pen, F&& f);

  std::string name_;
  bool asciiOnly_;
  int32_t ascent_, descent_;
  // FitText's buffers, kept so that fitting allocates nothing once warm.
  std::vector<int64_t> pens_;    // pen after each rune
  std::vector<size_t> ends_;     // byte end of each rune
  std::vector<uint32_t> index_;  // glyph index of each rune
  std::string fitted_;
};

// The first face of `files` that reads and parses (a collection gives its
// first font), at max(px, 6) pixels; the built-in face when none does.
// Never fails.
std::unique_ptr<Face> loadUIFace(double px, std::span<const std::string> files = UIFontFiles());
// The built-in 7 x 13 face: ASCII, "…" and a box for anything else.
std::unique_ptr<Face> BuiltinFace();

// 26.6 to whole pixels: (v + 32) >> 6.
inline int64_t RoundPx(int64_t v) { return (v + 32) >> 6; }

// Every byte below 0x80 is kept; any other byte becomes one "?" and is
// skipped with the continuation bytes its lead promises (never past the end).
std::string asciiFold(std::string_view text);
void asciiFold(std::string_view text, std::string& out);  // reuses out's buffer

// text when it fits maxWidth pixels (or maxWidth < 1, or text is empty);
// else the longest character prefix followed by "…" that fits; else "…".
std::string fitString(Face& face, std::string_view text, int maxWidth);

// text fitted to w - 2 pixels, centred in the box (x, y, w, h): the pen at
// x + (w - advance) / 2 (not left of x), the baseline at
// y + (h - round(ascent + descent)) / 2 + round(ascent). Nothing without a
// face, for empty text or for w <= 2.
void drawCentered(Image& img, Face* face, std::string_view text, int x, int y, int w, int h, Color c);

}  // namespace cw::draw
