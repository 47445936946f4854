/*
 * Runs one extra process in a running container and stops it when the caller gives up. runExec
 * starts it through the given start function, waits for its exit and then for the end of its
 * output. If the context ends first, stopExec runs the stop command, or kills the process, and
 * waits for a limited time. The stop command itself goes through runExec but has no stop command
 * of its own, so the nesting ends there.
 */
#include "qvd/runtime/exec.h"

#include "base/text.h"
#include "fmt/format.h"
#include "qvd/runtime/containerd.h"

namespace qv::runtime {

using base::Join;
using base::New;
using base::WrapWith;

namespace {

Err errf(std::string msg, const Err& cause) { return WrapWith(cause, std::move(msg) + ": " + cause.Message()); }

// A failed release is joined to e and doesn't replace it, so callers can still find the first
// cause.
Err releaseInto(execProc& p, Err e) {
  Status st = p.release();
  if (st) return e;
  return Join({std::move(e), st.error()});
}

// The stop command under its own time limit; when it runs into the limit,
// it is itself killed and waited for.
Err runStop(const Context& ctx, const execStart& start, const std::vector<std::string>& stop) {
  auto [sub, cancel] = Context::WithTimeout(ctx, kStopExecLimit);
  Exec x;
  x.Args = stop;
  ExitResult r = runExec(sub, start, x);
  cancel();
  if (r.Error) return errf("runtime: stop exec", r.Error);
  if (r.Code != 0) return New(fmt::format("runtime: stop exec answered {}", r.Code));
  return {};
}

}  // namespace

Err stopExec(const Context& ctx, const execStart& start, execProc& p, const std::vector<std::string>& stop,
             bool running) {
  std::vector<Err> errs;
  if (!stop.empty()) {
    // The caller's context has usually ended by now; with its cancellation passed on, the stop
    // command would be cut off at once.
    errs.push_back(runStop(Context::WithoutCancel(ctx), start, stop));
  } else if (running) {
    if (Status k = p.kill(); !k && !IsNotFound(k.error())) errs.push_back(errf("runtime: kill exec", k.error()));
  }
  const std::string wait = base::FormatDuration(kStopWait);
  if (running) {
    execExit ignored;
    if (!p.exited(nullptr, kStopWait, &ignored)) {
      errs.push_back(New(fmt::format("runtime: exec did not end {} after its stop", wait)));
      // A process that is still running can still hold its output, so waiting for that too would
      // only double the delay.
      return Join(std::move(errs));
    }
  }
  if (!p.output(nullptr, kStopWait)) {
    errs.push_back(New(fmt::format("runtime: exec's output still held {} after its stop", wait)));
  }
  return Join(std::move(errs));
}

ExitResult runExec(const Context& ctx, const execStart& start, const Exec& e) {
  Writer discard = [](std::string_view) {};
  const Writer& out = e.Stdout ? e.Stdout : discard;
  const Writer& err = e.Stderr ? e.Stderr : discard;
  auto started = start(ctx, e.Args, e.Stdin, out, err);
  if (!started) return {-1, started.error()};
  execProc& p = **started;

  execExit ex;
  // An exit that is already there wins over a context that has ended too.
  if (!p.exited(nullptr, std::chrono::milliseconds(0), &ex) && !p.exited(&ctx, std::nullopt, &ex)) {
    Err stopErr = stopExec(ctx, start, p, e.Stop, true);
    return {-1, releaseInto(p, Join({ctx.Error(), stopErr}))};
  }
  if (ex.err) return {-1, releaseInto(p, ex.err)};
  if (p.output(nullptr, std::chrono::milliseconds(0)) || p.output(&ctx, std::nullopt)) {
    Err rel = releaseInto(p, {});
    return {ex.code, rel};
  }
  // The process has exited and only its output is held open, so there is nothing to kill; its exit
  // code is given up for -1.
  Err stopErr = stopExec(ctx, start, p, e.Stop, false);
  return {-1, releaseInto(p, Join({ctx.Error(), stopErr}))};
}

// Cuts at the first '=', so "A=b=c" gives "A" and "b=c". The parts are views into the entry's text
// and must not outlive it.
envEntry cutEnv(std::string_view entry) {
  size_t eq = entry.find('=');
  if (eq == std::string_view::npos) return {entry, {}, false};
  return {entry.substr(0, eq), entry.substr(eq + 1), true};
}

// The last entry for a name wins and moves to the end: {A=1, B=2} with {A=3} gives {B=2, A=3}.
std::vector<std::string> mergeEnv(const std::vector<std::string>& base, const std::vector<std::string>& add) {
  std::vector<std::string> out = base;
  for (const auto& a : add) {
    std::string_view name = cutEnv(a).name;
    std::erase_if(out, [&](const std::string& o) { return cutEnv(o).name == name; });
    out.push_back(a);
  }
  return out;
}

}  // namespace qv::runtime
