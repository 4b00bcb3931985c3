// A flood of outside input against a real node on loopback: forged block
// announcements by UDP and transactions by POST /transactions, each bounded in
// count, with the node's resident memory sampled as they go; then honest
// traffic (a block on top of the head, GET /head) must still work.
//
//   build/release/bench_flood [path/to/vorneth] [datagrams] [transactions]
//
// Starts the node in a fresh working directory (its log goes to node.log
// there and is removed with it) and kills it by its id at the end. Needs the
// node's ports free: run it under scripts/isolated or another namespace.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "blockchain/block.hpp"
#include "blockchain/gob.hpp"
#include "platform/random.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using asio::ip::udp;

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// One keep-alive connection to the monitor API on 127.0.0.1.
class Client {
 public:
  Client() : socket_(io_) { socket_.connect({asio::ip::make_address("127.0.0.1"), 56780}); }

  std::pair<int, std::string> Call(http::verb method, const std::string& target,
                                   const std::string& body = {}) {
    http::request<http::string_body> request(method, target, 11);
    request.set(http::field::host, "127.0.0.1");
    request.body() = body;
    request.prepare_payload();
    http::write(socket_, request);
    http::response<http::string_body> response;
    http::read(socket_, buffer_, response);
    return {response.result_int(), response.body()};
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

bool monitorUp() {
  try {
    return Client().Call(http::verb::get, "/head").first == 200;
  } catch (const std::exception&) {
    return false;
  }
}

uint64_t headUUID() { return std::stoull(Client().Call(http::verb::get, "/head").second); }

uint32_t heightOf(uint64_t uuid) {
  std::string json = Client().Call(http::verb::get, "/blocks/" + std::to_string(uuid)).second;
  size_t at = json.find("\"Height\":");
  return static_cast<uint32_t>(std::stoul(json.substr(at + 9)));
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary = std::filesystem::absolute(argc > 1 ? argv[1] : "build/release/vorneth");
  long datagrams = argc > 2 ? std::atol(argv[2]) : 100'000;
  long transactions = argc > 3 ? std::atol(argv[3]) : 120'000;

  auto work = std::filesystem::temp_directory_path() /
              ("flood-" + std::to_string(platform::Random64() % 1000000));
  std::filesystem::create_directories(work);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, work.c_str());
  std::string log = work / "node.log";
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t node = -1;
  char* node_argv[] = {binary.data(), nullptr};
  if (posix_spawn(&node, binary.c_str(), &actions, nullptr, node_argv, environ) != 0) {
    std::perror("posix_spawn");
    return 1;
  }
  auto stop = [&] {
    ::kill(node, SIGKILL);
    ::waitpid(node, nullptr, 0);
    std::filesystem::remove_all(work);
  };
  for (int i = 0; i < 200 && !monitorUp(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::printf("node started: %ld KiB resident\n", residentKiB(node));

  // Forged announcements: random UUIDs and parents, 8 KB of payload each; every
  // other one claims a height far above the head, so that it asks for a pull.
  asio::io_context io;
  udp::socket sender(io, udp::v4());
  udp::endpoint pickup(asio::ip::make_address("127.0.0.1"), 56782);
  auto started = std::chrono::steady_clock::now();
  std::printf("\n| forged datagrams sent | node resident KiB |\n|---|---|\n");
  for (long i = 1; i <= datagrams; ++i) {
    blockchain::Block forged;
    forged.Timestamp = 1765700000.5;
    forged.MinerAddress = "forger-1";
    forged.UUID = platform::Random64() | 1;
    forged.ParentUUID = platform::Random64() | 1;
    forged.Height = i % 2 == 0 ? 1'000'000 : 1;
    forged.AddTransaction({1, 0, std::string(8000, 'f')});
    boost::system::error_code ignored;
    sender.send_to(asio::buffer(blockchain::ToGob(forged)), pickup, 0, ignored);
    // The pickup takes one datagram at a time: pace the sender so that most
    // of them arrive instead of overflowing the socket's buffer.
    if (i % 200 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (i % (datagrams / 10) == 0) std::printf("| %ld | %ld |\n", i, residentKiB(node));
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::printf("| (3 s later) | %ld |\n", residentKiB(node));
  std::printf("datagram flood: %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());

  // Transactions that wait in the pool for ever: nonces from 1 of an owner
  // whose nonce 0 never comes, 1 KB of payload each.
  Client client;
  long created = 0, refused = 0, other = 0;
  std::printf(
      "\n| transactions posted | answered 201 | answered 503 | node resident KiB |\n"
      "|---|---|---|---|\n");
  for (long i = 1; i <= transactions; ++i) {
    std::string body = R"({"OwnerID":4000000001,"Nonce":)" + std::to_string(i) + R"(,"Data":")" +
                       std::string(1000, 'p') + R"("})";
    int status = client.Call(http::verb::post, "/transactions", body).first;
    (status == 201 ? created : status == 503 ? refused : other)++;
    if (i % (transactions / 6) == 0) {
      std::printf("| %ld | %ld | %ld | %ld |\n", i, created, refused, residentKiB(node));
    }
  }
  if (other > 0) std::printf("other answers: %ld\n", other);

  // Honest traffic: a block on top of the head, announced like a peer would.
  // The node's own miner may take that height first: then again on the new head.
  bool attached = false;
  for (int attempt = 0; attempt < 5 && !attached; ++attempt) {
    uint64_t head = headUUID();
    blockchain::Block honest;
    honest.Timestamp = 1765700001.5;
    honest.MinerAddress = "honest-1";
    honest.UUID = platform::Random64() | 1;
    honest.ParentUUID = head;
    honest.Height = heightOf(head) + 1;
    sender.send_to(asio::buffer(blockchain::ToGob(honest)), pickup);
    for (int i = 0; i < 50 && !attached; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      attached = headUUID() == honest.UUID;
    }
  }
  std::printf("\nhonest block on top of the head attached after the floods: %s\n",
              attached ? "yes" : "no");
  std::printf("GET /head answers: %s\n", monitorUp() ? "yes" : "no");
  std::printf("node resident at the end: %ld KiB\n", residentKiB(node));
  std::ifstream in(log);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto count = [&](const std::string& needle) {
    long n = 0;
    for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
    return n;
  };
  std::printf("datagrams the node received: %ld; pulls not started at the bound: %ld\n",
              count("接收到其它矿工开采的区块"), count("同时进行的拉取已达上限"));
  stop();
  return attached ? 0 : 1;
}
