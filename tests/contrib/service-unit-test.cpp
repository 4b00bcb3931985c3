// The systemd unit in contrib/ as systemd itself reads it.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>

#include "tests/support/run-program.hpp"
#include "tests/support/temp-dir.hpp"

namespace {

using testing_support::RunProgram;
using testing_support::TempDir;

TEST(ServiceUnitTest, SystemdAcceptsTheUnitWithoutAWarning) {
  if (RunProgram({"systemd-analyze", "--version"}).ExitStatus != 0)
    GTEST_SKIP() << "systemd-analyze is not installed (scripts/install-deps installs systemd)";
  std::ifstream in(std::string(VORNETH_SOURCE_DIR) + "/contrib/vorneth.service");
  std::string unit{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_NE(unit.find("\nExecStart=/usr/bin/vorneth\n"), std::string::npos) << unit;
  // The check wants the program in place; the installed path is the package's
  // business (tests/package), so point it at the binary just built.
  unit = std::regex_replace(unit, std::regex("\nExecStart=/usr/bin/vorneth\n"),
                            "\nExecStart=" + std::string(VORNETH_BINARY) + "\n");
  TempDir dir;
  std::ofstream(dir / "vorneth.service") << unit;

  auto run = RunProgram({"systemd-analyze", "verify", dir / "vorneth.service"});
  EXPECT_EQ(run.ExitStatus, 0) << run.Err;
  // Unknown keys and bad values are only warnings, on standard error.
  EXPECT_EQ(run.Out + run.Err, "");
}

}  // namespace
