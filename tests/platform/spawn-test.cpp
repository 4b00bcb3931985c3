#include "platform/spawn.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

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

TEST(RunEventLoop, AHandlerThatThrowsIsLoggedAndTheLoopKeepsServing) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  testing::internal::CaptureStderr();
  // A completion that throws, as a library callback might, before and while
  // the loop runs on a thread of its own.
  asio::post(io, [] { throw std::runtime_error("bad answer\nforged line"); });
  std::thread loop([&] { platform::RunEventLoop(io); });
  asio::post(io, [] { throw std::logic_error("second"); });
  std::promise<int> served;
  asio::post(io, [&] { served.set_value(7); });
  auto answer = served.get_future();
  const bool answered = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!answered) io.stop();
  work.reset();
  loop.join();  // the loop returns once the work is gone, as run() does
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answer.get(), 7);
  EXPECT_THAT(log, HasSubstr("[  Task ] 任务 handler 异常结束: bad answer\\nforged line\n"));
  EXPECT_THAT(log, HasSubstr("[  Task ] 任务 handler 异常结束: second\n"));
}

}  // namespace
