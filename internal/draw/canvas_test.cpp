// Compositing and shapes: the straight-alpha blend, the premultiplied
// operators, frame opacity, the coverage rules of the shapes and the path
// rasteriser.
#include <gtest/gtest.h>

#include <cmath>

#include "internal/draw/canvas.h"
#include "internal/draw/path_fill.h"
#include "internal/draw/shapes.h"
#include "internal/draw/test_util.h"

namespace cw::draw {
namespace {

using testing::px;

void fill(Image& img, Color c) { img = testing::solid(img.width, img.height, c); }

// The coverage a rounded edge gives at distance d, as a stored alpha.
uint8_t alphaAt(double d, int colourAlpha) {
  double cov = d >= 0.5 ? 0 : d > -0.5 ? 0.5 - d : 1;
  return uint8_t(int(cov * colourAlpha + 0.5));
}

TEST(Blend, StraightOver) {
  Image img(4, 1);
  fill(img, Color{0, 0, 0, 0});
  blend(img, 0, 0, Color{90, 96, 110, 200}, 1);      // over transparent: colour kept
  blend(img, 1, 0, Color{90, 96, 110, 200}, 0.5);    // half coverage: half alpha
  blend(img, 2, 0, Color{90, 96, 110, 200}, 7);      // coverage above 1 counts as 1
  blend(img, 3, 0, Color{90, 96, 110, 200}, 0);      // none: nothing
  EXPECT_EQ(px(img, 0, 0), (Color{90, 96, 110, 200}));
  EXPECT_EQ(px(img, 1, 0), (Color{90, 96, 110, 100}));
  EXPECT_EQ(px(img, 2, 0), (Color{90, 96, 110, 200}));
  EXPECT_EQ(px(img, 3, 0), (Color{0, 0, 0, 0}));

  Image opaque(1, 1);
  fill(opaque, Color{0, 0, 0, 255});
  blend(opaque, 0, 0, Color{255, 255, 255, 255}, 0.5);  // (0 x 0.5 + 255 x 0.5) / 1, rounded
  EXPECT_EQ(px(opaque, 0, 0), (Color{128, 128, 128, 255}));

  Image half(1, 1);
  fill(half, Color{200, 0, 0, 128});
  blend(half, 0, 0, Color{0, 0, 200, 128}, 1);
  // d = a = 128/255: o = (1 - a) d + a; red = 200 d (1 - a) / o.
  double a = 128 / 255.0, o = (1 - a) * a + a;
  EXPECT_EQ(px(half, 0, 0), (Color{uint8_t(200 * a * (1 - a) / o + 0.5), 0, uint8_t(200 * a / o + 0.5),
                                   uint8_t(o * 255 + 0.5)}));

  // Outside the image: nothing, and no fault.
  blend(img, -1, 0, Color{255, 0, 0, 255}, 1);
  blend(img, 4, 0, Color{255, 0, 0, 255}, 1);
  blend(img, 0, 1, Color{255, 0, 0, 255}, 1);
}

TEST(Blend, PremultipliedOperators) {
  Image img(3, 1);
  fill(img, Color{0, 0, 0, 0});
  BlendCoverage(img, 0, 0, Color{255, 255, 255, 40}, 255);
  BlendCoverage(img, 1, 0, Color{60, 232, 120, 255}, 255);
  BlendCoverage(img, 2, 0, Color{255, 255, 255, 255}, 0);
  EXPECT_EQ(px(img, 0, 0), (Color{40, 40, 40, 40}));
  EXPECT_EQ(px(img, 1, 0), (Color{60, 232, 120, 255}));
  EXPECT_EQ(px(img, 2, 0), (Color{0, 0, 0, 0}));

  Image dst(4, 2);
  fill(dst, Color{0, 0, 255, 255});
  Image src(2, 1);
  src.at(0, 0)[0] = 64, src.at(0, 0)[3] = 128;  // premultiplied half red
  src.at(1, 0)[0] = 9, src.at(1, 0)[1] = 8, src.at(1, 0)[2] = 7, src.at(1, 0)[3] = 255;
  DrawImageOver(dst, 1, 1, src);
  EXPECT_EQ(px(dst, 1, 1), (Color{64, 0, 127, 255}));
  EXPECT_EQ(px(dst, 2, 1), (Color{9, 8, 7, 255}));
  EXPECT_EQ(px(dst, 0, 1), (Color{0, 0, 255, 255}));
  DrawImageOver(dst, 3, 0, src);  // clipped on the right
  DrawImageOver(dst, -1, 0, src);  // and on the left
  DrawImageOver(dst, 0, -1, src);  // all above the image
  EXPECT_EQ(px(dst, 3, 0), (Color{64, 0, 127, 255}));
  EXPECT_EQ(px(dst, 0, 0), (Color{9, 8, 7, 255}));
  EXPECT_EQ(px(dst, 1, 0), (Color{0, 0, 255, 255}));
}

TEST(Blend, FrameOpacity) {
  struct Case {
    double f;
    Color in, want;
  };
  const Case cases[] = {
      {0.5, {200, 100, 50, 255}, {100, 50, 25, 128}},  // every channel halved
      {0.5, {90, 96, 110, 1}, {45, 48, 55, 1}},        // A x f = 0.5 stays
      {0.4, {90, 96, 110, 1}, {0, 0, 0, 0}},           // A x f < 0.5: transparent
      {1, {1, 2, 3, 4}, {1, 2, 3, 4}},                 // 1: untouched
      {7, {1, 2, 3, 4}, {1, 2, 3, 4}},
      {-1, {200, 100, 50, 255}, {0, 0, 0, 0}},         // below 0 counts as 0
      {std::nan(""), {200, 100, 50, 255}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    Image img(1, 1);
    fill(img, c.in);
    applyAlpha(img, c.f);
    EXPECT_EQ(px(img, 0, 0), c.want) << "f " << c.f;
  }
}

TEST(Shapes, RoundRectCoverage) {
  Image img(20, 14);
  drawRoundRect(img, 2, 1, 14, 12, 6, Color{12, 14, 18, 220});
  // Corners follow the distance rule; the straight parts are solid.
  EXPECT_EQ(px(img, 2, 1).A, 0);                                   // d = 6 sqrt 2 - 6
  EXPECT_EQ(px(img, 4, 3).A, alphaAt(std::sqrt(32.0) - 6, 220));   // dx = dy = 4
  EXPECT_EQ(px(img, 2 + 11, 1 + 9).A, px(img, 4, 3).A);            // the opposite corner alike
  EXPECT_EQ(px(img, 9, 1), (Color{12, 14, 18, 220}));             // top edge, no corner
  EXPECT_EQ(px(img, 1, 5).A, 0);                                   // outside
  EXPECT_EQ(px(img, 16, 5).A, 0);

  Image small(4, 4);
  drawRoundRect(small, 0, 0, 3, 3, 5, Color{255, 0, 0, 255});  // r lowered to 3 / 2 = 1
  EXPECT_EQ(px(small, 0, 0).A, alphaAt(std::sqrt(2.0) - 1, 255));
  EXPECT_EQ(px(small, 1, 0).A, 255);

  Image plain(4, 4);
  drawRoundRect(plain, 1, 1, 2, 2, 0, Color{255, 0, 0, 255});
  EXPECT_EQ(px(plain, 1, 1), (Color{255, 0, 0, 255}));
  EXPECT_EQ(px(plain, 2, 2), (Color{255, 0, 0, 255}));
  EXPECT_EQ(px(plain, 3, 3).A, 0);

  Image none(4, 4);
  drawRoundRect(none, 0, 0, 0, 4, 1, Color{255, 0, 0, 255});
  drawRoundRect(none, 0, 0, 4, -1, 1, Color{255, 0, 0, 255});
  drawRoundRect(none, 0, 0, 4, 4, 1, Color{255, 0, 0, 0});
  drawRoundRect(none, -100, -100, 50, 50, 3, Color{255, 0, 0, 255});  // all off the image
  for (uint8_t b : none.pix) EXPECT_EQ(b, 0);
}

TEST(Shapes, CircleAndGradient) {
  Image img(30, 30);
  drawCircle(img, 15, 15, 10, Color{90, 96, 110, 200});
  EXPECT_EQ(px(img, 15, 15), (Color{90, 96, 110, 200}));
  EXPECT_EQ(px(img, 25, 15).A, alphaAt(0, 200));  // on the edge: half
  EXPECT_EQ(px(img, 15, 4).A, 0);                 // beyond the bounding square
  EXPECT_EQ(px(img, 23, 23).A, 0);                // d = 8 sqrt 2 - 10 >= 0.5
  Image tiny(4, 4);
  drawCircle(tiny, 2, 2, 0, Color{255, 0, 0, 255});
  for (uint8_t b : tiny.pix) EXPECT_EQ(b, 0);

  Image band(3, 53);
  drawGradientRect(band, 0, 0, 3, 53, 175);
  EXPECT_EQ(px(band, 1, 0), (Color{0, 0, 0, 49}));  // 0.28 x 175
  EXPECT_EQ(px(band, 1, 26), (Color{0, 0, 0, uint8_t((26 / 52.0 * 0.72 + 0.28) * 175)}));
  EXPECT_EQ(px(band, 1, 52), (Color{0, 0, 0, 175}));
  Image one(1, 1);
  drawGradientRect(one, 0, 0, 1, 1, 100);
  EXPECT_EQ(px(one, 0, 0).A, 28);
}

TEST(PathFill, FillsByWindingAndClips) {
  Image img(12, 12);
  PathFill p;
  // A square with a square hole traced the other way round.
  p.Begin();
  p.MoveTo({1, 1});
  p.LineTo({11, 1});
  p.LineTo({11, 11});
  p.LineTo({1, 11});
  p.MoveTo({4, 4});
  p.LineTo({4, 8});
  p.LineTo({8, 8});
  p.LineTo({8, 4});
  EXPECT_EQ(p.Contours(), 2u);
  ASSERT_TRUE(p.Fill(img, 0, 0, 12, 12, Color{255, 0, 0, 255}));
  EXPECT_EQ(px(img, 1, 1), (Color{255, 0, 0, 255}));
  EXPECT_EQ(px(img, 10, 10), (Color{255, 0, 0, 255}));
  EXPECT_EQ(px(img, 5, 5).A, 0);   // the hole
  EXPECT_EQ(px(img, 0, 5).A, 0);
  EXPECT_EQ(px(img, 11, 5).A, 0);

  // Half-covered pixels, and nothing outside the clip rectangle.
  Image clip(12, 12);
  p.Begin();
  p.MoveTo({0.5f, 0});
  p.LineTo({12, 0});
  p.LineTo({12, 12});
  p.LineTo({0.5f, 12});
  ASSERT_TRUE(p.Fill(clip, 2, 2, 4, 4, Color{0, 0, 255, 255}));
  EXPECT_NEAR(px(clip, 2, 3).A, 128, 2);
  EXPECT_EQ(px(clip, 3, 3).A, 255);
  EXPECT_EQ(px(clip, 5, 5).A, 255);
  EXPECT_EQ(px(clip, 6, 5).A, 0);
  EXPECT_EQ(px(clip, 5, 6).A, 0);
  EXPECT_EQ(px(clip, 1, 3).A, 0);
}

}  // namespace
}  // namespace cw::draw
