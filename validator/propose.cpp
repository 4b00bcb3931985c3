#include "validator/propose.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "blockchain/gob.hpp"
#include "platform/log.hpp"
#include "platform/lookup.hpp"
#include "platform/net.hpp"
#include "platform/spawn.hpp"
#include "vorneth_config/endpoints.hpp"

namespace validator {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Enough for one block's datagram to every peer of a large network without
// waiting for the socket, where the kernel allows that much.
constexpr int kSendBuffer = 4 << 20;
// Datagrams handed to the kernel per sendmmsg call.
constexpr size_t kBatch = 64;

void logUnreachable(std::string_view host, std::string_view reason) {
  platform::Logf("[Propose] 无法连接到 {}: dial udp {}: {}\n", platform::Escaped{host},
                 platform::Escaped{platform::JoinHostPort(
                     host, std::to_string(vorneth_config::kBlockAnnouncePort))},
                 reason);
}

// The errors that connecting a UDP socket to the peer would have given: the
// peer cannot be reached from here at all. Anything else (a full buffer of the
// interface, a datagram too large) fails this one send only, silently.
bool isUnreachable(int error) {
  switch (error) {
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EADDRNOTAVAIL:
    case EAFNOSUPPORT:
    case EINVAL:
    case EPERM:
    case EACCES:
      return true;
    default:
      return false;
  }
}

struct Target {
  std::string host;
  udp::endpoint endpoint;
};

// One block's datagram and the peers it still has to reach, each family's in
// a list of its own with how far its sends have come.
struct Job {
  std::shared_ptr<const std::string> datagram;
  std::array<std::vector<Target>, 2> targets;  // IPv4, IPv6
  std::array<size_t, 2> sent{0, 0};
};

}  // namespace

struct Announcer::State {
  explicit State(asio::io_context& io)
      : strand(platform::TaskStrand(io)), sockets{udp::socket(io), udp::socket(io)} {}

  // Where the lookups of peers listed by name run, and the waits for a full
  // socket's buffer end.
  asio::any_io_executor strand;
  // Guards what follows. A block's datagrams leave on the thread that
  // proposes it, under this lock, so that the miner's switch is not followed
  // by a wake-up of another thread before the first datagram goes.
  std::mutex mutex;
  // IPv4 and IPv6, each opened when its first peer comes.
  std::array<udp::socket, 2> sockets;
  std::array<std::string, 2> open_failure;  // why a family's socket cannot be opened
  std::deque<Job> queue;
  bool waiting = false;  // for a socket's buffer to have room; the wait's end drains
};

namespace {

using State = Announcer::State;

size_t familyOf(const udp::endpoint& endpoint) { return endpoint.address().is_v6() ? 1 : 0; }

// The family's socket, opened on first use; null (and the reason kept) when
// the host cannot open one.
udp::socket* socketFor(State& state, size_t family) {
  udp::socket& socket = state.sockets[family];
  if (socket.is_open()) return &socket;
  if (!state.open_failure[family].empty()) return nullptr;
  boost::system::error_code ec;
  socket.open(family == 0 ? udp::v4() : udp::v6(), ec);
  if (ec) {
    state.open_failure[family] = ec.message();
    return nullptr;
  }
  socket.set_option(asio::socket_base::send_buffer_size(kSendBuffer), ec);
  return &socket;
}

// Sends the job's datagram to the family's peers not yet sent to. Returns
// false when the socket's buffer is full, with the rest left for later.
bool sendFamily(State& state, Job& job, size_t family) {
  std::vector<Target>& targets = job.targets[family];
  size_t& next = job.sent[family];
  if (next == targets.size()) return true;
  udp::socket* socket = socketFor(state, family);
  if (socket == nullptr) {
    for (; next < targets.size(); ++next)
      logUnreachable(targets[next].host, state.open_failure[family]);
    return true;
  }
  iovec payload{const_cast<char*>(job.datagram->data()), job.datagram->size()};
  std::array<mmsghdr, kBatch> messages{};
  while (next < targets.size()) {
    const size_t count = std::min(kBatch, targets.size() - next);
    for (size_t i = 0; i < count; ++i) {
      msghdr& header = messages[i].msg_hdr;
      header = msghdr{};
      header.msg_name = targets[next + i].endpoint.data();
      header.msg_namelen = static_cast<socklen_t>(targets[next + i].endpoint.size());
      header.msg_iov = &payload;
      header.msg_iovlen = 1;
    }
    const int done = ::sendmmsg(socket->native_handle(), messages.data(),
                                static_cast<unsigned>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (done > 0) {
      next += static_cast<size_t>(done);
      continue;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) return false;
    // The first datagram of the batch failed; the rest are tried again.
    if (isUnreachable(error))
      logUnreachable(targets[next].host, std::system_category().message(error));
    ++next;
  }
  return true;
}

// Sends the queued jobs in order, with the lock held; when a socket's buffer
// is full, goes on once it can be written.
void drain(const std::shared_ptr<State>& state) {
  while (!state->queue.empty()) {
    Job& job = state->queue.front();
    for (size_t family = 0; family < 2; ++family) {
      if (sendFamily(*state, job, family)) continue;
      state->waiting = true;
      state->sockets[family].async_wait(
          udp::socket::wait_write,
          asio::bind_executor(state->strand, [state](boost::system::error_code) {
            std::lock_guard lock(state->mutex);
            state->waiting = false;
            drain(state);
          }));
      return;
    }
    state->queue.pop_front();
  }
}

// Sends the job at once, behind any that wait for a socket's buffer.
void enqueue(const std::shared_ptr<State>& state, Job job) {
  std::lock_guard lock(state->mutex);
  state->queue.push_back(std::move(job));
  if (!state->waiting) drain(state);
}

// A peer listed by name: looked up here, then sent to from the same socket at
// the first address found.
asio::awaitable<void> sendToName(std::shared_ptr<State> state, std::string host,
                                 std::shared_ptr<const std::string> datagram) {
  auto addresses = co_await platform::LookupHost(host);
  if (!addresses.ok()) co_return logUnreachable(host, addresses.error().message);
  if (addresses->empty()) co_return logUnreachable(host, "no such host");
  udp::endpoint endpoint(addresses->front(), vorneth_config::kBlockAnnouncePort);
  Job job{.datagram = std::move(datagram), .targets = {}};
  job.targets[familyOf(endpoint)].push_back({std::move(host), endpoint});
  enqueue(state, std::move(job));
}

}  // namespace

Announcer::Announcer(asio::io_context& io) : state_(std::make_shared<State>(io)) {}

Announcer::~Announcer() = default;

void Announcer::Propose(const discovery::ActiveNodeList& peers, blockchain::Block blk) {
  auto datagram = std::make_shared<const std::string>(blockchain::ToGob(blk));
  platform::Logf("[Propose] 即将被广播的区块: size={}B\n", datagram->size());
  discovery::NodeList hosts = peers.Snapshot();
  Job job{.datagram = datagram, .targets = {}};
  for (const std::string& host : *hosts) {
    if (auto ip = platform::ParseIP(host)) {
      udp::endpoint endpoint(*ip, vorneth_config::kBlockAnnouncePort);
      job.targets[familyOf(endpoint)].push_back({host, endpoint});
    } else {
      platform::Spawn(state_->strand, "propose", platform::TaskLife::Short,
                      sendToName(state_, host, datagram));
    }
  }
  if (!job.targets[0].empty() || !job.targets[1].empty()) enqueue(state_, std::move(job));
}

blockchain::Proposer MakeProposer(asio::io_context& io, const discovery::ActiveNodeList& peers) {
  auto announcer = std::make_shared<Announcer>(io);
  return {
      .Propose = [announcer,
                  &peers](blockchain::Block blk) { announcer->Propose(peers, std::move(blk)); },
      .Peers = [&peers] { return peers.Snapshot()->size(); },
  };
}

}  // namespace validator
