// The process's source of uniform random numbers. Safe to call from any
// thread: each thread draws from its own generator, seeded from the kernel.
#pragma once

#include <cstdint>

namespace platform {

// A uniform 64-bit random value.
uint64_t Random64();

}  // namespace platform
