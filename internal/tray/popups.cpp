/*
 * Measures, places and paints the tray menu and tooltip as plain images. A style scaled by
 * styleFor goes with a face into layoutMenu or layoutTip, which fix the sizes and cut the texts;
 * drawMenu and drawTip then paint from that layout without measuring widths again. itemAt reads
 * the same rows that drawMenu painted, so a hit test agrees with the picture as long as both get
 * the same layout. Placement works on screen boxes alone, and no state is kept between calls.
 */
#include "internal/tray/popups.h"

#include <algorithm>
#include <cmath>

#include "internal/base/strings.h"
#include "internal/draw/path_fill.h"
#include "internal/draw/shapes.h"

namespace cw::tray {

namespace {

using draw::Color;

constexpr draw::Color kMenuBack{249, 249, 249, 255};
constexpr draw::Color kMenuBorder{160, 160, 160, 255};
constexpr draw::Color kHotBack{204, 228, 247, 255};
constexpr draw::Color kText{26, 26, 26, 255};
constexpr draw::Color kDisabledText{150, 150, 150, 255};
constexpr draw::Color kSeparator{215, 215, 215, 255};
constexpr draw::Color kTipBack{255, 255, 255, 255};
constexpr draw::Color kTipBorder{118, 118, 118, 255};

void fillRect(draw::Image& img, int x, int y, int w, int h, draw::Color c) { draw::drawRoundRect(img, x, y, w, h, 0, c); }

// The border colour fills everything and the back colour covers all but the outermost pixel. That
// one-pixel edge is the 1 and the 2 added in the layouts.
void frame(draw::Image& img, draw::Color back, draw::Color border) {
  fillRect(img, 0, 0, img.width, img.height, border);
  fillRect(img, 1, 1, img.width - 2, img.height - 2, back);
}

// The baseline that centres the face's line box in a row of height h at y.
int baselineIn(const draw::Face& f, int y, int h) {
  const int lineH = int(draw::RoundPx(f.Ascent() + f.Descent()));
  return y + (h - lineH) / 2 + int(draw::RoundPx(f.Ascent()));
}

// A tick in the gutter of a checked entry.
void drawCheck(draw::Image& img, int x, int y, int size, draw::Color c) {
  // The outline runs along the tick's upper edge and returns along the same three points moved
  // down by t, giving a stroke t high. At size 10, t is 1.5, since 1.4 is below the minimum.
  draw::PathFill pf;
  const float s = float(size), t = std::max(1.5f, s * 0.14f);
  auto P = [&](float fx, float fy) { return draw::PointF{fx * s, fy * s}; };
  pf.Begin();
  pf.MoveTo(P(0.10f, 0.52f));
  pf.LineTo(P(0.38f, 0.80f));
  pf.LineTo(P(0.92f, 0.24f));
  pf.LineTo(draw::PointF{0.92f * s, 0.24f * s + t});
  pf.LineTo(draw::PointF{0.38f * s, 0.80f * s + t});
  pf.LineTo(draw::PointF{0.10f * s, 0.52f * s + t});
  pf.Fill(img, x, y, size, size + int(t) + 1, c);
}

}  // namespace

namespace {

// The first position from want on of a length len that ends by hi, not
// before lo when it is longer than [lo, hi).
int fitInside(int want, int len, int lo, int hi) { return std::max(lo, std::min(want, hi - len)); }

// Squared distance to the nearest pixel of b, 0 inside it. Right() and Bottom() lie just outside,
// hence the + 1: x = 1920 is one pixel away from a box ending at 1920.
int64_t distance2(const screenBox& b, int x, int y) {
  const int64_t dx = x < b.X ? b.X - x : x >= b.Right() ? x - b.Right() + 1 : 0;
  const int64_t dy = y < b.Y ? b.Y - y : y >= b.Bottom() ? y - b.Bottom() + 1 : 0;
  return dx * dx + dy * dy;
}

}  // namespace

screenBox monitorAt(const std::vector<screenBox>& monitors, int x, int y, screenBox whole) {
  const screenBox* best = nullptr;
  for (const screenBox& m : monitors) {
    if (m.W <= 0 || m.H <= 0) continue;
    // The strict comparison keeps the earlier monitor on a tie. Boxes without area never get here,
    // so a list of nothing else also yields whole.
    if (!best || distance2(m, x, y) < distance2(*best, x, y)) best = &m;
    if (distance2(m, x, y) == 0) break;
  }
  return best ? *best : whole;
}

screenBox placeMenu(screenBox anchor, int w, int h, screenBox area) {
  int x = anchor.X, y = anchor.Bottom();
  // With a 185 x 184 menu at pointer (1800, 1070) on a 1920 x 1080 monitor, both edges overflow,
  // so it opens at (1615, 886).
  if (x + w > area.Right()) x = anchor.Right() - w;
  if (y + h > area.Bottom()) y = anchor.Y - h;
  return {fitInside(x, w, area.X, area.Right()), fitInside(y, h, area.Y, area.Bottom()), w, h};
}

screenBox placeTip(screenBox anchor, int centreX, int w, int h, int gap, screenBox area) {
  int y = anchor.Bottom() + gap;
  // The gap is kept on either side: an icon at y 1056, 24 high, with h 30 and gap 4 would end at
  // 1114 on a 1080 monitor, so y becomes 1022.
  if (y + h > area.Bottom()) y = anchor.Y - h - gap;
  return {fitInside(centreX - w / 2, w, area.X, area.Right()), fitInside(y, h, area.Y, area.Bottom()), w, h};
}

popupStyle styleFor(double scale) {
  scale = std::clamp(scale, 1.0, 4.0);
  // Each size is rounded by itself, halves upwards: at 1.5 a separator's 9 becomes 14.
  auto s = [&](int v) { return int(std::lround(v * scale)); };
  popupStyle d;
  // The values are matched by position, so their order must stay that of popupStyle's fields.
  return popupStyle{s(d.FontPx), s(d.RowH),     s(d.SeparatorH), s(d.Gutter), s(d.PadRight), s(d.PadY),
                    s(d.MinWidth), s(d.TipPadX), s(d.TipPadY),    s(d.TipLineH)};
}

menuLayout layoutMenu(draw::Face& face, const popupStyle& st, const std::vector<Item>& items, int maxWidth) {
  menuLayout lay;
  // What a row holds besides its label, with both borders: 28 + 24 + 2 = 54 at scale 1.
  const int chrome = st.Gutter + st.PadRight + 2;
  int widest = 0;
  for (auto& it : items) {
    if (!it.Separator) widest = std::max(widest, int(draw::RoundPx(face.Measure(it.Label))));
  }
  lay.Width = std::max(st.MinWidth, widest + chrome);
  // The cap wins over MinWidth but leaves at least one pixel for labels; a maxWidth of 0 or less
  // means no cap.
  if (maxWidth > 0) lay.Width = std::min(lay.Width, std::max(maxWidth, chrome + 1));
  const int labelW = lay.Width - chrome;
  int y = 1 + st.PadY;
  for (auto& it : items) {
    const int h = it.Separator ? st.SeparatorH : st.RowH;
    lay.Rows.push_back({y, h});
    // Separators get an empty label so that Rows and Labels share the items' indexes.
    lay.Labels.push_back(it.Separator ? std::string() : std::string(face.FitText(it.Label, labelW)));
    y += h;
  }
  lay.Height = y + st.PadY + 1;
  return lay;
}

void drawMenu(draw::Image& out, draw::Face& face, const popupStyle& st, const menuLayout& lay,
              const std::vector<Item>& items, int hot) {
  draw::Reset(out, lay.Width, lay.Height);
  frame(out, kMenuBack, kMenuBorder);
  for (size_t i = 0; i < items.size() && i < lay.Rows.size(); i++) {
    const Item& it = items[i];
    const rowBox& r = lay.Rows[i];
    if (it.Separator) {
      fillRect(out, st.Gutter / 2, r.Y + r.H / 2, lay.Width - st.Gutter / 2 - 6, 1, kSeparator);
      continue;
    }
    // The highlight goes down before the tick and the label, which would otherwise be covered.
    if (int(i) == hot && choosable(it)) fillRect(out, 3, r.Y, lay.Width - 6, r.H, kHotBack);
    const draw::Color c = it.Disabled ? kDisabledText : kText;
    if (it.Checked) {
      const int size = std::max(8, st.FontPx * 3 / 4);
      drawCheck(out, (st.Gutter - size) / 2, r.Y + (r.H - size) / 2 - 1, size, c);
    }
    face.Draw(out, st.Gutter, baselineIn(face, r.Y, r.H), lay.Labels[i], c);
  }
}

// Rows are half-open and touch, so a point falls in one at most; border and padding give -1.
// Separators and disabled entries are found too, so choosable has to be asked separately.
int itemAt(const menuLayout& lay, int x, int y) {
  if (x < 0 || x >= lay.Width) return -1;
  for (size_t i = 0; i < lay.Rows.size(); i++) {
    if (y >= lay.Rows[i].Y && y < lay.Rows[i].Y + lay.Rows[i].H) return int(i);
  }
  return -1;
}

// An ID of 0 also rules an item out.
bool choosable(const Item& it) { return !it.Separator && !it.Disabled && it.ID != 0; }

int nextChoosable(const std::vector<Item>& items, int from, int dir) {
  const int n = int(items.size());
  if (n == 0) return -1;
  int i = from;
  for (int step = 0; step < n; step++) {
    // A negative from starts on the first or last item itself. Otherwise the second % n brings a
    // negative remainder back: from 0 upwards with n = 4, -1 becomes 3. The n steps end on from
    // again, so a sole choosable item finds itself.
    i = from < 0 && step == 0 ? (dir > 0 ? 0 : n - 1) : ((i + dir) % n + n) % n;
    if (choosable(items[size_t(i)])) return i;
  }
  return -1;
}

tipLayout layoutTip(draw::Face& face, const popupStyle& st, std::string_view text, int maxWidth) {
  tipLayout lay;
  const int chrome = 2 * st.TipPadX + 2;
  for (auto& line : Split(text, "\n")) {
    std::string_view l = line;
    if (l.ends_with('\r')) l.remove_suffix(1);
    // When maxWidth leaves no room beyond the padding and border, the line is kept whole.
    lay.Lines.emplace_back(maxWidth > chrome ? face.FitText(l, maxWidth - chrome) : l);
  }
  int widest = 0;
  // Measured after the cut, so the width follows the text that is drawn.
  for (auto& l : lay.Lines) widest = std::max(widest, int(draw::RoundPx(face.Measure(l))));
  lay.Width = widest + chrome;
  lay.Height = int(lay.Lines.size()) * st.TipLineH + 2 * st.TipPadY + 2;
  return lay;
}

void drawTip(draw::Image& out, draw::Face& face, const popupStyle& st, const tipLayout& lay) {
  draw::Reset(out, lay.Width, lay.Height);
  frame(out, kTipBack, kTipBorder);
  for (size_t i = 0; i < lay.Lines.size(); i++) {
    const int y = 1 + st.TipPadY + int(i) * st.TipLineH;
    face.Draw(out, 1 + st.TipPadX, baselineIn(face, y, st.TipLineH), lay.Lines[i], kText);
  }
}

}  // namespace cw::tray
