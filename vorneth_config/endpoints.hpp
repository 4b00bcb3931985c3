// The node's fixed endpoints. Every node of the network uses the same ports, so
// a node finds a peer's services from the peer's host alone; nothing sets them.
// The one place where the port numbers are written.
#pragma once

#include <cstdint>

namespace vorneth_config {

// The monitor API (HTTP, TCP).
inline constexpr uint16_t kMonitorPort = 56780;
// The port advertised with the DNS-SD registration; no part of the node
// listens on it.
inline constexpr uint16_t kAdvertisedPort = 56781;
// Block announcements (UDP): the pickup listens here, proposals go here.
inline constexpr uint16_t kBlockAnnouncePort = 56782;
// Block delivery (gRPC, TCP).
inline constexpr uint16_t kBlockDeliveryPort = 56783;
// The user service (HTTP, TCP).
inline constexpr uint16_t kUserServicePort = 56784;
// The operator port (HTTP, TCP): metrics, read only.
inline constexpr uint16_t kOperatorPort = 56785;

}  // namespace vorneth_config
