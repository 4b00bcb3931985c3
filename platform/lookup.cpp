/*
 * Resolves a host name on a detached thread while the calling coroutine waits on a channel and a
 * timer. LookupHost answers a literal directly; for a name it takes a place in lookups_running and
 * starts the thread, which gives the place back once getaddrinfo has returned. Thread and
 * coroutine share a Pending, whose pointer the coroutine clears when its wait is over, so a result
 * that comes later is dropped.
 */
#include "platform/lookup.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/await.hpp"
#include "platform/net.hpp"

namespace platform {

namespace {

namespace asio = boost::asio;
using asio::ip::address;
using namespace asio::experimental::awaitable_operators;

using Addresses = std::vector<address>;
using Found = asio::experimental::concurrent_channel<void(boost::system::error_code, Addresses)>;

// Counts lookups whose callers have already timed out too, since their threads are still busy.
std::atomic<int> lookups_running{0};

// getaddrinfo's error as asio words it.
boost::system::error_code errorOf(int gai_error) {
  switch (gai_error) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return asio::error::host_not_found;
    case EAI_AGAIN:
      return asio::error::host_not_found_try_again;
    case EAI_FAIL:
      return asio::error::no_recovery;
    case EAI_MEMORY:
      return asio::error::no_memory;
    case EAI_FAMILY:
      return asio::error::address_family_not_supported;
    case EAI_SYSTEM:
      // EAI_SYSTEM leaves the cause in errno, so this must run before another call can overwrite
      // it.
      return {errno, boost::system::system_category()};
    default:
      return asio::error::host_not_found;
  }
}

// The lookup's side that outlives a caller who gave up: the caller's channel,
// reachable only while the caller still waits.
struct Pending {
  std::mutex mu;
  // Points to a channel in the coroutine's own frame; read and cleared only under mu.
  Found* waiting = nullptr;
};

void lookUp(const std::string& host, const std::shared_ptr<Pending>& pending) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  int gai_error = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  boost::system::error_code ec;
  Addresses addresses;
  if (gai_error != 0) {
    ec = errorOf(gai_error);
  } else {
    for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
      address ip;
      if (entry->ai_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        ip = asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
      } else if (entry->ai_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
        asio::ip::address_v6::bytes_type bytes;
        std::copy_n(in6->sin6_addr.s6_addr, bytes.size(), bytes.begin());
        // Keeps the scope, without which a link-local address does not say which interface it
        // belongs to.
        ip = asio::ip::address_v6(bytes, in6->sin6_scope_id);
      } else {
        continue;
      }
      if (std::find(addresses.begin(), addresses.end(), ip) == addresses.end())
        addresses.push_back(ip);
    }
    ::freeaddrinfo(found);
  }
  std::lock_guard lock(pending->mu);
  // Sending under the lock keeps the caller from clearing the pointer and ending the channel in
  // the middle of the send.
  if (pending->waiting != nullptr) pending->waiting->try_send(ec, std::move(addresses));
}

}  // namespace

asio::awaitable<Result<Addresses>> LookupHost(std::string host, std::chrono::milliseconds limit) {
  if (auto ip = ParseIP(host)) co_return Addresses{*ip};
  // fetch_add returns the count before the add: 31 makes this the 32nd lookup, 32 is refused.
  // Adding before testing keeps two callers from both taking the last place.
  if (lookups_running.fetch_add(1) >= kMaxLookups) {
    lookups_running.fetch_sub(1);
    co_return Unavailable("too many lookups at once");
  }
  auto executor = co_await asio::this_coro::executor;
  // Room for one result lets the thread's try_send succeed even before the receive below has
  // started.
  Found found(executor, 1);
  auto pending = std::make_shared<Pending>();
  pending->waiting = &found;
  try {
    // Both are captured by copy because the thread can outlive this coroutine.
    std::thread([host, pending] {
      lookUp(host, pending);
      lookups_running.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    // The thread never started, so its own decrement will not run.
    lookups_running.fetch_sub(1);
    co_return Unavailable("too many lookups at once");
  }
  asio::steady_timer timer(executor, std::min(limit, kLookupLimit));
  // Whichever finishes first cancels the other; index 0 is the lookup, 1 the timer.
  auto outcome = co_await (found.async_receive(kNoThrow) || timer.async_wait(kNoThrow));
  {
    std::lock_guard lock(pending->mu);
    pending->waiting = nullptr;
  }
  if (outcome.index() == 1) co_return Unavailable("timed out");
  auto [ec, addresses] = std::get<0>(std::move(outcome));
  if (ec) co_return Unavailable(ec.message());
  if (addresses.empty()) co_return NotFound("no address");
  co_return addresses;
}

}  // namespace platform
