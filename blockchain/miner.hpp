// The miner. No puzzles: every 500 ms the node draws whether to produce the next
// block, with a probability chosen so that the whole network makes about one
// block per second and adapted to the chain's actual pace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "blockchain/block.hpp"
#include "blockchain/chain.hpp"
#include "blockchain/tx-pool.hpp"

namespace boost::asio {
class io_context;
}

namespace blockchain {

// Where the miner's blocks go: the peers that hear of them.
struct Proposer {
  // Announces a block that became the head. Called on the event loop, at once
  // from the miner's own handler, so it must not block.
  std::function<void(Block)> Propose;
  // How many other nodes the announcements reach now. The miner shares the
  // network's pace with them.
  std::function<size_t()> Peers;
};

// Logs "[ Miner ] 启动矿工...", starts the miner loop on `io` and returns. The
// loop checks every 500 ms, the first time at a random point of the first 500 ms.
// `chain`, `tx_pool` and `io` must outlive the loop (they live for the process).
void StartMining(boost::asio::io_context& io, Chain& chain, TxPool& tx_pool, Proposer proposer);

// Builds one child of the head from the pool, stores it in the chain's store,
// and if it became the head hands a copy to `proposer`: at once when called
// on `io`, as the miner is, or else on a new task of `io`.
// Exposed for tests.
void BuildBlockTryAppend(boost::asio::io_context& io, Chain& chain, TxPool& tx_pool,
                         const Proposer& proposer);

// The probability that this node builds a block at a check, for an average block
// time of `avg_block_time_ns` and `active_peers` other nodes; logs the warnings
// and the per-node line of the check.
// Exposed for tests.
double checkProbability(int64_t avg_block_time_ns, size_t active_peers);

// What the block being built, a child of `chain`'s head, does with an offered
// pool transaction: pop it when its nonce is the owner's next, skip it when an
// earlier nonce is missing (or, for a moment after a deep head switch, cannot
// be told yet), discard it when its nonce is used. The owner's next nonce is
// nextNonceOf's, read from the block itself and the chain's owner index.
// Exposed for tests.
Verdict minerVerdict(const Chain& chain, const Block& building, const Transaction& tx);

// A uniform draw in [0, 1) from 53 random bits.
// Exposed for tests.
double uniformDraw();

}  // namespace blockchain
