// The manual pages in docs/man as man-db renders them: without a warning, and
// naming what the programs have (every command and option of vorneth-cli as
// its help texts list them, every port and file of the node).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "cmd/backup-task.hpp"
#include "cmd/process-mutex.hpp"
#include "tests/support/run-program.hpp"
#include "vorneth_config/endpoints.hpp"

namespace {

using testing::HasSubstr;
using testing_support::RunProgram;

std::string PagePath(const std::string& name) {
  return std::string(VORNETH_SOURCE_DIR) + "/docs/man/" + name;
}

bool ManInstalled() { return RunProgram({"man", "--version"}).ExitStatus == 0; }

// The page as an operator reads it on an 80-column terminal, as plain text.
std::string Rendered(const std::string& name) {
  auto run = RunProgram({"env", "MANWIDTH=80", "man", "-l", PagePath(name)});
  EXPECT_EQ(run.ExitStatus, 0) << run.Err;
  return run.Out;
}

TEST(ManualTest, PagesRenderWithoutAWarning) {
  if (!ManInstalled()) GTEST_SKIP() << "man is missing (scripts/install-deps installs man-db)";
  for (const char* name : {"vorneth.8", "vorneth-cli.1"}) {
    auto run = RunProgram(
        {"sh", "-c", "MANWIDTH=80 man --warnings -l \"$0\" 2>&1 >/dev/null", PagePath(name)});
    EXPECT_EQ(run.ExitStatus, 0) << name;
    EXPECT_EQ(run.Out, "") << name;
  }
}

TEST(ManualTest, CliPageNamesEveryCommandAndOption) {
  if (!ManInstalled()) GTEST_SKIP() << "man is missing (scripts/install-deps installs man-db)";
  // The commands as the overview lists them ("peers add HOST"), and the options
  // that any help text names.
  auto overview = RunProgram({VORNETH_CLI_BINARY, "--help"});
  ASSERT_EQ(overview.ExitStatus, 0);
  std::vector<std::string> commands;
  std::string help = overview.Out;
  std::regex command_line("\n  ([a-z][a-zA-Z -]*?[a-zA-Z])  ");
  for (std::sregex_iterator it(overview.Out.begin(), overview.Out.end(), command_line), end;
       it != end; ++it) {
    commands.push_back((*it)[1]);
    std::vector<std::string> args = {VORNETH_CLI_BINARY};
    std::regex words("[a-z][a-z-]*");
    std::string command = (*it)[1];
    for (std::sregex_iterator w(command.begin(), command.end(), words), w_end; w != w_end; ++w)
      args.push_back(w->str());
    args.push_back("--help");
    help += RunProgram(args).Out;
  }
  ASSERT_GE(commands.size(), 10u) << overview.Out;
  std::set<std::string> options;
  std::regex option("(?:^|[ [(])(--?[a-z][a-z-]*)");
  for (std::sregex_iterator it(help.begin(), help.end(), option), end; it != end; ++it)
    options.insert((*it)[1]);
  ASSERT_TRUE(options.count("--confirm")) << help;
  ASSERT_TRUE(options.count("--no-quorum")) << help;

  std::string page = Rendered("vorneth-cli.1");
  // Each command is the tag of its paragraph.
  for (const auto& command : commands)
    EXPECT_TRUE(std::regex_search(page, std::regex("\n       " + command + "[ \n]"))) << command;
  for (const auto& name : options) EXPECT_THAT(page, HasSubstr(name));
}

TEST(ManualTest, NodePageNamesItsPortsAndFiles) {
  if (!ManInstalled()) GTEST_SKIP() << "man is missing (scripts/install-deps installs man-db)";
  std::string page = Rendered("vorneth.8");
  for (uint16_t port : {vorneth_config::kMonitorPort, vorneth_config::kAdvertisedPort,
                        vorneth_config::kBlockAnnouncePort, vorneth_config::kBlockDeliveryPort,
                        vorneth_config::kUserServicePort, vorneth_config::kOperatorPort}) {
    EXPECT_THAT(page, HasSubstr(std::to_string(port))) << port;
  }
  EXPECT_THAT(page, HasSubstr("\n       " + std::string(cmd::kBackupFile) + "\n"));
  EXPECT_THAT(page, HasSubstr(std::string(cmd::kPidDirectory)));
}

}  // namespace
