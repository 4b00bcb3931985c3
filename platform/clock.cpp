/*
 * Reads the system's real-time clock and converts nanosecond counts to floating-point seconds.
 */
#include "platform/clock.hpp"

#include <time.h>

namespace platform {

int64_t UnixNanos() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

double SecondsFromNanos(int64_t n) {
  // 1'500'000'000 gives 1.0 + 0.5; converting n whole could round it, since a double holds 53
  // bits.
  return static_cast<double>(n / 1'000'000'000) + static_cast<double>(n % 1'000'000'000) / 1e9;
}

double NowSeconds() { return SecondsFromNanos(UnixNanos()); }

}  // namespace platform
