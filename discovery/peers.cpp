/*
 * Holds two host lists shared in different ways: the active one is replaced whole behind an atomic
 * pointer, so a reader keeps the snapshot it took, while the administrator's one is edited in
 * place under a read-write lock.
 */
#include "discovery/peers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/log.hpp"

namespace discovery {

// Starts with an empty vector rather than a null pointer, so Snapshot can be dereferenced before
// the first Publish.
ActiveNodeList::ActiveNodeList() : nodes_(std::make_shared<const std::vector<std::string>>()) {}

void ActiveNodeList::Publish(std::vector<std::string> hosts) {
  nodes_.store(std::make_shared<const std::vector<std::string>>(std::move(hosts)));
}

void AdministratorSpecifiedNodeList::Add(const std::vector<std::string>& hosts_to_add) {
  std::unique_lock lock(lock_);
  for (const auto& host : hosts_to_add) {
    if (std::find(hosts_.begin(), hosts_.end(), host) == hosts_.end()) hosts_.push_back(host);
  }
}

void AdministratorSpecifiedNodeList::Remove(const std::vector<std::string>& hosts_to_rm) {
  // The line is written before the lock is taken, and also for hosts that are
  // not in the list.
  std::string hosts;
  for (const auto& host : hosts_to_rm) {
    // Comparing addresses, not values, singles out the first element even when a host is repeated.
    if (&host != &hosts_to_rm.front()) hosts.push_back(' ');
    hosts.append(platform::EscapeControls(host));
  }
  platform::Logf("[Monitor] 管理员删除了节点: [{}]\n", hosts);
  std::unique_lock lock(lock_);
  std::erase_if(hosts_, [&](const std::string& host) {
    return std::find(hosts_to_rm.begin(), hosts_to_rm.end(), host) != hosts_to_rm.end();
  });
}

std::vector<std::string> AdministratorSpecifiedNodeList::List() const {
  std::shared_lock lock(lock_);
  return hosts_;
}

}  // namespace discovery
