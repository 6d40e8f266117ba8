// Picture files: PNG and JPEG decoded into straight-alpha images (WebP only
// recognised, to be refused), and images encoded as PNG.
//
// Every function may run on any thread at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/draw/image.h"

namespace cw::draw {

// The largest picture the program decodes: above this many pixels a picture
// is refused from its header.
inline constexpr int64_t kMaxPicturePixels = int64_t(40) << 20;

struct DecodedPicture {
  Image image;
  std::string format;  // "png", "jpeg", "webp"
};

// Decodes PNG or JPEG by signature; WebP is recognised by its header and
// returned without pixels. Pictures above maxPixels are refused from their
// header ("图片尺寸过大：<w>×<h>（上限 <max> 像素）"). Unknown bytes give
// "image: unknown format"; decoder errors lead with "png: " or "jpeg: ".
Result<DecodedPicture> DecodePicture(std::string_view data, int64_t maxPixels);
Result<std::string> EncodePNG(const Image& img);

}  // namespace cw::draw
