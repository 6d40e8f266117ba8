/*
 * Turns the server's plain values into display items and passes them to the overlay handle. A hit
 * goes over without a picture, while a preview set has each card's picture settled here first and
 * then goes over as one list.
 */
#include "internal/overlay/bridge.h"

#include <utility>

#include "internal/base/format.h"
#include "internal/draw/icons.h"

namespace cw::overlay {

ServerBridge NewServerBridge(overlay::Overlay o) { return ServerBridge{std::move(o)}; }

void ServerBridge::ShowHit(const std::string& itemID, const std::string& name, double score) {
  DisplayItem card;
  card.ID = itemID;
  card.Name = name;
  card.Score = score;
  (void)Overlay.Show(std::move(card));  // the server has nothing to report for a card
}

void ServerBridge::ShowCards(const std::string& itemID, double score, const std::vector<PreviewCard>& cards) {
  if (!Overlay || cards.empty()) return;
  const auto icons = Overlay.Icons();
  std::vector<DisplayItem> items;
  items.reserve(cards.size());
  for (size_t i = 0; i < cards.size(); i++) {
    const PreviewCard& c = cards[i];
    DisplayItem d;
    d.ID = Sprintf("%s#%d", itemID, i);
    d.Name = c.Name;
    d.Grid = c.Grid;
    d.Score = score;
    if (!c.PNG.empty()) {
      if (auto img = draw::DecodeIconPNG(c.PNG)) d.Icon = *img;
    }
    // Also reached when the card's PNG failed to decode, as d.Icon is still null then. A failed
    // lookup leaves it null too.
    if (!d.Icon && !itemID.empty() && icons) {
      if (auto img = icons->Icon(itemID)) d.Icon = *img;
    }
    items.push_back(std::move(d));
  }
  (void)Overlay.ShowCards(std::move(items));
}

}  // namespace cw::overlay
