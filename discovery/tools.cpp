#include "discovery/tools.hpp"

#include <cstdlib>

#include "platform/log.hpp"
#include "platform/net.hpp"

namespace discovery {

bool isLocalIP(const boost::asio::ip::address& ip_addr) {
  auto local = platform::IsLocalAddress(ip_addr);
  if (!local.ok()) {
    platform::Log(local.error().message);
    std::abort();
  }
  return *local;
}

}  // namespace discovery
