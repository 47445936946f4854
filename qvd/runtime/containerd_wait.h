// Inside the containerd engine: a task's or exec process's exit, watched
// from before it starts, so that an exit that comes at once is not missed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "qvd/runtime/containerd_rpc.h"

namespace qv::runtime {

// Blocks on cv until done() holds, ctx ends (when given) or d passes (when
// given); done() as it then is. done() is asked under mu, the mutex whose
// holder notifies cv. The registration outlives the lock: its callback
// takes mu.
template <class Done>
bool WaitOn(std::mutex& mu, std::condition_variable& cv, const Context* ctx,
            std::optional<std::chrono::milliseconds> d, Done done) {
  base::Context::Registration reg;
  if (ctx) {
    reg = ctx->OnDone([&mu, &cv] {
      std::lock_guard l(mu);
      cv.notify_all();
    });
  }
  std::unique_lock l(mu);
  auto ended = [&] { return done() || (ctx && ctx->Done()); };
  if (d) {
    cv.wait_for(l, *d, ended);
  } else {
    cv.wait(l, ended);
  }
  return done();
}

// containerd's Wait for one process, on a thread of its own; the
// destructor cancels the call and joins the thread.
class ExitWaiter {
 public:
  ExitWaiter(tasks::Tasks::Stub* stub, const std::string& id, const std::string& exec = "");
  ~ExitWaiter();
  ExitWaiter(const ExitWaiter&) = delete;
  ExitWaiter& operator=(const ExitWaiter&) = delete;

  // Blocks until the exit, the end of ctx (when given) or d; true on exit.
  bool Wait(const Context* ctx, std::optional<std::chrono::milliseconds> d);
  // The exit status, and the error of the wait itself.
  int Code();
  Err Error();

 private:
  grpc::ClientContext cc_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // under mu_, as are code_ and err_
  int code_ = -1;
  Err err_;
};

}  // namespace qv::runtime
