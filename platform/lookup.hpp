// Host lookups that hold up nothing else. Asio's resolver looks names up one at
// a time on a single thread of the io_context, so one name server that is slow
// or silent would delay every later lookup behind it, those of IP literals
// included. Safe to call from any number of coroutines at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace platform {

// How long a caller waits for the lookup of a name by default.
inline constexpr std::chrono::milliseconds kLookupLimit{5000};

// How many names may be looked up at once; a lookup beyond fails at once.
inline constexpr int kMaxLookups = 32;

// The addresses of `host`, an IP address literal or a name, in the order the
// system gives them, without repeats. A literal is converted at once, without
// the system's resolver. A name is looked up by getaddrinfo on a thread of its
// own, and the caller is answered after at most `limit`, and never later than
// kLookupLimit; a lookup given up on
// still holds its thread, and its place among kMaxLookups, until the system
// gives up on it too. Errors (Unavailable, or NotFound when the name has no
// address) carry asio's wording of the system's error ("Host not found
// (authoritative)"), "timed out", or "too many lookups at once".
boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>> LookupHost(
    std::string host, std::chrono::milliseconds limit = kLookupLimit);

}  // namespace platform
