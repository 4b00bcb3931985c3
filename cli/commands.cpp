/*
 * Turns the arguments of vorneth-cli into an Invocation, writes the help text, and runs the
 * commands that ask a node over HTTP. One command table drives parsing, usage lines and help, so a
 * command's words, arguments and texts are stated once. ParseArguments must run first: the code
 * that runs commands indexes the words and converts the numbers without checking again. A node
 * command then becomes one request, or two for the plain form of head, whose answer is printed as
 * it came with --json or decoded into tables. Errors go to standard error and give a failing exit
 * status.
 */
#include "cli/commands.hpp"

#include <fmt/core.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <optional>
#include <string_view>

#include "blockchain/json-forms.hpp"
#include "cli/api.hpp"
#include "cli/text.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "vorneth_config/endpoints.hpp"

namespace cli {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::Error;
using platform::Result;

// A monitor request on a live node takes milliseconds; this only keeps a node
// that accepts connections and never answers from holding the operator.
constexpr std::chrono::milliseconds kRequestLimit = 10s;

// A row of the command table. The views point at string literals in commandSpecs, so copying a row
// copies no text.
struct CommandSpec {
  // Must hold at least one word: readsFile, usageOf and findSpec read words[0] without a check.
  std::vector<std::string_view> words;
  // The names are more than labels: checkArgument picks its rule by them, and a name it does not
  // know, such as DATA, accepts any text.
  std::vector<std::string_view> args;
  // Must not be empty, and carries no capital or full stop: HelpText reads its first character,
  // raises it to upper case and adds the stop.
  std::string_view summary;
  // May be empty, and HelpText then leaves it out. Line breaks inside it are printed as they
  // stand, and the last one is added there.
  std::string_view details;
};

// The table is built on the first call and lives until the program ends, so the pointers that
// findSpec returns stay valid. Its order shows: the help lists commands in it, and findSpec falls
// back to the first row that shares a word.
const std::vector<CommandSpec>& commandSpecs() {
  static const std::vector<CommandSpec> specs = {
      {{"head"},
       {},
       "show the head block of the node's chain",
       "With --json, prints the node's answer to GET /head: the head's UUID as a JSON number."},
      {{"block"},
       {"UUID"},
       "show one block and its transactions",
       "UUID is the block's decimal UUID. With --json, prints the block as the node gives it."},
      {{"peers"},
       {},
       "list the node's peers and whether they are reachable",
       "Active peers come first, then administrator-specified hosts that did not answer\n"
       "the last discovery pass."},
      {{"peers", "add"},
       {"HOST"},
       "add an administrator-specified peer",
       "HOST is a host name or an IP address. The node tests it in its next discovery\n"
       "pass; addresses of the node's own machine are left out by the node."},
      {{"peers", "remove"},
       {"HOST"},
       "remove an administrator-specified peer",
       "A host that DNS-SD discovers keeps coming back while it is discovered."},
      {{"members"},
       {},
       "list the nodes that the node counts as the network",
       "Active members, those that the node's last discovery pass listed, come first,\n"
       "then the vanished ones: silent for less than an hour, without a goodbye. Both\n"
       "count in the mining pace and in the quorum of a submission."},
      {{"forget-vanished"},
       {},
       "forget the vanished members at once",
       "For nodes that are gone for good: they stop counting in the mining pace and in\n"
       "the quorum now, instead of an hour after they were last seen. The active\n"
       "members stay."},
      {{"owners"}, {}, "list the owners that have transactions in the chain", ""},
      {{"txs"},
       {"OWNER"},
       "list one owner's transactions in the chain",
       "OWNER is the owner's decimal number. Transactions still waiting in a pool are not\n"
       "listed."},
      {{"submit"},
       {"OWNER", "NONCE", "DATA"},
       "submit a transaction and wait for it",
       "Goes through the node's user service (port 56784), which sends the transaction\n"
       "to the peers and answers once it is in the node's chain with at least N blocks\n"
       "on top (--confirm N, default 0), or gives up after (N + 1) x 3 seconds. Fails\n"
       "when the owner's NONCE is already taken by another transaction.\n"
       "The node also waits for a quorum: to reach more than half of the nodes it counts\n"
       "as the network, itself included. Without one in time it fails with the nodes it\n"
       "reached. --no-quorum asks for no quorum."},
      {{"watch"},
       {},
       "live view of the node, refreshed every second",
       "Shows the head, the pace of the last minute, a chart of the last 60 block\n"
       "intervals, the peers with their heads and the last blocks. Keeps going while\n"
       "the node is away. q, Ctrl-C or SIGTERM ends it."},
      {{"backup", "check"},
       {"FILE"},
       "check a backup file without a node",
       "Reads FILE, a node's backup.db, as the node's start-up restore would and\n"
       "prints its rows, its distinct blocks, its newest block and whether every\n"
       "ancestor of it is present down to the genesis block, the head a restore would\n"
       "take, the rows a restore would skip and why, and SQLite's integrity check.\n"
       "Exit status 0 only when the newest block's ancestors are all present and the\n"
       "integrity check answers ok. FILE is opened read-only and never changed.\n"
       "A long read of a running node's file holds the node's commits back: check a\n"
       "copy instead, made with: sqlite3 backup.db '.backup copy.db'"},
  };
  return specs;
}

// Commands that read a file instead of asking a node.
bool readsFile(const CommandSpec& spec) { return spec.words[0] == "backup"; }

// Builds the usage line from the table, for example "vorneth-cli [--node HOST] [--json] txs
// OWNER". The options offered must agree with the checks at the end of ParseArguments, which
// refuse --json for watch and both options for backup check.
std::string usageOf(const CommandSpec& spec) {
  std::string usage = "vorneth-cli";
  if (!readsFile(spec)) usage += " [--node HOST]";
  if (spec.words[0] != "watch" && !readsFile(spec)) usage += " [--json]";
  for (auto word : spec.words) usage += fmt::format(" {}", word);
  for (auto arg : spec.args) usage += fmt::format(" {}", arg);
  if (spec.words[0] == "submit") usage += " [--confirm N] [--no-quorum]";
  return usage;
}

// The command whose words begin `words`, the longest one; with `exact`, only one
// whose arguments take up the rest of `words`. Without `exact`, a first word
// that only begins commands ("backup") finds the first of them.
const CommandSpec* findSpec(const std::vector<std::string>& words, bool exact) {
  // Stays null until a row matches. On equal length the earlier row is kept, since only a longer
  // one replaces it.
  const CommandSpec* best = nullptr;
  for (const auto& spec : commandSpecs()) {
    // Must come before std::equal, which reads as many entries of `words` as the row has and would
    // run past the end of a shorter list.
    if (spec.words.size() > words.size()) continue;
    if (!std::equal(spec.words.begin(), spec.words.end(), words.begin())) continue;
    // For "peers add alpha" the row "peers" wants 1 word and is passed over, while "peers add"
    // wants 2 + 1 = 3 and matches.
    if (exact && words.size() != spec.words.size() + spec.args.size()) continue;
    if (best == nullptr || spec.words.size() > best->words.size()) best = &spec;
  }
  // An exact search ends here even with nothing found. The test for empty `words` guards the
  // words[0] below.
  if (best != nullptr || exact || words.empty()) return best;
  // "backup" or "backup foo" matches no row in full, yet finds "backup check" here, so the user
  // sees its usage instead of an unknown command.
  for (const auto& spec : commandSpecs()) {
    if (spec.words[0] == words[0]) return &spec;
  }
  return nullptr;
}

// Converts text made up wholly of decimal digits, or gives nullopt. Leading zeros are accepted:
// "007" gives 7.
template <class T>
std::optional<T> parseDecimal(std::string_view text) {
  T value{};
  // Turns away empty text, signs, blanks and prefixes such as 0x before the conversion, whatever T
  // is.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  // from_chars reports a value too large for T through `ec` instead of wrapping: for uint32_t,
  // 4294967295 passes and 4294967296 gives nullopt.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Checks one argument by its name in the command table. The converted number is thrown away and
// the word stays text, so submit converts it again and relies on this check having passed.
platform::Status checkArgument(std::string_view name, std::string_view value) {
  if (name == "UUID" && !parseDecimal<uint64_t>(value))
    return platform::InvalidArgument(
        fmt::format("UUID must be a decimal number below 2^64, not \"{}\"", Printable(value)));
  if ((name == "OWNER" || name == "NONCE") && !parseDecimal<uint32_t>(value))
    return platform::InvalidArgument(
        fmt::format("{} must be a decimal number below 2^32, not \"{}\"", name, Printable(value)));
  if (name == "FILE" && value.empty()) return platform::InvalidArgument("FILE is empty");
  if (name == "HOST" && !IsUsableHost(value))
    return platform::InvalidArgument(fmt::format("\"{}\" is not a usable host", Printable(value)));
  return {};
}

}  // namespace

// Works in two passes: the loop sorts the arguments into options and words, wherever the options
// stand, and then the words are matched to a command and checked. `args` must not include the
// program's name, which would be taken as the first word.
Result<Invocation> ParseArguments(const std::vector<std::string>& args) {
  Invocation invocation;
  // These flags record that an option was typed, which the value alone cannot tell: "--confirm 0"
  // asks for the default number but is still refused outside submit.
  bool confirm_given = false;
  bool no_quorum_given = false;
  bool node_given = false;
  bool options_end = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" counts as a word, and after "--" everything does. That is how data with a leading
    // dash gets through: submit 7 1 -- -x.
    if (options_end || !arg.starts_with("-") || arg == "-") {
      invocation.Words.emplace_back(arg);
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string> value;
    // Splits at the first equals sign, so "--node=a=b" has the value "a=b". "--node=" has an empty
    // value, which is not the same as none: the next argument is not taken in its place.
    if (auto equals = arg.find('='); equals != std::string_view::npos) {
      name = arg.substr(0, equals);
      value = std::string(arg.substr(equals + 1));
    }
    // Gives the value after the equals sign or else consumes the next argument. `i` is captured by
    // reference, so the loop then skips that argument. It is taken even when it starts with a
    // dash: "--node --json" makes "--json" the host.
    auto takeValue = [&]() -> Result<std::string> {
      if (value) return *value;
      if (i + 1 == args.size())
        return platform::InvalidArgument(fmt::format("{} needs a value", name));
      return args[++i];
    };
    // Options without a value are compared with the whole argument, so "--json=1" matches none of
    // them and ends as an unknown option. Those with a value are compared by `name`.
    if (arg == "--") {
      options_end = true;
    } else if (arg == "--help" || arg == "-h") {
      invocation.Help = true;
    } else if (arg == "--json") {
      invocation.Json = true;
    } else if (arg == "--no-quorum") {
      invocation.Quorum = false;
      no_quorum_given = true;
    } else if (name == "--node") {
      auto node = takeValue();
      if (!node.ok()) return node.error();
      if (!IsUsableHost(*node))
        return platform::InvalidArgument(
            fmt::format("\"{}\" is not a usable host", Printable(*node)));
      // When --node is repeated, the last one counts; --confirm behaves the same way.
      invocation.Node = *node;
      node_given = true;
    } else if (name == "--confirm") {
      auto text = takeValue();
      if (!text.ok()) return text.error();
      auto confirm = parseDecimal<uint32_t>(*text);
      if (!confirm)
        return platform::InvalidArgument(
            fmt::format("--confirm needs a number of blocks, not \"{}\"", Printable(*text)));
      invocation.Confirm = *confirm;
      confirm_given = true;
    } else {
      // A negative number typed as an argument also ends here, since it starts with a dash.
      return platform::InvalidArgument(fmt::format("unknown option {}", Printable(arg)));
    }
  }
  // Comes before the command is looked up, so "submit --help" works without the arguments and
  // --help works alone. An option that the loop could not use has already failed by now.
  if (invocation.Help) return invocation;
  if (invocation.Words.empty()) return platform::InvalidArgument("no command given");

  // Only a match that uses up every word will do, so missing and surplus arguments both give null.
  const CommandSpec* spec = findSpec(invocation.Words, true);
  if (spec == nullptr) {
    // The looser search serves only the message: "block" without a UUID gets the usage of block,
    // while an unknown first word is named as such.
    const CommandSpec* near = findSpec(invocation.Words, false);
    if (near == nullptr)
      return platform::InvalidArgument(
          fmt::format("unknown command \"{}\"", Printable(invocation.Words[0])));
    return platform::InvalidArgument(fmt::format("usage: {}", usageOf(*near)));
  }
  // The arguments follow the command's words. The exact match has fixed the total, so the index
  // stays within Words.
  for (size_t i = 0; i < spec->args.size(); ++i) {
    if (auto checked = checkArgument(spec->args[i], invocation.Words[spec->words.size() + i]);
        !checked.ok())
      return checked.error();
  }
  // From here on, options that the chosen command would ignore are refused. These checks need the
  // row, so they cannot move into the loop, where the command may not have been read yet.
  if (confirm_given && spec->words[0] != "submit")
    return platform::InvalidArgument("--confirm belongs to submit");
  if (no_quorum_given && spec->words[0] != "submit")
    return platform::InvalidArgument("--no-quorum belongs to submit");
  if (invocation.Json && spec->words[0] == "watch")
    return platform::InvalidArgument("watch has no --json form");
  if ((invocation.Json || node_given) && readsFile(*spec))
    return platform::InvalidArgument("backup check reads a file; --node and --json do not apply");
  return invocation;
}

// Describes one command when the words name one, and otherwise lists them all. Words after the
// command do no harm, as the search is not exact: "block 12 --help" explains block.
std::string HelpText(const Invocation& invocation) {
  if (const CommandSpec* spec = findSpec(invocation.Words, false)) {
    std::string summary(spec->summary);
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF.
    summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
    std::string text = fmt::format("usage: {}\n\n{}.\n", usageOf(*spec), summary);
    if (!spec->details.empty()) text += fmt::format("{}\n", spec->details);
    return text;
  }
  std::string text =
      "usage: vorneth-cli [--node HOST] [--json] COMMAND [ARGUMENTS]\n\n"
      "Asks a Vorneth node's monitor API (port 56780) and prints a table, or with --json\n"
      "the API's own JSON. --node names the node's host (default localhost).\n"
      "'backup check' reads a node's backup file instead, without a node.\n"
      "Exit status: 0 on success, 1 when the node answers with an error (its text goes\n"
      "to standard error) or does not answer, 2 for a command line that cannot be used.\n\n"
      "commands:\n";
  // The two blank headings only set the number of columns; the loop over the lines starts at 1 to
  // leave the heading line out.
  Table table({"", ""});
  for (const auto& spec : commandSpecs()) {
    std::string words;
    for (auto word : spec.words) words += fmt::format("{} ", word);
    for (auto arg : spec.args) words += fmt::format("{} ", arg);
    table.AddRow({"  " + words, std::string(spec.summary)});
  }
  auto lines = table.Lines();
  for (size_t i = 1; i < lines.size(); ++i) text += lines[i] + "\n";
  text += "\n'vorneth-cli COMMAND --help' tells more about a command.\n";
  return text;
}

namespace {

// Prints the error on standard error and returns the status, so that a caller can report and
// finish in one statement. The message passes through Printable because it can carry text from the
// node.
int fail(const Error& error) {
  fmt::print(stderr, "{}\n", Printable(error.message));
  return kExitFailed;
}

// Writes the body by its length, without formatting and without adding a newline, so the output
// holds exactly the bytes received.
void printRaw(const std::string& body) { std::fwrite(body.data(), 1, body.size(), stdout); }

std::string yesNo(bool value) { return value ? "yes" : "no"; }

// The first pair, Height, goes in as the table's headings and the other pairs as rows. `head`
// passes false for `with_transactions` and shows only their number.
void printBlock(const blockchain::Block& block, bool with_transactions) {
  Table summary({"Height", std::to_string(block.Height)});
  summary.AddRow({"UUID", std::to_string(block.UUID)});
  summary.AddRow({"Parent UUID", std::to_string(block.ParentUUID)});
  summary.AddRow({"Miner", Printable(block.MinerAddress)});
  summary.AddRow({"Time", FormatTimestamp(block.Timestamp)});
  summary.AddRow({"Transactions", std::to_string(block.Transactions.size())});
  fmt::print("{}", summary.Render());
  if (!with_transactions || block.Transactions.empty()) return;
  Table txs({"OWNER", "NONCE", "DATA"});
  for (const auto& tx : block.Transactions)
    txs.AddRow({std::to_string(tx.OwnerID), std::to_string(tx.Nonce), Printable(tx.Data)});
  fmt::print("\n{}", txs.Render());
}

void printPeers(const std::vector<PeerEntry>& peers) {
  if (peers.empty()) return fmt::print("no peers\n");
  Table table({"HOST", "ADMINISTRATOR-SPECIFIED", "REACHABLE"});
  for (const auto& peer : peers)
    table.AddRow({Printable(peer.Host), yesNo(peer.AdministratorSpecified), yesNo(peer.Reachable)});
  fmt::print("{}", table.Render());
}

// Joins the values with commas, and gives "-" for an empty list so that the table cell is not
// blank.
std::string joined(const std::vector<std::string>& values) {
  std::string text;
  for (const auto& value : values) text += (text.empty() ? "" : ", ") + Printable(value);
  return text.empty() ? "-" : text;
}

void printMembers(const std::vector<MemberEntry>& members) {
  if (members.empty()) return fmt::print("no members\n");
  // Read once before the loop, so that all ages in the table are measured from the same moment.
  const auto now = static_cast<uint64_t>(platform::NowSeconds());
  Table table({"STATE", "ADDRESSES", "INSTANCES", "LAST SEEN"});
  for (const auto& member : members) {
    table.AddRow({member.Active ? "active" : "vanished", joined(member.Addresses),
                  joined(member.Instances), FormatAge(member.LastSeen, now)});
  }
  fmt::print("{}", table.Render());
}

// The node's X-Vorneth-Quorum, "R/M": R nodes reached of the M that it counts,
// itself included.
std::string quorumText(std::string_view value) {
  // "3/5" becomes "3 of 5 nodes". Only the first slash splits, so "3/5/7" leaves "5/7", which is
  // not a number, and the text is then quoted as the node sent it.
  auto slash = value.find('/');
  if (slash != std::string_view::npos) {
    auto reached = parseDecimal<uint64_t>(value.substr(0, slash));
    auto counted = parseDecimal<uint64_t>(value.substr(slash + 1));
    if (reached && counted) return fmt::format("{} of {} nodes", *reached, *counted);
  }
  return fmt::format("the node says \"{}\"", Printable(value));
}

void printOwners(const std::vector<blockchain::OwnerEntry>& owners) {
  if (owners.empty()) return fmt::print("no transactions in the chain\n");
  Table table({"OWNER", "CONFIRMATIONS"});
  for (const auto& owner : owners)
    table.AddRow({std::to_string(owner.OwnerID), std::to_string(owner.ConfirmationScore)});
  fmt::print("{}", table.Render());
}

// Runs one command against one node. Its coroutines use members after they resume, so the object
// and the Invocation it refers to must outlive the awaitable from Run.
class NodeCommands {
 public:
  explicit NodeCommands(const Invocation& invocation)
      : invocation_(invocation), monitor_(BaseUrl(invocation.Node, vorneth_config::kMonitorPort)) {}

  // Picks the command by its words and reads the arguments by index without checking, which holds
  // only for words that ParseArguments accepted.
  asio::awaitable<int> Run() {
    const auto& words = invocation_.Words;
    if (words[0] == "head") co_return co_await head();
    if (words[0] == "block") {
      co_return co_await show("/blocks/" + words[1], DecodeBlock,
                              [](const blockchain::Block& block) { printBlock(block, true); });
    }
    // The length tells the plain list from add and remove. Once it is ruled out, words[1] exists
    // for the two branches below.
    if (words[0] == "peers" && words.size() == 1)
      co_return co_await show("/peers", DecodePeers, printPeers);
    if (words[0] == "peers" && words[1] == "add") {
      // The request body is a JSON array with a single host, such as ["alpha"]. The writer does
      // the quoting.
      std::string hosts;
      platform::JsonWriter writer(hosts);
      writer.BeginArray();
      writer.String(words[2]);
      writer.EndArray();
      co_return co_await change(
          "POST", "/peers", hosts,
          fmt::format("added {}; it becomes reachable once it answers a discovery pass", words[2]));
    }
    // With the list and add handled above, remove is the only peers command left.
    if (words[0] == "peers") {
      co_return co_await change("DELETE", "/peers/" + words[2], "",
                                fmt::format("removed {}", words[2]));
    }
    if (words[0] == "members") co_return co_await show("/members", DecodeMembers, printMembers);
    if (words[0] == "forget-vanished") co_return co_await forgetVanished();
    if (words[0] == "owners") co_return co_await show("/owners", DecodeOwners, printOwners);
    if (words[0] == "txs") {
      // The printer captures only `this`: g++ 12 frees a by-value coroutine
      // argument that owns memory twice.
      co_return co_await show(
          "/owners/" + words[1] + "/transactions", DecodeOwnedTxs,
          [this](const std::vector<blockchain::OwnedTx>& txs) { printOwnedTxs(txs); });
    }
    // Whatever has no branch above lands here. A new node command needs its own branch, and watch
    // and backup check must not be passed to Run: they would be taken for submit and have too few
    // words.
    co_return co_await submit(words[1], words[2], words[3]);
  }

 private:
  // Takes the owner's number for the empty case from the command line, because an empty list names
  // no owner. Only the txs command puts it in Words[1].
  void printOwnedTxs(const std::vector<blockchain::OwnedTx>& txs) const {
    if (txs.empty()) {
      return fmt::print("no transactions of owner {} in the chain\n", invocation_.Words[1]);
    }
    Table table({"NONCE", "CONFIRMATIONS", "DATA"});
    for (const auto& owned : txs) {
      table.AddRow({std::to_string(owned.Tx.Nonce), std::to_string(owned.ConfirmationScore),
                    Printable(owned.Tx.Data)});
    }
    fmt::print("{}", table.Render());
  }

  // Sends one request to the monitor API under the fixed time limit. `path` must start with a
  // slash, as it is appended to the base URL. The strings are taken by value so that the coroutine
  // still owns them while it is suspended.
  asio::awaitable<Result<ApiAnswer>> monitor(std::string method, std::string path,
                                             std::string body = {}) {
    co_return co_await CallApi(kRequestLimit, std::move(method), monitor_ + path, std::move(body));
  }

  // Prints the node's JSON as it came when --json asks for it.
  bool printedJson(const ApiAnswer& answer) {
    // The result tells the caller that the output is complete and no plain text may follow.
    if (invocation_.Json) printRaw(answer.Body);
    return invocation_.Json;
  }

  // GETs `path` from the monitor API and prints the answer: as it came with
  // --json, else decoded by `decode` and shown by `print`.
  template <class Decode, class Print>
  asio::awaitable<int> show(std::string path, Decode decode, Print print) {
    auto answer = co_await monitor("GET", std::move(path));
    if (!answer.ok()) co_return fail(answer.error());
    // Comes before decoding, so --json also shows a body that `decode` would turn down.
    if (printedJson(*answer)) co_return kExitOk;
    auto value = decode(answer->Body);
    if (!value.ok()) co_return fail(value.error());
    print(*value);
    co_return kExitOk;
  }

  // Sends a request that changes the node and prints `done` once it succeeded
  // (with --json, the answer's empty body).
  asio::awaitable<int> change(std::string method, std::string path, std::string body,
                              std::string done) {
    auto answer = co_await monitor(std::move(method), std::move(path), std::move(body));
    if (!answer.ok()) co_return fail(answer.error());
    // `done` is written by the caller before the request is sent, so it must be printed only after
    // the error check above.
    if (!printedJson(*answer)) fmt::print("{}\n", done);
    co_return kExitOk;
  }

  // Has its own request because show only sends GET. The count comes from the answer, and 0 takes
  // the plural as well: "forgot 0 vanished members".
  asio::awaitable<int> forgetVanished() {
    auto answer = co_await monitor("DELETE", "/members/vanished");
    if (!answer.ok()) co_return fail(answer.error());
    if (printedJson(*answer)) co_return kExitOk;
    auto forgotten = DecodeForgotten(answer->Body);
    if (!forgotten.ok()) co_return fail(forgotten.error());
    fmt::print("forgot {} vanished member{}\n", *forgotten, *forgotten == 1 ? "" : "s");
    co_return kExitOk;
  }

  // The plain form takes two requests: /head gives only a UUID, and the block is then fetched by
  // it. With --json the first answer is the whole output and the second request is not made.
  asio::awaitable<int> head() {
    auto answer = co_await monitor("GET", "/head");
    if (!answer.ok()) co_return fail(answer.error());
    if (printedJson(*answer)) co_return kExitOk;
    auto uuid = DecodeHead(answer->Body);
    if (!uuid.ok()) co_return fail(uuid.error());
    co_return co_await show("/blocks/" + std::to_string(*uuid), DecodeBlock,
                            [](const blockchain::Block& block) { printBlock(block, false); });
  }

  // The references point into invocation_.Words, which outlives the wait for the answer.
  asio::awaitable<int> submit(const std::string& owner, const std::string& nonce,
                              const std::string& data) {
    // Dereferencing without a test relies on checkArgument having accepted OWNER and NONCE as
    // uint32_t.
    blockchain::Transaction tx{*parseDecimal<uint32_t>(owner), *parseDecimal<uint32_t>(nonce),
                               data};
    std::string body;
    platform::JsonWriter writer(body);
    blockchain::WriteJson(writer, tx);
    // The user service answers within (N + 1) x 3 seconds.
    uint64_t confirm = invocation_.Confirm;
    // The node's own limit plus a margin, so that its answer can arrive before the client gives
    // up: with --confirm 2 this is 3 x 3 + 10 = 19 seconds. `confirm` is 64 bits wide so that
    // adding 1 to the largest accepted number, 4294967295, does not wrap to 0.
    std::chrono::milliseconds limit = (confirm + 1) * 3s + kRequestLimit;
    // Built here because submit talks to the user service on its own port, while monitor_ holds
    // the monitor's.
    std::string url =
        fmt::format("{}/api/v1/transactions?confirmation={}",
                    BaseUrl(invocation_.Node, vorneth_config::kUserServicePort), confirm);
    if (invocation_.Quorum) url += "&quorum=majority";
    auto answer = co_await CallApi(limit, "POST", std::move(url), body);
    if (!answer.ok()) co_return fail(answer.error());
    if (printedJson(*answer)) co_return kExitOk;
    // The number is the one asked for, not one read from the answer, hence "at least".
    std::string confirmed =
        fmt::format("owner {} nonce {} is in the chain with at least {} confirmations", tx.OwnerID,
                    tx.Nonce, confirm);
    // Tells three outcomes apart: no quorum asked for, a quorum named in the answer's header, and
    // a quorum asked for but not mentioned. All of them exit with success, because the transaction
    // itself was accepted.
    if (!invocation_.Quorum) {
      fmt::print("{}\n", confirmed);
    } else if (auto quorum = answer->Header("X-Vorneth-Quorum")) {
      fmt::print("{}, confirmed with a quorum ({})\n", confirmed, quorumText(*quorum));
    } else {
      // A node that does not know the parameter answers as if none was asked.
      fmt::print(
          "{}, but the node did not confirm a quorum (an older node that ignores the "
          "parameter)\n",
          confirmed);
    }
    co_return kExitOk;
  }

  // Not a copy: the caller keeps the Invocation alive while a command runs.
  const Invocation& invocation_;
  std::string monitor_;
};

}  // namespace

// Must await Run here instead of returning its awaitable: `commands` lives in this coroutine's
// frame and would be gone before the request finished. `invocation` is held by reference, so the
// caller keeps it until the result is in.
asio::awaitable<int> RunNodeCommand(const Invocation& invocation) {
  NodeCommands commands(invocation);
  co_return co_await commands.Run();
}

}  // namespace cli
