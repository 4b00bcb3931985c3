/*
 * Draws from a Mersenne Twister kept per thread, seeded at that thread's first call, without
 * locking.
 */
#include "platform/random.hpp"

#include <random>

namespace platform {

uint64_t Random64() {
  thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  return generator();
}

}  // namespace platform
