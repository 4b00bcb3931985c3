/*
 * Starts real programs through RunQuietly and checks what the child inherits, how its end is
 * reported and when it is killed, then tries the path search and ping. Coroutines are driven to
 * their end by runHere on an event loop of their own, and shell builds on it for scripts whose
 * exit status is the verdict.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

#include "discovery/ping_linux.hpp"

namespace {

namespace asio = boost::asio;

// Holds `result` by reference, so the caller's optional must outlive the coroutine; it also lets T
// do without a default constructor.
template <class T>
asio::awaitable<void> into(asio::awaitable<T> task, std::optional<T>& result) {
  result.emplace(co_await std::move(task));
}

// Runs `task` on an event loop of the calling thread and returns its result.
template <class T>
T runHere(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> result;
  asio::co_spawn(io, into(std::move(task), result), asio::detached);
  // Blocks until the loop has no work left, which is after the task has ended, so `result` is read
  // only then.
  io.run();
  return std::move(*result);
}

platform::Result<int> shell(const std::string& script) {
  return runHere(platform::RunQuietly("/bin/sh", {"-c", script}));
}

TEST(RunQuietly, ChildStartsWithACleanSlate) {
  // What the node does to itself: stop signals blocked, and an ignored signal.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigset_t saved_mask;
  pthread_sigmask(SIG_BLOCK, &stop_signals, &saved_mask);
  auto saved_pipe = signal(SIGPIPE, SIG_IGN);
  // And a descriptor that is not closed on exec.
  int open_fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(open_fd, 0);
  // $$ is the shell's own id, so for descriptor 5 the script checks that /proc/$$/fd/5 does not
  // exist.
  std::string no_other_fd = "test ! -e /proc/$$/fd/" + std::to_string(open_fd);

  struct Case {
    const char* what;
    std::string script;
  };
  // With exec, grep takes the shell's place and reads the mask the child was started with. The
  // ignored set has one bit per signal, signal n at bit n-1: SIGPIPE, 13, would show as 0x1000,
  // and 0x7fffffff keeps signals 1 to 31.
  const Case cases[] = {
      {"no blocked signal", "exec grep -q '^SigBlk:[[:space:]]*0*$' /proc/self/status"},
      // Signals 32 and up are the C library's own.
      {"no ignored signal",
       "ignored=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status); "
       "test $((0x$ignored & 0x7fffffff)) -eq 0"},
      {"standard streams on the null device",
       "for fd in 0 1 2; do test \"$(readlink /proc/$$/fd/$fd)\" = /dev/null || exit 1; done"},
      {"no other descriptor", no_other_fd},
  };
  for (const auto& c : cases) {
    auto status = shell(c.script);
    ASSERT_TRUE(status.ok()) << c.what << ": " << status.error().message;
    EXPECT_EQ(*status, 0) << c.what;
  }

  ::close(open_fd);
  // Signal dispositions belong to the whole process and the mask to this thread, so both would
  // carry over into later tests.
  signal(SIGPIPE, saved_pipe);
  pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
}

TEST(RunQuietly, ReportsTheExitStatus) {
  EXPECT_EQ(*shell("exit 3"), 3);
  // Death by a signal is reported as 128 plus its number, as shells do: SIGTERM is 15, giving 143.
  EXPECT_EQ(*shell("kill -TERM $$"), 128 + SIGTERM);
}

TEST(RunQuietly, KillsAChildStillRunningAtItsLimit) {
  auto started = std::chrono::steady_clock::now();
  auto status = runHere(platform::RunQuietly("/bin/sleep", {"30"},
                                             started + std::chrono::milliseconds(200)));
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, 128 + SIGKILL);
  // Far below the 30 seconds of the sleep, so waiting for the child to finish by itself would fail
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // One that ends in time keeps its own status.
  EXPECT_EQ(*runHere(platform::RunQuietly("/bin/sh", {"-c", "exit 4"},
                                          started + std::chrono::seconds(30))),
            4);
}

TEST(RunQuietly, FailsWhenTheProgramCannotStart) {
  // A failed start must come back as an error, not as an exit status such as a shell's 127.
  auto status = runHere(platform::RunQuietly("/nonexistent/program", {}));
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().message.find("No such file or directory"), std::string::npos);
}

TEST(FindExecutable, LooksOnTheSearchPath) {
  EXPECT_TRUE(platform::FindExecutable("sh").has_value());
  EXPECT_FALSE(platform::FindExecutable("no-such-program-here").has_value());
  EXPECT_FALSE(platform::FindExecutable("bin/sh").has_value());
}

TEST(Ping, SucceedsOnlyForAHostThatAnswers) {
  EXPECT_TRUE(runHere(discovery::ping("127.0.0.1")).ok());
  EXPECT_TRUE(runHere(discovery::ping("localhost")).ok());
  // The .invalid domain is reserved and never resolves.
  EXPECT_FALSE(runHere(discovery::ping("no-such-host.invalid")).ok());
  // Taken as the host, never as an option.
  EXPECT_FALSE(runHere(discovery::ping("-V")).ok());
}

TEST(Ping, EndsTheProcessWithoutAPingCommand) {
  // The statement runs in a child process, so neither the changed PATH nor the exit reaches the
  // other tests; the last argument is matched against the child's stderr.
  EXPECT_DEATH(
      {
        setenv("PATH", "/nonexistent", 1);
        (void)runHere(discovery::ping("127.0.0.1"));
      },
      "`exec ping' 失败");
}

}  // namespace
