// 8-bit straight-alpha RGBA rasters, their PNG/JPEG codecs and the
// Catmull-Rom scaler. Module-internal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace cw::library {

struct Raster {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pix;  // RGBA, row-major, 4 * width bytes per row

  Raster() = default;
  Raster(int w, int h) : width(w), height(h), pix(size_t(w) * size_t(h) * 4, 0) {}
  uint8_t* at(int x, int y) { return &pix[(size_t(y) * size_t(width) + size_t(x)) * 4]; }
  const uint8_t* at(int x, int y) const { return &pix[(size_t(y) * size_t(width) + size_t(x)) * 4]; }
};

struct DecodedPicture {
  Raster raster;
  std::string format;  // "png", "jpeg", "webp"
};

// Decodes PNG or JPEG by signature; WebP is recognised by its header and
// returned without pixels. Pictures above maxPixels are refused from their
// header. Unknown bytes give "image: unknown format".
Result<DecodedPicture> decodePicture(std::string_view data, int64_t maxPixels);
Result<std::string> encodePNG(const Raster& r);

// Resamples all of src onto the rectangle [x0, x0+w) x [y0, y0+h) of dst
// with the Catmull-Rom kernel, composited "over" what dst holds.
void scaleCatmullRomOver(Raster& dst, int x0, int y0, int w, int h, const Raster& src);

}  // namespace cw::library
