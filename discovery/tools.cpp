/*
 * Turns the machine's interface list into what discovery asks for: a flat address list, or the
 * interfaces fit for multicast. Both go through one helper that ends the process when the listing
 * fails, so callers have no error to handle. The address test works on a list its caller passes
 * in, so one reading can serve many checks.
 */
#include "discovery/tools.hpp"

#include <algorithm>

#include "platform/fatal.hpp"

namespace discovery {

namespace {

std::vector<platform::NetInterface> allInterfaces() {
  auto interfaces = platform::NetInterfaces();
  if (!interfaces.ok()) {
    platform::FatalAbnormally(interfaces.error().message);
  }
  return std::move(*interfaces);
}

}  // namespace

bool isLocalIP(const boost::asio::ip::address& ip_addr,
               const std::vector<boost::asio::ip::address>& local_addresses) {
  return std::any_of(local_addresses.begin(), local_addresses.end(),
                     [&](const auto& local) { return platform::SameIP(local, ip_addr); });
}

std::vector<boost::asio::ip::address> localAddresses() {
  std::vector<boost::asio::ip::address> addresses;
  for (auto& ifc : allInterfaces()) {
    addresses.insert(addresses.end(), ifc.Addresses.begin(), ifc.Addresses.end());
  }
  return addresses;
}

std::vector<platform::NetInterface> getMulticastNetworkInterfaces() {
  std::vector<platform::NetInterface> interfaces = allInterfaces();
  std::erase_if(interfaces, [](const platform::NetInterface& ifc) {
    // All three tests must pass: an interface that is up and multicast but also loopback is
    // dropped.
    bool qualifies = (ifc.Flags & platform::kInterfaceUp) &&
                     (ifc.Flags & platform::kInterfaceMulticast) &&
                     !(ifc.Flags & platform::kInterfaceLoopback);
    return !qualifies;
  });
  return interfaces;
}

}  // namespace discovery
