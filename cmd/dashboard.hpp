// The dashboard on the operator port: one page, its script and style sheet,
// and Chart.js, all carried inside the binary, and the JSON answers that the
// page reads. The JSON answers carry Access-Control-Allow-Origin: *, so that
// the page of one node can show the heads of its peers from their operator
// ports. UUIDs are written there as decimal strings, which a browser reads
// without rounding them to a double.
//
//   GET /                            the page
//   GET /api/status                  head, pool, peers and the latest blocks
//   GET /api/blocks/{UUID}           a block of the chain's store
//   GET /api/heights/{Height}        the block at that height on the chain
//   GET /api/owners/{ID}/transactions an owner's transactions with their scores
#pragma once

#include <string>

namespace platform {
class HttpRouter;
}

namespace cmd {

struct Node;

// How many of the latest blocks /api/status lists.
inline constexpr unsigned kStatusBlocks = 60;

// Registers the page, its files and the JSON answers on `router`. `node`
// lives for the process.
void RegisterDashboard(platform::HttpRouter& router, const Node& node);

}  // namespace cmd
