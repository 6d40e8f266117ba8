// Paints one frame of the overlay: the live cards as a row of cells (icon,
// score ring, name, score text and bar) or, for a preview set, as a grid of
// cards grouped by grid label, with the frame opacity applied at the end.
//
// The frame is the renderer's own canvas of Width x Height, reused from
// frame to frame (nothing is allocated once icons and glyphs are cached).
// Its bytes are what the window hands on unchanged, read as premultiplied:
// icons, text and rings are composited premultiplied, the flat shapes
// (placeholder, band, bar, panel) store straight colour through `draw::blend`.
//
// Threading: a Renderer belongs to the overlay's window thread; Name and
// ASCIIOnly are fixed at creation. Ownership: the window replaces the
// renderer when the canvas size or a layout flag changes.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/draw/canvas.h"
#include "internal/overlay/card_grid.h"
#include "internal/draw/font.h"
#include "internal/draw/icons.h"
#include "internal/draw/path_fill.h"
#include "internal/overlay/queue.h"

namespace cw::overlay {

struct RenderOptions {
  int Width = 0, Height = 0;  // canvas, pixels; below 8 become 8
  int IconSize = 0;           // the card size setting; 0 or less becomes 64
  bool ShowName = false;
  bool ShowScore = false;
  bool CardLayout = false;    // the preview-card grid instead of the row
  double Alpha = 1;           // frame opacity, clamped to [0, 1]

  RenderOptions withDefaults() const;
  bool operator==(const RenderOptions&) const = default;
};

struct layout;  // the row's geometry for one frame (renderer_internal.h)

// clamp(0.2 x iconSize, 9, 28): the pixel size of the renderer's face.
double fontSizeFor(int iconSize);

class Renderer {
 public:
  Renderer(Renderer&&) noexcept;
  Renderer& operator=(Renderer&&) noexcept;
  ~Renderer();

  void SetAlpha(double a);  // clamped to [0, 1]
  bool ASCIIOnly() const { return asciiOnly; }
  const std::string& FontName() const { return fontName; }
  const RenderOptions& Options() const { return opt; }

  // Paints the cards in list order (oldest first: the newest is the
  // right-most cell). The canvas stays valid until the next Draw.
  const draw::Image& Draw(const std::vector<DisplayItem>& cards);

 private:
  friend Result<Renderer> NewRenderer(RenderOptions, std::span<const std::string>);
  explicit Renderer(RenderOptions o, std::unique_ptr<draw::Face> f);

  void drawRow(const std::vector<DisplayItem>& cards);
  void drawCell(const layout& l, int x, int y, const DisplayItem& card);
  void drawGrid(const std::vector<DisplayItem>& cards);
  void drawCard(const CardMetrics& m, int x, int y, const DisplayItem& card);
  void drawScoreRing(int cx, int cy, int outer, double score);
  void drawScoreBar(int x, int y, int w, double score);
  void text(std::string_view s, int x, int y, int w, int h, draw::Color c);

  RenderOptions opt;
  std::unique_ptr<draw::Face> face;
  bool asciiOnly = false;
  std::string fontName;
  draw::IconCache icons;
  draw::Image canvas;
  draw::PathFill path;
  CardGroups groups;
  std::string folded;  // text folded to ASCII for the built-in face
};

// Applies the defaults and loads the face at fontSizeFor(IconSize) from the
// font files (the usual list by default). Never fails in practice: the
// built-in face is the last resort.
Result<Renderer> NewRenderer(RenderOptions opt, std::span<const std::string> fontFiles = draw::UIFontFiles());

}  // namespace cw::overlay
