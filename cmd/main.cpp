// The node's entry: initialise the shared state, restore the chain, start every
// subsystem in its order, then wait for a stop signal, which backs the chain up
// before the process ends.
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "blockchain/miner.hpp"
#include "cmd/backup-task.hpp"
#include "cmd/global-state.hpp"
#include "cmd/process-mutex.hpp"
#include "monitor/start.hpp"
#include "validator/delivery.hpp"
#include "validator/pickup.hpp"
#include "validator/propose.hpp"

int main() {
  // Before any thread exists, so that only the start-up thread takes them.
  cmd::BlockStopSignals();
  cmd::InitGlobalState();
  cmd::AssertNoOtherVornethInstance();

  auto& io = cmd::IoContext();
  cmd::RunIoThreads(std::max(2u, std::thread::hardware_concurrency()));

  // 1. start-up restore from "backup.db"
  cmd::RestoreFromBackup(cmd::kBackupFile, cmd::LocalChain);
  // 2. peer discovery
  // 3. block delivery server
  validator::StartBlockDeliveryServer();
  // 4. block pickup
  validator::StartTryPickBlocks(io, cmd::LocalChain);
  // 5. miner
  blockchain::StartMining(io, cmd::LocalChain, cmd::LocalTxPool, validator::MakeProposer(io));
  // 6. monitor API
  monitor::Start(io, cmd::LocalChain, cmd::LocalTxPool);
  // 7. user service
  // 8. backup task
  cmd::StartBackupTask(cmd::LocalChain);

  cmd::WaitForStopThenBackUp(cmd::LocalChain);
}
