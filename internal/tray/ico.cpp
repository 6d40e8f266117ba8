/*
 * Turns the bytes of an ICO file into one decoded picture for a wanted size. iconFromICO runs the
 * steps in order: parseICO checks the directory and hands out views into the caller's bytes,
 * pickImage chooses by the stated sizes, and decodeImage tells PNG from bitmap by the leading
 * bytes. The file's bytes must therefore outlive the parsed entries. Failures come back as Results
 * with a message, and no state is kept between calls.
 */
#include "internal/tray/ico.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "internal/base/format.h"
#include "internal/draw/icons.h"

namespace cw::tray {

namespace {

constexpr std::string_view kPNGSignature = "\x89PNG\r\n\x1a\n";
// Icons are at most 256 pixels wide; larger bitmap headers are not icons.
constexpr int kMaxBitmapSide = 1024;

// Built byte by byte, so the host's byte order and alignment don't matter; the uint8_t casts keep
// bytes above 0x7F from sign-extending. There is no bounds check: the caller must know that off +
// 1 lies inside b.
uint16_t u16(std::string_view b, size_t off) {
  return uint16_t(uint8_t(b[off]) | uint8_t(b[off + 1]) << 8);
}
uint32_t u32(std::string_view b, size_t off) { return uint32_t(u16(b, off)) | uint32_t(u16(b, off + 2)) << 16; }

// A BITMAPINFOHEADER image: colour rows, then the 1-bit AND mask, both
// bottom-up with rows padded to 4 bytes; the header's height counts both.
Result<draw::ImagePtr> decodeBitmap(std::string_view b) {
  auto bad = [](std::string_view why) { return Fail(Sprintf("无效的 .ico 位图：%s", why)); };
  if (b.size() < 40) return bad("头部太短");
  const uint32_t hdr = u32(b, 0);
  if (hdr < 40 || hdr > b.size()) return bad("头部长度不对");
  const int32_t w = int32_t(u32(b, 4)), h2 = int32_t(u32(b, 8));
  const int bpp = u16(b, 14);
  const uint32_t compression = u32(b, 16);
  // A stored height of 64 gives 32 rows; 1 or a negative value gives h <= 0 and is refused below.
  const int h = h2 / 2;
  if (w <= 0 || h <= 0 || w > kMaxBitmapSide || h > kMaxBitmapSide) return bad("尺寸不对");
  if (compression != 0 && !(compression == 3 && bpp == 32)) return bad("不支持压缩的位图");
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) return bad(Sprintf("不支持 %d 位色", bpp));

  size_t pos = hdr;
  std::vector<draw::Color> palette;
  if (bpp <= 8) {
    uint32_t n = u32(b, 32);
    // Zero or an impossible count means a full palette, for example 16 entries at 4 bits.
    if (n == 0 || n > (1u << bpp)) n = 1u << bpp;
    if (pos + size_t(n) * 4 > b.size()) return bad("调色板越界");
    for (uint32_t i = 0; i < n; i++, pos += 4)
      palette.push_back({uint8_t(b[pos + 2]), uint8_t(b[pos + 1]), uint8_t(b[pos]), 255});
  }
  // Rounds a row up to whole 32-bit words: 3 pixels at 24 bits are 72 bits, so 12 bytes rather
  // than 9.
  const size_t stride = (size_t(w) * size_t(bpp) + 31) / 32 * 4;
  const size_t maskStride = (size_t(w) + 31) / 32 * 4;
  const size_t colourEnd = pos + stride * size_t(h);
  // This check and the mask check come before the loops, which index b without further tests.
  if (colourEnd > b.size()) return bad("像素越界");
  // The mask may be missing from 32-bit images, which carry their own alpha.
  const bool hasMask = colourEnd + maskStride * size_t(h) <= b.size();
  if (!hasMask && bpp != 32) return bad("掩码越界");

  draw::Image img(w, h);
  bool anyAlpha = false;
  for (int y = 0; y < h; y++) {
    // The last stored row is the top one, so y = 0 reads row h - 1.
    const size_t row = pos + stride * size_t(h - 1 - y);
    for (int x = 0; x < w; x++) {
      draw::Color c;
      if (bpp == 32 || bpp == 24) {
        const size_t p = row + size_t(x) * size_t(bpp / 8);
        c = {uint8_t(b[p + 2]), uint8_t(b[p + 1]), uint8_t(b[p]), bpp == 32 ? uint8_t(b[p + 3]) : uint8_t(255)};
        anyAlpha = anyAlpha || (bpp == 32 && c.A != 0);
      } else {
        // The leftmost pixel sits in the highest bits. At 4 bits, x = 0 shifts by 4 and x = 1 by
        // 0, both within the first byte.
        const size_t bit = size_t(x) * size_t(bpp);
        const unsigned v = (uint8_t(b[row + bit / 8]) >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        // A short palette can leave an index without a colour; it becomes opaque black.
        c = v < palette.size() ? palette[v] : draw::Color{0, 0, 0, 255};
      }
      uint8_t* px = img.at(x, y);
      px[0] = c.R, px[1] = c.G, px[2] = c.B, px[3] = c.A;
    }
  }
  // Without alpha of its own, the AND mask's set bits are the transparent pixels.
  if ((bpp != 32 || !anyAlpha) && hasMask) {
    for (int y = 0; y < h; y++) {
      const size_t row = colourEnd + maskStride * size_t(h - 1 - y);
      for (int x = 0; x < w; x++) {
        const bool clear = (uint8_t(b[row + size_t(x) / 8]) >> (7 - x % 8)) & 1;
        img.at(x, y)[3] = clear ? 0 : 255;
      }
    }
  }
  return std::make_shared<const draw::Image>(std::move(img));
}

}  // namespace

Result<std::vector<icoImage>> parseICO(std::string_view b) {
  if (b.size() < 6) return Fail("无效的 .ico：文件太短");
  if (int type = u16(b, 2); type != 1) return Fail(Sprintf("无效的 .ico：类型字段是 %d，应当是 1（图标）", type));
  const size_t count = u16(b, 4);
  if (count == 0 || b.size() < 6 + 16 * count) return Fail("无效的 .ico：目录项数量不对");
  std::vector<icoImage> out;
  for (size_t j = 0; j < count; j++) {
    const size_t e = 6 + 16 * j;
    const int w = uint8_t(b[e]), h = uint8_t(b[e + 1]);
    const uint32_t size = u32(b, e + 8), off = u32(b, e + 12);
    // The sum is taken in 64 bits, since off + size could wrap in 32 and pass the test.
    if (size == 0 || off < 6 + 16 * count || uint64_t(off) + size > b.size())
      return Fail(Sprintf("无效的 .ico：第 %d 个图像越界（off=%d size=%d 文件=%d）", j, off, size, b.size()));
    out.push_back({w == 0 ? 256 : w, h == 0 ? 256 : h, b.substr(off, size)});
  }
  return out;
}

// For size 24 and sides 16, 32 and 48 the costs are 1008, 8 and 24, so 32 wins. parseICO gives
// sides of at most 256, which keeps the excess of a larger image below the 1000 added to smaller
// ones.
int pickImage(const std::vector<icoImage>& images, int size) {
  int best = -1;
  long bestCost = 0;
  for (size_t i = 0; i < images.size(); i++) {
    const int m = std::min(images[i].Width, images[i].Height);
    // Any larger image beats any smaller one: scaling down keeps detail.
    const long cost = m >= size ? long(m - size) : long(size - m) + 1000;
    if (best < 0 || cost < bestCost) best = int(i), bestCost = cost;
  }
  return best;
}

Result<draw::ImagePtr> decodeImage(const icoImage& img) {
  if (img.Data.starts_with(kPNGSignature)) return draw::DecodeIconPNG(img.Data);
  return decodeBitmap(img.Data);
}

Result<draw::ImagePtr> iconFromICO(std::string_view bytes, int size) {
  auto images = parseICO(bytes);
  if (!images) return Fail(images.error());
  const int i = pickImage(*images, size);
  if (i < 0) return Fail("无效的 .ico：没有可用的图像");
  auto px = decodeImage((*images)[size_t(i)]);
  if (!px) return FailWrap("解码 .ico 图像失败", px.error());
  return px;
}

}  // namespace cw::tray
