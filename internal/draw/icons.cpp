/*
 * Checks and decodes stored PNG bytes, and fits images into the premultiplied squares that cards
 * show. scaleIcon lets the resampler write straight colour into the square, then multiplies it by
 * alpha in place. IconCache calls it for an ID only when no square of the wanted size is held.
 */
#include "internal/draw/icons.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "internal/draw/codec.h"
#include "internal/draw/scale.h"
#include "internal/draw/shapes.h"

namespace cw::draw {
namespace {

constexpr Color kPlaceholder{90, 96, 110, 200};

}  // namespace

Result<ImagePtr> DecodeIconPNG(std::string_view data) {
  constexpr std::string_view kContext = "解码图标 PNG 失败";
  if (data.size() < 8 || std::memcmp(data.data(), "\x89PNG\r\n\x1a\n", 8) != 0)
    return FailWrap(kContext, Error("png: invalid format: not a PNG file"));
  // The limit for stored pictures keeps a hostile header from asking for
  // gigabytes.
  auto pic = DecodePicture(data, kMaxPicturePixels);
  if (!pic) return FailWrap(kContext, pic.error());
  return std::make_shared<const Image>(std::move(pic->image));
}

void scaleIcon(const Image* img, int s, Image& out) {
  s = std::max(s, 1);
  Reset(out, s, s);
  if (!img) {
    drawCircle(out, s / 2, s / 2, s / 2 - 1, kPlaceholder);
    return;
  }
  int w = img->width, h = img->height;
  if (w <= 0 || h <= 0) return;
  double k = std::min(double(s) / w, double(s) / h);
  // A very thin image still gets one pixel: 1000 x 1 into 96 gives a height of 0.096, rounded to 0
  // and raised to 1.
  int nw = std::clamp(int(std::lround(w * k)), 1, s);
  int nh = std::clamp(int(std::lround(h * k)), 1, s);
  ScaleCatmullRomOver(out, (s - nw) / 2, (s - nh) / 2, nw, nh, *img);
  // The scaler leaves straight colour; squares are drawn onto the frame
  // with the premultiplied operator.
  for (size_t i = 0; i < out.pix.size(); i += 4) {
    uint32_t a = out.pix[i + 3];
    if (a == 255) continue;
    for (int c = 0; c < 3; c++) out.pix[i + size_t(c)] = uint8_t((out.pix[i + size_t(c)] * a + 127) / 255);
  }
}

const Image& IconCache::iconFor(const std::string& id, const Image* img, int s) {
  s = std::max(s, 1);
  if (id.empty()) {
    scaleIcon(img, s, scratch);
    return scratch;
  }
  auto it = icons.find(id);
  // Squares have equal sides, so height alone tells the size. On a mismatch the held entry is
  // overwritten, which also changes what earlier references to it show.
  if (it != icons.end() && it->second.height == s) return it->second;
  Image& slot = it != icons.end() ? it->second : icons[id];
  scaleIcon(img, s, slot);
  return slot;
}

}  // namespace cw::draw
