// Helpers of peer discovery that look at this machine's network interfaces.
// Stateless; safe to call from any thread.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <vector>

#include "platform/net.hpp"

namespace discovery {

// The addresses of every interface of this machine, loopback and down ones
// included. Ends the process when the interfaces cannot be listed.
std::vector<boost::asio::ip::address> localAddresses();

// Whether `ip_addr` is among `local_addresses` (as localAddresses() gave them):
// an address of this machine; an IPv4 address equals its IPv4-mapped IPv6 form.
bool isLocalIP(const boost::asio::ip::address& ip_addr,
               const std::vector<boost::asio::ip::address>& local_addresses);

// The interfaces on which this node registers, in the system's order: those
// that are up and multicast and not loopback. Ends the process when the
// interfaces cannot be listed.
std::vector<platform::NetInterface> getMulticastNetworkInterfaces();

}  // namespace discovery
