// The pictures of the tray's own popups, its menu and its tooltip: their
// layout for a face and a scale, and their drawing. The window side (where
// they open, what a click does) is the backend's.
//
// Threading: plain functions; a draw::Face is used by one thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/draw/canvas.h"
#include "internal/draw/font.h"
#include "internal/tray/tray.h"

namespace cw::tray {

// Sizes in pixels at a display scale (1 at 96 dpi).
struct popupStyle {
  int FontPx = 14;
  int RowH = 26;        // an entry's row
  int SeparatorH = 9;   // a separator's row
  int Gutter = 28;      // left of the labels: the check mark's column
  int PadRight = 24;    // right of the longest label
  int PadY = 4;         // above the first and below the last row
  int MinWidth = 120;
  int TipPadX = 7, TipPadY = 4;
  int TipLineH = 20;
};
popupStyle styleFor(double scale);

struct rowBox {
  int Y = 0, H = 0;  // in menu coordinates; rows span the menu's width
};

struct menuLayout {
  int Width = 0, Height = 0;
  std::vector<rowBox> Rows;         // one per item
  std::vector<std::string> Labels;  // the labels as drawn: cut with "…" only beyond maxWidth
};

// The menu's size and rows; a label that would make the menu wider than
// maxWidth is cut to fit.
menuLayout layoutMenu(draw::Face& face, const popupStyle& st, const std::vector<Item>& items, int maxWidth);
// Draws the menu into out (resized to the layout); hot is the highlighted
// item's index, or -1.
void drawMenu(draw::Image& out, draw::Face& face, const popupStyle& st, const menuLayout& lay,
              const std::vector<Item>& items, int hot);
// The index of the item whose row holds (x, y), or -1.
int itemAt(const menuLayout& lay, int x, int y);
// Whether the item can be chosen (not a separator, not disabled).
bool choosable(const Item& it);
// The next choosable item from `from` in direction dir (+1 or -1),
// wrapping around; -1 when none is.
int nextChoosable(const std::vector<Item>& items, int from, int dir);

// A rectangle on the screen (root window coordinates).
struct screenBox {
  int X = 0, Y = 0, W = 0, H = 0;
  int Right() const { return X + W; }
  int Bottom() const { return Y + H; }
  bool operator==(const screenBox&) const = default;
};

// The monitor that holds the point (x, y): the first that does, else the
// nearest one; whole when the list is empty.
screenBox monitorAt(const std::vector<screenBox>& monitors, int x, int y, screenBox whole);

// Where a popup of w x h opens beside anchor (the pointer, a box of no
// size, or the icon): at the anchor's bottom left, turned to end at its
// right edge where area ends on the right, and up to end at its top where
// area ends below; then moved inside area as far as it fits.
screenBox placeMenu(screenBox anchor, int w, int h, screenBox area);

// Where the tooltip of w x h opens: centred on centreX across, gap pixels
// below anchor (the icon), or above it where area ends below; inside area
// as far as it fits.
screenBox placeTip(screenBox anchor, int centreX, int w, int h, int gap, screenBox area);

struct tipLayout {
  int Width = 0, Height = 0;
  std::vector<std::string> Lines;  // the text's lines as drawn
};
// One line per line of text (CR LF or LF), each cut to fit maxWidth.
tipLayout layoutTip(draw::Face& face, const popupStyle& st, std::string_view text, int maxWidth);
void drawTip(draw::Image& out, draw::Face& face, const popupStyle& st, const tipLayout& lay);

}  // namespace cw::tray
