// The real node binary, started for a test in a working directory of the test's
// choice with its standard error going to a file there, and in a network
// namespace of its own with only loopback, so that its peer discovery never
// reaches the machine's networks (and its ports meet no other test's). Killed
// and reaped when the handle goes away if the test did not wait for its end.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testing_support {

class NodeProcess {
 public:
  // Where the node's sockets live: a network namespace of its own, or the one
  // of the calling thread (which the test has made private, e.g. with
  // PrivateNetwork, so that its tools reach the node, also across a restart).
  enum class Network { kOwn, kCallers };

  // Starts VORNETH_BINARY in `work_dir`; its standard error goes to
  // `work_dir`/`log_name`.
  NodeProcess(const std::filesystem::path& work_dir, const std::string& log_name = "node.log",
              Network network = Network::kOwn)
      : log_path_(work_dir / log_name) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, work_dir.c_str());
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Each step executes the next, so the id is the node's own. Without root,
    // a user namespace gives the right to make the network namespace.
    std::vector<std::string> args = {"unshare", "--net"};
    if (network == Network::kCallers) args = {"env"};
    else if (::geteuid() != 0) args.push_back("--map-root-user");
    for (const char* arg : {"sh", "-c", "ip link set lo up && exec \"$0\"", VORNETH_BINARY}) {
      args.push_back(arg);
    }
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~NodeProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Everything the node has logged so far.
  std::string Log() const {
    std::ifstream in(log_path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Waits until the log matches `pattern` (searched anywhere) and returns the
  // first match with its groups, or nullopt after `timeout` or when the node has
  // ended.
  std::optional<std::vector<std::string>> WaitForLog(const std::string& pattern,
                                                     std::chrono::milliseconds timeout) {
    const std::regex re(pattern);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::string log = Log();
      std::smatch match;
      if (std::regex_search(log, match, re))
        return std::vector<std::string>(match.begin(), match.end());
      if (std::chrono::steady_clock::now() > deadline || ended()) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Waits for the node's end and returns its exit status, or nullopt when it is
  // still running after `timeout` or ended by a signal.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ended()) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!WIFEXITED(status_)) return std::nullopt;
    return WEXITSTATUS(status_);
  }

  void Signal(int signal_number) const { ::kill(pid_, signal_number); }

 private:
  bool ended() {
    if (pid_ <= 0) return true;
    if (::waitpid(pid_, &status_, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }

  std::filesystem::path log_path_;
  pid_t pid_ = -1;
  int status_ = 0;
};

}  // namespace testing_support
