// ICO files: the directory's checks, the image choice, PNG and bitmap
// images, and the program's own icon as the build made it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/tray/ico.h"
#include "internal/tray/program_icon.h"

namespace cw::tray {
namespace {

void u16(std::string& s, unsigned v) {
  s.push_back(char(v & 0xFF));
  s.push_back(char(v >> 8 & 0xFF));
}
void u32(std::string& s, uint32_t v) {
  u16(s, v & 0xFFFF);
  u16(s, v >> 16);
}

struct entry {
  int w, h;
  std::string data;
  int64_t offDelta = 0;   // added to the right offset
  int64_t sizeDelta = 0;  // added to the right byte count
};

// An ICO file of the entries, their data in order after the directory.
std::string ico(const std::vector<entry>& es, unsigned type = 1) {
  std::string s;
  u16(s, 0);
  u16(s, type);
  u16(s, unsigned(es.size()));
  uint32_t off = uint32_t(6 + 16 * es.size());
  for (auto& e : es) {
    s.push_back(char(e.w));
    s.push_back(char(e.h));
    s += std::string(2, '\0');
    u16(s, 1);
    u16(s, 32);
    u32(s, uint32_t(int64_t(e.data.size()) + e.sizeDelta));
    u32(s, uint32_t(int64_t(off) + e.offDelta));
    off += uint32_t(e.data.size());
  }
  for (auto& e : es) s += e.data;
  return s;
}

// A BITMAPINFOHEADER image of w x h, bottom-up rows given top-down.
std::string bitmap(int w, int h, int bpp, const std::vector<uint32_t>& palette, const std::vector<std::string>& rows,
                   const std::vector<std::string>& mask) {
  std::string s;
  u32(s, 40);
  u32(s, uint32_t(w));
  u32(s, uint32_t(2 * h));
  u16(s, 1);
  u16(s, unsigned(bpp));
  u32(s, 0);
  u32(s, 0);
  u32(s, 0);
  u32(s, 0);
  u32(s, uint32_t(palette.size()));
  u32(s, 0);
  for (uint32_t c : palette) u32(s, c);
  for (int y = h - 1; y >= 0; y--) s += rows[size_t(y)];
  for (int y = int(mask.size()) - 1; y >= 0; y--) s += mask[size_t(y)];
  return s;
}

TEST(IcoTest, DirectoryErrors) {
  struct tc {
    const char* name;
    std::string file;
    std::string want;
  };
  const std::string png = "\x89PNG\r\n\x1a\nxxxx";
  for (const tc& c : {
           tc{"short", std::string("\0\0\1\0\3", 5), "无效的 .ico：文件太短"},
           tc{"cursor", ico({{16, 16, png}}, 2), "无效的 .ico：类型字段是 2，应当是 1（图标）"},
           tc{"no images", ico({}), "无效的 .ico：目录项数量不对"},
           tc{"short directory", ico({{16, 16, png}}).substr(0, 20), "无效的 .ico：目录项数量不对"},
           tc{"empty image", ico({{16, 16, png}, {32, 32, png, 0, -12}}),
              "无效的 .ico：第 1 个图像越界（off=50 size=0 文件=62）"},
           tc{"inside the directory", ico({{16, 16, png, -10}}), "无效的 .ico：第 0 个图像越界（off=12 size=12 文件=34）"},
           tc{"past the end", ico({{16, 16, png, 0, 1}}), "无效的 .ico：第 0 个图像越界（off=22 size=13 文件=34）"},
       }) {
    SCOPED_TRACE(c.name);
    auto r = parseICO(c.file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }

  // The reserved field is not looked at; 0 means 256.
  std::string f = ico({{0, 0, png}, {48, 0, png}});
  f[0] = 7;
  auto r = parseICO(f);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].Width, 256);
  EXPECT_EQ((*r)[1].Width, 48);
  EXPECT_EQ((*r)[1].Height, 256);
  EXPECT_EQ((*r)[1].Data, png);
}

TEST(IcoTest, ALargerImageBeatsAnySmallerOne) {
  auto imgs = [](std::vector<std::pair<int, int>> sides) {
    std::vector<icoImage> v;
    for (auto [w, h] : sides) v.push_back({w, h, {}});
    return v;
  };
  struct tc {
    std::vector<icoImage> images;
    int size, want;
  };
  for (const tc& c : {
           tc{imgs({{16, 16}, {32, 32}, {48, 48}}), 16, 0},
           tc{imgs({{16, 16}, {32, 32}, {48, 48}}), 24, 1},
           tc{imgs({{48, 48}, {32, 32}, {16, 16}}), 20, 1},
           tc{imgs({{16, 16}, {32, 32}, {48, 48}}), 64, 2},  // none is large enough: the largest
           tc{imgs({{256, 256}, {20, 20}}), 16, 1},
           tc{imgs({{32, 32}, {32, 32}}), 16, 0},  // equal costs: the earlier
           tc{imgs({{64, 24}, {32, 32}}), 24, 0},  // the smaller side counts
           tc{imgs({}), 16, -1},
       }) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(pickImage(c.images, c.size), c.want);
  }
}

TEST(IcoTest, BitmapImagesDecodeWithAlphaOrMask) {
  // 32-bit with its own alpha (no mask needed), 2 x 1.
  std::string px32;
  u32(px32, 0x80FF0000);  // BGRA little-endian: red, half transparent
  u32(px32, 0xFF0000FF);  // blue, opaque
  auto a = decodeImage({2, 1, bitmap(2, 1, 32, {}, {px32}, {})});
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(std::vector<uint8_t>((*a)->pix.begin(), (*a)->pix.end()),
            (std::vector<uint8_t>{255, 0, 0, 128, 0, 0, 255, 255}));

  // 4-bit palette, 2 x 2, the mask making the top-right pixel clear.
  const std::string rows[2] = {std::string("\x01\0\0\0", 4), std::string("\x10\0\0\0", 4)};
  const std::string mask[2] = {std::string("\x40\0\0\0", 4), std::string(4, '\0')};
  auto b = decodeImage({2, 2, bitmap(2, 2, 4, {0x000000, 0x00FF00}, {rows[0], rows[1]}, {mask[0], mask[1]})});
  ASSERT_TRUE(b) << b.error().Text();
  auto at = [&](int x, int y) {
    const uint8_t* p = (*b)->at(x, y);
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(at(0, 0), (std::vector<int>{0, 0, 0, 255}));
  EXPECT_EQ(at(1, 0)[3], 0);
  EXPECT_EQ(at(0, 1), (std::vector<int>{0, 255, 0, 255}));
  EXPECT_EQ(at(1, 1), (std::vector<int>{0, 0, 0, 255}));

  // 24-bit without its mask is cut short.
  auto c = decodeImage({2, 2, bitmap(2, 2, 24, {}, {std::string(8, 'x'), std::string(8, 'y')}, {})});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "无效的 .ico 位图：掩码越界");
  auto d = iconFromICO(ico({{16, 16, std::string(12, 'z')}}), 16);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "解码 .ico 图像失败: 无效的 .ico 位图：头部太短");
}

TEST(IcoTest, TheProgramIconHoldsThreePNGImages) {
  const std::string_view f = ProgramIcon();
  auto r = parseICO(f);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 3u);
  const int sides[3] = {16, 32, 48};
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(sides[i]);
    const icoImage& img = (*r)[i];
    EXPECT_EQ(img.Width, sides[i]);
    EXPECT_EQ(img.Height, sides[i]);
    ASSERT_GE(img.Data.size(), 26u);
    ASSERT_TRUE(img.Data.starts_with("\x89PNG\r\n\x1a\n"));
    EXPECT_EQ(img.Data[24], 8) << "8 bits per channel";
    EXPECT_EQ(img.Data[25], 6) << "RGBA: 32 bits per pixel";
    // The directory's entry says 32 bits per pixel too.
    EXPECT_EQ(uint8_t(f[6 + 16 * i + 6]), 32);
    auto px = decodeImage(img);
    ASSERT_TRUE(px) << px.error().Text();
    EXPECT_EQ((*px)->width, sides[i]);
    // Opaque in the middle, clear in the corner.
    EXPECT_EQ((*px)->at(sides[i] / 2, sides[i] / 2)[3], 255);
    EXPECT_EQ((*px)->at(0, 0)[3], 0);
  }
}

}  // namespace
}  // namespace cw::tray
