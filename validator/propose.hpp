// Block proposal broadcast: a block that this node mined and made its head is
// announced to every active peer as one UDP datagram to port 56782, holding
// exactly the block's binary block form. Fire and forget: no acknowledgement,
// no retry.
#pragma once

#include <cstdint>
#include <memory>

#include "blockchain/block.hpp"
#include "blockchain/miner.hpp"
#include "discovery/peers.hpp"

namespace boost::asio {
class io_context;
}

namespace validator {

// Sends the node's announcements from one long-lived UDP socket per address
// family, all of one block's datagrams to peers listed by address in one
// sendmmsg, in the order Propose is called. The socket is bound to no address:
// each datagram leaves from the address that the route to its peer gives, as a
// connected socket's would, since receivers look the sender's address up in
// their own lists.
class Announcer {
 public:
  explicit Announcer(boost::asio::io_context& io);
  ~Announcer();
  Announcer(const Announcer&) = delete;
  Announcer& operator=(const Announcer&) = delete;

  // Encodes `blk`, logs "[Propose] 即将被广播的区块: size=%dB", and queues one
  // datagram to each host of the current snapshot of `peers`; returns without
  // waiting for them. A host given by name is looked up on a task of its own
  // and sent to from the same socket. A host that cannot be resolved, or that
  // no route reaches, is logged ("[Propose] 无法连接到 %s: dial udp %s: %v")
  // and skipped; other send failures are silent.
  void Propose(const discovery::ActiveNodeList& peers, blockchain::Block blk);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The miner's proposer: an Announcer on `io` to `peers`, whose number is the
// miner's count of other nodes. Both must outlive every call.
blockchain::Proposer MakeProposer(boost::asio::io_context& io,
                                  const discovery::ActiveNodeList& peers);

}  // namespace validator
