// The start of peer discovery: the registration task and the refresh task, which
// runs discovery passes back to back and publishes each result in ActiveNodes.
#pragma once

#include <chrono>
#include <memory>

#include "discovery/membership.hpp"
#include "discovery/peers.hpp"
#include "discovery/register.hpp"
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
// charged to. After each pass `members` takes its result and is saved when it
// changed; a peer's goodbye makes it forget the peer at once. Returns this
// node's presence, which a clean stop withdraws.
std::shared_ptr<Presence> Start(boost::asio::io_context& io,
                                std::chrono::steady_clock::duration interval,
                                ActiveNodeList& active,
                                const AdministratorSpecifiedNodeList& admin_specified,
                                platform::PeerBudget& budget, Membership& members);

}  // namespace discovery
