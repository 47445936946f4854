// The sandbox part: the forwarding engine's answers before and after the
// engine is there, the reconnection back-off on a test clock, the leftover
// removal in its order, and publishes refused while containerd is down.
#include "cmd/qvd/daemon/sandbox.h"
#include "cmd/qvd/daemon/publish/publish_flow.h"
#include "cmd/qvd/daemon/run/admission.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/testing/recording_engine.h"
#include "core/api/events.h"
#include "core/api/records.h"
#include "core/api/server.h"
#include "core/errors/errors.h"
#include "qvd/jobs/jobs.h"
#include "qvd/net/plan.h"
#include "qvd/runtime/harden.h"
#include "qvd/runtime/leftovers.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;

// The recording engine with the leftover removal, which it records; a
// build's run writes the page into the output mount and exits with code.
class FakeEngine final : public fixture::RecordingEngine, public runtime::LeftoverRemover {
 public:
  FakeEngine() {
    ip.clear();
    on_run = [this](const base::Context&, const runtime::Spec& s, const runtime::Writer&) -> runtime::ExitResult {
      for (const runtime::Mount& m : s.Mounts)
        if (m.Dest == "/out") std::ofstream(m.Source + "/index.html") << "<h1>built</h1>";
      return {code, {}};
    };
  }
  base::Result<std::vector<std::string>> ListManaged(const base::Context&, const std::vector<std::string>&) override {
    return std::vector<std::string>{};
  }
  runtime::LeftoverResult RemoveLeftovers(const base::Context&, const std::vector<std::string>& prefixes) override {
    std::lock_guard l(mu);
    asked.push_back(prefixes);
    if (prefixes.front() == "quorvane-svc-") return {{"quorvane-svc-p-postgres"}, {}};
    return {{"quorvane-app-x-1"}, first_err};
  }
  std::vector<std::vector<std::string>> asked;
  int code = 7;
  base::Err first_err;
};

TEST(SandboxForwarder, RefusesUntilTheEngineIsSetAndNamesWhatItLacks) {
  const base::Context bg = base::Context::Background();
  FwdEngine f;
  EXPECT_FALSE(f.answers());
  // A build's run is refused as every start is: the engine is down.
  auto r = f.Run(bg, {}, {});
  EXPECT_EQ(r.Code, -1);
  EXPECT_EQ(r.Error.Message(), "sandbox engine unavailable: the sandbox engine hasn't answered yet");
  EXPECT_NE(base::As<EngineDown>(r.Error), nullptr);
  auto s = f.Start(bg, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "sandbox engine unavailable: the sandbox engine hasn't answered yet");
  EXPECT_NE(base::As<EngineDown>(s.error()), nullptr);
  f.setErr(base::New("runtime: /run/x.sock doesn't answer: connection refused"));
  const std::string down = "sandbox engine unavailable: runtime: /run/x.sock doesn't answer: connection refused";
  EXPECT_EQ(f.Status(bg, "a").error().Message(), down);
  EXPECT_EQ(f.Stop(bg, "a").error().Message(), down);
  EXPECT_EQ(f.Exec(bg, "a", {}).Error.Message(), down);
  EXPECT_EQ(f.Stats(bg, "a").error().Message(), down);
  EXPECT_EQ(f.Pause(bg, "a").error().Message(), down);
  EXPECT_EQ(f.SetCPUWeight(bg, "a", 100).error().Message(), down);
  EXPECT_EQ(f.ListImages(bg, "quorvane", "").error().Message(), down);
  EXPECT_EQ(f.RemoveImage(bg, "quorvane", "x").error().Message(), down);
  f.Close();  // nothing to close yet

  auto plain = std::make_shared<fixture::RecordingEngine>();
  plain->unset = runtime::State::kMissing;
  f.set(plain);
  EXPECT_TRUE(f.answers());
  EXPECT_EQ(f.Run(bg, {}, {}).Code, 0);
  EXPECT_EQ(f.Status(bg, "a").value(), runtime::State::kMissing);
  const struct {
    std::string got, want;
  } lacks[] = {
      {f.Exec(bg, "a", {}).Error.Message(), "runtime: the engine can't run commands in a sandbox"},
      {f.Stats(bg, "a").error().Message(), "runtime: the engine has no usage numbers"},
      {f.Pause(bg, "a").error().Message(), "runtime: the engine can't pause an app"},
      {f.Resume(bg, "a").error().Message(), "runtime: the engine can't pause an app"},
      {f.SetCPUWeight(bg, "a", 25).error().Message(), "runtime: the engine can't change an app's cpu.weight"},
      {f.ImageInfo(bg, "x").error().Message(), "runtime: the engine has no image store"},
      {f.CopyImage(bg, "quorvane-buildkit", "a", "b").error().Message(), "runtime: the engine has no image store"},
  };
  for (const auto& c : lacks) EXPECT_EQ(c.got, c.want);
}

// A clock the test turns: each wait is recorded and returns only when the
// test lets one more attempt through, or when the daemon stops.
struct TestClock {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::chrono::nanoseconds> waits;
  int allowed = 0;

  bool Sleep(const base::Context& ctx, std::chrono::nanoseconds d) {
    std::unique_lock l(mu);
    waits.push_back(d);
    cv.notify_all();
    while (allowed == 0) {
      if (ctx.Done()) return false;
      cv.wait_for(l, 20ms);
    }
    --allowed;
    return true;
  }
  void Allow(int n) {
    std::lock_guard l(mu);
    allowed += n;
    cv.notify_all();
  }
  size_t Waits() {
    std::lock_guard l(mu);
    return waits.size();
  }
};

class SandboxDaemon : public fixture::DaemonFixture {
 protected:
  SandboxDaemon() {
    cfg.sandbox.require_selftest = false;
    seams.sleep = [this](const base::Context& ctx, std::chrono::nanoseconds d) { return clock.Sleep(ctx, d); };
    seams.connect = [this](const base::Context& ctx) -> base::Result<std::shared_ptr<runtime::Engine>> {
      int n = ++attempts;
      // The answer that comes while the daemon stops.
      if (answer_at_stop && n > failures) {
        while (!ctx.Done()) std::this_thread::sleep_for(10ms);
      }
      if (n <= failures) return base::New("containerd: no answer " + std::to_string(n));
      return std::shared_ptr<runtime::Engine>(engine);
    };
    service = std::make_shared<SandboxService>(seams);
    parts.sandbox = service;
  }

  // The catalogued error a publish of the app answers with, or its job
  // ends with.
  std::optional<errors::Error> PublishErr(const std::string& app = "aaaaaaaaaaaa") {
    const int64_t from = d->events().Last();
    auto r = d->publishing().Publish(fixture::As(0), app);
    std::string job;
    if (r) {
      job = (*r)["job_id"].get<std::string>();
    } else if (base::As<api::NoticeRequired>(r.error()) != nullptr) {
      for (const api::Event& e : d->events().Since(from).events)
        if (e.type == "project_progress" && job.empty()) job = e.job_id;
    } else {
      auto* e = base::As<errors::Error>(r.error());
      if (!e) return std::nullopt;
      return *e;
    }
    for (int i = 0; i < 3000; ++i) {
      auto j = d->jobs().registry().Get(job);
      if (j && j->state != "queued" && j->state != "running") return j->error;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the publish job " << job << " did not end";
    return std::nullopt;
  }

  template <class F>
  bool Eventually(F f) {
    for (int i = 0; i < 500; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return f();
  }

  SandboxSeams seams;
  TestClock clock;
  std::atomic<int> attempts{0};
  int failures = 0;
  bool answer_at_stop = false;
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::shared_ptr<SandboxService> service;
};

TEST_F(SandboxDaemon, DownAtStartRefusesPublishesBacksOffAndComesUp) {
  failures = 9;
  WriteRecord(App("aaaaaaaaaaaa", "site"));
  Start();
  ASSERT_TRUE(d);
  EXPECT_TRUE(log.Has("qvd: sandbox engine: containerd: no answer 1 (builds and apps are refused until it answers; "
                      "trying again)"));
  ASSERT_TRUE(Eventually([&] { return clock.Waits() == 1; }));
  EXPECT_FALSE(service->up());

  auto refused = PublishErr();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->id, "QV-MACHINE-011");
  EXPECT_NE(refused->sentence.find("Publishing is off: Quorvane's sandbox service isn't running."), std::string::npos)
      << refused->sentence;
  EXPECT_EQ(refused->evidence.log_lines, (std::vector<std::string>{"sandbox engine unavailable: containerd: no answer 1"}));

  // Three more failures: the refusal names the last one.
  clock.Allow(3);
  ASSERT_TRUE(Eventually([&] { return clock.Waits() == 4; }));
  refused = PublishErr();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->evidence.log_lines, (std::vector<std::string>{"sandbox engine unavailable: containerd: no answer 4"}));

  clock.Allow(100);
  ASSERT_TRUE(Eventually([&] { return log.Has("qvd: sandbox engine is up: builds and apps start again"); }));
  EXPECT_TRUE(service->up());
  EXPECT_EQ(attempts.load(), 10);
  std::vector<std::chrono::nanoseconds> want = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s, 30s};
  {
    std::lock_guard l(clock.mu);
    EXPECT_EQ(clock.waits, want);
  }
  // Nothing is logged per failed attempt: one line at start, one when up.
  int lines = 0;
  for (const auto& m : log.Messages()) lines += m.starts_with("qvd: sandbox engine") ? 1 : 0;
  EXPECT_EQ(lines, 2);
  {
    std::lock_guard l(engine->mu);
    EXPECT_EQ(engine->asked, (std::vector<std::vector<std::string>>{
                                 {"quorvane-build-", "quorvane-selftest-", "quorvane-app-"}, {"quorvane-svc-"}}));
  }
  EXPECT_TRUE(log.Has("qvd: removed leftover sandboxes [quorvane-app-x-1 quorvane-svc-p-postgres]"));
  // Calls now reach the engine.
  EXPECT_EQ(service->engine()->Run(base::Context::Background(), {}, {}).Code, 7);
  auto after = PublishErr();
  EXPECT_TRUE(!after || after->id != "QV-MACHINE-011") << after->id;
}

TEST_F(SandboxDaemon, ServicesStayWhenTheFirstRemovalFails) {
  engine->first_err = base::New("runtime: remove leftover quorvane-app-y-1: stuck");
  Start();
  ASSERT_TRUE(d);
  EXPECT_TRUE(service->up());
  {
    std::lock_guard l(engine->mu);
    ASSERT_EQ(engine->asked.size(), 1u);
    EXPECT_EQ(engine->asked[0].front(), "quorvane-build-");
  }
  EXPECT_TRUE(log.Has("qvd: removed leftover sandboxes [quorvane-app-x-1]"));
  EXPECT_TRUE(log.Has("qvd: ERROR removing leftover sandboxes: runtime: remove leftover quorvane-app-y-1: stuck"));
  EXPECT_EQ(clock.Waits(), 0u) << "an engine that answers at once needs no retries";
}

// The copies' own folders of an earlier run (a Next.js server's files per
// copy) go when the engine first answers, before any app starts again;
// the rest of the app's folder stays.
TEST_F(SandboxDaemon, CopiesFoldersOfAnEarlierRunGoWhenTheEngineAnswers) {
  failures = 1;
  WriteRecord(App("aaaaaaaaaaaa", "site"));
  const std::string copies = cfg.data_root + "/projects/aaaaaaaaaaaa/copies";
  dir.Write("data/projects/aaaaaaaaaaaa/copies/quorvane-app-aaaaaaaaaaaa-1/.next/server/page.js", "x");
  Start();
  ASSERT_TRUE(d);
  ASSERT_TRUE(Eventually([&] { return clock.Waits() == 1; }));
  EXPECT_EQ(::access(copies.c_str(), F_OK), 0) << "swept before the engine answered";
  clock.Allow(1);
  ASSERT_TRUE(Eventually([&] { return service->up(); }));
  EXPECT_NE(::access(copies.c_str(), F_OK), 0);
  EXPECT_EQ(::access(RecordPath("aaaaaaaaaaaa").c_str(), F_OK), 0);
}

// An image build killed with the daemon leaves its image folder half written in
// buildah's storage; the start removes it before any build, whether or not
// the engine answers yet.
TEST_F(SandboxDaemon, ImageBuildLeftoversGoAtStart) {
  failures = 1000;
  dir.Write("data/buildah/tmp/out-0123456789abcdef/manifest.json", std::string(4096, 'x'));
  Start();
  ASSERT_TRUE(d);
  // buildah itself is asked about the storage first: a slow machine gets
  // longer than Eventually gives.
  bool gone = false;
  for (auto until = std::chrono::steady_clock::now() + 30s; !gone && std::chrono::steady_clock::now() < until;) {
    gone = std::filesystem::is_empty(cfg.data_root + "/buildah/tmp");
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
}

// A daemon under a host root (a test's, or an install with a prefix) runs
// its image builds' steps on that root's runsc, never on the one of an
// installed system beside it.
TEST_F(SandboxDaemon, ImageBuildsStartTheRunscOfTheirHostRoot) {
  failures = 1000;
  cfg.sandbox.host_root = dir / "host";
  const std::string runsc = cfg.sandbox.host_root + "/opt/quorvane/bin/runsc";
  dir.Write("host/opt/quorvane/bin/runsc", "#!/bin/sh\nexec /usr/bin/runsc \"$@\"\n");
  ASSERT_EQ(::chmod(runsc.c_str(), 0755), 0);
  Start();
  ASSERT_TRUE(d);
  std::ifstream f(cfg.data_root + "/buildah-runtime/runsc-quorvane-build");
  const std::string wrapper((std::istreambuf_iterator<char>(f)), {});
  EXPECT_NE(wrapper.find(" " + runsc + " --root=" + cfg.run_dir + "/buildah/runsc "), std::string::npos) << wrapper;
}

// systemd mounts /run noexec: the program buildah starts for each RUN step
// must be one it can start there all the same.
TEST_F(SandboxDaemon, ImageBuildsGetAWrapperTheyCanStartBesideANoexecRunFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting the run folder noexec needs root";
  failures = 1000;
  ASSERT_TRUE(base::MkdirAll(cfg.run_dir, 0755));
  if (::mount("qv-noexec-run", cfg.run_dir.c_str(), "tmpfs", MS_NOEXEC | MS_NOSUID | MS_NODEV, "size=16m,mode=0755") != 0)
    GTEST_SKIP() << "no tmpfs here: " << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{cfg.run_dir};
  Start();
  ASSERT_TRUE(d);
  std::vector<std::string> found;
  for (const std::string& top : {cfg.run_dir, cfg.data_root}) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(top, ec); !ec && it != decltype(it)(); it.increment(ec))
      if (it->path().filename() == "runsc-quorvane-build") found.push_back(it->path());
  }
  ASSERT_EQ(found.size(), 1u) << "the build wrapper, once";
  EXPECT_EQ(::access(found[0].c_str(), X_OK), 0) << found[0] << ": " << std::strerror(errno);
  (void)d->Close();
  d.reset();
}

// The hosted parent cgroup is named by the system's containerd namespace,
// so on a host with an installed system it is that system's: an admitted
// start on a test's engine neither makes it nor changes its reserve.
TEST_F(SandboxDaemon, AdmissionOnATestEngineLeavesTheHostsHostedCgroupAlone) {
  const bool v2 = ::access("/sys/fs/cgroup/cgroup.controllers", F_OK) == 0;
  const std::string parent = std::string(v2 ? "/sys/fs/cgroup/" : "/sys/fs/cgroup/memory/") + std::string(runtime::kNamespace);
  const std::string reserve = parent + (v2 ? "/memory.low" : "/memory.soft_limit_in_bytes");
  auto read = [&] {
    std::ifstream f(reserve);
    return std::string((std::istreambuf_iterator<char>(f)), {});
  };
  const bool was = ::access(parent.c_str(), F_OK) == 0;
  const std::string before = read();
  Start();
  ASSERT_TRUE(d);
  ASSERT_TRUE(Eventually([&] { return service->up(); }));
  ASSERT_TRUE(IsOk(service->admission()->AdmitN("aaaaaaaaaaaa", nullptr, 1, 0)));
  const bool is = ::access(parent.c_str(), F_OK) == 0;
  const std::string after = read();
  if (is && !was) ::rmdir(parent.c_str());
  EXPECT_EQ(is, was) << parent;
  EXPECT_EQ(after, before) << reserve;
}

// The same daemon with a cgroup tree of the test's own, so that the apps'
// memory reserve it writes can be read back.
class SandboxReserve : public SandboxDaemon {
 protected:
  SandboxReserve() {
    dir.Write("cg/cgroup.controllers", "cpu memory pids\n");
    cfg.sandbox.hosted_memory_mb = 3072;
    seams.cgroup_root = dir / "cg";
    service = std::make_shared<SandboxService>(seams);
    parts.sandbox = service;
  }
  std::string Low() const {
    std::ifstream f(seams.cgroup_root + "/" + runtime::paths.Namespace + "/memory.low");
    return std::string((std::istreambuf_iterator<char>(f)), {});
  }
  int NotEffective() {
    int n = 0;
    for (const auto& m : log.Messages()) n += m.find("app memory reserves are not effective") != std::string::npos;
    return n;
  }
};

// The budget is the apps' reserve as soon as the engine answers, before
// any start was admitted.
TEST_F(SandboxReserve, TheEngineAnsweringSetsTheAppsReserve) {
  failures = 2;
  Start();
  ASSERT_TRUE(d);
  ASSERT_TRUE(Eventually([&] { return clock.Waits() == 1; }));
  EXPECT_EQ(Low(), "") << "set before the engine answered";
  clock.Allow(2);
  ASSERT_TRUE(Eventually([&] { return service->up(); }));
  EXPECT_EQ(Low(), std::to_string(3072LL * 1048576));
  EXPECT_EQ(NotEffective(), 0);
}

// A host where the apps' cgroup takes no reserve: one line when the engine
// answers, the daemon goes on, and a start that is admitted later still
// says what failed without repeating the line.
TEST_F(SandboxReserve, AHostThatRefusesTheReserveIsToldOnce) {
  dir.Write("cg/" + runtime::paths.Namespace, "a file where the folder should be");
  failures = 1;
  Start();
  ASSERT_TRUE(d);
  ASSERT_TRUE(Eventually([&] { return clock.Waits() == 1; }));
  EXPECT_EQ(NotEffective(), 0);
  clock.Allow(1);
  ASSERT_TRUE(Eventually([&] { return service->up(); }));
  ASSERT_TRUE(Eventually([&] { return NotEffective() == 1; }));
  bool named = false;
  for (const auto& m : log.Messages())
    named |= m.starts_with("qvd: ERROR runtime: cgroup " + seams.cgroup_root + "/") &&
             m.ends_with(" (app memory reserves are not effective; each app start retries)");
  EXPECT_TRUE(named);
  base::Status st = service->admission()->AdmitN("aaaaaaaaaaaa", nullptr, 1, 0);
  ASSERT_FALSE(st);
  const errors::Error* e = base::As<errors::Error>(st.error());
  ASSERT_NE(e, nullptr) << st.error().Message();
  EXPECT_EQ(e->id, "QV-MACHINE-004");
  EXPECT_EQ(NotEffective(), 1);
}

TEST_F(SandboxDaemon, StoppingWhileWaitingEndsTheRetriesAtOnce) {
  failures = 1000;
  Start();
  ASSERT_TRUE(d);
  ASSERT_TRUE(Eventually([&] { return clock.Waits() == 1; }));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(d->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(attempts.load(), 1);
  d.reset();
}

TEST_F(SandboxDaemon, AnAnswerWhileStoppingStartsNothing) {
  failures = 1;
  answer_at_stop = true;
  Start();
  ASSERT_TRUE(d);
  clock.Allow(1);
  ASSERT_TRUE(Eventually([&] { return attempts.load() == 2; }));
  ASSERT_TRUE(d->Close());
  EXPECT_FALSE(service->up());
  std::lock_guard l(engine->mu);
  EXPECT_TRUE(engine->asked.empty()) << "leftovers were removed on a connection made while stopping";
  EXPECT_FALSE(log.Contains("sandbox engine is up"));
}

TEST_F(SandboxDaemon, TheSandboxCheckStillComesFirst) {
  cfg.sandbox.require_selftest.reset();
  failures = 1000;
  WriteRecord(App("aaaaaaaaaaaa", "site"));
  Start();
  ASSERT_TRUE(d);
  auto refused = PublishErr();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->id, "QV-MACHINE-011");
  EXPECT_NE(refused->sentence.find("the sandbox check hasn't run yet"), std::string::npos) << refused->sentence;
}

// The daemon's builder runs a website's build in the sandbox engine, from
// the pinned build image, on the build network, in the limits every build
// has; a server still waits, and without a pin nothing runs.
TEST_F(SandboxDaemon, AWebsiteIsBuiltFromThePinnedImageOnTheBuildNetwork) {
  if (::geteuid() != 0) GTEST_SKIP() << "a build gives its folders to a build uid: needs root";
  self = QVD_BINARY;
  const std::string pin = "127.0.0.1:5043/library/node:22@sha256:" + std::string(64, 'b');
  dir.Write("pins.json", R"({"node:22": ")" + pin + R"("})");
  cfg.sandbox.image_pins = dir / "pins.json";
  const int64_t user = 61234;
  auto folder = [&](const std::string& name, const std::string& pkg) {
    dir.Write(name + "/package.json", pkg);
    dir.Write(name + "/index.html", "<div id=app>");
    for (const char* f : {"", "/package.json", "/index.html"}) ::lchown((dir / (name + f)).c_str(), user, user);
    Project p = App(name == "site" ? "aaaaaaaaaaaa" : "bbbbbbbbbbbb", name, user);
    p.source.path = dir / name;
    p.kind = "";
    WriteRecord(p);
  };
  folder("site", R"({"scripts":{"build":"vite build"},"devDependencies":{"vite":"5"}})");
  folder("server", R"({"scripts":{"build":"tsc","start":"node dist/server.js"}})");
  engine->code = 0;
  Start();
  ASSERT_TRUE(d);
  engine->ran.clear();

  // Until the owner accepts the risk notice the release is made and only
  // previewed.
  auto r = PublishErr();
  ASSERT_FALSE(r) << r->Message();
  // What the build tells the daemon is in its log.
  EXPECT_TRUE(log.Contains(": plan static/vite pm=npm")) << ::testing::PrintToString(log.Messages());
  std::ifstream served(cfg.data_root + "/projects/aaaaaaaaaaaa/current/output/index.html");
  std::string page((std::istreambuf_iterator<char>(served)), std::istreambuf_iterator<char>());
  EXPECT_EQ(page, "<h1>built</h1>");
  {
    std::lock_guard l(engine->mu);
    ASSERT_EQ(engine->ran.size(), 1u);
    const runtime::Spec& s = engine->ran[0];
    EXPECT_EQ(s.Image, pin);
    const runtime::Network want = net::DefaultNetwork();
    EXPECT_EQ(s.Network.Name, want.Name);
    EXPECT_EQ(s.Network.Bridge, want.Bridge);
    EXPECT_EQ(s.Network.Subnet, want.Subnet);
    EXPECT_EQ(s.Class, runtime::DefaultClass);
    EXPECT_EQ(s.MemoryMB, 4096);
    EXPECT_EQ(s.CPUs, 2);
    engine->ran.clear();
  }
  // A server is built on the same image and network; this engine's build
  // leaves no server in the output, so nothing can start and no release of
  // it goes live.
  auto failed = PublishErr("bbbbbbbbbbbb");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->id, "QV-MACHINE-004");
  EXPECT_TRUE(log.Contains("has no start command")) << ::testing::PrintToString(log.Messages());
  EXPECT_FALSE(std::filesystem::exists(cfg.data_root + "/projects/bbbbbbbbbbbb/current"));
  std::lock_guard l(engine->mu);
  ASSERT_EQ(engine->ran.size(), 1u);
  EXPECT_EQ(engine->ran[0].Image, pin);
}

TEST_F(SandboxDaemon, WithoutAPinnedBuildImageABuildIsRefusedBeforeItRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "a build gives its folders to a build uid: needs root";
  self = QVD_BINARY;
  dir.Write("pins.json", R"({"postgres:16": "127.0.0.1:5043/library/postgres:16@sha256:)" + std::string(64, 'c') + R"("})");
  cfg.sandbox.image_pins = dir / "pins.json";
  dir.Write("site/package.json", R"({"scripts":{"build":"vite build"},"devDependencies":{"vite":"5"}})");
  for (const char* f : {"site", "site/package.json"}) ::lchown((dir / f).c_str(), 61234, 61234);
  Project p = App("aaaaaaaaaaaa", "site", 61234);
  p.source.path = dir / "site";
  WriteRecord(p);
  Start();
  ASSERT_TRUE(d);
  EXPECT_TRUE(log.Has("qvd: builds: " + cfg.sandbox.image_pins + " has no pinned image for \"node:22\": site builds are refused"));
  engine->ran.clear();
  auto refused = PublishErr();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->id, "QV-MACHINE-004");
  EXPECT_NE(refused->sentence.find("get the build image"), std::string::npos) << refused->sentence;
  std::lock_guard l(engine->mu);
  EXPECT_TRUE(engine->ran.empty());
}

}  // namespace
}  // namespace qv::daemon
