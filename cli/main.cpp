// vorneth-cli: the operator's client for a running node. One-shot commands ask
// the node's monitor API (and its user service, for submit) and print a table
// or the API's JSON; "watch" keeps a live view of the node on the terminal;
// "backup check" reads a backup file without a node.
#include <fmt/core.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <string>
#include <vector>

#include "cli/backup-check.hpp"
#include "cli/commands.hpp"
#include "cli/watch.hpp"

int main(int argc, char** argv) {
  auto invocation = cli::ParseArguments(std::vector<std::string>(argv + 1, argv + argc));
  if (!invocation.ok()) {
    fmt::print(stderr, "vorneth-cli: {}\n(vorneth-cli --help lists the commands)\n",
               invocation.error().message);
    return cli::kExitUsage;
  }
  if (invocation->Help) {
    fmt::print("{}", cli::HelpText(*invocation));
    return cli::kExitOk;
  }
  if (invocation->Words[0] == "watch") return cli::RunWatch(invocation->Node);
  if (invocation->Words[0] == "backup") return cli::RunBackupCheck(invocation->Words[2]);

  boost::asio::io_context io;
  int status = cli::kExitFailed;
  boost::asio::co_spawn(io, cli::RunNodeCommand(*invocation),
                        [&](std::exception_ptr error, int exit_status) {
                          if (!error) {
                            status = exit_status;
                            return;
                          }
                          try {
                            std::rethrow_exception(error);
                          } catch (const std::exception& e) {
                            fmt::print(stderr, "vorneth-cli: {}\n", e.what());
                          }
                        });
  io.run();
  return status;
}
