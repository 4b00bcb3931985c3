// The monitor's transaction endpoints: "/transactions" feeds the pool,
// "/owners" lists the owners of the chain, "/owners/ID/transactions" one
// owner's transactions with their confirmation scores.
#pragma once

namespace platform {
class HttpRouter;
}

namespace monitor {

// Adds "/transactions", "/owners" and "/owners/" to `server`.
void registerTxService(platform::HttpRouter& server);

}  // namespace monitor
