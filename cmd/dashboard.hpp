// The dashboard on the operator port: one page, its script and style sheet,
// and Chart.js, all carried inside the binary, and the JSON answers that the
// page reads. UUIDs are written there as decimal strings, which a browser
// reads without rounding them to a double.
//
//   GET /                            the page
//   GET /api/status                  head, pool, peers, membership and quorum,
//                                    and the latest blocks
//   GET /api/blocks/{UUID}           a block of the chain's store
//   GET /api/heights/{Height}        the block at that height on the chain
//   GET /api/owners/{ID}/transactions an owner's transactions with their scores
//
// The page of one node shows the heads of its peers, read from their operator
// ports, so a page of any origin may read the JSON answers
// (Access-Control-Allow-Origin: *). The one exception is the map of the
// network: /api/status gives the peer lists and the membership only to the
// page's own origin and to requests without an Origin (tools); a page of
// another origin gets the head alone, which is all that a peer's dashboard
// reads.
#pragma once

#include <cstddef>
#include <string>

namespace platform {
class HttpRouter;
}

namespace cmd {

struct Node;

// How many of the latest blocks /api/status lists.
inline constexpr unsigned kStatusBlocks = 60;

// The most that the list of the latest blocks in /api/status may take; it ends
// before a block that would take it further. Sixty ordinary blocks take about
// 12 KiB. What it stops is a miner address made to be large: one miner's blocks
// share one address, which a block may make up to 64 MiB, and the list would
// write it sixty times, six bytes for each control byte, into every status
// that every open dashboard asks for every 2 s.
inline constexpr size_t kMaxStatusBlockListBytes = size_t{1} << 20;

// The largest block answer (/api/blocks/{UUID}, /api/heights/{Height}), line
// feed included; a larger one is refused with 413 before it is written. 32 MiB
// holds a block of 100,000 transactions (all that the pool takes) with 250
// bytes of plain data each, or a single plain payload of almost 32 MiB: more
// than users' transactions make at one block a second, and more than the page
// can show. What it refuses is a block made to be large: a stored block may
// hold 64 MiB, and its JSON, with control bytes written as \u00XX, six times
// that.
inline constexpr size_t kMaxBlockAnswerBytes = size_t{32} << 20;

// Block answers out at once, each from its building until the server has
// written it; one more is refused with 503 at once. Four of the largest hold
// 128 MiB, the bound of the pool and of the detached blocks; a person at the
// explorer asks for one block at a time.
inline constexpr size_t kBlockAnswersAtOnce = 4;

// What the block answers may hold; tests pass small ones.
struct BlockAnswerBounds {
  size_t max_bytes = kMaxBlockAnswerBytes;
  size_t at_once = kBlockAnswersAtOnce;
};

// Registers the page, its files and the JSON answers on `router`. `node`
// lives for the process.
void RegisterDashboard(platform::HttpRouter& router, const Node& node,
                       BlockAnswerBounds bounds = {});

}  // namespace cmd
