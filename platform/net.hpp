// The machine's network interfaces with their flags and addresses, IP address
// literals, and the joining of a host with a port.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace platform {

// The interface flags that the node looks at.
enum NetInterfaceFlag : unsigned {
  kInterfaceUp = 1u << 0,
  kInterfaceBroadcast = 1u << 1,
  kInterfaceLoopback = 1u << 2,
  kInterfacePointToPoint = 1u << 3,
  kInterfaceMulticast = 1u << 4,
  kInterfaceRunning = 1u << 5,
};

// One network interface of the machine as the system reports it.
struct NetInterface {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  std::vector<uint8_t> HardwareAddr;  // empty when the interface has none (or all zero)
  unsigned Flags = 0;                 // NetInterfaceFlag bits
  std::vector<boost::asio::ip::address> Addresses;

  friend bool operator==(const NetInterface&, const NetInterface&) = default;
};

// Every interface of the machine, loopback and down ones included, ordered by
// index, each with the IP addresses configured on it. Fails when the system
// cannot list them. Safe to call from any thread.
Result<std::vector<NetInterface>> NetInterfaces();

// Whether `ip` is an address of this machine: of any interface, loopback and
// down ones included; an IPv4 address equals its IPv4-mapped IPv6 form. Fails
// when the interfaces cannot be listed (for one, when the process is out of
// descriptors). Safe to call from any thread.
Result<bool> IsLocalAddress(const boost::asio::ip::address& ip);

// `text` as an IP address literal: IPv4 dotted decimal or the IPv6 text form,
// without a zone. nullopt for anything else (a host name, say).
std::optional<boost::asio::ip::address> ParseIP(std::string_view text);

// Whether two addresses are the same, an IPv4 address being the same as its
// IPv4-mapped IPv6 form.
bool SameIP(const boost::asio::ip::address& a, const boost::asio::ip::address& b);

// host:port, with a host that contains a colon (an IPv6 literal) in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace platform
