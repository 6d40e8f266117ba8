#include "internal/tray/program_icon_art.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "internal/draw/path_fill.h"
#include "internal/draw/shapes.h"

namespace cw::tray {

namespace {

using draw::Color;
using draw::PointF;

constexpr draw::Color kTop{38, 186, 170, 255};     // teal
constexpr draw::Color kBottom{28, 92, 178, 255};   // deep blue
constexpr draw::Color kGlyph{255, 255, 255, 255};

uint8_t mix(uint8_t a, uint8_t b, double t) { return uint8_t(std::lround(a + (b - a) * t)); }

// A ring segment around c from angle -half to +half (radians, 0 pointing
// right), between radii r0 and r1, with round-ish ends from the polygon.
void arc(draw::PathFill& pf, draw::PointF c, float r0, float r1, float half) {
  constexpr int kSteps = 24;
  pf.Begin();
  for (int i = 0; i <= kSteps; i++) {
    const float a = -half + 2 * half * float(i) / kSteps;
    const draw::PointF p{c.X + r1 * std::cos(a), c.Y + r1 * std::sin(a)};
    if (i == 0) pf.MoveTo(p);
    else pf.LineTo(p);
  }
  for (int i = kSteps; i >= 0; i--) {
    const float a = -half + 2 * half * float(i) / kSteps;
    pf.LineTo(draw::PointF{c.X + r0 * std::cos(a), c.Y + r0 * std::sin(a)});
  }
}

void putU16(std::string& s, unsigned v) {
  s.push_back(char(v & 0xFF));
  s.push_back(char(v >> 8 & 0xFF));
}
void putU32(std::string& s, uint32_t v) {
  putU16(s, v & 0xFFFF);
  putU16(s, v >> 16);
}

}  // namespace

draw::Image drawProgramIcon(int size) {
  const float s = float(size);
  draw::Image img(size, size);
  // The tile: its coverage from the shape, its colour a top-to-bottom draw::blend.
  const int inset = size >= 32 ? 1 : 0;
  draw::drawRoundRect(img, inset, inset, size - 2 * inset, size - 2 * inset, int(std::lround(s * 0.22)),
                         draw::Color{255, 255, 255, 255});
  for (int y = 0; y < size; y++) {
    const double t = double(y) / std::max(1, size - 1);
    for (int x = 0; x < size; x++) {
      uint8_t* p = img.at(x, y);
      p[0] = mix(kTop.R, kBottom.R, t), p[1] = mix(kTop.G, kBottom.G, t), p[2] = mix(kTop.B, kBottom.B, t);
    }
  }

  // The glyph lies inside the opaque part of the tile, where straight and
  // premultiplied colours agree.
  const draw::PointF c{s * (size >= 32 ? 0.29f : 0.24f), s * 0.5f};
  const float stroke = std::max(1.6f, s * 0.085f);
  draw::drawCircle(img, int(std::lround(c.X)), int(std::lround(c.Y)),
                      std::max(2, int(std::lround(s * 0.1f))), kGlyph);
  draw::PathFill pf;
  const int waves = size >= 32 ? 3 : 2;
  const float gap = size >= 32 ? s * 0.155f : s * 0.21f;
  const float half = float(42.0 * std::numbers::pi / 180.0);
  for (int i = 0; i < waves; i++) {
    const float r0 = s * (size >= 32 ? 0.16f : 0.30f) + gap * float(i);
    arc(pf, c, r0, r0 + stroke, half);
    pf.Fill(img, 0, 0, size, size, kGlyph);
  }
  return img;
}

std::string buildICO(const std::vector<std::pair<int, std::string>>& pngs) {
  std::string out;
  putU16(out, 0);  // reserved
  putU16(out, 1);  // icon
  putU16(out, unsigned(pngs.size()));
  uint32_t off = uint32_t(6 + 16 * pngs.size());
  for (auto& [side, data] : pngs) {
    out.push_back(char(side >= 256 ? 0 : side));
    out.push_back(char(side >= 256 ? 0 : side));
    out.push_back(0);  // no palette
    out.push_back(0);
    putU16(out, 1);   // planes
    putU16(out, 32);  // bits per pixel
    putU32(out, uint32_t(data.size()));
    putU32(out, off);
    off += uint32_t(data.size());
  }
  for (auto& [side, data] : pngs) out += data;
  return out;
}

}  // namespace cw::tray
