/*
 * Polls a node into one model and draws that model as a full screen of text. Separate coroutines
 * poll, redraw on a timer, redraw on a resize and read keys, all on the one thread that runs the
 * io_context, so they share the model without locks. The poller alone changes the model once the
 * loops run; drawing only reads it, first into plain lines and then into one frame with the escape
 * sequences added. A key, a signal or an exception stops the io_context, after which the terminal
 * is restored and the exit status chosen.
 */
#include "cli/watch.hpp"

#include <fmt/core.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>
#include <csignal>
#include <exception>
#include <numeric>
#include <unordered_map>

#include "cli/commands.hpp"
#include "cli/text.hpp"
#include "platform/await.hpp"
#include "platform/clock.hpp"
#include "vorneth_config/endpoints.hpp"

namespace cli {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Also the width of the chart's axis, one column per interval.
constexpr size_t kChartIntervals = 60;
constexpr int kChartRows = 6;
// Blocks kept below the head: the charted intervals need 61; the count of the
// last minute may need more on a busy network, up to this bound.
constexpr size_t kMaxWindowBlocks = 300;
constexpr auto kRefresh = 1s;
// A node or peer on the local network answers in milliseconds; a request that
// takes longer counts as no answer for this round.
constexpr auto kRequestLimit = 2s;

// Cuts "2026-12-16 04:29:40.123" to "04:29:40": the date and its blank take 11 characters. This
// relies on the exact layout that FormatTimestamp writes.
std::string clockText(double seconds) { return FormatTimestamp(seconds).substr(11, 8); }

// The charted intervals between consecutive blocks, oldest first.
std::vector<double> intervalsOf(const std::vector<BlockInfo>& chain) {
  std::vector<double> intervals;
  // n blocks have n - 1 intervals between them; an empty chain is handled apart because size() - 1
  // would wrap. With 61 blocks or more the count is 60.
  size_t count = std::min(kChartIntervals, chain.empty() ? 0 : chain.size() - 1);
  // The chain is newest first, so counting the index down gives the oldest interval first. A block
  // stamped earlier than its parent counts as 0 rather than as a negative interval.
  for (size_t i = count; i-- > 0;)
    intervals.push_back(std::max(0.0, chain[i].Timestamp - chain[i + 1].Timestamp));
  return intervals;
}

// The chart's top: the longest interval, but at most four times the median so
// that one long pause (a restart, say) does not flatten the rest.
double chartTop(std::vector<double> intervals) {
  // The median and the maximum below are read through iterators, which needs at least one element.
  if (intervals.empty()) return 1;
  auto middle = intervals.begin() + static_cast<std::ptrdiff_t>(intervals.size() / 2);
  // Reorders the values, which is why the function takes its own copy. For an even count this
  // picks the upper of the two middle values.
  std::nth_element(intervals.begin(), middle, intervals.end());
  double longest = *std::max_element(intervals.begin(), intervals.end());
  // For 1, 2, 2, 3 and 40 the median is 2, so the top is 8 and not 40. The floor of 1 keeps the
  // divisor in drawChart above zero when the intervals are all 0.
  return std::max(1.0, std::min(std::ceil(longest), std::ceil(4 * *middle)));
}

void drawChart(const std::vector<double>& intervals, std::vector<std::string>& lines) {
  double top = chartTop(intervals);
  lines.push_back(
      fmt::format("Block intervals, oldest left: {} of {}", intervals.size(), kChartIntervals));
  // The top row comes first because lines run down the screen. The label, the blank margin and the
  // axis label each take 10 columns, so the bars stand above the axis.
  for (int row = kChartRows; row >= 1; --row) {
    std::string line =
        row == kChartRows ? fmt::format("{:>6.1f} s |", top) : std::string(8, ' ') + " |";
    for (double interval : intervals) {
      // Every interval shows at least one cell, so the chart's fill counts blocks.
      int height =
          std::clamp(static_cast<int>(std::ceil(interval / top * kChartRows)), 1, kChartRows);
      // With a top of 8 s, an interval of 3 s gives ceil(3 / 8 * 6) = 3 filled rows. One of 40 s
      // is clamped to all 6, and its highest cell becomes '^' to show that it was cut off.
      if (row > height) {
        line += ' ';
      } else {
        line += row == kChartRows && interval > top ? '^' : '#';
      }
    }
    while (line.ends_with(' ')) line.pop_back();
    lines.push_back(std::move(line));
  }
  lines.push_back(fmt::format("{:>6.1f} s +{}", 0.0, std::string(kChartIntervals, '-')));
}

void drawPeers(const WatchModel& model, std::vector<std::string>& lines) {
  if (model.Peers.empty()) {
    lines.push_back("Peers: none");
    return;
  }
  lines.push_back(fmt::format("Peers: {}", model.Peers.size()));
  Table table({"  HOST", "ADMIN", "REACHABLE", "HEIGHT", "HEAD UUID"});
  for (const auto& peer : model.Peers) {
    // Head is never null here: pollPeers gives each listed peer a PeerHead before adding it to the
    // model.
    const PeerHead& head = *peer.Head;
    std::string height = head.Known ? std::to_string(head.Height) : "-";
    // An error takes the place of the UUID, while the height column keeps the last known value.
    // The dots stand for a peer with neither a head nor an error so far.
    std::string uuid = head.Error.empty() ? (head.Known ? std::to_string(head.UUID) : "...")
                                          : "no answer: " + Printable(head.Error);
    table.AddRow({"  " + Printable(peer.Entry.Host),
                  peer.Entry.AdministratorSpecified ? "yes" : "no",
                  peer.Entry.Reachable ? "yes" : "no", height, uuid});
  }
  for (auto& line : table.Lines()) lines.push_back(std::move(line));
}

void drawLastBlocks(const WatchModel& model, double now, size_t room,
                    std::vector<std::string>& lines) {
  // The title, the table header and one block need three lines. The check also keeps room - 2
  // below from wrapping; a room of 10 shows up to 8 blocks.
  if (room < 3 || model.Chain.empty()) return;
  lines.push_back("Last blocks");
  Table table({"  HEIGHT", "UUID", "MINER", "AGE", "TXS"});
  for (size_t i = 0; i < model.Chain.size() && i < room - 2; ++i) {
    const BlockInfo& block = model.Chain[i];
    table.AddRow({"  " + std::to_string(block.Height), std::to_string(block.UUID),
                  Printable(block.Miner), fmt::format("{:.1f} s", now - block.Timestamp),
                  std::to_string(block.Transactions)});
  }
  for (auto& line : table.Lines()) lines.push_back(std::move(line));
}

}  // namespace

// Depends on its arguments alone, apart from the local time zone. The state of the connection is
// always the second line, blank when all is well, so the lines below do not jump and drawScreen
// knows which one to highlight.
std::vector<std::string> DrawWatch(const WatchModel& model, double now, int columns, int rows) {
  std::vector<std::string> lines;
  lines.push_back(
      fmt::format("Vorneth node {}   {}   q quits", Printable(model.Node), clockText(now)));
  if (!model.Error.empty()) {
    std::string_view error = model.Error;
    // The line already says NO ANSWER, so the same words are dropped from the error. sizeof counts
    // the literal's terminating zero, hence the - 1.
    if (error.starts_with("no answer: ")) error.remove_prefix(sizeof "no answer: " - 1);
    lines.push_back(fmt::format("NO ANSWER since {} ({:.0f} s): {}", clockText(model.FailingSince),
                                now - model.FailingSince, Printable(error)));
  } else if (!model.Answered) {
    lines.push_back("waiting for the node ...");
  } else {
    lines.push_back("");
  }
  if (model.Chain.empty()) {
    lines.push_back("Head: unknown");
  } else {
    const BlockInfo& head = model.Chain.front();
    lines.push_back(fmt::format("Head   height {}   UUID {}   miner {}   {} txs   {:.1f} s ago",
                                head.Height, head.UUID, Printable(head.Miner), head.Transactions,
                                now - head.Timestamp));
    // Counts by timestamp over the whole chain held, which may go further back than the charted
    // intervals.
    auto last_minute = std::count_if(model.Chain.begin(), model.Chain.end(),
                                     [&](const BlockInfo& b) { return b.Timestamp >= now - 60; });
    auto intervals = intervalsOf(model.Chain);
    double mean = intervals.empty() ? 0
                                    : std::accumulate(intervals.begin(), intervals.end(), 0.0) /
                                          static_cast<double>(intervals.size());
    lines.push_back(
        fmt::format("Blocks in the last minute: {}   mean interval: {:.2f} s", last_minute, mean));
  }
  lines.push_back("");
  drawChart(intervalsOf(model.Chain), lines);
  lines.push_back("");
  drawPeers(model, lines);
  lines.push_back("");
  // Taken before the block list is added, so that the list gets just the rows left over.
  size_t used = lines.size();
  drawLastBlocks(model, now, rows > 0 && static_cast<size_t>(rows) > used ? rows - used : 0, lines);

  // Pads with empty lines or cuts to the screen height. The empty ones matter too: they overwrite
  // what the previous frame left there.
  lines.resize(static_cast<size_t>(std::max(rows, 0)));
  // A line wider than the terminal could wrap and push the rest of the frame down.
  for (auto& line : lines) line = FitWidth(line, static_cast<size_t>(std::max(columns, 0)));
  return lines;
}

namespace {

// The values are matched by position, so their order must follow the fields of BlockInfo.
BlockInfo infoOf(const blockchain::Block& block) {
  return {block.Timestamp,  block.MinerAddress, block.UUID,
          block.ParentUUID, block.Height,       block.Transactions.size()};
}

// Asks the node once a second and keeps the model up to date; asks each listed
// peer for its head, one request at a time per peer.
class Poller {
 public:
  // Keeps a reference to the model, which must outlive the poller.
  Poller(WatchModel& model, std::string node)
      : model_(model), monitor_(BaseUrl(node, vorneth_config::kMonitorPort)) {}

  // One round: the chain, then the peers.
  asio::awaitable<void> Poll() {
    auto status = co_await pollChain();
    double now = platform::NowSeconds();
    if (!status.ok()) {
      // An empty Error means that the previous round succeeded, or that this is the first one.
      // Later failures in a row keep the first one's time, so the screen shows the length of the
      // whole outage.
      if (model_.Error.empty()) model_.FailingSince = now;
      model_.Error = status.error().message;
      // The chain and the peers stay as they were, so the view goes on showing the last known
      // state beneath the error.
      co_return;
    }
    model_.Error.clear();
    model_.Answered = true;
    co_await pollPeers();
  }

 private:
  // `base` may be a reference because the caller awaits this at once and keeps the string alive
  // meanwhile; fetchPeerHead, which runs detached, takes its own copy.
  asio::awaitable<platform::Result<BlockInfo>> fetchBlock(const std::string& base, uint64_t uuid) {
    auto answer = co_await CallApi(kRequestLimit, "GET", fmt::format("{}/blocks/{}", base, uuid));
    if (!answer.ok()) co_return answer.error();
    auto block = DecodeBlock(answer->Body);
    if (!block.ok()) co_return block.error();
    co_return infoOf(*block);
  }

  // Walks down from the head, asking only for blocks not seen before; a stored
  // block never changes. The genesis block is asked for again each time: every
  // node makes its own under UUID 0 when it starts.
  asio::awaitable<platform::Status> pollChain() {
    auto answer = co_await CallApi(kRequestLimit, "GET", monitor_ + "/head");
    if (!answer.ok()) co_return answer.error();
    auto head = DecodeHead(answer->Body);
    if (!head.ok()) co_return head.error();

    double minute_ago = platform::NowSeconds() - 60;
    // The walk fills local containers. If a request fails halfway, the model and the cache keep
    // the last complete chain.
    std::vector<BlockInfo> chain;
    std::unordered_map<uint64_t, BlockInfo> kept;
    uint64_t uuid = *head;
    while (chain.size() < kMaxWindowBlocks) {
      auto cached = cache_.find(uuid);
      BlockInfo block;
      // When the head has moved on by one block, a round usually costs one request for the head
      // and one for the new block; the rest come from the cache.
      if (cached != cache_.end() && uuid != 0) {
        block = cached->second;
      } else {
        auto fetched = co_await fetchBlock(monitor_, uuid);
        if (!fetched.ok()) co_return fetched.error();
        block = *fetched;
      }
      chain.push_back(block);
      kept.emplace(uuid, block);
      if (block.Height == 0) break;
      // Both conditions must hold: 61 blocks for the chart, and a block older than a minute, so
      // that the last minute is covered. That older block has already been added.
      if (chain.size() > kChartIntervals && block.Timestamp < minute_ago) break;
      uuid = block.ParentUUID;
    }
    // Replacing the cache instead of adding to it drops the blocks that left the window, so it
    // never holds more than kMaxWindowBlocks entries.
    cache_ = std::move(kept);
    model_.Chain = std::move(chain);
    co_return platform::Status{};
  }

  asio::awaitable<void> pollPeers() {
    auto answer = co_await CallApi(kRequestLimit, "GET", monitor_ + "/peers");
    // A failed peer list is not reported as an error of the node; the previous list stays on the
    // screen.
    if (!answer.ok()) co_return;
    auto peers = DecodePeers(answer->Body);
    if (!peers.ok()) co_return;
    // Built afresh each round, so hosts no longer listed are forgotten. A fetch still running for
    // one of them holds its own share of the PeerHead.
    std::unordered_map<std::string, std::shared_ptr<PeerHead>> heads;
    // From here to the end of the loop this coroutine does not wait for the network, so no drawing
    // sees a half-filled list.
    model_.Peers.clear();
    for (auto& entry : *peers) {
      // A host listed twice gets one shared PeerHead, and so one fetch.
      auto& head = heads[entry.Host];
      if (!head) {
        auto known = peer_heads_.find(entry.Host);
        head = known != peer_heads_.end() ? known->second : std::make_shared<PeerHead>();
      }
      if (!IsUsableHost(entry.Host)) {
        head->Error = "not a host the view can ask";
      } else if (!head->Fetching) {
        // Set before the fetch starts, so that neither a second entry for the host nor the next
        // round starts another one. A fetch can make two requests and outlast several rounds.
        head->Fetching = true;
        asio::co_spawn(co_await asio::this_coro::executor,
                       fetchPeerHead(BaseUrl(entry.Host, vorneth_config::kMonitorPort), head),
                       asio::detached);
      }
      // The entry is moved from last, after its host has been used for the lookup and the request.
      model_.Peers.push_back({std::move(entry), head});
    }
    peer_heads_ = std::move(heads);
  }

  // Runs on its own, so that a slow peer holds back neither the node's rounds
  // nor the other peers.
  static asio::awaitable<void> fetchPeerHead(std::string base, std::shared_ptr<PeerHead> head) {
    auto answer = co_await CallApi(kRequestLimit, "GET", base + "/head");
    platform::Result<uint64_t> uuid =
        answer.ok() ? DecodeHead(answer->Body) : platform::Result<uint64_t>(answer.error());
    // The block is needed only for its height, so it is asked for only when the peer's head has
    // changed or none is known yet.
    if (uuid.ok() && (!head->Known || *uuid != head->UUID)) {
      auto block = co_await CallApi(kRequestLimit, "GET", fmt::format("{}/blocks/{}", base, *uuid));
      auto decoded = block.ok() ? DecodeBlock(block->Body)
                                : platform::Result<blockchain::Block>(block.error());
      if (decoded.ok()) {
        head->Known = true;
        head->UUID = decoded->UUID;
        head->Height = decoded->Height;
      } else {
        // Passes the failure of the second request on to the common line below. The head known
        // before stays in place.
        uuid = decoded.error();
      }
    }
    head->Error = uuid.ok() ? "" : uuid.error().message;
    head->Fetching = false;
  }

  WatchModel& model_;
  std::string monitor_;
  // The blocks of the last complete walk, by UUID.
  std::unordered_map<uint64_t, BlockInfo> cache_;
  std::unordered_map<std::string, std::shared_ptr<PeerHead>> peer_heads_;
};

// write may take only part of the text, so the rest is offered again. An interrupted call is
// repeated; on any other failure the rest of the text is dropped.
void writeAll(std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<size_t>(written));
  }
}

// Switches the terminal to the view (alternate screen, hidden cursor, keys
// without echo, each read as it is typed) and back when it goes away. Signals
// keep their keys (Ctrl-C still sends SIGINT).
class TerminalGuard {
 public:
  TerminalGuard() {
    // Fails when standard input is not a terminal. The view then runs without keys, and the
    // destructor has no settings to put back.
    if (::tcgetattr(STDIN_FILENO, &saved_) == 0) {
      keys_ = true;
      termios raw = saved_;
      raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
      // A read returns as soon as one byte is there, with no timeout.
      raw.c_cc[VMIN] = 1;
      raw.c_cc[VTIME] = 0;
      ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    writeAll("\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J");
  }
  ~TerminalGuard() {
    // Colours are reset and the cursor shown before leaving the alternate screen, so the shell
    // gets back a normal display.
    writeAll("\x1b[0m\x1b[?25h\x1b[?1049l");
    if (keys_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  // A copy would restore the terminal a second time when it goes away.
  TerminalGuard(const TerminalGuard&) = delete;
  TerminalGuard& operator=(const TerminalGuard&) = delete;

  // Whether standard input is a terminal whose keys the view can read.
  bool keys() const { return keys_; }

 private:
  termios saved_{};
  bool keys_ = false;
};

void drawScreen(const WatchModel& model) {
  winsize size{};
  // Used when standard output is not a terminal or reports a size of zero.
  int columns = 80, rows = 24;
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
    columns = size.ws_col;
    rows = size.ws_row;
  }
  auto lines = DrawWatch(model, platform::NowSeconds(), columns, rows);
  // The cursor goes home and the old frame is overwritten; clearing the screen first could make it
  // flicker.
  std::string frame = "\x1b[H";
  for (size_t i = 0; i < lines.size(); ++i) {
    // The colour is added after DrawWatch has cut the line, so the escape bytes do not count
    // towards its width.
    bool alert = i == 1 && !model.Error.empty();
    if (alert) frame += "\x1b[1;31m";
    frame += lines[i];
    if (alert) frame += "\x1b[0m";
    // Erases what a longer line of the previous frame left to the right.
    frame += "\x1b[K";
    // A line feed after the last row would scroll the screen up by one.
    if (i + 1 < lines.size()) frame += "\r\n";
  }
  writeAll(frame);
}

asio::awaitable<void> pollLoop(Poller& poller, const WatchModel& model) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Set before the round, so its duration counts towards the second: after a round of 0.3 s the
    // wait is 0.7 s, and after one longer than a second the next round follows at once.
    timer.expires_after(kRefresh);
    co_await poller.Poll();
    drawScreen(model);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Redraws every second even while a round waits for a slow node, so the clock
// and the time since the last answer keep moving.
asio::awaitable<void> drawLoop(const WatchModel& model) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kRefresh);
    co_await timer.async_wait(asio::use_awaitable);
    drawScreen(model);
  }
}

// Ends quietly when standard input closes; the view goes on without keys.
asio::awaitable<void> keyLoop(asio::io_context& io) {
  // The descriptor object closes what it owns, so it gets a duplicate and standard input itself
  // stays open for restoring the terminal settings.
  asio::posix::stream_descriptor input(io, ::dup(STDIN_FILENO));
  char key = 0;
  for (;;) {
    auto [error, read] = co_await input.async_read_some(asio::buffer(&key, 1), platform::kNoThrow);
    if (error) co_return;
    // Stopping the io_context makes run() return in RunWatch, which then ends the view.
    if (key == 'q' || key == 'Q') io.stop();
  }
}

asio::awaitable<void> resizeLoop(const WatchModel& model) {
  asio::signal_set resized(co_await asio::this_coro::executor, SIGWINCH);
  for (;;) {
    co_await resized.async_wait(asio::use_awaitable);
    drawScreen(model);
  }
}

}  // namespace

int RunWatch(const std::string& node) {
  asio::io_context io;
  WatchModel model;
  model.Node = node;
  Poller poller(model, node);
  std::exception_ptr failure;
  // Called when one of the loops ends. keyLoop may return normally, which changes nothing; an
  // exception from any of them ends the whole view and is kept for the message below.
  auto onEnd = [&](std::exception_ptr error) {
    if (!error) return;
    failure = error;
    io.stop();
  };
  // Registered before the terminal is switched, so these signals end the view through run() and
  // the guard's destructor instead of killing the process with the terminal still altered.
  asio::signal_set stop(io, SIGINT, SIGTERM, SIGHUP);
  stop.async_wait([&](auto, int) { io.stop(); });
  {
    // The inner scope restores the terminal before a failure is printed; the message would
    // otherwise go to the alternate screen and vanish with it.
    TerminalGuard terminal;
    asio::co_spawn(io, pollLoop(poller, model), onEnd);
    asio::co_spawn(io, drawLoop(model), onEnd);
    asio::co_spawn(io, resizeLoop(model), onEnd);
    if (terminal.keys()) asio::co_spawn(io, keyLoop(io), onEnd);
    // The polling and drawing loops never finish by themselves, so this returns once something
    // stops the io_context.
    io.run();
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      fmt::print(stderr, "vorneth-cli watch: {}\n", e.what());
    }
    return kExitFailed;
  }
  // Quitting by key and ending by signal both count as success, even if the node never answered.
  return kExitOk;
}

}  // namespace cli
