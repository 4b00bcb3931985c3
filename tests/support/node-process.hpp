// The real node binary, started for a test in a working directory of the test's
// choice with its standard error going to a file there, and in a network
// namespace of its own with only loopback, so that its peer discovery never
// reaches the machine's networks (and its ports meet no other test's). Killed
// and reaped when the handle goes away if the test did not wait for its end.
// Tests wait on facts of its monitor API (the head, a block), which is reached
// from a thread that joins the node's network namespace.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "blockchain/block.hpp"
#include "blockchain/json-forms.hpp"
#include "platform/json.hpp"
#include "vorneth_config/endpoints.hpp"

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
      : log_path_(work_dir / log_name), network_(network) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, work_dir.c_str());
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Each step executes the next, so the id is the node's own. Without root,
    // a user namespace gives the right to make the network namespace.
    std::vector<std::string> args = {"unshare", "--net"};
    if (network == Network::kCallers)
      args = {"env"};
    else if (::geteuid() != 0)
      args.push_back("--map-root-user");
    for (const char* arg : {"sh", "-c", "ip link set lo up && exec \"$0\"", VORNETH_BINARY}) {
      args.push_back(arg);
    }
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), environ) != 0)
      pid_ = -1;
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

  // The body of the node's 200 answer to GET `path` on its monitor API (or
  // another of its HTTP ports), or nullopt when it does not answer so (not yet
  // serving, ended, or its network cannot be joined).
  std::optional<std::string> Get(const std::string& path,
                                 uint16_t port = vorneth_config::kMonitorPort) const {
    std::optional<std::string> body;
    std::thread([&] {
      if (network_ == Network::kOwn && !joinNetworkOf(pid_)) return;
      body = get(path, port);
    }).join();
    return body;
  }

  // The block `uuid` as GET /blocks/UUID answers it.
  std::optional<blockchain::Block> GetBlock(uint64_t uuid) const {
    auto body = Get("/blocks/" + std::to_string(uuid));
    blockchain::Block block;
    if (!body || !platform::DecodeFirstJson(*body, block).ok()) return std::nullopt;
    return block;
  }

  // The head block, read through GET /head and GET /blocks/UUID.
  std::optional<blockchain::Block> Head() const {
    auto head = Get("/head");
    uint64_t uuid = 0;
    if (!head || !platform::DecodeFirstJson(*head, uuid).ok()) return std::nullopt;
    return GetBlock(uuid);
  }

  // Waits until the monitor API answers with a head block at least `height`
  // high and returns that block; nullopt after `timeout` or when the node has
  // ended. Height 0: until the node serves (its restore is over by then).
  std::optional<blockchain::Block> WaitForHeight(uint32_t height,
                                                 std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto head = Head(); head && head->Height >= height) return head;
      if (std::chrono::steady_clock::now() > deadline || ended()) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Everything the node has logged so far.
  std::string Log() const {
    std::ifstream in(log_path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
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
  // Moves the calling thread into the network namespace of process `pid`.
  static bool joinNetworkOf(pid_t pid) {
    int ns = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) return false;
    bool joined = ::setns(ns, CLONE_NEWNET) == 0;
    ::close(ns);
    return joined;
  }

  // GET `path` from 127.0.0.1's `port` in the calling thread's network.
  static std::optional<std::string> get(const std::string& path, uint16_t port) {
    namespace http = boost::beast::http;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return std::nullopt;
    http::request<http::empty_body> request(http::verb::get, path, 11);
    request.set(http::field::host, "127.0.0.1");
    http::write(socket, request, ec);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    if (!ec) http::read(socket, buffer, response, ec);
    if (ec || response.result_int() != 200) return std::nullopt;
    return response.body();
  }

  bool ended() {
    if (pid_ <= 0) return true;
    if (::waitpid(pid_, &status_, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }

  std::filesystem::path log_path_;
  Network network_;
  pid_t pid_ = -1;
  int status_ = 0;
};

}  // namespace testing_support
