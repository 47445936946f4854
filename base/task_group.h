// TaskGroup runs the background tasks that end when their context ends: the
// daemon's loops, the API server's connections, the front's doors. Apart
// from base/context.h, and its threads and lock apart from this header, so
// that only the file that starts the threads compiles <thread>.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"

namespace qv::base {

// A group of background tasks, each a thread given the group's context.
// Close cancels the context and joins every task; tasks must return soon
// after their context ends. Tasks that ended are joined as new ones start,
// so the group holds the threads at work, not every thread it started.
class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts f(ctx) on its own thread. After Close, Go does nothing. The
  // name is what a bounded Close reports when the task outlasts it.
  void Go(std::function<void(const Context&)> f);
  void Go(std::string name, std::function<void(const Context&)> f);
  // Waits until no task is at work (but those a bounded Close let go),
  // leaving the group open; tasks started meanwhile are waited for too. Not
  // from one of the group's own tasks.
  void Wait();
  // Likewise up to limit; false when tasks are still at work then. None is
  // let go: a later Wait or Close still waits for them.
  bool Wait(Clock::duration limit);
  // Cancels the group's context and waits for every task.
  void Close();
  // Cancels the group's context and waits up to limit; the tasks still at
  // work then are let go and named, in the order they started. They may
  // end later, still holding the group's state but not the group.
  std::vector<std::string> Close(Clock::duration limit);
  const Context& Ctx() const { return ctx_; }

 private:
  struct Threads;  // the lock, the closed mark and the started threads
  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<Threads> threads_;
};

}  // namespace qv::base
