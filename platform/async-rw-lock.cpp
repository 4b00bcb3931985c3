/*
 * A read-write lock for coroutines, whose waiters suspend on a channel instead of blocking a
 * thread. A release hands the lock straight to whoever it admits, under the mutex that guards the
 * flag, the reader count and both queues, and wakes them afterwards. Waiting readers get in only
 * when no writer is queued.
 */
#include "platform/async-rw-lock.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <utility>
#include <vector>

#include "platform/await.hpp"

namespace platform {

namespace asio = boost::asio;

// A coroutine waiting for its turn. The side it asked for is taken on its
// behalf by the release that lets it in; the wake-up only tells it so.
struct AsyncRwLock::Waiter {
  // One slot of buffer keeps a wake-up that is sent after the waiter has queued but before it
  // starts to receive.
  explicit Waiter(const asio::any_io_executor& executor) : wakeup(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wakeup;
};

AsyncRwLock::Holder& AsyncRwLock::Holder::operator=(Holder&& other) noexcept {
  // Without this test, assigning a holder to itself would release the side it holds.
  if (this != &other) {
    Release();
    lock_ = std::exchange(other.lock_, nullptr);
    shared_ = other.shared_;
  }
  return *this;
}

void AsyncRwLock::Holder::Release() {
  // Clearing lock_ below makes a second call do nothing, so a side is given back once.
  if (lock_ == nullptr) return;
  if (shared_) {
    lock_->unlockShared();
  } else {
    lock_->unlock();
  }
  lock_ = nullptr;
}

bool AsyncRwLock::takeOrQueueWriter(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mu_);
  // Testing and queueing under one hold of the mutex leaves no gap in which a release could miss
  // this writer. A free lock has no queued writers to overtake, since releases pass it directly to
  // them.
  if (!writer_ && readers_ == 0) {
    writer_ = true;
    return true;
  }
  waiting_writers_.push_back(waiter);
  return false;
}

// Returns true when the waiter was still queued and has now given up, false when a release already
// took the side for it, which the caller must then hold and release.
bool AsyncRwLock::leaveQueue(const std::shared_ptr<Waiter>& waiter, bool shared) {
  std::vector<std::shared_ptr<Waiter>> admitted;
  {
    std::lock_guard lock(mu_);
    auto& queue = shared ? waiting_readers_ : waiting_writers_;
    auto queued = std::find(queue.begin(), queue.end(), waiter);
    // Let in by a release, even if the wait ended at the same moment.
    if (queued == queue.end()) return false;
    queue.erase(queued);
    // Readers may be queued only because this writer was ahead of them, and a reader's release
    // never admits readers, so they must be let in here. With 2 readers inside and 3 queued behind
    // the last writer, its leaving raises readers_ to 5.
    if (!shared && !writer_ && waiting_writers_.empty()) admitted = admitWaitingReaders();
  }
  wake(admitted);
  return true;
}

asio::awaitable<void> AsyncRwLock::awaitTurn(const std::shared_ptr<Waiter>& waiter, bool shared) {
  auto [ec] = co_await waiter->wakeup.async_receive(kNoThrow);
  // Cancelled while queued: the waiter leaves the queue, so that no release
  // hands it a side that nobody would ever release. A waiter admitted just
  // then holds its side, which its holder releases when the caller drops it.
  if (ec && leaveQueue(waiter, shared)) throw boost::system::system_error(ec);
}

asio::awaitable<AsyncRwLock::Holder> AsyncRwLock::Lock() {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  if (!takeOrQueueWriter(waiter)) co_await awaitTurn(waiter, false);
  co_return Holder(this, false);
}

asio::awaitable<std::optional<AsyncRwLock::Holder>> AsyncRwLock::LockWithin(
    std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(executor);
  if (takeOrQueueWriter(waiter)) co_return Holder(this, false);
  asio::steady_timer timer(executor, limit);
  co_await (waiter->wakeup.async_receive(kNoThrow) || timer.async_wait(kNoThrow));
  // The queue, not the winner of the race above, decides: if the timer fires just as a release
  // admits this writer, the writer is no longer queued and keeps the lock.
  if (!leaveQueue(waiter, false)) co_return Holder(this, false);
  co_return std::nullopt;
}

asio::awaitable<AsyncRwLock::Holder> AsyncRwLock::LockShared() {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mu_);
    // A new reader queues behind a waiting writer even while other readers are inside; otherwise a
    // steady stream of readers could keep the writer out forever.
    if (!writer_ && waiting_writers_.empty()) {
      ++readers_;
      co_return Holder(this, true);
    }
    waiter = std::make_shared<Waiter>(executor);
    waiting_readers_.push_back(waiter);
  }
  co_await awaitTurn(waiter, true);
  co_return Holder(this, true);
}

// Call with mu_ held. The whole queue is counted before anyone is woken, so 3 waiting readers make
// readers_ 3 at once and an early release among them cannot bring it to zero.
std::vector<std::shared_ptr<AsyncRwLock::Waiter>> AsyncRwLock::admitWaitingReaders() {
  readers_ += static_cast<int>(waiting_readers_.size());
  std::vector<std::shared_ptr<Waiter>> admitted(std::make_move_iterator(waiting_readers_.begin()),
                                                std::make_move_iterator(waiting_readers_.end()));
  waiting_readers_.clear();
  return admitted;
}

void AsyncRwLock::unlock() {
  std::vector<std::shared_ptr<Waiter>> admitted;
  {
    std::lock_guard lock(mu_);
    writer_ = false;
    if (!waiting_writers_.empty()) {
      // Set again before the mutex is let go, so no newcomer can slip in ahead of the admitted
      // writer.
      writer_ = true;
      admitted.push_back(std::move(waiting_writers_.front()));
      waiting_writers_.pop_front();
    } else {
      admitted = admitWaitingReaders();
    }
  }
  wake(admitted);
}

void AsyncRwLock::unlockShared() {
  std::vector<std::shared_ptr<Waiter>> admitted;
  {
    std::lock_guard lock(mu_);
    // Only the last reader out admits a writer: from 2 to 1 nothing happens, from 1 to 0 the first
    // in the queue enters. Readers need no look here, as they wait only while a writer holds the
    // lock or is queued.
    if (--readers_ == 0 && !waiting_writers_.empty()) {
      writer_ = true;
      admitted.push_back(std::move(waiting_writers_.front()));
      waiting_writers_.pop_front();
    }
  }
  wake(admitted);
}

// Called after mu_ is released. Each waiter has left its queue by then and so is sent one message
// at most, which the channel's single slot can take.
void AsyncRwLock::wake(const std::vector<std::shared_ptr<Waiter>>& waiters) {
  for (const auto& waiter : waiters) waiter->wakeup.try_send(boost::system::error_code{});
}

}  // namespace platform
