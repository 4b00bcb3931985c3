// Block pickup: the loop that receives the blocks peers announce on UDP port
// 56782, files each in BlockCacheDetached and starts a pull for every block
// higher than the local head.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "validator/pull.hpp"

namespace validator {

// Opens a UDP socket on every local address, port 56782, and starts the pickup
// loop on `io` with a receive buffer of the memory page size; the pulls that it
// starts run on `pulls_on`. When the socket cannot be opened, logs the error
// and ends the process with exit status 1. `io` and `pulls` must outlive the
// loop (they live for the process).
void StartTryPickBlocks(boost::asio::io_context& io, const boost::asio::any_io_executor& pulls_on,
                        Pulls& pulls);

// The pickup loop on `socket`, starting with a receive buffer of
// `max_blk_bufsize` bytes. A datagram that fills the buffer is dropped and the
// buffer doubled; one that does not decode, or holds a block whose timestamp
// is not a finite number, is dropped with a log line; a block that BlockCache
// (the store of pulls.chain) holds already is dropped silently; the others are
// filed in pulls.detached. A block above the head gets a pull on `pulls_on`
// (see StartPull), charged to its sender as chargedSender names it, unless the
// sender or the node has no pull slot to spare (a log line says which). Ends
// only when its receive is cancelled or the socket closed.
// Exposed for tests.
boost::asio::awaitable<void> pickupLoop(boost::asio::ip::udp::socket socket, Pulls& pulls,
                                        size_t max_blk_bufsize,
                                        boost::asio::any_io_executor pulls_on);

// Whom an announcement from `sender` is charged to: the sender's address as
// the active list writes it (dotted decimal for IPv4, mapped or not) when the
// list holds it, or vorneth_config::kUnlistedSenders. An administrator-specified
// peer added by name is charged as unlisted.
std::string chargedSender(const boost::asio::ip::address& sender,
                          const std::vector<std::string>& listed);

}  // namespace validator
