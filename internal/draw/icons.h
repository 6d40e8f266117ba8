// Card icons: decoding stored PNG bytes, scaling an image into the square a
// card shows, and the renderer's table of squares already scaled.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/error.h"
#include "internal/draw/canvas.h"

namespace cw::draw {

// Decodes PNG bytes (straight alpha); fails with "解码图标 PNG 失败: " and
// the decoder's reason. Any thread.
Result<ImagePtr> DecodeIconPNG(std::string_view data);

// The s x s square of an icon (s of 0 or less: 1): the whole image fitted
// and centred with a Catmull-Rom resampler, premultiplied; the grey
// placeholder disc for no image; transparent for an empty image. The
// result reuses out's buffer.
void scaleIcon(const Image* img, int s, Image& out);

// Squares by card ID, scaled once per ID and size. Keyed by ID alone: a new
// image for an ID already held at that size is not picked up. Cards without
// an ID are scaled again every time, into one reused square.
class IconCache {
 public:
  const Image& iconFor(const std::string& id, const Image* img, int s);

 private:
  std::unordered_map<std::string, Image> icons;
  Image scratch;
};

}  // namespace cw::draw
