// What a saved settings change does at once: feature parameters and the
// index, capture on another device. Module-internal.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/dsp/params.h"

namespace cw::server {

class Server;

// The default feature parameters with the noise part taken from the
// settings' noise section (method by the settings' words, numbers as they
// stand, mix and frame gate at their defaults).
dsp::Params paramsFromNoiseConfig(const config::NoiseConfig& noise);

// Loads or rebuilds the open library's index with the server's current
// parameters; the effect text, empty when the index was already current.
std::string rebuildIndexForParams(Server& s);

// Moves running live recognition to capture on another device (a replay
// becomes capture); nothing when no session runs.
Status retargetCapture(Server& s, const std::string& device);

}  // namespace cw::server
