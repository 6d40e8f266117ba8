// The overlay operations the management server calls. The serve host fills
// the bridge with the overlay's own adapter; the server never calls the
// desktop shell directly.
//
// Threading: called from any request thread and from the live hub's
// callbacks; implementations are safe for concurrent use. The server never
// holds its settings lock while calling the bridge.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/config/config.h"

namespace cw::server {

// One card of a multi-card hit.
struct OverlayCard {
  std::string Grid;  // the hint's grid, lower case, every "x" as "×" ("3×2")
  std::string Name;  // the hint's name
  std::string PNG;   // the hint's own picture, or empty
};

class OverlayBridge {
 public:
  virtual ~OverlayBridge() = default;
  // Validates the overlay settings and applies them to the running overlay.
  virtual Status ApplyConfig(const config::OverlayConfig& cfg) = 0;
  // Makes the text the toggle hotkey ("none" disables it).
  virtual Status ApplyHotkey(const std::string& spec) = 0;
  virtual Status SetVisible(bool visible) = 0;
  // One card per entry for one hit.
  virtual void ShowCards(const std::string& itemID, double score, const std::vector<OverlayCard>& cards) = 0;
  // One hit card.
  virtual void ShowHit(const std::string& itemID, const std::string& label, double score) = 0;
  // The overlay's status record, written as it stands (compact JSON).
  virtual void State(json::Writer& w) = 0;
  // Whether the overlay is shown now.
  virtual bool Visible() = 0;
};

}  // namespace cw::server
