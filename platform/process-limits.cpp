#include "platform/process-limits.hpp"

#include <fmt/core.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace platform {

Status RaiseOpenFileLimit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) {
    return IOError(fmt::format("getrlimit RLIMIT_NOFILE: {}", std::strerror(errno)));
  }
  if (files.rlim_cur == files.rlim_max) return {};
  files.rlim_cur = files.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &files) != 0) {
    return IOError(fmt::format("setrlimit RLIMIT_NOFILE: {}", std::strerror(errno)));
  }
  return {};
}

}  // namespace platform
