// The frame as the window shows it: the row of cells (layout numbers,
// icons, band, score colours, bar and ring), the card grid, frame opacity,
// the face in use and the reused canvas. Pictures of typical frames are
// written under <build>/overlay-views for review.
#include "internal/overlay/renderer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "internal/overlay/renderer_internal.h"
#include "internal/draw/test_util.h"

namespace cw::overlay {
namespace {

using draw::testing::kCJKFont;
using draw::testing::px;
using draw::testing::saveView;
using draw::testing::solid;

constexpr draw::Color kClear{0, 0, 0, 0};
// These repeat the top and bottom colours of scoreColor as literals, so a change there shows up as
// a failure here.
constexpr draw::Color kHigh{60, 232, 120, 255};
constexpr draw::Color kLow{250, 160, 80, 255};

// With no files to try, the renderer uses the built-in face, so pixel results do not depend on the
// fonts of the machine.
const std::vector<std::string> kNoFonts;

// The window of the row for `slots` cards of the given size.
RenderOptions rowOptions(int slots = 3, int size = 96) {
  // The 12 extra pixels are a border of 6 on each side. The default of three slots at 96 gives the
  // 300 x 108 canvas that most of the numbers below assume.
  RenderOptions o;
  o.Width = slots * size + 12;
  o.Height = size + 12;
  o.IconSize = size;
  o.ShowName = true;
  o.ShowScore = true;
  return o;
}

// Renderer holds its face in a unique_ptr and cannot be copied, so it is moved out of the result.
Renderer renderer(RenderOptions o, std::span<const std::string> fonts = kNoFonts) {
  auto r = NewRenderer(o, fonts);
  if (!r) ADD_FAILURE() << r.error().Text();
  return std::move(*r);
}

// Left at their defaults, icon gives the grey placeholder disc and grid gives a card without a
// label.
DisplayItem card(std::string id, std::string name, double score, draw::ImagePtr icon = nullptr, std::string grid = "") {
  DisplayItem d;
  d.ID = std::move(id);
  d.Name = std::move(name);
  d.Score = score;
  d.Icon = std::move(icon);
  d.Grid = std::move(grid);
  return d;
}

draw::ImagePtr solidIcon(draw::Color c, int w = 96, int h = 96) { return std::make_shared<const draw::Image>(solid(w, h, c)); }
// An invisible icon instead of a null one: it keeps the placeholder away, so ring, band and text
// can be read over an empty canvas.
const draw::ImagePtr kClearIcon = solidIcon(kClear);

// A picture like a stored icon: a shaded disc on transparency.
draw::ImagePtr discIcon(draw::Color c) {
  auto img = std::make_shared<draw::Image>(128, 128);
  for (int y = 0; y < 128; y++)
    for (int x = 0; x < 128; x++) {
      // Distances are taken from pixel centres to the middle of the 128-pixel square.
      double dx = x + 0.5 - 64, dy = y + 0.5 - 64, d = std::sqrt(dx * dx + dy * dy);
      // One pixel of soft edge: full coverage up to a distance of 57.5, none from 58.5.
      double cov = std::clamp(58.5 - d, 0.0, 1.0);
      // Light falls from the upper left: dx + dy = -90 gives a shade of 1, the centre 0.775, and
      // +90 the darkest, 0.55.
      double shade = 0.55 + 0.45 * std::clamp(1 - (dx + dy + 90) / 180, 0.0, 1.0);
      uint8_t* p = img->at(x, y);
      // The colour is stored straight, not multiplied by the coverage that goes into p[3].
      p[0] = uint8_t(c.R * shade), p[1] = uint8_t(c.G * shade), p[2] = uint8_t(c.B * shade);
      p[3] = uint8_t(cov * 255);
      if (std::abs(dx) < 6 && std::abs(dy) < 30) p[0] = p[1] = p[2] = 250;  // a mark on it
    }
  return img;
}

// The frame pixel on the ring's middle radius at the clockwise angle from
// 12 o'clock, for the ring of a cell centred at (cx, cy) with outer radius R.
std::pair<int, int> ringPoint(int cx, int cy, int outer, double degrees) {
  // The ring is 3 pixels thick, so outer - 1.5 is its middle. Sine drives x and minus cosine
  // drives y because the angle starts at 12 o'clock, not at 3.
  double a = degrees * std::numbers::pi / 180, mid = outer - 1.5;
  double x = 1 + outer + std::sin(a) * mid, y = 1 + outer - std::cos(a) * mid;
  // Floor picks the pixel that contains the point. For centre 150, outer 50 and 90 degrees, x is
  // 51 + 48.5 = 99.5, which becomes column 99 + 99 = 198, just right of the icon.
  return {cx - outer - 1 + int(std::floor(x)), cy - outer - 1 + int(std::floor(y))};
}
draw::Color ringPixel(const draw::Image& img, int cx, int cy, int outer, double degrees) {
  auto [x, y] = ringPoint(cx, cy, outer, degrees);
  return px(img, x, y);
}

// The box is half-open and the match exact, so pixels blended with their surroundings do not
// count.
bool hasColorIn(const draw::Image& img, draw::Color c, int x0, int y0, int x1, int y1) {
  for (int y = y0; y < y1; y++)
    for (int x = x0; x < x1; x++)
      if (px(img, x, y) == c) return true;
  return false;
}

// Columns [first, last] holding pixels of colour c within rows [y0, y1).
std::pair<int, int> colorColumns(const draw::Image& img, draw::Color c, int y0, int y1) {
  // Both stay -1 when the colour is not found, which then fails a lower-bound check on the first
  // column.
  int lo = -1, hi = -1;
  for (int x = 0; x < img.width; x++)
    for (int y = y0; y < y1; y++)
      if (px(img, x, y) == c) {
        // Columns are visited left to right, so the first hit fixes lo and each later one moves
        // hi. One hit per column is enough, hence the break.
        if (lo < 0) lo = x;
        hi = x;
        break;
      }
  return {lo, hi};
}

TEST(RowLayout, Numbers) {
  struct Case {
    const char* what;
    RenderOptions opt;
    int n;
    layout want;  // fontSize checked apart
    double fontSize;
  };
  // Each variant changes one thing from the 300 x 108 window. The height of 30 leaves an icon of
  // 18 under a band of 53, so the band has to stop at the icon's top.
  RenderOptions nameOnly = rowOptions(), scoreOnly = rowOptions(), neither = rowOptions(), small = rowOptions();
  nameOnly.ShowScore = false;
  scoreOnly.ShowName = false;
  neither.ShowName = neither.ShowScore = false;
  small.Height = 30;
  // Goes through withDefaults first, as NewRenderer does: the canvas becomes 8 x 8 and the icon
  // size 64.
  RenderOptions tiny = RenderOptions{3, 3, 0, true, true, false, 1}.withDefaults();
  // Three cards traced: the font is 0.2 x 89 = 17.8 and the line int(23.14) = 23. The left edge is
  // (300 - 267 - 16) / 2 = 8. The band is 23 + 28 = 51, so the text starts at 6 + 89 - 51 = 44.
  const Case cases[] = {
      // count gap cellW cellH icon font line left top textTop
      {"one card", rowOptions(), 1, {1, 2, 96, 96, 96, 0, 24, 102, 6, 49}, 19.2},
      {"two cards", rowOptions(), 2, {2, 8, 96, 96, 96, 0, 24, 50, 6, 49}, 19.2},
      {"three cards", rowOptions(), 3, {3, 8, 89, 96, 89, 0, 23, 8, 6, 44}, 17.8},
      {"name only", nameOnly, 1, {1, 2, 96, 96, 96, 0, 24, 102, 6, 78}, 19.2},
      {"score only", scoreOnly, 1, {1, 2, 96, 96, 96, 0, 24, 102, 6, 73}, 19.2},
      {"no text", neither, 1, {1, 2, 96, 96, 96, 0, 24, 102, 6, 102}, 19.2},
      {"band taller than the icon", small, 1, {1, 2, 96, 18, 18, 0, 24, 102, 6, 6}, 19.2},
      {"smallest canvas", tiny, 1, {1, 2, 4, 6, 4, 0, 11, 6, 2, 2}, 9},
  };
  for (const Case& c : cases) {
    layout l = computeLayout(c.opt, c.n);
    EXPECT_EQ(l.count, c.want.count) << c.what;
    EXPECT_EQ(l.gap, c.want.gap) << c.what;
    EXPECT_EQ(l.cellWidth, c.want.cellWidth) << c.what;
    EXPECT_EQ(l.cellHeight, c.want.cellHeight) << c.what;
    EXPECT_EQ(l.iconSize, c.want.iconSize) << c.what;
    EXPECT_DOUBLE_EQ(l.fontSize, c.fontSize) << c.what;
    EXPECT_EQ(l.lineHeight, c.want.lineHeight) << c.what;
    EXPECT_EQ(l.left, c.want.left) << c.what;
    EXPECT_EQ(l.top, c.want.top) << c.what;
    EXPECT_EQ(l.textTop, c.want.textTop) << c.what;
  }
  EXPECT_DOUBLE_EQ(fontSizeFor(96), 19.2);
  // 0.2 x 20 is 4, raised to the lower limit; the next line gives 204.8, cut to the upper one.
  EXPECT_DOUBLE_EQ(fontSizeFor(20), 9);
  EXPECT_DOUBLE_EQ(fontSizeFor(1024), 28);
}

TEST(RowLayout, OptionDefaults) {
  // Every numeric field is out of range here, so each takes its own limit or default.
  RenderOptions o = RenderOptions{3, -1, 0, false, false, false, 4}.withDefaults();
  EXPECT_EQ(o.Width, 8);
  EXPECT_EQ(o.Height, 8);
  EXPECT_EQ(o.IconSize, 64);
  EXPECT_EQ(o.Alpha, 1);
  EXPECT_EQ((RenderOptions{3, 3, 0, false, false, false, -2}.withDefaults().Alpha), 0);
  // Passes raw options on purpose: NewRenderer has to apply the defaults itself for the canvas to
  // come out as 8 x 8.
  Renderer r = renderer(RenderOptions{3, 3, 0, false, false, false, 1});
  const draw::Image& img = r.Draw({card("a", "a", 1)});
  EXPECT_EQ(img.width, 8);
  EXPECT_EQ(img.height, 8);
}

TEST(RowCells, IconsSitInTheirCellsNewestRightMost) {
  RenderOptions o = rowOptions();
  // Without a score there is no ring, and without both texts no band, so nothing but the icons
  // touches the canvas.
  o.ShowName = o.ShowScore = false;
  Renderer r = renderer(o);
  const draw::Color red{220, 30, 30, 255}, green{30, 200, 60, 255}, blue{40, 70, 230, 255};

  const draw::Image& one = r.Draw({card("r", "", 0.9, solidIcon(red))});
  // The cell covers columns 102 to 197 and rows 6 to 101. Two opposite corners are probed, then
  // the nearest pixel beyond each side.
  EXPECT_EQ(px(one, 102, 6), red);
  EXPECT_EQ(px(one, 197, 101), red);
  EXPECT_EQ(px(one, 101, 6), kClear);
  EXPECT_EQ(px(one, 198, 6), kClear);
  EXPECT_EQ(px(one, 102, 5), kClear);
  EXPECT_EQ(px(one, 102, 102), kClear);

  // The frame is the renderer's own canvas, so from here on the earlier reference shows this
  // picture too.
  const draw::Image& three = r.Draw({card("r", "", 0.9, solidIcon(red)), card("g", "", 0.9, solidIcon(green)),
                               card("b", "", 0.9, solidIcon(blue))});
  // Cells of 89 at 8, 105 and 202.
  for (auto [x, c] : {std::pair{8, red}, {96, red}, {105, green}, {193, green}, {202, blue}, {290, blue}}) {
    EXPECT_EQ(px(three, x, 6), c) << x;
    EXPECT_EQ(px(three, x, 94), c) << x;
    EXPECT_EQ(px(three, x, 95), kClear) << x;
  }
  // These are the columns right next to the cells, on both sides: the 8-pixel gaps and the outer
  // border must stay empty.
  for (int x : {7, 97, 104, 194, 201, 291}) EXPECT_EQ(px(three, x, 50), kClear) << x;
}

TEST(RowCells, PlaceholderAndWideImages) {
  RenderOptions o = rowOptions();
  o.ShowName = o.ShowScore = false;
  Renderer r = renderer(o);
  const draw::Image& ph = r.Draw({card("none", "", 0.9)});
  // The disc's bytes are straight colour: premultiplied by an alpha of 200, the 90 would read 71.
  EXPECT_EQ(px(ph, 150, 54), (draw::Color{90, 96, 110, 200}));  // centre of the grey disc
  EXPECT_EQ(px(ph, 150, 8), (draw::Color{90, 96, 110, 200}));
  EXPECT_EQ(px(ph, 103, 7), kClear);                       // outside the disc

  // The longer side is fitted to the square and the proportions are kept: 100 x 96 / 200 = 48
  // rows.
  const draw::Image& wide = r.Draw({card("wide", "", 0.9, solidIcon(draw::Color{255, 255, 0, 255}, 200, 100))});
  EXPECT_EQ(px(wide, 150, 6 + 23), kClear);  // 96 x 48 at y = 24 of the square
  EXPECT_EQ(px(wide, 102, 6 + 24), (draw::Color{255, 255, 0, 255}));
  EXPECT_EQ(px(wide, 197, 6 + 71), (draw::Color{255, 255, 0, 255}));
  EXPECT_EQ(px(wide, 150, 6 + 72), kClear);
}

TEST(RowCells, BandCoversTheLowerIcon) {
  // Band height = line (24) + line + 5 (29) = 53, up from the icon's bottom.
  Renderer r = renderer(rowOptions());
  const draw::Image& img = r.Draw({card("a", "", 0.95, kClearIcon)});
  // Column 125 lies left of the score text and, in these rows, inside the ring, so the band alone
  // decides the pixel.
  EXPECT_EQ(px(img, 125, 48), kClear);
  EXPECT_EQ(px(img, 125, 49), (draw::Color{0, 0, 0, 49}));    // 0.28 x 175
  // The gradient reaches its full alpha of 175 on the icon's last row.
  EXPECT_EQ(px(img, 103, 101), (draw::Color{0, 0, 0, 175}));
  EXPECT_EQ(px(img, 197, 101), (draw::Color{0, 0, 0, 175}));
  EXPECT_EQ(px(img, 102, 101), kClear);                 // the band starts at x + 1
  EXPECT_EQ(px(img, 198, 101), kClear);
  // The ring's outer radius of 50 around row 54 reaches row 104, so it shows below the icon, whose
  // last row is 101.
  EXPECT_EQ(px(img, 150, 102).A == 0 || px(img, 150, 102) == kHigh, true);  // only the ring below

  RenderOptions nameOnly = rowOptions();
  nameOnly.ShowScore = false;
  Renderer rn = renderer(nameOnly);
  const draw::Image& n = rn.Draw({card("a", "", 0.95, kClearIcon)});
  // A single line of 24 puts the band's top at 6 + 96 - 24 = 78. The gradient begins at the same
  // alpha as in the taller band.
  EXPECT_EQ(px(n, 125, 77), kClear);
  EXPECT_EQ(px(n, 125, 78), (draw::Color{0, 0, 0, 49}));
}

TEST(RowCells, ScoreTextColourAndBar) {
  struct Case {
    double score;
    draw::Color colour;
    int textWidth;  // "95%", "100%" at 7 pixels a character
    int fill;       // round(94 x s)
  };
  // The fills follow int(94 x s + 0.5) after clamping: 0.85 gives int(80.4) = 80. The score of -1
  // is the exception to plain rounding, as it still gets one pixel.
  const Case cases[] = {
      {0.95, kHigh, 21, 89}, {0.85, {150, 230, 90, 255}, 21, 80}, {0.7, {240, 210, 80, 255}, 21, 66},
      {0.5, kLow, 21, 47},   {1.7, kHigh, 28, 94},                {-1, kLow, 14, 1},
  };
  // One renderer draws all the cases, so a colour left over from the previous frame would show up
  // as well.
  Renderer r = renderer(rowOptions());
  for (const Case& c : cases) {
    // The ring has the score's colour too, but the band is painted over it in the rows searched,
    // so an exact match finds the text alone.
    const draw::Image& img = r.Draw({card("a", "", c.score, kClearIcon)});
    // The score line is rows 73..97, its text box 13 rows from 78.
    auto [lo, hi] = colorColumns(img, c.colour, 78, 91);
    // The text is centred in the cell: for 21 pixels it starts at 102 + 75 / 2 = 139.
    int pen = 102 + (96 - c.textWidth) / 2;
    // Bounds rather than equality, because a glyph's ink need not reach the edges of its 7-pixel
    // box.
    EXPECT_GE(lo, pen) << c.score;
    EXPECT_LT(hi, pen + c.textWidth) << c.score;
    // The bar's middle row: the fill from x + 1, then the track.
    EXPECT_EQ(px(img, 103, 95), c.colour) << c.score;
    // The fill starts at column 103, so its last column is 102 + fill and the next one belongs to
    // the track.
    EXPECT_EQ(px(img, 102 + c.fill, 95), c.colour) << c.score;
    if (c.fill < 94) {
      draw::Color track = px(img, 103 + c.fill, 95);
      EXPECT_NE(track, c.colour) << c.score;
      // White track over the black band gives a neutral grey, so equal channels above zero tell it
      // from both the fill and the bare band.
      EXPECT_TRUE(track.R == track.G && track.G == track.B && track.R > 0) << c.score;
    }
    // The bar is 94 wide from column 103 and ends at 196, one column before the cell does.
    EXPECT_EQ(px(img, 197, 95).R, 0) << c.score;  // past the track: band only
  }
  char buf[8];
  // 0.125 and 0.875 are exact in binary, so 12.5 and 87.5 are true ties and go to the even digit:
  // 12 and 88. NaN counts as 0.
  for (auto [s, want] : {std::pair{0.95, "95%"}, {1.7, "100%"}, {-0.3, "0%"}, {0.125, "12%"}, {0.875, "88%"},
                         {std::nan(""), "0%"}}) {
    scoreText(s, buf);
    EXPECT_STREQ(buf, want) << s;
  }
  // A score above 1 is drawn exactly as 1.
  std::vector<uint8_t> one = r.Draw({card("a", "", 1.0, kClearIcon)}).pix;
  // The bytes in one are a copy; a reference would compare the canvas with itself.
  EXPECT_EQ(r.Draw({card("a", "", 1.7, kClearIcon)}).pix, one);
}

TEST(RowCells, RingArcAndBackground) {
  RenderOptions o = rowOptions();
  // Dropping the name lowers the band's top to row 73, which leaves more of the ring uncovered.
  o.ShowName = false;
  Renderer r = renderer(o);
  // The ring is composited premultiplied, so white at alpha 40 is stored as 40 in every channel,
  // unlike the straight bytes of the flat shapes.
  const draw::Color back{40, 40, 40, 40};  // (255, 255, 255, 40) over transparency
  struct Probe {
    double score, degrees;
    draw::Color want;
  };
  // An arc of 0.95 ends at 342 degrees, so 300 is still arc and 350 is background. Half a score
  // ends at 180, and a score of 0 leaves background everywhere.
  const Probe probes[] = {
      {0.95, 10, kHigh}, {0.95, 90, kHigh}, {0.95, 180, kHigh}, {0.95, 300, kHigh}, {0.95, 350, back},
      {1.0, 350, kHigh}, {0.5, 90, kLow},   {0.5, 270, back},   {0, 90, back},
  };
  for (const Probe& p : probes) {
    const draw::Image& img = r.Draw({card("a", "", p.score, kClearIcon)});
    // Centre and radius follow from the single cell: 102 + 48, 6 + 48 and 48 + 2.
    EXPECT_EQ(ringPixel(img, 150, 54, 50, p.degrees), p.want) << p.score << " at " << p.degrees;
  }
  // The full ring leaves no background anywhere on it (where the text band,
  // rows 73 on of the cell at 102..197, does not cover it).
  const draw::Image& full = r.Draw({card("a", "", 1.0, kClearIcon)});
  // Steps of 5 degrees include 0, where the arc's start and end meet, so a gap at that seam would
  // be noticed.
  for (int d = 0; d < 360; d += 5) {
    auto [x, y] = ringPoint(150, 54, 50, d);
    // Here the band darkens the ring, so its pixels no longer equal the pure colour.
    if (y >= 73 && x >= 103 && x <= 197) continue;
    EXPECT_EQ(px(full, x, y), kHigh) << d;
  }

  draw::PathFill p;
  ringArcPath(p, 50, 0.95);
  // The edges have one point more than they have segments, as both ends are included.
  EXPECT_EQ(p.Points(), 2u * (76 + 1));  // int(72 x 0.95) + 8 = 76 segments each way
  EXPECT_EQ(p.Contours(), 1u);
  // The same path object is refilled. The count is not added to the previous one because each ring
  // begins a new path.
  ringArcPath(p, 50, 1.0);
  EXPECT_EQ(p.Points(), 2u * (80 + 1));
  ringBackgroundPath(p, 50);
  EXPECT_EQ(p.Points(), 2u * 65);
}

TEST(RowCells, NoRingBelowTwentyPixels) {
  // The two heights lie on either side of the limit: 30 - 12 = 18 is below 20, and 32 - 12 = 20
  // just reaches it.
  for (auto [height, ring] : {std::pair{30, false}, {32, true}}) {
    RenderOptions o = rowOptions();
    o.Height = height;  // icon squares of 18 and 20
    o.ShowName = false;
    Renderer r = renderer(o);
    const draw::Image& img = r.Draw({card("a", "", 0.95, kClearIcon)});
    layout l = computeLayout(r.Options(), 1);
    // The same arithmetic as in drawCell. It gives radius 11 around row 15 or radius 12 around row
    // 16, so the probe reads row 5 in both cases, one above the icon.
    int outer = l.iconSize / 2 + 2, cy = l.top + l.iconSize / 2;
    // Just inside the ring's outer edge at 12 o'clock, above the icon square.
    EXPECT_EQ(px(img, 150, cy - outer + 1), ring ? kHigh : kClear) << height;
  }
}

TEST(RowCells, NamesAreCutToTheCell) {
  struct Case {
    int width;  // window width for one card; the cell is min(width - 4, 96)
    std::string name, shown;
  };
  // Glyphs of the built-in face are 7 wide, "…" included. So "a…" needs 14 pixels, which a cell of
  // 16 can hold and one of 15 cannot.
  const Case cases[] = {
      {300, "abcdefghijklmnopq", "abcdefghijkl…"},  // 94 pixels: 12 characters and "…"
      {300, "abcdefghijklm", "abcdefghijklm"},      // 91: fits
      {20, "abcdef", "a…"},                        // 14 of 16
      {19, "abcdef", "…"},                         // not even one character
      {300, "爆炸 boom", "?? boom"},                // the built-in face folds to ASCII
  };
  auto face = draw::BuiltinFace();
  for (const Case& c : cases) {
    RenderOptions o = rowOptions();
    o.Width = c.width;
    // Two renderers with equal options, because one canvas cannot hold both the expected and the
    // actual frame.
    Renderer a = renderer(o), b = renderer(o);
    EXPECT_TRUE(a.ASCIIOnly());
    // The frame with the name equals the frame without it plus the shown
    // text in the name box.
    draw::Image want = b.Draw({card("x", "", 0.9, kClearIcon)});
    layout l = computeLayout(b.Options(), 1);
    // Uses the box and colour that drawCell passes for the first cell's name. The text is already
    // in its shortened form, so no further cut is needed.
    draw::drawCentered(want, face.get(), c.shown, l.left, l.textTop, l.cellWidth, l.lineHeight, draw::Color{255, 255, 255, 255});
    // Comparing whole frames also catches ink outside the name box.
    EXPECT_EQ(a.Draw({card("x", c.name, 0.9, kClearIcon)}).pix, want.pix) << c.name << " in " << c.width;
  }
}

TEST(Renderer, FrameOpacityAppliesToTheWholeFrame) {
  // One card shows the placeholder, stored as straight colour, and the other an opaque icon, so
  // the fade is checked on both kinds of pixel.
  std::vector<DisplayItem> cards = {card("a", "Boom", 0.95), card("b", "Glass", 0.5, solidIcon({200, 0, 0, 255}))};
  Renderer r = renderer(rowOptions());
  const std::vector<uint8_t> full = r.Draw(cards).pix;
  // Changes the option only; the canvas keeps its bytes until the next Draw.
  r.SetAlpha(0.5);
  const draw::Image& half = r.Draw(cards);
  ASSERT_EQ(half.pix.size(), full.size());
  for (size_t i = 0; i < full.size(); i += 4) {
    // At 0.5 just an alpha of 0 counts as gone, since 1 x 0.5 is not below 0.5. Other pixels have
    // each byte halved and rounded, so 255 becomes 128.
    bool gone = full[i + 3] * 0.5 < 0.5;
    for (size_t k = 0; k < 4; k++)
      ASSERT_EQ(half.pix[i + k], gone ? 0 : int(full[i + k] * 0.5 + 0.5)) << "byte " << i + k;
  }
  // With two cards the first cell starts at column 50. Its placeholder colour of 90, 96, 110, 200
  // is halved in all four channels.
  EXPECT_EQ(px(half, 50 + 48, 6 + 10), (draw::Color{45, 48, 55, 100}));  // the first cell's placeholder, halved
  r.SetAlpha(3);
  // An opacity of 3 clamps to 1 and gives the first frame back, so the fade does not build up from
  // one Draw to the next.
  EXPECT_EQ(r.Draw(cards).pix, full);
  r.SetAlpha(-1);
  for (uint8_t b : r.Draw(cards).pix) ASSERT_EQ(b, 0);
}

TEST(Renderer, ReusesItsCanvas) {
  Renderer r = renderer(rowOptions());
  const draw::Image& first = r.Draw({card("a", "Boom", 0.95)});
  // Taken before the second Draw, so a reallocation there would change the address.
  const uint8_t* buf = first.pix.data();
  // An empty list still clears the canvas, because the reset comes before the row returns early.
  const draw::Image& second = r.Draw({});
  EXPECT_EQ(&second, &first);
  EXPECT_EQ(second.pix.data(), buf);
  ASSERT_EQ(second.pix.size(), size_t(300 * 108 * 4));
  for (uint8_t b : second.pix) ASSERT_EQ(b, 0);  // cleared: no cards, transparent
}

TEST(Renderer, FallsBackToTheBuiltinFace) {
  // The test depends on neither path giving a usable font.
  std::vector<std::string> missing = {"C:\\Windows\\Fonts\\msyh.ttc", "/nonexistent/font.ttc"};
  Renderer r = renderer(rowOptions(), missing);
  EXPECT_TRUE(r.ASCIIOnly());
  // The fallback shows in the name itself, which carries a note that just ASCII is supported.
  EXPECT_EQ(r.FontName(), "builtin-7x13（降级：仅 ASCII）");
  saveView("ascii-fallback", r.Draw({card("a", "爆炸 boom", 0.95, discIcon({230, 120, 40, 255})),
                                     card("b", "Glass 玻璃", 0.83, discIcon({80, 160, 240, 255})),
                                     card("c", "a very long name", 0.64)}));
}

TEST(Renderer, UsesTheFirstFontThatLoads) {
  REQUIRE_CJK_FONT();
  // The missing file comes first, so the loader has to go on to the next entry instead of giving
  // up.
  std::vector<std::string> files = {"/nonexistent/font.ttc", kCJKFont};
  Renderer r = renderer(rowOptions(), files);
  EXPECT_FALSE(r.ASCIIOnly());
  // The reported name is the file name without its directory.
  EXPECT_EQ(r.FontName(), "wqy-microhei.ttc");
}

TEST(Renderer, CJKNamesStayInsideTheirCells) {
  REQUIRE_CJK_FONT();
  std::vector<std::string> files = {kCJKFont};
  // The larger size goes past the font limit: 0.2 x 192 is 38.4 and becomes 28.
  for (int size : {96, 192}) {
    Renderer r = renderer(rowOptions(3, size), files);
    std::vector<DisplayItem> cards = {card("a", "爆炸", 0.95, discIcon({230, 120, 40, 255})),
                                      card("b", "玻璃碎裂声音很长的名字", 0.83, discIcon({80, 160, 240, 255})),
                                      card("c", "脚步 step", 0.62)};
    const draw::Image& img = r.Draw(cards);
    layout l = computeLayout(r.Options(), 3);
    const draw::Color white{255, 255, 255, 255};
    for (int i = 0; i < 3; i++) {
      int x = l.place(i);
      // The name line: white ink only inside its own cell, and some of it.
      bool any = false;
      // The scan covers the gaps on both sides of the cell as well, so text that runs over its
      // edge is found there.
      for (int y = l.textTop; y < l.textTop + l.lineHeight; y++)
        for (int xx = std::max(0, x - l.gap); xx < std::min(img.width, x + l.cellWidth + l.gap); xx++) {
          if (px(img, xx, y) != white) continue;
          any = true;
          EXPECT_GE(xx, x) << "cell " << i << " size " << size;
          EXPECT_LT(xx, x + l.cellWidth) << "cell " << i << " size " << size;
        }
      // Without this, a frame with no name at all would pass the two bounds checks.
      EXPECT_TRUE(any) << "cell " << i << " size " << size;
    }
    saveView("three-cards-" + std::to_string(size), img);
  }
  // The window is still three slots wide but the cell stays at 96, so the long name has to be cut
  // by the cell, not by the canvas.
  RenderOptions one = rowOptions();
  Renderer r = renderer(one, files);
  saveView("long-name-cut", r.Draw({card("a", "非常非常长的音效名字：远处的爆炸和玻璃碎裂", 0.91,
                                          discIcon({200, 80, 200, 255}))}));
}

TEST(CardGridLayout, GroupsByLabelInRowBlocks) {
  const draw::Color red{220, 30, 30, 255}, green{30, 200, 60, 255}, blue{40, 70, 230, 255}, yellow{240, 220, 40, 255};
  std::vector<DisplayItem> cards = {card("x#0", "a", 0.9, solidIcon(red), "1x1"),
                                    card("x#1", "b", 0.9, solidIcon(green), "2 × 2"),
                                    card("x#2", "c", 0.9, solidIcon(blue), "2x2"),
                                    card("x#3", "d", 0.9, solidIcon(yellow), "1X1")};
  // Spelling does not split a group: "2 × 2" joins "2x2" and "1X1" joins "1x1". Two groups of two
  // cards make two columns and two rows.
  GridShape shape = cardLayoutSize(cards);
  ASSERT_EQ(shape, (GridShape{2, 2}));
  config::Extent size = cardCanvasSize(96, shape.Columns, shape.Rows);
  // The width is 15 + 96 + 9 + 96 + 15 = 231 and the height 15 + 130 + 9 + 130 + 15 = 299. Both
  // text flags are on although the grid does not read them.
  RenderOptions o{int(size.Width), int(size.Height), 96, true, true, true, 1};
  Renderer r = renderer(o);
  const draw::Image& img = r.Draw(cards);
  ASSERT_EQ(img.width, 231);
  ASSERT_EQ(img.height, 299);
  // S = 96, g = 9, T = 34: cards at x = 15, 120 and y = 15, 154.
  EXPECT_EQ(px(img, 15 + 48, 15 + 48), red);
  // The last card in the list sits in the first row, beside the card that shares its label, so
  // cards are placed by group and not by list position.
  EXPECT_EQ(px(img, 120 + 48, 15 + 48), yellow);
  EXPECT_EQ(px(img, 15 + 48, 154 + 48), green);
  EXPECT_EQ(px(img, 120 + 48, 154 + 48), blue);
  EXPECT_EQ(px(img, 15, 15), red);
  EXPECT_EQ(px(img, 14, 15), kClear);
  EXPECT_EQ(px(img, 120 + 95, 15), yellow);
  EXPECT_EQ(px(img, 120 + 96, 15), kClear);  // 15 pixels of border follow
  // The panel under each picture, label above name, no score.
  const draw::Color panel{12, 14, 18, 220}, label{130, 210, 255, 255};
  for (auto [x, y] : {std::pair{15, 15}, {120, 15}, {15, 154}, {120, 154}}) {
    // Three pixels in from the left the panel is past its rounded corner; the value read is its
    // straight colour, untouched by text.
    EXPECT_EQ(px(img, x + 3, y + 96 + 8), panel);
    EXPECT_EQ(px(img, x, y + 96), kClear);  // rounded corner
    EXPECT_TRUE(hasColorIn(img, label, x, y + 96, x + 96, y + 96 + 17));
    // The text part of 34 is split into 17 and 17, and label ink must not reach the name's half.
    EXPECT_FALSE(hasColorIn(img, label, x, y + 96 + 17, x + 96, y + 96 + 34));
    EXPECT_TRUE(hasColorIn(img, draw::Color{255, 255, 255, 255}, x, y + 96 + 17, x + 96, y + 96 + 34));
    // The score of 0.9 would give this colour, so its absence shows that ShowScore has no effect
    // here.
    EXPECT_FALSE(hasColorIn(img, kHigh, x, y, x + 96, y + 130));
  }
}

TEST(CardGridLayout, EightCardsARowAndBlankLabels) {
  std::vector<DisplayItem> cards;
  // The red channel carries the card's index times 10, up to 190, so a pixel tells which card was
  // drawn there.
  for (int i = 0; i < 20; i++)
    cards.push_back(card("y#" + std::to_string(i), "n" + std::to_string(i), 0.9,
                         solidIcon(draw::Color{uint8_t(10 * i), 100, 200, 255}), ""));
  // Blank labels form a single group: 20 cards at 8 a row fill two rows and put 4 in the third.
  GridShape shape = cardLayoutSize(cards);
  ASSERT_EQ(shape, (GridShape{8, 3}));
  config::Extent size = cardCanvasSize(64, shape.Columns, shape.Rows);  // S = 64, g = 6, T = 34
  // ShowName is off, yet the names are expected below, since the grid draws them regardless.
  Renderer r = renderer(RenderOptions{int(size.Width), int(size.Height), 64, false, false, true, 1});
  const draw::Image& img = r.Draw(cards);
  // Reads the centre of a picture. The border is 6 + 6 = 12, the column step 64 + 6 = 70 and the
  // row step 64 + 34 + 6 = 104.
  auto at = [&](int col, int row) { return px(img, 12 + col * 70 + 32, 12 + row * 104 + 32); };
  EXPECT_EQ(at(7, 0).R, 70);    // card 7 ends the first row
  EXPECT_EQ(at(0, 1).R, 80);    // card 8 starts the second
  EXPECT_EQ(at(3, 2).R, 190);   // card 19 is the fourth of the third row
  EXPECT_EQ(at(4, 2), kClear);  // nothing after it
  // A blank label draws nothing in the panel's upper half, the name below.
  const draw::Color label{130, 210, 255, 255};
  EXPECT_FALSE(hasColorIn(img, label, 0, 0, img.width, img.height));
  // The first card's name stays in the lower half of its panel; the missing label does not move it
  // up.
  EXPECT_TRUE(hasColorIn(img, draw::Color{255, 255, 255, 255}, 12, 12 + 64 + 17, 12 + 64, 12 + 64 + 34));
}

TEST(CardGridLayout, PreviewView) {
  REQUIRE_CJK_FONT();
  std::vector<std::string> files = {kCJKFont};
  std::vector<DisplayItem> cards;
  // The spellings reduce to three groups of 1, 4 and 3 cards. Each takes one row and the widest
  // sets the columns, hence the 4 x 3 shape.
  const char* labels[] = {"1x1", "2x2", "2 × 2", "2x2", "3x1", "2X2", "3x1", "3x1"};
  const char* names[] = {"整体", "左上", "右上", "左下", "第一段", "右下", "第二段很长的名字", "第三段"};
  // Card 3 has no icon, so the saved picture includes a placeholder as well. The colour steps stay
  // within a byte: 60 + 175 = 235 and 200 - 105 = 95.
  for (int i = 0; i < 8; i++)
    cards.push_back(card("item#" + std::to_string(i), names[i], 0.9,
                         i == 3 ? nullptr : discIcon(draw::Color{uint8_t(60 + 25 * i), uint8_t(200 - 15 * i), 180, 255}),
                         labels[i]));
  GridShape shape = cardLayoutSize(cards);
  EXPECT_EQ(shape, (GridShape{4, 3}));
  config::Extent size = cardCanvasSize(96, shape.Columns, shape.Rows);
  Renderer r = renderer(RenderOptions{int(size.Width), int(size.Height), 96, true, true, true, 0.85}, files);
  saveView("preview-grid", r.Draw(cards));
}

}  // namespace
}  // namespace cw::overlay
