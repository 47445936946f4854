// A container's task: made, started and removed; Run (a container to its
// end, its output to the caller), Start (a long-running container, its
// output to its log file), and the calls that look at or pause a running
// one.
#include "qvd/runtime/containerd_tasks.h"

#include <csignal>
#include <memory>
#include <mutex>

#include "fmt/format.h"
#include "github.com/containerd/containerd/pkg/runtimeoptions/v1/api.pb.h"
#include "github.com/containerd/containerd/runtime/v2/runc/options/oci.pb.h"
#include "qvd/runtime/containerd_create.h"
#include "qvd/runtime/containerd_task_io.h"
#include "qvd/runtime/containerd_wait.h"

namespace qv::runtime {

using namespace std::chrono_literals;

namespace {

// The task's root file system is whatever mounts the snapshotter reports for the key id + "-snap",
// so that snapshot must exist first. If the Mounts call fails, no task is asked for.
base::Status CreateTaskOnce(ContainerdEngine::Impl& im, const Context& ctx, const std::string& id,
                            const std::string& out, const std::string& err) {
  snaps::MountsRequest mreq;
  mreq.set_snapshotter(kSnapshotter);
  mreq.set_key(id + "-snap");
  snaps::MountsResponse mresp;
  QV_TRY(im.Unary(ctx, im.snapshots.get(), &snaps::Snapshots::Stub::Mounts, mreq, &mresp));
  tasks::CreateTaskRequest req;
  req.set_container_id(id);
  for (const auto& m : mresp.mounts()) *req.add_rootfs() = m;
  req.set_stdout(out);
  req.set_stderr(err);
  tasks::CreateTaskResponse resp;
  return im.Unary(ctx, im.tasks.get(), &tasks::Tasks::Stub::Create, req, &resp);
}

}  // namespace

base::Status NewTask(ContainerdEngine::Impl& im, const Context& ctx, const std::string& id, const std::string& out,
                     const std::string& err) {
  base::Status st = CreateTaskOnce(im, ctx, id, out, err);
  // Only "already exists" leads to the drop and the second try. A second "already exists" goes
  // back to the caller, so this never loops.
  if (st || !IsAlreadyExists(st.error())) return st;
  if (base::Status d = DropTask(im, ctx, id); !d) return base::Join({st.error(), d.error()});
  return CreateTaskOnce(im, ctx, id, out, err);
}

base::Status StartTask(ContainerdEngine::Impl& im, const Context& ctx, const std::string& id) {
  tasks::StartRequest req;
  req.set_container_id(id);
  tasks::StartResponse resp;
  return im.Unary(ctx, im.tasks.get(), &tasks::Tasks::Stub::Start, req, &resp);
}

base::Status DropTask(ContainerdEngine::Impl& im, const Context& ctx, const std::string& id) {
  // The kill's result is not judged here, since the task may already be stopped or gone. It is
  // reported only if the deletion fails too.
  base::Status k = im.Kill(ctx, id, SIGKILL);
  auto deadline = base::Clock::now() + 10s;
  while (true) {
    tasks::DeleteTaskRequest req;
    req.set_container_id(id);
    tasks::DeleteResponse resp;
    base::Status d = im.Unary(ctx, im.tasks.get(), &tasks::Tasks::Stub::Delete, req, &resp);
    if (d || IsNotFound(d.error())) return base::Ok();
    // A failed precondition is taken to mean the task has not stopped yet. With 100 ms between
    // tries, the 10 s allow about 100 of them; any other error, or a finished ctx, ends the loop
    // at once.
    if (IsFailedPrecondition(d.error()) && base::Clock::now() < deadline && !ctx.Done()) {
      ctx.WaitFor(100ms);
      continue;
    }
    return base::Join({base::Wrap(d.error(), "delete task " + id), k ? Err() : k.error()});
  }
}

// Unlike DropTask, which polls the deletion, this waits for the exit itself. If the task cannot be
// looked up, the kill is skipped and the deletion's own result decides.
base::Status DeleteTask(ContainerdEngine::Impl& im, const Context& ctx, const std::string& id) {
  auto t = im.GetTask(ctx, id);
  if (t && t->status() != ctypes::STOPPED) {
    // Made before the signal goes out, so the exit that the kill causes cannot come before the
    // waiter exists.
    ExitWaiter w(im.tasks.get(), id);
    base::Status k = im.Kill(ctx, id, SIGKILL);
    // Not found means the task went away between the look above and the signal, which is no
    // failure.
    if (!k && !IsNotFound(k.error())) return base::Wrap(k.error(), "kill task " + id);
    if (!w.Wait(&ctx, 10s)) {
      // A failed wait has two causes: the caller's context ended, or the 10 s ran out. The
      // context's error is preferred when it is there.
      if (ctx.Done()) return base::Wrap(ctx.Error(), "task " + id);
      return base::New(fmt::format("task {} did not stop 10s after SIGKILL", id));
    }
  }
  base::Status d = im.DeleteStoppedTask(ctx, id);
  if (!d) return base::Wrap(d.error(), "delete task " + id);
  return base::Ok();
}

namespace {

// Once the container is created, every return goes through cleanup. Code -1 stands for a run that
// yields no exit code of its own.
ExitResult RunContainer(ContainerdEngine::Impl& im, const Context& ctx, const Spec& spec, const Writer& out) {
  auto created = CreateContainer(im, ctx, spec);
  if (!created) return {-1, created.error()};
  const std::string& id = spec.ID;
  bool task_made = false;
  std::shared_ptr<TaskIO> io;
  // The order matters: the task goes before its pipes and its container, and the network
  // attachment goes last. Each step runs even when an earlier one failed, and the errors are
  // joined to r.Error while r.Code stays. A command that exits 3 and then fails to detach gives
  // Code 3 with an Error.
  auto cleanup = [&](ExitResult r) -> ExitResult {
    // The caller's context may be cancelled by now, and the removal calls must still go through.
    Context bg = Context::WithoutCancel(ctx);
    Err te, ce, de;
    if (task_made) {
      if (base::Status st = DeleteTask(im, bg, id); !st) te = st.error();
    }
    if (io) io->Close();
    if (base::Status st = im.DeleteContainer(bg, id); !st) ce = st.error();
    de = im.Detach(bg, *created);
    if (Err j = base::Join({te, ce, de})) r.Error = base::Join({r.Error, base::Wrap(j, "runtime: clean up " + id)});
    return r;
  };

  // Both streams get a copy of sink, and the copies share this one mutex, so out is never called
  // by two of them at once. An empty out drops the output.
  auto write_mu = std::make_shared<std::mutex>();
  auto sink = [write_mu, &out](std::string_view b) {
    std::lock_guard l(*write_mu);
    if (out) out(b);
  };
  auto made_io = TaskIO::Make(id, sink, sink);
  if (!made_io) return cleanup({-1, base::Wrap(made_io.error(), "runtime: task " + id)});
  io = *made_io;
  if (base::Status st = NewTask(im, ctx, id, io->stdout_path, io->stderr_path); !st) {
    return cleanup({-1, base::Wrap(st.error(), "runtime: task " + id)});
  }
  // From here on cleanup must delete the task too; before this there is none of ours to delete.
  task_made = true;
  // Made after the task exists and before it starts, so even a command that ends at once does so
  // with the waiter in place.
  auto waiter = std::make_unique<ExitWaiter>(im.tasks.get(), id);
  if (base::Status st = StartTask(im, ctx, id); !st) {
    return cleanup({-1, base::Wrap(st.error(), "runtime: start " + id)});
  }
  io->Release();
  // No time limit: only the task's end or the caller's context ends this wait.
  if (waiter->Wait(&ctx, std::nullopt)) {
    // Whatever the task wrote before it ended reaches the writer first.
    io->Drain(5s);
    // Read before the clean-up takes the cgroup away; the engine's own
    // reading unless the caller gave another.
    Usage seen;
    Usage* usage = spec.Usage ? spec.Usage : &seen;
    // Either source fills the same usage, so the out-of-memory rule below works on the caller's
    // reading as well.
    if (im.seams.usage) {
      im.seams.usage(ctx, id, usage);
    } else {
      *usage = CgroupUsageOf(im, ctx, id);
    }
    // For example, status 1 with one OOM kill counted becomes 128 + 9 = 137. Status 0 stays 0 even
    // if some process was killed for memory, and 137 is left as it is.
    int code = waiter->Code();
    // On gVisor's systrap platform the kernel's OOM killer ends one of the
    // sandbox's stub processes, and gVisor then ends the run with status 1
    // ("systrap corrupted memory: subprocess died"). The run was killed for
    // its memory all the same: it says so as a kill does everywhere else.
    if (code != 0 && code != 128 + SIGKILL && usage->MemoryOOMKill > 0) code = 128 + SIGKILL;
    return cleanup({code, waiter->Error()});
  }
  // The context's error leads the list, so the caller can tell a cancelled run from a failed one.
  std::vector<Err> errs = {ctx.Error()};
  Context bg = Context::WithoutCancel(ctx);
  if (base::Status k = im.Kill(bg, id, SIGKILL); !k && !IsNotFound(k.error())) {
    errs.push_back(base::Wrap(k.error(), "runtime: kill " + id));
  }
  // No context is passed, as ctx has already ended; only the 10 s bound this wait. If they run
  // out, cleanup still tries to delete the task.
  if (!waiter->Wait(nullptr, 10s)) {
    errs.push_back(base::New(fmt::format("runtime: {} did not stop 10s after SIGKILL", id)));
  }
  return cleanup({-1, base::Join(errs)});
}

Result<Instance> StartContainer(ContainerdEngine::Impl& im, const Context& ctx, const Spec& spec) {
  // Held for the whole start, so starts on one engine run one after another; it also covers the
  // change to im.ios below.
  std::lock_guard lock(im.mu);
  if (spec.LogPath.empty()) return base::New("runtime: Start needs a LogPath");
  QV_ASSIGN(Attachment att, CreateContainer(im, ctx, spec));
  const std::string& id = spec.ID;
  Context bg = Context::WithoutCancel(ctx);
  // Undoes the container and the attachment only. A caller that has made a task or pipes must
  // remove those first.
  auto fail = [&](Err e) -> Err {
    base::Status c = im.DeleteContainer(bg, id);
    return base::Join({e, c ? Err() : c.error(), im.Detach(bg, att)});
  };
  std::shared_ptr<TaskIO> io;
  std::string out, err;
  if (spec.LogPrefix.empty() && !spec.LogStamp) {
    // containerd's shim appends both streams to the file itself.
    out = err = "file://" + spec.LogPath;
  } else {
    // Each stream has its own writer, but both share a mutex because they write to the same file.
    // The callbacks hold the writers, which therefore live as long as the callbacks do.
    auto mu = std::make_shared<std::mutex>();
    auto ow = std::make_shared<LineWriter>(mu, spec.LogPath, spec.LogPrefix);
    auto ew = std::make_shared<LineWriter>(mu, spec.LogPath, spec.LogPrefix);
    auto made =
        TaskIO::Make(id, [ow](std::string_view b) { ow->Write(b); }, [ew](std::string_view b) { ew->Write(b); });
    if (!made) return fail(base::Wrap(made.error(), "runtime: task " + id));
    io = *made;
    out = io->stdout_path;
    err = io->stderr_path;
  }
  if (base::Status st = NewTask(im, ctx, id, out, err); !st) {
    if (io) io->Close();
    return fail(base::Wrap(st.error(), "runtime: task " + id));
  }
  if (base::Status st = StartTask(im, ctx, id); !st) {
    // Here the task exists though it never started, so it is deleted before fail removes its
    // container. bg lets that happen even if ctx was cancelled.
    base::Status d = DeleteTask(im, bg, id);
    if (io) io->Close();
    return fail(base::Wrap(base::Join({st.error(), d ? Err() : d.error()}), "runtime: start " + id));
  }
  if (io) {
    io->Release();
    im.ios[id] = io;
  }
  Instance inst;
  inst.ID = id;
  inst.IP = att.IP;
  return inst;
}

// The container is looked up before the task, which separates kMissing (no container) from
// kStopped (a container without a task).
Result<State> StateOf(ContainerdEngine::Impl& im, const Context& ctx, const std::string& id) {
  auto c = im.GetContainer(ctx, id);
  if (!c) {
    if (IsNotFound(c.error())) return State::kMissing;
    return c.error();
  }
  auto t = im.GetTask(ctx, id);
  if (!t) {
    if (IsNotFound(t.error())) return State::kStopped;
    return t.error();
  }
  switch (t->status()) {
    case ctypes::PAUSED:
    case ctypes::PAUSING: return State::kPaused;
    case ctypes::RUNNING: return State::kRunning;
    // Also covers a task that is created but not yet started.
    default: return State::kStopped;
  }
}

Result<Info> InfoOf(ContainerdEngine::Impl& im, const Context& ctx, const std::string& id) {
  QV_ASSIGN(cntr::Container c, im.GetContainer(ctx, id));
  Info info;
  info.Runtime = c.runtime().name();
  if (c.runtime().has_options()) info.OptionsURL = c.runtime().options().type_url();
  // The type URL picks the message to parse: "containerd.runc.v1.Options" holds "runc" and is read
  // as runc's options, any other non-empty URL as the generic ones. Options that do not parse
  // leave their fields empty and the call still succeeds.
  if (info.OptionsURL.find("runc") != std::string::npos) {
    containerd::runc::v1::Options o;
    if (o.ParseFromString(c.runtime().options().value())) {
      info.BinaryName = o.binary_name();
      info.Root = o.root();
    }
  } else if (!info.OptionsURL.empty()) {
    runtimeoptions::v1::Options o;
    if (o.ParseFromString(c.runtime().options().value())) info.ConfigPath = o.config_path();
  }
  // Without a task, or when the lookup fails, TaskPID keeps its default and no error is returned.
  if (auto t = im.GetTask(ctx, id)) info.TaskPID = t->pid();
  return info;
}

// Pause or Resume of a managed container's task; a container or task that
// is not there is ErrGone.
template <class Req>
base::Status TaskDo(ContainerdEngine::Impl& im, const Context& ctx, const std::string& id,
                    grpc::Status (tasks::Tasks::Stub::*method)(grpc::ClientContext*, const Req&,
                                                               google::protobuf::Empty*)) {
  auto c = im.GetContainer(ctx, id);
  if (!c) return Gone(c.error());
  // Refused before the task is even looked up, so a container this engine does not manage is never
  // paused or resumed.
  if (!IsManaged(*c)) return NotManaged(id);
  auto t = im.GetTask(ctx, id);
  if (!t) return Gone(t.error());
  Req req;
  req.set_container_id(id);
  google::protobuf::Empty e;
  return im.Unary(ctx, im.tasks.get(), method, req, &e);
}

}  // namespace

// spec is a copy, but spec.Usage is a pointer, so the reading still lands in the caller's object.
ExitResult ContainerdEngine::Run(const Context& ctx, Spec spec, const Writer& out) {
  return AtEdge("runtime: run " + spec.ID, [&] { return RunContainer(*impl_, ctx, spec, out); });
}

Result<Instance> ContainerdEngine::Start(const Context& ctx, Spec spec) {
  return AtEdge("runtime: start " + spec.ID, [&] { return StartContainer(*impl_, ctx, spec); });
}

Result<State> ContainerdEngine::Status(const Context& ctx, const std::string& id) {
  return AtEdge("runtime: status of " + id, [&] { return StateOf(*impl_, ctx, id); });
}

Result<Info> ContainerdEngine::Inspect(const Context& ctx, const std::string& id) {
  return AtEdge("runtime: inspect " + id, [&] { return InfoOf(*impl_, ctx, id); });
}

base::Status ContainerdEngine::Pause(const Context& ctx, const std::string& id) {
  return AtEdge("runtime: pause " + id,
                [&] { return TaskDo<tasks::PauseTaskRequest>(*impl_, ctx, id, &tasks::Tasks::Stub::Pause); });
}

// The task's present state is not checked here; resuming one that is not paused gets whatever
// containerd answers.
base::Status ContainerdEngine::Resume(const Context& ctx, const std::string& id) {
  return AtEdge("runtime: resume " + id,
                [&] { return TaskDo<tasks::ResumeTaskRequest>(*impl_, ctx, id, &tasks::Tasks::Stub::Resume); });
}

}  // namespace qv::runtime
