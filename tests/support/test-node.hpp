// Node contexts for tests: each test builds its own, so that nothing a test
// stores or lists is seen by another.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "cmd/node.hpp"

namespace testing_support {

// A fresh node context (genesis only, no peers), kept until the process ends:
// tasks that outlive the test that started them (fetches a pull gave up on,
// late gRPC completions, connections still closing) still find what they use.
inline cmd::Node& KeptNode() {
  static std::mutex mu;
  static auto* kept = new std::vector<std::unique_ptr<cmd::Node>>;
  std::lock_guard lock(mu);
  return *kept->emplace_back(std::make_unique<cmd::Node>());
}

}  // namespace testing_support
