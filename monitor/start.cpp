#include "monitor/start.hpp"

#include <memory>

#include "monitor/block.hpp"
#include "monitor/chain.hpp"
#include "monitor/node.hpp"
#include "monitor/tx.hpp"
#include "platform/http-server.hpp"
#include "platform/log.hpp"

namespace monitor {

blockchain::Chain* theChain = nullptr;
blockchain::TxPool* theTxPool = nullptr;

void Start(boost::asio::io_context& io, blockchain::Chain& chain, blockchain::TxPool& tx_pool) {
  theChain = &chain;
  theTxPool = &tx_pool;
  auto router = std::make_shared<platform::HttpRouter>();
  registerTxService(*router);
  registerBlockService(*router);
  registerChainService(*router);
  registerNodeService(*router);
  platform::StartHttpServer(io, kMonitorPort, std::move(router), [](const platform::Error& error) {
    platform::Logf("[Monitor] Error: {}\n", error.message);
  });
}

}  // namespace monitor
