#include "validator/propose.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "blockchain/gob.hpp"
#include "platform/await.hpp"
#include "platform/log.hpp"
#include "platform/lookup.hpp"
#include "platform/net.hpp"
#include "platform/spawn.hpp"
#include "vorneth_config/endpoints.hpp"

namespace validator {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

using platform::kNoThrow;

// Sends `blk_obj` as one datagram to `host`, port 56782. A host name is
// looked up here; the first address that a UDP socket can connect to is used.
asio::awaitable<void> sendTask(std::string host, std::shared_ptr<const std::string> blk_obj) {
  const uint16_t port = vorneth_config::kBlockAnnouncePort;
  auto fail = [&](std::string_view reason) {
    platform::Logf("[Propose] 无法连接到 {}: dial udp {}: {}\n", platform::Escaped{host},
                   platform::Escaped{platform::JoinHostPort(host, std::to_string(port))}, reason);
  };
  auto addresses = co_await platform::LookupHost(host);
  if (!addresses.ok()) co_return fail(addresses.error().message);
  udp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  for (const auto& ip : *addresses) {
    socket.close(ec);
    socket.connect(udp::endpoint(ip, port), ec);
    if (!ec) break;
  }
  if (ec) co_return fail(ec.message());
  // The outcome of the send is not looked at: announcements are not retried.
  co_await socket.async_send(asio::buffer(*blk_obj), kNoThrow);
}

}  // namespace

void Propose(asio::io_context& io, const discovery::ActiveNodeList& peers, blockchain::Block blk) {
  auto blk_obj = std::make_shared<const std::string>(blockchain::ToGob(blk));
  platform::Logf("[Propose] 即将被广播的区块: size={}B\n", blk_obj->size());
  discovery::NodeList hosts = peers.Snapshot();
  for (const std::string& host : *hosts)
    platform::Spawn(io, "propose", platform::TaskLife::Short, sendTask(host, blk_obj));
}

blockchain::Proposer MakeProposer(asio::io_context& io, const discovery::ActiveNodeList& peers) {
  return {
      .Propose = [&io, &peers](blockchain::Block blk) { Propose(io, peers, std::move(blk)); },
      .Peers = [&peers] { return peers.Snapshot()->size(); },
  };
}

}  // namespace validator
