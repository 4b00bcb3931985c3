// Block proposal broadcast: a block that this node mined and made its head is
// announced to every active peer as one UDP datagram to port 56782, holding
// exactly the block's binary block form. Fire and forget: no acknowledgement,
// no retry.
#pragma once

#include <cstdint>

#include "blockchain/block.hpp"
#include "blockchain/miner.hpp"
#include "discovery/peers.hpp"

namespace boost::asio {
class io_context;
}

namespace validator {

// Encodes `blk`, logs "[Propose] 即将被广播的区块: size=%dB", and starts one
// send task on `io` per host of the current snapshot of `peers`; returns
// without waiting for them. A host that cannot be resolved or connected is
// logged ("[Propose] 无法连接到 %s: %v") and skipped; send failures are silent.
void Propose(boost::asio::io_context& io, const discovery::ActiveNodeList& peers,
             blockchain::Block blk);

// The miner's proposer: Propose on `io` to `peers`, whose number is the
// miner's count of other nodes. Both must outlive every call.
blockchain::Proposer MakeProposer(boost::asio::io_context& io,
                                  const discovery::ActiveNodeList& peers);

}  // namespace validator
