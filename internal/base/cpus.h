// How many cores this process may run on.
#pragma once

namespace cw {

// The cores in the calling thread's CPU affinity (what taskset or a cpuset
// leaves it), at least one; the machine's count when the affinity cannot be
// read.
int UsableCores();

}  // namespace cw
