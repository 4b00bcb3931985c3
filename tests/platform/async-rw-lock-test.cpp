#include "platform/async-rw-lock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/await.hpp"

namespace {

using platform::AsyncRwLock;

// Coroutines that take one side of a lock each, on one thread, run step by step.
class LockUsers {
 public:
  // Asks for a side under `name`; the holder is kept until Release(name).
  void Ask(const std::string& name, bool shared) {
    boost::asio::co_spawn(
        io_,
        [this, name, shared]() -> boost::asio::awaitable<void> {
          // Not one conditional expression with a co_await in each branch:
          // g++ 12 gets the holder's lifetime wrong there and releases it.
          AsyncRwLock::Holder holder;
          if (shared) {
            holder = co_await lock_.LockShared();
          } else {
            holder = co_await lock_.Lock();
          }
          held_.emplace_back(name, std::move(holder));
          admitted_.push_back(name);
        },
        boost::asio::detached);
    run();
  }
  // Asks for the write side for at most `limit`; "<name> gave up" is admitted
  // when it passes first.
  void AskWithin(const std::string& name, std::chrono::milliseconds limit) {
    boost::asio::co_spawn(
        io_,
        [this, name, limit]() -> boost::asio::awaitable<void> {
          auto holder = co_await lock_.LockWithin(limit);
          if (!holder) {
            admitted_.push_back(name + " gave up");
            co_return;
          }
          held_.emplace_back(name, std::move(*holder));
          admitted_.push_back(name);
        },
        boost::asio::detached);
    run();
  }
  // Asks for a side, given up (the wait cancelled) when `limit` passes first:
  // "<name> cancelled" is admitted then.
  void AskOrCancel(const std::string& name, bool shared, std::chrono::milliseconds limit) {
    boost::asio::co_spawn(
        io_,
        [this, name, shared, limit]() -> boost::asio::awaitable<void> {
          using namespace boost::asio::experimental::awaitable_operators;
          boost::asio::steady_timer timer(io_, limit);
          auto asking = shared ? lock_.LockShared() : lock_.Lock();
          auto outcome = co_await (std::move(asking) || timer.async_wait(platform::kNoThrow));
          if (outcome.index() == 1) {
            admitted_.push_back(name + " cancelled");
            co_return;
          }
          held_.emplace_back(name, std::move(std::get<0>(outcome)));
          admitted_.push_back(name);
        },
        boost::asio::detached);
    run();
  }
  // Lets timers run for `duration`.
  void RunFor(std::chrono::milliseconds duration) {
    io_.restart();
    io_.run_for(duration);
  }
  void Release(const std::string& name) {
    std::erase_if(held_, [&](const auto& entry) { return entry.first == name; });
    run();
  }
  // Who got in so far, in order.
  const std::vector<std::string>& Admitted() const { return admitted_; }

 private:
  void run() {
    io_.restart();
    io_.poll();
  }

  boost::asio::io_context io_;
  AsyncRwLock lock_;
  std::vector<std::pair<std::string, AsyncRwLock::Holder>> held_;
  std::vector<std::string> admitted_;
};

using Admitted = std::vector<std::string>;

TEST(AsyncRwLock, AWaitingWriterHoldsBackLaterReaders) {
  LockUsers users;
  users.Ask("r1", true);
  users.Ask("r2", true);
  EXPECT_EQ(users.Admitted(), (Admitted{"r1", "r2"}));
  users.Ask("w1", false);
  users.Ask("r3", true);  // after the writer asked: waits although readers hold the lock
  EXPECT_EQ(users.Admitted(), (Admitted{"r1", "r2"}));
  users.Release("r1");
  EXPECT_EQ(users.Admitted(), (Admitted{"r1", "r2"}));
  users.Release("r2");
  EXPECT_EQ(users.Admitted(), (Admitted{"r1", "r2", "w1"}));
  users.Ask("w2", false);
  users.Ask("r4", true);
  users.Release("w1");
  // Writers go first, in the order they asked; then every waiting reader at once.
  EXPECT_EQ(users.Admitted(), (Admitted{"r1", "r2", "w1", "w2"}));
  users.Release("w2");
  EXPECT_EQ(users.Admitted(), (Admitted{"r1", "r2", "w1", "w2", "r3", "r4"}));
  users.Ask("w3", false);
  users.Release("r3");
  users.Release("r4");
  EXPECT_EQ(users.Admitted().back(), "w3");
  users.Release("w3");
  users.Ask("r5", true);
  EXPECT_EQ(users.Admitted().back(), "r5");
}

TEST(AsyncRwLock, AWriterThatGivesUpLetsTheReadersItHeldBackIn) {
  LockUsers users;
  users.Ask("r1", true);
  users.AskWithin("w1", std::chrono::milliseconds(100));
  users.Ask("r2", true);
  EXPECT_EQ(users.Admitted(), (Admitted{"r1"}));
  users.RunFor(std::chrono::milliseconds(300));
  EXPECT_EQ(users.Admitted(), (Admitted{"r1", "w1 gave up", "r2"}));
  // A writer let in before its limit keeps the lock.
  users.AskWithin("w2", std::chrono::milliseconds(100));
  users.Release("r1");
  users.Release("r2");
  users.RunFor(std::chrono::milliseconds(300));
  users.Ask("r3", true);
  EXPECT_EQ(users.Admitted(), (Admitted{"r1", "w1 gave up", "r2", "w2"}));
  users.Release("w2");
  EXPECT_EQ(users.Admitted().back(), "r3");
}

TEST(AsyncRwLock, AWaiterCancelledWhileQueuedNeverHoldsTheLock) {
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "reader" : "writer");
    LockUsers users;
    // Held on the other side, so that the waiter queues.
    users.Ask("holder", !shared);
    users.AskOrCancel("waiter", shared, std::chrono::milliseconds(50));
    users.RunFor(std::chrono::milliseconds(200));
    EXPECT_EQ(users.Admitted(), (Admitted{"holder", "waiter cancelled"}));
    users.Release("holder");
    // Both sides are free again for others.
    users.Ask("w", false);
    EXPECT_EQ(users.Admitted().back(), "w");
    users.Release("w");
    users.Ask("r", true);
    EXPECT_EQ(users.Admitted().back(), "r");
  }
}

}  // namespace
