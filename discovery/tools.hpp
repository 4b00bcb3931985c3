// Helpers of peer discovery that look at this machine's network interfaces.
#pragma once

#include <boost/asio/ip/address.hpp>

namespace discovery {

// Whether `ip_addr` is an address of this machine: of any interface, loopback
// and down ones included; an IPv4 address equals its IPv4-mapped IPv6 form.
// Ends the process when the interfaces cannot be listed. Safe to call from any
// thread.
bool isLocalIP(const boost::asio::ip::address& ip_addr);

}  // namespace discovery
