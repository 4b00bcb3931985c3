// The start of peer discovery: the registration task and the refresh task, which
// runs discovery passes back to back and publishes each result in ActiveNodes.
#pragma once

#include <chrono>

namespace boost::asio {
class io_context;
}

namespace discovery {

// Starts registration (Register) and the refresh task on `io` and returns at
// once. Each pass lasts `interval`; after each, ActiveNodes is replaced by its
// result and the list is logged. Both tasks run for the life of the process.
void Start(boost::asio::io_context& io, std::chrono::steady_clock::duration interval);

}  // namespace discovery
