#include "base/task_group.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::base {

// A task that ends moves its own thread from running to ended; the next Go
// joins it. So a group that lives for days and starts a task per call or
// per connection holds only the threads still at work, not every thread it
// ever started.
struct TaskGroup::Threads {
  std::mutex mu;
  std::condition_variable idle;  // running became empty
  bool closed = false;
  std::list<std::thread> running;
  std::vector<std::thread> ended;
};

TaskGroup::TaskGroup(const Context& parent) : threads_(std::make_unique<Threads>()) {
  auto r = Context::WithCancel(parent);
  ctx_ = std::move(r.ctx);
  cancel_ = std::move(r.cancel);
}

TaskGroup::~TaskGroup() { Close(); }

void TaskGroup::Go(std::function<void(const Context&)> f) {
  std::vector<std::thread> done;
  {
    std::lock_guard lk(threads_->mu);
    if (threads_->closed) return;
    done.swap(threads_->ended);
    auto self = threads_->running.emplace(threads_->running.end());
    // The task's end takes the lock, which is held until its thread is in
    // place.
    *self = std::thread([t = threads_.get(), self, ctx = ctx_, f = std::move(f)] {
      f(ctx);
      std::lock_guard lk(t->mu);
      t->ended.push_back(std::move(*self));
      t->running.erase(self);
      if (t->running.empty()) t->idle.notify_all();
    });
  }
  for (auto& t : done) t.join();
}

void TaskGroup::Close() {
  {
    std::lock_guard lk(threads_->mu);
    threads_->closed = true;
  }
  cancel_();
  std::vector<std::thread> done;
  {
    std::unique_lock lk(threads_->mu);
    threads_->idle.wait(lk, [&] { return threads_->running.empty(); });
    done.swap(threads_->ended);
  }
  for (auto& t : done) t.join();
}

}  // namespace qv::base
