/*
 * Draws colours and images onto RGBA byte images, four bytes a pixel. Two conventions meet here:
 * blend reads and writes straight colour, dividing by the resulting alpha, while BlendCoverage,
 * DrawImageOver and applyAlpha work on colour already multiplied by alpha. Partly transparent
 * pixels made in one convention come out wrong in the other.
 */
#include "internal/draw/canvas.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace cw::draw {
namespace {

// The cast truncates, so adding 0.5 rounds: 127.5 becomes 128.
uint8_t clampByte(double v) { return uint8_t(std::clamp(int(v + 0.5), 0, 255)); }

// x * y / 255 rounded, for bytes.
inline uint32_t mul255(uint32_t x, uint32_t y) {
  uint32_t t = x * y + 128;
  return (t + (t >> 8)) >> 8;
}

}  // namespace

// A negative size counts as 0; every pixel ends up transparent.
void Reset(Image& img, int w, int h) {
  w = std::max(w, 0);
  h = std::max(h, 0);
  img.width = w;
  img.height = h;
  img.pix.assign(size_t(w) * size_t(h) * 4, 0);
}

void blend(Image& img, int x, int y, Color c, double cov) {
  if (x < 0 || y < 0 || x >= img.width || y >= img.height || cov <= 0) return;
  double a = std::min(cov, 1.0) * c.A / 255.0;
  if (a <= 0) return;
  uint8_t* p = img.at(x, y);
  double d = p[3] / 255.0;
  double o = (1 - a) * d + a;
  if (o <= 0) {
    std::memset(p, 0, 4);
    return;
  }
  const uint8_t src[3] = {c.R, c.G, c.B};
  // White at coverage 0.5 over a transparent pixel keeps colour 255 and gets alpha 128.
  for (int k = 0; k < 3; k++) p[k] = clampByte((p[k] * d * (1 - a) + src[k] * a) / o);
  p[3] = clampByte(o * 255);
}

// Has no bounds check, unlike blend: the caller must keep x and y inside.
void BlendCoverage(Image& img, int x, int y, Color c, uint8_t cov) {
  uint32_t sa = mul255(c.A, cov);
  if (sa == 0) return;
  uint8_t* p = img.at(x, y);
  uint32_t keep = 255 - sa;
  p[0] = uint8_t(mul255(c.R, sa) + mul255(p[0], keep));
  p[1] = uint8_t(mul255(c.G, sa) + mul255(p[1], keep));
  p[2] = uint8_t(mul255(c.B, sa) + mul255(p[2], keep));
  p[3] = uint8_t(sa + mul255(p[3], keep));
}

void DrawImageOver(Image& dst, int x, int y, const Image& src) {
  // With x = -3, drawing starts at column 0 from source column 3.
  int x0 = std::max(x, 0), y0 = std::max(y, 0);
  int x1 = std::min(x + src.width, dst.width), y1 = std::min(y + src.height, dst.height);
  for (int yy = y0; yy < y1; yy++) {
    const uint8_t* s = src.at(x0 - x, yy - y);
    uint8_t* d = dst.at(x0, yy);
    for (int xx = x0; xx < x1; xx++, s += 4, d += 4) {
      uint32_t sa = s[3];
      if (sa == 255) {
        std::memcpy(d, s, 4);
      } else if (sa != 0) {
        uint32_t keep = 255 - sa;
        // A straight-colour source (the placeholder) may exceed its alpha;
        // saturate rather than wrap.
        for (int k = 0; k < 4; k++) d[k] = uint8_t(std::min<uint32_t>(s[k] + mul255(d[k], keep), 255));
      }
    }
  }
}

void applyAlpha(Image& img, double f) {
  if (f >= 1) return;
  f = std::max(f, 0.0);
  // v * f rounded, for every byte value; A * f < 0.5 is exactly lut[A] == 0.
  std::array<uint8_t, 256> lut;
  for (int v = 0; v < 256; v++) lut[size_t(v)] = clampByte(v * f);
  uint8_t* p = img.pix.data();
  uint8_t* end = p + img.pix.size();
  for (; p < end; p += 4) {
    uint8_t a = lut[p[3]];
    // Alpha rounded to 0 clears the colour too, leaving no colour without alpha.
    if (a == 0) {
      std::memset(p, 0, 4);
      continue;
    }
    p[0] = lut[p[0]];
    p[1] = lut[p[1]];
    p[2] = lut[p[2]];
    p[3] = a;
  }
}

}  // namespace cw::draw
