// The process's allocator setting, made once by the executable (and by the
// benchmarks that measure what it serves) before any work starts.
//
// The analysis allocates and frees a few buffers of a sample's size for
// every sample, and live recognition a few per block. glibc hands freed
// memory at the top of a heap back to the system once more than a small
// threshold (128 KiB at first) lies free there, and serves blocks above
// another by mmap, unmapped when freed; on a machine where a page fault is
// dear (tens of microseconds in a virtual machine) most of an index build
// went into faulting the same buffers in again, sample after sample. With
// both thresholds at 8 MiB each heap keeps that much for the next use.
#pragma once

#include <malloc.h>

#include <mutex>

namespace cw {

inline void KeepFreedMemory() {
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, 8 << 20);
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
  });
}

}  // namespace cw
