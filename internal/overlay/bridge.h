// The operations through which the management server drives the overlay:
// settings, toggle hotkey, visibility, hit cards, preview sets and the
// status record. The serve host adapts a ServerBridge to the server's own
// bridge interface, so that neither module includes the other.
//
// Threading: any thread, like the overlay itself. The bridge has no state of
// its own and lives as long as its overlay handle.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/overlay/state.h"
#include "internal/overlay/window.h"

namespace cw::overlay {

// One card of a preview set as the server hands it over.
struct PreviewCard {
  std::string Grid;  // the card's grid label ("3×2")
  std::string Name;
  std::string PNG;   // the card's own picture, or empty
};

class ServerBridge {
 public:
  // Passed through from the overlay unchanged.
  Status ApplyConfig(const config::OverlayConfig& cfg) { return Overlay.ApplyConfig(cfg); }
  Status ApplyHotkey(std::string_view spec) { return Overlay.ApplyHotkey(spec); }
  Status SetVisible(bool visible) { return Overlay.SetVisible(visible); }
  bool Visible() const { return Overlay.Visible(); }
  overlay::State State() const { return Overlay.State(); }

  // One hit card; the overlay asks its icon provider for the picture.
  void ShowHit(const std::string& itemID, const std::string& name, double score);
  // One card per entry, ids "<item>#<n>" from 0, all with the same score;
  // each picture is the card's PNG, else the item's own icon, else none.
  void ShowCards(const std::string& itemID, double score, const std::vector<PreviewCard>& cards);

  overlay::Overlay Overlay;
};

ServerBridge NewServerBridge(overlay::Overlay o);

}  // namespace cw::overlay
