#include "platform/spawn.hpp"

#include <cstdlib>
#include <exception>
#include <string>

#include "platform/log.hpp"

namespace platform {

void TaskEnded(const char* name, TaskLife life, std::exception_ptr failure) {
  if (!failure) return;
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  if (life == TaskLife::Short) {
    Logf("[  Task ] 任务 {} 异常结束: {}\n", name, Escaped{what});
    return;
  }
  Logf("[  Task ] 任务 {} 异常结束, 进程退出: {}\n", name, Escaped{what});
  // Other threads still use the node's state: leave without destructors. The
  // log line is written already (unbuffered).
  std::_Exit(1);
}

}  // namespace platform
