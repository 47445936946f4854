// Exec: a process in a running container of ours, as a containerd exec
// process of its task, started from the container's own process
// description with the caller's arguments and environment. What happens
// around it (waiting, the stop command, the clean-up) is exec.h's.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/random.h"
#include "fmt/format.h"
#include "qvd/runtime/containerd_rpc.h"
#include "qvd/runtime/containerd_task_io.h"
#include "qvd/runtime/containerd_wait.h"
#include "qvd/runtime/exec.h"

namespace qv::runtime {

namespace {

constexpr const char* kProcessTypeURL = "types.containerd.io/opencontainers/runtime-spec/1/Process";

Err DeleteExec(ContainerdEngine::Impl& im, const Context& clean, const std::string& id, const std::string& exec) {
  tasks::DeleteProcessRequest req;
  req.set_container_id(id);
  req.set_exec_id(exec);
  tasks::DeleteResponse resp;
  base::Status st = im.Unary(clean, im.tasks.get(), &tasks::Tasks::Stub::DeleteProcess, req, &resp);
  if (st || IsNotFound(st.error())) return {};
  return base::Wrap(st.error(), "runtime: remove exec in " + id);
}

// An exec process of a container's task. Waiting, killing, closing input
// and deleting use clean, which the caller's cancellation does not reach.
class TaskExec : public execProc {
 public:
  TaskExec(ContainerdEngine::Impl& im, std::string id, std::string exec, Context clean, std::shared_ptr<TaskIO> io)
      : im_(im), id_(std::move(id)), exec_(std::move(exec)), clean_(std::move(clean)), io_(std::move(io)) {}

  ~TaskExec() override { StopThreads(); }

  // The exit watcher, registered before the process starts.
  void WatchExit() { waiter_ = std::make_unique<ExitWaiter>(im_.tasks.get(), id_, exec_); }

  // Copies the caller's input into the process until the input ends; then,
  // unless the caller gave up or the output is already complete, closes the
  // process's standard input so that it sees the end.
  void WatchInput(const Context& ctx, Reader in) {
    input_ = std::thread([this, ctx, in = std::move(in)] {
      CopyIn(in);
      io_->in_write.Reset();
      if (stopping_.load() || ctx.Done() || io_->WaitDone(nullptr, std::chrono::milliseconds(0))) return;
      tasks::CloseIORequest req;
      req.set_container_id(id_);
      req.set_exec_id(exec_);
      req.set_stdin(true);
      google::protobuf::Empty e;
      (void)im_.Unary(clean_, im_.tasks.get(), &tasks::Tasks::Stub::CloseIO, req, &e);
    });
  }

  // Under gVisor an exec can outlive its container's stopped task with its
  // end never reported, so a long wait also looks at the task now and then.
  bool exited(const Context* ctx, std::optional<std::chrono::milliseconds> d, execExit* out) override {
    using clock = std::chrono::steady_clock;
    const std::optional<clock::time_point> until = d ? std::optional(clock::now() + *d) : std::nullopt;
    for (;;) {
      std::chrono::milliseconds slice = kTaskLook;
      if (until) {
        slice = std::min(slice, std::max(std::chrono::milliseconds(0),
                                          std::chrono::duration_cast<std::chrono::milliseconds>(*until - clock::now())));
      }
      if (waiter_->Wait(ctx, slice)) return Ended(out);
      if (ctx && ctx->Done()) return false;
      if (slice == kTaskLook) {
        if (auto how = TaskEnded()) return Orphaned(*how, out);
      }
      if (until && clock::now() >= *until) return false;
    }
  }

  base::Status kill() override {
    tasks::KillRequest req;
    req.set_container_id(id_);
    req.set_exec_id(exec_);
    req.set_signal(SIGKILL);
    google::protobuf::Empty e;
    return im_.Unary(clean_, im_.tasks.get(), &tasks::Tasks::Stub::Kill, req, &e);
  }

  bool output(const Context* ctx, std::optional<std::chrono::milliseconds> d) override { return io_->WaitDone(ctx, d); }

  base::Status release() override {
    // Our ends of the streams go whether or not the output completed;
    // closing them cannot fail here.
    std::vector<Err> errs;
    StopThreads();
    io_->Close();
    if (Err e = DeleteExec(im_, clean_, id_, exec_)) errs.push_back(e);
    waiter_.reset();
    if (Err j = base::Join(std::move(errs))) return j;
    return base::Ok();
  }

 private:
  static constexpr std::chrono::milliseconds kTaskLook{2000};
  // How long a killed exec of an ended task gets to report its end.
  static constexpr std::chrono::milliseconds kOrphanWait{5000};

  bool Ended(execExit* out) {
    out->code = waiter_->Code();
    out->err = waiter_->Error();
    return true;
  }

  // How the container's task ended, when it is gone or stopped; a failed
  // look (such as containerd going away) leaves that to the exec's own wait.
  std::optional<std::string> TaskEnded() {
    auto t = im_.GetTask(clean_, id_);
    if (!t) {
      if (IsNotFound(t.error())) return "it is gone";
      return std::nullopt;
    }
    if (t->status() != ctypes::STOPPED) return std::nullopt;
    return fmt::format("exit status {}", t->exit_status());
  }

  // The exec is killed: an end that comes after that is ours, not the
  // process's.
  bool Orphaned(const std::string& how, execExit* out) {
    if (waiter_->Wait(nullptr, std::chrono::milliseconds(0))) return Ended(out);
    (void)kill();
    const bool ended = waiter_->Wait(nullptr, kOrphanWait);
    out->code = -1;
    out->err = base::New(fmt::format("runtime: the task of {} ended ({}) while exec {} ran in it{}", id_, how, exec_,
                                     ended ? "" : ", and the exec's end never came"));
    return true;
  }

  void CopyIn(const Reader& in) {
    char buf[32768];
    while (!stopping_.load()) {
      auto n = in(buf, sizeof buf);
      if (!n || *n == 0) return;
      size_t off = 0;
      while (off < *n) {
        if (stopping_.load()) return;
        pollfd p{io_->in_write.Get(), POLLOUT, 0};
        int r = ::poll(&p, 1, 100);
        if (r < 0 && errno != EINTR) return;
        if (r <= 0) continue;
        ssize_t w = ::write(io_->in_write.Get(), buf + off, *n - off);
        if (w > 0) {
          off += static_cast<size_t>(w);
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          return;
        }
      }
    }
  }

  // A caller's input that never ends keeps its copier here until it
  // returns: Stdin must end once the process is gone.
  void StopThreads() {
    stopping_.store(true);
    if (input_.joinable()) input_.join();
  }

  ContainerdEngine::Impl& im_;
  std::string id_;
  std::string exec_;
  Context clean_;
  std::shared_ptr<TaskIO> io_;
  std::unique_ptr<ExitWaiter> waiter_;
  std::thread input_;
  std::atomic<bool> stopping_{false};
};

// Starts one exec process of id's task from the process description given.
Result<std::unique_ptr<execProc>> StartTaskExec(ContainerdEngine::Impl& im, const Context& ctx, const std::string& id,
                                                const nlohmann::json& process, const Reader& in, const Writer& out,
                                                const Writer& err) {
  std::string exec = "exec-" + base::RandomHex(6);
  // Callers often pass one writer for both streams.
  auto mu = std::make_shared<std::mutex>();
  auto sink = [mu](const Writer& w) {
    return [mu, w](std::string_view b) {
      std::lock_guard l(*mu);
      w(b);
    };
  };
  const std::string what = "runtime: exec in " + id;
  auto made = TaskIO::Make(id + "-" + exec, sink(out), sink(err), static_cast<bool>(in));
  if (!made) return base::Wrap(made.error(), what);
  std::shared_ptr<TaskIO> io = *made;
  tasks::ExecProcessRequest req;
  req.set_container_id(id);
  req.set_exec_id(exec);
  req.set_stdin(io->stdin_path);
  req.set_stdout(io->stdout_path);
  req.set_stderr(io->stderr_path);
  req.set_terminal(false);
  req.mutable_spec()->set_type_url(kProcessTypeURL);
  // nlohmann's own writer, as for the container's document: arguments that
  // are not UTF-8 fail the exec rather than run changed.
  req.mutable_spec()->set_value(process.dump());
  google::protobuf::Empty e;
  if (base::Status st = im.Unary(ctx, im.tasks.get(), &tasks::Tasks::Stub::Exec, req, &e); !st) {
    io->Close();
    return base::Wrap(st.error(), what);
  }
  Context clean = Context::WithoutCancel(ctx);
  auto p = std::make_unique<TaskExec>(im, id, exec, clean, io);
  p->WatchExit();
  tasks::StartRequest sreq;
  sreq.set_container_id(id);
  sreq.set_exec_id(exec);
  tasks::StartResponse sresp;
  base::Status started = im.Unary(ctx, im.tasks.get(), &tasks::Tasks::Stub::Start, sreq, &sresp);
  if (!started && ctx.Done()) {
    // The caller gave up while the start was under way: the process may
    // run all the same, and then only the stop path ends it whole.
    tasks::GetRequest g;
    g.set_container_id(id);
    g.set_exec_id(exec);
    tasks::GetResponse gr;
    if (im.Unary(clean, im.tasks.get(), &tasks::Tasks::Stub::Get, g, &gr) && gr.process().status() != ctypes::CREATED &&
        gr.process().status() != ctypes::UNKNOWN) {
      started = base::Ok();
    }
  }
  if (base::Status st = started; !st) {
    Err fail = base::Wrap(st.error(), what);
    Err del = DeleteExec(im, clean, id, exec);
    p.reset();
    io->Close();
    return base::Join({fail, del});
  }
  // The shim holds its ends now: the output ends with the process.
  io->Release();
  if (in) p->WatchInput(ctx, in);
  return std::unique_ptr<execProc>(std::move(p));
}

// The process description of the container as containerd holds it now,
// kept in the key order it was stored in; an error when the document
// holds none.
Result<nlohmann::json> StoredProcess(const cntr::Container& c, const std::string& id) {
  auto doc = base::json::ParseStrict(c.spec().value());
  if (!doc) return base::Wrap(doc.error(), fmt::format("runtime: {} spec", id));
  if (!doc->is_object() || !doc->contains("process") || !(*doc)["process"].is_object()) {
    return base::New(fmt::format("runtime: {} has no process", id));
  }
  return nlohmann::json((*doc)["process"]);
}

ExitResult ExecIn(ContainerdEngine::Impl& im, const Context& ctx, const std::string& id, const Exec& e) {
  if (e.Args.empty()) return {-1, base::New("runtime: exec without a command")};
  auto c = im.GetContainer(ctx, id);
  if (!c) return {-1, Gone(c.error())};
  if (!IsManaged(*c)) return {-1, NotManaged(id)};
  if (auto t = im.GetTask(ctx, id); !t) return {-1, Gone(t.error())};
  // Read again: the task we found belongs to the container as it is now.
  auto again = im.GetContainer(ctx, id);
  if (!again) return {-1, Gone(again.error())};
  auto stored = StoredProcess(*again, id);
  if (!stored) return {-1, stored.error()};
  const nlohmann::json process = std::move(*stored);
  std::vector<std::string> base_env;
  if (process.contains("env") && process["env"].is_array()) {
    for (const auto& v : process["env"]) {
      if (v.is_string()) base_env.push_back(v.get<std::string>());
    }
  }
  // The stop command runs with the same environment as the process.
  const std::vector<std::string> env = mergeEnv(base_env, e.Env);
  execStart start = [&im, &id, &process, &env](const Context& sctx, const std::vector<std::string>& args,
                                               const Reader& in, const Writer& out,
                                               const Writer& err) -> Result<std::unique_ptr<execProc>> {
    nlohmann::json p = process;
    p["args"] = args;
    p["terminal"] = false;
    p["env"] = env;
    return StartTaskExec(im, sctx, id, p, in, out, err);
  };
  ExitResult r = runExec(ctx, start, e);
  if (r.Error) r.Code = -1;
  return r;
}

}  // namespace

ExitResult ContainerdEngine::Exec(const Context& ctx, const std::string& id, const ::qv::runtime::Exec& e) {
  return AtEdge("runtime: exec in " + id, [&] { return ExecIn(*impl_, ctx, id, e); });
}

}  // namespace qv::runtime
