#include "platform/fatal.hpp"

#include <cstdlib>

#include "platform/log.hpp"

namespace platform {

void EndProcess(int status) { std::_Exit(status); }

void Fatal(int status, std::string_view line) {
  Log(line);
  EndProcess(status);
}

void FatalAbnormally(std::string_view line) {
  Log(line);
  // Neither runs destructors nor atexit handlers, like EndProcess.
  std::abort();
}

}  // namespace platform
