#include "discovery/tools.hpp"

#include <cstdlib>

#include "platform/log.hpp"

namespace discovery {

namespace {

std::vector<platform::NetInterface> allInterfaces() {
  auto interfaces = platform::NetInterfaces();
  if (!interfaces.ok()) {
    platform::Log(interfaces.error().message);
    std::abort();
  }
  return std::move(*interfaces);
}

}  // namespace

bool isLocalIP(const boost::asio::ip::address& ip_addr) {
  for (const auto& ifc : allInterfaces()) {
    for (const auto& address : ifc.Addresses) {
      if (platform::SameIP(address, ip_addr)) return true;
    }
  }
  return false;
}

std::vector<platform::NetInterface> getMulticastNetworkInterfaces() {
  std::vector<platform::NetInterface> interfaces = allInterfaces();
  std::erase_if(interfaces, [](const platform::NetInterface& ifc) {
    bool qualifies = (ifc.Flags & platform::kInterfaceUp) &&
                     (ifc.Flags & platform::kInterfaceMulticast) &&
                     !(ifc.Flags & platform::kInterfaceLoopback);
    return !qualifies;
  });
  return interfaces;
}

}  // namespace discovery
