#include "blockchain/miner.hpp"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "tests/support/chain-builder.hpp"

namespace {

using blockchain::Block;
using blockchain::Chain;
using blockchain::Transaction;
using blockchain::TxPool;
using testing::HasSubstr;
using testing::Not;

TEST(MinerTest, CheckProbabilityWarnsAndDividesByNodes) {
  struct Case {
    int64_t avg_ns;
    size_t peers;
    double want_p;
    const char* want_log;
    const char* absent_log;
  };
  // The wanted values follow 1 - 1/(1 + s), with s the average in seconds, divided by peers + 1.
  // One second gives 0.5, or 0.5/3 with two peers; 50 ms gives 1 - 1/1.05, about 4.76%.
  const Case cases[] = {
      {1'000'000'000, 2, 0.5 / 3, "产生区块的概率为: 16.67%\n", "调整为"},
      {1'000'000'000, 0, 0.5, "产生区块的概率为: 50.00%\n", "调整为"},
      {50'000'000, 0, 1 - 1 / 1.05,
       "[  Flip ] 网络中下一个区块生成的概率 (理应是 50%) 调整为 p=4.76% < 10%!\n", "> 90%"},
      {20'000'000'000, 0, 1 - 1 / 21.0,
       "[  Flip ] 网络中下一个区块生成的概率 (理应是 50%) 调整为 p=95.24% > 90%!\n", "< 10%"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    double p = blockchain::checkProbability(c.avg_ns, c.peers);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NEAR(p, c.want_p, 1e-12);
    EXPECT_THAT(log, HasSubstr(c.want_log));
    EXPECT_THAT(log, Not(HasSubstr(c.absent_log)));
  }
}

TEST(MinerTest, UniformDrawStaysInUnitInterval) {
  for (int i = 0; i < 10000; ++i) {
    double r = blockchain::uniformDraw();
    ASSERT_GE(r, 0.0);
    ASSERT_LT(r, 1.0);
  }
}

// Miners started at one instant do not check in step: each one's first check
// falls at its own point of the first interval, and a miner that drew a block
// at the same check as another would fork with it.
TEST(MinerTest, MinersStartedTogetherCheckAtTheirOwnMoments) {
  constexpr int kMiners = 16;
  boost::asio::io_context io;
  std::vector<std::unique_ptr<testing_support::Ledger>> ledgers;
  std::vector<std::unique_ptr<TxPool>> pools;
  std::vector<std::chrono::steady_clock::duration> first(kMiners);
  const auto start = std::chrono::steady_clock::now();
  testing::internal::CaptureStderr();
  for (int i = 0; i < kMiners; ++i) {
    ledgers.push_back(std::make_unique<testing_support::Ledger>());
    pools.push_back(std::make_unique<TxPool>());
    // So many peers that the draw never succeeds; the count is asked at each check.
    blockchain::StartMining(io, ledgers.back()->chain, *pools.back(),
                            {.Propose = [](Block) {},
                             .Peers =
                                 [&first, &start, i] {
                                   if (first[i] == std::chrono::steady_clock::duration{}) {
                                     first[i] = std::chrono::steady_clock::now() - start;
                                   }
                                   return size_t{1} << 40;
                                 }});
  }
  io.run_for(std::chrono::milliseconds(700));
  testing::internal::GetCapturedStderr();
  for (auto at : first) {
    EXPECT_GT(at, std::chrono::steady_clock::duration{}) << "a miner never checked";
    EXPECT_LT(at, std::chrono::milliseconds(600));
  }
  auto [earliest, latest] = std::minmax_element(first.begin(), first.end());
  EXPECT_GT(*latest - *earliest, std::chrono::milliseconds(150))
      << "the first checks fell together";
}

struct Built {
  blockchain::BlockPtr head;
  std::vector<Block> proposed;
};

Built BuildOnce(Chain& chain, TxPool& pool) {
  boost::asio::io_context io;
  Built built;
  testing::internal::CaptureStderr();
  blockchain::BuildBlockTryAppend(
      io, chain, pool, {.Propose = [&](Block b) { built.proposed.push_back(b); }, .Peers = {}});
  // Taken before io.run(), so the message must come from the call itself and not from a handler
  // run later.
  std::string log = testing::internal::GetCapturedStderr();
  io.run();
  built.head = chain.Head();
  EXPECT_THAT(log, HasSubstr(fmt::format("[ Miner ] 已开采新区块, UUID={}, Height={}\n",
                                         built.head->UUID, built.head->Height)));
  return built;
}

std::vector<uint32_t> Nonces(const Block& block) {
  std::vector<uint32_t> nonces;
  for (const auto& tx : block.Transactions) nonces.push_back(tx.Nonce);
  return nonces;
}

TEST(MinerTest, BlocksTakeNoncesInOrderAcrossGaps) {
  testing_support::Ledger ledger;
  Chain& chain = ledger.chain;
  testing_support::BuildChain(chain, {{"m", 0, {{50, 0, "used"}}}});
  TxPool pool;
  // Owner 7 lacks nonce 2, so the first block stops at 1 and 3 waits in the pool. Owner 50's nonce
  // 0 is already on the chain, so that transaction is dropped.
  pool.Add({{7, 0, "a"}, {7, 1, "b"}, {7, 3, "d"}, {50, 0, "replay"}});

  auto first = BuildOnce(chain, pool);
  EXPECT_EQ(Nonces(*first.head), (std::vector<uint32_t>{0, 1}));
  ASSERT_EQ(first.proposed.size(), 1u);
  EXPECT_EQ(first.proposed[0], *first.head);
  EXPECT_EQ(pool.List(), (std::vector<Transaction>{{7, 3, "d"}})) << "replayed nonce discarded";

  pool.Add({{7, 2, "c"}});
  auto second = BuildOnce(chain, pool);
  EXPECT_EQ(Nonces(*second.head), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(second.head->ParentUUID, first.head->UUID);
  EXPECT_TRUE(pool.List().empty());

  auto empty = BuildOnce(chain, pool);
  EXPECT_FALSE(empty.head->HasTransactions) << "an empty build carries no list";
}

}  // namespace
