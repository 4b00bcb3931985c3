// The monitor's transaction endpoints: "/transactions" feeds the pool,
// "/owners" lists the owners of the chain, "/owners/ID/transactions" one
// owner's transactions with their confirmation scores.
#pragma once

namespace platform {
class HttpRouter;
}

namespace monitor {

struct Sources;

// Adds, with handlers on `sources`, "/transactions", "/owners" and "/owners/" to `server`.
void registerTxService(platform::HttpRouter& server, const Sources& sources);

}  // namespace monitor
