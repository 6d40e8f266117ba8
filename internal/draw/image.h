// The one picture type of the program: 8-bit RGBA, row-major, four bytes per
// pixel in the order R, G, B, A. Decoded pictures and stored icons hold
// straight alpha; the drawing kit's frames and scaled icons hold
// premultiplied alpha (each header says which it takes).
//
// Threading: a plain value; use an image from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace cw::draw {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pix;  // 4 * width bytes per row

  Image() = default;
  Image(int w, int h) : width(w), height(h), pix(size_t(w) * size_t(h) * 4, 0) {}
  uint8_t* at(int x, int y) { return &pix[(size_t(y) * size_t(width) + size_t(x)) * 4]; }
  const uint8_t* at(int x, int y) const { return &pix[(size_t(y) * size_t(width) + size_t(x)) * 4]; }
};

// Images are shared by reference between their users (a card queue, its
// snapshots and a renderer); nobody changes one after it is made.
using ImagePtr = std::shared_ptr<const Image>;

}  // namespace cw::draw
