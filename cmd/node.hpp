// The node's context: every piece of state that the node's subsystems share,
// built once in main and handed to each subsystem as references to exactly
// what it uses. No subsystem reaches for shared state of its own accord, so a
// test can build a context (or only the pieces it needs) of its own, and two
// contexts can live side by side in one process.
//
// The fixed endpoints (ports) are in vorneth_config/endpoints.hpp; the backup
// file is cmd::kBackupFile, the membership's kMembersFile.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "blockchain/block.hpp"
#include "blockchain/chain.hpp"
#include "blockchain/tx-pool.hpp"
#include "cmd/backup-task.hpp"
#include "discovery/membership.hpp"
#include "discovery/peers.hpp"
#include "platform/http-server.hpp"
#include "platform/peer-budget.hpp"
#include "validator/pull.hpp"
#include "validator/transport.hpp"
#include "vorneth_config/peer-limits.hpp"

namespace cmd {

// Where the membership is kept, in the working directory beside the backup.
inline constexpr const char* kMembersFile = "members.json";

// Prepares the process before a context is made: raises the soft open-file
// limit to the hard one (before any descriptor is opened; it stays where it was
// if that fails) and draws the miner address. Ends the process when the host
// name cannot be read.
void PrepareProcess();

// One node's shared state. The members are safe for concurrent use as their
// own headers say; the context itself is not copyable. Destroying it stops the
// event loop and joins its threads first.
struct Node {
  // Every member empty, except BlockCache, which holds this node's genesis
  // block, the head of LocalChain.
  Node();
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Every block of the node's chain, the genesis block under UUID 0 from the
  // start on. Entries are never removed; every stored block's parent is stored.
  blockchain::BlockCacheMap BlockCache;
  // Blocks received (by UDP, a fetch, or posted to the monitor API) but not yet
  // attached to the chain. Empty at start; bounded by kDetachedBound.
  blockchain::BlockCacheMap BlockCacheDetached{blockchain::kDetachedBound};
  // The node's one chain, on BlockCache.
  blockchain::Chain LocalChain{BlockCache};
  // The node's one transaction pool.
  blockchain::TxPool LocalTxPool;
  // The active peers, replaced after every discovery pass.
  discovery::ActiveNodeList ActiveNodes;
  // The hosts an administrator added through the monitor API.
  discovery::AdministratorSpecifiedNodeList AdministratorSpecifiedNodes;
  // The nodes that the mining pace and a quorum count: the active peers and
  // those that vanished without a goodbye. Kept in kMembersFile once main
  // loads it; a test's context keeps it in memory only.
  discovery::Membership Members;
  // The gRPC channels to the peers' block delivery services.
  validator::PeerChannels Channels;
  // What the node may spend on its peers, and what it spends now.
  platform::PeerBudget PeerBudget{vorneth_config::kPeerLimits};
  // What the pulls share: the above, and the count of running pulls.
  validator::Pulls Pulls{LocalChain, BlockCacheDetached, ActiveNodes, Channels, PeerBudget};
  // What the HTTP servers and the backups count, for the operator port.
  platform::HttpServerStats MonitorHttp;
  platform::HttpServerStats UserHttp;
  platform::HttpServerStats OperatorHttp;
  BackupStats Backups;
  // When the context was made, in seconds since the epoch.
  const double StartTime;
  // The event loop on which every task of the node runs but the block pickup.
  // After the members above, so that it is destroyed first, with the tasks
  // that refer to them.
  boost::asio::io_context Io;
  // The block pickup's own loop, run by one thread: a datagram wakes that
  // thread alone, where a handler on Io's pool wakes a second thread as well.
  // The pulls that it starts run on Io. Destroyed before Io.
  boost::asio::io_context PickupIo{1};

  // Runs Io on `threads` more threads, and PickupIo on one more, until the
  // context is destroyed.
  void RunIoThreads(unsigned threads);

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::optional<WorkGuard> work_;
  std::optional<WorkGuard> pickup_work_;
  std::vector<std::thread> threads_;
};

}  // namespace cmd
