/*
 * Checks how planRestore picks, from stored block rows in their written order, the rows to load
 * and the chain head. A block is kept if its parents lead to genesis with heights rising by one.
 * The plan names rows by their index in the input, so the expected numbers below are positions,
 * not UUIDs.
 */
#include "cmd/restore-plan.hpp"

#include <gtest/gtest.h>

namespace {

using blockchain::Block;

Block row(uint64_t uuid, uint32_t height, uint64_t parent_uuid) {
  Block block;
  block.UUID = uuid;
  block.Height = height;
  block.ParentUUID = parent_uuid;
  return block;
}

TEST(RestorePlanTest, KeepsWhatLinksToGenesis) {
  constexpr uint64_t A = 11, B = 12, C = 13, D = 14, X = 15, Y = 16, S = 17;
  struct Case {
    const char* name;
    std::vector<Block> rows;
    std::vector<size_t> store;
    // Rows replaced by a later row of the same UUID are not counted here as long as that later row
    // is kept.
    size_t dropped;
    // Empty when no row is kept. Index 0 with an empty path means that the head is the genesis row
    // itself.
    std::optional<size_t> head;
    std::vector<size_t> head_path;  // oldest first, above the genesis block
  };
  const Block G = row(0, 0, 0);
  // In the branch switch, rows 3 and 4 replace 0 and 1, while B at row 2 stays although its
  // parent's row now comes later. The last row, D, is the head, and its path runs over A, C and D:
  // 4, 5, 6.
  const Case cases[] = {
      {"empty", {}, {}, 0, std::nullopt, {}},
      {"branch switch rewrites the chain; later rows replace earlier ones",
       {G, row(A, 1, 0), row(B, 2, A), G, row(A, 1, 0), row(C, 2, A), row(D, 3, C)},
       {2, 3, 4, 5, 6},
       0,
       6,
       {4, 5, 6}},
      {"orphan", {G, row(A, 1, 0), row(X, 5, 999), row(B, 2, A)}, {0, 1, 3}, 1, 3, {1, 3}},
      {"orphan's descendants",
       {G, row(A, 1, 0), row(X, 5, 999), row(Y, 6, X)},
       {0, 1},
       2,
       1,
       {1}},
      {"height skips a level in the last row",
       {G, row(A, 1, 0), row(B, 2, A), row(C, 4, B)},
       {0, 1, 2},
       1,
       2,
       {1, 2}},
      {"two blocks naming each other",
       {G, row(A, 1, 0), row(X, 3, Y), row(Y, 4, X)},
       {0, 1},
       2,
       1,
       {1}},
      {"own parent at height zero", {G, row(S, 0, S)}, {0}, 1, 0, {}},
      {"genesis row that is not a genesis block leaves the own one",
       {row(0, 5, 0), row(A, 1, 0)},
       {1},
       1,
       1,
       {1}},
      {"a later row of a UUID that no longer links drops the earlier ones too",
       {row(A, 1, 0), row(B, 2, A), row(A, 7, 0)},
       {},
       3,
       std::nullopt,
       {}},
      {"highest linked block wins when the last row is lost, the later on a tie",
       {G, row(A, 1, 0), row(B, 2, A), row(C, 2, A), row(X, 9, 999)},
       {0, 1, 2, 3},
       1,
       3,
       {1, 3}},
  };
  for (const auto& c : cases) {
    cmd::RestorePlan plan = cmd::planRestore(c.rows);
    EXPECT_EQ(plan.store, c.store) << c.name;
    EXPECT_EQ(plan.dropped_rows, c.dropped) << c.name;
    EXPECT_EQ(plan.head, c.head) << c.name;
    EXPECT_EQ(plan.head_path, c.head_path) << c.name;
  }
}

}  // namespace
