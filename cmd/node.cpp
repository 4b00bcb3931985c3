/*
 * Prepares the process and runs a node's two event loops on threads that the context owns; its
 * destructor stops both loops and joins those threads before the members go.
 */
#include "cmd/node.hpp"

#include "platform/clock.hpp"
#include "platform/process-limits.hpp"
#include "platform/spawn.hpp"
#include "vorneth_config/mining.hpp"

namespace cmd {

void PrepareProcess() {
  (void)platform::RaiseOpenFileLimit();
  vorneth_config::MinerAddress();
}

Node::Node() : StartTime(platform::NowSeconds()) { blockchain::InitLedger(BlockCache); }

Node::~Node() {
  work_.reset();
  pickup_work_.reset();
  Io.stop();
  PickupIo.stop();
  for (std::thread& thread : threads_) thread.join();
}

void Node::RunIoThreads(unsigned threads) {
  // The guard keeps the loop running while it has no work. A second call adds threads to Io, but
  // the pickup loop keeps its one thread.
  if (!work_) work_.emplace(Io.get_executor());
  for (unsigned i = 0; i < threads; ++i)
    threads_.emplace_back([this] { platform::RunEventLoop(Io); });
  if (pickup_work_) return;
  pickup_work_.emplace(PickupIo.get_executor());
  threads_.emplace_back([this] { platform::RunEventLoop(PickupIo); });
}

}  // namespace cmd
