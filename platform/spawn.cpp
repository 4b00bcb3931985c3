#include "platform/spawn.hpp"

#include <exception>
#include <string>

#include "platform/fatal.hpp"
#include "platform/log.hpp"

namespace platform {

void RunEventLoop(boost::asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      TaskEnded("handler", TaskLife::Short, std::current_exception());
    }
  }
}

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
  Fatal(1, fmt::format("[  Task ] 任务 {} 异常结束, 进程退出: {}\n", name, Escaped{what}));
}

}  // namespace platform
