// The discovery pass: which peers answer now. Administrator-specified hosts and
// nodes found by DNS-SD are tested with ping; the pass returns, at its deadline,
// the hosts that passed.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "discovery/membership.hpp"
#include "discovery/peers.hpp"
#include "platform/peer-budget.hpp"
#include "vorneth_config/peer-limits.hpp"

namespace platform {
class DnsSdBrowser;
class DnsSdResponder;
struct DnsSdEntry;
}  // namespace platform

namespace discovery {

// At most this many ping processes run at once in the whole node, and at most
// vorneth_config::kPingsPerPeer for one DNS-SD entry or administrator-specified
// host (the budget's pings); a test waits for its turn until its pass's
// deadline, and is dropped (the host left out of that pass) if the turn has not
// come by then. A ping still running at the deadline is killed.
inline constexpr int kMaxPingsAtOnce = int(vorneth_config::kPingsInAll);

// Runs one discovery pass over the hosts of `admin_specified` and the nodes
// that DNS-SD finds, and returns, when `timeout` has passed, a copy of the
// hosts found reachable by then, in the order in which their tests succeeded;
// a node whose DNS-SD entry went with a goodbye (or lost the address that was
// tested) before the deadline is left out, as is one whose address records
// lapsed more than a few seconds before it. Tests still running at the
// deadline go on and log,
// but their hosts miss this result.
//
// `browser` is the browse that the passes share: the first pass starts it
// (StartBrowse) unless it is given, and
// later ones take the nodes that it knows and those that it finds meanwhile, so
// that a pass asks the network nothing that its cache still holds. Ends the
// process with status 1 when DNS-SD cannot browse ("Failed to initialize
// resolver: ..." or "Failed to browse: ...") and when an administrator-specified
// address is one of this machine's. The pings are charged to `budget`.
// `pings_failed`, when given, counts the tests that failed. `sightings`, when
// given, receives the listed peers as the membership counts them, in the same
// order: each with its instance and every address that its entry holds.
// The browse of the nodes' service that the passes share, on `responder` (a
// responder of its own when null). Ends the process with status 1 when it
// cannot start ("Failed to initialize resolver: ..." or "Failed to browse: ...").
std::unique_ptr<platform::DnsSdBrowser> StartBrowse(
    std::shared_ptr<platform::DnsSdResponder> responder);

boost::asio::awaitable<std::vector<std::string>> FindAllActive(
    std::chrono::steady_clock::duration timeout,
    const AdministratorSpecifiedNodeList& admin_specified,
    std::unique_ptr<platform::DnsSdBrowser>& browser, platform::PeerBudget& budget,
    platform::Counter* pings_failed = nullptr, std::vector<Sighting>* sightings = nullptr);

// The state that one pass shares with its test tasks; it lives until the last
// of them has ended. Safe for concurrent use: a mutex guards the hosts.
class DiscoveryPass : public std::enable_shared_from_this<DiscoveryPass> {
 public:
  DiscoveryPass(std::chrono::steady_clock::time_point deadline, platform::PeerBudget& budget,
                platform::Counter* pings_failed = nullptr)
      : started_(std::chrono::steady_clock::now()),
        deadline_(deadline),
        budget_(budget),
        pings_failed_(pings_failed) {}

  // Starts the test of one administrator-specified host on `executor`: ends the
  // process when it is an address of this machine; on a successful ping the
  // host joins the pass exactly as written.
  void TestAdministratorSpecified(const boost::asio::any_io_executor& executor, std::string host);

  // The consumer's handling of one browse entry: nothing for this node's own
  // instance; otherwise a test on `executor` for each IPv4 address that is not
  // this machine's, of which only the first to succeed joins the pass.
  void HandleEntry(const boost::asio::any_io_executor& executor, const platform::DnsSdEntry& entry);

  // A copy of the hosts found reachable so far.
  std::vector<std::string> Hosts() const;

  // The same, without the discovered hosts whose entry is not among `entries`
  // (the entries that DNS-SD holds now, and those that lapsed a moment ago)
  // or no longer has the tested address,
  // and with each discovered address once: two entries with one address are one
  // node that came back under a new instance name while the old one is still
  // cached. `sightings`, when given, receives the same hosts as sightings.
  std::vector<std::string> HostsStillAnnounced(const std::vector<platform::DnsSdEntry>& entries,
                                               std::vector<Sighting>* sightings = nullptr) const;

 private:
  // Each task holds the pass, which may otherwise be gone before it starts.
  static boost::asio::awaitable<void> testAdministratorSpecified(
      std::shared_ptr<DiscoveryPass> pass, std::string host);
  static boost::asio::awaitable<void> testDiscovered(
      std::shared_ptr<DiscoveryPass> pass, std::shared_ptr<std::atomic<bool>> has_been_added,
      std::string instance, std::string host);
  // ping within the budget of `charged_to` (the entry's instance, or the
  // administrator-specified host) and the node's; fails when the turn does not
  // come before the deadline, and when the ping outlives it.
  boost::asio::awaitable<bool> pingInTurn(const std::string& host, const std::string& charged_to);
  // Whether `ip` is this machine's, from the interfaces as the pass first saw
  // them: a pass handles every entry of the link, and reading the interfaces
  // for each would cost a netlink dump per peer.
  bool isLocal(const boost::asio::ip::address& ip);

  // When the n-th test of the pass may start its ping: the tests of the
  // entries that the browse knows at the pass's start are spread over the
  // first part of the pass instead of starting one process per peer at once.
  std::chrono::steady_clock::time_point pingSlot();

  const std::chrono::steady_clock::time_point started_;
  const std::chrono::steady_clock::time_point deadline_;
  std::atomic<unsigned> pings_paced_{0};
  platform::PeerBudget& budget_;
  platform::Counter* const pings_failed_;
  // A host found reachable, with the DNS-SD instance that it was found as
  // (empty for an administrator-specified host).
  struct Found {
    std::string host;
    std::string instance;
  };

  mutable std::mutex hosts_list_lock_;
  std::vector<Found> hosts_;
  std::once_flag local_addresses_read_;
  std::vector<boost::asio::ip::address> local_addresses_;
};

}  // namespace discovery
