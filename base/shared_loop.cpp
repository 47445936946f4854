#include "base/shared_loop.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.h"

namespace qv::base {

namespace asio = boost::asio;

struct SharedLoop::State {
  std::string name;
  std::chrono::milliseconds limit;
  asio::io_context ioc{1};
  mutable std::mutex m;
  std::condition_variable ran_out;
  int holds = 0;
  bool pinned = false;    // reached with no hold: runs for good
  bool draining = false;  // the last hold waits for the thread
  bool running = false;   // a thread is at the loop
  // Present while the loop is wanted; a run that ends with it present
  // (taken again just as the work ran out) goes round once more.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::thread thread;

  void Want() { guard.emplace(asio::make_work_guard(ioc)); }

  // With m held. Starts a thread, or keeps the running one at it.
  void RunLocked() {
    if (!guard) Want();
    if (running) return;
    // An earlier thread has left the loop; it only has to return.
    if (thread.joinable()) thread.join();
    running = true;
    thread = std::thread([this] {
      for (;;) {
        ioc.run();
        std::lock_guard<std::mutex> l(m);
        if (guard) {
          ioc.restart();
          continue;
        }
        running = false;
        ran_out.notify_all();
        return;
      }
    });
  }
};

SharedLoop::SharedLoop(const char* name, std::chrono::milliseconds limit) : s_(std::make_unique<State>()) {
  s_->name = name;
  s_->limit = limit;
}

SharedLoop::~SharedLoop() {
  {
    std::lock_guard<std::mutex> l(s_->m);
    s_->guard.reset();
  }
  s_->ioc.stop();
  if (s_->thread.joinable()) s_->thread.join();
}

SharedLoop::Hold SharedLoop::Take() {
  std::lock_guard<std::mutex> l(s_->m);
  ++s_->holds;
  // While the last hold drains, the thread is started again once it ends.
  if (!s_->draining) s_->RunLocked();
  return Hold(this);
}

asio::io_context& SharedLoop::Context() {
  std::lock_guard<std::mutex> l(s_->m);
  // A handler reaching for the loop is the loop's own work, not a new user.
  if (s_->holds == 0 && !s_->pinned && s_->thread.get_id() != std::this_thread::get_id()) {
    s_->pinned = true;
    if (!s_->draining) s_->RunLocked();
  }
  return s_->ioc;
}

bool SharedLoop::Running() const {
  std::lock_guard<std::mutex> l(s_->m);
  return s_->running;
}

void SharedLoop::Give() {
  std::unique_lock<std::mutex> l(s_->m);
  if (--s_->holds > 0 || s_->pinned) return;
  s_->guard.reset();
  // Released by a handler: the thread can't wait for itself. It leaves
  // when the work runs out, and the next Take joins it.
  if (s_->thread.get_id() == std::this_thread::get_id()) return;
  // The work left ends the run: handlers still queued, sockets being closed.
  s_->draining = true;
  if (!s_->ran_out.wait_for(l, s_->limit, [&] { return !s_->running; })) {
    Logf("{} loop: its work did not end within {} ms of its last user's close; stopped", s_->name,
         s_->limit.count());
    s_->ioc.stop();
    s_->ran_out.wait(l, [&] { return !s_->running; });
  }
  s_->draining = false;
  if (s_->ioc.stopped()) s_->ioc.restart();
  std::thread done = std::move(s_->thread);
  // Someone took the loop, or reached it, while it drained.
  if (s_->holds > 0 || s_->pinned) s_->RunLocked();
  l.unlock();
  if (done.joinable()) done.join();
}

SharedLoop::Hold& SharedLoop::Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    Release();
    loop_ = o.loop_;
    o.loop_ = nullptr;
  }
  return *this;
}

void SharedLoop::Hold::Release() {
  if (loop_ == nullptr) return;
  SharedLoop* l = loop_;
  loop_ = nullptr;
  l->Give();
}

}  // namespace qv::base
