// vorneth-cli as an operator runs it: against the real node binary, against no
// node, and (for submit) against a stand-in for the user service. The node runs
// in a network of the suite's own, so it meets no other test's ports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <ctime>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "platform/http-client.hpp"
#include "platform/http-server.hpp"
#include "tests/support/node-process.hpp"
#include "tests/support/private-network.hpp"
#include "tests/support/run-program.hpp"
#include "tests/support/temp-dir.hpp"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::StartsWith;
using testing_support::NodeProcess;
using testing_support::ProgramRun;
using testing_support::TempDir;

// Takes the arguments without the program, which is put in front here. RunProgram gives back the
// exit status and both outputs, so the command has finished when this returns.
ProgramRun Cli(std::vector<std::string> args) {
  args.insert(args.begin(), VORNETH_CLI_BINARY);
  return testing_support::RunProgram(std::move(args));
}

// Names the failing command line in test messages. The quotes make empty arguments visible: submit
// with empty data shows as 'submit' '6' '0' ''. Quotes inside an argument are not escaped, so this
// is for reading and not for a shell.
std::string Quoted(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& arg : args) text += " '" + arg + "'";
  return text;
}

// Status of a POST to the node's monitor API, -1 when it did not answer.
int PostToMonitor(const std::string& path, const std::string& body) {
  // A loop of its own turns the asynchronous call into a blocking one: run() returns once the
  // single coroutine has ended.
  boost::asio::io_context io;
  int status = -1;
  // The lambda captures nothing and takes the strings by value, so they live in the coroutine's
  // frame and not in a lambda object or a caller's temporary. The status may be a reference
  // because the variable outlives io.run().
  auto post = [](std::string url, std::string body, int& status) -> boost::asio::awaitable<void> {
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
    auto response =
        co_await platform::HttpCall("POST", url, std::chrono::seconds(10), body, headers);
    // Without an answer the status keeps its initial -1, which no HTTP status can be mistaken for.
    if (response.ok()) status = response->Status;
  };
  boost::asio::co_spawn(io, post("http://127.0.0.1:56780" + path, body, status),
                        boost::asio::detached);
  io.run();
  return status;
}

// One node for the whole suite; it mines about a block a second on its own. The
// suite's thread works in a network of its own, which the node and every
// command started from the thread share.
class CliNodeTest : public testing::Test {
 protected:
  // The order matters: the thread must be inside the network before the node starts, because the
  // node takes the network of its caller. Without a network the function returns early, the other
  // pointers stay null, and SetUp skips the tests.
  static void SetUpTestSuite() {
    network_ = new testing_support::PrivateNetwork;
    if (!network_->Ok()) return;
    inside_ = new testing_support::PrivateNetwork::Inside(network_->Enter());
    dir_ = new TempDir;
    node_ = new NodeProcess(dir_->path(), "node.log", NodeProcess::Network::kCallers);
    // The node needs a moment before its API answers. Up to 200 tries with pauses of 50 ms give it
    // at least ten seconds; if it still does not answer, the tests run anyway and fail on their
    // own expectations.
    for (int attempt = 0; attempt < 200 && Cli({"head"}).ExitStatus != 0; ++attempt)
      std::this_thread::sleep_for(50ms);
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the node goes before the directory it works in, and the thread
    // leaves the network before the network goes. After an early return from the setup these are
    // null pointers, which delete ignores.
    delete node_;
    delete dir_;
    delete inside_;
    delete network_;
  }
  void SetUp() override {
    // The setup of the suite cannot skip the tests itself, so each test asks here; a skip in SetUp
    // keeps the test's body from running.
    if (!network_->Ok()) GTEST_SKIP() << "needs a network of its own: " << network_->Error();
  }

  // Static, because GoogleTest makes a new fixture object for each test while the node and its
  // network have to last for the whole suite.
  static testing_support::PrivateNetwork* network_;
  static testing_support::PrivateNetwork::Inside* inside_;
  static TempDir* dir_;
  static NodeProcess* node_;
};
testing_support::PrivateNetwork* CliNodeTest::network_ = nullptr;
testing_support::PrivateNetwork::Inside* CliNodeTest::inside_ = nullptr;
TempDir* CliNodeTest::dir_ = nullptr;
NodeProcess* CliNodeTest::node_ = nullptr;

TEST_F(CliNodeTest, HeadAndBlockShowTheChain) {
  auto head = Cli({"head"});
  EXPECT_EQ(head.ExitStatus, 0) << head.Err;
  // MatchesRegex has to match the complete output, so an additional or missing line fails here,
  // not just a malformed one.
  EXPECT_THAT(head.Out, MatchesRegex("Height +[0-9]+\n"
                                     "UUID +[0-9]+\n"
                                     "Parent UUID +[0-9]+\n"
                                     "Miner +[^ \n]+-[0-9]+\n"
                                     "Time +[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}\\.[0-9]{3}\n"
                                     "Transactions +[0-9]+\n"));

  auto json_head = Cli({"--json", "head"});
  ASSERT_EQ(json_head.ExitStatus, 0) << json_head.Err;
  ASSERT_THAT(json_head.Out, MatchesRegex("[0-9]+\n"));
  // The JSON form of head is a bare UUID and a newline, which is cut off. The UUID is kept for the
  // steps below because the node goes on mining: asking for the head again could give another
  // block.
  std::string uuid = json_head.Out.substr(0, json_head.Out.size() - 1);

  auto block = Cli({"block", uuid});
  EXPECT_EQ(block.ExitStatus, 0) << block.Err;
  // The newlines around the text tie it to a complete line, so neither the "Parent UUID" line nor
  // a longer number can match by accident.
  EXPECT_THAT(block.Out, HasSubstr("\nUUID          " + uuid + "\n"));

  // The option comes after the command here and before it above; both places have to work.
  auto json_block = Cli({"block", uuid, "--json"});
  EXPECT_EQ(json_block.ExitStatus, 0) << json_block.Err;
  // The pattern ends after ParentUUID, so it fits a block without transactions; one that holds
  // some has a further "Transactions" field, which a later test searches for.
  EXPECT_THAT(json_block.Out, MatchesRegex("\\{\"Timestamp\":[0-9.e+]+,\"MinerAddress\":\"[^\"]+\","
                                           "\"UUID\":" +
                                           uuid + ",\"Height\":[0-9]+,\"ParentUUID\":[0-9]+\\}\n"));
}

TEST_F(CliNodeTest, TransactionsShowInOwnersTxsAndTheirBlock) {
  // Data with markup and a terminal escape: the JSON keeps the API's escapes,
  // the tables show the escape as text.
  ASSERT_EQ(
      PostToMonitor("/transactions", R"({"OwnerID":7,"Nonce":0,"Data":"pay <bob>\u001b[31m"})"),
      201);
  // Declared outside the loop so that the expectations below look at the last answer, whether or
  // not the transaction turned up.
  ProgramRun txs;
  // The transaction shows once a block containing it has been mined. Until then the command
  // answers with a sentence instead of a table, so the loop waits for the table's heading, about
  // 15 seconds at most.
  for (int attempt = 0; attempt < 150; ++attempt) {
    txs = Cli({"txs", "7"});
    if (txs.Out.starts_with("NONCE")) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(txs.ExitStatus, 0) << txs.Err;
  // A single digit is enough for the confirmations because the table is read as soon as it
  // appears, with about one new block a second. In the pattern four backslashes match one in the
  // output: the escape arrives as the four characters \x1b.
  EXPECT_THAT(txs.Out, MatchesRegex("NONCE  CONFIRMATIONS  DATA\n"
                                    "0      [0-9] +pay <bob>\\\\x1b\\[31m\n"));

  auto json_txs = Cli({"--json", "txs", "7"});
  EXPECT_EQ(json_txs.ExitStatus, 0) << json_txs.Err;
  EXPECT_THAT(
      json_txs.Out,
      MatchesRegex(
          "\\[\\{\"Tx\":\\{\"OwnerID\":7,\"Nonce\":0,\"Data\":\"pay "
          "\\\\u003cbob\\\\u003e\\\\u001b\\[31m\"\\},\"ConfirmationScore\":[0-9]+\\}\\]\n"));

  // The pattern allows exactly one owner. A test that posts a transaction of another owner to this
  // shared node would break it if it ran first.
  auto owners = Cli({"owners"});
  EXPECT_EQ(owners.ExitStatus, 0) << owners.Err;
  EXPECT_THAT(owners.Out, MatchesRegex("OWNER  CONFIRMATIONS\n7      [0-9]+\n"));
  EXPECT_THAT(Cli({"owners", "--json"}).Out,
              MatchesRegex("\\[\\{\"OwnerID\":7,\"ConfirmationScore\":[0-9]+\\}\\]\n"));

  // An owner without transactions is no error: the status is 0 and a sentence stands in for the
  // table. The JSON form is null and not an empty list, so a script has to expect both shapes.
  auto none = Cli({"txs", "8"});
  EXPECT_EQ(none.ExitStatus, 0) << none.Err;
  EXPECT_EQ(none.Out, "no transactions of owner 8 in the chain\n");
  EXPECT_EQ(Cli({"--json", "txs", "8"}).Out, "null\n");

  // The block that holds it, found by walking down from the head.
  std::string uuid = Cli({"--json", "head"}).Out;
  // Drops the newline that follows the UUID.
  uuid.pop_back();
  std::string found;
  // The block need not be the head any more, since mining went on in the meantime. A hundred steps
  // bound the walk in case no block holds the transaction.
  for (int depth = 0; depth < 100 && found.empty(); ++depth) {
    std::string json = Cli({"--json", "block", uuid}).Out;
    std::smatch parent;
    // The match refers to the text in json, which therefore has to be a named string that lives as
    // long as the match.
    ASSERT_TRUE(std::regex_search(json, parent, std::regex(R"("ParentUUID":([0-9]+))"))) << json;
    // The current UUID has to be noted before the next line replaces it with the parent's. A found
    // block also ends the loop through its condition.
    if (json.find("\"Transactions\"") != std::string::npos) found = uuid;
    uuid = parent[1];
  }
  ASSERT_FALSE(found.empty());
  auto block = Cli({"block", found});
  EXPECT_EQ(block.ExitStatus, 0) << block.Err;
  // The count of 1 holds because this is the one transaction the suite posts to the node.
  EXPECT_THAT(block.Out, HasSubstr("Transactions  1\n\n"
                                   "OWNER  NONCE  DATA\n"
                                   "7      0      pay <bob>\\x1b[31m\n"));
}

TEST_F(CliNodeTest, PeersAddListRemove) {
  // Needs a node without peers at the start, and the removal at the end leaves it that way again,
  // since the other tests use the same node.
  EXPECT_EQ(Cli({"peers"}).Out, "no peers\n");
  EXPECT_EQ(Cli({"--json", "peers"}).Out, "null\n");

  auto added = Cli({"peers", "add", "localhost"});
  EXPECT_EQ(added.ExitStatus, 0) << added.Err;
  // Just the beginning of the line is fixed; what follows the host may change without breaking
  // this test.
  EXPECT_THAT(added.Out, StartsWith("added localhost"));

  // Reachable only once a discovery pass has tested it.
  EXPECT_THAT(Cli({"peers"}).Out, MatchesRegex("HOST       ADMINISTRATOR-SPECIFIED  REACHABLE\n"
                                               "localhost  yes                      (yes|no)\n"));
  // The same entry as JSON. Reachable may be either value here too, because the test does not wait
  // for a discovery pass.
  EXPECT_THAT(Cli({"peers", "--json"}).Out,
              MatchesRegex("\\[\\{\"Host\":\"localhost\",\"AdministratorSpecified\":true,"
                           "\"Reachable\":(true|false)\\}\\]\n"));

  auto removed = Cli({"peers", "remove", "localhost"});
  EXPECT_EQ(removed.ExitStatus, 0) << removed.Err;
  EXPECT_EQ(removed.Out, "removed localhost\n");
  // The removal is confirmed by a new listing and not just by the command's own message.
  EXPECT_EQ(Cli({"peers"}).Out, "no peers\n");
}

TEST_F(CliNodeTest, ErrorAnswerGoesToStandardErrorWithStatusOne) {
  // The same unknown block in three spellings: plain, with --json, and with leading zeros, which
  // are accepted in a number.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"block", "12345"}, {"--json", "block", "12345"}, {"block", "0000000000000012345"}}) {
    auto run = Cli(args);
    EXPECT_EQ(run.ExitStatus, 1) << Quoted(args);
    // Nothing may reach standard output, not even with --json, so a script that reads it does not
    // take an error for a result.
    EXPECT_EQ(run.Out, "") << Quoted(args);
    EXPECT_EQ(run.Err, "404 page not found\n") << Quoted(args);
  }
}

// The node's own routes, whatever its membership holds by now.
TEST_F(CliNodeTest, MembersAndForgetVanishedReachTheNode) {
  auto forgot = Cli({"forget-vanished"});
  EXPECT_EQ(forgot.ExitStatus, 0) << forgot.Err;
  // The number depends on what the node has met so far, so the pattern takes any count, and the
  // optional "s" covers the singular.
  EXPECT_THAT(forgot.Out, MatchesRegex("forgot [0-9]+ vanished members?\n"));
  auto members = Cli({"--json", "members"});
  EXPECT_EQ(members.ExitStatus, 0) << members.Err;
  EXPECT_THAT(members.Out, MatchesRegex("\\[.*\\]\n"));
}

// Uses no fixture: it relies on nothing listening on ports 56780 and 56784 of the network it runs
// in, so that connections are refused at once.
TEST(CliTest, NodeNotRunningFailsEveryCommand) {
  // One text for the whole list, because these commands all talk to the monitor API's port. The
  // message ends with the system's reason.
  const std::string refused = "no answer: dial tcp localhost:56780: Connection refused\n";
  for (const auto& args : std::vector<std::vector<std::string>>{{"head"},
                                                                {"--json", "head"},
                                                                {"block", "1"},
                                                                {"peers"},
                                                                {"peers", "add", "h"},
                                                                {"peers", "remove", "h"},
                                                                {"members"},
                                                                {"forget-vanished"},
                                                                {"owners"},
                                                                {"txs", "1"}}) {
    auto run = Cli(args);
    EXPECT_EQ(run.ExitStatus, 1) << Quoted(args);
    EXPECT_EQ(run.Out, "") << Quoted(args);
    EXPECT_EQ(run.Err, refused) << Quoted(args);
  }
  // Submit is tested apart from the rest because it goes to the user service, so the refused port
  // is 56784 instead of 56780.
  auto submit = Cli({"submit", "1", "0", "x"});
  EXPECT_EQ(submit.ExitStatus, 1);
  EXPECT_EQ(submit.Err, "no answer: dial tcp localhost:56784: Connection refused\n");
}

TEST(CliTest, UnusableCommandLinesExitWithStatusTwo) {
  // error is the middle of the message; the prefix and the hint about --help are added in the
  // loop.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The two large numbers are the first ones out of range: 18446744073709551616 is 2^64 and
  // 4294967296 is 2^32. A "-1" in place of OWNER is read as an option, but after --confirm it is
  // taken as that option's value and then refused as a number. The host with a terminal escape
  // must come back with the escape written out, so that an error message cannot drive the
  // terminal.
  for (const auto& c : std::vector<Case>{
           {{}, "no command given"},
           {{"frob"}, "unknown command \"frob\""},
           {{"block"}, "usage: vorneth-cli [--node HOST] [--json] block UUID"},
           {{"peers", "add"}, "usage: vorneth-cli [--node HOST] [--json] peers add HOST"},
           {{"peers", "list"}, "usage: vorneth-cli [--node HOST] [--json] peers"},
           {{"block", "12a"}, "UUID must be a decimal number below 2^64, not \"12a\""},
           {{"block", "18446744073709551616"},
            "UUID must be a decimal number below 2^64, not \"18446744073709551616\""},
           {{"txs", "4294967296"}, "OWNER must be a decimal number below 2^32, not \"4294967296\""},
           {{"txs", "-1"}, "unknown option -1"},
           {{"submit", "1", "2"},
            "usage: vorneth-cli [--node HOST] [--json] submit OWNER NONCE DATA [--confirm N] "
            "[--no-quorum]"},
           {{"submit", "1", "2", "x", "--confirm", "-1"},
            "--confirm needs a number of blocks, not \"-1\""},
           {{"head", "--confirm=2"}, "--confirm belongs to submit"},
           {{"members", "--no-quorum"}, "--no-quorum belongs to submit"},
           {{"forget-vanished", "all"},
            "usage: vorneth-cli [--node HOST] [--json] forget-vanished"},
           {{"head", "--node"}, "--node needs a value"},
           {{"--node", "a/b", "head"}, "\"a/b\" is not a usable host"},
           {{"peers", "remove", "../x"}, "\"../x\" is not a usable host"},
           {{"peers", "add", "a\x1b[2J"}, "\"a\\x1b[2J\" is not a usable host"},
           {{"watch", "--json"}, "watch has no --json form"},
       }) {
    auto run = Cli(c.args);
    EXPECT_EQ(run.ExitStatus, 2) << Quoted(c.args);
    EXPECT_EQ(run.Out, "") << Quoted(c.args);
    EXPECT_EQ(run.Err, "vorneth-cli: " + c.error + "\n(vorneth-cli --help lists the commands)\n")
        << Quoted(c.args);
  }
}

TEST(CliTest, HelpForEveryCommand) {
  auto overview = Cli({"--help"});
  EXPECT_EQ(overview.ExitStatus, 0);
  // The newline and two spaces put in front of each entry require it to open an indented line of
  // the overview; a mention in running text is not enough.
  for (const auto& command :
       {"head ", "block UUID ", "peers ", "peers add HOST ", "peers remove HOST ", "members ",
        "forget-vanished ", "owners ", "txs OWNER ", "submit OWNER NONCE DATA ", "watch "}) {
    EXPECT_THAT(overview.Out, HasSubstr("\n  " + std::string(command))) << command;
  }
  struct Case {
    std::vector<std::string> args;
    std::string usage;
  };
  // Help takes precedence over missing arguments: "submit 1 --help" lacks NONCE and DATA and still
  // exits with 0. Some usages end in a newline to fix the end of the line, so the help for peers
  // cannot pass by printing "peers add HOST".
  for (const auto& c : std::vector<Case>{
           {{"head", "--help"}, "[--json] head"},
           {{"block", "-h"}, "[--json] block UUID"},
           {{"peers", "--help"}, "[--json] peers\n"},
           {{"peers", "add", "--help"}, "[--json] peers add HOST"},
           {{"--help", "peers", "remove"}, "[--json] peers remove HOST"},
           {{"owners", "--help"}, "[--json] owners"},
           {{"txs", "--help"}, "[--json] txs OWNER"},
           {{"members", "--help"}, "[--json] members\n"},
           {{"forget-vanished", "--help"}, "[--json] forget-vanished\n"},
           {{"submit", "1", "--help"},
            "[--json] submit OWNER NONCE DATA [--confirm N] [--no-quorum]"},
           {{"watch", "--help"}, "usage: vorneth-cli [--node HOST] watch"},
       }) {
    auto run = Cli(c.args);
    EXPECT_EQ(run.ExitStatus, 0) << Quoted(c.args);
    // The common beginning stops before [--json], because watch does not have that option.
    EXPECT_THAT(run.Out, StartsWith("usage: vorneth-cli [--node HOST]")) << Quoted(c.args);
    EXPECT_THAT(run.Out, HasSubstr(c.usage)) << Quoted(c.args);
  }
}

// A stand-in for the monitor API on its port: GET /members answers `members`,
// DELETE /members/vanished forgets `forgotten` members; each request is
// recorded as "METHOD PATH".
class FakeMonitor {
 public:
  // The handlers hold a pointer to this object and run on thread_, so the object must stay where
  // it is until the destructor has joined that thread.
  FakeMonitor(std::string members, uint64_t forgotten)
      : members_(std::move(members)), forgotten_(forgotten) {
    auto router = std::make_shared<platform::HttpRouter>();
    // Shared by both handlers, which each keep a copy. The lock is needed because the handlers run
    // on the server's thread while requests() is called from the test's.
    auto record = [this](const platform::HttpRequest& request) {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::string(request.Method) + " " + request.Path);
    };
    router->Handle(
        "/members",
        [this, record](const platform::HttpRequest& request,
                       platform::HttpResponse& response) -> boost::asio::awaitable<void> {
          record(request);
          response.Body = members_;
          platform::JsonAnswer(response);
          co_return;
        });
    router->Handle(
        "/members/vanished",
        [this, record](const platform::HttpRequest& request,
                       platform::HttpResponse& response) -> boost::asio::awaitable<void> {
          record(request);
          response.Body = "{\"Forgotten\":" + std::to_string(forgotten_) + "}";
          platform::JsonAnswer(response);
          co_return;
        });
    // A server error, such as a port already taken, is reported as a test failure instead of
    // showing up as a puzzling answer later.
    platform::StartHttpServer(io_, 56780, router, [](const platform::Error& error) {
      ADD_FAILURE() << "fake monitor: " << error.message;
    });
    // Started after the server was set up, since run() returns at once when there is nothing to
    // do.
    thread_ = std::thread([this] { io_.run(); });
    // Waits until the port accepts connections, for up to 500 tries. The head command has no
    // handler here, so it fails, but with something other than "refused", and it is not recorded.
    // The list of requests therefore holds what the test itself asked for.
    for (int attempt = 0; attempt < 500 && Cli({"head"}).Err.find("refused") != std::string::npos;
         ++attempt)
      std::this_thread::sleep_for(10ms);
  }
  ~FakeMonitor() {
    // A server waits for connections without end, so run() has to be stopped before the join can
    // return. Without the join, the handlers could use members that are already gone, and
    // destroying a running std::thread ends the program.
    io_.stop();
    thread_.join();
  }

  std::vector<std::string> requests() {
    // Returns a copy made under the lock, so the caller can look through it while the server goes
    // on recording.
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  boost::asio::io_context io_;
  std::thread thread_;
  std::mutex mutex_;
  // Set once before the thread starts and constant from then on, so the handlers read it without
  // the lock.
  const std::string members_;
  const uint64_t forgotten_;
  std::vector<std::string> requests_;
};

// Covers the three forms of an age, lists with none, one and two entries, and an address with a
// terminal escape.
TEST(CliTest, MembersAreATableOfStatesAddressesNamesAndAges) {
  // The ages are counted from the moment the command runs, a little later than this. The patterns
  // allow one second more: 7 becomes [78] and 125 becomes 2 min 5 or 6 s. 4000 seconds are 1 h 6
  // min 40 s, and since the seconds are not shown, 20 more change nothing.
  const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  const std::string members =
      R"([{"Instances":["node-b"],"Addresses":["10.0.0.2"],"LastSeen":)" + std::to_string(now - 7) +
      R"(,"Active":true},)" +
      R"({"Instances":["node-c","node-c2"],"Addresses":["10.0.0.3","10.0.0.4"],"LastSeen":)" +
      std::to_string(now - 125) + R"(,"Active":false},)" +
      R"({"Instances":[],"Addresses":["h\u001b[2J"],"LastSeen":)" + std::to_string(now - 4000) +
      R"(,"Active":false}])";
  FakeMonitor monitor(members, 2);

  auto table = Cli({"members"});
  EXPECT_EQ(table.ExitStatus, 0) << table.Err;
  // A member without instances shows "-", so the column is not left blank.
  EXPECT_THAT(table.Out, MatchesRegex("STATE +ADDRESSES +INSTANCES +LAST SEEN\n"
                                      "active +10\\.0\\.0\\.2 +node-b +[78] s ago\n"
                                      "vanished +10\\.0\\.0\\.3, 10\\.0\\.0\\.4 +"
                                      "node-c, node-c2 +2 min [56] s ago\n"
                                      "vanished +h\\\\x1b\\[2J +- +1 h 6 min ago\n"));
  // The JSON form is the node's answer unchanged with a newline added, escapes included.
  EXPECT_EQ(Cli({"--json", "members"}).Out, members + "\n");

  auto forgot = Cli({"forget-vanished"});
  EXPECT_EQ(forgot.ExitStatus, 0) << forgot.Err;
  EXPECT_EQ(forgot.Out, "forgot 2 vanished members\n");
  EXPECT_EQ(Cli({"forget-vanished", "--json"}).Out, "{\"Forgotten\":2}\n");
  // Four commands, four requests: --json changes the output and not what is asked. The order is
  // that of the commands above.
  EXPECT_THAT(monitor.requests(),
              testing::ElementsAre("GET /members", "GET /members", "DELETE /members/vanished",
                                   "DELETE /members/vanished"));
}

// The edges of the two outputs: an empty list gives a sentence instead of a table with nothing
// under its heading, and a count of one takes the singular.
TEST(CliTest, NoMembersAndOneForgotten) {
  FakeMonitor monitor("[]", 1);
  auto none = Cli({"members"});
  EXPECT_EQ(none.ExitStatus, 0) << none.Err;
  EXPECT_EQ(none.Out, "no members\n");
  EXPECT_EQ(Cli({"forget-vanished"}).Out, "forgot 1 vanished member\n");
}

// A stand-in for the user service on its port: records each request and gives
// the next prepared answer.
class FakeUserService {
 public:
  // Strings of its own, because the record has to outlast the request it was taken from.
  struct Request {
    std::string method, target, content_type, body;
  };
  // An empty text stands for an answer without a body; any other text is sent as an error message
  // with the given status.
  struct Answer {
    int status;
    std::string text;
    std::string quorum = {};  // X-Vorneth-Quorum, when not empty
  };

  explicit FakeUserService(std::vector<Answer> answers) : answers_(std::move(answers)) {
    auto router = std::make_shared<platform::HttpRouter>();
    router->Handle("/api/v1/transactions",
                   [this](const platform::HttpRequest& request,
                          platform::HttpResponse& response) -> boost::asio::awaitable<void> {
                     // Held until the handler ends, which works because nothing in it suspends:
                     // there is a co_return and no co_await. It keeps recording a request and
                     // choosing its answer together.
                     std::lock_guard lock(mutex_);
                     requests_.push_back({std::string(request.Method), std::string(request.Target),
                                          std::string(request.Header("Content-Type")),
                                          std::string(request.Body)});
                     // The request was recorded just before, so the first one finds a size of 1
                     // and takes answer 0. A request beyond the prepared answers makes at() throw
                     // instead of reading past the end.
                     Answer answer = answers_.at(requests_.size() - 1);
                     if (answer.text.empty()) {
                       platform::EmptyAnswer(response, answer.status);
                     } else {
                       platform::ErrorAnswer(response, answer.text, answer.status);
                     }
                     if (!answer.quorum.empty())
                       response.SetHeader("X-Vorneth-Quorum", answer.quorum);
                     co_return;
                   });
    platform::StartHttpServer(io_, 56784, router, [](const platform::Error& error) {
      ADD_FAILURE() << "fake user service: " << error.message;
    });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeUserService() {
    // The same order as in FakeMonitor: stop the loop, then join, and only then may the members
    // go.
    io_.stop();
    thread_.join();
  }

  std::vector<Request> requests() {
    // A copy under the lock, as the server's thread may be adding to the list at the same time.
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  boost::asio::io_context io_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Answer> answers_;
  std::vector<Request> requests_;
};

// Submit asks for a quorum unless told not to; a success tells whether the
// node confirmed one.
TEST(CliTest, SubmitGoesThroughTheUserService) {
  // One command, the answer it gets, and both ends of the exchange: what the operator sees in out
  // and err, and what the service received in target and body.
  struct Case {
    std::vector<std::string> args;
    FakeUserService::Answer answer;
    int exit_status;
    std::string out, err;
    std::string target, body;
  };
  // Expected at the end of each target except the one for --no-quorum, which asks for
  // confirmations alone.
  const std::string quorum = "&quorum=majority";
  // The header "3/4" turns into "3 of 4 nodes". Without --confirm the target carries
  // confirmation=0. The 409 and 503 answers give status 1 with the service's text on standard
  // error, passed on unchanged. The order of the cases matters, because the service hands out
  // their answers by position.
  const std::vector<Case> cases = {
      {{"submit", "5", "1", "pay <bob>", "--confirm", "2"},
       {201, "", "3/4"},
       0,
       "owner 5 nonce 1 is in the chain with at least 2 confirmations, confirmed with a quorum "
       "(3 of 4 nodes)\n",
       "",
       "/api/v1/transactions?confirmation=2" + quorum,
       R"({"OwnerID":5,"Nonce":1,"Data":"pay \u003cbob\u003e"})"},
      // The answer is empty, and so is the JSON form; a "--" lets DATA begin with "-".
      {{"--json", "submit", "5", "2", "--", "-x"},
       {201, "", "1/1"},
       0,
       "",
       "",
       "/api/v1/transactions?confirmation=0" + quorum,
       R"({"OwnerID":5,"Nonce":2,"Data":"-x"})"},
      {{"submit", "5", "1", "other", "--confirm=1"},
       {409, "Tx 已经存在"},
       1,
       "",
       "Tx 已经存在\n",
       "/api/v1/transactions?confirmation=1" + quorum,
       R"({"OwnerID":5,"Nonce":1,"Data":"other"})"},
      {{"submit", "6", "0", ""},
       {503, "超时"},
       1,
       "",
       "超时\n",
       "/api/v1/transactions?confirmation=0" + quorum,
       R"({"OwnerID":6,"Nonce":0,"Data":""})"},
      {{"submit", "6", "1", "y", "--confirm", "3"},
       {503, "超时: 只连通了 4 个节点中的 2 个, 未过半数"},
       1,
       "",
       "超时: 只连通了 4 个节点中的 2 个, 未过半数\n",
       "/api/v1/transactions?confirmation=3" + quorum,
       R"({"OwnerID":6,"Nonce":1,"Data":"y"})"},
      // A node that does not know the parameter confirms no quorum.
      {{"submit", "7", "0", "z"},
       {201, ""},
       0,
       "owner 7 nonce 0 is in the chain with at least 0 confirmations, but the node did not "
       "confirm a quorum (an older node that ignores the parameter)\n",
       "",
       "/api/v1/transactions?confirmation=0" + quorum,
       R"({"OwnerID":7,"Nonce":0,"Data":"z"})"},
      {{"submit", "--no-quorum", "7", "1", "z"},
       {201, ""},
       0,
       "owner 7 nonce 1 is in the chain with at least 0 confirmations\n",
       "",
       "/api/v1/transactions?confirmation=0",
       R"({"OwnerID":7,"Nonce":1,"Data":"z"})"},
  };
  std::vector<FakeUserService::Answer> answers;
  for (const Case& c : cases) answers.push_back(c.answer);
  // One service for all the cases, so its record grows from one command to the next and is indexed
  // like the cases.
  FakeUserService service(answers);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    auto run = Cli(c.args);
    EXPECT_EQ(run.ExitStatus, c.exit_status) << Quoted(c.args);
    EXPECT_EQ(run.Out, c.out) << Quoted(c.args);
    EXPECT_EQ(run.Err, c.err) << Quoted(c.args);
    auto requests = service.requests();
    // Exactly one new request for each command: a retry would make it i + 2 and would also use up
    // the next case's answer. It is an ASSERT because the lines below index the list with i.
    ASSERT_EQ(requests.size(), i + 1) << Quoted(c.args);
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].target, c.target);
    EXPECT_EQ(requests[i].content_type, "application/json");
    EXPECT_EQ(requests[i].body, c.body);
  }
}

}  // namespace
