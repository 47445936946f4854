// Apps runs each app's release as one or more copies: long-running sandbox
// containers of one release, each with its own id and address, that together
// serve the app. New copies start beside the live ones without being live
// (staged), a list of copies becomes the project's live set by promotion
// while the copies it replaces drain and stop in the background, and staged
// copies can be thrown away again. Apps keeps nothing on disk but the app
// log and the per-copy Next.js server folders (the copies folders); its
// lists live in memory and start empty.
//
// Apps talks only to an Engine. Its lock is never held across an engine
// call, a file operation or a wait: every container id it acts on is
// claimed with a busy marker instead, so that starts, stops, discards,
// pauses and drain-stops of one id run one at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/done.h"
#include "base/err.h"
#include "base/result.h"
#include "qvd/runtime/description.h"

namespace qv::runtime {

// What a caller asks to run: one copy of one release of one app.
struct App {
  std::string Project;  // ^[a-z2-7]{6,32}$
  int NetIndex = 0;     // the app's network index; also gives the uid
  std::string Release;  // the release folder; its last element is the release id
  std::vector<std::string> Start;
  ::qv::runtime::Class Class;  // empty: DefaultClass
  int64_t MemoryMB = 0;        // 0: 2048
  double CPUs = 0;             // 0: 2
  int64_t CPUWeight = 0;       // 0: 100
  std::string Gen;             // generation tag put into copy ids; may be empty
  int Copy = 0;                // copy number; below 1 counts as 1
  std::vector<std::string> Env;
  std::string DataDir;  // mounted read-write at /data when set
  std::string Hosts;    // mounted read-only at /etc/hosts when set
  bool NoEgress = false;
  std::string Image;  // the image of an image app; empty for node apps
  std::vector<std::string> Exposed;
  int Port = 0;
  int ComposePort = 0;
  bool NextCache = false;
  bool NextServer = false;
};

// Errors callers tell apart by identity through any wrapping.
extern const base::Err ErrNotReady;    // "runtime: app is not listening"
extern const base::Err ErrAppStopped;  // "runtime: the app stopped before it answered"
extern const base::Err ErrNoPause;     // "runtime: the engine can't pause an app"
extern const base::Err ErrNoJobRunner; // "runtime: no job runner"

// A background process of a release: a long-running container without a
// port, listed per project beside the copies.
struct Worker {
  std::string Name;  // as declared; labels and log prefixes show it unchanged
  std::vector<std::string> Command;
  bool KeepEntrypoint = false;  // image apps: keep the image's entrypoint
};

// A worker's or run's name lower-cased with "_" made "-"; valid when it is
// dash-separated runs of a-z and 0-9, 20 characters at most.
std::string WorkerKey(std::string_view name);
bool WorkerKeyOK(std::string_view key);
// "quorvane-app-<project>-w<len>-<key>-<release>" (OnceID: "-o"): the
// length keeps ids apart when keys hold "-".
std::string WorkerID(std::string_view project, std::string_view release, std::string_view name);
std::string OnceID(std::string_view project, std::string_view release, std::string_view name);

// The container id of copy k: "quorvane-app-<project>-", then "g<gen>-" when
// the tag is set and "c<k>-" when k > 1, then the release id, tag and release
// lower-cased with anything outside a-z, 0-9 and "-" made "-".
std::string AppCopyID(std::string_view project, std::string_view release, std::string_view gen, int k);
// N when the list is exactly one "N" or "N/tcp" with N in 1..65535, else 0.
int ExposedPort(const std::vector<std::string>& exposed);

// Whether output/.next and output/.next/cache (or .next/server) are both
// real folders, links not followed.
bool NextCacheOK(const std::string& output);
bool NextServerOK(const std::string& output);

// How much of an app's log Apps keeps before it moves it to "<log>.1".
inline constexpr int64_t kAppLogRotateBytes = int64_t{10} << 20;
// How many lines of the app log a readiness failure quotes.
inline constexpr int kLogTailLines = 15;
// The longest a drain of a replaced copy may take, whatever the hook does.
inline constexpr std::chrono::seconds kDrainLimit{10};

class Apps {
 public:
  Apps();
  // Waits for the background stops of replaced copies.
  ~Apps();
  Apps(const Apps&) = delete;
  Apps& operator=(const Apps&) = delete;

  // The sandbox engine; not owned.
  ::qv::runtime::Engine* Engine = nullptr;
  // One folder per project: the default app log and the copies folders.
  std::string Root;
  // A project's app log; unset: <Root>/<project>/app.log.
  std::function<std::string(const std::string& project)> LogPath;
  // The image of node apps.
  std::string Image;
  // How long a new copy may take to answer; 0 means 30 s.
  std::chrono::nanoseconds Ready{0};
  // Probe of one "host:port" address; unset: a TCP connect with a 1 s
  // timeout, closed at once.
  std::function<base::Status(const base::Context& ctx, const std::string& address)> Dial;
  // Host path of the job runner, mounted into every copy.
  std::string JobRunner;
  // Called for each replaced copy before it stops, with a context that ends
  // after kDrainLimit; unset: replaced copies stop at once.
  std::function<void(const base::Context& ctx, const std::string& project, const Instance& copy)> Drain;
  // Ownership change of the entries of copies folders (the entry itself, a
  // link not followed); unset: lchown as root, nothing otherwise.
  std::function<base::Status(const std::string& path, uint32_t uid, uint32_t gid)> Chown;

  // Starts one copy beside the live ones and waits until it answers; it is
  // not made live.
  base::Result<Instance> StartStaged(const base::Context& ctx, const App& app);
  // StartStaged, then Promote of that copy alone (the signal is not waited for).
  base::Result<Instance> Start(const base::Context& ctx, const App& app);
  // Makes the list the project's live set; the former live copies not in
  // it are drained and stopped in the background. The signal closes when
  // they are all stopped (at once when there were none).
  base::Done Promote(const base::Context& ctx, const std::string& project, const std::vector<Instance>& copies);
  // Waits until every background drain-and-stop has ended.
  void WaitStops();
  // Ends every drain (their contexts end, and no new one starts), waits up
  // to limit for the hooks and the stops that follow them, and names the
  // copies whose hooks were still running; their copies stop all the same.
  std::vector<std::string> CloseDrains(std::chrono::nanoseconds limit);
  // Stops staged copies; a live one is refused, the others still go.
  base::Status Discard(const base::Context& ctx, const std::string& project, const std::vector<Instance>& copies);

  // The first live copy; nullopt when none.
  std::optional<Instance> Current(const std::string& project) const;
  // A copy of the live list.
  std::vector<Instance> Copies(const std::string& project) const;
  // Projects with live copies, in no fixed order.
  std::vector<std::string> Projects() const;

  // Stops the project's workers, then its live copies one by one.
  base::Status Stop(const base::Context& ctx, const std::string& project);
  // Stops one live copy and takes it out of the live set; an id that is not
  // live is a success.
  base::Status StopCopy(const base::Context& ctx, const std::string& project, const std::string& id);
  // Stops all of the project's workers in parallel.
  base::Status StopWorkers(const base::Context& ctx, const std::string& project);
  // Stops one worker and takes it off the list; a failed stop keeps it listed.
  base::Status StopWorker(const base::Context& ctx, const std::string& project, const std::string& id);
  // Starts one worker container of the app's release and lists it; there
  // is no wait for readiness. A worker never gets the data folder.
  base::Result<Instance> StartWorker(const base::Context& ctx, App app, const ::qv::runtime::Worker& w);
  // Runs one command in a fresh container through the job runner under
  // limit, its output to out; the runner's exit code (137: stopped), or -1
  // with the error on any failure before the run.
  ExitResult RunOnce(const base::Context& ctx, App app, const std::string& name, const std::string& command,
                     std::chrono::nanoseconds limit, const Writer& out);
  // A copy of the project's workers in start order.
  std::vector<Instance> Workers(const std::string& project) const { return WorkerList(project); }
  // Projects with running workers, in no fixed order.
  std::vector<std::string> WorkerProjects() const;
  // Pause or resume every live copy, then every worker; ErrNoPause when the
  // engine can't or the project has no live copy.
  base::Status Pause(const base::Context& ctx, const std::string& project);
  base::Status Resume(const base::Context& ctx, const std::string& project);
  // kMissing without asking the engine when no copy is live; else the
  // engine's state of the first live copy.
  base::Result<State> Status(const base::Context& ctx, const std::string& project);
  // Changes the cpu.weight of every live copy and worker of the project.
  base::Status SetCPUWeight(const base::Context& ctx, const std::string& project, int weight);

  // <Root>/<project>/copies, one folder per copy with its own .next/server.
  std::string CopiesDir(const std::string& project) const;
  // Removes every <Root>/*/copies folder; the failures joined.
  base::Status SweepCopies();

  // The project's app log.
  std::string LogFile(const std::string& project) const;
  // Makes the log's folder and moves a log of kAppLogRotateBytes or more to
  // "<log>.1" before a container starts writing into it.
  base::Status PrepareLog(const std::string& project) const;
  // The last kLogTailLines lines of the app log, or "(no log)".
  std::string LogTail(const std::string& project) const;

  // Fills <Root>/<project>/copies/<id> from output/.next/server, owned by
  // uid, and returns its path.
  base::Result<std::string> SeedNextServer(const std::string& output, const std::string& project,
                                           const std::string& id, uint32_t uid);
  // Removes a copy's copies folder; a missing one is no failure.
  base::Status RemoveCopy(const std::string& project, const std::string& id) const;

 private:
  struct Tables;
  friend struct AppsPeer;  // tests list workers without starting them

  base::Result<Spec> Describe(const std::string& id, const App& app) const;
  // Takes the busy marker of id, with mu held by `held`; mu is let go while
  // another operation holds the marker. Fails with the context's end.
  base::Status ClaimLocked(const base::Context& ctx, std::unique_lock<std::mutex>& held, const std::string& id);
  void Unclaim(const std::string& id);
  // ClaimLocked with mu taken here.
  base::Status Claim(const base::Context& ctx, const std::string& id);
  base::Result<int> WaitPort(const base::Context& ctx, const std::string& id, const std::string& address,
                             const std::vector<int>& ports);
  // The engine's stop of id, then the removal of its copies folder.
  base::Status StopContainer(const base::Context& ctx, const std::string& project, const std::string& id);
  void StopReplaced(const std::string& project, const std::string& id);
  struct Group;
  void Replace(const base::Context& ctx, const std::string& project, const Instance& old,
               const std::shared_ptr<Group>& group);
  base::Status PauseDo(const base::Context& ctx, const std::string& project, bool pause);
  std::vector<Instance> WorkerList(const std::string& project) const;
  // Lists a started worker under the project.
  void AddWorker(const std::string& project, const Instance& worker);
  // Removes every listed worker of that id; the project's key goes with
  // its last one.
  void DropWorker(const std::string& project, const std::string& id);

  std::unique_ptr<Tables> s_;
};

}  // namespace qv::runtime
