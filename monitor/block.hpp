// The monitor's block endpoints: "/blocks" takes blocks posted by peers and
// tools into the detached blocks, "/blocks/UUID" serves one block.
#pragma once

namespace platform {
class HttpRouter;
}

namespace monitor {

struct Sources;

// Adds, with handlers on `sources`, "/blocks" and "/blocks/" to `server`.
void registerBlockService(platform::HttpRouter& server, const Sources& sources);

}  // namespace monitor
