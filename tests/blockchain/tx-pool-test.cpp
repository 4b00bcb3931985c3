#include "blockchain/tx-pool.hpp"

#include <gtest/gtest.h>

namespace {

using blockchain::Transaction;
using blockchain::TxPool;
using blockchain::Verdict;

TEST(TxPoolTest, KeepsOwnerNonceOrderAndLaterSubmissionWins) {
  TxPool pool;
  pool.Add({{2, 0, "x"}, {1, 5, "y"}, {1, 3, "z"}});
  pool.Add({{1, 5, "replaced"}});
  pool.Add({{0, 4294967295u, "max"}, {4294967295u, 0, "top"}});
  std::vector<Transaction> want = {{0, 4294967295u, "max"},
                                   {1, 3, "z"},
                                   {1, 5, "replaced"},
                                   {2, 0, "x"},
                                   {4294967295u, 0, "top"}};
  EXPECT_EQ(pool.List(), want);
}

TEST(TxPoolTest, DrainAppliesVerdicts) {
  TxPool pool;
  pool.Add({{1, 0, "pop"}, {1, 1, "skip"}, {1, 2, "discard"}});
  std::vector<Transaction> popped;
  pool.PopFunc([&](Transaction tx) { popped.push_back(std::move(tx)); },
               [](const Transaction& tx) {
                 return tx.Data == "pop"    ? Verdict::Pop
                        : tx.Data == "skip" ? Verdict::Skip
                                            : Verdict::Discard;
               });
  EXPECT_EQ(popped, (std::vector<Transaction>{{1, 0, "pop"}}));
  EXPECT_EQ(pool.List(), (std::vector<Transaction>{{1, 1, "skip"}}));
}

TEST(TxPoolTest, DrainOfEmptyPoolDeliversNothing) {
  TxPool pool;
  int verdicts = 0;
  pool.PopFunc([](Transaction) { FAIL(); },
               [&](const Transaction&) {
                 ++verdicts;
                 return Verdict::Pop;
               });
  EXPECT_EQ(verdicts, 0);
}

TEST(TxPoolTest, HandOffIsSynchronousAndSubmissionsDuringDrainWait) {
  TxPool pool;
  pool.Add({{1, 0, ""}, {1, 1, ""}, {1, 2, ""}});
  std::vector<uint32_t> consumed;
  std::vector<size_t> seen_by_verdict;
  pool.PopFunc([&](Transaction tx) { consumed.push_back(tx.Nonce); },
               [&](const Transaction& tx) {
                 seen_by_verdict.push_back(consumed.size());
                 // A submission during the drain is not offered to it, and one with the
                 // pair of a skipped entry merges with it.
                 pool.Add({{9, 9, "late"}, {1, 2, "resubmitted"}});
                 return tx.Nonce == 2 ? Verdict::Skip : Verdict::Pop;
               });
  EXPECT_EQ(seen_by_verdict, (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ(consumed, (std::vector<uint32_t>{0, 1}));
  // The skip's Add ran after the last submission: its data wins.
  EXPECT_EQ(pool.List(), (std::vector<Transaction>{{1, 2, ""}, {9, 9, "late"}}));
}

TEST(TxPoolTest, TryAddRefusesNewTransactionsBeyondTheCount) {
  TxPool pool;
  for (uint32_t nonce = 0; nonce < blockchain::kMaxPoolTransactions; ++nonce) {
    ASSERT_TRUE(pool.TryAdd({1, nonce, "t"}));
  }
  EXPECT_FALSE(pool.TryAdd({2, 0, ""}));
  // A replacement is no new entry.
  EXPECT_TRUE(pool.TryAdd({1, 7, "other"}));
  // A drain makes room; what it puts back is never refused.
  pool.PopFunc([](Transaction) {}, [](const Transaction&) { return Verdict::Skip; });
  EXPECT_EQ(pool.List().size(), blockchain::kMaxPoolTransactions);
  EXPECT_FALSE(pool.TryAdd({2, 0, ""}));
  pool.PopFunc(
      [](Transaction) {},
      [](const Transaction& tx) { return tx.Nonce == 0 ? Verdict::Discard : Verdict::Skip; });
  EXPECT_TRUE(pool.TryAdd({2, 0, ""}));
}

TEST(TxPoolTest, TryAddRefusesPayloadsBeyondTheBytes) {
  TxPool pool;
  ASSERT_TRUE(pool.TryAdd({1, 0, std::string(blockchain::kMaxPoolDataBytes - 2, 'x')}));
  EXPECT_TRUE(pool.TryAdd({2, 0, "ab"}));
  EXPECT_FALSE(pool.TryAdd({3, 0, "c"}));
  // A replacement that grows the payloads beyond the bound is refused too; one
  // that shrinks them is taken and makes room.
  EXPECT_FALSE(pool.TryAdd({2, 0, "abc"}));
  EXPECT_TRUE(pool.TryAdd({2, 0, ""}));
  EXPECT_TRUE(pool.TryAdd({3, 0, "c"}));
  EXPECT_EQ(pool.List().size(), 3u);
}

}  // namespace
