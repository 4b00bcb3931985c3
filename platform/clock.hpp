// Wall-clock time in the form blocks carry it.
#pragma once

#include <cstdint>

namespace platform {

// Unix time in nanoseconds.
int64_t UnixNanos();

// Unix time n in nanoseconds as seconds: the float of n div 10^9 plus the float
// of (n mod 10^9) / 10^9.
double SecondsFromNanos(int64_t n);

// SecondsFromNanos(UnixNanos()).
double NowSeconds();

}  // namespace platform
