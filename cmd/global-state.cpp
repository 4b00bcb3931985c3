#include "cmd/global-state.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "blockchain/block.hpp"
#include "platform/process-limits.hpp"
#include "vorneth_config/mining.hpp"

namespace cmd {

namespace {
std::unique_ptr<blockchain::Chain> local_chain = blockchain::New();
}

blockchain::Chain& LocalChain = *local_chain;
blockchain::TxPool LocalTxPool;

boost::asio::io_context& IoContext() {
  static boost::asio::io_context io;
  return io;
}

void InitGlobalState() {
  // Before any descriptor is opened; the soft limit stays where it was if this
  // fails.
  (void)platform::RaiseOpenFileLimit();
  vorneth_config::MinerAddress();
  blockchain::InitLedger();
}

void RunIoThreads(unsigned threads) {
  static auto work = boost::asio::make_work_guard(IoContext());
  for (unsigned i = 0; i < threads; ++i) {
    std::thread([] { IoContext().run(); }).detach();
  }
}

}  // namespace cmd
