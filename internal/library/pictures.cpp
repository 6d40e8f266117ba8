/*
 * Turns encoded picture bytes into a 128 x 128 PNG in four steps: decode under the pixel limit,
 * check the format name, bring the raster to size, encode. The cropping and fitting paths share
 * the first two steps and the last, and differ only in geometry. Failures travel upward as wrapped
 * errors. The placeholder is drawn by arithmetic and encoded once, and the bounded reader stands
 * apart from the picture code.
 */
#include "internal/library/pictures.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>
#include <set>

#include "internal/base/format.h"
#include "internal/draw/codec.h"
#include "internal/draw/scale.h"

namespace cw::library {
namespace {

// Formats whose decoded pictures are taken; "jpg" names no decoder.
const std::set<std::string>& acceptedFormats() {
  static const std::set<std::string> s{"png", "jpeg", "jpg"};
  return s;
}

Result<draw::DecodedPicture> decodeAccepted(std::string_view data) {
  if (data.empty()) return Fail("图标内容为空");
  auto p = draw::DecodePicture(data, kMaxPicturePixels);
  if (!p) return Fail(Errorf("无法解析图标文件（仅支持 PNG / JPEG）: %w", p.error()));
  // The decoder can recognise a format that is refused here, such as webp. The sentinel goes along
  // as the cause, so callers can test for it with Is() instead of comparing texts.
  if (!acceptedFormats().contains(p->format))
    return Fail(Error::WithCause(Sprintf("%s: %s（仅支持 PNG / JPEG）", ErrUnsupportedImage().Text(), p->format),
                                 ErrUnsupportedImage()));
  return p;
}

Result<std::string> encodeIcon(const draw::Image& r) {
  auto png = draw::EncodePNG(r);
  if (!png) return Fail(Errorf("编码 icon.png: %w", png.error()));
  return png;
}

draw::Image centerSquare(const draw::Image& r) {
  if (r.width == r.height) return r;
  int side = std::min(r.width, r.height);
  // Halving rounds down, so an odd surplus is lost on the right or bottom: 129 x 128 gives x0 = 0
  // and drops column 128.
  int x0 = (r.width - side) / 2, y0 = (r.height - side) / 2;
  draw::Image out(side, side);
  for (int y = 0; y < side; y++) std::memcpy(out.at(0, y), r.at(x0, y0 + y), size_t(side) * 4);
  return out;
}

Result<std::string> encodeIcon128(const draw::Image& picture) {
  draw::Image square = centerSquare(picture);
  // A square of the right size skips resampling, which keeps its pixels exact.
  if (square.width == kIconSize && square.height == kIconSize) return encodeIcon(square);
  draw::Image canvas(kIconSize, kIconSize);
  draw::ScaleCatmullRomOver(canvas, 0, 0, kIconSize, kIconSize, square);
  return encodeIcon(canvas);
}

Result<std::string> encodeIconFit(const draw::Image& picture) {
  int w = picture.width, h = picture.height;
  if (w <= 0 || h <= 0) return Fail("图标尺寸无效");
  // The smaller ratio makes both sides fit: 200 x 100 gives 0.64, hence 128 x 64 with y0 = 32.
  double scale = std::min(double(kIconSize) / w, double(kIconSize) / h);
  // Very thin pictures would round to nothing: 1 x 1000 gives a width of 0.128, which is raised to
  // 1.
  int sw = std::max(1, int(w * scale + 0.5));
  int sh = std::max(1, int(h * scale + 0.5));
  int x0 = (kIconSize - sw) / 2, y0 = (kIconSize - sh) / 2;
  draw::Image canvas(kIconSize, kIconSize);
  draw::ScaleCatmullRomOver(canvas, x0, y0, sw, sh, picture);
  return encodeIcon(canvas);
}

draw::Image drawPlaceholder() {
  draw::Image r(kIconSize, kIconSize);
  for (int y = 0; y < kIconSize; y++) {
    double t = y / 127.0;
    for (int x = 0; x < kIconSize; x++) {
      uint8_t* p = r.at(x, y);
      p[0] = uint8_t(int(24 * t + 38));
      p[1] = uint8_t(int(30 * t + 44));
      p[2] = uint8_t(int(40 * t + 58));
      p[3] = 255;
    }
  }
  for (int i = 0; i < 9; i++) {
    double t = (i + 0.5) / 9;
    int c = int(128 * t);
    // Heights follow a half sine. The middle bar, i = 4, has t = 0.5, c = 64 and h = 71, so half =
    // 35 and rows 29 to 98 are painted.
    int h = int(0.72 * (128 * (0.78 * std::sin(std::numbers::pi * t))));
    if (h < 6) h = 6;
    int half = h / 2;
    double halfReal = h / 2.0;
    for (int x = c - 3; x <= c + 2; x++) {
      if (x < 0 || x >= kIconSize) continue;
      bool edge = x == c - 3 || x == c + 2;
      for (int y = 64 - half; y <= 64 + half - 1; y++) {
        if (y < 0 || y >= kIconSize) continue;
        // Shortens the outer columns to round the bar's ends: with h = 71 they cover only rows 35
        // to 93.
        if (edge && std::abs(y - 64) / halfReal > 0.82) continue;
        uint8_t* p = r.at(x, y);
        p[0] = 108;
        p[1] = 198;
        p[2] = 255;
        p[3] = 255;
      }
    }
  }
  return r;
}

}  // namespace

const Error& ErrUnsupportedImage() {
  static const Error e = Error::Sentinel("不支持的图片格式");
  return e;
}

Result<std::string> ScaleIcon(std::string_view data) {
  auto p = decodeAccepted(data);
  if (!p) return Fail(p.error());
  return encodeIcon128(p->image);
}

Result<std::string> ScaleIconNamed(std::string_view data, std::string_view name) {
  auto r = ScaleIcon(data);
  if (!r) return Fail(Errorf("%s: %w", name, r.error()));
  return r;
}

Result<std::string> ScaleIconFit(std::string_view data) {
  auto p = decodeAccepted(data);
  if (!p) return Fail(p.error());
  return encodeIconFit(p->image);
}

std::string PlaceholderIcon() {
  static std::once_flag once;
  static std::string bytes;
  // Concurrent first callers wait here until the bytes are complete; later calls only copy them.
  std::call_once(once, [] {
    auto png = draw::EncodePNG(drawPlaceholder());
    if (!png) Fatal(Sprintf("library: encoding placeholder icon: %v", png.error()));
    bytes = std::move(*png);
  });
  return bytes;
}

Result<std::string> ReadAllLimited(const ReadFn& read, int64_t limit) {
  std::string out;
  char buf[32 * 1024];
  // Never take more than one byte beyond the limit (a negative limit takes
  // nothing and fails); the largest limit reads to the end.
  const uint64_t cap = limit < 0 ? 0 : uint64_t(limit) + 1;
  for (;;) {
    uint64_t room = cap - uint64_t(out.size());
    if (room == 0) break;
    auto n = read(buf, size_t(std::min<uint64_t>(room, sizeof buf)));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  // The extra byte tells "exactly full" from "too long": with limit 10, an eleventh byte lands in
  // out and fails here.
  if (int64_t(out.size()) > limit) return Fail(Sprintf("文件超过上限 %d 字节", limit));
  return out;
}

}  // namespace cw::library
