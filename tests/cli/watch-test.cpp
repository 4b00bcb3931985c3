// vorneth-cli watch in a real terminal: a tmux server of the test's own (its own
// socket) runs a shell, the test types into it and reads the screen back. The
// node is the real binary; each test gives it a network of its own.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

#include "tests/support/node-process.hpp"
#include "tests/support/private-network.hpp"
#include "tests/support/run-program.hpp"
#include "tests/support/temp-dir.hpp"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing_support::NodeProcess;
using testing_support::ProgramRun;
using testing_support::RunProgram;
using testing_support::TempDir;

bool HaveTmux() { return RunProgram({"tmux", "-V"}).ExitStatus == 0; }

// A tmux server on a socket in `dir` with one 100x45 window running sh.
class Tmux {
 public:
  explicit Tmux(const TempDir& dir) : socket_(dir / "tmux.sock") {
    Run({"new-session", "-d", "-x", "100", "-y", "45", "sh"});
  }
  ~Tmux() { Run({"kill-server"}); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  ProgramRun Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-f", "/dev/null", "-S", socket_});
    return RunProgram(std::move(args));
  }
  void Type(const std::string& line) { Run({"send-keys", "-l", line + "\n"}); }
  std::string Screen() { return Run({"capture-pane", "-p"}).Out; }
  std::string Show(const std::string& format) {
    std::string text = Run({"display-message", "-p", format}).Out;
    if (text.ends_with('\n')) text.pop_back();
    return text;
  }

  // Waits until `accept` takes the screen; returns the last screen read.
  template <class Accept>
  std::string WaitForScreen(Accept accept, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string screen;
    do {
      screen = Screen();
      if (accept(screen)) break;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return screen;
  }

 private:
  std::string socket_;
};

// What a frame of the view says, -1 where the screen does not say it.
struct Frame {
  long height = -1;
  long intervals = -1;  // the count of charted intervals
  long bars = 0;        // the chart's columns with at least one cell
};

Frame Read(const std::string& screen) {
  Frame frame;
  std::smatch match;
  if (std::regex_search(screen, match, std::regex(R"(Head +height (\d+) )")))
    frame.height = std::stol(match[1]);
  if (std::regex_search(screen, match, std::regex(R"(Block intervals, oldest left: (\d+) of 60)")))
    frame.intervals = std::stol(match[1]);
  // The bottom chart row, just above the axis, has a cell for every interval.
  if (std::regex_search(screen, match, std::regex(R"(\n +\|([#^ ]*)\n +0\.0 s \+-+)")))
    frame.bars = static_cast<long>(std::count(match[1].first, match[1].second, '#'));
  return frame;
}

std::string WaitForHead(NodeProcess& node) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    auto head = RunProgram({VORNETH_CLI_BINARY, "--json", "head"});
    if (head.ExitStatus == 0) return head.Out;
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "the node's monitor API never answered\n" << node.Log();
  return "";
}

// Starts the view in the window's shell; its process id lands in `pid_file`.
void StartWatch(Tmux& tmux, const std::string& pid_file) {
  tmux.Type("sh -c 'echo $$ > " + pid_file + "; exec " + VORNETH_CLI_BINARY + " watch'");
}

pid_t PidFrom(const std::string& pid_file) {
  std::ifstream in(pid_file);
  pid_t pid = -1;
  in >> pid;
  return pid;
}

// The shell is back on the main screen with a visible cursor, and its terminal
// reads lines with echo again.
void ExpectTerminalRestored(Tmux& tmux, const TempDir& dir) {
  for (int attempt = 0; attempt < 100 && tmux.Show("#{alternate_on}") != "0"; ++attempt)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(tmux.Show("#{alternate_on}"), "0");
  EXPECT_EQ(tmux.Show("#{cursor_flag}"), "1");
  std::string modes = dir / "stty.txt";
  std::remove(modes.c_str());
  tmux.Type("stty -a > " + modes);
  std::string text;
  for (int attempt = 0; attempt < 100 && text.find("icanon") == std::string::npos; ++attempt) {
    std::this_thread::sleep_for(50ms);
    std::ifstream in(modes);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_THAT(text, HasSubstr(" icanon"));
  EXPECT_THAT(text, Not(HasSubstr("-icanon")));
  EXPECT_THAT(text, HasSubstr(" echo "));
}

TEST(WatchTest, HeightRisesAndChartFillsUntilQ) {
  if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed (scripts/install-deps installs it)";
  // The node, tmux and the view share a network of this thread's own, which
  // outlives a restart of the node.
  testing_support::PrivateNetwork network;
  if (!network.Ok()) GTEST_SKIP() << "needs a network of its own: " << network.Error();
  auto inside = network.Enter();
  TempDir dir;
  NodeProcess node(dir.path(), "node.log", NodeProcess::Network::kCallers);
  ASSERT_NE(WaitForHead(node), "");
  ASSERT_EQ(RunProgram({VORNETH_CLI_BINARY, "peers", "add", "localhost"}).ExitStatus, 0);

  Tmux tmux(dir);
  StartWatch(tmux, dir / "watch.pid");
  std::string first_screen =
      tmux.WaitForScreen([](const std::string& s) { return Read(s).height >= 2; }, 20s);
  Frame first = Read(first_screen);
  ASSERT_GE(first.height, 2) << first_screen;
  std::string later_screen = tmux.WaitForScreen(
      [&](const std::string& s) { return Read(s).height >= first.height + 3; }, 30s);
  Frame later = Read(later_screen);

  EXPECT_GE(later.height, first.height + 3) << later_screen;
  EXPECT_GT(later.intervals, first.intervals) << first_screen << later_screen;
  EXPECT_EQ(later.bars, later.intervals) << later_screen;
  EXPECT_GT(later.bars, first.bars) << first_screen << later_screen;
  EXPECT_THAT(later_screen, HasSubstr("Blocks in the last minute: "));
  // The node lists itself under "localhost"; the view asks it for its head.
  EXPECT_TRUE(
      std::regex_search(later_screen, std::regex(R"(\n  localhost +yes +(yes|no) +\d+ +\d+)")))
      << later_screen;
  EXPECT_TRUE(
      std::regex_search(later_screen, std::regex(R"(\n  \d+ +\d+ +\S+-\d+ +\d+\.\d s +\d+)")))
      << later_screen;

  tmux.Run({"send-keys", "q"});
  ExpectTerminalRestored(tmux, dir);
}

TEST(WatchTest, RidesOutANodeRestartAndRestoresTheTerminalOnSignals) {
  if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed (scripts/install-deps installs it)";
  // The node, tmux and the view share a network of this thread's own, which
  // outlives a restart of the node.
  testing_support::PrivateNetwork network;
  if (!network.Ok()) GTEST_SKIP() << "needs a network of its own: " << network.Error();
  auto inside = network.Enter();
  TempDir dir;
  auto node = std::make_unique<NodeProcess>(dir.path(), "node.log", NodeProcess::Network::kCallers);
  ASSERT_NE(WaitForHead(*node), "");

  Tmux tmux(dir);
  StartWatch(tmux, dir / "watch.pid");
  Frame before =
      Read(tmux.WaitForScreen([](const std::string& s) { return Read(s).height >= 1; }, 20s));
  ASSERT_GE(before.height, 1);

  node->Signal(SIGTERM);
  ASSERT_EQ(node->WaitForExit(30s), 0);
  std::string away = tmux.WaitForScreen(
      [](const std::string& s) { return s.find("NO ANSWER since") != std::string::npos; }, 10s);
  EXPECT_THAT(away, HasSubstr("): dial tcp localhost:56780: Connection refused\n")) << away;
  EXPECT_GE(Read(away).height, before.height) << "the last head stays on the screen\n" << away;

  // The node comes back with the chain from its backup file and mines on.
  node = std::make_unique<NodeProcess>(dir.path(), "node2.log", NodeProcess::Network::kCallers);
  long stored = Read(away).height;
  std::string back = tmux.WaitForScreen(
      [&](const std::string& s) {
        return s.find("NO ANSWER") == std::string::npos && Read(s).height > stored;
      },
      30s);
  EXPECT_THAT(back, Not(HasSubstr("NO ANSWER"))) << back;
  EXPECT_GT(Read(back).height, stored) << back;

  pid_t watch = PidFrom(dir / "watch.pid");
  ASSERT_GT(watch, 0);
  ::kill(watch, SIGTERM);
  ExpectTerminalRestored(tmux, dir);

  // Ctrl-C in the terminal (SIGINT) ends it the same way.
  StartWatch(tmux, dir / "watch.pid");
  tmux.WaitForScreen([](const std::string& s) { return Read(s).height >= 1; }, 20s);
  tmux.Run({"send-keys", "C-c"});
  ExpectTerminalRestored(tmux, dir);
}

}  // namespace
