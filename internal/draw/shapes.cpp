#include "internal/draw/shapes.h"

#include <algorithm>
#include <cmath>

namespace cw::draw {
namespace {

// Distance beyond the straight part of a rounded rectangle along one axis.
int cornerOffset(int j, int r, int w) {
  if (j < r) return r - j;
  if (j >= w - r) return j - (w - r) + 1;
  return 0;
}

// The coverage rule of the header, from the distance d beyond the edge curve.
double edgeCoverage(double d) {
  if (d >= 0.5) return 0;
  if (d > -0.5) return 0.5 - d;
  return 1;
}

}  // namespace

void drawRoundRect(Image& img, int x, int y, int w, int h, int r, Color c) {
  if (w <= 0 || h <= 0 || c.A == 0) return;
  r = std::max(r, 0);
  if (w < 2 * r) r = w / 2;
  if (h < 2 * r) r = h / 2;
  // Only rows and columns on the image matter.
  int i0 = std::max(0, -y), i1 = std::min(h, img.height - y);
  int j0 = std::max(0, -x), j1 = std::min(w, img.width - x);
  for (int i = i0; i < i1; i++) {
    int dy = cornerOffset(i, r, h);
    for (int j = j0; j < j1; j++) {
      int dx = cornerOffset(j, r, w);
      double cov = 1;
      if (dx > 0 && dy > 0) cov = edgeCoverage(std::sqrt(double(dx * dx + dy * dy)) - r);
      blend(img, x + j, y + i, c, cov);
    }
  }
}

void drawCircle(Image& img, int cx, int cy, int r, Color c) {
  if (r < 1) return;
  for (int y = std::max(cy - r, 0); y <= std::min(cy + r, img.height - 1); y++) {
    for (int x = std::max(cx - r, 0); x <= std::min(cx + r, img.width - 1); x++) {
      double dx = x - cx, dy = y - cy;
      blend(img, x, y, c, edgeCoverage(std::sqrt(dx * dx + dy * dy) - r));
    }
  }
}

void drawGradientRect(Image& img, int x, int y, int w, int h, int maxAlpha) {
  if (w <= 0 || h <= 0) return;
  for (int i = 0; i < h; i++) {
    int a = int((double(i) / std::max(h - 1, 1) * 0.72 + 0.28) * maxAlpha);
    if (a != 0) drawRoundRect(img, x, y + i, w, 1, 0, Color{0, 0, 0, uint8_t(std::clamp(a, 0, 255))});
  }
}

}  // namespace cw::draw
