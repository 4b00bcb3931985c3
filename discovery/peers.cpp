#include "discovery/peers.hpp"

#include <atomic>

namespace discovery {

namespace {
std::atomic<NodeList> active_nodes{std::make_shared<const std::vector<std::string>>()};
}

NodeList ActiveNodes() { return active_nodes.load(); }

void SetActiveNodes(std::vector<std::string> hosts) {
  active_nodes.store(std::make_shared<const std::vector<std::string>>(std::move(hosts)));
}

}  // namespace discovery
