// ICO files: the directory of images, the choice of one image for a wanted
// icon size, and its pixels (PNG or a device-independent bitmap, as icon
// files store them).
//
// Threading: plain functions over the caller's bytes.
#pragma once

#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/draw/canvas.h"

namespace cw::tray {

// One image of the directory.
struct icoImage {
  int Width = 0, Height = 0;  // a 0 in the file means 256
  std::string_view Data;      // the image's bytes as stored, PNG or bitmap; a view into the file
};

// The directory of a little-endian ICO file, in the file's order; the
// images' bytes lie inside the file.
Result<std::vector<icoImage>> parseICO(std::string_view bytes);

// The index of the image for a wanted size: the smallest of those at least
// as large as size, else the largest; on equal cost the earlier one. -1 for
// no images.
int pickImage(const std::vector<icoImage>& images, int size);

// The pixels of one image (straight alpha).
Result<draw::ImagePtr> decodeImage(const icoImage& img);

// parseICO, pickImage and decodeImage in one: the image for size.
Result<draw::ImagePtr> iconFromICO(std::string_view bytes, int size);

}  // namespace cw::tray
