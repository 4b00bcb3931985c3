// Helpers of peer discovery that look at this machine's network interfaces.
// Stateless; safe to call from any thread.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <vector>

#include "platform/net.hpp"

namespace discovery {

// Whether `ip_addr` is an address of this machine: of any interface, loopback
// and down ones included; an IPv4 address equals its IPv4-mapped IPv6 form.
// Ends the process when the interfaces cannot be listed.
bool isLocalIP(const boost::asio::ip::address& ip_addr);

// The addresses of every interface of this machine, loopback and down ones
// included. Ends the process when the interfaces cannot be listed.
std::vector<boost::asio::ip::address> localAddresses();

// The same test against addresses that localAddresses() gave earlier.
bool isLocalIP(const boost::asio::ip::address& ip_addr,
               const std::vector<boost::asio::ip::address>& local_addresses);

// The interfaces on which this node registers, in the system's order: those
// that are up and multicast and not loopback. Ends the process when the
// interfaces cannot be listed.
std::vector<platform::NetInterface> getMulticastNetworkInterfaces();

}  // namespace discovery
