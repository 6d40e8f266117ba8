/*
 * Collects polygon contours and has FreeType rasterise them into coverage spans, which are blended
 * straight into an image. Begin, MoveTo and LineTo build the path; Fill closes it, converts it to
 * an outline and receives the spans through spanSink. The path survives a Fill, so it can be
 * filled again until Begin clears it.
 */
#include "internal/draw/path_fill.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cmath>
#include <limits>

namespace cw::draw {

struct PathFill::Raster {
  FT_Library lib = nullptr;
  std::vector<FT_Vector> points;
  std::vector<char> tags;
  std::vector<short> ends;

  Raster() {
    // On failure the handle stays null, which makes Fill return false instead of the constructor
    // failing.
    if (FT_Init_FreeType(&lib) != 0) lib = nullptr;
  }
  ~Raster() {
    if (lib) FT_Done_FreeType(lib);
  }
  Raster(const Raster&) = delete;
  Raster& operator=(const Raster&) = delete;
};

namespace {

struct spanTarget {
  Image* img;
  int x, y, w, h;
  Color c;
};

// Span rows are path rows: the path is given y-down and the rasteriser
// fills by winding, which does not care about orientation.
void spanSink(int y, int count, const FT_Span* spans, void* user) {
  auto* t = static_cast<spanTarget*>(user);
  if (y < 0 || y >= t->h) return;
  int row = t->y + y;
  if (row < 0 || row >= t->img->height) return;
  for (int i = 0; i < count; i++) {
    // Trims the span to the clip rectangle's columns: x = -3 with length 10 and w = 5 leaves 0 to
    // 4.
    int a = std::max(int(spans[i].x), 0);
    int b = std::min(int(spans[i].x) + int(spans[i].len), t->w);
    for (int j = a; j < b; j++) {
      int col = t->x + j;
      if (col >= 0 && col < t->img->width) BlendCoverage(*t->img, col, row, t->c, spans[i].coverage);
    }
  }
}

// FreeType's 26.6 fixed point counts in 1/64 pixel, so 1.5 becomes 96.
FT_Pos to26_6(float v) { return FT_Pos(std::lround(double(v) * 64)); }

}  // namespace

// The special members are defined here because unique_ptr needs the complete Raster type to
// destroy it.
PathFill::PathFill() : raster_(std::make_unique<Raster>()) {}
PathFill::~PathFill() = default;
PathFill::PathFill(PathFill&&) noexcept = default;
PathFill& PathFill::operator=(PathFill&&) noexcept = default;

void PathFill::Begin() {
  points_.clear();
  ends_.clear();
  open_ = false;
}

void PathFill::MoveTo(PointF p) {
  closeContour();
  points_.push_back(p);
  open_ = true;
}

void PathFill::LineTo(PointF p) {
  if (!open_) return MoveTo(p);
  points_.push_back(p);
}

void PathFill::closeContour() {
  if (!open_) return;
  // An open contour has at least one point, so the subtraction cannot wrap.
  ends_.push_back(points_.size() - 1);
  open_ = false;
}

bool PathFill::Fill(Image& img, int x, int y, int w, int h, Color c) {
  if (!raster_ || !raster_->lib || w <= 0 || h <= 0) return false;
  closeContour();
  // Contour ends are stored as short, so a path of more than 32767 points is refused rather than
  // having its indices cut.
  if (points_.empty() || points_.size() > size_t(std::numeric_limits<short>::max())) return false;
  Raster& r = *raster_;
  r.points.clear();
  r.tags.clear();
  r.ends.clear();
  for (const PointF& p : points_) {
    r.points.push_back(FT_Vector{to26_6(p.X), to26_6(p.Y)});
    // Every point lies on the curve, so FreeType joins them with straight edges.
    r.tags.push_back(FT_CURVE_TAG_ON);
  }
  for (size_t e : ends_) r.ends.push_back(short(e));

  FT_Outline outline{};
  outline.n_points = decltype(outline.n_points)(r.points.size());
  outline.n_contours = decltype(outline.n_contours)(r.ends.size());
  // The outline borrows these buffers, so they must not grow between here and the render call.
  outline.points = r.points.data();
  outline.tags = r.tags.data();
  outline.contours = r.ends.data();
  outline.flags = FT_OUTLINE_NONE;

  spanTarget target{&img, x, y, w, h, c};
  FT_Raster_Params params{};
  params.source = &outline;
  params.flags = FT_RASTER_FLAG_AA | FT_RASTER_FLAG_DIRECT | FT_RASTER_FLAG_CLIP;
  params.gray_spans = spanSink;
  params.user = &target;
  // The clip box is in path coordinates, hence the origin at 0; spanSink adds x and y afterwards.
  params.clip_box = FT_BBox{0, 0, w, h};
  return FT_Outline_Render(r.lib, &outline, &params) == 0;
}

}  // namespace cw::draw
