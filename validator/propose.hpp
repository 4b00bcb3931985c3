// Block proposal broadcast: a block that this node mined and made its head is
// announced to every active peer as one UDP datagram to port 56782, holding
// exactly the block's binary block form. Fire and forget: no acknowledgement,
// no retry.
#pragma once

#include <cstdint>

#include "blockchain/block.hpp"
#include "blockchain/miner.hpp"

namespace boost::asio {
class io_context;
}

namespace validator {

inline constexpr uint16_t kBlockProposalPort = 56782;

// Encodes `blk`, logs "[Propose] 即将被广播的区块: size=%dB", and starts one
// send task on `io` per host of the current ActiveNodes snapshot; returns
// without waiting for them. A host that cannot be resolved or connected is
// logged ("[Propose] 无法连接到 %s: %v") and skipped; send failures are silent.
void Propose(boost::asio::io_context& io, blockchain::Block blk);

// The miner's proposer: Propose on `io`, which must outlive every call.
blockchain::Proposer MakeProposer(boost::asio::io_context& io);

}  // namespace validator
