/*
 * Turns noise settings into signal-processing parameters, and loads those settings with defaults
 * to fall back on.
 */
#include "cmd/cobblewisp/params.h"

#include "internal/base/strings.h"
#include "internal/config/noise_params.h"
#include "internal/config/path.h"

namespace cw::cmd {

dsp::NoiseParams dspNoiseParams(const config::NoiseConfig& noise) { return config::DSPNoiseParams(noise); }

dsp::Params dspParamsFor(const config::NoiseConfig& noise) {
  return dsp::DefaultParams().WithNoise(dspNoiseParams(noise));
}

config::NoiseConfig loadNoiseConfig(const std::string& path) {
  std::string p = path;
  if (TrimSpace(p).empty()) {
    auto def = config::DefaultPath();
    if (!def) return config::DefaultNoiseConfig();
    p = *def;
  }
  auto cfg = config::Load(p);
  // A load error is not passed on: the caller gets the defaults and cannot tell them from settings
  // read from the file.
  if (!cfg) return config::DefaultNoiseConfig();
  return cfg->Normalize().Noise;
}

}  // namespace cw::cmd
