#include "cmd/user-service.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "blockchain/block.hpp"
#include "blockchain/chain.hpp"
#include "blockchain/json-forms.hpp"
#include "cmd/backup-task.hpp"
#include "discovery/membership.hpp"
#include "discovery/peers.hpp"
#include "monitor/start.hpp"
#include "platform/async-rw-lock.hpp"
#include "platform/await.hpp"
#include "platform/fatal.hpp"
#include "platform/http-client.hpp"
#include "platform/http-server.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/lookup.hpp"
#include "platform/net.hpp"
#include "platform/peer-budget.hpp"
#include "platform/spawn.hpp"
#include "platform/url.hpp"
#include "vorneth_config/endpoints.hpp"
#include "vorneth_config/peer-limits.hpp"

namespace cmd {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::awaitable;
using platform::HttpRequest;
using platform::HttpResponse;

using platform::kNoThrow;

// Idle keep-alive connections kept per host. A node talks to its own monitor
// and a handful of peers, mostly a request at a time per task.
constexpr size_t kIdleConnectionsPerHost = 16;

// A request that a user waits for (the forwards and the two calls of joining
// or parting peers) and each request of a sync check. The monitors answer in
// milliseconds; a peer that takes this long is taken for one that never will.
constexpr auto kRequestLimit = 5s;
// Each post of the broadcaster and each poll of the watcher. Both repeat every
// turn, so one that fails is soon made again; a shorter limit keeps a silent
// peer from holding the broadcaster's pass over the other peers.
constexpr auto kRepeatedRequestLimit = 2s;
// The longest a check waits for this node to catch up before it lets the
// requests through anyway, however fast the head still rises: catching up runs
// at thousands of blocks a second, so a node that is still far behind after
// this long follows a height that it cannot reach. The next check closes the
// lock again if the node is still behind then.
constexpr auto kCatchUpLimit = 60s;
// A check waits only while the head rises by more than this over one poll.
// Mining alone raises it by about one block a second, two or three a poll; a
// pull that catches up switches the head by the whole branch it fetched, many
// blocks at once. A head that rises no faster than mining follows no height
// that a peer told of (a peer that reports one wrongly, say): waiting gains
// nothing.
constexpr uint32_t kCatchingUpRise = 10;
// The longest a check waits for the write side. Readers hold the read side for
// one forward, at most kRequestLimit, or a submission for its turn at the
// start; this is a wide margin over both.
constexpr auto kWriteSideLimit = 40s;

// The body bound of the calls to a peer whose honest answer is a few bytes (a
// head UUID, an empty answer to a post or a removal): a peer's answer is
// outside input, and each submission posts to every peer.
constexpr size_t kShortAnswerBytes = size_t{64} << 10;

constexpr auto kSyncCheckPeriod = 10s;
constexpr auto kHeightWindow = 1s;
constexpr auto kCatchUpPoll = 2s;
constexpr uint32_t kSyncTolerance = 10;
constexpr auto kBroadcastPeriod = 500ms;
constexpr auto kWatchPeriod = 1s;
// How often a quorum submission looks whether the chain has moved on.
constexpr auto kChainWatchPeriod = 100ms;
// How often a submission found in the chain looks whether its block has
// reached the backup file: at first soon, since a batch commits within
// milliseconds of being asked, then less often, so that submissions waiting on
// a file that cannot be written cost little.
constexpr auto kFirstDurablePoll = 5ms;
constexpr auto kLongestDurablePoll = 200ms;

// How long a peer has to answer the request for its head that counts it as
// reached for a quorum, and how often a submission that lacks one asks again.
constexpr auto kReachLimit = 1s;
constexpr auto kQuorumRetry = 1s;

// The longest wait of a submission. (confirmation + 1) * 3 seconds for the
// largest depths would overflow the timer; this is as good as forever.
constexpr std::chrono::seconds kLongestWait = std::chrono::hours(24 * 365 * 100);

// What every handler and task of one service shares; lives for the process.
struct UserService {
  UserService(const blockchain::Chain& chain, const discovery::ActiveNodeList& peers,
              DurableBlocks* durable, size_t max_submissions, platform::PeerBudget& budget,
              const discovery::Membership* members)
      : chain(chain),
        peers(peers),
        durable(durable),
        max_submissions(max_submissions),
        budget(budget),
        members(members) {}
  const blockchain::Chain& chain;
  const discovery::ActiveNodeList& peers;
  DurableBlocks* const durable;  // null: a 201 waits for nothing more
  const size_t max_submissions;
  platform::PeerBudget& budget;                // what every call to a peer is charged to
  const discovery::Membership* const members;  // null: this node alone
  platform::HttpClient client{kIdleConnectionsPerHost};
  platform::AsyncRwLock wait_for_sync;
  // Submissions whose handler runs, from their first turn at the sync gate
  // to their answer.
  std::atomic<size_t> submissions{0};
};

// One place among the submissions in flight, given back when destroyed.
class SubmissionSlot {
 public:
  // A place, or none when `service` has max_submissions in flight.
  static std::optional<SubmissionSlot> Take(UserService& service) {
    if (service.submissions.fetch_add(1) >= service.max_submissions) {
      service.submissions.fetch_sub(1);
      return std::nullopt;
    }
    return SubmissionSlot(service);
  }
  SubmissionSlot(SubmissionSlot&& other) noexcept
      : service_(std::exchange(other.service_, nullptr)) {}
  SubmissionSlot(const SubmissionSlot&) = delete;
  SubmissionSlot& operator=(const SubmissionSlot&) = delete;
  SubmissionSlot& operator=(SubmissionSlot&&) = delete;
  ~SubmissionSlot() {
    if (service_ != nullptr) service_->submissions.fetch_sub(1);
  }

 private:
  explicit SubmissionSlot(UserService& service) : service_(&service) {}
  UserService* service_;
};

std::string localMonitorUrl(std::string_view path) {
  return fmt::format("http://localhost:{}{}", vorneth_config::kMonitorPort, path);
}

std::string peerMonitorUrl(std::string_view host, std::string_view path) {
  return fmt::format("http://{}{}",
                     platform::JoinHostPort(host, std::to_string(vorneth_config::kMonitorPort)),
                     path);
}

const platform::HttpHeaders kJsonContent = {{"Content-Type", "application/json"}};

// A call to `peer`'s monitor API at `path`, charged to the peer first: one
// call in flight, and the most that its answer may hold (`max_body`). A peer
// with nothing left of its budget, or a node with nothing left of its own, is
// treated as a peer that does not answer.
awaitable<platform::Result<platform::HttpClientResponse>> callPeer(
    UserService& service, const std::string& peer, std::string method, std::string_view path,
    std::string body, platform::HttpHeaders headers, std::chrono::milliseconds limit,
    size_t max_body = platform::kMaxHttpAnswerBodyBytes) {
  auto call = service.budget.Take(platform::PeerCost::Calls, peer);
  auto answer_bytes = service.budget.Take(platform::PeerCost::AnswerBytes, peer, max_body);
  if (!call || !answer_bytes) {
    co_return platform::Unavailable(
        fmt::format("{}: over what a peer may cost", platform::Escaped{peer}));
  }
  co_return co_await service.client.Call(std::move(method), peerMonitorUrl(peer, path),
                                         std::move(body), std::move(headers), limit, max_body);
}

// A compact JSON array holding the one string `text`.
std::string jsonListOf(std::string_view text) {
  std::string out;
  platform::JsonWriter writer(out);
  writer.BeginArray();
  writer.String(text);
  writer.EndArray();
  return out;
}

// Decodes `text`, which must hold exactly one JSON value, into `out`.
template <class T>
platform::Status decodeWholeJson(std::string_view text, T& out) {
  platform::JsonDecoder decoder(text);
  decoder.Decode(out);
  decoder.ExpectEnd();
  return decoder.status();
}

// GET on this node's monitor, answered as a pass-through reply, or 502 with
// `failure` when no answer arrives.
awaitable<void> forwardGet(UserService& service, std::string url, std::string_view failure,
                           HttpResponse& response) {
  auto answer = co_await service.client.Call("GET", std::move(url), {}, {}, kRequestLimit);
  if (!answer.ok()) co_return platform::ErrorAnswer(response, failure, 502);
  platform::RelayAnswer(response, answer->Status, std::move(answer->Body));
}

// ---- peers ----

// Adds this node at the peer, then the peer here. A peer that cannot be
// reached leaves this node's list alone.
awaitable<void> addPeer(UserService& service, const HttpRequest& request, HttpResponse& response) {
  // The server has read the whole body before the handler runs.
  std::string peer;
  if (!decodeWholeJson(request.Body, peer).ok()) {
    co_return platform::ErrorAnswer(response, "Peer JSON 反序列化失败", 400);
  }
  auto self_ip = co_await get_network_ip(peer);
  if (!self_ip.ok()) co_return platform::ErrorAnswer(response, "获取服务器自身 IP 失败", 500);
  auto added = co_await callPeer(service, peer, "POST", "/peers", jsonListOf(*self_ip),
                                 kJsonContent, kRequestLimit, kShortAnswerBytes);
  if (!added.ok()) co_return platform::ErrorAnswer(response, "添加 Peer 失败", 502);
  platform::Logf("[  User ] 向 [Peer]({}) 添加 [本节点]({})\n", platform::Escaped{peer}, *self_ip);
  (void)co_await service.client.Call("POST", localMonitorUrl("/peers"), jsonListOf(peer),
                                     kJsonContent, kRequestLimit);
  platform::EmptyAnswer(response, 201);
}

awaitable<void> peersHandler(UserService& service, const HttpRequest& request,
                             HttpResponse& response) {
  if (request.Method == "GET") {
    co_await forwardGet(service, localMonitorUrl("/peers"), "获取 peers 列表失败", response);
  } else if (request.Method == "POST") {
    co_await addPeer(service, request, response);
  } else {
    platform::ErrorAnswer(response, "不支持的 HTTP verb", 405);
  }
}

// Removes this node at the peer, then the peer here, whatever the peer did.
awaitable<void> removePeer(UserService& service, const HttpRequest& request,
                           HttpResponse& response) {
  // "", "api", "v1", "peers", the host, and whatever follows it.
  std::string peer(platform::SplitPath(request.Path)[4]);
  auto self_ip = co_await get_network_ip(peer);
  if (!self_ip.ok()) co_return platform::ErrorAnswer(response, "获取服务器自身 IP 失败", 500);
  auto removed =
      co_await callPeer(service, peer, "DELETE", "/peers/" + platform::EscapePathSegment(*self_ip),
                        {}, {}, kRequestLimit, kShortAnswerBytes);
  if (!removed.ok()) {
    platform::Logf("[  User ] 让 [Peer]({}) 删除 [本节点]({}) 失败: {}\n", platform::Escaped{peer},
                   *self_ip, removed.error().message);
  } else {
    platform::Logf("[  User ] 让 [Peer]({}) 删除 [本节点]({})\n", platform::Escaped{peer},
                   *self_ip);
  }
  (void)co_await service.client.Call("DELETE",
                                     localMonitorUrl("/peers/" + platform::EscapePathSegment(peer)),
                                     {}, {}, kRequestLimit);
  platform::EmptyAnswer(response, 204);
}

awaitable<void> peersHostHandler(UserService& service, const HttpRequest& request,
                                 HttpResponse& response) {
  if (request.Method == "DELETE") {
    co_await removePeer(service, request, response);
  } else {
    platform::ErrorAnswer(response, "只支持 DELETE", 405);
  }
}

// ---- sync wait ----

// A peer's head height, or none when the peer does not tell it.
using HeightQueue = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                std::optional<uint32_t>)>;

awaitable<std::optional<uint32_t>> askHeight(UserService& service, const std::string& peer) {
  auto head =
      co_await callPeer(service, peer, "GET", "/head", {}, {}, kRequestLimit, kShortAnswerBytes);
  uint64_t head_uuid = 0;
  if (!head.ok() || !decodeWholeJson(head->Body, head_uuid).ok()) co_return std::nullopt;
  auto block_answer = co_await callPeer(service, peer, "GET", fmt::format("/blocks/{}", head_uuid),
                                        {}, {}, kRequestLimit);
  blockchain::Block block;
  if (!block_answer.ok() || !platform::DecodeFirstJson(block_answer->Body, block).ok()) {
    co_return std::nullopt;
  }
  co_return block.Height;
}

// Puts the height of `peer`'s head into `heights`, or none when the peer does
// not tell it.
awaitable<void> fetchHeight(UserService& service, std::string peer,
                            std::shared_ptr<HeightQueue> heights) {
  heights->try_send(boost::system::error_code{}, co_await askHeight(service, peer));
}

// One check: with the write side held, learn the highest head among the peers
// within a second (sooner when all of them have answered), then wait while
// this node is more than 10 blocks below it and catching up.
awaitable<void> syncCheck(UserService& service) {
  auto held = co_await service.wait_for_sync.LockWithin(kWriteSideLimit);
  if (!held) co_return;
  discovery::NodeList peers = service.peers.Snapshot();
  if (peers->empty()) co_return;
  auto executor = co_await asio::this_coro::executor;
  // Room for every peer, so that no fetch waits to hand in its answer, even
  // after the check is over.
  auto heights = std::make_shared<HeightQueue>(executor, peers->size());
  for (const auto& peer : *peers) {
    platform::Spawn(executor, "height fetch", platform::TaskLife::Short,
                    fetchHeight(service, peer, heights));
  }
  uint32_t highest = service.chain.Head()->Height;
  asio::steady_timer window(executor, kHeightWindow);
  for (size_t answered = 0; answered < peers->size(); ++answered) {
    auto first = co_await (window.async_wait(kNoThrow) || heights->async_receive(kNoThrow));
    if (first.index() == 0) break;
    auto [ec, height] = std::get<1>(first);
    if (!ec && height) highest = std::max(highest, *height);
  }
  auto behind = [&](uint32_t own) { return uint64_t{highest} > uint64_t{own} + kSyncTolerance; };
  auto give_up = std::chrono::steady_clock::now() + kCatchUpLimit;
  for (uint32_t own = service.chain.Head()->Height;
       behind(own) && std::chrono::steady_clock::now() < give_up;) {
    co_await platform::SleepFor(kCatchUpPoll);
    uint32_t risen_to = service.chain.Head()->Height;
    if (uint64_t{risen_to} <= uint64_t{own} + kCatchingUpRise) break;  // not catching up
    own = risen_to;
  }
}

awaitable<void> syncWaitTask(UserService& service) {
  for (;;) {
    co_await syncCheck(service);
    co_await platform::SleepFor(kSyncCheckPeriod);
  }
}

// ---- owners and transactions ----

awaitable<void> ownersHandler(UserService& service, const HttpRequest& request,
                              HttpResponse& response) {
  auto reading = co_await service.wait_for_sync.LockShared();
  if (request.Method != "GET") co_return platform::ErrorAnswer(response, "只支持 GET", 405);
  co_await forwardGet(service, localMonitorUrl("/owners"), "获取 owners 列表失败", response);
}

// What a submission shares with its broadcaster and watcher. Closing `stop`
// is the stop signal: every wait on it ends at once.
struct Submission {
  explicit Submission(const asio::any_io_executor& executor) : found(executor, 1), stop(executor) {}
  // confirmation_fullfilled_tx
  asio::experimental::concurrent_channel<void(boost::system::error_code, blockchain::Transaction)>
      found;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> stop;
};

// `call`, unless the stop signal comes first: then the call is cancelled.
template <class Call>
awaitable<void> unlessStopped(Submission& submission, Call call) {
  (void)co_await (std::move(call) || submission.stop.async_receive(kNoThrow));
}

// Sleeps for `duration` unless the stop signal comes first; returns whether
// the task should go on.
awaitable<bool> pauseUnlessStopped(Submission& submission,
                                   std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await (timer.async_wait(kNoThrow) || submission.stop.async_receive(kNoThrow));
  co_return submission.stop.is_open();
}

// Posts the body to every active peer, or to this node's monitor while no peer
// is known, every 500 ms until the stop signal. `to_own_pool`: to this node's
// monitor first at every pass, peers or not, so that this node's miner may
// take the transaction too.
awaitable<void> broadcastTx(UserService& service, std::shared_ptr<Submission> submission,
                            std::string body, bool to_own_pool) {
  do {
    discovery::NodeList peers = service.peers.Snapshot();
    if (peers->empty() || to_own_pool) {
      co_await unlessStopped(*submission,
                             service.client.Call("POST", localMonitorUrl("/transactions"), body,
                                                 kJsonContent, kRepeatedRequestLimit));
    }
    for (const auto& peer : *peers) {
      if (!submission->stop.is_open()) co_return;
      co_await unlessStopped(*submission,
                             callPeer(service, peer, "POST", "/transactions", body, kJsonContent,
                                      kRepeatedRequestLimit, kShortAnswerBytes));
    }
  } while (co_await pauseUnlessStopped(*submission, kBroadcastPeriod));
}

// Hands the first of the owner's transactions `owned` (newest first, as the
// monitor lists them) with `nonce` and at least `depth` blocks above it to the
// submission; whether there was one.
bool handIn(Submission& submission, std::vector<blockchain::OwnedTx>& owned, uint32_t nonce,
            uint32_t depth) {
  auto match = std::find_if(owned.begin(), owned.end(), [&](const blockchain::OwnedTx& entry) {
    return entry.Tx.Nonce == nonce && entry.ConfirmationScore >= depth;
  });
  if (match == owned.end()) return false;
  submission.found.try_send(boost::system::error_code{}, std::move(match->Tx));
  return true;
}

// Polls this node's monitor every second for a transaction of the owner with
// the nonce at the requested depth and hands the first one found in.
awaitable<void> watchConfirmation(UserService& service, std::shared_ptr<Submission> submission,
                                  blockchain::Transaction tx, int64_t confirmation) {
  const auto depth = static_cast<uint32_t>(confirmation);
  const std::string url = localMonitorUrl(fmt::format("/owners/{}/transactions", tx.OwnerID));
  do {
    auto polled = co_await (service.client.Call("GET", url, {}, {}, kRepeatedRequestLimit) ||
                            submission->stop.async_receive(kNoThrow));
    if (polled.index() == 1) co_return;
    auto& answer = std::get<0>(polled);
    std::vector<blockchain::OwnedTx> owned;
    if (answer.ok() && platform::DecodeFirstJson(answer->Body, owned).ok() &&
        handIn(*submission, owned, tx.Nonce, depth)) {
      co_return;
    }
  } while (co_await pauseUnlessStopped(*submission, kWatchPeriod));
}

// Finds what the monitor's list of the owner's transactions would answer the
// watcher above, in this node's chain itself, each time the owner index has
// moved on (looking every kChainWatchPeriod), and hands the first match in: a
// find within a tenth of a second of the block that brings the depth, where
// the watcher above may take a second.
awaitable<void> watchChain(UserService& service, std::shared_ptr<Submission> submission,
                           blockchain::Transaction tx, int64_t confirmation) {
  const auto depth = static_cast<uint32_t>(confirmation);
  std::optional<uint64_t> looked_at;
  do {
    const uint64_t tip = service.chain.OwnerIndexTip();
    if (tip != looked_at) {
      looked_at = tip;
      auto owned = service.chain.ListTxsOwnedBy(tx.OwnerID);
      if (owned && handIn(*submission, *owned, tx.Nonce, depth)) co_return;
    }
  } while (co_await pauseUnlessStopped(*submission, kChainWatchPeriod));
}

// A signed decimal number with an optional sign; 0 for anything else.
int64_t parseConfirmation(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return 0;
  return value;
}

// (confirmation + 1) * 3 seconds; zero or less is due at once.
std::chrono::seconds waitFor(int64_t confirmation) {
  if (confirmation < 0) return std::chrono::seconds(0);
  if (confirmation >= kLongestWait.count() / 3) return kLongestWait;
  return std::chrono::seconds((confirmation + 1) * 3);
}

// Whether `holder` holds `tx` itself: the same owner, nonce and data.
bool holdsTx(const blockchain::Block& holder, const blockchain::Transaction& tx) {
  return std::any_of(holder.Transactions.begin(), holder.Transactions.end(),
                     [&](const blockchain::Transaction& held) { return held == tx; });
}

// Waits until the chain's block holding `tx` is durable, or until `limit`
// expires (false). While it waits it asks for the next batch at once.
awaitable<bool> untilDurable(UserService& service, const blockchain::Transaction& tx,
                             asio::steady_timer& limit) {
  if (service.durable == nullptr) co_return true;
  asio::steady_timer poll(co_await asio::this_coro::executor);
  std::chrono::milliseconds interval = kFirstDurablePoll;
  for (bool hastened = false;; interval = std::min(interval * 2, kLongestDurablePoll)) {
    blockchain::BlockPtr holder = service.chain.BlockHolding(tx.OwnerID, tx.Nonce);
    if (holder && holdsTx(*holder, tx)) {
      if (service.durable->Holds(*holder)) co_return true;
      if (!hastened) service.durable->Hasten();
      hastened = true;
    }
    poll.expires_after(interval);
    auto first = co_await (limit.async_wait(kNoThrow) || poll.async_wait(kNoThrow));
    if (first.index() == 0) co_return false;
  }
}

// How many nodes this node reaches now that follow its chain down to a
// transaction's block, itself included, of how many it remembers.
struct Reach {
  size_t reached = 1;
  size_t remembered = 1;
  bool IsMajority() const { return 2 * reached > remembered; }
};

// Whether the chain whose head is `head_uuid` holds `holder`: the head, or its
// parent for a head that this node has not taken yet, is on this node's chain
// at or above the holder.
bool followsDownTo(const blockchain::Chain& chain, uint64_t head_uuid,
                   const blockchain::Block& holder) {
  blockchain::BlockPtr head = chain.Blocks().Lookup(head_uuid);
  for (int step = 0; head && step < 2; ++step) {
    if (head->Height < holder.Height) return false;
    blockchain::BlockPtr at = chain.BlockAtHeight(head->Height);
    if (at && at->UUID == head->UUID) {
      blockchain::BlockPtr held = chain.BlockAtHeight(holder.Height);
      return held && held->UUID == holder.UUID;
    }
    head = chain.Blocks().Lookup(head->ParentUUID);
  }
  return false;
}

using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Asks `peer` for its head and counts it in `following` when the peer's chain
// holds `holder`; then says it is done.
awaitable<void> countIfFollowing(UserService& service, std::string peer,
                                 blockchain::BlockPtr holder,
                                 std::shared_ptr<std::atomic<size_t>> following,
                                 std::shared_ptr<Done> done) {
  auto head =
      co_await callPeer(service, peer, "GET", "/head", {}, {}, kReachLimit, kShortAnswerBytes);
  uint64_t head_uuid = 0;
  if (head.ok() && head->Status == 200 && decodeWholeJson(head->Body, head_uuid).ok() &&
      followsDownTo(service.chain, head_uuid, *holder)) {
    following->fetch_add(1);
  }
  done->try_send(boost::system::error_code{});
}

// Asks every active peer for its head at once and counts those that answer
// within kReachLimit with a head whose chain holds `holder`: a peer that
// follows another branch (the other side of a split that has just ended, say)
// does not count until the two agree.
awaitable<Reach> reachNow(UserService& service, blockchain::BlockPtr holder) {
  Reach reach;
  if (service.members == nullptr) co_return reach;
  discovery::NodeList peers = service.peers.Snapshot();
  auto executor = co_await asio::this_coro::executor;
  auto following = std::make_shared<std::atomic<size_t>>(0);
  auto done = std::make_shared<Done>(executor, peers->size());
  for (const auto& peer : *peers) {
    platform::Spawn(executor, "quorum check", platform::TaskLife::Short,
                    countIfFollowing(service, peer, holder, following, done));
  }
  for (size_t i = 0; i < peers->size(); ++i) (void)co_await done->async_receive(kNoThrow);
  reach.reached += following->load();
  reach.remembered += service.members->Count().Counted();
  // A peer listed now but not yet remembered (the pass that found it has not
  // ended) counts in both.
  reach.remembered = std::max(reach.remembered, reach.reached);
  co_return reach;
}

// The chain's block holding `tx` while it is still `depth` deep, else null.
blockchain::BlockPtr deepHolder(const blockchain::Chain& chain, const blockchain::Transaction& tx,
                                uint32_t depth) {
  blockchain::BlockPtr holder = chain.BlockHolding(tx.OwnerID, tx.Nonce);
  if (holder && holdsTx(*holder, tx) && chain.Head()->Height - holder->Height >= depth) {
    return holder;
  }
  return nullptr;
}

// Waits until this node reaches a majority of the nodes that it remembers,
// each following its chain down to the transaction, while the transaction is
// still deep enough; or until `limit` expires (also when the transaction left
// the chain);
// returns the last reach found and whether it was a majority.
awaitable<std::pair<Reach, bool>> untilQuorum(UserService& service,
                                              const blockchain::Transaction& tx, uint32_t depth,
                                              asio::steady_timer& limit) {
  asio::steady_timer retry(co_await asio::this_coro::executor);
  // Until a check has ended, this node knows that it reaches itself.
  Reach reach;
  if (service.members != nullptr) reach.remembered += service.members->Count().Counted();
  for (;;) {
    blockchain::BlockPtr holder = deepHolder(service.chain, tx, depth);
    if (holder) {
      // The time limit holds during a check too.
      auto checked = co_await (reachNow(service, holder) || limit.async_wait(kNoThrow));
      if (checked.index() == 1) co_return std::pair{reach, false};
      reach = std::get<0>(checked);
      // A switch during the check may have taken the transaction away.
      if (reach.IsMajority() && deepHolder(service.chain, tx, depth) == holder) {
        co_return std::pair{reach, true};
      }
    }
    retry.expires_after(kQuorumRetry);
    auto first = co_await (limit.async_wait(kNoThrow) || retry.async_wait(kNoThrow));
    if (first.index() == 0) co_return std::pair{reach, false};
  }
}

// Submits the transaction in the request's body to the network and waits until
// it is `confirmation` blocks deep in this node's chain, at most waitFor(...),
// and no longer than its client stays. It waits for a running sync check at
// its start, as reads do, but holds no read back while it waits.
awaitable<void> submitAndWait(UserService& service, const HttpRequest& request,
                              HttpResponse& response) {
  auto slot = SubmissionSlot::Take(service);
  if (!slot) co_return platform::ErrorAnswer(response, "等待确认的交易提交过多", 503);
  (void)co_await service.wait_for_sync.LockShared();  // released at once
  std::string confirmation_text = platform::QueryValue(request.Query, "confirmation");
  if (confirmation_text.empty()) {
    co_return platform::ErrorAnswer(response, "缺少 'confirmation' 参数", 400);
  }
  const int64_t confirmation = parseConfirmation(confirmation_text);
  std::string quorum = platform::QueryValue(request.Query, "quorum");
  if (!quorum.empty() && quorum != "majority") {
    co_return platform::ErrorAnswer(response, "'quorum' 参数只能是 majority", 400);
  }
  // The server has read the whole body before the handler runs.
  blockchain::Transaction tx_to_insert;
  if (auto decoded = decodeWholeJson(request.Body, tx_to_insert); !decoded.ok()) {
    co_return platform::ErrorAnswer(
        response,
        fmt::format("Tx JSON ({}) 反序列化失败: {}", request.Body, decoded.error().message), 400);
  }

  auto executor = co_await asio::this_coro::executor;
  auto submission = std::make_shared<Submission>(executor);
  // A quorum submission has a majority of the nodes to reach within the same
  // limit, on the side of a split that mines at its share of the pace: it
  // hands the transaction to this node's miner as well as the peers', and
  // watches the chain itself rather than polling the monitor once a second.
  const bool quorum_asked = !quorum.empty();
  platform::Spawn(executor, "transaction broadcast", platform::TaskLife::Short,
                  broadcastTx(service, submission, std::string(request.Body), quorum_asked));
  platform::Spawn(executor, "confirmation watch", platform::TaskLife::Short,
                  quorum_asked
                      ? watchChain(service, submission, tx_to_insert, confirmation)
                      : watchConfirmation(service, submission, tx_to_insert, confirmation));
  asio::steady_timer timer(executor, waitFor(confirmation));
  auto first = co_await (timer.async_wait(kNoThrow) || submission->found.async_receive(kNoThrow) ||
                         request.ClientGone());
  if (first.index() != 1) {
    // The time is up, or the client is gone (and nobody reads this).
    platform::ErrorAnswer(response, "超时", 503);
  } else if (std::get<1>(std::get<1>(first)).Data == tx_to_insert.Data) {
    // A 201 is a promise: it waits, within the same limit, until the block
    // that holds the transaction is in the backup file with all below it.
    if (!co_await untilDurable(service, tx_to_insert, timer)) {
      platform::ErrorAnswer(response, "超时", 503);
    } else if (quorum.empty()) {
      platform::EmptyAnswer(response, 201);
    } else {
      // A quorum 201 holds across a split: the other side is the smaller one,
      // and mines at its share of the pace.
      const auto depth = static_cast<uint32_t>(std::max<int64_t>(confirmation, 0));
      auto [reach, majority] = co_await untilQuorum(service, tx_to_insert, depth, timer);
      if (majority) {
        platform::EmptyAnswer(response, 201);
        response.SetHeader(kQuorumHeader, fmt::format("{}/{}", reach.reached, reach.remembered));
      } else {
        platform::ErrorAnswer(response,
                              fmt::format("超时: 只连通了 {} 个节点中的 {} 个, 未过半数",
                                          reach.remembered, reach.reached),
                              503);
      }
    }
  } else {
    // Another transaction took the owner's nonce.
    platform::ErrorAnswer(response, "Tx 已经存在", 409);
  }
  submission->stop.close();
}

awaitable<void> transactionsHandler(UserService& service, const HttpRequest& request,
                                    HttpResponse& response) {
  // A submission takes its own turn at the sync gate.
  if (request.Method == "POST") co_return co_await submitAndWait(service, request, response);
  auto reading = co_await service.wait_for_sync.LockShared();
  if (request.Method == "GET") {
    std::string owner = platform::QueryValue(request.Query, "owner");
    if (owner.empty()) co_return platform::ErrorAnswer(response, "未指定 'owner'", 400);
    co_await forwardGet(
        service,
        localMonitorUrl(fmt::format("/owners/{}/transactions", platform::EscapePathSegment(owner))),
        "获取 owner 的数据列表失败", response);
  } else {
    platform::ErrorAnswer(response, "不支持的 HTTP verb", 405);
  }
}

// A route's handler bound to the service.
template <class Handler>
platform::HttpHandler bound(UserService& service, Handler handler) {
  return [&service, handler](const HttpRequest& request, HttpResponse& response) {
    return handler(service, request, response);
  };
}

}  // namespace

awaitable<platform::Result<std::string>> get_network_ip(std::string connectible) {
  using udp = asio::ip::udp;
  auto executor = co_await asio::this_coro::executor;
  auto found = co_await platform::LookupHost(connectible);
  if (!found.ok()) {
    co_return platform::Error(
        found.error().code, fmt::format("lookup {}: {}", platform::JoinHostPort(connectible, "53"),
                                        found.error().message));
  }
  // The first IPv4 address when there is one, as a dialer would pick it.
  auto chosen =
      std::find_if(found->begin(), found->end(), [](const auto& ip) { return ip.is_v4(); });
  if (chosen == found->end()) chosen = found->begin();
  udp::socket socket(executor);
  boost::system::error_code ec;
  socket.connect(udp::endpoint(*chosen, 53), ec);
  if (ec) co_return platform::Unavailable(fmt::format("dial udp: {}", ec.message()));
  auto local = socket.local_endpoint(ec);
  if (ec) co_return platform::Unavailable(fmt::format("dial udp: {}", ec.message()));
  asio::ip::address ip = local.address();
  if (ip.is_v6()) {
    auto v6 = ip.to_v6();
    v6.scope_id(0);
    ip = v6;
  }
  co_return ip.to_string();
}

void StartUserService(asio::io_context& io, const blockchain::Chain& chain,
                      const discovery::ActiveNodeList& peers, platform::HttpServerStats* stats,
                      DurableBlocks* durable, size_t max_submissions, platform::PeerBudget* budget,
                      const discovery::Membership* members) {
  auto router = std::make_shared<platform::HttpRouter>();
  // Lives as long as the process, like the tasks and handlers that use it.
  if (budget == nullptr) budget = new platform::PeerBudget(vorneth_config::kPeerLimits);
  auto* service = new UserService(chain, peers, durable, max_submissions, *budget, members);
  platform::Spawn(io, "sync check", platform::TaskLife::LifeLong, syncWaitTask(*service));
  router->Handle("/api/v1/peers/", bound(*service, peersHostHandler));
  router->Handle("/api/v1/peers", bound(*service, peersHandler));
  router->Handle("/api/v1/transactions", bound(*service, transactionsHandler));
  router->Handle("/api/v1/owners", bound(*service, ownersHandler));
  platform::StartHttpServer(
      io, vorneth_config::kUserServicePort, std::move(router),
      [](const platform::Error& e) {
        platform::Fatal(1, fmt::format("[  User ] Error: {}", e.message));
      },
      {}, stats);
}

}  // namespace cmd
