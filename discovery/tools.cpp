#include "discovery/tools.hpp"

#include <cstdlib>

#include "platform/log.hpp"
#include "platform/net.hpp"

namespace discovery {

bool isLocalIP(const boost::asio::ip::address& ip_addr) {
  auto interfaces = platform::NetInterfaces();
  if (!interfaces.ok()) {
    platform::Log(interfaces.error().message);
    std::abort();
  }
  for (const auto& ifc : *interfaces) {
    for (const auto& address : ifc.Addresses) {
      if (platform::SameIP(address, ip_addr)) return true;
    }
  }
  return false;
}

}  // namespace discovery
