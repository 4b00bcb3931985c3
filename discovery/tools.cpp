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
  auto local = platform::IsLocalAddress(ip_addr);
  if (!local.ok()) {
    platform::Log(local.error().message);
    std::abort();
  }
  return *local;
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
