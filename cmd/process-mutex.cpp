#include "cmd/process-mutex.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "platform/fatal.hpp"
#include "platform/log.hpp"
#include "platform/process-table.hpp"

namespace cmd {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPidSuffix = ".pid";

platform::Error fsError(std::string_view what, const fs::path& path, const std::error_code& ec) {
  std::string text = fmt::format("{} {}: {}", what, path.string(), ec.message());
  if (ec == std::errc::no_such_file_or_directory) return platform::NotFound(std::move(text));
  return platform::IOError(std::move(text));
}

// Writes the own PID file. A failed write is not noticed: the file then holds
// less than the command line and looks stale to the next node, which is all the
// harm it can do.
platform::Status writeOwnPidFile(const fs::path& pid_file_path) {
  int fd = ::open(pid_file_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return platform::IOError(
        fmt::format("open {}: {}", pid_file_path.string(), std::strerror(errno)));
  }
  auto cmdline = platform::CommandLine(::getpid());
  if (!cmdline.ok()) {
    ::close(fd);
    return cmdline.error();
  }
  [[maybe_unused]] ssize_t written = ::write(fd, cmdline->data(), cmdline->size());
  ::close(fd);
  return {};
}

// The process id that a PID file's name gives: the decimal number before the
// suffix, or 0 when the name does not read as one.
int64_t pidOfFileName(std::string_view name) {
  std::string_view number = name.substr(0, name.size() - kPidSuffix.size());
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  int64_t pid = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), pid);
  if (ec != std::errc() || end != number.data() + number.size()) return 0;
  return pid;
}

platform::Result<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int err = errno;
    std::string text = fmt::format("open {}: {}", path.string(), std::strerror(err));
    if (err == ENOENT) return platform::NotFound(std::move(text));
    return platform::IOError(std::move(text));
  }
  std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return platform::IOError(fmt::format("read {}", path.string()));
  return content;
}

platform::Result<std::vector<std::string>> pidFileNamesSorted(const fs::path& pid_dir) {
  std::error_code ec;
  fs::directory_iterator it(pid_dir, ec);
  if (ec) return fsError("list", pid_dir, ec);
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.ends_with(kPidSuffix)) names.push_back(std::move(name));
  }
  if (ec) return fsError("list", pid_dir, ec);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

platform::Result<GuardVerdict> checkPidDirectory(const std::string& pid_dir_text) {
  const fs::path pid_dir(pid_dir_text);
  std::error_code ec;
  fs::create_directories(pid_dir, ec);  // mode 0777 before the umask
  if (ec) return fsError("create", pid_dir, ec);

  const fs::path pid_file_path = pid_dir / fmt::format("{}.pid", ::getpid());
  if (auto written = writeOwnPidFile(pid_file_path); !written.ok()) return written.error();

  auto names = pidFileNamesSorted(pid_dir);
  if (!names.ok()) return names.error();
  for (const std::string& name : *names) {
    const fs::path other_pid_file = pid_dir / name;
    int64_t pid = pidOfFileName(name);
    if (pid == ::getpid()) continue;

    auto exists = platform::ProcessExists(pid);
    if (!exists.ok() || !*exists) {
      fs::remove(other_pid_file, ec);
      continue;
    }
    // The id is alive: it is a node only if it still runs what the file says.
    auto cmdline_in_file = readFile(other_pid_file);
    if (!cmdline_in_file.ok()) return cmdline_in_file.error();
    auto cmdline_of_proc = platform::CommandLine(pid);
    if (!cmdline_of_proc.ok()) return cmdline_of_proc.error();
    if (*cmdline_in_file == *cmdline_of_proc) return GuardVerdict::kOtherRunning;
    fs::remove(other_pid_file, ec);
  }
  return GuardVerdict::kAlone;
}

void AssertNoOtherVornethInstance() {
  auto verdict = checkPidDirectory(kPidDirectory);
  if (!verdict.ok()) platform::Fatal(1, verdict.error().message);
  if (*verdict == GuardVerdict::kOtherRunning)
    platform::Fatal(1, "本机上有其它 Vorneth 进行在运行");
}

}  // namespace cmd
