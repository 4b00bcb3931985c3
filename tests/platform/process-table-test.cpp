/*
 * Looks processes up by id and reads their command lines, with the test's own process as the live
 * one, DeadPid for an id without a process, and a spawned shell for known arguments.
 */
#include "platform/process-table.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/child-process.hpp"

namespace {

using testing_support::ChildProcess;

TEST(ProcessTableTest, ExistsRefusesNonPositiveIds) {
  EXPECT_FALSE(platform::ProcessExists(0).ok());
  EXPECT_FALSE(platform::ProcessExists(-4).ok());
  // 2^40 has only zeros in its low 32 bits, so narrowing it to a pid before the range check would
  // turn it into 0.
  EXPECT_FALSE(platform::ProcessExists(int64_t{1} << 40).ok());
}

TEST(ProcessTableTest, ExistsTellsLiveFromDead) {
  EXPECT_EQ(platform::ProcessExists(::getpid()).value(), true);
  EXPECT_EQ(platform::ProcessExists(testing_support::DeadPid()).value(), false);
}

TEST(ProcessTableTest, CommandLineDropsEmptyFieldsAndJoinsWithBlanks) {
  // The trailing ":" keeps the shell from replacing itself with sleep.
  ChildProcess child({"sh", "-c", "sleep 30; :", "", "two  blanks"});
  ASSERT_GT(child.pid(), 0);
  // The record shows the new command line only once exec has happened.
  std::string cmdline;
  // Gives exec about a second: up to 200 reads, 5 ms apart.
  for (int i = 0; i < 200 && cmdline.rfind("sh", 0) != 0; ++i) {
    cmdline = platform::CommandLine(child.pid()).value();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The empty argument leaves no extra blank after the ":", while the two blanks inside the last
  // argument stay.
  EXPECT_EQ(cmdline, "sh -c sleep 30; : two  blanks");
}

TEST(ProcessTableTest, CommandLineOfDeadProcessFails) {
  EXPECT_FALSE(platform::CommandLine(testing_support::DeadPid()).ok());
}

}  // namespace
