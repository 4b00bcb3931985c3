// The transaction pool: transactions submitted by users that no block of this
// node has taken yet, kept sorted by owner and nonce with at most one entry per
// (owner, nonce). Safe for concurrent access from multiple threads without any
// external synchronization. Not copyable.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "blockchain/block.hpp"
#include "platform/metrics.hpp"

namespace blockchain {

// What a drain does with an offered transaction.
enum class Verdict {
  Pop,      // hand it to the consumer, to go into the block being built
  Skip,     // put it back, to be offered again at the next drain
  Discard,  // drop it for good
};

// How much the pool takes from users: new transactions beyond either limit are
// refused by TryAdd. A drain puts skipped transactions back whatever the count.
inline constexpr size_t kMaxPoolTransactions = 100'000;
inline constexpr size_t kMaxPoolDataBytes = size_t{128} << 20;

class TxPool {
 public:
  TxPool() = default;
  TxPool(const TxPool&) = delete;
  TxPool& operator=(const TxPool&) = delete;

  // Adds each transaction in order; one with the same (owner, nonce) as a pooled
  // entry replaces it (the later submission wins).
  void Add(const std::vector<Transaction>& txs);

  // Adds `tx` as Add does, unless it is new to the pool and the pool already
  // holds kMaxPoolTransactions transactions or kMaxPoolDataBytes bytes of
  // payload. Returns whether it was added; a replacement is added while the
  // payloads stay within the limit.
  bool TryAdd(Transaction tx);

  // Drains the pool: takes every pooled transaction out at once, then offers each,
  // in pool order, to `do_what` without holding the lock. A popped transaction is
  // handed to `txout` synchronously, so the next verdict sees its effect; a
  // skipped one goes back with Add. Returns when every transaction was offered.
  void PopFunc(const std::function<void(Transaction)>& txout,
               const std::function<Verdict(const Transaction&)>& do_what);

  // A copy of the pooled transactions in pool order.
  std::vector<Transaction> List() const;

  // How many transactions the pool holds.
  size_t Size() const;

  // Users' transactions that TryAdd added, that it refused (the pool full), and
  // that the monitor API refused before (a body that does not decode).
  struct Stats {
    platform::Counter added;
    platform::Counter refused_full;
    platform::Counter refused_bad_body;
  };
  Stats& Counts() { return stats_; }
  const Stats& Counts() const { return stats_; }

 private:
  void addLocked(Transaction tx);

  mutable std::mutex lock_;
  std::vector<Transaction> transactions_;
  size_t data_bytes_ = 0;  // of the pooled payloads
  Stats stats_;
};

}  // namespace blockchain
