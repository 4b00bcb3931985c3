// vorneth-cli watch: a live view of one node in the terminal, redrawn every
// second from what the node's monitor API and its peers' say. The view is
// drawn with plain ANSI sequences on the alternate screen; the terminal is
// given back as it was when the view ends (q, SIGINT, SIGTERM, SIGHUP).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/api.hpp"

namespace cli {

// What the view shows about one block.
struct BlockInfo {
  double Timestamp = 0;
  std::string Miner;
  uint64_t UUID = 0;
  uint64_t ParentUUID = 0;
  uint32_t Height = 0;
  size_t Transactions = 0;
};

// The last head seen at one peer. Written by that peer's fetch task, read by the
// drawing; both on the view's one thread.
struct PeerHead {
  bool Known = false;
  uint64_t UUID = 0;
  uint32_t Height = 0;
  std::string Error;  // of the last fetch; empty when it succeeded
  bool Fetching = false;
};

struct WatchedPeer {
  PeerEntry Entry;
  std::shared_ptr<PeerHead> Head;
};

// Everything the view knows; a plain value, owned by the view's one thread.
struct WatchModel {
  std::string Node;       // the host as the operator named it
  bool Answered = false;  // whether the node ever answered
  // The blocks from the head downwards, newest first: at least the last 61 (or
  // down to the genesis block) and every block of the last minute.
  std::vector<BlockInfo> Chain;
  std::vector<WatchedPeer> Peers;
  std::string Error;        // of the last poll of the node; empty when it succeeded
  double FailingSince = 0;  // when the node stopped answering, by the local clock
};

// The screen for `model` at the local time `now`: `rows` lines of at most
// `columns` columns each, without line ends or escape sequences.
std::vector<std::string> DrawWatch(const WatchModel& model, double now, int columns, int rows);

// Runs the view against the monitor API on `node` until it is ended; returns
// the exit status.
int RunWatch(const std::string& node);

}  // namespace cli
