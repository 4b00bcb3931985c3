// Transparent huge pages for the few large arrays that the node fills in one
// go at start (the restored chain and its block store's table). This kernel
// takes a page fault at a high price, and such an array otherwise takes one
// per 4 KiB page as it is first written.
#pragma once

#include <cstddef>
#include <memory>

namespace platform {

// The size of a transparent huge page on x86-64.
inline constexpr size_t kHugePageBytes = size_t{2} << 20;

// Advises the kernel to back the whole huge pages inside [data, data + bytes)
// with huge pages when they are first touched (madvise MADV_HUGEPAGE). Only
// pages wholly inside the range are advised, so memory around it that others
// use is left as it is, and an array that is written whole costs no more
// memory than with small pages. Advice only: nothing happens when the range
// holds no whole huge page or the kernel has them off; errors are ignored.
void AdviseHugePages(void* data, size_t bytes);

// std::allocator, except that an allocation of at least kMinBytes is advised
// huge pages (AdviseHugePages). For containers that write every byte of a
// large allocation at once, such as a hash table's bucket array.
template <class T, size_t kMinBytes = 2 * kHugePageBytes>
struct HugePageAllocator : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = HugePageAllocator<U, kMinBytes>;
  };

  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U, kMinBytes>&) noexcept {}  // NOLINT: as std's

  T* allocate(size_t count) {
    T* data = std::allocator<T>::allocate(count);
    if (count * sizeof(T) >= kMinBytes) AdviseHugePages(data, count * sizeof(T));
    return data;
  }

  template <class U>
  friend bool operator==(const HugePageAllocator&, const HugePageAllocator<U, kMinBytes>&) {
    return true;
  }
};

}  // namespace platform
