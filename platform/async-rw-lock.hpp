// A read-write lock for coroutines that prefers its writer: once a writer asks
// for the lock, readers that ask afterwards wait until that writer is done,
// even while earlier readers still hold it. A coroutine that waits gives its
// thread back to the event loop; no thread ever blocks on the lock. Safe for
// concurrent use from any number of threads without outside locking. Not
// copyable; it must outlive every holder and waiter.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace platform {

class AsyncRwLock {
 public:
  // Holds one side of the lock and releases it when destroyed (or moved from
  // and then destroyed empty). Not thread-safe itself; cheap to move.
  class [[nodiscard]] Holder {
   public:
    Holder() = default;
    Holder(Holder&& other) noexcept : lock_(other.lock_), shared_(other.shared_) {
      other.lock_ = nullptr;
    }
    Holder& operator=(Holder&& other) noexcept;
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() { Release(); }

    // Releases the side held now; nothing when none is held.
    void Release();

   private:
    friend class AsyncRwLock;
    Holder(AsyncRwLock* lock, bool shared) : lock_(lock), shared_(shared) {}
    AsyncRwLock* lock_ = nullptr;
    bool shared_ = false;
  };

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // The write side, once no reader or writer holds the lock. Writers are let
  // in in the order they asked. A waiter that is cancelled (an asio
  // cancellation, or the other side of `||` finishing first) leaves the queue
  // and throws the cancellation; it never holds the lock afterwards.
  boost::asio::awaitable<Holder> Lock();

  // The write side as Lock() takes it, unless `limit` passes first: then the
  // writer leaves the queue, the readers it held back go in, and the result
  // is empty.
  boost::asio::awaitable<std::optional<Holder>> LockWithin(
      std::chrono::steady_clock::duration limit);

  // The read side, once no writer holds the lock or waits for it. Any number
  // of readers hold it together. Cancelled as Lock() is.
  boost::asio::awaitable<Holder> LockShared();

 private:
  struct Waiter;

  // Takes the write side at once when it is free, else queues `waiter`.
  bool takeOrQueueWriter(const std::shared_ptr<Waiter>& waiter);
  // Waits until a release admits the queued `waiter`. When the wait is
  // cancelled first, the waiter leaves the queue and the cancellation is
  // thrown, as from any cancelled operation.
  boost::asio::awaitable<void> awaitTurn(const std::shared_ptr<Waiter>& waiter, bool shared);
  // Takes `waiter`, whose wait ended without a wake-up, out of its queue; a
  // writer that leaves lets in the readers that only it held back. False when
  // a release admitted the waiter meanwhile: it holds its side.
  bool leaveQueue(const std::shared_ptr<Waiter>& waiter, bool shared);
  // Lets every waiting reader in; called with mu_ held. Returns them to wake.
  std::vector<std::shared_ptr<Waiter>> admitWaitingReaders();
  void unlock();
  void unlockShared();
  // Tells admitted waiters that they hold their side now.
  static void wake(const std::vector<std::shared_ptr<Waiter>>& waiters);

  std::mutex mu_;
  int readers_ = 0;      // holding the read side
  bool writer_ = false;  // holding the write side
  std::deque<std::shared_ptr<Waiter>> waiting_writers_;
  std::deque<std::shared_ptr<Waiter>> waiting_readers_;
};

}  // namespace platform
