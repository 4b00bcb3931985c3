/*
 * Receives blocks that other miners announce over UDP and decides which of them need a pull.
 * StartTryPickBlocks binds the socket at once and then spawns pickupLoop on the io context, so a
 * bind failure ends the process before any loop exists. The loop decodes one datagram at a time,
 * stores each new block as detached, and hands those higher than the chain's head to StartPull,
 * which works on a separate executor. chargedSender picks the name under which such a pull counts
 * against the per-sender limit.
 */
#include "validator/pickup.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/await.hpp"
#include "platform/fatal.hpp"
#include "platform/log.hpp"
#include "platform/result.hpp"
#include "platform/spawn.hpp"
#include "validator/pull.hpp"
#include "validator/received.hpp"
#include "vorneth_config/endpoints.hpp"

namespace validator {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// A UDP socket bound to port 56782 of every local address, IPv4 and IPv6.
platform::Result<udp::socket> openPickupSocket(asio::io_context& io) {
  udp::socket socket(io);
  udp::endpoint endpoint(asio::ip::address_v6::any(), vorneth_config::kBlockAnnouncePort);
  boost::system::error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (ec == asio::error::address_family_not_supported) {
    // No IPv6 on this machine: every local address means every IPv4 one.
    endpoint = {asio::ip::address_v4::any(), vorneth_config::kBlockAnnouncePort};
    socket.open(endpoint.protocol(), ec);
  }
  // The option must be set before bind. With it off, the one IPv6 socket takes IPv4 datagrams too.
  if (!ec && endpoint.address().is_v6()) socket.set_option(asio::ip::v6_only(false), ec);
  if (!ec) socket.bind(endpoint, ec);
  if (ec)
    return platform::IOError(
        fmt::format("listen udp :{}: {}", vorneth_config::kBlockAnnouncePort, ec.message()));
  return socket;
}

}  // namespace

std::string chargedSender(const asio::ip::address& sender, const std::vector<std::string>& listed) {
  asio::ip::address address = sender;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string text = address.to_string();
  if (std::find(listed.begin(), listed.end(), text) != listed.end()) return text;
  return vorneth_config::kUnlistedSenders;
}

void StartTryPickBlocks(asio::io_context& io, const asio::any_io_executor& pulls_on, Pulls& pulls) {
  auto socket = openPickupSocket(io);
  if (!socket.ok()) platform::Fatal(1, socket.error().message);
  auto page_size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  platform::Spawn(io, "pickup", platform::TaskLife::LifeLong,
                  pickupLoop(std::move(*socket), pulls, page_size, pulls_on));
}

asio::awaitable<void> pickupLoop(udp::socket socket, Pulls& pulls, size_t max_blk_bufsize,
                                 asio::any_io_executor pulls_on) {
  blockchain::Chain& chain = pulls.chain;
  std::string buffer;
  udp::endpoint sender;
  for (;;) {
    buffer.resize(max_blk_bufsize);
    auto [error, n] =
        co_await socket.async_receive_from(asio::buffer(buffer), sender, platform::kNoThrow);
    if (error == asio::error::operation_aborted) co_return;  // the socket was closed
    // A datagram that fills the buffer may have been cut: the sender does not
    // resend, so the block comes later through a pull.
    if (n >= max_blk_bufsize) {
      pulls.stats.datagrams_too_large.Add();
      platform::Log("[  Pull ] 接收到的区块数据过大, 被丢弃!\n");
      // Doubling makes room for later datagrams of this size. From a page of 4096 bytes, a
      // 5000-byte datagram is dropped and the next buffer holds 8192. Growth ends by itself: no
      // UDP datagram can fill 65536 bytes.
      max_blk_bufsize *= 2;
      continue;
    }
    platform::Logf("[  Pull ] 接收到其它矿工开采的区块: size={}B\n", n);
    auto received = receivedBlock(std::string_view(buffer).substr(0, n), chain.Blocks());
    if (!received.ok()) {
      pulls.stats.datagrams_undecodable.Add();
      platform::Logf("[  Pull ] 接收到的区块数据无法解码, 被丢弃! 错误: {}\n",
                     received.error().message);
      continue;
    }
    if (!*received) {  // BlockCache holds it already
      pulls.stats.datagrams_known.Add();
      continue;
    }
    pulls.detached.Store(*received);
    pulls.stats.datagrams_accepted.Add();
    // The block is stored before this check, so one that starts no pull is still kept. With the
    // head at height 10, a block at 10 stops here and one at 11 goes on.
    if (chain.Head()->Height >= (*received)->Height) continue;
    const std::string charged_to = chargedSender(sender.address(), *pulls.peers.Snapshot());
    // A refused pull is only logged; the block stays stored and the loop moves on to the next
    // datagram.
    switch (StartPull(pulls_on, pulls, *received, charged_to)) {
      case PullStart::Started:
        break;
      case PullStart::AllAtLimit:
        platform::Logf("[  Pull ] 同时进行的拉取已达上限 {}, 区块暂不拉取: UUID={}, Height={}\n",
                       kMaxRunningPulls, (*received)->UUID, (*received)->Height);
        break;
      case PullStart::SenderAtLimit:
        platform::Logf("[  Pull ] 发送者 {} 的拉取已达上限, 区块暂不拉取: UUID={}, Height={}\n",
                       sender.address().to_string(), (*received)->UUID, (*received)->Height);
        break;
    }
  }
}

}  // namespace validator
