#include "discovery/tools.hpp"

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

bool isLocalIP(const boost::asio::ip::address& ip_addr) {
  auto local = platform::IsLocalAddress(ip_addr);
  if (!local.ok()) {
    platform::FatalAbnormally(local.error().message);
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
