/*
 * Resizes an image with a separable Catmull-Rom filter and composites it over a destination.
 * weights works out, per axis, which source pixels feed each destination pixel and how strongly.
 * The horizontal pass fills a temporary buffer of w columns by source rows, and the vertical pass
 * reads it and blends. Filtering runs on premultiplied values, while source and destination both
 * hold straight alpha.
 */
#include "internal/draw/scale.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace cw::draw {
namespace {

double catmullRom(double t) {
  t = std::fabs(t);
  if (t < 1) return (1.5 * t - 2.5) * t * t + 1;
  if (t < 2) return ((-0.5 * t + 2.5) * t - 4) * t + 2;
  return 0;
}

struct tap {
  int first = 0;
  std::vector<double> w;  // normalised weights for first, first + 1, ...
};

// Weights that map n source pixels onto m destination pixels. The kernel
// widens by the scale when shrinking; taps past the edges are dropped and
// the rest renormalised.
std::vector<tap> weights(int n, int m) {
  std::vector<tap> out(static_cast<size_t>(m));
  double scale = double(n) / double(m);
  double support = 2 * std::max(scale, 1.0);
  double stretch = std::max(scale, 1.0);
  for (int d = 0; d < m; d++) {
    // Pixel centres sit at half positions. For n = 4 and m = 2 the scale is 2, so pixel 0 is
    // centred at 1.0, and its support of 4 is cut to source pixels 0 to 3.
    double center = (d + 0.5) * scale;
    int lo = std::max(0, int(std::floor(center - support)));
    int hi = std::min(n - 1, int(std::ceil(center + support)));
    tap& t = out[size_t(d)];
    t.first = lo;
    double sum = 0;
    for (int i = lo; i <= hi; i++) {
      double k = catmullRom((i + 0.5 - center) / stretch);
      t.w.push_back(k);
      sum += k;
    }
    if (sum != 0)
      for (double& k : t.w) k /= sum;
  }
  return out;
}

}  // namespace

void ScaleCatmullRomOver(Image& dst, int x0, int y0, int w, int h, const Image& src) {
  if (w <= 0 || h <= 0 || src.width <= 0 || src.height <= 0) return;
  const int sw = src.width, sh = src.height;
  auto wx = weights(sw, w);
  auto wy = weights(sh, h);
  // Horizontal pass into premultiplied values in [0, 1].
  std::vector<double> tmp(size_t(w) * size_t(sh) * 4, 0.0);
  for (int y = 0; y < sh; y++) {
    for (int x = 0; x < w; x++) {
      const tap& t = wx[size_t(x)];
      double acc[4] = {0, 0, 0, 0};
      for (size_t k = 0; k < t.w.size(); k++) {
        const uint8_t* p = src.at(t.first + int(k), y);
        // Weighting colour by alpha keeps the hidden colour of transparent pixels from bleeding
        // into visible edges.
        double a = p[3] / 255.0;
        acc[0] += t.w[k] * (p[0] / 255.0) * a;
        acc[1] += t.w[k] * (p[1] / 255.0) * a;
        acc[2] += t.w[k] * (p[2] / 255.0) * a;
        acc[3] += t.w[k] * a;
      }
      std::memcpy(&tmp[(size_t(y) * size_t(w) + size_t(x)) * 4], acc, sizeof acc);
    }
  }
  // Vertical pass, clamp, then "over" the destination.
  for (int y = 0; y < h; y++) {
    int dy = y0 + y;
    if (dy < 0 || dy >= dst.height) continue;
    const tap& t = wy[size_t(y)];
    for (int x = 0; x < w; x++) {
      int dx = x0 + x;
      if (dx < 0 || dx >= dst.width) continue;
      double acc[4] = {0, 0, 0, 0};
      for (size_t k = 0; k < t.w.size(); k++) {
        const double* p = &tmp[(size_t(t.first + int(k)) * size_t(w) + size_t(x)) * 4];
        for (int c = 0; c < 4; c++) acc[c] += t.w[k] * p[c];
      }
      // The kernel's negative parts can push sums below 0 or above 1. Colour is capped at alpha,
      // since a premultiplied channel cannot exceed it.
      double a = std::clamp(acc[3], 0.0, 1.0);
      for (int c = 0; c < 3; c++) acc[c] = std::clamp(acc[c], 0.0, a);
      uint8_t* d = dst.at(dx, dy);
      double da = d[3] / 255.0;
      double outA = a + da * (1 - a);
      uint8_t res[4] = {0, 0, 0, 0};
      if (outA > 0) {
        for (int c = 0; c < 3; c++) {
          // The sum is premultiplied, so it is divided by the resulting alpha before storing.
          // Half-transparent red over opaque blue gives alpha 1 and 0.5 for both channels, stored
          // as 128.
          double pm = acc[c] + (d[c] / 255.0) * da * (1 - a);
          res[c] = uint8_t(std::lround(std::clamp(pm / outA, 0.0, 1.0) * 255.0));
        }
        res[3] = uint8_t(std::lround(outA * 255.0));
      }
      std::memcpy(d, res, 4);
    }
  }
}

}  // namespace cw::draw
