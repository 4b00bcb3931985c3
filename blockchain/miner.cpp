#include "blockchain/miner.hpp"

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>

#include "platform/log.hpp"
#include "platform/random.hpp"
#include "platform/spawn.hpp"

namespace blockchain {

namespace asio = boost::asio;

namespace {

constexpr auto kCheckInterval = std::chrono::milliseconds(500);

asio::awaitable<void> minerLoop(asio::io_context& io, Chain& chain, TxPool& tx_pool,
                                Proposer proposer) {
  using Clock = std::chrono::steady_clock;
  // The first check comes at a point of the interval drawn at random, then one
  // every interval on the first one's schedule. Nodes started within the same
  // millisecond (a network on one machine, hosts started together) would
  // otherwise check in step for as long as they run, and checks timed from the
  // end of the last one drift by each wake-up's lateness, so that two nodes'
  // checks wander into step now and then; two that draw a block at the same
  // check both mine it before either hears of the other's: a fork.
  asio::steady_timer timer(io, Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                  kCheckInterval * uniformDraw()));
  for (;;) {
    co_await timer.async_wait(asio::use_awaitable);
    // Checks missed while the process could not run are skipped, not made up.
    auto next = timer.expiry() + kCheckInterval;
    if (const auto now = Clock::now(); next <= now) {
      next += ((now - next) / kCheckInterval + 1) * kCheckInterval;
    }
    timer.expires_at(next);
    double p = checkProbability(chain.AvgBlockTime(), proposer.Peers());
    if (p > uniformDraw()) {
      platform::Log("[ Miner ] 开采新区块...");
      BuildBlockTryAppend(io, chain, tx_pool, proposer);
    }
  }
}

}  // namespace

double uniformDraw() {
  // A double holds 53 bits exactly, so the largest result is 1 - 2^-53 and rounding cannot reach
  // 1.
  return static_cast<double>(platform::Random64() & ((uint64_t{1} << 53) - 1)) * 0x1p-53;
}

double checkProbability(int64_t avg_block_time_ns, size_t active_peers) {
  double t = static_cast<double>(avg_block_time_ns) / 1e9;
  // An average of 1 s gives 0.5 and 3 s gives 0.75: the slower the chain, the likelier a block.
  double p = 1 - 1 / (t + 1);
  if (p < 0.1) {
    platform::Logf("[  Flip ] 网络中下一个区块生成的概率 (理应是 50%) 调整为 p={:.2f}% < {}%!\n",
                   100 * p, 10);
  } else if (p > 0.9) {
    platform::Logf("[  Flip ] 网络中下一个区块生成的概率 (理应是 50%) 调整为 p={:.2f}% > {}%!\n",
                   100 * p, 90);
  }
  // The network's chance is split evenly: 0.5 with 4 peers leaves 0.1 for this node.
  p /= static_cast<double>(active_peers + 1);
  platform::Logf(
      "[  Flip ] 本机在当前检查点 (间隔期望 BlockTime 的一半) 产生区块的概率为: {:.2f}%\n",
      100 * p);
  return p;
}

Verdict minerVerdict(const Chain& chain, const Block& building, const Transaction& tx) {
  // The block's own transactions first, newest first, then the chain below it.
  const auto& own = building.Transactions;
  auto latest = std::find_if(own.rbegin(), own.rend(),
                             [&](const Transaction& t) { return t.OwnerID == tx.OwnerID; });
  std::optional<uint32_t> next = latest != own.rend()
                                     ? latest->Nonce + 1
                                     : chain.NextNonceAbove(building.ParentUUID, tx.OwnerID);
  // While the owner index catches up with a deep switch, the transaction waits
  // in the pool for a later block rather than the miner walking the chain.
  if (!next) return Verdict::Skip;
  // With 5 expected, nonce 7 is skipped, 5 popped and 3 discarded.
  uint32_t expected = *next;
  if (expected < tx.Nonce) return Verdict::Skip;
  if (expected == tx.Nonce) return Verdict::Pop;
  return Verdict::Discard;
}

void BuildBlockTryAppend(asio::io_context& io, Chain& chain, TxPool& tx_pool,
                         const Proposer& proposer) {
  Block block = ForkFrom(chain.Blocks(), chain.HeadUUID());
  tx_pool.PopFunc([&](Transaction tx) { block.AddTransaction(std::move(tx)); },
                  [&](const Transaction& tx) { return minerVerdict(chain, block, tx); });
  auto stored = std::make_shared<const Block>(std::move(block));
  // A UUID drawn at random may still name a stored block, which stays.
  if (!chain.Blocks().StoreIfAbsent(stored)) return;
  platform::Logf("[ Miner ] 已开采新区块, UUID={}, Height={}\n", stored->UUID, stored->Height);
  chain.Counts().mined.Add();
  // Proposed at once when called on the event loop, as the miner is: the
  // proposer encodes the block and hands its datagrams to the kernel without
  // waiting, so a task of its own would only add a wake-up of another thread
  // before the announcement leaves.
  if (chain.TrySwitchHead(stored->UUID)) {
    asio::dispatch(io, [propose = proposer.Propose, stored] { propose(*stored); });
  }
}

void StartMining(asio::io_context& io, Chain& chain, TxPool& tx_pool, Proposer proposer) {
  platform::Log("[ Miner ] 启动矿工...\n");
  platform::Spawn(io, "miner", platform::TaskLife::LifeLong,
                  minerLoop(io, chain, tx_pool, std::move(proposer)));
}

}  // namespace blockchain
