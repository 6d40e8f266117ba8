// The pixel surface of the overlay's cards and the tray's popups, and its
// compositing primitives.
//
// Two operators meet on one canvas, as the overlay window expects: `blend` is
// straight-alpha "over" for the shapes, while images, text and paths go
// through the premultiplied "over" of BlendCoverage and DrawImageOver.
//
// Threading: plain functions over caller-owned images; use an image from one
// thread at a time.
#pragma once

#include <cstdint>

#include "internal/draw/image.h"

namespace cw::draw {

struct Color {
  uint8_t R = 0, G = 0, B = 0, A = 0;
  bool operator==(const Color&) const = default;
};

// Makes img a fully transparent w x h image, reusing its buffer.
void Reset(Image& img, int w, int h);

// Straight-alpha over of colour c with coverage cov at pixel (x, y); pixels
// outside the image and coverages of 0 or less change nothing.
void blend(Image& img, int x, int y, Color c, double cov);

// Premultiplied over of the uniform colour c (given straight) with coverage
// cov (0..255) at pixel (x, y), which must lie inside the image.
void BlendCoverage(Image& img, int x, int y, Color c, uint8_t cov);

// Premultiplied over of all of src with its top-left corner at (x, y),
// clipped to dst.
void DrawImageOver(Image& dst, int x, int y, const Image& src);

// Frame opacity: every channel times f (f >= 1: nothing; below 0: 0);
// pixels whose alpha would round to 0 become fully transparent.
void applyAlpha(Image& img, double f);

}  // namespace cw::draw
