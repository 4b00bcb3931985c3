// The one way the node starts a task on its event loop. A task that ends by an
// exception is never silent: the completion logs what ended it, and for a task
// meant to run as long as the process, the process ends with status 1, so that
// a node without its miner, pickup or discovery does not answer as if healthy.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <utility>

namespace platform {

// How long a task is meant to run.
enum class TaskLife {
  // A pull, a send, a connection, a check: an exception ends the task with a
  // log line; the node goes on.
  Short,
  // A loop that runs for the life of the process (the miner, the pickup, the
  // discovery loops, an accept loop...): an exception ends the process with
  // status 1 after the log line. A loop that returns has decided to end (it was
  // told to stop, or it reported its own failure) and ends quietly.
  LifeLong,
};

// The completion of every task (and of the node's own threads): nothing when
// `failure` is null; otherwise the line "[  Task ] 任务 <name> 异常结束: <what>"
// and, for a life-long task, the end of the process with status 1 after the
// line "[  Task ] 任务 <name> 异常结束, 进程退出: <what>".
void TaskEnded(const char* name, TaskLife life, std::exception_ptr failure);

// Runs `io` on the calling thread until it runs out of work or is stopped,
// as io_context::run does. An exception that a handler or a library's
// completion lets out ends only that handler: it is logged as TaskEnded logs
// a short task named "handler", and the thread goes back to running `io`.
// Every thread of the node's event loop runs it this way.
void RunEventLoop(boost::asio::io_context& io);

// A strand of its own on the event loop that `executor` belongs to (the loop's
// own executor, or a task's strand). Two handlers of one task then never run at
// once, though several threads run the loop: the parts of `co_await (a || b)`
// complete on the task's executor and cancel each other, and a Beast stream's
// time-out closes the socket from a handler of its own, and neither is safe
// when the task's handlers run side by side. Tasks on different strands still
// run in parallel.
boost::asio::any_io_executor TaskStrand(const boost::asio::any_io_executor& executor);
boost::asio::any_io_executor TaskStrand(boost::asio::io_context& io);

// Starts `task` on a strand of its own (TaskStrand) on `executor`'s event loop
// (an executor or the io_context) and returns at once. `name` (a literal)
// names the task in the log line.
template <class Executor>
void Spawn(Executor&& executor, const char* name, TaskLife life,
           boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(TaskStrand(executor), std::move(task),
                        [name, life](std::exception_ptr failure) {
                          TaskEnded(name, life, failure);
                        });
}

// A short task whose result is handed to `done` on the task's executor when it
// ends normally; when it ends by an exception, `done` is not called.
template <class Executor, class T, class Done>
void Spawn(Executor&& executor, const char* name, boost::asio::awaitable<T> task, Done done) {
  // Parameters, not captures: they live in the coroutine's frame.
  auto handing_over = [](boost::asio::awaitable<T> task,
                         Done done) -> boost::asio::awaitable<void> {
    done(co_await std::move(task));
  };
  Spawn(executor, name, TaskLife::Short, handing_over(std::move(task), std::move(done)));
}

}  // namespace platform
