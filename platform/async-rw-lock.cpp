#include "platform/async-rw-lock.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>
#include <vector>

namespace platform {

namespace asio = boost::asio;

// A coroutine waiting for its turn. The side it asked for is taken on its
// behalf by the release that lets it in; the wake-up only tells it so.
struct AsyncRwLock::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : wakeup(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wakeup;
};

AsyncRwLock::Holder& AsyncRwLock::Holder::operator=(Holder&& other) noexcept {
  if (this != &other) {
    Release();
    lock_ = std::exchange(other.lock_, nullptr);
    shared_ = other.shared_;
  }
  return *this;
}

void AsyncRwLock::Holder::Release() {
  if (lock_ == nullptr) return;
  if (shared_) {
    lock_->unlockShared();
  } else {
    lock_->unlock();
  }
  lock_ = nullptr;
}

asio::awaitable<AsyncRwLock::Holder> AsyncRwLock::Lock() {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mu_);
    if (!writer_ && readers_ == 0) {
      writer_ = true;
      co_return Holder(this, false);
    }
    waiting_writers_.push_back(waiter);
  }
  co_await waiter->wakeup.async_receive(asio::use_awaitable);
  co_return Holder(this, false);
}

asio::awaitable<AsyncRwLock::Holder> AsyncRwLock::LockShared() {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mu_);
    if (!writer_ && waiting_writers_.empty()) {
      ++readers_;
      co_return Holder(this, true);
    }
  }
  waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mu_);
    // The writer may have finished while the waiter was made.
    if (!writer_ && waiting_writers_.empty()) {
      ++readers_;
      co_return Holder(this, true);
    }
    waiting_readers_.push_back(waiter);
  }
  co_await waiter->wakeup.async_receive(asio::use_awaitable);
  co_return Holder(this, true);
}

void AsyncRwLock::unlock() {
  std::vector<std::shared_ptr<Waiter>> admitted;
  {
    std::lock_guard lock(mu_);
    writer_ = false;
    if (!waiting_writers_.empty()) {
      writer_ = true;
      admitted.push_back(std::move(waiting_writers_.front()));
      waiting_writers_.pop_front();
    } else {
      readers_ += static_cast<int>(waiting_readers_.size());
      admitted.assign(std::make_move_iterator(waiting_readers_.begin()),
                      std::make_move_iterator(waiting_readers_.end()));
      waiting_readers_.clear();
    }
  }
  wake(admitted);
}

void AsyncRwLock::unlockShared() {
  std::vector<std::shared_ptr<Waiter>> admitted;
  {
    std::lock_guard lock(mu_);
    if (--readers_ == 0 && !waiting_writers_.empty()) {
      writer_ = true;
      admitted.push_back(std::move(waiting_writers_.front()));
      waiting_writers_.pop_front();
    }
  }
  wake(admitted);
}

void AsyncRwLock::wake(const std::vector<std::shared_ptr<Waiter>>& waiters) {
  for (const auto& waiter : waiters) waiter->wakeup.try_send(boost::system::error_code{});
}

}  // namespace platform
