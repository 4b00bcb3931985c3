// Helpers shared by the block exchange tests: an event loop that runs for the
// test process, waiting for a condition, and hand-made blocks.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "blockchain/block.hpp"
#include "platform/random.hpp"

namespace testing_support {

// An event loop run by two threads for the rest of the process, like the
// node's. Tasks that outlive a test (fetches a pull gave up on) stay valid.
inline boost::asio::io_context& TestLoop() {
  static auto* io = [] {
    auto* loop = new boost::asio::io_context;
    static auto work = boost::asio::make_work_guard(*loop);
    for (int i = 0; i < 2; ++i) std::thread([loop] { loop->run(); }).detach();
    return loop;
  }();
  return *io;
}

// Polls `condition` until it holds or `limit` passes; returns its last value.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Collects what the process writes to standard error while it lives; the text
// can be read at any time, so a test can wait for a line written by a task.
class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()), saved_(dup(STDERR_FILENO)) {
    dup2(fileno(file_), STDERR_FILENO);
  }
  ~LogCapture() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far.
  std::string Text() const {
    std::string text;
    char chunk[4096];
    ssize_t n;
    for (off_t at = 0; (n = pread(fileno(file_), chunk, sizeof chunk, at)) > 0; at += n) {
      text.append(chunk, static_cast<size_t>(n));
    }
    return text;
  }

  // Whether `line` appears within `limit`.
  bool WaitFor(const std::string& line,
               std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    return Eventually([&] { return Text().find(line) != std::string::npos; }, limit);
  }

 private:
  std::FILE* file_;
  int saved_;
};

// A new, unstored child of `parent` with a fresh random UUID, made by "peer".
inline blockchain::Block ChildOf(const blockchain::Block& parent) {
  blockchain::Block child;
  child.Timestamp = 1765700000.5;
  child.MinerAddress = "peer-7";
  child.UUID = platform::Random64() | 1;
  child.Height = parent.Height + 1;
  child.ParentUUID = parent.UUID;
  return child;
}

}  // namespace testing_support
