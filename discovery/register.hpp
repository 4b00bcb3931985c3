// The registration task: keeps this node's DNS-SD registration in step with the
// machine's network interfaces.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net.hpp"

namespace platform {
class DnsSdRegistration;
class DnsSdResponder;
}  // namespace platform

namespace boost::asio {
class io_context;
}

namespace discovery {

// What every node registers and browses for. The port is only advertised: no
// part of the node listens on it.
inline constexpr const char* kServiceType = "_pelvorVorneth._tcp";
inline constexpr const char* kServiceDomain = "local.";

// This node's presence on the network: the registration that the task keeps.
// Safe for concurrent access from multiple threads without any external
// synchronization. Not copyable.
class Presence {
 public:
  Presence() = default;
  Presence(const Presence&) = delete;
  Presence& operator=(const Presence&) = delete;

  // Withdraws the registration, so that the peers hear a goodbye and stop
  // counting this node at once, waits for the goodbye packets to go out, and
  // keeps the task from registering again. For a clean stop; blocks the caller
  // for platform::kDnsSdGoodbyeTime.
  void Leave();

 private:
  friend struct PresenceAccess;
  std::mutex lock_;
  std::unique_ptr<platform::DnsSdRegistration> registration_;
  bool leaving_ = false;
};

// Starts the registration task on `io` and returns the presence that it keeps.
// The task compares the qualifying interfaces every
// `interval_checking_network`, the first time at once, and registers this node
// (instance name MinerAddress) on exactly those interfaces; when they change,
// it publishes the new addresses under the same registration (no goodbye), or
// withdraws it when no interface is left. A failed registration is not
// reported and is tried again only when the interfaces change. The
// registration is made on `responder`, which the node's browse shares.
std::shared_ptr<Presence> Register(boost::asio::io_context& io,
                                   std::chrono::steady_clock::duration interval_checking_network,
                                   std::shared_ptr<platform::DnsSdResponder> responder);

// Whether two interface lists hold the same interfaces in any order: the same
// number, and for each of `ifs1` one of `ifs2` with equal index, MTU, name,
// hardware address (compared in text form) and flags. Addresses are not
// compared.
// Exposed for tests.
bool ifaces_is_equal(const std::vector<platform::NetInterface>& ifs1,
                     const std::vector<platform::NetInterface>& ifs2);

// A hardware address as text: each byte as two lower-case hexadecimal digits,
// joined by colons; empty for an empty address.
// Exposed for tests.
std::string hardwareAddrText(const std::vector<uint8_t>& hardware_addr);

}  // namespace discovery
