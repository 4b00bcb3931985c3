// The node's peer lists: ActiveNodes, the published list of active peers, and
// AdministratorSpecifiedNodes, the hosts an administrator added.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace discovery {

// A published list of peer hosts: the dotted-decimal IPv4 address of a
// discovered node, or an administrator-specified host exactly as it was added.
// Never changes once published.
using NodeList = std::shared_ptr<const std::vector<std::string>>;

// The current list of active peers (never null; empty until the first
// discovery pass ends). Safe to call from any thread.
NodeList ActiveNodes();

// Publishes a new list of active peers, atomically replacing the old one.
void SetActiveNodes(std::vector<std::string> hosts);

}  // namespace discovery
