// Workers and one-off runs of Apps: containers of an app's release that
// serve no port. A worker runs until it is stopped; a one-off run goes
// through the job runner, so its time limit and its stop reach every
// process it made.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/text.h"
#include "qvd/runtime/apps.h"
#include "qvd/runtime/apps_detail.h"
#include "qvd/runtime/jobexec.h"

namespace qv::runtime {

using namespace apps_detail;

namespace {

// Turns an App and a name into a container in two ways: StartWorker leaves it running and records
// it, RunOnce waits for Engine->Run and hands back its result. Both check the input, describe the
// container, claim its ID, stop what is left under that ID and then start. The ID is built from
// project, release and the name's key, so two names with the same key stand for one container. A
// scope guard gives the claim back on every way out.
constexpr size_t kKeyMax = 20;

bool Blank(std::string_view s) {
  // An empty string counts as blank too. The unsigned char keeps std::isspace from getting a
  // negative value, which is undefined.
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

std::string IdOf(std::string_view project, std::string_view release, std::string_view name, char kind) {
  std::string key = WorkerKey(name);
  // The key's length shows where the key ends, since a key may hold dashes itself: "a-b" gives
  // w3-a-b, so its "b" cannot be taken for the start of the release.
  return fmt::format("quorvane-app-{}-{}{}-{}-{}", project, kind, key.size(), key, ReleaseSafe(release));
}

base::Status ClassOK(const App& app) {
  if (!app.Image.empty() && !app.Class.empty() && app.Class != DefaultClass)
    return base::New(fmt::format("runtime: an image app runs only in {}, not {}", DefaultClass, app.Class));
  return base::Ok();
}

}  // namespace

std::string WorkerKey(std::string_view name) {
  std::string key(name);
  for (char& c : key) {
    // Only ASCII letters change, whatever the locale; other bytes stay and make WorkerKeyOK fail.
    // "Mail_Queue" and "mail-queue" share one key.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
  }
  return key;
}

bool WorkerKeyOK(std::string_view key) {
  // The empty test must come first, because front() and back() need a character.
  if (key.empty() || key.size() > kKeyMax || key.front() == '-' || key.back() == '-') return false;
  char prev = 0;
  for (char c : key) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-') return false;
    if (c == '-' && prev == '-') return false;
    prev = c;
  }
  return true;
}

std::string WorkerID(std::string_view project, std::string_view release, std::string_view name) {
  return IdOf(project, release, name, 'w');
}

std::string OnceID(std::string_view project, std::string_view release, std::string_view name) {
  return IdOf(project, release, name, 'o');
}

base::Result<Instance> Apps::StartWorker(const base::Context& ctx, App app, const ::qv::runtime::Worker& w) {
  if (!ProjectOK(app.Project)) return base::New("runtime: bad project id " + base::Quote(app.Project));
  if (!WorkerKeyOK(WorkerKey(w.Name))) return base::New("runtime: bad worker name " + base::Quote(w.Name));
  if (w.Command.empty()) return base::New("runtime: a worker needs a command");
  QV_TRY(ClassOK(app));
  // app is this call's own copy, so the caller keeps its DataDir. It is cleared before Describe,
  // which builds the spec from app.
  app.DataDir.clear();
  std::string release = ReleaseID(app.Release);
  std::string id = WorkerID(app.Project, release, w.Name);
  QV_ASSIGN(Spec spec, Describe(id, app));
  spec.Args = w.Command;
  spec.CmdArgs = !app.Image.empty() && w.KeepEntrypoint;
  spec.Labels["qv.worker"] = w.Name;
  spec.LogPrefix = "[" + w.Name + "] ";

  QV_TRY(Claim(ctx, id));
  // Made only after Claim succeeded, so a failed claim is not given back here.
  struct Release {
    Apps* a;
    const std::string& id;
    ~Release() { a->Unclaim(id); }
  } claimed{this, id};

  if (auto st = Engine->Stop(ctx, id); !st) return base::Wrap(st.error(), fmt::format("runtime: stop leftover {}", id));
  // The old record goes only once the stop succeeded; a failed stop leaves it in place.
  DropWorker(app.Project, id);
  QV_TRY(PrepareLog(app.Project));
  QV_ASSIGN(Instance inst, Engine->Start(ctx, spec));
  inst.Release = release;
  inst.Worker = w.Name;
  inst.Port = 0;
  inst.Copy = 0;
  AddWorker(app.Project, inst);
  return inst;
}

ExitResult Apps::RunOnce(const base::Context& ctx, App app, const std::string& name, const std::string& command,
                         std::chrono::nanoseconds limit, const Writer& out) {
  if (!ProjectOK(app.Project)) return {-1, base::New("runtime: bad project id " + base::Quote(app.Project))};
  if (!WorkerKeyOK(WorkerKey(name))) return {-1, base::New("runtime: bad run name " + base::Quote(name))};
  if (Blank(command)) return {-1, base::New("runtime: a run needs a command")};
  if (auto st = ClassOK(app); !st) return {-1, st.error()};
  if (JobRunner.empty()) return {-1, ErrNoJobRunner};
  app.DataDir.clear();
  std::string release = ReleaseID(app.Release);
  std::string id = OnceID(app.Project, release, name);
  auto described = Describe(id, app);
  if (!described) return {-1, described.error()};
  Spec spec = std::move(*described);
  // The fresh run ID goes to JobExec alone; the container's ID stays the same for each run of this
  // name and release.
  spec.Args = JobExec(command, NewRunID(), limit, nullptr, nullptr).Args;
  spec.CmdArgs = false;
  spec.JobRunner = JobRunner;
  spec.Labels["qv.once"] = name;

  if (auto st = Claim(ctx, id); !st) return {-1, st.error()};
  struct Release {
    Apps* a;
    const std::string& id;
    ~Release() { a->Unclaim(id); }
  } claimed{this, id};

  if (auto st = Engine->Stop(ctx, id); !st)
    return {-1, base::Wrap(st.error(), fmt::format("runtime: stop leftover {}", id))};
  // The guard is destroyed after Run has returned, so the claim covers the whole run, while
  // StartWorker lets go with its container still running.
  return Engine->Run(ctx, std::move(spec), out);
}

}  // namespace qv::runtime
