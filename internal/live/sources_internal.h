// Module-internal parts of the frame sources, exposed for their tests.
#pragma once

#include <cstddef>

namespace cw::live {

// Samples per block of a file replay (20 ms).
inline constexpr size_t kFileBlock = 960;

}  // namespace cw::live
