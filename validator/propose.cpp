#include "validator/propose.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>

#include "blockchain/gob.hpp"
#include "platform/await.hpp"
#include "platform/log.hpp"
#include "platform/net.hpp"
#include "platform/spawn.hpp"
#include "vorneth_config/endpoints.hpp"

namespace validator {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

using platform::kNoThrow;

// Sends `blk_obj` as one datagram to `host`, port 56782. A host name is
// resolved here; the first address that a UDP socket can connect to is used.
asio::awaitable<void> sendTask(std::string host, std::shared_ptr<const std::string> blk_obj) {
  auto executor = co_await asio::this_coro::executor;
  std::string port = std::to_string(vorneth_config::kBlockAnnouncePort);
  udp::resolver resolver(executor);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(host, port, kNoThrow);
  udp::socket socket(executor);
  boost::system::error_code connect_error = resolve_error;
  if (!resolve_error) {
    std::tie(connect_error, std::ignore) =
        co_await asio::async_connect(socket, endpoints, kNoThrow);
  }
  if (connect_error) {
    platform::Logf("[Propose] 无法连接到 {}: dial udp {}: {}\n", platform::Escaped{host},
                   platform::Escaped{platform::JoinHostPort(host, port)}, connect_error.message());
    co_return;
  }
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
