/*
 * Asks the kernel for this process's descriptor limit and CPU affinity, and lifts the former.
 */
#include "platform/process-limits.hpp"

#include <fmt/core.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform {

Status RaiseOpenFileLimit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) {
    return IOError(fmt::format("getrlimit RLIMIT_NOFILE: {}", std::strerror(errno)));
  }
  if (files.rlim_cur == files.rlim_max) return {};
  // Only the soft limit changes; raising it up to the hard one needs no privilege.
  files.rlim_cur = files.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &files) != 0) {
    return IOError(fmt::format("setrlimit RLIMIT_NOFILE: {}", std::strerror(errno)));
  }
  return {};
}

unsigned UsableCpuCount() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  // Also fails when the kernel's mask is larger than cpu_set_t; the answer is then 1.
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  return std::max(1, CPU_COUNT(&cpus));
}

}  // namespace platform
