// What the start-up restore makes of the rows of a backup file. The file comes
// from outside the process, so only the blocks whose chain links down to the
// genesis block are taken in: every walk along parent links from a stored block
// then ends at the genesis block.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "blockchain/block.hpp"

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

}  // namespace cmd
