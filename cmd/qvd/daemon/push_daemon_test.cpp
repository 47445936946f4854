// Git apps through the real daemon with the sandbox on, over an engine that
// only copies a build's source: fetched from a local HTTPS git server as
// the app's owner, published again by update on push when the branch
// moves, failed commits kept, private repositories read with the app's
// token (and the token nowhere else), and a fetch's failures told by
// their class with nothing left behind.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/publish/git_tokens.h"
#include "cmd/qvd/daemon/publish/publish_jobs.h"
#include "cmd/qvd/daemon/sandbox.h"
#include "cmd/qvd/daemon/serve/serving.h"
#include "cmd/qvd/daemon/testing/recording_engine.h"
#include "core/api/events.h"
#include "qvd/applog/applog.h"
#include "qvd/jobs/jobs.h"
#include "qvd/releases/store.h"
#include "testing/git_server.h"
#include "testing/status.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kApp = "gggggggggggg";
constexpr const char* kToken = "glpat-Zq7sEcReTtOkEn42";

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::shared_ptr<fixture::RecordingEngine> BuildOnly(std::atomic<int>& builds, std::atomic<int>& code) {
  auto e = std::make_shared<fixture::RecordingEngine>();
  e->on_run = [&builds, &code](const base::Context&, const runtime::Spec& s,
                               const runtime::Writer&) -> runtime::ExitResult {
    fixture::CopySourceToOutput(s);
    ++builds;
    return {code.load(), {}};
  };
  e->refuse_all = true;
  e->unset = runtime::State::kStopped;
  return e;
}

class GitApps : public fixture::DaemonFixture {
 protected:
  GitApps() : srv_(std::make_unique<testing::GitServer>("x-access-token", kToken)) {
    cfg.sandbox.require_selftest = false;
    SandboxSeams seams;
    seams.connect = [this](const base::Context&) -> base::Result<std::shared_ptr<runtime::Engine>> { return engine; };
    service = std::make_shared<SandboxService>(seams);
    parts.sandbox = service;
  }

  void SetUp() override {
    if (::geteuid() != 0 || !user.Valid()) GTEST_SKIP() << "fetches run as a local user: needs root and useradd";
    ASSERT_TRUE(srv_->Running());
    self = QVD_BINARY;
    dir.Write("pins.json", R"({"node:22": "127.0.0.1:5043/library/node:22@sha256:)" + std::string(64, 'b') + R"("})");
    cfg.sandbox.image_pins = dir / "pins.json";
    HostState h;
    h.risk_notice = RiskNotice{api::kNoticeVersion, std::chrono::system_clock::now(), "test"};
    ASSERT_TRUE(base::MkdirAll(cfg.data_root, 0755));
    ASSERT_TRUE(base::WriteFileAtomic(cfg.data_root + "/host.json", EncodeHost(h), 0600));
  }

  // The daemon with the git server's name on loopback and its CA trusted;
  // every other name resolves to a private address, judged by the
  // production rule.
  void Up(std::chrono::milliseconds tick) {
    Hooks h;
    h.log = base::Logger();
    h.self = self;
    h.upload_statfs = [](const std::string&) -> base::Result<uploads::DiskStat> {
      return uploads::DiskStat{uint64_t{1} << 40, uint64_t{1} << 39};
    };
    h.git_net.resolve = [](const base::Context&, const std::string& host) -> base::Result<std::vector<std::string>> {
      if (host == testing::GitServer::kHost) return std::vector<std::string>{"127.0.0.1"};
      return std::vector<std::string>{"10.0.0.5"};
    };
    h.git_net.addr_ok = [](std::string_view a) { return a == "127.0.0.1" || build::PublicAddr(a); };
    h.git_net.ca_file = srv_->ca_file();
    h.push_tick = tick;
    auto r = Daemon::Start(cfg, std::move(h), parts);
    ASSERT_TRUE(IsOk(r));
    d = std::move(*r);
    for (int i = 0; i < 500 && !service->up(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(service->up());
  }

  void GitApp(const std::string& id, const std::string& url) {
    Project p = App(id, "site-" + id.substr(0, 3), user.uid());
    p.source = Source{};
    p.source.kind = kSourceGit;
    p.source.git_url = url;
    p.source.owner = user.uid();
    p.source.owner_recorded = true;
    p.kind = "";
    WriteRecord(p);
  }

  // A publish as the owner; its job once it ended.
  jobs::Job Publish(const std::string& id = kApp) {
    auto r = d->publishing().Publish(fixture::As(user.uid(), user.gid()), id);
    if (!r) {
      ADD_FAILURE() << r.error().Message();
      return {};
    }
    return WaitEnd((*r)["job_id"].get<std::string>());
  }
  jobs::Job WaitEnd(const std::string& id) {
    for (int i = 0; i < 6000; ++i) {
      auto j = d->jobs().registry().Get(id);
      if (j && j->state != "queued" && j->state != "running") return *j;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "job " << id << " did not end";
    return {};
  }
  std::string LiveCommit(const std::string& id = kApp) {
    auto dir = d->releases().store()->Current(id);
    return dir ? releases::Store::Read(*dir).release.commit : "";
  }
  std::string FailedCommit(const std::string& id = kApp) {
    auto p = d->apps().Get(id);
    return p ? p->updates.failed_commit : "";
  }
  // Waits (bounded) until done says so.
  bool Until(const std::function<bool()>& done, std::chrono::milliseconds most = 60s) {
    const auto end = std::chrono::steady_clock::now() + most;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }
  // The publish jobs of id that began after cursor, from the event stream.
  std::vector<std::string> JobsSince(int64_t cursor, const std::string& id = kApp) {
    std::vector<std::string> ids;
    for (const api::Event& e : d->events().Since(cursor).events)
      if (e.type == "project_progress" && e.project == id &&
          (ids.empty() || ids.back() != e.job_id) && std::find(ids.begin(), ids.end(), e.job_id) == ids.end())
        ids.push_back(e.job_id);
    return ids;
  }
  std::vector<std::string> Notes(int64_t cursor) {
    std::vector<std::string> out;
    for (const api::Event& e : d->events().Since(cursor).events)
      if (e.type == "progress" && e.step == "Update on push") out.push_back(e.detail);
    return out;
  }
  int Said(const std::string& line) {
    int n = 0;
    for (const std::string& m : logs.Messages()) n += m == line;
    return n;
  }

  fixture::LogLines logs;
  fixture::LocalUser user;
  std::unique_ptr<testing::GitServer> srv_;
  // Builds copy /src into /out, are counted and exit with build_code;
  // nothing ever runs as a copy.
  std::atomic<int> builds{0};
  std::atomic<int> build_code{0};
  std::shared_ptr<fixture::RecordingEngine> engine = BuildOnly(builds, build_code);
  std::shared_ptr<SandboxService> service;
};

TEST_F(GitApps, UpdateOnPushPublishesANewCommitKeepsAFailedOneAndStopsWhenTurnedOff) {
  const auto tick = 1500ms;
  const std::string c1 = srv_->Commit("site.git", {{"index.html", "<h1>one</h1>"}}, "main", "First page");
  ASSERT_EQ(c1.size(), 40u);
  GitApp(kApp, srv_->Url("site.git"));
  Up(tick);
  // The app view says it follows its branch now that a loop polls.
  auto view = d->views().One(kApp);
  ASSERT_TRUE(view);
  ASSERT_TRUE(view->updates);
  EXPECT_TRUE(view->updates->git_push);

  jobs::Job first = Publish();
  ASSERT_EQ(first.state, "done") << (first.error ? first.error->Message() : "");
  EXPECT_EQ(LiveCommit(), c1);
  EXPECT_NE(Slurp(applog::BuildPath(cfg.data_root, kApp, first.id)).find("Fetched commit " + c1.substr(0, 12) + "."),
            std::string::npos);

  // A new commit on the branch: its publish starts within one period.
  int64_t cursor = d->events().Last();
  const std::string c2 = srv_->Commit("site.git", {{"index.html", "<h1>two</h1>"}}, "main", "Second page");
  const auto pushed = std::chrono::system_clock::now();
  // What one check of the remote as the owner takes here, to bound the
  // wait by one period and the check that sees the commit.
  const auto check_began = std::chrono::steady_clock::now();
  build::Source as_owner;
  as_owner.git = std::make_shared<const build::GitSource>(build::GitSource{srv_->Url("site.git"), "", ""});
  as_owner.uid = user.uid();
  as_owner.gid = user.gid();
  auto seen = d->serving().builder.LsRemote(base::Context::Background(), as_owner);
  const auto check = std::chrono::steady_clock::now() - check_began;
  ASSERT_TRUE(IsOk(seen));
  EXPECT_EQ(seen->commit, c2);
  ASSERT_TRUE(Until([&] { return LiveCommit() == c2; })) << "the new commit never went live";
  std::vector<std::string> jobs = JobsSince(cursor);
  ASSERT_EQ(jobs.size(), 1u);
  auto job = d->jobs().registry().Get(jobs[0]);
  ASSERT_TRUE(job);
  EXPECT_LE(job->started_at - pushed, tick + 2 * check + 1s)
      << "the publish started later than one period after the push (one check took "
      << std::chrono::duration_cast<std::chrono::milliseconds>(check).count() << " ms)";
  EXPECT_EQ(Notes(cursor), std::vector<std::string>{"New commit " + c2.substr(0, 12) + " on main: publishing it."});
  EXPECT_EQ(FailedCommit(), "");
  ASSERT_TRUE(Until([&] { return d->jobs().Active(kApp).empty(); }));

  // A commit whose build fails: kept as the failed commit, not tried again.
  build_code = 1;
  cursor = d->events().Last();
  const std::string c3 = srv_->Commit(
      "site.git", {{"package.json", R"({"scripts":{"build":"vite build"},"devDependencies":{"vite":"5"}})"}});
  ASSERT_TRUE(Until([&] { return FailedCommit() == c3; })) << "the failed commit was not recorded";
  ASSERT_TRUE(Until([&] { return d->jobs().Active(kApp).empty(); }));
  const int builds = builds;
  std::this_thread::sleep_for(tick * 4);
  EXPECT_EQ(builds, builds) << "a failed commit was built again";
  EXPECT_EQ(JobsSince(cursor).size(), 1u);
  EXPECT_EQ(LiveCommit(), c2) << "the live release changed";

  // A newer commit publishes as usual and clears the failed one.
  build_code = 0;
  ASSERT_TRUE(srv_->Git("site.git", {"rm", "-q", "package.json"}));
  const std::string c4 = srv_->Commit("site.git", {{"index.html", "<h1>four</h1>"}});
  ASSERT_TRUE(Until([&] { return LiveCommit() == c4; }));
  EXPECT_TRUE(Until([&] { return FailedCommit().empty(); })) << "the failed commit stayed";
  ASSERT_TRUE(Until([&] { return d->jobs().Active(kApp).empty(); }));
  const std::vector<std::string> before = JobsSince(0);

  // Turned off, the remote is not asked and nothing is published.
  ASSERT_TRUE(d->apps().Update(kApp, [](Project& p) {
    p.updates.set = true;
    p.updates.git_push = false;
  }));
  const std::string c5 = srv_->Commit("site.git", {{"index.html", "<h1>five</h1>"}});
  std::this_thread::sleep_for(tick * 4);
  const size_t asked = srv_->Requests().size();
  std::this_thread::sleep_for(tick * 2);
  EXPECT_EQ(srv_->Requests().size(), asked) << "the remote of an app with updates off was asked";
  EXPECT_EQ(LiveCommit(), c4);
  EXPECT_EQ(JobsSince(0), before) << "an app with updates off was published";
  EXPECT_EQ(Said("qvd: update on push " + std::string(kApp) + ": skipped: update on push is off"), 1);
}

TEST_F(GitApps, APrivateRepositoryNeedsTheAppsTokenWhichStaysInTheStore) {
  srv_->Commit("private/site.git", {{"index.html", "<h1>secret</h1>"}});
  GitApp(kApp, srv_->Url("private/site.git"));
  Up(1h);

  jobs::Job without = Publish();
  ASSERT_EQ(without.state, "failed");
  ASSERT_TRUE(without.error);
  EXPECT_EQ(without.error->id, "QV-GIT-003");
  const std::string host = std::string(testing::GitServer::kHost) + ":" + std::to_string(srv_->port());
  EXPECT_NE(without.error->sentence.find(host), std::string::npos) << without.error->sentence;

  ASSERT_TRUE(d->git_tokens().SetAppGitToken(fixture::As(0), kApp, host, kToken));
  // Every process's command line is watched while the publish runs.
  std::atomic<bool> stop{false}, saw_git{false}, leaked{false};
  std::thread watch([&] {
    while (!stop) {
      DIR* procs = ::opendir("/proc");
      if (procs == nullptr) return;
      while (dirent* e = ::readdir(procs)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string cmdline = Slurp(std::string("/proc/") + e->d_name + "/cmdline");
        if (cmdline.find("git_server.py") != std::string::npos) continue;  // the server's own password
        if (cmdline.find("git") != std::string::npos && cmdline.find("clone") != std::string::npos) saw_git = true;
        if (cmdline.find(kToken) != std::string::npos) leaked = true;
      }
      ::closedir(procs);
    }
  });
  jobs::Job with = Publish();
  stop = true;
  watch.join();
  ASSERT_EQ(with.state, "done") << (with.error ? with.error->Message() : "");
  EXPECT_FALSE(LiveCommit().empty());
  EXPECT_TRUE(saw_git) << "no git clone was seen running";
  EXPECT_FALSE(leaked) << "the token was on a command line";

  // Nothing the daemon wrote names the token: its log, its errors, and
  // every file of its data folder (the secrets store keeps it encrypted).
  for (const std::string& line : logs.Lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
  EXPECT_EQ(without.error->Message().find(kToken), std::string::npos);
  for (const auto& e : fs::recursive_directory_iterator(cfg.data_root)) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(Slurp(e.path()).find(kToken), std::string::npos) << e.path();
  }
}

TEST_F(GitApps, FailedFetchesAreToldByTheirClassAndLeaveNothingBehind) {
  // 20,001 entries: one over the entry limit.
  std::map<std::string, std::string> many;
  for (int i = 0; i < 20001; ++i) many["f/" + std::to_string(i)] = "";
  ASSERT_FALSE(srv_->Commit("big.git", many).empty());
  srv_->Commit("redirect/site.git", {{"index.html", "x"}});
  srv_->Commit("slow/site.git", {{"index.html", "x"}});
  struct Case {
    std::string id, url, want;
  };
  const std::vector<Case> cases = {
      {"rrrrrrrrrrrr", srv_->Url("redirect/site.git"), "QV-GIT-009"},
      {"bbbbbbbbbbbb", srv_->Url("big.git"), "QV-GIT-005"},
      {"pppppppppppp", "https://git.internal.example/site.git", "QV-GIT-002"},
      {"ssssssssssss", srv_->Url("slow/site.git"), "QV-GIT-006"},
  };
  for (const Case& c : cases) GitApp(c.id, c.url);
  Up(1h);
  build::Builder& b = d->serving().builder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // A short time limit for the server that never answers, which comes
    // last; the others fetch under the default limits.
    if (c.want == "QV-GIT-006") {
      b.git_max_files = 20000;
      b.git_max_size = int64_t{2} << 30;
      b.git_timeout = 5s;
    }
    jobs::Job j = Publish(c.id);
    EXPECT_EQ(j.state, "failed");
    ASSERT_TRUE(j.error);
    EXPECT_EQ(j.error->id, c.want) << j.error->Message();
    EXPECT_TRUE(d->releases().store()->List(c.id)->empty());
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(cfg.data_root + "/builds", ec))
      EXPECT_EQ(e.path().filename(), "pulls") << "a build's folder stayed";
  }
  EXPECT_EQ(builds, 0);
}

}  // namespace
}  // namespace qv::daemon
