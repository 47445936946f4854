#include "base/task_group.h"

namespace qv::base {

TaskGroup::TaskGroup(const Context& parent) {
  auto r = Context::WithCancel(parent);
  ctx_ = std::move(r.ctx);
  cancel_ = std::move(r.cancel);
}

TaskGroup::~TaskGroup() { Close(); }

void TaskGroup::Go(std::function<void(const Context&)> f) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  threads_.emplace_back([ctx = ctx_, f = std::move(f)] { f(ctx); });
}

void TaskGroup::Close() {
  std::vector<std::thread> ts;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    ts.swap(threads_);
  }
  cancel_();
  for (auto& t : ts)
    if (t.joinable()) t.join();
}

}  // namespace qv::base
