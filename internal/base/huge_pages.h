// A hint that a large buffer be backed by huge pages where the kernel gives
// them on request (transparent huge pages in "madvise" mode): a fresh buffer
// of many megabytes then costs a few page faults instead of thousands, which
// dominates filling it on machines where a fault is dear. Only the whole
// 2 MiB pages inside [p, p + bytes) are advised; call it after reserving and
// before the first write. A hint only: nothing changes when it is refused.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace cw {

inline void AdviseHugePages(void* p, size_t bytes) {
  constexpr uintptr_t kHuge = uintptr_t(2) << 20;
  const uintptr_t from = (uintptr_t(p) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t to = (uintptr_t(p) + bytes) & ~(kHuge - 1);
  if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace cw
