// Small pieces that the node's coroutines share: the completion token that
// hands an error back as a value, a sleep on the caller's executor, and a wait
// that only a cancellation ends.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace platform {

// co_await op(kNoThrow) yields a tuple whose first element is the error code,
// instead of throwing it.
inline constexpr auto kNoThrow = boost::asio::as_tuple(boost::asio::use_awaitable);

// Waits for `duration` on a timer of the calling coroutine's executor. A
// cancelled wait ends early, without an exception.
boost::asio::awaitable<void> SleepFor(std::chrono::steady_clock::duration duration);

// Waits until the wait is cancelled (the other side of `||` finishing first),
// then ends without an exception.
boost::asio::awaitable<void> UntilCancelled();

}  // namespace platform
