// What a saved settings change does at once: feature parameters and the
// index, capture on another device. Module-internal.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace cw::server {

class Server;

// Loads or rebuilds the open library's index with the server's current
// parameters; the effect text, empty when the index was already current.
std::string rebuildIndexForParams(Server& s);

// Moves running live recognition to capture on another device (a replay
// becomes capture), and tells the recall sink that the settings' device
// changed.
Status retargetCapture(Server& s, const std::string& device);

}  // namespace cw::server
