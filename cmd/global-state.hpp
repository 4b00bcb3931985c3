// The process-wide state every subsystem shares: the event loop that runs all
// of the node's tasks, the node's one chain handle and its one transaction pool.
#pragma once

#include "blockchain/chain.hpp"
#include "blockchain/tx-pool.hpp"

namespace boost::asio {
class io_context;
}

namespace cmd {

// Initialises the process-wide state in its order: the open-file limit (the
// soft one raised to the hard one), the miner address, the ledger with this
// node's genesis block, LocalChain and LocalTxPool. Ends the process when the
// host name cannot be read.
void InitGlobalState();

// The event loop on which every task of the node runs.
boost::asio::io_context& IoContext();

// Runs IoContext() on `threads` background threads, for the life of the process.
void RunIoThreads(unsigned threads);

extern blockchain::Chain& LocalChain;
extern blockchain::TxPool LocalTxPool;

}  // namespace cmd
