/*
 * Computes the overlay window's rectangle from the settings and a list of displays.
 * ResolvePosition and ResolvePositionSized settle the window size first, then share place, which
 * either takes the manual coordinates at once or picks a display, scales the margin and hands the
 * work area to AnchorPosition. Failures travel back as a Result, which ResolvePosition turns into
 * a Placement that still carries the size. No state is kept between calls.
 */
#include "internal/config/geometry.h"

#include <cmath>
#include <limits>

#include "internal/base/format.h"

namespace cw::config {
namespace {

// Two's-complement arithmetic: the system's coordinates and the settings
// are not range-checked here, and an overflow must not be undefined.
int64_t add(int64_t a, int64_t b) { return int64_t(uint64_t(a) + uint64_t(b)); }
int64_t sub(int64_t a, int64_t b) { return int64_t(uint64_t(a) - uint64_t(b)); }
int64_t mul(int64_t a, int64_t b) { return int64_t(uint64_t(a) * uint64_t(b)); }

// Truncation toward zero, saturated at the int64 range (NaN gives 0).
int64_t truncSat(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is exact as a double while the int64 maximum is not, so the upper test must be >=; -2^63
  // itself fits, so the lower one is strict. Casting a double outside the range would be
  // undefined.
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return int64_t(v);
}

// A reported scale wins; otherwise the DPI decides, so 120 gives 1.25, and a DPI of 0 or less
// gives 1.
double marginFactor(const MonitorInfo& m) {
  if (m.Scale > 0) return m.Scale;
  double f = double(m.DPI) / 96.0;
  return f > 0 ? f : 1.0;
}

Result<Point> place(const std::vector<MonitorInfo>& displays, int64_t w, int64_t h, const OverlayConfig& cfg) {
  // Zero in both fields means no manual position, so (0, 0) cannot be asked for this way, while Y
  // = 5 alone gives (0, 5). Returning here lets manual coordinates work with an empty display list
  // or an unknown anchor.
  if (cfg.X != 0 || cfg.Y != 0) return Point{cfg.X, cfg.Y};
  if (displays.empty()) return Fail("没有可用的显示器信息，无法按锚点定位");
  MonitorInfo m = MonitorByIndex(displays, cfg.Monitor);
  // Adding 0.5 before the truncation rounds a positive margin half up: 10 at scale 1.25 is 12.5
  // and becomes 13.
  int64_t margin = truncSat(double(cfg.Margin) * marginFactor(m) + 0.5);
  Rect work = m.WorkRect();
  return AnchorPosition(cfg.Anchor, work.X, work.Y, work.Width, work.Height, w, h, margin);
}

}  // namespace

Rect MonitorInfo::FullRect() const { return Rect{X0, Y0, sub(X1, X0), sub(Y1, Y0)}; }
Rect MonitorInfo::WorkRect() const { return Rect{WX0, WY0, sub(WX1, WX0), sub(WY1, WY0)}; }

std::string MonitorInfo::String() const {
  Rect work = WorkRect();
  return Sprintf("#%d %s %dx%d @ (%d,%d) DPI %d (%.0f%%)%s", Index, Device, work.Width, work.Height, work.X,
                 work.Y, DPI, Scale * 100, Primary ? "（主显示器）" : "");
}

void MonitorInfo::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("index", Index).Field("device", Device).Field("dpi", DPI).Field("scale", Scale);
  w.Field("primary", Primary);
  if (Overlay) w.Field("overlay", true);
  w.EndObject();
}

Extent CanvasSize(const OverlayConfig& cfg) {
  int64_t s = cfg.Size > 0 ? cfg.Size : 96;
  int64_t m = cfg.MaxSimultaneous > 0 ? cfg.MaxSimultaneous : 1;
  return Extent{add(mul(m, s), 12), add(s, 12)};
}

MonitorInfo MonitorByIndex(const std::vector<MonitorInfo>& displays, int64_t index) {
  for (const auto& m : displays) {
    if (m.Index == index) return m;
  }
  if (index >= 0 && uint64_t(index) < displays.size()) return displays[size_t(index)];
  for (const auto& m : displays) {
    if (m.Primary) return m;
  }
  return displays.empty() ? MonitorInfo{} : displays.front();
}

Result<Point> AnchorPosition(std::string_view anchor, int64_t x0, int64_t y0, int64_t W, int64_t H, int64_t w,
                             int64_t h, int64_t margin) {
  auto canonical = NormalizeAnchor(anchor);
  if (!canonical) return Fail(Sprintf("overlay.anchor 取值非法: %q", anchor));
  const std::string& a = *canonical;
  // Integer halving rounds toward zero, so an oversized window is centred
  // with a negative offset rather than clamped.
  int64_t left = add(x0, sub(W, w) / 2);
  if (a == "top-left" || a == "middle-left" || a == "bottom-left") {
    left = add(x0, margin);
  } else if (a == "top-right" || a == "middle-right" || a == "bottom-right") {
    // The window's own width comes off too, since the result is its left edge: 0 + 1920 - 300 - 24
    // = 1596.
    left = sub(sub(add(x0, W), w), margin);
  }
  int64_t top = add(y0, sub(H, h) / 2);
  if (a == "top-left" || a == "top-center" || a == "top-right") {
    top = add(y0, margin);
  } else if (a == "bottom-left" || a == "bottom-center" || a == "bottom-right") {
    top = sub(sub(add(y0, H), h), margin);
  }
  return Point{left, top};
}

Placement ResolvePosition(const std::vector<MonitorInfo>& displays, const OverlayConfig& cfg) {
  Extent size = CanvasSize(cfg);
  auto p = place(displays, size.Width, size.Height, cfg);
  if (!p) return Placement{Rect{0, 0, size.Width, size.Height}, p.error()};
  return Placement{Rect{p->X, p->Y, size.Width, size.Height}, std::nullopt};
}

Result<Point> ResolvePositionSized(const std::vector<MonitorInfo>& displays, int64_t w, int64_t h,
                                   const OverlayConfig& cfg) {
  // One bad dimension discards both: 500 x -1 becomes the whole default size, not a window 500
  // wide.
  if (w <= 0 || h <= 0) {
    Extent size = CanvasSize(cfg);
    w = size.Width;
    h = size.Height;
  }
  return place(displays, w, h, cfg);
}

std::string DescribeAnchor(const OverlayConfig& cfg) {
  // An anchor that cannot be normalized is shown as the user wrote it, so this line never fails.
  std::string name = NormalizeAnchor(cfg.Anchor).value_or(cfg.Anchor);
  if (cfg.X != 0 || cfg.Y != 0) return Sprintf("手动坐标 (%d, %d)，锚点 %s 不生效", cfg.X, cfg.Y, name);
  return Sprintf("锚点 %s，边距 %d 像素（随显示器 DPI 缩放）", name, cfg.Margin);
}

}  // namespace cw::config
