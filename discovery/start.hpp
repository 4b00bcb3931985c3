// The start of peer discovery: the registration task and the refresh task, which
// runs discovery passes back to back and publishes each result in ActiveNodes.
#pragma once

#include <chrono>

#include "discovery/peers.hpp"
#include "platform/peer-budget.hpp"

namespace boost::asio {
class io_context;
}

namespace discovery {

// Starts registration (Register) and the refresh task on `io` and returns at
// once. Each pass lasts `interval` and tests the hosts of `admin_specified`
// besides those found by DNS-SD; after each, `active` is replaced by its
// result and the list is logged. Both tasks run for the life of the process,
// and so must `active`, `admin_specified` and `budget`, which the pings are
// charged to.
void Start(boost::asio::io_context& io, std::chrono::steady_clock::duration interval,
           ActiveNodeList& active, const AdministratorSpecifiedNodeList& admin_specified,
           platform::PeerBudget& budget);

}  // namespace discovery
