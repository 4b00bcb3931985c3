/*
 * Keeps pending transactions in one sorted vector and the sum of their payload sizes in
 * data_bytes_, both guarded by lock_. Every insertion goes through addLocked, which expects the
 * lock to be held and updates both together; TryAdd puts the limits in front of it. PopFunc
 * empties the pool in one step, asks for verdicts unlocked and returns skipped entries through
 * addLocked.
 */
#include "blockchain/tx-pool.hpp"

#include <algorithm>

namespace blockchain {

namespace {

// Pool order: owners ascending, then nonces ascending. Data takes no part.
bool before(const Transaction& a, const Transaction& b) {
  return a.OwnerID != b.OwnerID ? a.OwnerID < b.OwnerID : a.Nonce < b.Nonce;
}

}  // namespace

void TxPool::addLocked(Transaction tx) {
  auto it = std::lower_bound(transactions_.begin(), transactions_.end(), tx, before);
  // Counted before the moves below, which take the payload out of tx. Replacing 10 bytes by 4 in a
  // pool of 100 gives 104 here, then 94.
  data_bytes_ += tx.Data.size();
  if (it != transactions_.end() && it->OwnerID == tx.OwnerID && it->Nonce == tx.Nonce) {
    data_bytes_ -= it->Data.size();
    it->Data = std::move(tx.Data);
  } else {
    transactions_.insert(it, std::move(tx));
  }
}

bool TxPool::TryAdd(Transaction tx) {
  std::lock_guard guard(lock_);
  if (transactions_.size() >= kMaxPoolTransactions ||
      data_bytes_ + tx.Data.size() > kMaxPoolDataBytes) {
    auto it = std::lower_bound(transactions_.begin(), transactions_.end(), tx, before);
    bool pooled = it != transactions_.end() && it->OwnerID == tx.OwnerID && it->Nonce == tx.Nonce;
    // A replacement that would not grow the payloads beyond the limit.
    if (!pooled || data_bytes_ - it->Data.size() + tx.Data.size() > kMaxPoolDataBytes) {
      stats_.refused_full.Add();
      return false;
    }
  }
  addLocked(std::move(tx));
  stats_.added.Add();
  return true;
}

size_t TxPool::Size() const {
  std::lock_guard guard(lock_);
  return transactions_.size();
}

void TxPool::Add(const std::vector<Transaction>& txs) {
  std::lock_guard guard(lock_);
  for (const Transaction& tx : txs) addLocked(tx);
}

void TxPool::PopFunc(const std::function<void(Transaction)>& txout,
                     const std::function<Verdict(const Transaction&)>& do_what) {
  std::vector<Transaction> taken;
  {
    std::lock_guard guard(lock_);
    // The lock is released before the loop, so do_what and txout may call the pool themselves.
    // Until the drain ends, Size and List see only what was put back or added since.
    taken.swap(transactions_);
    data_bytes_ = 0;
  }
  for (Transaction& tx : taken) {
    switch (do_what(tx)) {
      case Verdict::Pop:
        txout(std::move(tx));
        break;
      case Verdict::Skip: {
        std::lock_guard guard(lock_);
        addLocked(std::move(tx));
        break;
      }
      case Verdict::Discard:
        break;
    }
  }
}

std::vector<Transaction> TxPool::List() const {
  std::lock_guard guard(lock_);
  return transactions_;
}

}  // namespace blockchain
