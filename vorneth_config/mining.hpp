// This node's name: the first label of the host name, "-", and a number from
// 0 to 1023 drawn once per process. Written into every block the node creates
// and used as its DNS-SD instance name. Never stored: a restart draws anew.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorneth_config {

// The process's miner address, computed on first use. Ends the process when the
// host name cannot be read. Safe to call from any thread.
const std::string& MinerAddress();

// The address formed from a host name and a drawn 64-bit value: the text before
// the first "." of host_name, "-", and the low 10 bits of draw (top bit cleared).
// Exposed for tests.
std::string minerAddressFrom(std::string_view host_name, uint64_t draw);

}  // namespace vorneth_config
