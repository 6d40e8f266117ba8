// Module-internal parts of the frame sources, exposed for their tests.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace cw::live {

// Turns interleaved 16-bit blocks of one capture stream into 48 kHz mono
// floats: the channel mean scaled by 2^-15, then linear interpolation at
// output positions k x srcRate/48000 counted from the start of the stream,
// so that block borders leave no seam. Used by one thread at a time.
struct streamConverter {
  int64_t srcRate = 48000;
  int64_t dstRate = 48000;
  int64_t channels = 1;
  double ratio = 1;
  int64_t k = 0;     // next output sample, from the start of the stream
  int64_t n = 0;     // mono input samples consumed so far
  float prev = 0;    // last mono input sample of the previous block

  std::vector<float> convert(std::span<const int16_t> block);
};

// rate or channels of 0 or less stand for 48000 Hz and one channel.
streamConverter newStreamConverter(int64_t rate, int64_t channels);

// Samples per block of a file replay (20 ms).
inline constexpr size_t kFileBlock = 960;

}  // namespace cw::live
