// Feature parameters as every session builds them: the fixed analysis
// defaults with the noise part taken from the settings' noise section. The
// one home of that rule, for the commands, the serve host and the server.
#pragma once

#include <string>

#include "internal/config/config.h"
#include "internal/dsp/params.h"

namespace cw::app {

// The settings' noise section as noise parameters: the method made
// canonical by the section's own words ("subtract" for an unknown one), the
// numbers passed unchanged (0 means the default inside dsp), Mix and the
// frame gate at their defaults.
dsp::NoiseParams dspNoiseParams(const config::NoiseConfig& noise);

// The default analysis parameters with Noise = dspNoiseParams(noise). Not
// validated here; callers that need a valid set use Params' own checks.
dsp::Params dspParamsFor(const config::NoiseConfig& noise);

// The normalised noise section of the settings file at path (blank: the
// default settings path). Never fails: a file that cannot be read, parsed
// or validated, or no path at all, gives the default section, silently.
config::NoiseConfig loadNoiseConfig(const std::string& path);

}  // namespace cw::app
