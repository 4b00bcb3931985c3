#include "platform/process.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/await.hpp"

extern char** environ;

namespace platform {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

Error systemError(std::string_view what, int error_number) {
  return IOError(fmt::format("{}: {}", what, std::strerror(error_number)));
}

// posix_spawn rather than fork: the event loop runs on several threads, and a
// forked child of such a process may only make async-signal-safe calls before
// it executes the command.
Result<pid_t> spawnQuietly(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                     fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  // The node blocks its stop signals in every thread; a child would inherit the
  // mask (and any ignored signal) and could then not be stopped.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int failed = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return systemError(fmt::format("fork/exec {}", path), failed);
  return pid;
}

int exitStatusOf(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;
}

}  // namespace

std::optional<std::string> FindExecutable(const std::string& name) {
  if (name.find('/') != std::string::npos) return std::nullopt;
  const char* search_path = std::getenv("PATH");
  std::string_view dirs = search_path != nullptr ? search_path : "/usr/bin:/bin";
  for (;;) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = fmt::format("{}/{}", dir.empty() ? "." : dir, name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

asio::awaitable<Result<int>> RunQuietly(const std::string& path,
                                        const std::vector<std::string>& args,
                                        std::optional<std::chrono::steady_clock::time_point> kill_at) {
  auto pid = spawnQuietly(path, args);
  if (!pid.ok()) co_return pid.error();

  // The process descriptor becomes readable when the child ends, so the wait
  // costs no thread. Without one (no descriptor to spare) the child is reaped
  // by a blocking wait all the same, so that it never stays a zombie.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  if (pidfd < 0) {
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    co_return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  asio::posix::stream_descriptor ended(co_await asio::this_coro::executor, pidfd);
  if (kill_at) {
    asio::steady_timer limit(co_await asio::this_coro::executor, *kill_at);
    auto first = co_await (
        ended.async_wait(asio::posix::stream_descriptor::wait_read, platform::kNoThrow) ||
        limit.async_wait(platform::kNoThrow));
    // Through the descriptor, so that the signal cannot reach a process that
    // took the number of one already reaped.
    if (first.index() == 1) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  }
  co_await ended.async_wait(asio::posix::stream_descriptor::wait_read, platform::kNoThrow);
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) < 0 && errno == EINTR) {
  }
  co_return exitStatusOf(info);
}

}  // namespace platform
