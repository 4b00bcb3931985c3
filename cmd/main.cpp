// The node's entry: build the node's context, restore the chain, start every
// subsystem in its order, then wait for a stop signal, which backs the chain up
// before the process ends.
#include <unistd.h>

#include <chrono>

#include "blockchain/miner.hpp"
#include "cmd/backup-task.hpp"
#include "cmd/node.hpp"
#include "cmd/operator.hpp"
#include "cmd/process-mutex.hpp"
#include "cmd/user-service.hpp"
#include "discovery/start.hpp"
#include "monitor/start.hpp"
#include "platform/process-limits.hpp"
#include "validator/delivery.hpp"
#include "validator/pickup.hpp"
#include "validator/propose.hpp"

int main() {
  // Before any thread exists, so that only the start-up thread takes them.
  cmd::BlockStopSignals();
  cmd::PrepareProcess();
  // Never destroyed: the process ends through WaitForStopThenBackUp or a fatal
  // exit, both of which leave without destructors while other threads run.
  cmd::Node node;
  cmd::AssertNoOtherVornethInstance();
  // One event-loop thread per CPU that the process may use, and the pickup's.
  node.RunIoThreads(platform::UsableCpuCount());

  // 1. start-up restore from "backup.db"
  cmd::RestoreFromBackup(cmd::kBackupFile, node.LocalChain, &node.Backups);
  // The peers that this node counted before it stopped go on counting.
  node.Members.Load(cmd::kMembersFile, discovery::SecondsSinceEpoch());
  // The chain reaches the file as it grows, from here on; a 201 waits for it.
  // Never destroyed, like the node.
  auto& backups = *new cmd::ChainBackup(cmd::kBackupFile, node.LocalChain, &node.Backups);
  node.LocalChain.OnHeadMoved([&backups] { backups.HeadMoved(); });
  backups.Start();
  // 2. peer discovery
  auto presence = discovery::Start(node.Io, std::chrono::seconds(10), node.ActiveNodes,
                                   node.AdministratorSpecifiedNodes, node.PeerBudget, node.Members);
  // 3. block delivery server
  validator::StartBlockDeliveryServer(node.BlockCache, node.BlockCacheDetached, &node.Pulls.stats);
  // 4. block pickup
  validator::StartTryPickBlocks(node.PickupIo, node.Io.get_executor(), node.Pulls);
  // 5. miner
  // The pace counts the peers that vanished without a goodbye as well, so that
  // a node cut off from the others keeps to its share of the blocks.
  blockchain::Proposer proposer = validator::MakeProposer(node.Io, node.ActiveNodes);
  proposer.Peers = [&members = node.Members] { return members.Count().Counted(); };
  blockchain::StartMining(node.Io, node.LocalChain, node.LocalTxPool, std::move(proposer));
  // 6. monitor API
  monitor::Start(node.Io,
                 {node.LocalChain, node.BlockCacheDetached, node.LocalTxPool, node.ActiveNodes,
                  node.AdministratorSpecifiedNodes, node.Members},
                 &node.MonitorHttp);
  // 7. user service
  cmd::StartUserService(node.Io, node.LocalChain, node.ActiveNodes, &node.UserHttp, &backups,
                        cmd::kMaxSubmissions, &node.PeerBudget, &node.Members);
  // 8. operator port
  cmd::StartOperator(node);
  cmd::WaitForStopThenBackUp(backups, [&presence] { presence->Leave(); });
}
