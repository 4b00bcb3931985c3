// The one way the node ends its own process. Other threads may still use the
// node's state when it does, so nothing runs on the way out: no destructor of a
// static object, no atexit handler, no flush of stdio buffers (the logger writes
// unbuffered, so every line is out already). Safe to call from any thread.
#pragma once

#include <string_view>

namespace platform {

// Ends the process at once with exit status `status`.
[[noreturn]] void EndProcess(int status);

// Writes `line` through the process-wide logger, then EndProcess(status).
[[noreturn]] void Fatal(int status, std::string_view line);

// Writes `line` through the process-wide logger, then ends the process
// abnormally, by SIGABRT: for a machine that lacks what the node cannot run
// without (its network interfaces cannot be listed, no ping command).
[[noreturn]] void FatalAbnormally(std::string_view line);

}  // namespace platform
