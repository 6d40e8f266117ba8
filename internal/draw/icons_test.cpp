// Card icons: PNG decoding, fitting into the square, the placeholder and
// the table of scaled squares.
#include "internal/draw/icons.h"

#include <gtest/gtest.h>

#include "internal/draw/codec.h"
#include "internal/draw/test_util.h"

namespace cw::draw {
namespace {

using testing::px;
using testing::solid;

TEST(DecodeIconPNG, RoundTripsStraightAlpha) {
  Image src(3, 2);
  // The third pixel has colour but zero alpha, and others have very low alpha. A round trip
  // through premultiplied values would lose their colour, so equal bytes show that alpha stays
  // straight.
  const uint8_t bytes[] = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 10, 20, 30, 40, 1, 2, 3, 4, 255, 255, 255, 255};
  std::copy(std::begin(bytes), std::end(bytes), src.pix.begin());
  auto png = EncodePNG(src);
  ASSERT_TRUE(png.has_value());
  auto img = DecodeIconPNG(*png);
  ASSERT_TRUE(img.has_value()) << img.error().Text();
  EXPECT_EQ((*img)->width, 3);
  EXPECT_EQ((*img)->height, 2);
  EXPECT_EQ((*img)->pix, src.pix);
}

TEST(DecodeIconPNG, ReportsTheDecodersReason) {
  auto png = EncodePNG(solid(4, 4, Color{1, 2, 3, 255}));
  ASSERT_TRUE(png.has_value());
  struct Case {
    std::string data, want;
  };
  const Case cases[] = {
      {"", "解码图标 PNG 失败: png: invalid format: not a PNG file"},
      {"\xFF\xD8\xFF\xE0 a jpeg", "解码图标 PNG 失败: png: invalid format: not a PNG file"},
      {png->substr(0, 40), "解码图标 PNG 失败: png: "},  // truncated
  };
  // The first two inputs fail the signature check, so their whole message is known. The truncated
  // one keeps its 8-byte signature and fails inside the decoder, so only the start of its message
  // is compared.
  for (const Case& c : cases) {
    auto r = DecodeIconPNG(c.data);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Text().starts_with(c.want)) << r.error().Text();
  }
}

TEST(ScaleIcon, FitsTheWholeImageCentred) {
  // The scale is min(96 / 200, 96 / 100) = 0.48, so the width fills the square and rows 24 to 71
  // are covered. Rows 23 and 72 are the nearest that must stay clear.
  Image red = solid(200, 100, Color{220, 30, 30, 255});
  Image sq;
  scaleIcon(&red, 96, sq);
  ASSERT_EQ(sq.width, 96);
  ASSERT_EQ(sq.height, 96);
  // 96 x 48, centred vertically at y = 24.
  for (int x : {0, 50, 95}) {
    EXPECT_EQ(px(sq, x, 23).A, 0) << x;
    EXPECT_EQ(px(sq, x, 24), (Color{220, 30, 30, 255})) << x;
    EXPECT_EQ(px(sq, x, 71), (Color{220, 30, 30, 255})) << x;
    EXPECT_EQ(px(sq, x, 72).A, 0) << x;
  }
  // The scale is min(20 / 10, 20 / 40) = 0.5. The spare 15 columns halve to 7 in integer division,
  // so columns 7 to 11 are inked and the odd column is left on the right.
  Image tall = solid(10, 40, Color{0, 0, 255, 255});
  scaleIcon(&tall, 20, sq);  // 5 x 20 at x = 7
  EXPECT_EQ(px(sq, 6, 10).A, 0);
  EXPECT_EQ(px(sq, 7, 10).A, 255);
  EXPECT_EQ(px(sq, 11, 10).A, 255);
  EXPECT_EQ(px(sq, 12, 10).A, 0);
}

TEST(ScaleIcon, PremultipliesTranslucentPixels) {
  Image half = solid(8, 8, Color{255, 0, 0, 128});
  Image sq;
  scaleIcon(&half, 16, sq);
  Color c = px(sq, 8, 8);
  // Red comes out of the resampler as 255 and is then multiplied: (255 * 128 + 127) / 255 = 128.
  EXPECT_EQ(c.A, 128);
  EXPECT_NEAR(c.R, 128, 1);
}

TEST(ScaleIcon, PlaceholderAndDegenerateImages) {
  Image sq;
  scaleIcon(nullptr, 96, sq);
  EXPECT_EQ(px(sq, 48, 48), (Color{90, 96, 110, 200}));  // disc of radius 47 around (48, 48)
  EXPECT_EQ(px(sq, 48, 2), (Color{90, 96, 110, 200}));
  EXPECT_EQ(px(sq, 0, 0).A, 0);
  // This pixel is 48 above the centre, just beyond the radius of 47.
  EXPECT_EQ(px(sq, 48, 0).A, 0);

  Image empty;
  scaleIcon(&empty, 10, sq);
  ASSERT_EQ(sq.width, 10);
  // The square held the placeholder disc before this call, so the check also shows that no old
  // pixels survive reuse of the buffer.
  for (uint8_t b : sq.pix) EXPECT_EQ(b, 0);

  // Size 0 is raised to 1. The disc's radius would then be 1 / 2 - 1 = -1, so just the dimensions
  // are checked.
  scaleIcon(nullptr, 0, sq);
  EXPECT_EQ(sq.width, 1);
  EXPECT_EQ(sq.height, 1);
}

TEST(IconCache, ScalesOncePerIdAndSize) {
  IconCache cache;
  Image red = solid(4, 4, Color{255, 0, 0, 255});
  Image blue = solid(4, 4, Color{0, 0, 255, 255});
  EXPECT_EQ(px(cache.iconFor("a", &red, 8), 4, 4), (Color{255, 0, 0, 255}));
  // Keyed by id alone: a new image at the same size is not picked up...
  EXPECT_EQ(px(cache.iconFor("a", &blue, 8), 4, 4), (Color{255, 0, 0, 255}));
  // A null image does not bring up the placeholder here, because the held square is returned
  // before the image is looked at.
  EXPECT_EQ(px(cache.iconFor("a", nullptr, 8), 4, 4), (Color{255, 0, 0, 255}));
  // ...but another size scales again, replacing the entry.
  const Image& big = cache.iconFor("a", &blue, 12);
  EXPECT_EQ(big.height, 12);
  EXPECT_EQ(px(big, 6, 6), (Color{0, 0, 255, 255}));
  EXPECT_EQ(px(cache.iconFor("b", &blue, 8), 4, 4), (Color{0, 0, 255, 255}));
  // Without an id nothing is kept.
  EXPECT_EQ(px(cache.iconFor("", &red, 8), 4, 4), (Color{255, 0, 0, 255}));
  // Same empty ID and same size, yet the new image shows: the shared scratch square is scaled
  // again on each such call.
  EXPECT_EQ(px(cache.iconFor("", &blue, 8), 4, 4), (Color{0, 0, 255, 255}));
}

}  // namespace
}  // namespace cw::draw
