#include "discovery/register.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "discovery/tools.hpp"
#include "platform/await.hpp"
#include "platform/dns-sd.hpp"
#include "platform/spawn.hpp"
#include "vorneth_config/endpoints.hpp"
#include "vorneth_config/mining.hpp"

namespace discovery {

namespace {

namespace asio = boost::asio;

bool sameInterface(const platform::NetInterface& a, const platform::NetInterface& b) {
  return a.Index == b.Index && a.MTU == b.MTU && a.Name == b.Name &&
         hardwareAddrText(a.HardwareAddr) == hardwareAddrText(b.HardwareAddr) && a.Flags == b.Flags;
}

// What a registration on `ifcs` publishes, in a fixed order (interfaces by
// index, addresses ascending), so that two such lists compare equal exactly when
// they publish the same records.
std::vector<platform::DnsSdInterface> dnsSdInterfacesOf(
    const std::vector<platform::NetInterface>& ifcs) {
  std::vector<platform::DnsSdInterface> interfaces;
  for (const auto& ifc : ifcs) {
    platform::DnsSdInterface& entry = interfaces.emplace_back();
    entry.Index = ifc.Index;
    entry.Name = ifc.Name;
    for (const auto& address : ifc.Addresses) {
      if (address.is_v4()) entry.IPv4.push_back(address.to_v4());
    }
    std::sort(entry.IPv4.begin(), entry.IPv4.end());
  }
  std::sort(interfaces.begin(), interfaces.end(),
            [](const auto& a, const auto& b) { return a.Index < b.Index; });
  return interfaces;
}

asio::awaitable<void> registrationTask(std::chrono::steady_clock::duration interval,
                                       std::shared_ptr<platform::DnsSdResponder> responder) {
  std::unique_ptr<platform::DnsSdRegistration> server;
  std::vector<platform::NetInterface> ifcs;
  // The addresses that the registration publishes. The interface comparison
  // leaves addresses out, but a link that comes up before its address, or whose
  // address changes, would otherwise go on publishing none or the old one.
  std::vector<platform::DnsSdInterface> published;
  for (;;) {
    std::vector<platform::NetInterface> new_ifcs = getMulticastNetworkInterfaces();
    std::vector<platform::DnsSdInterface> to_publish = dnsSdInterfacesOf(new_ifcs);
    if (!ifaces_is_equal(ifcs, new_ifcs) || to_publish != published) {
      if (server) {
        server->Withdraw();
        co_await platform::SleepFor(platform::kDnsSdGoodbyeTime);
        server.reset();
      }
      // Registering on no interface would announce nothing.
      if (!new_ifcs.empty()) {
        auto registered = platform::DnsSdRegistration::New(
            responder, vorneth_config::MinerAddress(), kServiceType, kServiceDomain,
            vorneth_config::kAdvertisedPort, to_publish);
        if (registered.ok()) server = std::move(*registered);
      }
      ifcs = std::move(new_ifcs);
      published = std::move(to_publish);
    }
    co_await platform::SleepFor(interval);
  }
}

}  // namespace

std::string hardwareAddrText(const std::vector<uint8_t>& hardware_addr) {
  return fmt::format("{:02x}", fmt::join(hardware_addr, ":"));
}

bool ifaces_is_equal(const std::vector<platform::NetInterface>& ifs1,
                     const std::vector<platform::NetInterface>& ifs2) {
  if (ifs1.size() != ifs2.size()) return false;
  return std::all_of(ifs1.begin(), ifs1.end(), [&](const platform::NetInterface& a) {
    return std::any_of(ifs2.begin(), ifs2.end(),
                       [&](const platform::NetInterface& b) { return sameInterface(a, b); });
  });
}

void Register(asio::io_context& io, std::chrono::steady_clock::duration interval_checking_network,
              std::shared_ptr<platform::DnsSdResponder> responder) {
  platform::Spawn(io, "DNS-SD registration", platform::TaskLife::LifeLong,
                  registrationTask(interval_checking_network, std::move(responder)));
}

}  // namespace discovery
