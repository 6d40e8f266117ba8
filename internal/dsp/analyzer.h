// The streaming analyzer: mono 32-bit samples pushed in blocks of any size
// become log-mel frames at every hop; it hands out normalised feature
// windows over the newest frames and measures levels. The frames do not
// depend on how the stream is cut into blocks (with the frame gate off).
//
// An analyzer has no lock and belongs to one thread at a time; it is a
// movable value owned by whoever made it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "internal/base/error.h"
#include "internal/dsp/noise_reducer_internal.h"
#include "internal/dsp/params.h"
#include "internal/dsp/spectral.h"

namespace cw::dsp {

class Analyzer {
 public:
  // Feeds a block of samples; frames follow at every hop.
  void Push(std::span<const float> x);

  // Frames emitted so far (absolute count).
  int64_t FrameCount() const { return ftot; }
  bool Ready() const { return int64_t(frames.size()) >= p.WindowFrames; }
  // The normalised window whose newest frame is absolute frame t, or
  // nothing when it is not (or no longer) retained.
  std::optional<std::vector<float>> WindowAt(int64_t t) const;
  std::optional<std::vector<float>> Window() const;
  // Discards old frames, energies and samples, keeping at least
  // max(keep, WindowFrames) frames.
  void Trim(int keep);

  // Loudest raw frame of the current window.
  double WindowLevelDBFS() const;
  // RMS of the last 2400 processed samples.
  double LevelDBFS() const;
  // LevelDBFS less the noise reducer's last spectral cut.
  double DenoisedLevelDBFS() const;
  // The adaptive gate applied to the silence threshold x.
  double GateDBFS(double x) const;

  const Params& params() const { return p; }
  // Retained frames, oldest first (absolute index fbase + i).
  const std::vector<std::vector<float>>& retainedFrames() const { return frames; }
  int64_t frameBase() const { return fbase; }
  int64_t sampleBase() const { return sbase; }
  size_t retainedSamples() const { return sring.size(); }
  const noiseReducer& reducer() const { return noise; }

  // Emits the frame at the next hop start when all its samples are there.
  void flush();

  // The frame gate compares every frame with this noise floor (a mean
  // square, 0 for none) instead of the one tracked so far. A buffer pushed
  // whole is gated against the floor of all of it, which a GateFloor over
  // the same samples gives, so that a buffer pushed in pieces is gated
  // alike.
  void FixGateFloor(double floor) { noise.gateFloor = floor; }

 private:
  friend Result<Analyzer> NewAnalyzer(const Params& p);
  Analyzer(const Params& p, MelBank bank);
  void emitFrameAt(int64_t s);

  static constexpr size_t kLevelRing = 2400;  // 50 ms at 48 kHz

  Params p;
  MelBank bank;
  std::shared_ptr<fft> plan;
  std::vector<float> win, demean, wframe;
  std::vector<double> power, mel;
  noiseReducer noise;
  std::vector<float> sring, rring;
  int64_t sbase = 0;
  int64_t stot = 0;
  std::vector<float> lring;
  int64_t ltot = 0;
  int64_t lzero = 0;  // zeros written last to lring, in a row
  std::vector<std::vector<float>> frames;
  int64_t fbase = 0;
  std::vector<double> rawEnergy;
  int64_t ftot = 0;
};

Result<Analyzer> NewAnalyzer(const Params& p);

// The noise floor that an analyzer's reducer has tracked once it has been
// given every sample pushed here, a piece at a time, for
// Analyzer::FixGateFloor.
class GateFloor {
 public:
  explicit GateFloor(const Params& p) : noise(p.Noise, p.SampleRate, p.FrameSize, p.HopSize, nullptr) {}
  void Push(std::span<const float> x) { noise.Push(x); }
  double Floor() const { return noise.floorInit ? noise.floor : 0; }

 private:
  noiseReducer noise;  // without a spectrum plan: the filter and the floor alone
};

// 10*log10 of the mean square; minus infinity when it is not above 0.
double frameLevelDBFS(std::span<const float> x);
// 20*log10 of the RMS; minus infinity for an empty list or silence.
double LevelDBFSOf(std::span<const float> x);

}  // namespace cw::dsp
