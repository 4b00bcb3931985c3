#include "platform/fatal.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "platform/log.hpp"

namespace {

// The line is the last thing the process writes: no exit handler runs after it
// (nor a static destructor, which runs the same way).
TEST(Fatal, LogsItsLineAndEndsWithoutRunningExitHandlers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto with_exit_handler = [] { std::atexit([] { platform::Log("exit handler ran"); }); };
  EXPECT_EXIT(
      {
        with_exit_handler();
        platform::Fatal(3, "[  Test ] the end");
      },
      testing::ExitedWithCode(3), "\\[  Test \\] the end\n$");
  EXPECT_EXIT(
      {
        with_exit_handler();
        platform::FatalAbnormally("`exec ping' 失败");
      },
      testing::KilledBySignal(SIGABRT), "`exec ping' 失败\n$");
  EXPECT_EXIT(
      {
        with_exit_handler();
        platform::EndProcess(0);
      },
      testing::ExitedWithCode(0), "^$");
}

}  // namespace
