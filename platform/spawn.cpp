/*
 * Gives tasks their strands, runs the event loop and deals with exceptions that end a task or
 * escape a handler. Both kinds arrive at TaskEnded, where the TaskLife decides between a log line
 * and the end of the process.
 */
#include "platform/spawn.hpp"

#include <boost/asio/strand.hpp>
#include <exception>
#include <string>

#include "platform/fatal.hpp"
#include "platform/log.hpp"

namespace platform {

namespace {

using LoopExecutor = boost::asio::io_context::executor_type;

}  // namespace

boost::asio::any_io_executor TaskStrand(const boost::asio::any_io_executor& executor) {
  // A task's strand is unwrapped first: a strand made on it would run the new
  // task in turn with the spawning one.
  if (auto* strand = executor.target<boost::asio::strand<LoopExecutor>>()) {
    return boost::asio::make_strand(strand->get_inner_executor());
  }
  // Built on the concrete executor type, so that a later call given this strand recognises it in
  // the test above.
  if (auto* loop = executor.target<LoopExecutor>()) return boost::asio::make_strand(*loop);
  return boost::asio::make_strand(executor);
}

boost::asio::any_io_executor TaskStrand(boost::asio::io_context& io) {
  return boost::asio::make_strand(io.get_executor());
}

void RunEventLoop(boost::asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      // Being Short, the failure is only logged, and the loop calls run again; no restart is
      // needed after an exception.
      TaskEnded("handler", TaskLife::Short, std::current_exception());
    }
  }
}

void TaskEnded(const char* name, TaskLife life, std::exception_ptr failure) {
  if (!failure) return;
  std::string what = "unknown exception";
  try {
    // An exception_ptr can only be inspected by rethrowing it; one not derived from std::exception
    // keeps the default text.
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
