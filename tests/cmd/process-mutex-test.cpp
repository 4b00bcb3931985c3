/*
 * Checks the guard that keeps a second node from running beside a first one, by way of a directory
 * of pid files. A file is named after a process id and holds that process's command line, and it
 * counts as another node only if the process lives and its command line still matches. The tests
 * plant such files in a temporary directory, with a `sleep 30` child as the live process, then
 * look at the verdict and at which files remain.
 */
#include "cmd/process-mutex.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/process-table.hpp"
#include "tests/support/child-process.hpp"
#include "tests/support/temp-dir.hpp"

namespace {

namespace fs = std::filesystem;
using cmd::GuardVerdict;
using testing_support::ChildProcess;
using testing_support::TempDir;

void writeFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string ownFileName() { return std::to_string(::getpid()) + ".pid"; }

// A live process running `sleep 30`, once its exec has happened.
pid_t startSleeper(ChildProcess& child) {
  // Until exec the child still shows this test's command line, which would not match the recorded
  // one. The wait lasts about a second at most, and the pid is returned even if the exec was not
  // seen.
  for (int i = 0; i < 200; ++i) {
    auto cmdline = platform::CommandLine(child.pid());
    if (cmdline.ok() && *cmdline == "sleep 30") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return child.pid();
}

TEST(ProcessMutexTest, FirstStartCreatesDirectoryWithOwnFileOnly) {
  TempDir tmp;
  fs::path pid_dir = tmp.path() / "pelvor" / "proc-mutex";
  // Neither directory level exists yet, so the check has to create both.
  ASSERT_EQ(cmd::checkPidDirectory(pid_dir.string()).value(), GuardVerdict::kAlone);

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(pid_dir)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{ownFileName()});
  EXPECT_EQ(readFile(pid_dir / ownFileName()), platform::CommandLine(::getpid()).value());
}

TEST(ProcessMutexTest, StaleFilesAreDeletedAndOthersLeftAlone) {
  TempDir tmp;
  ChildProcess other_program({"sleep", "30"});
  pid_t live_pid = startSleeper(other_program);
  struct File {
    std::string name;
    std::string content;
    bool kept;
  };
  // A name ending in .pid whose stem is no usable process id is deleted as stale: text, zero, a
  // negative number, or twenty nines, which overflow 64 bits. Names with another ending are not
  // touched, even 12345.pid.bak.
  const File files[] = {
      {std::to_string(testing_support::DeadPid()) + ".pid", "vorneth", false},
      // The id is alive but now runs another program.
      {std::to_string(live_pid) + ".pid", "/usr/bin/vorneth", false},
      {"abc.pid", "vorneth", false},
      {"0.pid", "vorneth", false},
      {"-7.pid", "vorneth", false},
      {"99999999999999999999.pid", "vorneth", false},
      {"notes.txt", "vorneth", true},
      {"12345.pid.bak", "vorneth", true},
      // Our own file from an earlier run is rewritten, not deleted.
      {ownFileName(), "stale content", true},
  };
  for (const auto& file : files) writeFile(tmp.path() / file.name, file.content);

  ASSERT_EQ(cmd::checkPidDirectory(tmp.path().string()).value(), GuardVerdict::kAlone);
  for (const auto& file : files) {
    EXPECT_EQ(fs::exists(tmp.path() / file.name), file.kept) << file.name;
  }
  EXPECT_EQ(readFile(tmp.path() / ownFileName()), platform::CommandLine(::getpid()).value());
}

TEST(ProcessMutexTest, LiveProcessWithRecordedCommandLineIsAnotherNode) {
  TempDir tmp;
  ChildProcess node({"sleep", "30"});
  pid_t node_pid = startSleeper(node);
  fs::path node_file = tmp.path() / (std::to_string(node_pid) + ".pid");
  // The content must equal the child's command line exactly, as startSleeper saw it.
  writeFile(node_file, "sleep 30");
  // A stale file sorting after the node's is not reached: the scan stops.
  writeFile(tmp.path() / "zzz.pid", "");

  EXPECT_EQ(cmd::checkPidDirectory(tmp.path().string()).value(), GuardVerdict::kOtherRunning);
  EXPECT_TRUE(fs::exists(node_file));
  // Our own file is written even when the verdict is that another node runs.
  EXPECT_TRUE(fs::exists(tmp.path() / ownFileName()));
}

TEST(ProcessMutexTest, UnusableDirectoryIsAnError) {
  TempDir tmp;
  // A regular file as the parent makes creating the directory fail for root too, which missing
  // permissions would not.
  writeFile(tmp.path() / "occupied", "a file where the directory should be");
  auto verdict = cmd::checkPidDirectory((tmp.path() / "occupied" / "proc-mutex").string());
  EXPECT_FALSE(verdict.ok());
}

}  // namespace
