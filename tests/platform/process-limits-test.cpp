#include "platform/process-limits.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace {

// The count follows the affinity mask, not the machine: a thread pinned to one
// CPU (as `taskset -c 0` pins a whole process) counts one.
TEST(UsableCpuCount, FollowsTheAffinityMask) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(platform::UsableCpuCount(), static_cast<unsigned>(CPU_COUNT(&all)));

  unsigned pinned_count = 0;
  std::thread pinned([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    if (sched_setaffinity(0, sizeof one, &one) == 0) pinned_count = platform::UsableCpuCount();
  });
  pinned.join();
  EXPECT_EQ(pinned_count, 1u);
}

}  // namespace
