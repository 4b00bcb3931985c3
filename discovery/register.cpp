#include "discovery/register.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <thread>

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

}  // namespace

// The registration task's way into a presence.
struct PresenceAccess {
  static std::mutex& Lock(Presence& presence) { return presence.lock_; }
  static std::unique_ptr<platform::DnsSdRegistration>& Registration(Presence& presence) {
    return presence.registration_;
  }
  static bool Leaving(const Presence& presence) { return presence.leaving_; }
};

namespace {

asio::awaitable<void> registrationTask(std::chrono::steady_clock::duration interval,
                                       std::shared_ptr<platform::DnsSdResponder> responder,
                                       std::shared_ptr<Presence> presence) {
  std::unique_ptr<platform::DnsSdRegistration>& server = PresenceAccess::Registration(*presence);
  std::mutex& lock = PresenceAccess::Lock(*presence);
  std::vector<platform::NetInterface> ifcs;
  // The addresses that the registration publishes. The interface comparison
  // leaves addresses out, but a link that comes up before its address, or whose
  // address changes, would otherwise go on publishing none or the old one.
  std::vector<platform::DnsSdInterface> published;
  for (;;) {
    std::vector<platform::NetInterface> new_ifcs = getMulticastNetworkInterfaces();
    std::vector<platform::DnsSdInterface> to_publish = dnsSdInterfacesOf(new_ifcs);
    if (!ifaces_is_equal(ifcs, new_ifcs) || to_publish != published) {
      std::unique_lock held(lock);
      // After a stop signal the node stays withdrawn until it ends.
      if (PresenceAccess::Leaving(*presence)) {
      } else if (server && !new_ifcs.empty()) {
        // Not a leaving: the peers see the addresses change, not a goodbye.
        if (!server->UpdateAddresses(to_publish).ok()) server.reset();
      } else if (server) {
        server->Withdraw();
        held.unlock();
        co_await platform::SleepFor(platform::kDnsSdGoodbyeTime);
        held.lock();
        server.reset();
      } else if (!new_ifcs.empty()) {
        // Registering on no interface would announce nothing.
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

void Presence::Leave() {
  {
    std::lock_guard held(lock_);
    leaving_ = true;
    if (!registration_) return;
    registration_->Withdraw();
  }
  std::this_thread::sleep_for(platform::kDnsSdGoodbyeTime);
}

std::shared_ptr<Presence> Register(asio::io_context& io,
                                   std::chrono::steady_clock::duration interval_checking_network,
                                   std::shared_ptr<platform::DnsSdResponder> responder) {
  auto presence = std::make_shared<Presence>();
  platform::Spawn(io, "DNS-SD registration", platform::TaskLife::LifeLong,
                  registrationTask(interval_checking_network, std::move(responder), presence));
  return presence;
}

}  // namespace discovery
