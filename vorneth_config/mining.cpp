/*
 * Forms the node's name from the host name and a random draw, once per process.
 */
#include "vorneth_config/mining.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/fatal.hpp"
#include "platform/log.hpp"
#include "platform/random.hpp"

namespace vorneth_config {

std::string minerAddressFrom(std::string_view host_name, uint64_t draw) {
  // Without a dot, find returns npos and substr keeps the whole name.
  std::string_view first_label = host_name.substr(0, host_name.find('.'));
  // 1024 divides 2^63, so clearing the top bit never changes the remainder: 2^63 + 1025 gives 1.
  uint64_t number = (draw & ~(uint64_t{1} << 63)) % 1024;
  return std::string(first_label) + "-" + std::to_string(number);
}

const std::string& MinerAddress() {
  static const std::string address = [] {
    char host_name[256] = {};
    // The last byte is never offered to gethostname, so the name stays null-terminated.
    if (gethostname(host_name, sizeof host_name - 1) != 0) platform::Fatal(1, std::strerror(errno));
    return minerAddressFrom(host_name, platform::Random64());
  }();
  return address;
}

}  // namespace vorneth_config
