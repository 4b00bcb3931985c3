// What the start-up restore makes of the rows of a backup file. The file comes
// from outside the process, so only the blocks whose chain links down to the
// genesis block are taken in: every walk along parent links from a stored block
// then ends at the genesis block.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "blockchain/block.hpp"
#include "blockchain/owner-index.hpp"

namespace cmd {

// What the restore does with the rows read: which to store, how many rows it
// leaves out, and which row names the head.
struct RestorePlan {
  // Rows to store, in row order: the last row of every UUID whose block links
  // down to the genesis block.
  std::vector<size_t> store;
  // Rows whose UUID's last row does not link.
  size_t dropped_rows = 0;
  // The last row when it links; otherwise the highest stored block, the later
  // row on a tie. Empty when nothing links.
  std::optional<size_t> head;
  // The rows of the head's chain above the genesis block, oldest first, each
  // one of `store`; empty without a head.
  std::vector<size_t> head_path;
};

// A block links when it is a genesis block (UUID 0, height 0, parent 0), or its
// parent is 0 and its height is 1, or its parent's last row links and has a
// height one below its own. A later row of a UUID replaces the earlier ones.
// Heights fall by one at every step, so every walk from a stored block ends at
// the genesis block.
RestorePlan planRestore(const std::vector<blockchain::Block>& rows);

// The restore of a file as the backups write it, while it is read: every row
// a UUID not met before, whose block links to the genesis block through the
// rows before it (branches included). Such rows need no plan: the plan would
// store every one of them and make the last the head. So each is stored as it
// comes, and the owner index follows the rows that extend its tip, so that
// both are ready when the read ends. The first row that is not so (a UUID met
// again, a parent not met yet, a height that does not follow) ends it: it
// takes in no more, and the restore plans the whole file after Undo.
//
// Holds the whole store (BlockCacheMap::Holder) from construction until it is
// destroyed. Not safe for concurrent use; may be made on one thread and used
// on another.
class InOrderRestore {
 public:
  // Stores into `store`, which holds only what it held before the restore
  // (the node's genesis block). The blocks it stores share the ownership of
  // `rows_owner`, which keeps the rows where they are.
  InOrderRestore(blockchain::BlockCacheMap& store, std::shared_ptr<const void> rows_owner);

  // Takes in the rows of `rows`, every row read so far, beyond those taken in
  // already, which are where they were at the last call.
  void Take(std::span<const blockchain::Block> rows);

  // Takes in no more rows: they are about to move, or the read failed.
  void Stop() { in_order_ = false; }

  // Whether every row taken in so far was in order and nothing stopped it.
  bool InOrder() const { return in_order_; }

  // Takes every block it stored out of the store again and puts back what
  // UUID 0 held; it takes in no more rows. The rows need not be there any
  // more.
  void Undo();

  // The owner index kept while taking the rows in: of the chain of those that
  // extended its tip, in the order taken in. Its tip is the last row unless
  // rows of another branch came last (Chain::TrySwitchHead then builds the
  // index of the last row anew).
  blockchain::OwnerIndex TakeIndex();

 private:
  bool inOrder(const blockchain::Block& row, size_t position) const;

  // What UUID 0 held before the restore; a stored genesis block replaces it.
  const blockchain::BlockPtr own_genesis_;
  blockchain::BlockCacheMap::Holder held_;
  const std::shared_ptr<const void> rows_owner_;
  const blockchain::Block* rows_ = nullptr;
  size_t taken_ = 0;
  bool in_order_ = true;
  bool genesis_taken_ = false;
  // Of the rows taken in that extend it, from the genesis block up.
  blockchain::OwnerIndex index_;
};

}  // namespace cmd
