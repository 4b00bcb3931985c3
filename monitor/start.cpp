/*
 * Builds one router, lets the four services add their routes, then gives it to the HTTP server.
 * Registration comes first because the router is moved away in the last call. The handlers copy
 * `sources`, a struct of references, so the objects behind it must outlive them.
 */
#include "monitor/start.hpp"

#include <memory>

#include "monitor/block.hpp"
#include "monitor/chain.hpp"
#include "monitor/node.hpp"
#include "monitor/tx.hpp"
#include "platform/http-server.hpp"
#include "platform/log.hpp"
#include "vorneth_config/endpoints.hpp"

namespace monitor {

void Start(boost::asio::io_context& io, const Sources& sources,
           platform::HttpServerStats* stats) {
  auto router = std::make_shared<platform::HttpRouter>();
  registerTxService(*router, sources);
  registerBlockService(*router, sources);
  registerChainService(*router, sources);
  registerNodeService(*router, sources);
  platform::StartHttpServer(
      io, vorneth_config::kMonitorPort, std::move(router),
      [](const platform::Error& error) { platform::Logf("[Monitor] Error: {}\n", error.message); },
      {}, stats);
}

}  // namespace monitor
