// Channel means and linear resampling, in the three forms the system uses
// on its way to 48 kHz mono. Their precision differs on purpose, and each
// keeps its arithmetic to the last bit, since stored WAV files, index
// contents and live scores follow from it:
//
// - Downmix and Resample, in doubles: a file a user supplies (an upload, a
//   replayed file, a recording matched offline, a promoted candidate) is
//   converted once and kept as doubles, so that rounding to the 16-bit
//   canonical WAV is the only loss.
// - ResampleFloat, in floats with the position in doubles: the index build
//   repairs a library sample that is not at the analysis rate on the 32-bit
//   samples the analyser takes; its channel mean is the WAV reader's
//   (wav::Audio::Mono, a division in doubles), before the samples become
//   floats.
// - StreamConverter, in floats: the capture path turns each 16-bit block
//   into 32-bit mono as it arrives, carrying the position across blocks.
//
// All are pure or, for StreamConverter, used by one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/canonical_audio.h"

namespace cw::audio {

// The mean of each frame's channels, as the sum times 1/channels; fewer
// than two channels: the samples unchanged.
std::vector<double> Downmix(std::span<const double> samples, int64_t channels);

// Linear interpolation at positions i x fromRate/toRate, the last sample
// held at the tail; round(len x toRate / fromRate) values, at least one. A
// rate below 1 or equal rates: the samples unchanged.
std::vector<double> Resample(std::span<const double> samples, int64_t fromRate, int64_t toRate);
// The same in floats: the fraction of each position is rounded to a float
// and the interpolation runs in floats.
std::vector<float> ResampleFloat(std::span<const float> samples, int64_t fromRate, int64_t toRate);

// Turns interleaved 16-bit blocks of one capture stream into 48 kHz mono
// floats: the channel mean scaled by 2^-15, then linear interpolation at
// output positions k x srcRate/48000 counted from the start of the stream,
// so that block borders leave no seam.
struct StreamConverter {
  int64_t srcRate = kCanonicalRate;
  int64_t dstRate = kCanonicalRate;
  int64_t channels = 1;
  double ratio = 1;
  int64_t k = 0;     // next output sample, from the start of the stream
  int64_t n = 0;     // mono input samples consumed so far
  float prev = 0;    // last mono input sample of the previous block

  std::vector<float> Convert(std::span<const int16_t> block);
};

// rate or channels of 0 or less stand for 48000 Hz and one channel.
StreamConverter NewStreamConverter(int64_t rate, int64_t channels);

}  // namespace cw::audio
