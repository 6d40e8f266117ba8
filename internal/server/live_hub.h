// The live hub: the one live recognition session of the server, its
// per-item thresholds, the last hits and tick, and the subscribers of the
// live event stream.
//
// This version holds what the rest of the server calls today: no session
// can be started yet, so stop has nothing to end and setThreshold nothing
// to pass on; the overlay sink is kept for the hits to come.
// Threading: every operation takes the hub's own lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "internal/server/overlay_bridge.h"

namespace cw::server {

class Server;

class liveHub {
 public:
  explicit liveHub(Server* owner) : srv_(owner) {}

  // Ends the running session within 4 s; returns at once when none runs.
  void stop();
  // Hands a changed item threshold to a running session's match engine.
  void setThreshold(const std::string& itemID, double threshold);
  void setOverlaySink(std::shared_ptr<OverlayBridge> bridge);

 private:
  Server* srv_;
  std::mutex mu_;
  std::shared_ptr<OverlayBridge> overlay_;
};

}  // namespace cw::server
