// Stopping a container of ours and removing all it holds: the stop rule
// from its label (signal, grace, then SIGKILL), and only then, under the
// engine's lock and if the container is still the one we signalled, its
// task, output copiers, container, snapshot and network.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <vector>

#include "fmt/format.h"
#include "qvd/runtime/containerd_rpc.h"
#include "qvd/runtime/containerd_task_io.h"
#include "qvd/runtime/containerd_tasks.h"
#include "qvd/runtime/containerd_wait.h"

namespace qv::runtime {

using namespace std::chrono_literals;

namespace {

std::string SignalName(int sig) {
  switch (sig) {
    case 2: return "interrupt";
    case 3: return "quit";
    case 9: return "killed";
    case 15: return "terminated";
  }
  return fmt::format("signal {}", sig);
}

base::Status StopContainer(ContainerdEngine::Impl& im, const Context& ctx, const std::string& id,
                           std::chrono::seconds cap) {
  auto c = im.GetContainer(ctx, id);
  if (!c) {
    if (IsNotFound(c.error())) return base::Ok();
    return c.error();
  }
  if (!IsManaged(*c)) return NotManaged(id);
  const auto labels = c->labels();
  auto created_at = c->created_at();
  auto stop_label = labels.find("qv.stop");
  StopRule rule = ParseStopLabel(stop_label == labels.end() ? "" : stop_label->second);
  if (cap > 0s && cap < rule.grace) rule.grace = cap;

  std::vector<Err> errs;
  auto t = im.GetTask(ctx, id);
  if (t && t->status() != ctypes::STOPPED) {
    ExitWaiter w(im.tasks.get(), id);
    if (base::Status k = im.Kill(ctx, id, rule.signal); !k && !IsNotFound(k.error())) {
      errs.push_back(base::Wrap(k.error(), fmt::format("runtime: signal {} to {}", SignalName(rule.signal), id)));
    }
    if (!w.Wait(&ctx, std::chrono::duration_cast<std::chrono::milliseconds>(rule.grace)) && !ctx.Done()) {
      if (base::Status k = im.Kill(ctx, id, SIGKILL); !k && !IsNotFound(k.error())) {
        errs.push_back(base::Wrap(k.error(), "runtime: SIGKILL " + id));
      }
      if (!w.Wait(&ctx, 10s) && !ctx.Done()) {
        errs.push_back(base::New(fmt::format("runtime: {} did not stop 10s after SIGKILL", id)));
      }
    }
  }
  if (ctx.Done()) {
    errs.push_back(base::Wrap(ctx.Error(), fmt::format("runtime: {} left in place", id)));
    return base::Join(errs);
  }

  // The removal: a container made anew under the same id meanwhile is not
  // ours to remove. It is bounded by what a busy machine needs: there,
  // containerd's delete of a gVisor task outlasts a few seconds, and a
  // removal cut short leaves the stopped container in place under the id
  // the app's next start takes. A caller's own deadline (a shut-down's
  // budget) still bounds it, to no less than 5 s.
  std::lock_guard lock(im.mu);
  std::chrono::seconds removal = 30s;
  if (auto dl = ctx.Deadline())
    removal = std::clamp(std::chrono::duration_cast<std::chrono::seconds>(*dl - base::Clock::now()), 5s, 30s);
  auto [rctx, rcancel] = Context::WithTimeout(Context::WithoutCancel(ctx), removal);
  auto again = im.GetContainer(rctx, id);
  if (!again) {
    rcancel();
    if (IsNotFound(again.error())) return errs.empty() ? base::Ok() : base::Status(base::Join(errs));
    errs.push_back(base::Wrap(again.error(), fmt::format("runtime: {} left in place: its re-check failed", id)));
    return base::Join(errs);
  }
  if (again->created_at().seconds() != created_at.seconds() || again->created_at().nanos() != created_at.nanos()) {
    rcancel();
    return errs.empty() ? base::Ok() : base::Status(base::Join(errs));
  }
  if (im.GetTask(rctx, id)) {
    if (base::Status st = DeleteTask(im, rctx, id); !st) errs.push_back(st.error());
  } else if (base::Status st = DropTask(im, rctx, id); !st) {
    errs.push_back(st.error());
  }
  if (auto it = im.ios.find(id); it != im.ios.end()) {
    it->second->Cancel();
    it->second->Close();
    im.ios.erase(it);
  }
  if (base::Status st = im.DeleteContainer(rctx, id); !st) errs.push_back(st.error());
  Attachment att;
  att.ContainerID = id;
  if (auto n = labels.find("qv.netns"); n != labels.end()) att.NetNS = n->second;
  if (auto n = labels.find("qv.network"); n != labels.end()) att.NetworkLabel = n->second;
  rcancel();
  // The network goes under the lock too (a container made anew under this
  // id must keep its own), but not within the removal's few seconds: on a
  // busy machine the plugins and iptables outlast them, and a teardown cut
  // short leaves the address taken, so the next start of the app fails.
  // Each of its programs has a time limit of its own.
  if (Err e = im.Detach(Context::WithoutCancel(ctx), att)) errs.push_back(e);
  if (Err j = base::Join(errs)) return j;
  return base::Ok();
}

}  // namespace

base::Status ContainerdEngine::Stop(const Context& ctx, const std::string& id) { return StopWithGraceCap(ctx, id, 0s); }

base::Status ContainerdEngine::StopWithGraceCap(const Context& ctx, const std::string& id, std::chrono::seconds cap) {
  return AtEdge("runtime: stop " + id, [&] { return StopContainer(*impl_, ctx, id, cap); });
}

}  // namespace qv::runtime
