/*
 * Opens font files through FreeType, with a built-in bitmap face as fallback, and measures, cuts
 * and draws text. loadUIFace picks the face, whose glyph and kern feed the shared walk; Measure,
 * Draw and FitText all take their pens from it, so measured and drawn positions agree.
 * drawCentered chains them: fit, measure the result, draw. Pens are in 26.6 units, 64 to the
 * pixel, and are rounded by RoundPx only when pixels are needed. Fitting changes buffers in the
 * face, and a FreeType face also fills a glyph cache.
 */
#include "internal/draw/font.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "internal/base/strings.h"
#include "internal/draw/font_internal.h"

namespace cw::draw {
namespace {

// This and kEllipsisRune must be the same character: FitText measures with the rune and appends
// the string.
constexpr std::string_view kEllipsis = "…";
constexpr char32_t kEllipsisRune = 0x2026;
constexpr size_t kMaxCachedGlyphs = 4096;

// The base name for both kinds of separator: the first candidates are
// Windows paths.
std::string baseName(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

struct libraryDeleter {
  void operator()(FT_Library lib) const { FT_Done_FreeType(lib); }
};
struct faceDeleter {
  void operator()(FT_Face face) const { FT_Done_Face(face); }
};
using libraryPtr = std::unique_ptr<std::remove_pointer_t<FT_Library>, libraryDeleter>;
using facePtr = std::unique_ptr<std::remove_pointer_t<FT_Face>, faceDeleter>;

// Each face owns its FreeType library, so two faces share no FreeType state. The base is
// initialised first and reads the metrics while the parameter still holds the face. FreeType's
// descender is negative below the baseline, hence the sign change.
class freeTypeFace final : public Face {
 public:
  // The face is declared after the library so that it is released first.
  freeTypeFace(std::string name, libraryPtr lib, facePtr face)
      : Face(std::move(name), false, int32_t(face->size->metrics.ascender),
             int32_t(-face->size->metrics.descender)),
        lib_(std::move(lib)),
        face_(std::move(face)),
        kerning_(FT_HAS_KERNING(face_.get())) {}

 protected:
  // The reference survives later insertions, as an unordered_map does not move its elements, but
  // it dies when the full cache is cleared.
  const Glyph& glyph(char32_t r) override {
    auto it = cache_.find(r);
    if (it != cache_.end()) return it->second;
    // Callers hold at most the glyph they asked for last, by value.
    if (cache_.size() >= kMaxCachedGlyphs) cache_.clear();
    return cache_.emplace(r, render(r)).first->second;
  }

  int32_t kern(uint32_t left, uint32_t right) override {
    // Index 0 is the font's missing glyph and takes part in no pair.
    if (!kerning_ || left == 0 || right == 0) return 0;
    FT_Vector v{};
    if (FT_Get_Kerning(face_.get(), left, right, FT_KERNING_DEFAULT, &v) != 0) return 0;
    return int32_t(v.x);
  }

 private:
  // A failure returns what is known so far: no advance when loading fails, an advance without
  // pixels when there is nothing to draw, as for a space. That result is cached too.
  Glyph render(char32_t r) {
    Glyph g;
    FT_Face f = face_.get();
    g.Index = FT_Get_Char_Index(f, FT_ULong(r));
    // Outlines only: embedded bitmap strikes would change the look by size.
    if (FT_Load_Glyph(f, g.Index, FT_LOAD_DEFAULT | FT_LOAD_NO_BITMAP) != 0) return g;
    FT_GlyphSlot slot = f->glyph;
    // Rounds to whole pixels: 550 (8.6 pixels) becomes 582, and clearing the low six bits leaves
    // 576, which is 9 pixels.
    g.Advance = int32_t((slot->advance.x + 32) & ~FT_Pos(63));
    if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) return g;
    const FT_Bitmap& bm = slot->bitmap;
    if (bm.pixel_mode != FT_PIXEL_MODE_GRAY || bm.width == 0 || bm.rows == 0) return g;
    g.Left = slot->bitmap_left;
    g.Top = slot->bitmap_top;
    g.Width = int(bm.width);
    g.Height = int(bm.rows);
    g.Coverage.resize(size_t(g.Width) * size_t(g.Height));
    for (int y = 0; y < g.Height; y++) {
      // Rows are copied one by one because pitch, the byte step between them, may include padding
      // that Coverage does not have.
      const unsigned char* row = bm.buffer + ptrdiff_t(y) * bm.pitch;
      std::copy(row, row + g.Width, g.Coverage.begin() + ptrdiff_t(y) * g.Width);
    }
    return g;
  }

  libraryPtr lib_;
  facePtr face_;
  bool kerning_;
  std::unordered_map<char32_t, Glyph> cache_;
};

// Expands all its bitmaps in the constructor, so a lookup is only a search. The table from
// builtinGlyphs must be in ascending order of Code, with the box last.
class builtinFaceImpl final : public Face {
 public:
  builtinFaceImpl()
      : Face(std::string(kBuiltinFaceName) + std::string(kASCIIOnlyNote), true, kBuiltinAscent * 64,
             (kBuiltinHeight - kBuiltinAscent) * 64) {
    auto src = builtinGlyphs();
    glyphs_.reserve(src.size());
    for (size_t i = 0; i < src.size(); i++) {
      Glyph g;
      g.Index = uint32_t(i + 1);
      g.Advance = kBuiltinWidth * 64;
      g.Top = kBuiltinAscent;
      g.Width = kBuiltinWidth;
      g.Height = kBuiltinHeight;
      g.Coverage.resize(size_t(kBuiltinWidth * kBuiltinHeight));
      // The leftmost pixel is the highest bit used: at width 7, x = 0 reads bit 6 and x = 6 reads
      // bit 0.
      for (int y = 0; y < kBuiltinHeight; y++)
        for (int x = 0; x < kBuiltinWidth; x++)
          g.Coverage[size_t(y * kBuiltinWidth + x)] = (src[i].Rows[size_t(y)] >> (kBuiltinWidth - 1 - x)) & 1 ? 255 : 0;
      glyphs_.push_back(std::move(g));
      codes_.push_back(src[i].Code);
    }
  }

 protected:
  const Glyph& glyph(char32_t r) override {
    auto it = std::lower_bound(codes_.begin(), codes_.end(), r);
    if (it == codes_.end() || *it != r) return glyphs_.back();  // the box
    return glyphs_[size_t(it - codes_.begin())];
  }
  int32_t kern(uint32_t, uint32_t) override { return 0; }

 private:
  std::vector<Glyph> glyphs_;
  std::vector<char32_t> codes_;
};

// Returns null on any failure, so that the caller can try the next file. Each raw handle goes to
// its owner at once, which releases it on the early returns.
std::unique_ptr<Face> parseFontFile(const std::string& path, double px) {
  FT_Library rawLib = nullptr;
  if (FT_Init_FreeType(&rawLib) != 0) return nullptr;
  libraryPtr lib(rawLib);
  FT_Face rawFace = nullptr;
  // Index 0 is a single font's face and a collection's first font alike.
  if (FT_New_Face(lib.get(), path.c_str(), 0, &rawFace) != 0) return nullptr;
  facePtr face(rawFace);
  if (!FT_IS_SCALABLE(face.get())) return nullptr;
  // A width of 0 means the same as the height, and at 72 dpi one point is one pixel: 13.5 pixels
  // are passed as 864.
  if (FT_Set_Char_Size(face.get(), 0, FT_F26Dot6(std::lround(px * 64)), 72, 72) != 0) return nullptr;
  return std::make_unique<freeTypeFace>(baseName(path), std::move(lib), std::move(face));
}

}  // namespace

std::vector<std::string> uiFontCandidates() {
  std::vector<std::string> files = {
      "C:\\Windows\\Fonts\\msyh.ttc",  "C:\\Windows\\Fonts\\msyh.ttf",   "C:\\Windows\\Fonts\\msyhbd.ttc",
      "C:\\Windows\\Fonts\\simhei.ttf", "C:\\Windows\\Fonts\\simsun.ttc", "C:\\Windows\\Fonts\\Deng.ttf",
  };
  for (auto& f : systemFaces(kUITextSample, "zh-cn")) files.push_back(std::move(f));
  return files;
}

std::span<const std::string> UIFontFiles() {
  // Initialised once even when threads race for it, and kept until exit, so the returned span
  // stays valid.
  static const std::vector<std::string> files = uiFontCandidates();
  return files;
}

std::unique_ptr<Face> loadUIFace(double px, std::span<const std::string> files) {
  // The built-in face has a single size and ignores px.
  px = std::max(px, 6.0);
  for (const std::string& f : files)
    if (auto face = parseFontFile(f, px)) return face;
  return BuiltinFace();
}

std::unique_ptr<Face> BuiltinFace() { return std::make_unique<builtinFaceImpl>(); }

// The one placement rule of measuring, drawing and fitting: glyph after
// glyph, the pair's kerning before each but the first, then its advance.
// f sees each glyph with its pen (26.6) and the byte end of its character.
template <class F>
int64_t Face::walk(std::string_view text, int64_t pen, F&& f) {
  // With advances of 512 and 448 and a kerning of -64, the pens are 0 and 448 and the result is
  // 896, or 14 pixels. f must not ask for another glyph, because g is read again after it.
  uint32_t prev = 0;
  for (size_t i = 0, w = 0; i < text.size(); i += w) {
    const Glyph& g = glyph(DecodeRune(text, i, &w));
    if (i > 0) pen += kern(prev, g.Index);
    f(g, pen, i + w);
    pen += g.Advance;
    prev = g.Index;
  }
  return pen;
}

int64_t Face::Measure(std::string_view text) {
  return walk(text, 0, [](const Glyph&, int64_t, size_t) {});
}

void Face::Draw(Image& img, int x, int baseline, std::string_view text, Color c) {
  walk(text, int64_t(x) * 64, [&](const Glyph& g, int64_t pen, size_t) {
    int gx = int(RoundPx(pen)) + g.Left, gy = baseline - g.Top;
    // BlendCoverage needs pixels inside the image, so the glyph's rows and columns are clipped
    // first. At gy = -3 drawing starts with row 3; a glyph wholly outside leaves an empty range.
    int r0 = std::max(0, -gy), r1 = std::min(g.Height, img.height - gy);
    int c0 = std::max(0, -gx), c1 = std::min(g.Width, img.width - gx);
    for (int r = r0; r < r1; r++) {
      const uint8_t* cov = &g.Coverage[size_t(r) * size_t(g.Width)];
      for (int k = c0; k < c1; k++)
        if (cov[k]) BlendCoverage(img, gx + k, gy + r, c, cov[k]);
    }
  });
}

std::string_view Face::FitText(std::string_view text, int maxWidth) {
  if (maxWidth < 1 || text.empty()) return text;
  // The pens after each character give the widths of every prefix + "…"
  // in one pass.
  pens_.clear();
  ends_.clear();
  index_.clear();
  int64_t pen = walk(text, 0, [&](const Glyph& g, int64_t at, size_t end) {
    pens_.push_back(at + g.Advance);
    ends_.push_back(end);
    index_.push_back(g.Index);
  });
  // The result here is the caller's own text, not a copy, so it lives only as long as that does.
  if (RoundPx(pen) <= maxWidth) return text;
  const Glyph& dots = glyph(kEllipsisRune);
  size_t keep = 0;
  // Tries the longest prefix first, leaving out the whole text, which is already too wide. The
  // text is not empty, so size() - 1 cannot wrap. If no prefix fits, keep stays 0 and "…" alone is
  // returned, even when it is wider than maxWidth.
  for (size_t n = pens_.size() - 1; n >= 1; n--) {
    // With pens of 640, 1280 and 1920, dots of 640, no kerning and a maxWidth of 25, two
    // characters need 30 pixels and one needs 20, so one is kept.
    int64_t width = pens_[n - 1] + kern(index_[n - 1], dots.Index) + dots.Advance;
    if (RoundPx(width) <= maxWidth) {
      keep = ends_[n - 1];
      break;
    }
  }
  fitted_.assign(text.substr(0, keep));
  fitted_ += kEllipsis;
  return fitted_;
}

void asciiFold(std::string_view text, std::string& out) {
  // out is emptied first, so text must not be a view into it.
  out.clear();
  for (size_t i = 0; i < text.size();) {
    auto b = uint8_t(text[i]);
    if (b < 0x80) {
      out.push_back(char(b));
      i++;
      continue;
    }
    out.push_back('?');
    // The bytes "C3 A9 21" give "?!". A stray continuation byte counts as one and gets its own
    // "?".
    size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    i += std::min(n, text.size() - i);
  }
}

std::string asciiFold(std::string_view text) {
  std::string out;
  asciiFold(text, out);
  return out;
}

std::string fitString(Face& face, std::string_view text, int maxWidth) {
  // The copy outlives the next FitText, which would overwrite the face's buffer.
  return std::string(face.FitText(text, maxWidth));
}

void drawCentered(Image& img, Face* face, std::string_view text, int x, int y, int w, int h, Color c) {
  // For w <= 2 the limit w - 2 would drop below 1, which FitText takes as no limit.
  if (!face || text.empty() || w <= 2) return;
  std::string_view s = face->FitText(text, w - 2);
  // s may point into the face's buffer; measuring and drawing leave that buffer alone.
  int64_t advance = RoundPx(face->Measure(s));
  // An advance of 61 in a width of 100 starts 19 pixels in. The max matters when a lone "…" is
  // wider than the box.
  int pen = std::max(x + int((w - advance) / 2), x);
  // With h = 30, an ascent of 928 and a descent of 240, the line is 18 pixels high, so the
  // baseline is y + 6 + 15.
  int baseline = y + int((h - RoundPx(int64_t(face->Ascent()) + face->Descent())) / 2) + int(RoundPx(face->Ascent()));
  face->Draw(img, pen, baseline, s, c);
}

}  // namespace cw::draw
