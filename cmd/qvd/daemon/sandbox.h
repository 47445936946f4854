// The sandbox side of the daemon: the container engine on the system's own
// containerd. The daemon never waits for containerd at start: until it
// answers, a forwarding engine stands in and refuses every start and build
// with the engine-down error, while a task keeps trying with a back-off of
// 1 s doubling to 30 s. Once it answers, the leftovers of an earlier run are
// removed, the apps' memory reserve is set, and the forwarder passes every
// call on.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/err.h"
#include "base/result.h"
#include "cmd/qvd/daemon/run/crash.h"
#include "cmd/qvd/daemon/run/engine_down.h"
#include "cmd/qvd/daemon/parts.h"
#include "qvd/runtime/description.h"
#include "qvd/runtime/image_store.h"

namespace qv::net {
class Firewall;
struct Paths;
}
namespace qv::runtime {
class Apps;
class ContainerdEngine;
}

namespace qv::buildkit {
class Supervisor;
}  // namespace qv::buildkit

namespace qv::daemon {

class Admission;
class AutoCopies;
class BootStarts;
class Supervisor;
class AppWorkers;
class JobScheduler;
class ReleaseCommand;
class AppImages;
class AppServices;
class CopyAdmission;
class StartErrors;
class DaemonServiceParts;
class LiveCopies;
class RunnableApps;
struct SecretSources;
struct Config;

// The host paths of the sandboxes' networks, under the configured host
// root when there is one.
net::Paths NetPaths(const Config& cfg);

// The back-off of the engine connection; zero or less means the default.
struct RetryConfig {
  std::chrono::nanoseconds Engine{0};     // first wait, 1 s
  std::chrono::nanoseconds EngineMax{0};  // longest wait, 30 s
  // With the defaults filled in.
  RetryConfig Filled() const;
};

// Stands in for the engine until containerd answers, then passes every call
// on. The engine is set once and never cleared.
class FwdEngine final : public runtime::Engine,
                        public runtime::Execer,
                        public runtime::Statser,
                        public runtime::Pauser,
                        public runtime::Weighter,
                        public runtime::ImageStore {
 public:
  bool answers() const { return inner_.load() != nullptr; }
  // Whether the engine that answers keeps images.
  bool keepsImages() const { return dynamic_cast<runtime::ImageStore*>(inner_.load().get()) != nullptr; }
  void set(std::shared_ptr<runtime::Engine> e) { inner_.store(std::move(e)); }
  void setErr(base::Err e);
  // The engine-down error around the last failed attempt's cause.
  base::Err down() const;

  runtime::ExitResult Run(const base::Context& ctx, runtime::Spec spec, const runtime::Writer& out) override;
  base::Result<runtime::Instance> Start(const base::Context& ctx, runtime::Spec spec) override;
  base::Result<runtime::State> Status(const base::Context& ctx, const std::string& id) override;
  base::Status Stop(const base::Context& ctx, const std::string& id) override;
  runtime::ExitResult Exec(const base::Context& ctx, const std::string& id, const runtime::Exec& e) override;
  base::Result<runtime::Stats> Stats(const base::Context& ctx, const std::string& id) override;
  base::Status Pause(const base::Context& ctx, const std::string& id) override;
  base::Status Resume(const base::Context& ctx, const std::string& id) override;
  base::Status SetCPUWeight(const base::Context& ctx, const std::string& id, int weight) override;
  base::Result<runtime::CopiedImage> CopyImage(const base::Context& ctx, const std::string& from_ns,
                                               const std::string& from, const std::string& to) override;
  base::Result<runtime::ImageFacts> ImageInfo(const base::Context& ctx, const std::string& ref) override;
  base::Result<std::vector<std::string>> ListImages(const base::Context& ctx, const std::string& ns,
                                                    const std::string& prefix) override;
  base::Status RemoveImage(const base::Context& ctx, const std::string& ns, const std::string& ref) override;
  base::Result<std::string> ImportDir(const base::Context& ctx, const std::string& ns, const std::string& path,
                                          const std::string& name) override;
  int64_t BlobSize(const base::Context& ctx, const std::string& digest) override;
  bool CanPull() const override;
  base::Status PullImage(const base::Context& ctx, const std::string& ref) override;
  // Closes the engine when it can be closed; nothing before it answered.
  void Close();

 private:
  std::atomic<std::shared_ptr<runtime::Engine>> inner_;
  mutable std::mutex mu_;  // guards err_
  base::Err err_;
};

// What a test puts in place of containerd and of real time.
struct SandboxSeams {
  // The app check's time limit and the drain grace of replaced copies;
  // zero: 30 s and 5 s.
  std::chrono::nanoseconds check_timeout{0};
  std::chrono::nanoseconds drain_grace{0};
  // How long new workers must keep running at a publish; zero: 10 s.
  std::chrono::nanoseconds worker_settle{0};
  // How long a new copy's port is waited for; zero: the runtime's 30 s.
  std::chrono::nanoseconds ready{0};
  // One connection attempt; empty: containerd on the configured socket.
  std::function<base::Result<std::shared_ptr<runtime::Engine>>(const base::Context&)> connect;
  // Waits for d unless ctx ends first; false when it ended. Empty: a real
  // wait.
  std::function<bool(const base::Context&, std::chrono::nanoseconds d)> sleep;
  RetryConfig retry;
  // The waits of the starts after a restart; zero: 10 s doubling to 120 s.
  std::chrono::nanoseconds boot_retry{0};
  std::chrono::nanoseconds boot_retry_max{0};
  // The supervisor's settings; zero values take their defaults.
  SuperviseConfig supervise;
  // How long a started service is waited for; zero: 120 s.
  std::chrono::nanoseconds service_ready{0};
  // The cgroup tree whose hosted parent holds the apps' memory reserve;
  // empty: the host's, which a test's engine leaves alone.
  std::string cgroup_root;
};

// The sandbox part: owns the forwarder and the connection to containerd.
class SandboxService final : public SandboxPart {
 public:
  explicit SandboxService(SandboxSeams seams = {});
  ~SandboxService() override;
  // Handed once, when the daemon takes its parts. The sandbox reaches
  // nearly every service of the daemon's (the apps, their keys, releases,
  // locks, networks, views, builds, sizes, sites, storage, Backends, job
  // errors, events and its tasks), so it is handed the daemon itself.
  void Use(Daemon& d) { d_ = &d; }

  void Start() override;
  void Stop() override;
  base::Err PublishRefusal(const Config& cfg) override;
  AppStarts* Starts() override { return starts_.get(); }
  void UserTook(const std::string& app) override;

  // The starts still owed since the daemon's restart; absent with the
  // sandbox switched off.
  BootStarts* boot() const { return boot_.get(); }
  CrashRecords* crashes() const { return crashes_.get(); }
  AutoCopies* autocopies() const { return auto_.get(); }
  runtime::Apps* runtime_apps() const { return apps_.get(); }
  Admission* admission() const { return admission_.get(); }
  AppWorkers* Workers() override { return workers_.get(); }
  ReleaseCommand* ReleaseCommands() override { return release_cmd_.get(); }
  JobScheduler* Jobs() override { return jobs_.get(); }
  AppImages* Images() override { return images_.get(); }
  AppServices* Services() override { return services_.get(); }
  // Whether a test's engine stands in for containerd.
  bool TestEngine() const { return static_cast<bool>(seams_.connect); }

  // The engine given to everything that runs sandboxes; absent with the
  // sandbox switched off.
  std::shared_ptr<FwdEngine> engine() const { return fwd_; }
  // Whether sandboxes can be started: the engine answers.
  bool up() const { return fwd_ && fwd_->answers(); }

 private:
  base::Result<std::shared_ptr<runtime::Engine>> ConnectEngine(Daemon& d, const base::Context& ctx);
  void WaitEngine(Daemon& d, const base::Context& ctx);
  void EngineAnswers(Daemon& d, std::shared_ptr<runtime::Engine> e);

  void MakeStarts(Daemon& d);
  void MakeSupervision(Daemon& d);
  // MakeStarts' steps, in its order. What the workers, the starts and the
  // release commands hide of an app's secrets in its errors and lines.
  struct StartMasks {
    std::function<base::Err(const std::string& app, const base::Err& err)> err;
    std::function<std::string(const std::string& app, const std::string& text)> line;
  };
  void MakeRuntime(Daemon& d);
  void MakeAdmission(Daemon& d);
  void MakeServices(Daemon& d, const SecretSources& secrets);
  void MakeWorkersAndStarts(Daemon& d, const StartMasks& masks);
  void MakeImages(Daemon& d);
  void MakeCommands(Daemon& d, const StartMasks& masks);

  SandboxSeams seams_;
  Daemon* d_ = nullptr;
  std::shared_ptr<FwdEngine> fwd_;  // written only by Start
  // The app runtime over the forwarder and the tables of the copies it
  // runs; written only by Start.
  std::unique_ptr<runtime::Apps> apps_;
  std::unique_ptr<Admission> admission_;
  // What the starts ask of the admission and of the job errors.
  std::unique_ptr<CopyAdmission> copy_admission_;
  std::unique_ptr<StartErrors> start_errors_;
  std::unique_ptr<AppStarts> starts_;
  // Written only by Start; the supervisor is run by the task the engine's
  // first answer starts.
  std::unique_ptr<BootStarts> boot_;
  // The apps' records as the supervisor and the automatic copies read them.
  std::unique_ptr<RunnableApps> runnable_;
  std::unique_ptr<CrashRecords> crashes_;
  std::unique_ptr<Supervisor> supervisor_;
  std::unique_ptr<AutoCopies> auto_;
  // Over the runtime and the starts; written only by Start.
  std::unique_ptr<AppWorkers> workers_;
  std::unique_ptr<ReleaseCommand> release_cmd_;
  std::unique_ptr<JobScheduler> jobs_;
  std::unique_ptr<AppImages> images_;
  // What the services ask of the copies and of the Backend's parts; they
  // outlive the services, whose last stops may still tell them.
  std::unique_ptr<LiveCopies> copies_;
  std::unique_ptr<DaemonServiceParts> service_parts_;
  std::unique_ptr<AppServices> services_;
  // The image builds' slot and leftovers; written only by Start.
  std::shared_ptr<buildkit::Supervisor> builds_;
  // The firewall of the engine connected last; only the one connecting
  // (Start, then the retry task) touches it.
  std::shared_ptr<net::Firewall> fw_;
};

// The host's containerd engine as the configuration names it (its socket,
// namespace and host root), over the sandboxes' firewall: the daemon and
// the self-test command connect alike. The namespace and host paths are
// set for the whole process first, so a program has one engine.
struct HostEngine {
  std::unique_ptr<runtime::ContainerdEngine> engine;
  std::shared_ptr<net::Firewall> fw;
};
base::Result<HostEngine> ConnectHostEngine(const Config& cfg, std::vector<std::string> allowed_roots);

}  // namespace qv::daemon
