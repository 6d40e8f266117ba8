// Anti-aliased filling of closed polygon paths with FreeType's outline
// rasteriser (non-zero winding), composited with premultiplied "over".
//
// Threading: one PathFill per thread. Ownership: it holds its own FreeType
// library; point buffers are kept between fills, so filling allocates
// nothing once warm.
#pragma once

#include <memory>
#include <vector>

#include "internal/draw/canvas.h"

namespace cw::draw {

struct PointF {
  float X = 0, Y = 0;
};

class PathFill {
 public:
  PathFill();
  ~PathFill();
  PathFill(PathFill&&) noexcept;
  PathFill& operator=(PathFill&&) noexcept;

  // Starts a new path; its first contour begins with the next point.
  void Begin();
  void MoveTo(PointF p);  // starts a contour (the previous one closes)
  void LineTo(PointF p);
  // Fills the path into the clip rectangle (x, y, w, h) of img, with path
  // coordinates relative to (x, y). False when the rasteriser is missing or
  // refuses the path (nothing is drawn then).
  bool Fill(Image& img, int x, int y, int w, int h, Color c);

  // Points and contour ends of the current path, for inspection.
  size_t Points() const { return points_.size(); }
  size_t Contours() const { return ends_.size() + (open_ ? 1 : 0); }

 private:
  struct Raster;  // the FreeType library and the outline buffers
  std::unique_ptr<Raster> raster_;
  std::vector<PointF> points_;
  std::vector<size_t> ends_;  // index of each contour's last point
  bool open_ = false;         // the last contour takes more points

  void closeContour();
};

}  // namespace cw::draw
