#include "platform/spawn.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <stdexcept>
#include <string>

namespace {

namespace asio = boost::asio;
using testing::HasSubstr;

asio::awaitable<void> failing(std::string what) {
  throw std::runtime_error(what);
  co_return;
}

asio::awaitable<int> answering() { co_return 42; }

TEST(Spawn, AShortTaskThatThrowsIsLoggedAndTheLoopGoesOn) {
  asio::io_context io;
  int answer = 0;
  testing::internal::CaptureStderr();
  platform::Spawn(io, "pull", platform::TaskLife::Short, failing("peer gone\nforged line"));
  platform::Spawn(io, "fetch", answering(), [&](int got) { answer = got; });
  io.run();
  std::string log = testing::internal::GetCapturedStderr();
  // Outside text is escaped, so it cannot pose as a line of the node's own.
  EXPECT_THAT(log, HasSubstr("[  Task ] 任务 pull 异常结束: peer gone\\nforged line\n"));
  EXPECT_EQ(answer, 42);
}

TEST(Spawn, ALifeLongTaskThatThrowsEndsTheProcessWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        asio::io_context io;
        platform::Spawn(io, "miner", platform::TaskLife::LifeLong, failing("broken"));
        io.run();
        std::exit(0);
      },
      testing::ExitedWithCode(1), "\\[  Task \\] 任务 miner 异常结束, 进程退出: broken\n");
}

}  // namespace
