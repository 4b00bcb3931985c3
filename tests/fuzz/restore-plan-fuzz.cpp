// fuzz-sources: cmd/restore-plan.cpp blockchain/owner-index.cpp blockchain/gob.cpp blockchain/block.cpp blockchain/shared-text.cpp validator/received.cpp platform/clock.cpp platform/log.cpp platform/random.cpp vorneth_config/mining.cpp platform/fatal.cpp platform/huge-pages.cpp
// Feeds arbitrary rows of a backup file to the restore plan. UUIDs, parents and
// heights come from small ranges so that duplicates, loops, orphans and broken
// heights are frequent. Checks that every walk from a stored block ends at the
// genesis block, that nothing which links is left out, and the head rule.
#include <cstdint>
#include <map>
#include <vector>

#include "cmd/restore-plan.hpp"

namespace {

using blockchain::Block;

// The verdict of a plain walk down the last rows, bounded by the number of
// rows: a walk longer than that has met a row twice.
bool linksByWalk(const std::vector<Block>& rows, const std::map<uint64_t, size_t>& last_row_of,
                 size_t row) {
  for (size_t steps = 0; steps <= rows.size(); ++steps) {
    const Block& block = rows[row];
    if (block.UUID == 0) return block.Height == 0 && block.ParentUUID == 0;
    if (block.ParentUUID == 0) return block.Height == 1;
    auto parent = last_row_of.find(block.ParentUUID);
    if (parent == last_row_of.end() || rows[parent->second].Height + 1ull != block.Height) {
      return false;
    }
    row = parent->second;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<Block> rows;
  for (size_t i = 0; i + 3 <= size; i += 3) {
    Block block;
    block.UUID = data[i] % 9;
    block.ParentUUID = data[i + 1] % 9;
    block.Height = data[i + 2] == 255 ? UINT32_MAX : data[i + 2] % 8;
    rows.push_back(block);
  }
  std::map<uint64_t, size_t> last_row_of;
  for (size_t i = 0; i < rows.size(); ++i) last_row_of[rows[i].UUID] = i;

  cmd::RestorePlan plan = cmd::planRestore(rows);

  std::map<uint64_t, const Block*> stored;
  for (size_t k = 0; k < plan.store.size(); ++k) {
    size_t row = plan.store[k];
    if (k > 0 && plan.store[k - 1] >= row) __builtin_trap();
    if (last_row_of.at(rows[row].UUID) != row) __builtin_trap();
    stored[rows[row].UUID] = &rows[row];
  }
  // Every walk from a stored block reaches the genesis block one height at a
  // time, through stored blocks only (UUID 0 is always there).
  for (const auto& [uuid, block] : stored) {
    const Block* current = block;
    while (current->UUID != 0) {
      uint64_t parent_uuid = current->ParentUUID;
      uint32_t parent_height = 0;
      if (parent_uuid != 0 || stored.count(0)) {
        auto parent = stored.find(parent_uuid);
        if (parent == stored.end()) __builtin_trap();
        parent_height = parent->second->Height;
        if (parent_height + 1ull != current->Height) __builtin_trap();
        current = parent->second;
      } else {
        if (current->Height != 1) __builtin_trap();
        break;
      }
    }
  }
  size_t dropped = 0;
  std::optional<size_t> highest;
  for (size_t i = 0; i < rows.size(); ++i) {
    size_t last = last_row_of.at(rows[i].UUID);
    bool links = linksByWalk(rows, last_row_of, last);
    if (links != (stored.count(rows[i].UUID) == 1)) __builtin_trap();
    if (!links) ++dropped;
    if (links && last == i && (!highest || rows[i].Height >= rows[*highest].Height)) highest = i;
  }
  if (dropped != plan.dropped_rows) __builtin_trap();
  bool last_links = !rows.empty() && stored.count(rows.back().UUID) == 1;
  std::optional<size_t> want_head = last_links ? std::optional(rows.size() - 1) : highest;
  if (plan.head != want_head) __builtin_trap();
  return 0;
}
