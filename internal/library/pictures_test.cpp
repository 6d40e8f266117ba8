// Picture conversion: crop and fit geometry, refused formats, the pinned
// placeholder raster and the bounded reader.
#include "internal/library/pictures.h"

#include <gmock/gmock.h>
#include <cstring>
#include <fstream>
#include <limits>
#include <gtest/gtest.h>
#include <zlib.h>

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include "internal/base/format.h"
#include "internal/library/test_util.h"

namespace cw::library {
namespace {

using namespace cw::library::testing;
using Px = std::array<uint8_t, 4>;

Px pixel(const draw::Image& r, int x, int y) {
  const uint8_t* p = r.at(x, y);
  return {p[0], p[1], p[2], p[3]};
}

// Encodes a picture of one flat colour in memory. Flat colour matters because JPEG is lossy: with
// no edges, the decoded values stay close enough to the input for a small tolerance.
std::string jpegBytes(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  // The standard handler ends the process on a libjpeg error, so no call below checks for failure.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // The library allocates the buffer and may replace it while it grows. buf and size are final
  // only after jpeg_finish_compress, and the caller must free the buffer.
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = JDIMENSION(w);
  c.image_height = JDIMENSION(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
  jpeg_start_compress(&c, TRUE);
  // All rows are alike, so one row is built and handed over for every scanline.
  std::vector<uint8_t> row(size_t(w) * 3);
  for (int x = 0; x < w; x++) {
    row[size_t(x) * 3] = r;
    row[size_t(x) * 3 + 1] = g;
    row[size_t(x) * 3 + 2] = b;
  }
  while (c.next_scanline < c.image_height) {
    JSAMPROW rp = row.data();
    jpeg_write_scanlines(&c, &rp, 1);
  }
  jpeg_finish_compress(&c);
  std::string out(reinterpret_cast<char*>(buf), size);
  jpeg_destroy_compress(&c);
  free(buf);
  return out;
}

// A PNG that is only a signature and a header of the given size.
std::string pngHeaderOnly(uint32_t w, uint32_t h) {
  // PNG stores its integers with the highest byte first.
  auto be32 = [](std::string& s, uint32_t v) {
    for (int i = 3; i >= 0; i--) s.push_back(char((v >> (8 * i)) & 0xFF));
  };
  std::string chunk = "IHDR";
  be32(chunk, w);
  be32(chunk, h);
  // The explicit length keeps the NUL bytes; as a plain C string the literal would end after two
  // bytes.
  chunk += std::string("\x08\x06\x00\x00\x00", 5);
  std::string out = "\x89PNG\r\n\x1a\n";
  // The length counts only the chunk's data, two 4-byte sizes and 5 more bytes, and leaves out the
  // type name. The checksum below covers the type name as well.
  be32(out, 13);
  out += chunk;
  be32(out, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), uInt(chunk.size()))));
  return out;
}

TEST(ScaleIcon, CropsTheCentredSquare) {
  // The colour encodes the column number, so a pixel read back tells which source column it came
  // from.
  auto byColumn = [](int x, int) { return Px{uint8_t(x & 0xFF), uint8_t(x >> 8), 7, 255}; };
  struct Case {
    int w, h, firstColumn;
  };
  // Squares already 128 wide are copied, not resampled.
  for (Case c : {Case{256, 128, 64}, Case{129, 128, 0}, Case{128, 256, 0}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    auto icon = ScaleIcon(pngBytes(c.w, c.h, byColumn));
    ASSERT_TRUE(icon) << icon.error().Text();
    draw::Image r = decodeOrDie(*icon);
    ASSERT_EQ(r.width, 128);
    ASSERT_EQ(r.height, 128);
    // For 256 x 128 the crop starts at (256 - 128) / 2 = 64, so output column 127 must hold source
    // column 191.
    for (int x : {0, 1, 64, 127}) EXPECT_EQ(pixel(r, x, 50), byColumn(c.firstColumn + x, 0));
  }
  // 512 x 256: columns 128-383 kept and halved; red left of 256, blue right.
  auto split = [](int x, int) { return x < 256 ? Px{255, 0, 0, 255} : Px{0, 0, 255, 255}; };
  auto icon = ScaleIcon(pngBytes(512, 256, split));
  ASSERT_TRUE(icon);
  draw::Image r = decodeOrDie(*icon);
  ASSERT_EQ(r.width, 128);
  EXPECT_EQ(pixel(r, 0, 64), (Px{255, 0, 0, 255}));
  // The colour change falls at output column (256 - 128) / 2 = 64. Columns 60 and 67 keep clear of
  // it, since resampling may mix red and blue right at the edge.
  EXPECT_EQ(pixel(r, 60, 64), (Px{255, 0, 0, 255}));
  EXPECT_EQ(pixel(r, 67, 64), (Px{0, 0, 255, 255}));
  EXPECT_EQ(pixel(r, 127, 64), (Px{0, 0, 255, 255}));
}

TEST(ScaleIcon, KeepsPixelsAndTransparencyOfA128Square) {
  // Clear pixels alternate with partly transparent ones of alpha 100 to 199, so blending
  // neighbours or rounding colours through alpha would show up in the exact comparison.
  auto pattern = [](int x, int y) {
    if ((x + y) % 3 == 0) return Px{0, 0, 0, 0};
    return Px{uint8_t(x * 2), uint8_t(y * 2), uint8_t(x ^ y), uint8_t(100 + (x % 100))};
  };
  auto icon = ScaleIcon(pngBytes(128, 128, pattern));
  ASSERT_TRUE(icon);
  draw::Image r = decodeOrDie(*icon);
  for (int y = 0; y < 128; y++)
    for (int x = 0; x < 128; x++) ASSERT_EQ(pixel(r, x, y), pattern(x, y)) << x << "," << y;

  // Transparent margins survive a real resampling too.
  auto framed = [](int x, int y) { return (x < 64 || y < 64) ? Px{0, 0, 0, 0} : Px{9, 9, 9, 255}; };
  auto scaled = ScaleIcon(pngBytes(256, 256, framed));
  ASSERT_TRUE(scaled);
  draw::Image s = decodeOrDie(*scaled);
  // Halving moves the frame's inner edge from 64 to 32. Both probes lie far from it, one in the
  // margin and one in the solid part.
  EXPECT_EQ(pixel(s, 5, 5)[3], 0);
  EXPECT_EQ(pixel(s, 100, 100), (Px{9, 9, 9, 255}));
}

TEST(ScaleIcon, AcceptsJPEG) {
  // The crop keeps the middle 32 x 32 pixels, which are then enlarged four times. This covers
  // upscaling, where the other crop cases copy or shrink.
  auto icon = ScaleIcon(jpegBytes(64, 32, 200, 100, 50));
  ASSERT_TRUE(icon) << icon.error().Text();
  draw::Image r = decodeOrDie(*icon);
  ASSERT_EQ(r.width, 128);
  Px p = pixel(r, 64, 64);
  EXPECT_NEAR(p[0], 200, 4);
  EXPECT_NEAR(p[1], 100, 4);
  EXPECT_NEAR(p[2], 50, 4);
  // JPEG carries no alpha, so the decoded picture has to come out fully opaque.
  EXPECT_EQ(p[3], 255);
}

TEST(ScaleIconFit, FitsInsideTheSquare) {
  struct Case {
    int w, h;
    int x0, x1, y0, y1;  // the covered rectangle, inclusive
  };
  // 200 x 100 scales by 0.64 to 128 x 64, leaving 32 clear rows above and below. 1 x 1000 keeps a
  // width of one pixel, placed at (128 - 1) / 2 = 63.
  for (Case c : {Case{200, 100, 0, 127, 32, 95}, Case{100, 200, 32, 95, 0, 127}, Case{1, 1000, 63, 63, 0, 127},
                 Case{128, 128, 0, 127, 0, 127}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    auto icon = ScaleIconFit(solidPNG(c.w, c.h, 40, 80, 120));
    ASSERT_TRUE(icon) << icon.error().Text();
    draw::Image r = decodeOrDie(*icon);
    ASSERT_EQ(r.width, 128);
    ASSERT_EQ(r.height, 128);
    for (int y = 0; y < 128; y++)
      for (int x = 0; x < 128; x++) {
        bool inside = x >= c.x0 && x <= c.x1 && y >= c.y0 && y <= c.y1;
        // A solid source allows an exact check: a blended fringe along the rectangle's border, or
        // colour left in the margin, fails the test.
        Px want = inside ? Px{40, 80, 120, 255} : Px{0, 0, 0, 0};
        ASSERT_EQ(pixel(r, x, y), want) << x << "," << y;
      }
  }
}

TEST(ScaleIcon, RefusedAndBrokenPictures) {
  // The length 16 is needed because the literal contains NUL bytes. The header is enough for the
  // format to be named, though no real picture follows.
  std::string webp = std::string("RIFF\x24\0\0\0WEBPVP8 ", 16) + std::string(24, '\0');
  // Both entry points must refuse the same input with the same text.
  for (auto fn : {ScaleIcon, ScaleIconFit}) {
    auto w = fn(webp);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Text(), "不支持的图片格式: webp（仅支持 PNG / JPEG）");
    // The text alone would not prove that the sentinel is still reachable as the cause.
    EXPECT_TRUE(Is(w.error(), ErrUnsupportedImage()));

    // A RIFF/WEBP container without a VP8 chunk is no WebP picture.
    EXPECT_EQ(fn(std::string("RIFF\x24\0\0\0WEBPJUNK", 16) + std::string(24, '\0')).error().Text(),
              "无法解析图标文件（仅支持 PNG / JPEG）: image: unknown format");
    EXPECT_EQ(fn("GIF89a....").error().Text(), "无法解析图标文件（仅支持 PNG / JPEG）: image: unknown format");
    EXPECT_EQ(fn("plain text").error().Text(), "无法解析图标文件（仅支持 PNG / JPEG）: image: unknown format");
    EXPECT_EQ(fn("").error().Text(), "图标内容为空");
    // A truncated PNG fails in the decoder.
    std::string png = solidPNG(10, 10, 1, 2, 3);
    // Half the file still has its signature, so the PNG decoder is chosen and its own error
    // follows the prefix. Only the start is compared, as the rest is the decoder's wording.
    EXPECT_THAT(fn(png.substr(0, png.size() / 2)).error().Text(),
                ::testing::StartsWith("无法解析图标文件（仅支持 PNG / JPEG）: png: "));
  }
  // The name is put in front even when the failure comes before any decoding.
  EXPECT_EQ(ScaleIconNamed("", "up.png").error().Text(), "up.png: 图标内容为空");
  EXPECT_EQ(ScaleIconNamed("zz", "up.gif").error().Text(),
            "up.gif: 无法解析图标文件（仅支持 PNG / JPEG）: image: unknown format");
  EXPECT_TRUE(ScaleIconNamed(solidPNG(3, 3, 1, 1, 1), "ok.png"));
}

std::string testdataPicture(const std::string& name) {
  std::ifstream in(std::string(CW_TESTDATA_DIR) + "/pictures/" + name, std::ios::binary);
  // This check does not stop the test: an unreadable file yields an empty string, and the caller's
  // comparison then fails too.
  EXPECT_TRUE(in) << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ScaleIcon, HugePicturesAreRefusedFromTheirHeader) {
  struct Case {
    std::string data;
    const char* size;
  };
  // The largest header sizes used to overflow w x h in 64 bits.
  for (const Case& c : {Case{pngHeaderOnly(10000, 10000), "10000×10000"},
                        Case{pngHeaderOnly(4294967295u, 4294967295u), "4294967295×4294967295"},
                        Case{pngHeaderOnly(4194305, 10), "4194305×10"},
                        Case{testdataPicture("picture-ub-png-ihdr-size-overflow.png"), "4278190079×4294967295"}}) {
    auto r = ScaleIcon(c.data);
    ASSERT_FALSE(r) << c.size;
    // The generated headers have no pixel data behind them, so getting the size message shows that
    // the check needs the header alone. 4194305 x 10 is 41943050, just ten pixels over the limit.
    EXPECT_EQ(r.error().Text(),
              Sprintf("无法解析图标文件（仅支持 PNG / JPEG）: 图片尺寸过大：%s（上限 41943040 像素）", c.size));
  }
  // 4194304 x 10 is exactly 41943040. The limit itself is allowed, so decoding goes on and fails
  // on the missing data instead.
  EXPECT_TRUE(draw::DecodePicture(pngHeaderOnly(4194304, 10), kMaxPicturePixels).error().Text().starts_with("png: "));
}

TEST(PlaceholderIcon, PinnedRaster) {
  std::string a = PlaceholderIcon();
  std::string b = PlaceholderIcon();
  EXPECT_EQ(a, b);
  // Damaging the returned string must not reach the bytes kept for later calls.
  a[10] ^= 0x55;
  EXPECT_EQ(PlaceholderIcon(), b);

  draw::Image r = decodeOrDie(b);
  ASSERT_EQ(r.width, 128);
  ASSERT_EQ(r.height, 128);
  EXPECT_EQ(pixel(r, 0, 0), (Px{38, 44, 58, 255}));
  // The last row has t = 1, which gives 24 + 38, 30 + 44 and 40 + 58.
  EXPECT_EQ(pixel(r, 0, 127), (Px{62, 74, 98, 255}));
  EXPECT_EQ(pixel(r, 64, 64), (Px{108, 198, 255, 255}));
  // Column 61 is the middle bar's outer column and starts at row 35, while its neighbour 62 starts
  // at row 29. Row 30 therefore tells them apart.
  EXPECT_NE(pixel(r, 61, 30), (Px{108, 198, 255, 255}));
  EXPECT_EQ(pixel(r, 62, 30), (Px{108, 198, 255, 255}));

  // Every pixel: bars (columns, painted rows, rows of the two outer columns)
  // over the vertical gradient.
  struct Bar {
    int c0, c1, r0, r1, e0, e1;
  };
  // The first bar, for example, has t = 1/18, so c = 7 and h = 12: columns 4 to 9 and rows 58 to
  // 69. Its outer columns stop at a distance of 4 from row 64, giving 60 to 68.
  const Bar bars[] = {{4, 9, 58, 69, 60, 68},    {18, 23, 47, 80, 50, 78},   {32, 37, 37, 90, 42, 86},
                      {46, 51, 31, 96, 37, 91},  {61, 66, 29, 98, 35, 93},   {75, 80, 31, 96, 37, 91},
                      {89, 94, 37, 90, 42, 86},  {103, 108, 47, 80, 50, 78}, {117, 122, 58, 69, 60, 68}};
  for (int y = 0; y < 128; y++) {
    double t = y / 127.0;
    Px bg{uint8_t(int(24 * t + 38)), uint8_t(int(30 * t + 44)), uint8_t(int(40 * t + 58)), 255};
    for (int x = 0; x < 128; x++) {
      bool bar = false;
      for (const Bar& b : bars) {
        if (x < b.c0 || x > b.c1) continue;
        bool outer = x == b.c0 || x == b.c1;
        // Plain assignment is enough because the bars share no columns, so at most one entry gets
        // this far for a given x.
        bar = outer ? (y >= b.e0 && y <= b.e1) : (y >= b.r0 && y <= b.r1);
      }
      ASSERT_EQ(pixel(r, x, y), (bar ? Px{108, 198, 255, 255} : bg)) << x << "," << y;
    }
  }
}

TEST(ReadAllLimited, LimitsAndErrors) {
  auto reader = [](std::string data, size_t* asked = nullptr) {
    // The position lives behind a shared pointer, so copies of the std::function continue from the
    // same place.
    auto pos = std::make_shared<size_t>(0);
    return ReadFn([data, pos, asked](char* buf, size_t n) -> Result<size_t> {
      // Counts the bytes requested, not those delivered, which is what the bound on reading is
      // about.
      if (asked) *asked += n;
      size_t k = std::min(n, data.size() - *pos);
      std::memcpy(buf, data.data() + *pos, k);
      *pos += k;
      return k;
    });
  };
  // Data of exactly the limit passes: the first call asks for 11 bytes and gets 10, the second
  // asks for 1 and gets the end.
  EXPECT_EQ(*ReadAllLimited(reader("0123456789"), 10), "0123456789");
  EXPECT_EQ(ReadAllLimited(reader("0123456789A"), 10).error().Text(), "文件超过上限 10 字节");
  EXPECT_EQ(*ReadAllLimited(reader(""), 0), "");
  EXPECT_EQ(ReadAllLimited(reader("x"), 0).error().Text(), "文件超过上限 0 字节");
  // At most one byte beyond the limit is asked for.
  size_t asked = 0;
  EXPECT_FALSE(ReadAllLimited(reader(std::string(100000, 'q'), &asked), 1000));
  EXPECT_LE(asked, 1001u);
  // A negative limit takes nothing and fails; the largest limit reads to the end.
  asked = 0;
  auto negative = ReadAllLimited(reader("", &asked), -1);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().Text(), "文件超过上限 -1 字节");
  // Even an empty source fails here, and without being called once.
  EXPECT_EQ(asked, 0u);
  EXPECT_EQ(*ReadAllLimited(reader("abc"), std::numeric_limits<int64_t>::max()), "abc");
  auto failing = ReadFn([](char*, size_t) -> Result<size_t> { return Fail("read failed"); });
  // The source's own error comes through unchanged, with no prefix.
  EXPECT_EQ(ReadAllLimited(failing, 5).error().Text(), "read failed");
}

}  // namespace
}  // namespace cw::library
