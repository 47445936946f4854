/*
 * Runs containerd's blocking Wait call on a thread that stores the outcome under mu_ and wakes the
 * waiters.
 */
#include "qvd/runtime/containerd_wait.h"

namespace qv::runtime {

ExitWaiter::ExitWaiter(tasks::Tasks::Stub* stub, const std::string& id, const std::string& exec) {
  cc_.AddMetadata("containerd-namespace", paths.Namespace);
  // Started in the body because thread_ is declared before the mutex and condition variable it
  // uses.
  thread_ = std::thread([this, stub, id, exec] {
    tasks::WaitRequest req;
    req.set_container_id(id);
    req.set_exec_id(exec);
    tasks::WaitResponse resp;
    grpc::Status st = stub->Wait(&cc_, req, &resp);
    std::lock_guard l(mu_);
    if (st.ok()) {
      code_ = static_cast<int>(resp.exit_status());
    } else {
      err_ = StatusErr(st);
    }
    // Set on failure too, with code_ left at -1.
    done_ = true;
    cv_.notify_all();
  });
}

ExitWaiter::~ExitWaiter() {
  // Cancelled first, or join would last until the process exits.
  cc_.TryCancel();
  if (thread_.joinable()) thread_.join();
}

bool ExitWaiter::Wait(const Context* ctx, std::optional<std::chrono::milliseconds> d) {
  return WaitOn(mu_, cv_, ctx, d, [this] { return done_; });
}

int ExitWaiter::Code() {
  std::lock_guard l(mu_);
  return code_;
}

Err ExitWaiter::Error() {
  std::lock_guard l(mu_);
  return err_;
}

}  // namespace qv::runtime
