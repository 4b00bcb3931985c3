// The monitor's head endpoint: "/head" answers the UUID of the head block.
#pragma once

namespace platform {
class HttpRouter;
}

namespace monitor {

// Adds "/head" to `server`.
void registerChainService(platform::HttpRouter& server);

}  // namespace monitor
