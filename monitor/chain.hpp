// The monitor's head endpoint: "/head" answers the UUID of the head block.
#pragma once

namespace platform {
class HttpRouter;
}

namespace monitor {

struct Sources;

// Adds, with handlers on `sources`, "/head" to `server`.
void registerChainService(platform::HttpRouter& server, const Sources& sources);

}  // namespace monitor
