// Running an app's copies: the start description of a copy, staged starts,
// the check that a new copy answers, promotion (the routes move to the new
// copies before the runtime drains and stops the old ones), the tables of
// live upstreams the routes and previews read, the counting of requests a
// switch dropped, and the staging and live restarts that sit between the
// publish road and the runtime.
//
// AppStarts holds the sandbox side's tables under one lock, `mu_`, which is
// held only for reads and writes of those tables: never across a call into
// the runtime, the registry, the front or another lock. Callers that stage,
// restart or promote hold the app's lock (taken through the lock hook);
// StartApp and RestartLive take it themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/done.h"
#include "base/err.h"
#include "base/log.h"
#include "base/result.h"
#include "core/api/records.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/model/start_seams.h"
#include "cmd/qvd/daemon/run/run_seams.h"
#include "qvd/runtime/description.h"

namespace qv::runtime {
class Apps;
struct App;
}  // namespace qv::runtime
namespace qv::releases {
class Store;
}

namespace qv::daemon {

class AppImages;
class AppLocks;
class AppRegistry;
struct Project;

// A copy that did not answer GET / in time. Status is the last HTTP status
// seen, 0 when nothing answered at all.
class NotAnswering final : public base::ErrorBase {
 public:
  NotAnswering(int port, int status, base::Err err) : Port(port), Status(status), err_(std::move(err)) {}
  std::string Message() const override;
  std::vector<base::Err> Unwrap() const override { return {err_}; }
  // The words the owner reads about what the copy did.
  std::string What() const;

  int Port = 0;
  int Status = 0;

 private:
  base::Err err_;
};

// Sends GET <base>/ every 500 ms until an answer below 500 comes (redirects
// followed, the last answer counts) or limit passes (0: 30 s). On time out:
// NotAnswering; when ctx itself ended: ctx's error.
base::Status CheckHTTP(const base::Context& ctx, const std::string& base, int port, std::chrono::nanoseconds limit);

// A failed start, restart or check as the owner reads it, for an action:
// a catalogued error as it is, the engine down, a copy that listened on
// nothing or did not answer; anything else logged as an internal error.
// mask, when set, hides the app's secrets in what a sandbox said. Only for
// where the daemon's mapping (JobErrors, which also shows the app's crash
// lines) is not plugged in: AppStarts without error_as, and the publish's
// going live until it takes the mapping.
base::Err StartErrorAs(const base::Logger& log, const base::Err& err, const std::string& action,
                       const std::function<std::string(std::string_view)>& mask = {});

// The cgroup cpu.weight of the app's copies: by its priority, or that of
// "priority" while its make-room is on.
int CPUWeight(const Project& p);

// The environment and resources a copy was started with.
struct AppParams {
  std::vector<std::string> env;
  api::Resources res;
};

// The context mark of the starts made again after the daemon's restart.
struct BootMark {
  bool on = true;
};

// One switch's count of dropped requests: what the front saw plus the
// upgraded connections old copies still held when their drain ran out.
struct SwitchCount {
  std::function<int64_t()> stop;
  std::atomic<int64_t> cut{0};
  std::once_flag once;
  base::Done done;
  int64_t n = 0;  // written before done closes
};

// What a staging hands back: the started copies, and the undo that puts the
// earlier state back when a later step fails before the switch.
struct Staged {
  std::vector<runtime::Instance> copies;
  std::function<void()> undo;
};

class AppStarts : public CopySteps {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Every field but the registry may be left out.
  struct Uses {
    base::Logger log{};
    Clock now{};
    AppRegistry& apps;
    std::function<releases::Store*()> store{};
    runtime::Apps* runtime = nullptr;  // absent with the sandbox off
    // Whether the sandbox can start copies; the engine-down error for why
    // not.
    std::function<bool()> up{};
    std::function<base::Err(base::Err cause)> engine_down{};
    std::function<base::Result<int>(const std::string& app)> net_index{};
    // The apps' locks; null: nothing is locked (a test's own starts).
    AppLocks* locks = nullptr;
    // The services a start asks (start_seams.h); null: that step is left
    // out.
    AppFront* front = nullptr;
    const AppFiles* files = nullptr;
    ServiceSet* services = nullptr;
    // Absent: the app has no workers to mind.
    WorkerSet* workers = nullptr;
    CopyAdmission* admission = nullptr;
    // Absent: StartErrorAs maps the failures, and nothing is masked.
    StartErrors* errors = nullptr;
    std::chrono::nanoseconds check_timeout{0};  // 0: 30 s
    std::chrono::nanoseconds drain_grace{0};    // 0 or less: 5 s
    // Runs a task in the background; counted by the daemon's close.
    std::function<void(std::function<void()>)> go{};
  };

  explicit AppStarts(Uses u);
  // The image an image release starts from (rebuilt when missing); set
  // once, before any start.
  void UseImages(AppImages* images) { images_ = images; }
  ~AppStarts();
  AppStarts(const AppStarts&) = delete;
  AppStarts& operator=(const AppStarts&) = delete;

  // Starts the app from its current release and makes it live; takes the
  // app's lock (StartAppLocked for a caller that holds it).
  base::Status StartApp(const base::Context& ctx, const std::string& app);
  base::Status StartAppLocked(const base::Context& ctx, const std::string& app) override;
  // Stops the app's copies and workers and takes it out of the routes.
  base::Status StopApp(const base::Context& ctx, const std::string& app);

  // One copy of a release started staged: admitted, described, started,
  // its parameters noted until its set is promoted.
  base::Result<runtime::Instance> StartWith(const base::Context& ctx, const std::string& app, const std::string& rel,
                                            const std::string& gen, const std::optional<AppParams>& saved, int k);
  struct Description;
  base::Result<Description> AppRun(const base::Context& ctx, const std::string& app, const std::string& rel,
                                   const std::string& gen, const std::optional<AppParams>& saved, int k);

  // Makes the started copies the app's live set; the signal closes once
  // the replaced copies are gone and had up to 1 s more to finish.
  base::Done PromoteApp(const base::Context& ctx, const std::string& app,
                        const std::vector<runtime::Instance>& copies) override;

  // A copy of the live upstreams of every app.
  std::map<std::string, std::vector<std::string>> AppUpstreams() const;
  // The app's live upstreams; empty while none.
  std::vector<std::string> Upstreams(const std::string& app) const;
  // The first live upstream, "" while none.
  std::string FirstUpstream(const std::string& app) const;

  // How many copies the app should run now.
  int Copies(const std::string& app) const;
  int CopiesTop(const std::string& app) const;
  base::Result<std::vector<runtime::Instance>> StartCopies(const base::Context& ctx, const std::string& app,
                                                           const std::string& rel, const std::string& gen,
                                                           const std::optional<AppParams>& saved);
  base::Status CheckCopies(const base::Context& ctx, const std::vector<runtime::Instance>& copies);
  void DropCopy(const std::string& app, const runtime::Instance& copy) override;
  // Starts copy k of release rel, checks it and promotes it beside the
  // other live copies; a copy that fails its check is discarded. The caller
  // holds the app's lock.
  base::Status StartCopyBeside(const base::Context& ctx, const std::string& app, const std::string& rel, int k);

  // The copies one at a time as the supervisor and the automatic copies
  // mind them, each of the current release.
  std::vector<runtime::Instance> CopiesOf(const std::string& app) override;
  base::Status StartCopy(const base::Context& ctx, const std::string& app, int k) override;
  base::Result<runtime::Instance> StageCopy(const base::Context& ctx, const std::string& app, int k) override;
  base::Status CheckCopy(const base::Context& ctx, const runtime::Instance& copy) override;
  void DiscardCopy(const base::Context& ctx, const std::string& app, const runtime::Instance& copy) override;
  base::Status StopCopy(const base::Context& ctx, const std::string& app, const runtime::Instance& copy) override;

  // Switch counting.
  std::shared_ptr<SwitchCount> OpenCount(const std::string& app);
  void CloseCount(const std::string& app, const std::shared_ptr<SwitchCount>& c);
  void CloseAfter(const std::string& app, const std::shared_ptr<SwitchCount>& c, base::Done signal);
  void CountCut(const std::string& app, int64_t n);
  // The runtime's drain hook.
  void DrainCopy(const base::Context& ctx, const std::string& app, const runtime::Instance& old);
  bool WaitIdle(const base::Context& ctx, const std::string& upstream, std::chrono::nanoseconds grace);
  base::Done Settled(base::Done gone, std::vector<std::string> old);

  // Staging of a release's copies beside (or, for an app with saved files,
  // in place of) the live ones. The caller holds the app's lock.
  base::Result<Staged> StageApp(const base::Context& ctx, const std::string& app, const std::string& rel,
                                const std::string& gen, const std::string& action);
  // The live release started again with what changed ("its new keys").
  base::Status RestartLive(const base::Context& ctx, const std::string& app, const std::string& what);
  base::Status RestartLiveLocked(const base::Context& ctx, const std::string& app, const std::string& what);
  // Whether a change of the app's size needs a live restart now. busy: the
  // job registry has a queued or running job of the app.
  bool AppRunning(const Project& p, bool busy = false) const;

  // The environment and resources of the app's live copies' start, if any.
  std::optional<AppParams> LiveParams(const std::string& app) const;

  // A generation tag: the clock's nanoseconds in base 36.
  std::string GenTag() const;

  runtime::Apps* runtime() const { return u_.runtime; }
  // Whether copies can be started now.
  bool Up() const { return u_.runtime != nullptr && u_.up && u_.up(); }
  // The error with the app's secrets hidden in its text.
  base::Err MaskErr(const std::string& app, const base::Err& err) const { return Mask(app, err); }

 private:
  struct Restore;
  void RunRestore(const std::shared_ptr<Restore>& r);
  base::Err Down() const;
  base::Err MapErr(const std::string& app, const base::Err& err, const std::string& action) const;
  base::Err Mask(const std::string& app, const base::Err& err) const;
  void Go(std::function<void()> task);

  Uses u_;
  AppImages* images_ = nullptr;
  mutable std::mutex mu_;  // guards the tables below
  std::map<std::string, std::vector<std::string>> upstream_;
  std::map<std::string, AppParams> started_;
  std::map<std::string, AppParams> live_;
  std::map<std::string, std::set<std::shared_ptr<SwitchCount>>> counts_;
  std::mutex tasks_mu_;  // guards tasks_
  std::vector<std::jthread> tasks_;
};

// The start description of one copy, with what it was made from.
struct AppStarts::Description {
  std::shared_ptr<runtime::App> app;
  AppParams params;
};

}  // namespace qv::daemon
