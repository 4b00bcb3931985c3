#include "validator/delivery.hpp"

#include <fmt/core.h>
#include <grpcpp/grpcpp.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <chrono>
#include <cstdlib>

#include "blockchain/block.hpp"
#include "blockchain/gob.hpp"
#include "platform/fatal.hpp"
#include "platform/log.hpp"
#include "platform/net.hpp"
#include "validator/block_cdn/service.grpc.pb.h"
#include "validator/transport.hpp"
#include "vorneth_config/endpoints.hpp"

namespace validator {

namespace {

namespace asio = boost::asio;

// Answers GetBlock from the node's two block stores. Reads only, so safe for
// any number of concurrent calls. Calls finish inline: a look-up and an encode.
class blockPCDNServer final : public BlockDelivery::CallbackService {
 public:
  blockPCDNServer(const blockchain::BlockCacheMap& chained,
                  const blockchain::BlockCacheMap& detached, ExchangeStats* stats)
      : chained_(chained), detached_(detached), stats_(stats) {}

  grpc::ServerUnaryReactor* GetBlock(grpc::CallbackServerContext* context, const BlockUUID* request,
                                     BlockGob* response) override {
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    uint64_t uuid = request->uuid();
    // A block being attached is stored in BlockCache before it leaves
    // BlockCacheDetached, so this order always finds it.
    blockchain::BlockPtr found = detached_.Lookup(uuid);
    if (!found) found = chained_.Lookup(uuid);
    if (!found) {
      if (stats_) stats_->getblock_failed.Add();
      reactor->Finish(
          grpc::Status(grpc::StatusCode::NOT_FOUND, fmt::format("block not found: {}", uuid)));
      return reactor;
    }
    response->set_buffer(blockchain::ToGob(*found));
    if (stats_) stats_->getblock_served.Add();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

 private:
  const blockchain::BlockCacheMap& chained_;
  const blockchain::BlockCacheMap& detached_;
  ExchangeStats* stats_;
};

// gRPC reports a failed bind only as a missing server, so the address is
// first bound and released here to learn the system's reason. gRPC's own
// listener sets SO_REUSEADDR, and so does this one, so a port left in
// TIME_WAIT passes both.
platform::Status probeListen(const std::string& ip, uint16_t port) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(ip, ec);
  if (ec) return platform::InvalidArgument(ec.message());
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  asio::ip::tcp::endpoint endpoint(address, port);
  acceptor.open(endpoint.protocol(), ec);
  if (ec == asio::error::address_family_not_supported && address.is_v6() &&
      address.is_unspecified()) {
    // No IPv6 on this machine: every local address means every IPv4 one.
    endpoint = {asio::ip::address_v4::any(), port};
    acceptor.open(endpoint.protocol(), ec);
  }
  if (!ec && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return platform::IOError(ec.message());
  return {};
}

}  // namespace

class DeliveryServer {
 public:
  DeliveryServer(const blockchain::BlockCacheMap& chained,
                 const blockchain::BlockCacheMap& detached, ExchangeStats* stats)
      : service(chained, detached, stats) {}
  blockPCDNServer service;
  std::unique_ptr<grpc::Server> server;
};

void DeliveryServerStop::operator()(DeliveryServer* server) const {
  // A deadline of now cancels the calls still in progress instead of waiting.
  if (server->server) server->server->Shutdown(std::chrono::system_clock::now());
  delete server;
}

namespace {

// Starts gRPC's server on `address` with the node's server settings.
platform::Result<DeliveryServerHandle> startServer(const std::string& address,
                                                   const blockchain::BlockCacheMap& chained,
                                                   const blockchain::BlockCacheMap& detached,
                                                   ExchangeStats* stats) {
  DeliveryServerHandle running(new DeliveryServer(chained, detached, stats));
  grpc::ServerBuilder builder;
  int bound_port = 0;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &bound_port);
  ApplyServerSettings(builder);
  builder.RegisterService(&running->service);
  running->server = builder.BuildAndStart();
  if (!running->server || bound_port == 0) {
    return platform::IOError(fmt::format("listen tcp {}: the gRPC server could not bind", address));
  }
  return running;
}

}  // namespace

platform::Result<DeliveryServerHandle> serveBlocks(const std::string& ip, uint16_t port,
                                                   const blockchain::BlockCacheMap& chained,
                                                   const blockchain::BlockCacheMap& detached,
                                                   ExchangeStats* stats) {
  std::string address = platform::JoinHostPort(ip, std::to_string(port));
  if (auto probed = probeListen(ip, port); !probed) {
    return platform::Error{probed.error().code,
                           fmt::format("listen tcp {}: {}", address, probed.error().message)};
  }
  return startServer(address, chained, detached, stats);
}

void StartBlockDeliveryServer(const blockchain::BlockCacheMap& chained,
                              const blockchain::BlockCacheMap& detached, ExchangeStats* stats) {
  platform::Log("[  PCDN ] 正在启动区块 PCDN 服务器...");
  auto running = serveBlocks("::", vorneth_config::kBlockDeliveryPort, chained, detached, stats);
  if (!running.ok()) platform::Fatal(1, running.error().message);
  platform::Logf("[  PCDN ] 区块 PCDN 服务器开始监听端口: {}", vorneth_config::kBlockDeliveryPort);
  running->release();  // serves for the life of the process
  platform::Log("[  PCDN ] 区块 PCDN 服务器正常运行");
}

}  // namespace validator
