// The card grid of a preview set: cards grouped by grid label, one group per
// block of rows, at most 8 cards per row, with the sizes the window takes
// for itself. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/geometry.h"
#include "internal/overlay/queue.h"

namespace cw::overlay {

inline constexpr int kMaxCardsPerRow = 8;

// Picture side S = max(size, 48), gap g = min(S / 10, 12) and panel height
// T = clamp(S / 5, 34, 56) of a card grid for the card size setting.
struct CardMetrics {
  int S = 0, Gap = 0, Text = 0;
};
CardMetrics cardMetrics(int size);

// The label trimmed, lower-cased, "×" as "x" and spaces removed: "2 × 3"
// and "2X3" share the key "2x3".
std::string gridGroupKey(std::string_view label);

// Groups in the order of their first card; cards keep their order within a
// group. Flat so that a frame can regroup into the same buffers.
struct CardGroups {
  std::vector<size_t> Cards;  // positions in the card list, group after group
  std::vector<size_t> Ends;   // end of each group in Cards
  std::vector<std::string> Keys;
  std::vector<size_t> groupOf;  // scratch: group of each card

  size_t Groups() const { return Ends.size(); }
  size_t Begin(size_t g) const { return g == 0 ? 0 : Ends[g - 1]; }
  size_t Size(size_t g) const { return Ends[g] - Begin(g); }
};
void groupCardsByGrid(const std::vector<DisplayItem>& cards, CardGroups& out);

// Columns and rows of one group of c cards.
struct GridShape {
  int Columns = 1, Rows = 1;
  bool operator==(const GridShape&) const = default;
};
GridShape groupShape(size_t c);

// (1, 1) for no cards; else the widest group's columns and the sum of the
// groups' rows.
GridShape cardLayoutSize(const std::vector<DisplayItem>& cards);
// The window for a grid of that shape: the cards plus 6 pixels of border
// on every side; columns and rows count as at least 1.
config::Extent cardCanvasSize(int size, int columns, int rows);

}  // namespace cw::overlay
