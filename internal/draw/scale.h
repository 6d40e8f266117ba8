// The Catmull-Rom image scaler, for stored icons and the icons the desktop
// shows.
//
// Threading: a plain function over caller-owned images.
#pragma once

#include "internal/draw/image.h"

namespace cw::draw {

// Resamples all of src (straight alpha) onto the rectangle
// [x0, x0+w) x [y0, y0+h) of dst with the Catmull-Rom kernel, composited
// "over" what dst holds; the kernel widens by the scale when shrinking.
void ScaleCatmullRomOver(Image& dst, int x0, int y0, int w, int h, const Image& src);

}  // namespace cw::draw
