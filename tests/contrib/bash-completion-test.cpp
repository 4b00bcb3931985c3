// The bash completion of vorneth-cli in contrib/, loaded after Debian's
// bash-completion as an interactive shell loads it, and driven as bash drives
// it on a Tab: the words of the line in COMP_WORDS, the function that the file
// registers for vorneth-cli called, COMPREPLY read. Host names come from a
// stand-in for a node's monitor API in a network of the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/http-server.hpp"
#include "tests/support/private-network.hpp"
#include "tests/support/run-program.hpp"
#include "tests/support/temp-dir.hpp"
#include "vorneth_config/endpoints.hpp"

namespace {

using testing_support::RunProgram;
using testing_support::TempDir;

constexpr const char* kBashCompletion = "/usr/share/bash-completion/bash_completion";

// Arguments: the completion file, the directory to work in, then the lines
// (up to the cursor). Prints the candidates of each line on a line of its own.
// Bash splits a line into COMP_WORDS at blanks and makes every run of = or :
// a word of its own.
constexpr const char* kDriver = R"sh(
. /usr/share/bash-completion/bash_completion
. "$1" || exit 1
cd "$2" || exit 1
shift 2
function=$(complete -p vorneth-cli | sed -n 's/.* -F \([^ ]*\) .*/\1/p')
[[ $function ]] || { echo "no completion registered for vorneth-cli" >&2; exit 1; }
for line in "$@"; do
  COMP_LINE=$line
  COMP_POINT=${#line}
  read -ra COMP_WORDS <<<"$(sed -E 's/([=:]+)/ \1 /g' <<<"$line")"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  "$function" vorneth-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  echo "${COMPREPLY[*]}"
done
)sh";

struct Completion {
  std::string line;
  std::string candidates;  // as bash would list them, blank-separated
};

// The candidates for each of `lines`, completed in one shell whose PATH finds
// the vorneth-cli just built.
std::vector<std::string> Complete(const std::vector<std::string>& lines,
                                  const std::string& work_dir) {
  std::string cli_dir = std::filesystem::path(VORNETH_CLI_BINARY).parent_path();
  std::vector<std::string> args = {
      "env",
      "PATH=" + cli_dir + ":/usr/bin:/bin",
      "bash",
      "-c",
      kDriver,
      "bash",
      std::string(VORNETH_SOURCE_DIR) + "/contrib/bash-completion/vorneth-cli",
      work_dir};
  args.insert(args.end(), lines.begin(), lines.end());
  auto run = RunProgram(args);
  EXPECT_EQ(run.ExitStatus, 0) << run.Err;
  std::vector<std::string> candidates;
  std::istringstream out(run.Out);
  for (std::string line; std::getline(out, line);) candidates.push_back(line);
  EXPECT_EQ(candidates.size(), lines.size()) << run.Out << run.Err;
  candidates.resize(lines.size());
  return candidates;
}

void ExpectCompletions(const std::vector<Completion>& cases, const std::string& work_dir) {
  std::vector<std::string> lines;
  for (const auto& c : cases) lines.push_back(c.line);
  auto candidates = Complete(lines, work_dir);
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(candidates[i], cases[i].candidates) << "line: \"" << cases[i].line << "\"";
}

bool BashCompletionInstalled() { return std::filesystem::exists(kBashCompletion); }

// The help texts of vorneth-cli: the first words of its commands, in order,
// and every option they name.
struct CliWords {
  std::vector<std::string> commands;
  std::set<std::string> options;
};

CliWords WordsOfTheHelp() {
  CliWords words;
  auto overview = RunProgram({VORNETH_CLI_BINARY, "--help"});
  std::string text = overview.Out;
  std::regex command_line("\n  ([a-z][a-z-]*)[ A-Z]");
  for (std::sregex_iterator it(text.begin(), text.end(), command_line), end; it != end; ++it) {
    std::string first = (*it)[1];
    if (std::find(words.commands.begin(), words.commands.end(), first) == words.commands.end())
      words.commands.push_back(first);
  }
  for (const auto& command : words.commands)
    text += RunProgram({VORNETH_CLI_BINARY, command, "--help"}).Out;
  std::regex option("--[a-z][a-z-]*");
  for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it)
    words.options.insert(it->str());
  return words;
}

TEST(BashCompletionTest, CommandsWordsOptionsAndFiles) {
  if (!BashCompletionInstalled())
    GTEST_SKIP() << kBashCompletion
                 << " is missing (scripts/install-deps installs bash-completion)";
  CliWords help = WordsOfTheHelp();
  ASSERT_GE(help.commands.size(), 8u);
  std::string every_command;
  for (const auto& command : help.commands)
    every_command += (every_command.empty() ? "" : " ") + command;

  TempDir dir;
  for (const char* name : {"backup.db", "backup-old.db", "notes.txt"}) std::ofstream(dir / name);
  ExpectCompletions(
      {
          {"vorneth-cli ", every_command},
          {"vorneth-cli s", "submit"},
          {"vorneth-cli f", "forget-vanished"},
          {"vorneth-cli peers ", "add remove"},
          {"vorneth-cli --json peers r", "remove"},
          {"vorneth-cli backup ", "check"},
          {"vorneth-cli backup check " + dir.path().string() + "/b",
           dir.path().string() + "/backup-old.db " + dir.path().string() + "/backup.db"},
          {"vorneth-cli submit 1 2 x --c", "--confirm"},
          {"vorneth-cli submit 1 2 x --n", "--node --no-quorum"},
          {"vorneth-cli head --j", "--json"},
          {"vorneth-cli txs 7 ", ""},
          // After "--" every word is a command word or an argument.
          {"vorneth-cli -- --", ""},
      },
      dir.path());

  // Every option that the help names is offered.
  std::string offered = Complete({"vorneth-cli --"}, dir.path())[0] + " ";
  for (const auto& option : help.options) EXPECT_THAT(offered, testing::HasSubstr(option + " "));
}

// A stand-in for a node's monitor API that answers GET /peers with `peers`
// (JSON) and records the Host header of each request.
class FakeMonitor {
 public:
  explicit FakeMonitor(std::string peers) : peers_(std::move(peers)) {
    auto router = std::make_shared<platform::HttpRouter>();
    router->Handle("/peers", platform::GetOnly([this](const platform::HttpRequest& request,
                                                      platform::HttpResponse& response) {
                     std::lock_guard lock(mutex_);
                     hosts_.emplace_back(request.Header("Host"));
                     response.Body = peers_;
                     platform::JsonAnswer(response);
                   }));
    platform::StartHttpServer(
        io_, vorneth_config::kMonitorPort, router,
        [](const platform::Error& error) { ADD_FAILURE() << "fake monitor: " << error.message; });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeMonitor() {
    io_.stop();
    thread_.join();
  }

  std::vector<std::string> hosts() {
    std::lock_guard lock(mutex_);
    return hosts_;
  }

 private:
  boost::asio::io_context io_;
  std::thread thread_;
  std::mutex mutex_;
  std::string peers_;
  std::vector<std::string> hosts_;
};

TEST(BashCompletionTest, HostsAreTheNodesPeers) {
  if (!BashCompletionInstalled())
    GTEST_SKIP() << kBashCompletion
                 << " is missing (scripts/install-deps installs bash-completion)";
  testing_support::PrivateNetwork network;
  if (!network.Ok()) GTEST_SKIP() << "needs a network of its own: " << network.Error();
  auto inside = network.Enter();
  TempDir dir;
  {
    // A name that a shell would run if it reached compgen's word list.
    FakeMonitor monitor(
        R"([{"Host":"node2","AdministratorSpecified":false,"Reachable":true},)"
        R"({"Host":"10.77.0.3","AdministratorSpecified":true,"Reachable":true},)"
        R"({"Host":"fe80::1","AdministratorSpecified":false,"Reachable":true},)"
        R"json({"Host":"$(id>pwned)","AdministratorSpecified":false,"Reachable":true},)json"
        R"({"Host":"gone.example","AdministratorSpecified":true,"Reachable":false}])");
    ExpectCompletions(
        {
            {"vorneth-cli --node ", "node2 10.77.0.3 fe80::1"},
            {"vorneth-cli --node n", "node2"},
            {"vorneth-cli --node=1", "10.77.0.3"},
            {"vorneth-cli --node fe", "fe80::1"},
            {"vorneth-cli peers add ", "node2 10.77.0.3 fe80::1"},
            {"vorneth-cli --node 127.0.0.5 peers remove ", "10.77.0.3 gone.example"},
            {"vorneth-cli --node=127.0.0.6 peers add --json n", "node2"},
            {"vorneth-cli peers remove 10.77.0.3 ", ""},
        },
        dir.path());
    EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
    // The node asked is the one the line names, else localhost.
    EXPECT_THAT(monitor.hosts(),
                testing::ElementsAre("localhost:56780", "localhost:56780", "localhost:56780",
                                     "localhost:56780", "localhost:56780", "127.0.0.5:56780",
                                     "127.0.0.6:56780"));
  }
  // No node: no names.
  ExpectCompletions({{"vorneth-cli --node ", ""}, {"vorneth-cli peers remove ", ""}}, dir.path());
}

}  // namespace
