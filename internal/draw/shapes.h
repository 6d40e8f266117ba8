// Anti-aliased shapes drawn pixel by pixel through `blend`. Coverage is 1
// inside a shape; on a rounded edge it comes from d, the pixel's distance
// from the edge curve: skipped when d >= 0.5 outside, 0.5 - d within half
// a pixel of the edge, 1 further inside. Everything is clipped to the image.
#pragma once

#include "internal/draw/canvas.h"

namespace cw::draw {

// Rectangle (x, y, w, h) with corner radius r, lowered to fit w and h.
void drawRoundRect(Image& img, int x, int y, int w, int h, int r, Color c);
// Disc of radius r around (cx, cy); nothing when r < 1.
void drawCircle(Image& img, int cx, int cy, int r, Color c);
// Black rows growing from 0.28 x maxAlpha at the top to maxAlpha at the
// bottom.
void drawGradientRect(Image& img, int x, int y, int w, int h, int maxAlpha);

}  // namespace cw::draw
