// The node's entry: initialise the shared state, restore the chain, start every
// subsystem in its order, then block for the life of the process.
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "blockchain/miner.hpp"
#include "cmd/global-state.hpp"
#include "monitor/start.hpp"

int main() {
  cmd::InitGlobalState();

  auto& io = cmd::IoContext();
  cmd::RunIoThreads(std::max(2u, std::thread::hardware_concurrency()));

  // 1. start-up restore from "backup.db"
  // 2. peer discovery
  // 3. block delivery server
  // 4. block pickup
  // 5. miner
  blockchain::StartMining(io, cmd::LocalChain, cmd::LocalTxPool, [](blockchain::Block) {});
  // 6. monitor API
  monitor::Start(io, cmd::LocalChain, cmd::LocalTxPool);
  // 7. user service
  // 8. backup task

  for (;;) pause();
}
