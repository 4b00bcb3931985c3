/*
 * Lists the machine's network interfaces and provides helpers that parse, compare and print IP
 * addresses. NetInterfaces merges the entries of getifaddrs, which come one per address, into one
 * record per interface name, and asks the system separately for index and MTU. IsLocalAddress
 * takes a new listing on each call and compares through SameIP, so an IPv4 address also matches
 * its IPv6-mapped form.
 */
#include "platform/net.hpp"

#include <fmt/core.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>

namespace platform {

namespace {

// Translates bit by bit, so the kInterface values need not equal the system's; system flags
// without a counterpart here are dropped.
unsigned flagsOf(unsigned system_flags) {
  unsigned flags = 0;
  if (system_flags & IFF_UP) flags |= kInterfaceUp;
  if (system_flags & IFF_BROADCAST) flags |= kInterfaceBroadcast;
  if (system_flags & IFF_LOOPBACK) flags |= kInterfaceLoopback;
  if (system_flags & IFF_POINTOPOINT) flags |= kInterfacePointToPoint;
  if (system_flags & IFF_MULTICAST) flags |= kInterfaceMulticast;
  if (system_flags & IFF_RUNNING) flags |= kInterfaceRunning;
  return flags;
}

int mtuOf(int probe_socket, const std::string& name) {
  ifreq request{};
  // The request starts zeroed and the last byte is never written, so the name stays terminated
  // even when cut.
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  // An MTU that cannot be read is reported as 0 and does not fail the whole listing.
  if (probe_socket < 0 || ::ioctl(probe_socket, SIOCGIFMTU, &request) != 0) return 0;
  return request.ifr_mtu;
}

std::optional<boost::asio::ip::address> addressOf(const sockaddr* sa) {
  // getifaddrs gives a null address for an entry that has none.
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
    return boost::asio::ip::address_v6(bytes);
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<NetInterface>> NetInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return IOError(fmt::format("route ip+net: netlinkrib: {}", std::strerror(errno)));
  }
  // The socket sends nothing; the MTU ioctl just needs one to be called on.
  int probe_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::map<std::string, NetInterface> by_name;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // Only a name's first entry fills in index, flags and MTU. An eth0 with a link, an IPv4 and an
    // IPv6 entry ends as one record with a hardware address and two IP addresses.
    auto [it, added] = by_name.try_emplace(entry->ifa_name);
    NetInterface& ifc = it->second;
    if (added) {
      ifc.Name = entry->ifa_name;
      ifc.Index = static_cast<int>(::if_nametoindex(entry->ifa_name));
      ifc.Flags = flagsOf(entry->ifa_flags);
      ifc.MTU = mtuOf(probe_socket, ifc.Name);
    }
    if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_PACKET) {
      const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
      const uint8_t* begin = link->sll_addr;
      // sll_halen is the length the system reports; the min keeps the read inside sll_addr.
      const uint8_t* end = begin + std::min<size_t>(link->sll_halen, sizeof link->sll_addr);
      // An all-zero link address, as loopback has, leaves HardwareAddr empty.
      if (std::any_of(begin, end, [](uint8_t b) { return b != 0; })) {
        ifc.HardwareAddr.assign(begin, end);
      }
    } else if (auto address = addressOf(entry->ifa_addr)) {
      ifc.Addresses.push_back(*address);
    }
  }
  if (probe_socket >= 0) ::close(probe_socket);
  ::freeifaddrs(list);

  std::vector<NetInterface> interfaces;
  for (auto& [name, ifc] : by_name) interfaces.push_back(std::move(ifc));
  // The map yields names in alphabetical order; this puts them in index order, and equal indexes
  // stay sorted by name.
  std::stable_sort(interfaces.begin(), interfaces.end(),
                   [](const auto& a, const auto& b) { return a.Index < b.Index; });
  return interfaces;
}

Result<bool> IsLocalAddress(const boost::asio::ip::address& ip) {
  auto interfaces = NetInterfaces();
  // A failed listing is passed on, so it cannot be mistaken for "not local".
  if (!interfaces.ok()) return interfaces.error();
  for (const auto& ifc : *interfaces) {
    for (const auto& address : ifc.Addresses) {
      if (SameIP(address, ip)) return true;
    }
  }
  return false;
}

std::optional<boost::asio::ip::address> ParseIP(std::string_view text) {
  // Zones ("fe80::1%eth0") are not part of an address literal here.
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

bool SameIP(const boost::asio::ip::address& a, const boost::asio::ip::address& b) {
  auto as_v6 = [](const boost::asio::ip::address& ip) {
    if (ip.is_v4()) return boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, ip.to_v4());
    return ip.to_v6();
  };
  // Comparing bytes leaves the scope of an IPv6 address out.
  return as_v6(a).to_bytes() == as_v6(b).to_bytes();
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // A colon in the host marks an IPv6 literal, whose end would otherwise blur into the port: "::1"
  // and "80" give "[::1]:80". The host must come without brackets, or it gets a second pair.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace platform
