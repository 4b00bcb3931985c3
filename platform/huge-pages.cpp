/*
 * Rounds the range inward to huge-page boundaries and passes the rest to madvise.
 */
#include "platform/huge-pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace platform {

void AdviseHugePages(void* data, size_t bytes) {
  auto begin = reinterpret_cast<uintptr_t>(data);
  uintptr_t first = (begin + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  uintptr_t last = (begin + bytes) & ~(kHugePageBytes - 1);
  // A range inside one page gives first above last, so last - first would wrap.
  if (first >= last) return;
  (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace platform
