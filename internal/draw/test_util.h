// Helpers shared by the drawing, overlay and tray tests: pixel access, the CJK test font and
// pictures of frames for a person to look at.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "internal/base/testing.h"
#include "internal/draw/codec.h"
#include "internal/draw/canvas.h"

namespace cw::draw {

inline void PrintTo(const Color& c, std::ostream* os) {
  *os << "(" << +c.R << "," << +c.G << "," << +c.B << "," << +c.A << ")";
}

namespace testing {

// The font the test machines install (fonts-wqy-microhei).
inline const std::string kCJKFont = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";

#define REQUIRE_CJK_FONT()                                                                 \
  do {                                                                                     \
    if (!std::filesystem::exists(::cw::draw::testing::kCJKFont))                           \
      CW_SKIP_OR_FAIL("fonts-wqy-microhei is not installed");                              \
  } while (0)

inline Color px(const Image& img, int x, int y) {
  const uint8_t* p = img.at(x, y);
  return Color{p[0], p[1], p[2], p[3]};
}

inline Image solid(int w, int h, Color c) {
  Image img(w, h);
  for (size_t i = 0; i < img.pix.size(); i += 4) {
    img.pix[i] = c.R, img.pix[i + 1] = c.G, img.pix[i + 2] = c.B, img.pix[i + 3] = c.A;
  }
  return img;
}

// Writes the frame as the desktop would show it (over a dark backdrop,
// enlarged twice) to <build>/overlay-views/<name>.png, for review.
inline void saveView(const std::string& name, const Image& frame) {
  const Color backdrop{38, 44, 56, 255};
  Image out(frame.width * 2, frame.height * 2);
  for (int y = 0; y < out.height; y++)
    for (int x = 0; x < out.width; x++) {
      const uint8_t* s = frame.at(x / 2, y / 2);
      uint8_t* d = out.at(x, y);
      const uint8_t bg[3] = {backdrop.R, backdrop.G, backdrop.B};
      for (int c = 0; c < 3; c++) d[c] = uint8_t(std::min(255, s[c] + bg[c] * (255 - s[3]) / 255));
      d[3] = 255;
    }
  auto png = EncodePNG(out);
  ASSERT_TRUE(png.has_value());
  std::filesystem::path dir = std::filesystem::path(CW_BINARY_DIR) / "overlay-views";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / (name + ".png"), std::ios::binary) << *png;
}

}  // namespace testing
}  // namespace cw::draw
