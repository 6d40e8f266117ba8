#include "internal/server/live_hub.h"

namespace cw::server {

void liveHub::stop() {
  std::lock_guard lk(mu_);
  (void)srv_;  // no session is ever started in this version
}

void liveHub::setThreshold(const std::string&, double) {
  std::lock_guard lk(mu_);  // no engine to hand the threshold to
}

void liveHub::setOverlaySink(std::shared_ptr<OverlayBridge> bridge) {
  std::lock_guard lk(mu_);
  overlay_ = std::move(bridge);
}

}  // namespace cw::server
