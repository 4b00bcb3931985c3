// The process's resident memory, for the memory benchmarks.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <fstream>

namespace bench {

// Resident bytes of this process, from /proc/self/statm.
inline size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages_total = 0, pages_resident = 0;
  statm >> pages_total >> pages_resident;
  return pages_resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace bench
