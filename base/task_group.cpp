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
// ever started. A task a bounded Close let go has no thread left to join
// and is not waited for again.
struct TaskGroup::Threads {
  struct Task {
    std::thread thread;
    std::string name;
    bool let_go = false;
  };
  std::mutex mu;
  std::condition_variable idle;  // every running task was let go
  bool closed = false;
  size_t let_go = 0;
  std::list<Task> running;
  std::vector<std::thread> ended;

  bool Idle() const { return running.size() == let_go; }
};

namespace {

// A group's state may go on a thread of its own (the last task a bounded
// Close let go holds it), which cannot join itself.
void JoinAll(std::vector<std::thread>& threads) {
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
}

}  // namespace

TaskGroup::TaskGroup(const Context& parent) : threads_(std::make_shared<Threads>()) {
  auto r = Context::WithCancel(parent);
  ctx_ = std::move(r.ctx);
  cancel_ = std::move(r.cancel);
}

TaskGroup::~TaskGroup() { Close(); }

void TaskGroup::Go(std::function<void(const Context&)> f) { Go(std::string(), std::move(f)); }

void TaskGroup::Go(std::string name, std::function<void(const Context&)> f) {
  std::vector<std::thread> done;
  {
    std::lock_guard lk(threads_->mu);
    if (threads_->closed) return;
    done.swap(threads_->ended);
    auto self = threads_->running.emplace(threads_->running.end());
    self->name = std::move(name);
    // The task's end takes the lock, which is held until its thread is in
    // place.
    self->thread = std::thread([t = threads_, self, ctx = ctx_, f = std::move(f)]() mutable {
      f(ctx);
      // What the task holds goes before it counts as ended.
      f = nullptr;
      std::lock_guard lk(t->mu);
      if (self->let_go) --t->let_go;
      else t->ended.push_back(std::move(self->thread));
      t->running.erase(self);
      if (t->Idle()) t->idle.notify_all();
    });
  }
  JoinAll(done);
}

void TaskGroup::Wait() {
  std::vector<std::thread> done;
  {
    std::unique_lock lk(threads_->mu);
    threads_->idle.wait(lk, [&] { return threads_->Idle(); });
    done.swap(threads_->ended);
  }
  JoinAll(done);
}

bool TaskGroup::Wait(Clock::duration limit) {
  std::vector<std::thread> done;
  bool idle = false;
  {
    std::unique_lock lk(threads_->mu);
    idle = threads_->idle.wait_for(lk, limit, [&] { return threads_->Idle(); });
    done.swap(threads_->ended);
  }
  JoinAll(done);
  return idle;
}

void TaskGroup::Close() {
  {
    std::lock_guard lk(threads_->mu);
    threads_->closed = true;
  }
  cancel_();
  Wait();
}

std::vector<std::string> TaskGroup::Close(Clock::duration limit) {
  {
    std::lock_guard lk(threads_->mu);
    threads_->closed = true;
  }
  cancel_();
  std::vector<std::thread> done;
  std::vector<std::string> left;
  {
    std::unique_lock lk(threads_->mu);
    threads_->idle.wait_for(lk, limit, [&] { return threads_->Idle(); });
    for (auto& task : threads_->running) {
      if (task.let_go) continue;
      task.let_go = true;
      ++threads_->let_go;
      task.thread.detach();
      left.push_back(task.name);
    }
    done.swap(threads_->ended);
  }
  JoinAll(done);
  return left;
}

}  // namespace qv::base
