/*
 * Lays the settings' noise values over the dsp defaults, and reads those settings from disk with
 * the default section as the answer to a failure.
 */
#include "internal/app/params.h"

#include "internal/base/strings.h"
#include "internal/config/path.h"

namespace cw::app {

dsp::NoiseParams dspNoiseParams(const config::NoiseConfig& noise) {
  // The method text already tells whether subtraction runs; the flag is not needed.
  const config::NoiseConfig n = noise.Pipeline().second;
  dsp::NoiseParams p = dsp::DefaultNoiseParams();
  p.Method = n.Method;
  p.HighPassHz = n.HighPassHz;
  p.OverSubtract = n.Strength;
  p.GainFloorDB = n.GainFloorDB;
  p.AdaptiveGate = n.AdaptiveGate;
  p.GateMarginDB = n.GateMarginDB;
  p.GateFloorDBFS = n.GateFloorDBFS;
  return p;
}

dsp::Params dspParamsFor(const config::NoiseConfig& noise) {
  return dsp::DefaultParams().WithNoise(dspNoiseParams(noise));
}

config::NoiseConfig loadNoiseConfig(const std::string& path) {
  std::string p = path;
  // Trimming only decides whether the path is blank; a path that is not blank goes to Load with
  // its spaces.
  if (TrimSpace(p).empty()) {
    auto def = config::DefaultPath();
    if (!def) return config::DefaultNoiseConfig();
    p = *def;
  }
  auto cfg = config::Load(p);
  if (!cfg) return config::DefaultNoiseConfig();
  // Normalising here turns a stored highPassHz of 0 into 120, for example.
  return cfg->Normalize().Noise;
}

}  // namespace cw::app
