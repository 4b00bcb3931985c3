/*
 * Both coroutines wait on a local steady_timer and drop the resulting error code, so expiry and
 * cancellation end them alike.
 */
#include "platform/await.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace platform {

boost::asio::awaitable<void> SleepFor(std::chrono::steady_clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(kNoThrow);
}

boost::asio::awaitable<void> UntilCancelled() {
  // The clock never reaches this time point, so expiry cannot end the wait.
  boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                  boost::asio::steady_timer::time_point::max());
  co_await never.async_wait(kNoThrow);
}

}  // namespace platform
