/*
 * Sorts preview cards into groups by label and works out the space they need. A group's card count
 * gives its shape, the shapes stacked on one another give the layout, and the layout with the card
 * size gives the window's pixels.
 */
#include "internal/overlay/card_grid.h"

#include <algorithm>

#include "internal/base/strings.h"

namespace cw::overlay {

CardMetrics cardMetrics(int size) {
  int s = std::max(size, 48);
  return CardMetrics{s, std::min(s / 10, 12), std::clamp(s / 5, 34, 56)};
}

std::string gridGroupKey(std::string_view label) {
  std::string k = ReplaceAll(ToLower(TrimSpace(label)), "×", "x");
  std::erase(k, ' ');
  return k;
}

void groupCardsByGrid(const std::vector<DisplayItem>& cards, CardGroups& out) {
  out.Cards.clear();
  out.Ends.clear();
  out.Keys.clear();
  out.groupOf.clear();
  for (const DisplayItem& c : cards) {
    std::string k = gridGroupKey(c.Grid);
    auto it = std::find(out.Keys.begin(), out.Keys.end(), k);
    // For a new key, find returns the end, whose index is the place the key takes in the next
    // line. The index is taken first because push_back may invalidate the iterator.
    out.groupOf.push_back(size_t(it - out.Keys.begin()));
    if (it == out.Keys.end()) out.Keys.push_back(std::move(k));
  }
  for (size_t g = 0; g < out.Keys.size(); g++) {
    for (size_t i = 0; i < cards.size(); i++)
      if (out.groupOf[i] == g) out.Cards.push_back(i);
    out.Ends.push_back(out.Cards.size());
  }
}

GridShape groupShape(size_t c) {
  int n = int(std::max<size_t>(c, 1));
  int cols = std::min(n, kMaxCardsPerRow);
  // Division rounded up: 20 cards in 8 columns give (20 + 7) / 8 = 3 rows.
  return GridShape{cols, (n + cols - 1) / cols};
}

GridShape cardLayoutSize(const std::vector<DisplayItem>& cards) {
  CardGroups groups;
  groupCardsByGrid(cards, groups);
  if (groups.Groups() == 0) return GridShape{1, 1};
  GridShape out{0, 0};
  for (size_t g = 0; g < groups.Groups(); g++) {
    GridShape s = groupShape(groups.Size(g));
    out.Columns = std::max(out.Columns, s.Columns);
    out.Rows += s.Rows;
  }
  return out;
}

config::Extent cardCanvasSize(int size, int columns, int rows) {
  CardMetrics m = cardMetrics(size);
  // 64-bit counts make the products below 64-bit as well.
  int64_t c = std::max(columns, 1), r = std::max(rows, 1);
  return config::Extent{m.S * c + (c + 1) * m.Gap + 12, r * (m.S + m.Text) + (r + 1) * m.Gap + 12};
}

}  // namespace cw::overlay
