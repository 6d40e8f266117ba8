// The settings' noise section as the noise parameters of the feature front
// end, the one mapping the commands and the management server share.
#pragma once

#include "internal/config/config.h"
#include "internal/dsp/params.h"

namespace cw::config {

// The default noise parameters with, from the section's Pipeline, the
// canonical method ("subtract" for a text the settings do not know) and the
// numbers as they stand (0 means the default inside dsp); Mix and the frame
// gate keep their defaults.
dsp::NoiseParams DSPNoiseParams(const NoiseConfig& noise);

}  // namespace cw::config
