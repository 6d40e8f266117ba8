#include "internal/config/noise_params.h"

namespace cw::config {

dsp::NoiseParams DSPNoiseParams(const NoiseConfig& noise) {
  // The method text already tells whether subtraction runs; the flag is not needed.
  const NoiseConfig n = noise.Pipeline().second;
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

}  // namespace cw::config
