#include "platform/spawn.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

// An event loop run by two threads, as the node's is on two CPUs, until the
// fixture goes.
class TwoThreadLoop : public testing::Test {
 protected:
  ~TwoThreadLoop() override {
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }
  asio::io_context io_;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_ = [this] {
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io_.run(); });
    return threads;
  }();
};

// Runs a few turns, each holding its thread for a moment, and counts the turns
// that found another part of the task running.
asio::awaitable<void> busyTurns(std::atomic<int>& inside, std::atomic<int>& overlaps) {
  for (int turn = 0; turn < 20; ++turn) {
    if (inside.fetch_add(1) != 0) ++overlaps;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    inside.fetch_sub(1);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

asio::awaitable<void> bothParts(std::atomic<int>& inside, std::atomic<int>& overlaps,
                                std::promise<void>& done) {
  using namespace asio::experimental::awaitable_operators;
  co_await (busyTurns(inside, overlaps) && busyTurns(inside, overlaps));
  done.set_value();
}

TEST_F(TwoThreadLoop, PartsOfOneTaskNeverRunAtOnce) {
  // The parts of `a && b` and `a || b` run on the task's executor; on the bare
  // loop the two threads would run them side by side.
  std::atomic<int> inside{0}, overlaps{0};
  std::promise<void> done;
  platform::Spawn(io_, "both parts", platform::TaskLife::Short, bothParts(inside, overlaps, done));
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(overlaps, 0);
}

asio::awaitable<void> releasing(std::binary_semaphore& released) {
  released.release();
  co_return;
}

asio::awaitable<void> spawningAndWaiting(std::binary_semaphore& released,
                                         std::promise<bool>& child_ran) {
  platform::Spawn(co_await asio::this_coro::executor, "child", platform::TaskLife::Short,
                  releasing(released));
  // Holds this thread on purpose: the child has to run on the other one.
  child_ran.set_value(released.try_acquire_for(std::chrono::seconds(5)));
}

TEST_F(TwoThreadLoop, ATaskSpawnedByATaskRunsBesideIt) {
  std::binary_semaphore released{0};
  std::promise<bool> child_ran;
  platform::Spawn(io_, "parent", platform::TaskLife::Short,
                  spawningAndWaiting(released, child_ran));
  auto ran = child_ran.get_future();
  ASSERT_EQ(ran.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(ran.get());
}

}  // namespace
