// SPDX-License-Identifier: MIT
// Freed memory kept for reuse on POSIX: glibc's thresholds for mapping and trimming.
#include "platform/memory_reuse.hpp"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace kestrix {

void KeepFreedMemoryForReuse() {
#ifdef __GLIBC__
  // Both are set: setting either one alone turns off glibc's own raising of
  // the mapping threshold, which then maps and unmaps every large block.
  constexpr int kMappedAbove = 32 << 20;
  constexpr int kTrimmedAbove = 256 << 20;
  mallopt(M_MMAP_THRESHOLD, kMappedAbove);
  mallopt(M_TRIM_THRESHOLD, kTrimmedAbove);
#endif
}

}  // namespace kestrix
