#include "qvd/buildkit/supervisor.h"

#include <atomic>

#include "fmt/format.h"

namespace qv::buildkit {

const base::Err ErrClosed = base::New("buildkit: stopped");

Supervisor::Supervisor(Config c) : c_(std::move(c)) {}

base::Status Supervisor::Take(const base::Context& ctx, bool refuse) {
  // The wake-up takes the lock, so no waiter misses the context's end
  // between its check and its wait.
  auto wake = ctx.OnDone([s = s_] {
    { std::lock_guard l(s->mu); }
    s->cv.notify_all();
  });
  std::unique_lock l(s_->mu);
  for (;;) {
    if (refuse && s_->closed) return ErrClosed;
    if (!s_->busy) break;
    if (ctx.Done()) return ctx.Error();
    s_->cv.wait(l);
  }
  if (ctx.Done()) return ctx.Error();
  s_->busy = true;
  return base::Ok();
}

void Supervisor::Give(const std::shared_ptr<State>& s) {
  {
    std::lock_guard l(s->mu);
    s->busy = false;
  }
  s->cv.notify_all();
}

base::Status Supervisor::CleanOnce(const base::Context& ctx) {
  {
    std::lock_guard l(s_->mu);
    if (s_->cleaned) return base::Ok();
    s_->cleaned = true;
  }
  if (!c_.Cleanup) return base::Ok();
  return c_.Cleanup(ctx);
}

base::Result<build::SolverLease> Supervisor::Ensure(const base::Context& ctx) {
  QV_TRY(Take(ctx, true));
  if (base::Status st = CleanOnce(ctx); !st && c_.Logf)
    c_.Logf(fmt::format("qvd: buildkitd leftovers: {}", st.error().Message()));
  auto once = std::make_shared<std::atomic<bool>>(false);
  // A lease may outlive the supervisor: it holds the state, not this.
  return build::SolverLease{c_.Solver, [s = s_, once] {
                              if (!once->exchange(true)) Give(s);
                            }};
}

base::Status Supervisor::Clean(const base::Context& ctx) {
  // Leftovers are removed even when the daemon stops right after it
  // starts: nothing of a closed builder's storage is in use.
  QV_TRY(Take(ctx, false));
  base::Status st = CleanOnce(ctx);
  Give(s_);
  return st;
}

base::Status Supervisor::Close(const base::Context& ctx) {
  {
    std::lock_guard l(s_->mu);
    s_->closed = true;
  }
  s_->cv.notify_all();
  QV_TRY(Take(ctx, false));
  Give(s_);
  return base::Ok();
}

}  // namespace qv::buildkit
