/*
 * Keeps a mutex, a condition variable and a flag in one shared State, so Close on one copy, though
 * const, ends the waits on all of them.
 */
#include "base/done.h"

#include <condition_variable>
#include <mutex>

namespace qv::base {

struct Done::State {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
};

Done::Done() : s_(std::make_shared<State>()) {}

Done Done::Closed() {
  Done d;
  d.Close();
  return d;
}

void Done::Close() const {
  {
    std::lock_guard l(s_->mu);
    if (s_->closed) return;
    s_->closed = true;
  }
  // Notified after the lock is released, so a woken waiter can take the mutex at once.
  s_->cv.notify_all();
}

bool Done::IsClosed() const {
  std::lock_guard l(s_->mu);
  return s_->closed;
}

void Done::Wait() const {
  std::unique_lock l(s_->mu);
  s_->cv.wait(l, [&] { return s_->closed; });
}

bool Done::WaitFor(std::chrono::steady_clock::duration d) const {
  std::unique_lock l(s_->mu);
  return s_->cv.wait_for(l, d, [&] { return s_->closed; });
}

}  // namespace qv::base
