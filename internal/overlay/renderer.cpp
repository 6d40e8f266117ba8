/*
 * Turns a list of display items into one pixel frame. Draw clears the canvas, paints the row or
 * the grid, then fades the result, and that order has to hold. The row takes its geometry from
 * computeLayout, once per frame, while the grid takes card sizes and grouping from the card-grid
 * helpers. Within a cell later layers cover earlier ones: icon, ring, band, name, score text, bar.
 * The canvas, path, groups and folded text are members refilled in place, so each must be used
 * before its next refill.
 */
#include "internal/overlay/renderer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "internal/overlay/renderer_internal.h"
#include "internal/draw/shapes.h"

namespace cw::overlay {
namespace {

constexpr draw::Color kWhite{255, 255, 255, 255};
constexpr draw::Color kBarTrack{255, 255, 255, 46};
constexpr draw::Color kRingBackground{255, 255, 255, 40};
constexpr draw::Color kPanel{12, 14, 18, 220};
constexpr draw::Color kGridLabel{130, 210, 255, 255};
constexpr int kBandAlpha = 175;
constexpr int kPanelRadius = 6;
constexpr int kMinRingIcon = 20;  // smaller icon squares get no ring

// [0, 1], with NaN as 0.
double clamp01(double v) { return v >= 1 ? 1 : v > 0 ? v : 0; }

// The offset of 1 + outer leaves a one-pixel margin: for outer 50 the centre is 51 and x runs from
// 1 to 101 in a square of 102.
draw::PointF ringPoint(double theta, int radius, int outer) {
  return draw::PointF{float(std::cos(theta) * radius + 1 + outer), float(std::sin(theta) * radius + 1 + outer)};
}

// One closed band over the angle span from 12 o'clock, clockwise on the
// screen: the outer edge forward, then the inner edge back over the same
// angles, which cuts out the hole.
void ringBand(draw::PathFill& p, int outer, int segments, double span) {
  int inner = std::max(1, outer - 3);
  auto theta = [&](int k) { return span * k / segments - std::numbers::pi / 2; };
  p.Begin();
  p.MoveTo(ringPoint(theta(0), outer, outer));
  for (int k = 1; k <= segments; k++) p.LineTo(ringPoint(theta(k), outer, outer));
  // Starting at k = segments joins the two edges at the arc's end. At a full turn both joining
  // edges coincide in opposite directions, so one contour still encloses a ring.
  for (int k = segments; k >= 0; k--) p.LineTo(ringPoint(theta(k), inner, outer));
}

}  // namespace

RenderOptions RenderOptions::withDefaults() const {
  RenderOptions o = *this;
  o.Width = std::max(o.Width, 8);
  o.Height = std::max(o.Height, 8);
  if (o.IconSize <= 0) o.IconSize = 64;
  o.Alpha = clamp01(o.Alpha);
  return o;
}

double fontSizeFor(int iconSize) { return std::clamp(0.2 * iconSize, 9.0, 28.0); }

// Needs n >= 1, since the cell width divides by n; drawRow returns early on an empty list.
layout computeLayout(const RenderOptions& opt, int n) {
  layout l;
  l.count = n;
  l.gap = std::clamp(n > 1 ? opt.IconSize / 12 : 0, 2, 12);
  // There is a gap on both sides of every cell, hence n + 1. Width 300 with three cards and gap 8
  // gives (300 - 32) / 3 = 89.
  l.cellWidth = std::max(std::min(std::max(opt.Width - (n + 1) * l.gap, n) / n, opt.IconSize), 4);
  l.fontSize = std::clamp(0.2 * l.cellWidth, 9.0, 28.0);
  l.lineHeight = std::max(11, int(1.3 * l.fontSize));
  l.cellHeight = std::max(6, opt.Height - 12);
  l.iconSize = std::min(l.cellHeight, l.cellWidth);
  l.left = std::max((opt.Width - n * l.cellWidth - (n - 1) * l.gap) / 2, 6);
  // On a very low canvas the icon moves up to fit: height 8 has a cell height of 6, so top is 8 -
  // 6 = 2.
  l.top = std::max(opt.Height < l.cellHeight + 6 ? opt.Height - l.cellHeight : 6, 0);
  // The extra 5 rows lie under the score line, whose own last 3 rows hold the bar.
  int band = (opt.ShowName ? l.lineHeight : 0) + (opt.ShowScore ? l.lineHeight + 5 : 0);
  l.textTop = std::max(l.top, l.top + l.iconSize - band);
  return l;
}

draw::Color scoreColor(double score) {
  double s = clamp01(score);
  if (s >= 0.9) return draw::Color{60, 232, 120, 255};
  if (s >= 0.8) return draw::Color{150, 230, 90, 255};
  if (s >= 0.7) return draw::Color{240, 210, 80, 255};
  return draw::Color{250, 160, 80, 255};
}

void scoreText(double score, char (&buf)[8]) { std::snprintf(buf, sizeof buf, "%.0f%%", clamp01(score) * 100); }

void ringBackgroundPath(draw::PathFill& p, int outer) { ringBand(p, outer, 64, 2 * std::numbers::pi); }

// A score of 0 spans no angle, so the arc has no area and just the background ring shows.
void ringArcPath(draw::PathFill& p, int outer, double score) {
  double s = clamp01(score);
  ringBand(p, outer, int(72 * s) + 8, 2 * std::numbers::pi * s);
}

// The later initialisers read the member face, because f is already moved from; this relies on
// face being declared before asciiOnly and fontName.
Renderer::Renderer(RenderOptions o, std::unique_ptr<draw::Face> f)
    : opt(o), face(std::move(f)), asciiOnly(face->ASCIIOnly()), fontName(face->Name()) {}
Renderer::Renderer(Renderer&&) noexcept = default;
Renderer& Renderer::operator=(Renderer&&) noexcept = default;
Renderer::~Renderer() = default;

Result<Renderer> NewRenderer(RenderOptions opt, std::span<const std::string> fontFiles) {
  opt = opt.withDefaults();
  // draw::loadUIFace falls back to the built-in face, so this cannot fail.
  return Renderer(opt, draw::loadUIFace(fontSizeFor(opt.IconSize), fontFiles));
}

void Renderer::SetAlpha(double a) { opt.Alpha = clamp01(a); }

const draw::Image& Renderer::Draw(const std::vector<DisplayItem>& cards) {
  draw::Reset(canvas, opt.Width, opt.Height);
  if (opt.CardLayout) drawGrid(cards);
  else drawRow(cards);
  // Fading the finished frame once keeps covered layers from showing through, as they would if
  // each were faded separately.
  draw::applyAlpha(canvas, opt.Alpha);
  return canvas;
}

void Renderer::text(std::string_view s, int x, int y, int w, int h, draw::Color c) {
  if (asciiOnly) {
    draw::asciiFold(s, folded);
    // From here s views the member folded, which must stay unchanged until the text is drawn.
    s = folded;
  }
  draw::drawCentered(canvas, face.get(), s, x, y, w, h, c);
}

void Renderer::drawRow(const std::vector<DisplayItem>& cards) {
  if (cards.empty()) return;
  const layout l = computeLayout(opt, int(cards.size()));
  for (int i = 0; i < l.count; i++) drawCell(l, l.place(i), l.top, cards[size_t(i)]);
}

void Renderer::drawCell(const layout& l, int x, int y, const DisplayItem& card) {
  const draw::Image& icon = icons.iconFor(card.ID, card.Icon.get(), l.iconSize);
  draw::DrawImageOver(canvas, x + (l.cellWidth - l.iconSize) / 2, y + (l.iconSize - icon.height) / 2, icon);
  if (opt.ShowScore && l.iconSize >= kMinRingIcon)
    drawScoreRing(x + l.cellWidth / 2, y + l.iconSize / 2, l.iconSize / 2 + 2, card.Score);
  if (!opt.ShowName && !opt.ShowScore) return;
  // textTop belongs to the first cell, so it is turned into an offset from this cell's y.
  int t = std::max(y + l.textTop - l.top, y);
  draw::drawGradientRect(canvas, x + 1, t, l.cellWidth - 1, y + l.iconSize - t, kBandAlpha);
  if (opt.ShowName) {
    text(card.Name, x, t, l.cellWidth, l.lineHeight, kWhite);
    t += l.lineHeight;
  }
  if (opt.ShowScore) {
    char buf[8];
    scoreText(card.Score, buf);
    text(buf, x, t, l.cellWidth, l.lineHeight, scoreColor(card.Score));
    drawScoreBar(x, t + l.lineHeight - 3, l.cellWidth, card.Score);
  }
}

void Renderer::drawGrid(const std::vector<DisplayItem>& cards) {
  const CardMetrics m = cardMetrics(opt.IconSize);
  groupCardsByGrid(cards, groups);
  int rows = 0;  // rows taken by the groups before
  for (size_t g = 0; g < groups.Groups(); g++) {
    const GridShape shape = groupShape(groups.Size(g));
    for (size_t j = 0; j < groups.Size(g); j++) {
      // Every group starts on a fresh row. With 8 columns, j = 19 lands in column 3 of the group's
      // third row.
      int col = int(j) % shape.Columns, row = rows + int(j) / shape.Columns;
      drawCard(m, m.Gap + 6 + col * (m.S + m.Gap), m.Gap + 6 + row * (m.S + m.Text + m.Gap),
               cards[groups.Cards[groups.Begin(g) + j]]);
    }
    rows += shape.Rows;
  }
}

void Renderer::drawCard(const CardMetrics& m, int x, int y, const DisplayItem& card) {
  const draw::Image& icon = icons.iconFor(card.ID, card.Icon.get(), m.S);
  draw::DrawImageOver(canvas, x + (m.S - icon.width) / 2, y + (m.S - icon.height) / 2, icon);
  draw::drawRoundRect(canvas, x, y + m.S, m.S, m.Text, kPanelRadius, kPanel);
  std::string_view label = card.Grid.empty() ? std::string_view(" ") : std::string_view(card.Grid);
  text(label, x, y + m.S, m.S, m.Text / 2, kGridLabel);
  text(card.Name, x, y + m.S + m.Text / 2, m.S, m.Text - m.Text / 2, kWhite);
}

void Renderer::drawScoreRing(int cx, int cy, int outer, double score) {
  if (outer < 6) return;
  double s = clamp01(score);
  // Matches the 1 + outer offset in ringPoint, so the path's centre falls on (cx, cy).
  int x = cx - outer - 1, y = cy - outer - 1, side = 2 * outer + 2;
  if (s < 0.999) {
    ringBackgroundPath(path, outer);
    path.Fill(canvas, x, y, side, side, kRingBackground);
  }
  ringArcPath(path, outer, s);
  path.Fill(canvas, x, y, side, side, scoreColor(s));
}

void Renderer::drawScoreBar(int x, int y, int w, double score) {
  if (w < 8) return;
  double s = clamp01(score);
  draw::drawRoundRect(canvas, x + 1, y, w - 2, 3, 1, kBarTrack);
  // At least one pixel is filled, even for a score of 0. A width of 96 at 0.5 fills int(47.5) = 47
  // of 94.
  draw::drawRoundRect(canvas, x + 1, y, std::max(1, int((w - 2) * s + 0.5)), 3, 1, scoreColor(s));
}

}  // namespace cw::overlay
