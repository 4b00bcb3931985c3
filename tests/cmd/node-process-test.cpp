// Drives the real node binary. These tests start nodes that take the host's
// fixed ports and its one PID directory, so they must not run beside other
// tests that start nodes or bind those ports.
#include "tests/support/node-process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include "tests/support/sqlite-file.hpp"
#include "tests/support/temp-dir.hpp"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing_support::NodeProcess;
using testing_support::SqliteFile;
using testing_support::TempDir;

TEST(NodeProcessTest, StoppedNodeRestartsWithTheSameHead) {
  TempDir tmp;
  std::string first_log;
  std::string miner;
  {
    NodeProcess node(tmp.path());
    ASSERT_TRUE(node.WaitForHeight(0, 10s)) << node.Log();
    EXPECT_THAT(node.Log(), HasSubstr(" [ Backup] 备份数据库中没有区块可供恢复\n"));
    auto mined = node.WaitForHeight(2, 60s);
    ASSERT_TRUE(mined) << node.Log();
    miner = mined->MinerAddress;
    node.Signal(SIGTERM);
    EXPECT_EQ(node.WaitForExit(30s), 0);
    first_log = node.Log();
  }
  // The chain reached the file as it grew; the stop's cycle writes what is
  // left, if anything.
  EXPECT_THAT(first_log, HasSubstr("[ Backup] 收到停止信号, 备份后退出\n"));
  EXPECT_THAT(first_log, Not(HasSubstr("失败")));

  // The last row is the head when the node stopped, a block it mined.
  SqliteFile file(tmp / "backup.db");
  std::string rows = file.QueryText("SELECT count(*) FROM backup;");
  std::string head_uuid = file.QueryText("SELECT UUID FROM backup ORDER BY ID DESC LIMIT 1;");
  std::string head_height = file.QueryText("SELECT Height FROM backup ORDER BY ID DESC LIMIT 1;");
  EXPECT_EQ(file.QueryText("SELECT MinerAddress FROM backup ORDER BY ID DESC LIMIT 1;"), miner);
  EXPECT_GE(std::stoul(head_height), 2u);

  NodeProcess restarted(tmp.path());
  ASSERT_TRUE(restarted.WaitForHeight(0, 10s)) << restarted.Log();
  std::smatch restored;
  std::string restart_log = restarted.Log();
  ASSERT_TRUE(std::regex_search(
      restart_log, restored,
      std::regex(
          R"(\[ Backup\] 从备份数据库恢复区块, 共 (\d+) 个区块，当前区块高度 (\d+), UUID (\d+)\n)")))
      << restart_log;
  EXPECT_EQ(restored[1], rows);
  EXPECT_EQ(restored[2], head_height);
  EXPECT_EQ(restored[3], head_uuid);
  // Its first block continues the restored chain.
  const uint32_t restored_height = static_cast<uint32_t>(std::stoul(head_height));
  auto next = restarted.WaitForHeight(restored_height + 1, 60s);
  ASSERT_TRUE(next) << restarted.Log();
  std::optional<blockchain::Block> at = next;
  while (at && at->Height > restored_height) at = restarted.GetBlock(at->ParentUUID);
  ASSERT_TRUE(at) << restarted.Log();
  EXPECT_EQ(std::to_string(at->UUID), head_uuid);
  restarted.Signal(SIGINT);
  EXPECT_EQ(restarted.WaitForExit(30s), 0);
}

TEST(NodeProcessTest, SecondNodeOnTheHostExitsWithStatusOne) {
  TempDir first_dir, second_dir;
  NodeProcess first(first_dir.path());
  ASSERT_TRUE(first.WaitForHeight(0, 10s)) << first.Log();

  NodeProcess second(second_dir.path());
  EXPECT_EQ(second.WaitForExit(10s), 1);
  EXPECT_THAT(second.Log(), HasSubstr(" 本机上有其它 Vorneth 进行在运行\n"));
  // It ended before the restore.
  EXPECT_FALSE(std::filesystem::exists(second_dir / "backup.db"));

  first.Signal(SIGTERM);
  EXPECT_EQ(first.WaitForExit(30s), 0);
}

TEST(NodeProcessTest, RaisesItsOpenFileLimitToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(256, saved.rlim_max);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  TempDir tmp;
  NodeProcess node(tmp.path());
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(node.WaitForHeight(0, 10s)) << node.Log();

  // "Max open files            SOFT                 HARD                 files"
  std::ifstream limits("/proc/" + std::to_string(node.pid()) + "/limits");
  std::string line, soft, hard;
  while (std::getline(limits, line) && !line.starts_with("Max open files")) {
  }
  std::istringstream(line.substr(std::string_view("Max open files").size())) >> soft >> hard;
  EXPECT_EQ(soft, std::to_string(saved.rlim_max));
  EXPECT_EQ(hard, std::to_string(saved.rlim_max));
  node.Signal(SIGTERM);
  EXPECT_EQ(node.WaitForExit(30s), 0);
}

}  // namespace
