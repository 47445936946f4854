#include "base/task_group.h"

#include <mutex>
#include <thread>
#include <vector>

namespace qv::base {

struct TaskGroup::Threads {
  std::mutex mu;
  bool closed = false;
  std::vector<std::thread> started;
};

TaskGroup::TaskGroup(const Context& parent) : threads_(std::make_unique<Threads>()) {
  auto r = Context::WithCancel(parent);
  ctx_ = std::move(r.ctx);
  cancel_ = std::move(r.cancel);
}

TaskGroup::~TaskGroup() { Close(); }

void TaskGroup::Go(std::function<void(const Context&)> f) {
  std::lock_guard lk(threads_->mu);
  if (threads_->closed) return;
  threads_->started.emplace_back([ctx = ctx_, f = std::move(f)] { f(ctx); });
}

void TaskGroup::Close() {
  std::vector<std::thread> ts;
  {
    std::lock_guard lk(threads_->mu);
    threads_->closed = true;
    ts.swap(threads_->started);
  }
  cancel_();
  for (auto& t : ts)
    if (t.joinable()) t.join();
}

}  // namespace qv::base
