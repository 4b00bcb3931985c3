// The block delivery service: every node serves the blocks it holds to its
// peers over gRPC, one block per call of "/BlockDelivery/GetBlock", looked up
// by UUID in BlockCacheDetached, then BlockCache. Read-only: it never changes
// the block stores or the chain.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "blockchain/block.hpp"
#include "platform/result.hpp"
#include "validator/transport.hpp"

namespace validator {

// Logs "[  PCDN ] 正在启动区块 PCDN 服务器...", opens the listener on every local
// address, port 56783, and starts serving for the life of the process on
// gRPC's own threads, from `chained` (BlockCache) and `detached`
// (BlockCacheDetached), which live for the process; logs the listening port
// and "正常运行". When the listener cannot be opened, logs the error and ends the
// process with exit status 1. `stats`, when given, counts the calls served.
void StartBlockDeliveryServer(const blockchain::BlockCacheMap& chained,
                              const blockchain::BlockCacheMap& detached,
                              ExchangeStats* stats = nullptr);

// A running block delivery server (the service and gRPC's server). Destroying
// the handle shuts the server down, cancelling calls still in progress.
class DeliveryServer;
struct DeliveryServerStop {
  void operator()(DeliveryServer* server) const;
};
using DeliveryServerHandle = std::unique_ptr<DeliveryServer, DeliveryServerStop>;

// Serves BlockDelivery from `chained` and `detached` on `ip` (an address
// literal; "::" for every local address) and `port` with the node's server
// settings. Fails with the listener's error when the address cannot be bound.
// Both stores outlive the handle.
// Exposed for tests.
platform::Result<DeliveryServerHandle> serveBlocks(const std::string& ip, uint16_t port,
                                                   const blockchain::BlockCacheMap& chained,
                                                   const blockchain::BlockCacheMap& detached,
                                                   ExchangeStats* stats = nullptr);

}  // namespace validator
