// The kinds of the node's two peer lists: ActiveNodes, the published list of
// active peers, and AdministratorSpecifiedNodes, the hosts an administrator
// added. The node's context holds one of each.
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/metrics.hpp"

namespace discovery {

// A published list of peer hosts: the dotted-decimal IPv4 address of a
// discovered node, or an administrator-specified host exactly as it was added.
// Never changes once published.
using NodeList = std::shared_ptr<const std::vector<std::string>>;

// The list of active peers, as the last discovery pass found them. Safe for
// concurrent access from multiple threads without any external
// synchronization: the list is one atomically replaced pointer. Not copyable.
class ActiveNodeList {
 public:
  ActiveNodeList();
  ActiveNodeList(const ActiveNodeList&) = delete;
  ActiveNodeList& operator=(const ActiveNodeList&) = delete;

  // The current list (never null; empty until the first publication).
  NodeList Snapshot() const { return nodes_.load(); }

  // Publishes a new list, atomically replacing the old one.
  void Publish(std::vector<std::string> hosts);

  // The discovery passes that made the lists, and the reachability tests in
  // them that failed.
  struct Stats {
    platform::Histogram pass_duration{platform::kDurationBounds};
    platform::Counter pings_failed;
  };
  Stats& Counts() { return stats_; }
  const Stats& Counts() const { return stats_; }

 private:
  std::atomic<NodeList> nodes_;
  Stats stats_;
};

// The hosts an administrator added through the monitor API, without duplicates
// (compared byte for byte), in the order of first addition; empty at every start
// and never stored. A change takes effect with the next discovery pass; the
// active list is not touched by it. Safe for concurrent access from multiple threads without any
// external synchronization: a read-write lock guards the list. Not copyable.
class AdministratorSpecifiedNodeList {
 public:
  AdministratorSpecifiedNodeList() = default;
  AdministratorSpecifiedNodeList(const AdministratorSpecifiedNodeList&) = delete;
  AdministratorSpecifiedNodeList& operator=(const AdministratorSpecifiedNodeList&) = delete;

  // Appends each host in order unless the list already holds it, so a host given
  // twice in one call is added once.
  void Add(const std::vector<std::string>& hosts_to_add);

  // Logs the removal, then deletes every listed host; the others keep their
  // order. Hosts that are not in the list are ignored.
  void Remove(const std::vector<std::string>& hosts_to_rm);

  // A copy of the list, owned by the caller.
  std::vector<std::string> List() const;

 private:
  mutable std::shared_mutex lock_;
  std::vector<std::string> hosts_;
};

}  // namespace discovery
