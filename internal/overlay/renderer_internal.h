// The renderer's geometry and colours, for the renderer and its tests.
#pragma once

#include "internal/draw/canvas.h"
#include "internal/draw/path_fill.h"
#include "internal/overlay/renderer.h"

namespace cw::overlay {

// The row of cells for n >= 1 cards; whole pixels but FontSize.
struct layout {
  int count = 0;
  int gap = 0;
  int cellWidth = 0, cellHeight = 0;
  int iconSize = 0;
  double fontSize = 0;
  int lineHeight = 0;
  int left = 0, top = 0;
  int textTop = 0;  // top of the text band of the first cell

  // The x of cell i; every cell's y is top.
  int place(int i) const { return left + i * (cellWidth + gap); }
};
layout computeLayout(const RenderOptions& opt, int n);

// The colour of a score's text, bar and ring arc (A = 255).
draw::Color scoreColor(double score);
// "%.0f%%" of the clamped score x 100.
void scoreText(double score, char (&buf)[8]);

// The ring's two paths in the rasteriser's (2R + 2)-pixel square, centred
// at (1 + R, 1 + R), 3 pixels thick: the full background band of 64
// segments, and the arc of the score clockwise from 12 o'clock over
// N = int(72 x s) + 8 segments.
void ringBackgroundPath(draw::PathFill& p, int outer);
void ringArcPath(draw::PathFill& p, int outer, double score);

}  // namespace cw::overlay
