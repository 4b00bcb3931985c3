// The commands of vorneth-cli: the parsing of its command line, the help texts
// and the one-shot commands that ask a node's APIs and print the answer. Plain
// functions; a command runs on the caller's executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace cli {

// Exit statuses: success; an error answer or no answer; a command line that
// names no command or does not fit its command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// What the command line asks for.
struct Invocation {
  std::string Node = "localhost";
  bool Json = false;
  bool Help = false;
  uint32_t Confirm = 0;
  // Whether submit asks the node for a quorum (--no-quorum leaves it out).
  bool Quorum = true;
  // The command's words ("peers", "add") followed by its arguments; empty for
  // the general help.
  std::vector<std::string> Words;
};

// Reads the options (--node HOST, --json, --confirm N, --no-quorum, --help;
// anywhere on the line, "--" ends them) and checks the command and its arguments. Fails with a
// text for the operator when the line cannot be used. `args` excludes argv[0].
platform::Result<Invocation> ParseArguments(const std::vector<std::string>& args);

// The help text: of the command that `invocation` names, else the overview.
std::string HelpText(const Invocation& invocation);

// Runs a command other than "watch" and "backup check": prints the answer to standard output, or
// the node's error text to standard error, and returns the exit status.
boost::asio::awaitable<int> RunNodeCommand(const Invocation& invocation);

}  // namespace cli
