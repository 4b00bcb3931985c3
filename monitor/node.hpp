// The monitor's endpoints of the other nodes: "/peers" lists the peers and adds
// administrator-specified hosts, "/peers/HOST" removes one; "/members" lists
// the membership (the nodes this node counts as the network) and
// "/members/vanished" forgets the members that went silent.
#pragma once

namespace platform {
class HttpRouter;
class JsonWriter;
}  // namespace platform

namespace discovery {
struct Member;
}

namespace monitor {

struct Sources;

// Adds, with handlers on `sources`, "/peers", "/peers/", "/members" and
// "/members/vanished" to `server`.
void registerNodeService(platform::HttpRouter& server, const Sources& sources);

}  // namespace monitor
