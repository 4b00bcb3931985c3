// What the kernel's process table tells about other processes on this host:
// whether an id is in use and the command line it runs. Stateless; safe to call
// from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/result.hpp"

namespace platform {

// Whether a process with id `pid` exists (also when it belongs to another user).
// An id of 0 or below, or one beyond the kernel's id range, is an error rather
// than a "no".
Result<bool> ProcessExists(int64_t pid);

// The command line of process `pid`: the NUL-separated fields of the kernel's
// record, empty fields left out, joined by single blanks, with no trailing line
// feed. Fails when the record cannot be read (for instance the process is gone).
Result<std::string> CommandLine(int64_t pid);

}  // namespace platform
