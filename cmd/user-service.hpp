// The user service: the node's HTTP API for users and administrators on TCP
// port 56784. It keeps no ledger state: it forwards requests to the monitor API
// of this node and of its peers, joins nodes as administrator-specified peers of
// each other, and submits a transaction and waits until it is deep enough in
// this node's chain, or until its client leaves. A background check holds the
// transaction and owner requests (a submission at its start) back while this
// node is more than 10 blocks behind its peers and catching up.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/result.hpp"

namespace platform {
class HttpServerStats;
class PeerBudget;
}  // namespace platform

namespace boost::asio {
class io_context;
}

namespace blockchain {
class Chain;
}

namespace discovery {
class ActiveNodeList;
class Membership;
}  // namespace discovery

namespace cmd {

class DurableBlocks;

// The submissions that may wait at once; beyond, a submission is answered 503
// "等待确认的交易提交过多" at once. Each one costs a post to every peer twice a
// second and a poll of the monitor every second, so a thousand already make
// thousands of requests a second; and a thousand let some 30 submissions a
// second wait their 33 s at confirmation=10, far more than the users of one
// node send.
inline constexpr size_t kMaxSubmissions = 1000;

// Creates the router and the sync-wait lock, starts the sync-wait task,
// registers the routes and starts the server on `io`; returns at once. `chain`
// is this node's chain, whose head the sync-wait task compares with the heads
// of `peers`, the active peers, to which submissions are broadcast too; both
// live for the process. When the server cannot listen, or stops serving, logs
// "[  User ] Error: <error>" and ends the process with exit status 1. Each call
// makes a service of its own, with its own HTTP client for outgoing requests;
// the node makes one.
// `stats`, when given, counts the requests; it lives for the process.
// `durable`, when given, is what a 201 waits for: a submission found deep
// enough in the chain is answered 201 only once `durable` holds the block that
// holds it (and it asks `durable` to hasten meanwhile); 503 when the time limit
// passes first. It lives for the process.
// A submission ends when its client closes the connection: its broadcasts and
// polls stop at once. At most `max_submissions` are in flight.
// Every call to a peer (the joins and partings, the sync check's, the
// broadcasts) is charged to `budget` first; without one the service makes its
// own, with the node's limits. It lives for the process.
// A submission with `quorum=majority` is answered 201 only while this node
// reaches more than half of `members` (itself included): the active peers that
// answer a request for their head within a second with a head whose chain holds
// the transaction's block, asked when the transaction is deep enough and on
// disk, and again every second until the time limit; its 201 carries
// kQuorumHeader. Without `members` the membership is this node alone. It lives
// for the process. Such a submission also posts its transaction to this node's
// own monitor at every pass of the broadcaster, so that this node's miner may
// take it too, and looks for it in `chain` itself whenever the chain has moved
// (within 100 ms) instead of polling the monitor once a second.
void StartUserService(boost::asio::io_context& io, const blockchain::Chain& chain,
                      const discovery::ActiveNodeList& peers,
                      platform::HttpServerStats* stats = nullptr, DurableBlocks* durable = nullptr,
                      size_t max_submissions = kMaxSubmissions,
                      platform::PeerBudget* budget = nullptr,
                      const discovery::Membership* members = nullptr);

// The header of a 201 confirmed with a quorum: "R/M", this node reaching R
// nodes of the M that it remembers, itself counted in both.
inline constexpr const char* kQuorumHeader = "X-Vorneth-Quorum";

// This node's own IP address towards `connectible` (a host name or an IP
// literal), as the system's routing chooses it for a UDP socket connected to
// the host's port 53; no datagram is sent. Fails when the host cannot be
// resolved or the socket cannot be connected.
// Exposed for tests.
boost::asio::awaitable<platform::Result<std::string>> get_network_ip(std::string connectible);

}  // namespace cmd
