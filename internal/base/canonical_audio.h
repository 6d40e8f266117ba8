// The one audio form the system works with once sound is captured or
// converted: mono at kCanonicalRate (32-bit floats on the recognition path,
// 16-bit integers in stored WAV files and the recall ring), and the block
// size of the pieces the program cuts itself (file replays, preset samples,
// recall feeds). Every module that counts such samples uses these.
#pragma once

namespace cw {

inline constexpr int kCanonicalRate = 48000;  // Hz
inline constexpr int kCanonicalBlock = 960;   // samples, 20 ms at kCanonicalRate

}  // namespace cw
