// The monitor's peer endpoints: "/peers" lists the peers and adds
// administrator-specified hosts, "/peers/HOST" removes one.
#pragma once

namespace platform {
class HttpRouter;
}

namespace monitor {

struct Sources;

// Adds, with handlers on `sources`, "/peers" and "/peers/" to `server`.
void registerNodeService(platform::HttpRouter& server, const Sources& sources);

}  // namespace monitor
