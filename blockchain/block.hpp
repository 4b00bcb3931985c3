// The ledger's records, Transaction and Block, and the map that stores blocks
// by UUID. A node keeps two such stores in its context: BlockCache (every block
// of its chain) and BlockCacheDetached (received blocks not yet attached).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "blockchain/compact-list.hpp"
#include "blockchain/shared-text.hpp"
#include "platform/result.hpp"

namespace blockchain {

// One entry of a block or of the pool.
struct Transaction {
  uint32_t OwnerID = 0;
  uint32_t Nonce = 0;
  std::string Data;

  friend bool operator==(const Transaction&, const Transaction&) = default;
};

// A block's transactions: a list as narrow as one pointer.
using TransactionList = CompactList<Transaction>;

// Whether a stored block is in the backup file, with every block below it. The
// one thing about a stored block that changes, once, from unset to set: the
// backup writer sets it after the commit that holds the block, and the start-up
// restore sets it on every block it takes from the file. A copy is a new block,
// in no file, so it starts unset; marks never make two blocks differ.
class BackupMark {
 public:
  BackupMark() = default;
  BackupMark(const BackupMark&) noexcept {}
  BackupMark& operator=(const BackupMark&) noexcept { return *this; }
  bool IsSet() const { return set_.load(std::memory_order_acquire); }
  void Set() const { set_.store(true, std::memory_order_release); }
  friend bool operator==(const BackupMark&, const BackupMark&) { return true; }

 private:
  mutable std::atomic<bool> set_{false};
};

struct Block;
// A stored block. Stored blocks never change, so readers share them.
using BlockPtr = std::shared_ptr<const Block>;

// A block is a value. Once stored in a BlockCacheMap it is never changed.
// Every node keeps every block of its chain for good, so the record is kept
// narrow (48 bytes): the miner address is shared between the blocks of one
// miner, and the transaction list is one pointer.
struct Block {
  double Timestamp = 0;  // seconds since the Unix epoch, by the creator's clock
  SharedText MinerAddress;
  uint64_t UUID = 0;
  uint32_t Height = 0;
  // Whether the block has a transaction list at all. An absent and an empty list
  // look the same everywhere except in the backup file ("null" against "[]").
  // Kept beside Height, where it costs no space.
  bool HasTransactions = false;
  // Kept in the same padding.
  BackupMark InBackupFile;
  uint64_t ParentUUID = 0;
  TransactionList Transactions;

  // Appends a transaction, giving the block a list if it had none.
  void AddTransaction(Transaction tx) {
    HasTransactions = true;
    Transactions.push_back(std::move(tx));
  }

  friend bool operator==(const Block&, const Block&) = default;
};
static_assert(sizeof(Block) <= 48, "stored blocks are kept narrow");

class BlockCacheMap;

// The parent of `block`, read from `store` (a node's BlockCache). Fails with
// "创世区块没有父区块" for a block whose UUID is 0, and when the parent is not
// stored (which the writers of BlockCache never allow), so that no walk can
// crash.
platform::Result<BlockPtr> Previous(const BlockCacheMap& store, const Block& block);

// The nonce that `owner`'s next transaction must carry as seen from `tail`, a
// block of `store`: one past the owner's latest nonce in tail or below it
// (genesis excluded), else 0.
uint32_t nextNonceOf(const BlockCacheMap& store, const Block& tail, uint32_t owner);

// Why a block that came from outside the node (a datagram, a peer's answer, a
// posted block) cannot be taken in, if it cannot: its timestamp is not a finite
// number. No clock gives one, and the backup file cannot store NaN.
platform::Status CheckReceived(const Block& block);

// How much a map that outside input fills may hold. When a store goes beyond
// either limit, the entries filed longest ago leave first.
struct BlockCacheBound {
  size_t blocks = 0;
  // Bytes of the blocks' own data (records, miner addresses, transactions and
  // their payloads), not counting the map.
  size_t bytes = 0;
};

// The memory that `block` holds, as BlockCacheBound counts it.
size_t FootprintOf(const Block& block);

// A concurrent map from block UUID to block. Safe for concurrent access from
// multiple threads without any external synchronization; every operation is
// atomic. Not copyable.
class BlockCacheMap {
 public:
  // A map without a bound.
  BlockCacheMap();
  // A map that holds at most `bound`: each store that goes beyond it removes
  // the entries filed longest ago (an entry counts from when it was filed,
  // and counts until it is filed again or evicted).
  explicit BlockCacheMap(BlockCacheBound bound);
  ~BlockCacheMap();
  BlockCacheMap(const BlockCacheMap&) = delete;
  BlockCacheMap& operator=(const BlockCacheMap&) = delete;

  // Stores `block` under its own UUID, replacing what was stored there. For
  // BlockCacheDetached, and for BlockCache only while nothing else uses it (the
  // genesis block, the start-up restore): a block of BlockCache may be part of
  // the chain and applied to its owner index, so a running node never replaces
  // one but stores with StoreIfAbsent.
  void Store(Block block);
  void Store(BlockPtr block);
  // Stores `block` only when nothing is stored under its UUID; one atomic step.
  // Returns whether it was stored.
  bool StoreIfAbsent(BlockPtr block);
  // The block stored under `uuid`, or null.
  BlockPtr Lookup(uint64_t uuid) const;
  bool Contains(uint64_t uuid) const;
  // Removes the entry under `uuid`, if any.
  void Erase(uint64_t uuid);
  size_t Size() const;
  // Makes room for `count` blocks in all, so that storing that many does not
  // grow the table step by step.
  void Reserve(size_t count);

  // The whole map held by one user for a run of operations, which then take
  // no lock each: for the start-up restore, which has the store to itself.
  // Every other operation on the map waits until the holder is destroyed. Not
  // safe for concurrent use; may be moved to and used on another thread.
  class Holder {
   public:
    Holder(Holder&&) noexcept;
    Holder& operator=(Holder&&) noexcept;
    ~Holder();

    // As the map's own.
    void Store(BlockPtr block);
    bool StoreIfAbsent(BlockPtr block);
    void Erase(uint64_t uuid);
    // Removes every entry for which `which` holds. Visits the whole table.
    void EraseIf(const std::function<bool(const BlockPtr&)>& which);
    // The block stored under `uuid`, or null; valid while it is stored.
    const Block* Find(uint64_t uuid) const;

   private:
    friend class BlockCacheMap;
    struct Table;
    explicit Holder(std::unique_ptr<Table> table);
    std::unique_ptr<Table> table_;
  };
  // Holds the whole map until the holder is destroyed. Unbounded maps only.
  Holder HoldWhole();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The bound of a node's BlockCacheDetached. Honest traffic keeps a handful of blocks
// there (the blocks of running pulls and of forks); a pull holds its own
// branch, so even a catch-up longer than this loses nothing by an eviction.
inline constexpr BlockCacheBound kDetachedBound{100'000, size_t{128} << 20};

// The genesis block of this node: UUID 0, height 0, this node's miner address
// and the current time, no transaction list.
Block MakeGenesisBlock();

// Stores this node's genesis block under UUID 0 of `store`. Called once, when
// the store is made.
void InitLedger(BlockCacheMap& store);

}  // namespace blockchain
