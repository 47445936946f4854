// The publish job over the real daemon and app runtime on a recording
// engine: the build's container copies the source into its output, each
// copy the engine starts gets an address on the loopback where the test
// answers for it (or doesn't), so the road's branches run as they do with
// containerd: steps, the switch and its count, failures undone, a
// cancellation before the switch, offline apps and previews.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "qvd/backend/secrets.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/json_value.h"
#include "cmd/qvd/daemon/run/app_start.h"
#include "cmd/qvd/daemon/backups/backups.h"
#include "cmd/qvd/daemon/testing/copy_engine_test.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/online_wiring.h"
#include "cmd/qvd/daemon/publish/publish_jobs.h"
#include "cmd/qvd/daemon/sandbox.h"
#include "core/api/events.h"
#include "core/api/identity.h"
#include "core/api/server.h"
#include "qvd/applog/applog.h"
#include "qvd/jobs/jobs.h"
#include "qvd/releases/record.h"
#include "qvd/releases/store.h"
#include "qvd/runtime/apps.h"
#include "qvd/tokens/tokens.h"
#include "qvd/backup/errors.h"
#include "testing/loop_disk.h"
#include "testing/pg_tools.h"
#include "testing/postgres.h"
#include "testing/status.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using fixture::Answerer;
using fixture::CopyEngine;

constexpr const char* kApp = "aaaaaaaaaaaa";
constexpr int64_t kUser = 61234;

class PublishRoad : public fixture::DaemonFixture {
 protected:
  PublishRoad() {
    cfg.sandbox.require_selftest = false;
    SandboxSeams seams;
    seams.connect = [this](const base::Context&) -> base::Result<std::shared_ptr<runtime::Engine>> { return engine; };
    seams.check_timeout = 2s;
    seams.ready = 2s;
    seams.drain_grace = 1ms;
    seams.worker_settle = 300ms;
    service = std::make_shared<SandboxService>(seams);
    parts.sandbox = service;
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a build gives its folders to a build uid: needs root";
    self = QVD_BINARY;
    dir.Write("pins.json", R"({"node:22": "127.0.0.1:5043/library/node:22@sha256:)" + std::string(64, 'b') + R"("})");
    cfg.sandbox.image_pins = dir / "pins.json";
  }

  std::string NextCopy(bool answer = true) { return copies_.Next(*engine, answer); }
  Answerer& LastAnswerer() { return copies_.Last(); }

  void AcceptNotice() {
    HostState h;
    h.risk_notice = RiskNotice{api::kNoticeVersion, std::chrono::system_clock::now(), "test"};
    ASSERT_TRUE(base::MkdirAll(cfg.data_root, 0755));
    ASSERT_TRUE(base::WriteFileAtomic(cfg.data_root + "/host.json", EncodeHost(h), 0600));
  }

  // The app's folder with these files, owned by the user it is read as.
  void Source(const std::vector<std::pair<std::string, std::string>>& files, bool offline = false) {
    for (const auto& [name, text] : files) dir.Write("src/" + name, text);
    for (auto& e : fs::recursive_directory_iterator(dir / "src")) ::lchown(e.path().c_str(), kUser, kUser);
    ::lchown((dir / "src").c_str(), kUser, kUser);
    if (written_) return;
    written_ = true;
    Project p = App(kApp, "shop", kUser);
    p.source.path = dir / "src";
    p.kind = "";
    p.offline = offline;
    p.preview_port = preview_port;
    WriteRecord(p);
  }
  void Server(const std::string& says) {
    Source({{"package.json", R"({"name":"shop","scripts":{"start":"node server.js"}})"},
            {"server.js", "// " + says + "\n"}});
  }

  // A server whose release requires the key API_KEY.
  void ServerNeedingKey() {
    Source({{"package.json", R"({"name":"shop","scripts":{"start":"node server.js"}})"},
            {"server.js", "//\n"},
            {"quorvane.json", R"({"required_keys":["API_KEY"]})"}});
  }

  void Up() {
    Start();
    ASSERT_TRUE(d);
    for (int i = 0; i < 500 && !service->up(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(service->up());
  }

  // A publish as root; the job it answers, once it ended.
  jobs::Job Publish() {
    const int64_t from = d->events().Last();
    auto r = d->publishing().Publish(fixture::As(0), kApp);
    std::string id;
    if (r) {
      id = (*r)["job_id"].get<std::string>();
    } else {
      EXPECT_NE(base::As<api::NoticeRequired>(r.error()), nullptr) << r.error().Message();
      for (const api::Event& e : d->events().Since(from).events)
        if (e.type == "project_progress" && id.empty()) id = e.job_id;
    }
    EXPECT_FALSE(id.empty());
    return WaitEnd(id);
  }
  jobs::Job WaitEnd(const std::string& id) {
    for (int i = 0; i < 3000; ++i) {
      auto j = d->jobs().registry().Get(id);
      if (j && j->state != "queued" && j->state != "running") return *j;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "job " << id << " did not end";
    return {};
  }
  static std::vector<std::string> Steps(const jobs::Job& j) {
    std::vector<std::string> s;
    for (const auto& r : j.steps) s.push_back(r.step);
    return s;
  }
  // A server published once and live with one copy, its notice accepted;
  // its job.
  jobs::Job LiveServer(const std::string& says) {
    AcceptNotice();
    Server(says);
    Up();
    NextCopy();
    jobs::Job j = Publish();
    EXPECT_EQ(j.state, "done") << (j.error ? j.error->Message() : "");
    EXPECT_EQ(LiveCopies().size(), 1u);
    return j;
  }
  // Starts a publish whose new copy holds its answer, and waits until the
  // check asks it; the job's id.
  std::string PublishCheckingHeld() {
    NextCopy();
    LastAnswerer().hold = true;
    auto r = d->publishing().Publish(fixture::As(0), kApp);
    EXPECT_TRUE(IsOk(r));
    if (!r) return "";
    for (int i = 0; i < 6000 && LastAnswerer().asked == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GT(LastAnswerer().asked.load(), 0);
    return (*r)["job_id"].get<std::string>();
  }
  std::string Live() { return d->releases().CurrentID(kApp); }
  size_t Releases() {
    auto l = d->releases().store()->List(kApp);
    return l ? l->size() : 0;
  }
  std::string BuildLog(const std::string& job) {
    std::ifstream f(applog::BuildPath(cfg.data_root, kApp, job));
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Waits (bounded) until the engine runs exactly want: a discarded copy
  // stops on the runtime's own task.
  std::set<std::string> RunningSettles(const std::set<std::string>& want) {
    std::set<std::string> now;
    for (int i = 0; i < 500; ++i) {
      now = engine->Running();
      if (now == want) break;
      std::this_thread::sleep_for(10ms);
    }
    return now;
  }
  std::set<std::string> LiveCopies() {
    std::set<std::string> ids;
    for (const runtime::Instance& c : d->parts().sandbox->Starts()->runtime()->Copies(kApp)) ids.insert(c.ID);
    return ids;
  }

  std::shared_ptr<CopyEngine> engine = std::make_shared<CopyEngine>();
  std::shared_ptr<SandboxService> service;
  bool written_ = false;
  // The preview port the app's record has from its adding.
  int64_t preview_port = 0;
  fixture::CopyAddresses copies_;
};

TEST_F(PublishRoad, ANodeAppGoesLiveStepByStepAndTheNextReleaseTakesOverWithItsCount) {
  AcceptNotice();
  Server("one");
  Up();
  NextCopy();
  // The answer is the job, queued.
  auto r = d->publishing().Publish(fixture::As(0), kApp);
  ASSERT_TRUE(IsOk(r));
  ASSERT_TRUE((*r).contains("job_id")) << base::json::Marshal(*r);
  EXPECT_EQ((*r)["project"], kApp);
  jobs::Job first = WaitEnd((*r)["job_id"].get<std::string>());
  ASSERT_EQ(first.state, "done") << (first.error ? first.error->Message() : "");
  EXPECT_EQ(first.step, "live");
  const std::vector<std::string> road = Steps(first);
  const std::vector<std::string> want = {"getting-files", "installing", "starting", "checking", "going-online", "live"};
  EXPECT_EQ(road, want);
  // The install's package count is the detail of its step; the build log
  // keeps what the build said without the script's markers.
  ASSERT_GE(first.steps.size(), 2u);
  EXPECT_EQ(first.steps[1].detail, "3 packages");
  EXPECT_EQ(first.steps[3].detail, "Your app answers at /");
  EXPECT_EQ(BuildLog(first.id).find("qv-step:"), std::string::npos) << BuildLog(first.id);
  EXPECT_TRUE(first.first_time);
  EXPECT_EQ(first.release_id, Live());
  EXPECT_NE(BuildLog(first.id).find("added 3 packages in 2s"), std::string::npos) << BuildLog(first.id);
  const std::set<std::string> one = LiveCopies();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(engine->Running(), one);
  EXPECT_EQ(d->apps().Get(kApp)->kind, "node");
  // The job route shows it with its steps.
  auto shown = d->jobs().GetJob(base::Context::Background(), first.id);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->steps.size(), first.steps.size());
  EXPECT_EQ(shown->release_id, first.release_id);

  Server("two");
  NextCopy();
  jobs::Job second = Publish();
  ASSERT_EQ(second.state, "done") << (second.error ? second.error->Message() : "");
  EXPECT_FALSE(second.first_time);
  EXPECT_NE(second.release_id, first.release_id);
  EXPECT_EQ(Live(), second.release_id);
  ASSERT_FALSE(second.steps.empty());
  std::string last_detail;
  for (const auto& s : second.steps)
    if (!s.detail.empty()) last_detail = s.detail;
  EXPECT_EQ(last_detail, "Dropped requests during the switch: 0");
  // The old copy is gone once the new one took over.
  const std::set<std::string> two = LiveCopies();
  ASSERT_EQ(two.size(), 1u);
  EXPECT_NE(*two.begin(), *one.begin());
  EXPECT_EQ(engine->Running(), two);
  EXPECT_FALSE(d->apps().Get(kApp)->last_error);
}

// Whatever fails before the switch leaves the live release and its copy
// serving: nothing of the failed release runs or stays, the job says why
// with its catalogued error, the build log ends with the stop note and
// the app shows the error.
TEST_F(PublishRoad, FailuresBeforeTheSwitchLeaveTheLiveReleaseServing) {
  jobs::Job good = LiveServer("live");
  ASSERT_EQ(good.state, "done");
  const std::set<std::string> live = LiveCopies();
  const size_t kept = Releases();

  const struct {
    std::string name;
    std::function<void()> arrange;
    std::string want;
  } cases[] = {
      {"the build fails",
       [&] {
         engine->build_code = 1;
         engine->build_said = "qv-step: building\nsrc/app.js: unexpected token\n";
       },
       "QV-BUILD-017"},
      {"the app never opens its port", [&] { NextCopy(false); }, "QV-START-001"},
      {"the app never answers", [&] {
         NextCopy();
         LastAnswerer().hold = true;
       },
       "QV-START-007"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine->build_code = 0;
    engine->build_said = "qv-step: installing\n";
    Server("broken " + std::to_string(++n));
    c.arrange();
    jobs::Job j = Publish();
    ASSERT_EQ(j.state, "failed");
    ASSERT_TRUE(j.error);
    EXPECT_EQ(j.error->id, c.want) << j.error->Message();
    EXPECT_EQ(Live(), good.release_id);
    EXPECT_EQ(Releases(), kept);
    EXPECT_EQ(LiveCopies(), live);
    EXPECT_EQ(RunningSettles(live), live);
    const std::string text = BuildLog(j.id);
    EXPECT_NE(text.find("Publish stopped: " + j.error->sentence + " (" + c.want + ")"), std::string::npos) << text;
    auto rec = d->apps().Get(kApp);
    ASSERT_TRUE(rec->last_error);
    EXPECT_EQ(rec->last_error->id, c.want);
  }
}

TEST_F(PublishRoad, ACancelledPublishEndsCancelledAndTheLiveReleaseStays) {
  jobs::Job good = LiveServer("live");
  ASSERT_EQ(good.state, "done");
  const std::set<std::string> live = LiveCopies();

  // The new copy is being checked when the cancellation comes.
  Server("next");
  const std::string id = PublishCheckingHeld();
  ASSERT_FALSE(id.empty());
  auto c = d->jobs().CancelJob(base::Context::Background(), id);
  ASSERT_TRUE(IsOk(c));
  EXPECT_EQ(c->state, "cancelled");
  LastAnswerer().hold = false;
  jobs::Job j = WaitEnd(id);
  EXPECT_EQ(j.state, "cancelled");
  EXPECT_EQ(Live(), good.release_id);
  EXPECT_EQ(LiveCopies(), live);
  EXPECT_EQ(RunningSettles(live), live);
}

TEST_F(PublishRoad, AnOfflineAppIsSwitchedButRunsNothing) {
  AcceptNotice();
  Source({{"package.json", R"({"name":"shop","scripts":{"start":"node server.js"}})"}, {"server.js", "//\n"}},
         /*offline=*/true);
  Up();
  NextCopy();
  jobs::Job j = Publish();
  ASSERT_EQ(j.state, "done") << (j.error ? j.error->Message() : "");
  EXPECT_EQ(j.step, "offline");
  const std::vector<std::string> road = Steps(j);
  EXPECT_NE(std::find(road.begin(), road.end(), "checking"), road.end()) << ::testing::PrintToString(road);
  EXPECT_EQ(Live(), j.release_id);
  EXPECT_EQ(engine->Starts(), 1);
  EXPECT_TRUE(engine->Running().empty());
  EXPECT_TRUE(LiveCopies().empty());
}

// A Node app whose copies may grow past the set number shows how many run
// now and its live release's revalidation period; its view says how many
// app tokens reach it, and an agent's ask to delete it repeats that.
TEST_F(PublishRoad, TheViewCountsLiveCopiesAndAppTokensAndADeleteAskSaysThem) {
  AcceptNotice();
  Server("one");
  Up();
  NextCopy();
  jobs::Job j = Publish();
  ASSERT_EQ(j.state, "done") << (j.error ? j.error->Message() : "");
  ASSERT_TRUE(d->apps().Update(kApp, [](Project& p) {
    api::Resources r = p.resources.value_or(api::Resources{});
    r.copies = 1;
    r.copies_max = 3;
    p.resources = r;
  }));
  const std::string rel = d->releases().store()->Dir(kApp, Live()) + "/release.json";
  std::ifstream in(rel);
  std::stringstream text;
  text << in.rdbuf();
  releases::Release r;
  ASSERT_TRUE(releases::DecodeRelease(text.str(), &r));
  r.revalidate_s = 60;
  ASSERT_TRUE(base::WriteFileAtomic(rel, releases::EncodeRelease(r), 0644));
  const std::string sock = cfg.run_dir + "/daemon.sock";
  StoredTokens* tokens = TokensOf(*d);
  ASSERT_TRUE(tokens != nullptr && tokens->store() != nullptr);
  api::TokenSpec spec;
  spec.name = "site";
  spec.scope = "deploy";
  spec.apps = {kApp};
  spec.life = std::chrono::hours(24);
  ASSERT_TRUE(IsOk(tokens->store()->Create(base::Context::Background(), spec, api::Cred{kUser, kUser, 1, 1})));

  auto v = fixture::Call(sock, "GET", std::string("/v1/projects/") + kApp);
  ASSERT_EQ(v.status, 200) << v.body.dump();
  EXPECT_EQ(v.body.value("copies_now", 0), 1) << v.body.dump();
  EXPECT_EQ(v.body.value("revalidate_s", 0), 60) << v.body.dump();
  EXPECT_EQ(v.body.value("app_tokens", 0), 1) << v.body.dump();

  auto ask = fixture::Call(sock, "DELETE", std::string("/v1/projects/") + kApp, "", std::nullopt, std::nullopt,
                           {"X-Quorvane-Ask-First: 1", "X-Quorvane-Agent: helper"});
  ASSERT_EQ(ask.status, 202) << ask.body.dump();
  auto shown = fixture::Call(sock, "GET", "/v1/approvals/" + ask.body["approval_required"].value("id", ""));
  ASSERT_EQ(shown.status, 200) << shown.body.dump();
  EXPECT_EQ(shown.body.value("app_tokens", 0), 1) << shown.body.dump();
  EXPECT_TRUE(d->apps().Get(kApp)) << "nothing is deleted before the owner's OK";
}

// Before the risk notice is accepted a publish is a preview: the caller
// is shown the notice, the job goes live and marks its release. The same
// source published afterwards takes that release and its running copy.
TEST_F(PublishRoad, APreviewIsMarkedAndThenPublishedWithoutARebuildOrANewCopy) {
  Server("one");
  Up();
  NextCopy();
  jobs::Job preview = Publish();
  ASSERT_EQ(preview.state, "done") << (preview.error ? preview.error->Message() : "");
  EXPECT_EQ(preview.step, "live");
  auto dir = d->releases().store()->Current(kApp);
  ASSERT_TRUE(dir);
  EXPECT_TRUE(releases::Store::Read(*dir).release.preview_only);
  const std::set<std::string> copies = LiveCopies();
  ASSERT_EQ(copies.size(), 1u);

  ASSERT_TRUE(d->host().AcceptNotice(api::kNoticeVersion, "test"));
  jobs::Job full = Publish();
  ASSERT_EQ(full.state, "done") << (full.error ? full.error->Message() : "");
  EXPECT_EQ(full.release_id, preview.release_id);
  const std::vector<std::string> road = Steps(full);
  EXPECT_EQ(std::find(road.begin(), road.end(), "starting"), road.end()) << ::testing::PrintToString(road);
  EXPECT_NE(std::find(road.begin(), road.end(), "checking"), road.end()) << ::testing::PrintToString(road);
  EXPECT_EQ(engine->Starts(), 1);
  EXPECT_EQ(LiveCopies(), copies);
}

// A preview port is only looked at when the app is added, not held: by its
// first publish another program may listen there. The address the
// preview-only publish answers must then be the one the preview moved to,
// not the one the record had, or the owner is sent to the other program.
TEST_F(PublishRoad, APreviewOnlyPublishAnswersTheAddressItsPreviewServesAt) {
  http::ServerOptions o;
  o.handler = [](const http::Request&) {
    http::Response r;
    r.body = "another program's page";
    return r;
  };
  auto other = http::Server::Start(std::move(o));
  ASSERT_TRUE(IsOk(other));
  for (int port = 47000; port <= 47999 && preview_port == 0; ++port)
    if ((*other)->ListenTcp("127.0.0.1", port)) preview_port = port;
  ASSERT_GT(preview_port, 0) << "no preview port free to stand in for another program";
  Source({{"package.json", R"({"scripts":{"build":"vite build"},"devDependencies":{"vite":"5"}})"},
          {"index.html", "<h1>the shop's own page</h1>"}});
  Up();

  const int64_t from = d->events().Last();
  auto r = d->publishing().Publish(fixture::As(0), kApp);
  ASSERT_FALSE(r) << "the notice is not accepted: the publish is a preview";
  const auto* notice = base::As<api::NoticeRequired>(r.error());
  ASSERT_NE(notice, nullptr) << r.error().Message();
  const std::string told = notice->record().value("preview_url", "");
  ASSERT_FALSE(told.empty()) << notice->record().dump();
  std::string job;
  for (const api::Event& e : d->events().Since(from).events)
    if (e.type == "project_progress" && job.empty()) job = e.job_id;
  ASSERT_FALSE(job.empty());
  jobs::Job j = WaitEnd(job);
  ASSERT_EQ(j.state, "done") << (j.error ? j.error->Message() : "");

  const int64_t moved = d->apps().Get(kApp)->preview_port;
  EXPECT_NE(moved, preview_port);
  EXPECT_EQ(told, "http://127.0.0.1:" + std::to_string(moved) + "/");
  EXPECT_EQ(d->views().One(kApp)->preview_url, told) << "the app's page shows the address the publish told";
  // What a person opening the told address sees.
  const size_t colon = told.rfind(':');
  ASSERT_NE(colon, std::string::npos) << told;
  http::ClientOptions co = http::ClientOptions::Tcp("127.0.0.1", std::stoi(told.substr(colon + 1)));
  co.dial_timeout = co.header_timeout = 5s;
  http::Client c(co);
  http::Request get;
  get.method = "GET";
  get.target = "/";
  auto page = c.Do(base::Context::Background(), get);
  ASSERT_TRUE(IsOk(page));
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<h1>the shop's own page</h1>"), std::string::npos) << page->body;
  (void)(*other)->Close(base::Context::Background());
}

// An agent that must ask first never makes an app public on its own: its
// first publish goes live offline and waits for the owner, and the job
// shows the approval while it waits.
TEST_F(PublishRoad, AnAgentsFirstPublishIsHeldOfflineForTheOwnersOK) {
  AcceptNotice();
  Server("one");
  Up();
  NextCopy();
  auto r = d->publishing().Publish(api::WithAskFirst(fixture::As(0), "agent"), kApp);
  ASSERT_TRUE(IsOk(r));
  const std::string id = (*r)["job_id"].get<std::string>();
  jobs::Job j = WaitEnd(id);
  ASSERT_EQ(j.state, "done") << (j.error ? j.error->Message() : "");
  EXPECT_EQ(j.step, "offline");
  EXPECT_EQ(Live(), j.release_id);
  auto rec = d->apps().Get(kApp);
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->offline);
  EXPECT_TRUE(LiveCopies().empty());
  EXPECT_TRUE(engine->Running().empty());
  auto shown = d->jobs().GetJob(base::Context::Background(), id);
  ASSERT_TRUE(shown);
  ASSERT_TRUE(shown->approval_required);
  EXPECT_TRUE((*shown->approval_required).contains("id"));
}

// A release that requires a key the app lacks goes live with the app
// offline, running nothing, until the key is set.
TEST_F(PublishRoad, ARequiredKeyThatIsMissingHoldsTheReleaseOffline) {
  AcceptNotice();
  ServerNeedingKey();
  Up();
  NextCopy();
  jobs::Job j = Publish();
  ASSERT_EQ(j.state, "done") << (j.error ? j.error->Message() : "");
  EXPECT_EQ(j.step, "offline");
  EXPECT_EQ(Live(), j.release_id);
  auto rec = d->apps().Get(kApp);
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->offline);
  ASSERT_TRUE(rec->keys_wait);
  EXPECT_EQ(rec->keys_wait->missing, std::vector<std::string>{"API_KEY"});
  EXPECT_EQ(engine->Starts(), 0);
}

// A server that is live and public, whose next release requires a key it
// lacks: the new release waits behind the live one, whose copy keeps
// serving, rather than taking the app offline.
TEST_F(PublishRoad, AMissingKeyOfALivePublicServerWaitsBehindItsRunningCopy) {
  AcceptNotice();
  Server("live");
  Up();
  NextCopy();
  jobs::Job live = Publish();
  ASSERT_EQ(live.state, "done") << (live.error ? live.error->Message() : "");
  ASSERT_TRUE(d->apps().Get(kApp)->was_public.value_or(false));
  const std::set<std::string> serving = LiveCopies();
  ASSERT_EQ(serving.size(), 1u);

  Source({{"quorvane.json", R"({"required_keys":["API_KEY"]})"}});
  NextCopy();
  jobs::Job held = Publish();
  EXPECT_EQ(held.state, "failed");
  ASSERT_TRUE(held.error);
  EXPECT_EQ(held.error->id, "QV-KEYS-007") << held.error->Message();
  EXPECT_EQ(Live(), live.release_id);
  auto rec = d->apps().Get(kApp);
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->offline);
  ASSERT_TRUE(rec->keys_wait);
  EXPECT_TRUE(rec->keys_wait->behind);
  EXPECT_EQ(LiveCopies(), serving);
  EXPECT_EQ(RunningSettles(serving), serving);

  // Once the key is set the source is published again by itself, and its
  // release takes over from the one that kept serving.
  NextCopy();
  auto set = fixture::Call(cfg.run_dir + "/daemon.sock", "PUT", std::string("/v1/projects/") + kApp + "/keys/API_KEY",
                           api::Json{{"value", "the-api-key-0123456"}, {"scope", "private"}}.dump());
  ASSERT_LT(set.status, 300) << set.body.dump();
  for (int i = 0; i < 3000 && Live() == live.release_id; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_NE(Live(), live.release_id) << "no publish started once the key was set";
  rec = d->apps().Get(kApp);
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->keys_wait);
  EXPECT_FALSE(rec->offline);
}

// A release held for a key can still go live over a running one: here the
// preview the app served before its notice was accepted, which it does not
// wait behind. Like any publish that replaces a running app, the hold backs
// the app up before the new release takes its place.
TEST_F(PublishRoad, AReleaseHeldForKeysOverARunningAppBacksItUpFirst) {
  // A disk of the test's own: whether the backup has room is this disk's
  // to say, never the machine's.
  qv::testing::LoopDisk disk(dir.path(), 64);
  if (disk.Mount().empty()) GTEST_SKIP() << "needs root and loop devices";
  cfg.data_root = disk.Mount() + "/data";
  Server("preview");
  Up();
  NextCopy();
  jobs::Job preview = Publish();
  ASSERT_EQ(preview.state, "done") << (preview.error ? preview.error->Message() : "");
  ASSERT_EQ(LiveCopies().size(), 1u);
  auto backups = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(cfg.data_root + "/backups", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->path().extension() == ".backup") names.push_back(it->path().filename().string());
    return names;
  };
  ASSERT_TRUE(backups().empty());

  ASSERT_TRUE(d->host().AcceptNotice(api::kNoticeVersion, "test"));
  Source({{"quorvane.json", R"({"required_keys":["API_KEY"]})"}});
  jobs::Job held = Publish();
  ASSERT_EQ(held.state, "done") << (held.error ? held.error->Message() : "");
  EXPECT_EQ(held.step, "offline");
  EXPECT_EQ(Live(), held.release_id);
  ASSERT_TRUE(d->apps().Get(kApp)->keys_wait);
  const std::vector<std::string> made = backups();
  ASSERT_EQ(made.size(), 1u) << "the running app was not backed up before the held release replaced it";
  EXPECT_TRUE(made[0].ends_with("-before-update.backup")) << made[0];
  auto status = d->apps().Get(kApp)->backup_status;
  ASSERT_TRUE(status && status->last_backup);
  EXPECT_FALSE(status->warning) << status->warning->sentence;
}

TEST_F(PublishRoad, AFolderOfNothingThatRunsHereIsToldWhatWasFound) {
  AcceptNotice();
  Source({{"notes.txt", "hello"}});
  Up();
  jobs::Job j = Publish();
  ASSERT_EQ(j.state, "failed");
  ASSERT_TRUE(j.error);
  EXPECT_EQ(j.error->id, "QV-DETECT-002") << j.error->Message();
  EXPECT_NE(j.error->sentence.find("notes.txt"), std::string::npos) << j.error->sentence;
  EXPECT_EQ(Live(), "");
}

// Root publishing a folder root owns: refused as a folder that can't be
// read, with the reason in the log, and no job is made.
TEST_F(PublishRoad, RootsOwnFolderIsRefusedAsUnreadableBeforeAnyJob) {
  AcceptNotice();
  Source({{"index.html", "<p>hi</p>"}});
  ASSERT_EQ(::lchown((dir / "src").c_str(), 0, 0), 0);
  Up();
  const int64_t from = d->events().Last();
  auto r = d->publishing().Publish(fixture::As(0), kApp);
  ASSERT_FALSE(r);
  const auto* e = base::As<errors::Error>(r.error());
  ASSERT_NE(e, nullptr) << r.error().Message();
  EXPECT_EQ(e->id, "QV-BUILD-028");
  EXPECT_NE(e->sentence.find("`" + (dir / "src") + "`"), std::string::npos) << e->sentence;
  EXPECT_TRUE(log.Contains("the project folder belongs to root"));
  for (const api::Event& ev : d->events().Since(from).events) EXPECT_NE(ev.type, "project_progress");
  EXPECT_EQ(Live(), "");
}

// A Procfile with a web line, two workers and a release line: the release
// line runs once per new release before the switch, a failing one keeps
// the live copies and workers, and a new release's workers replace the old.
TEST_F(PublishRoad, TheReleaseLineRunsBeforeTheSwitchAndWorkersFollowTheirRelease) {
  AcceptNotice();
  auto files = [](const std::string& says) {
    return std::vector<std::pair<std::string, std::string>>{
        {"package.json", R"({"name":"shop","scripts":{"start":"node server.js"}})"},
        {"server.js", "// " + says + "\n"},
        {"Procfile", "web: node server.js\nqueue: node queue.js\nmail: node mail.js\nrelease: node migrate.js\n"}};
  };
  Source(files("one"));
  Up();
  NextCopy();
  jobs::Job first = Publish();
  ASSERT_EQ(first.state, "done") << (first.error ? first.error->Message() : "");
  const std::string one = first.release_id;
  std::set<std::string> up = engine->Running();
  EXPECT_TRUE(up.count(runtime::WorkerID(kApp, one, "queue"))) << ::testing::PrintToString(up);
  EXPECT_TRUE(up.count(runtime::WorkerID(kApp, one, "mail")));
  EXPECT_NE(BuildLog(first.id).find("[release] migrated"), std::string::npos) << BuildLog(first.id);
  EXPECT_NE(BuildLog(first.id).find("[release] finished in"), std::string::npos);

  engine->release_code = 3;
  Source(files("two"));
  NextCopy();
  jobs::Job failed = Publish();
  EXPECT_EQ(failed.state, "failed");
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->id, "QV-START-009");
  EXPECT_EQ(Live(), one);
  up = engine->Running();
  EXPECT_TRUE(up.count(runtime::WorkerID(kApp, one, "queue")));
  EXPECT_TRUE(up.count(runtime::WorkerID(kApp, one, "mail")));

  engine->release_code = 0;
  Source(files("three"));
  NextCopy();
  jobs::Job third = Publish();
  ASSERT_EQ(third.state, "done") << (third.error ? third.error->Message() : "");
  up = engine->Running();
  EXPECT_TRUE(up.count(runtime::WorkerID(kApp, third.release_id, "queue")));
  EXPECT_TRUE(up.count(runtime::WorkerID(kApp, third.release_id, "mail")));
  EXPECT_FALSE(up.count(runtime::WorkerID(kApp, one, "queue")));
}

TEST_F(PublishRoad, AWebsiteIsBuiltAndSwitchedInItsJob) {
  AcceptNotice();
  Source({{"package.json", R"({"scripts":{"build":"vite build"},"devDependencies":{"vite":"5"}})"},
          {"index.html", "<h1>site</h1>"}});
  Up();
  jobs::Job j = Publish();
  ASSERT_EQ(j.state, "done") << (j.error ? j.error->Message() : "");
  EXPECT_EQ(j.step, "live");
  EXPECT_EQ(Live(), j.release_id);
  EXPECT_EQ(d->apps().Get(kApp)->kind, "static");
  EXPECT_EQ(engine->Starts(), 0);
}

// A website whose Backend is on: its build sees the Backend's address and
// publishable key under the names client code reads, and the secret key
// not at all.
TEST_F(PublishRoad, AWebsiteWithABackendSeesItInItsBuild) {
  AcceptNotice();
  Source({{"package.json", R"({"scripts":{"build":"vite build"},"devDependencies":{"vite":"5"}})"},
          {"index.html", "<h1>site</h1>"}},
         true);
  Project p = App(kApp, "shop", kUser);
  p.source.path = dir / "src";
  p.kind = "";
  p.offline = true;  // its services wait for it to go online
  p.address = "https://shop.example.net";
  p.database = DatabaseConf{};
  p.database->postgres = p.database->supabase = p.database->backend = true;
  WriteRecord(p);
  Up();
  jobs::Job j = Publish();
  ASSERT_EQ(j.state, "done") << (j.error ? j.error->Message() : "");
  EXPECT_EQ(d->apps().Get(kApp)->kind, "static");
  auto keys = backend::BackendKeysOf(d->secrets(), kApp, false);
  ASSERT_TRUE(IsOk(keys));
  ASSERT_FALSE(keys->publishable.empty());
  std::vector<std::string> env;
  {
    std::lock_guard l(engine->mu);
    env = engine->build_env;
  }
  for (const std::string& want : std::vector<std::string>{"VITE_SUPABASE_URL=https://shop.example.net", "VITE_SUPABASE_PUBLISHABLE_KEY=" + keys->publishable,
        "VITE_SUPABASE_ANON_KEY=" + keys->publishable, "NEXT_PUBLIC_SUPABASE_URL=https://shop.example.net",
        "NEXT_PUBLIC_SUPABASE_ANON_KEY=" + keys->publishable})
    EXPECT_NE(std::find(env.begin(), env.end(), want), env.end()) << want;
  for (const std::string& e : env) EXPECT_EQ(e.find(keys->secret), std::string::npos) << e;
  EXPECT_EQ(engine->Starts(), 0) << "an offline website starts no service";
}

// Taking an app offline whose copy will not stop tells the owner so: the
// offline mark stays, the copy is still there, and once stopping works
// again the same request finishes the job.
TEST_F(PublishRoad, TakingAnAppOfflineWhoseCopyWillNotStopAnswersTheFailure) {
  ASSERT_EQ(LiveServer("live").state, "done");
  const std::set<std::string> live = LiveCopies();

  engine->stop_fails = true;
  auto off = d->lifecycle().SetOnline(fixture::As(0), kApp, false);
  ASSERT_FALSE(off);
  const auto* e = base::As<errors::Error>(off.error());
  ASSERT_NE(e, nullptr) << off.error().Message();
  EXPECT_EQ(e->id, "QV-MACHINE-004");
  EXPECT_TRUE(d->apps().Get(kApp)->offline);
  EXPECT_EQ(engine->Running(), live);

  engine->stop_fails = false;
  off = d->lifecycle().SetOnline(fixture::As(0), kApp, false);
  ASSERT_TRUE(IsOk(off));
  EXPECT_TRUE(engine->Running().empty());
}

// Deleting an app whose publish is still checking its new copy cancels
// that job before it waits for the app: the job ends cancelled, not
// failed later at a lock or for want of the app.
TEST_F(PublishRoad, DeletingAnAppCancelsItsRunningPublishFirst) {
  AcceptNotice();
  Server("one");
  Up();
  const std::string id = PublishCheckingHeld();
  ASSERT_FALSE(id.empty());

  auto deleted = d->lifecycle().DeleteProject(fixture::As(0), kApp);
  const auto j = d->jobs().registry().Get(id);
  ASSERT_TRUE(IsOk(deleted));
  ASSERT_TRUE(j);
  EXPECT_EQ(j->state, "cancelled") << (j->error ? j->error->Message() : "");
  EXPECT_FALSE(d->apps().Get(kApp));
  EXPECT_TRUE(engine->Running().empty());
}

// The first publish of a plain website into an app whose database
// services are on publishes nothing, on both roads: the job's with the
// sandbox and the direct copy without it. Its source goes back to empty.
// A Backend's own services and its Postgres serve a website and let it
// through; an app already live is never asked again.
class WebsiteIntoDatabase : public PublishRoad, public ::testing::WithParamInterface<bool> {
 protected:
  WebsiteIntoDatabase() { cfg.sandbox.disabled = !GetParam(); }
  static DatabaseConf Db(bool postgres, bool redis, bool backend) {
    DatabaseConf db;
    db.postgres = postgres;
    db.redis = redis;
    db.backend = backend;
    return db;
  }
  // The catalogued error of a publish, by either road; "" when it went live.
  std::string PublishOutcome() {
    if (GetParam()) {
      jobs::Job j = Publish();
      return j.error ? j.error->id : (j.state == "done" ? "" : j.state);
    }
    auto r = d->publishing().Publish(fixture::As(0), kApp);
    if (r) return "";
    const auto* e = base::As<errors::Error>(r.error());
    return e ? e->id : r.error().Message();
  }
};

TEST_P(WebsiteIntoDatabase, IsRefusedWhereNothingWouldUseTheDatabase) {
  AcceptNotice();
  // Offline: a Backend's services would otherwise start with its website.
  Source({{"index.html", "<h1>site</h1>"}}, /*offline=*/true);
  Start();
  ASSERT_TRUE(d);
  if (GetParam()) {
    for (int i = 0; i < 500 && !service->up(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(service->up());
  }
  const struct {
    std::string name;
    DatabaseConf db;
    std::string want;
  } cases[] = {
      {"redis on", Db(false, true, false), "QV-DATABASE-013"},
      {"postgres on", Db(true, false, false), "QV-DATABASE-013"},
      {"a Backend with its Postgres", Db(true, false, true), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(d->apps().Update(kApp, [&](Project& p) {
      p.database = c.db;
      p.source.kind = "folder";
      p.source.path = dir / "src";
      p.source.owner = kUser;
    }));
    EXPECT_EQ(PublishOutcome(), c.want);
    if (c.want.empty()) {
      EXPECT_NE(Live(), "");
      continue;
    }
    EXPECT_EQ(Live(), "");
    auto rec = d->apps().Get(kApp);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->source.kind, "empty");
    EXPECT_EQ(rec->source.owner, kUser);
  }
  // Live now: a later publish with Redis on is no first publish.
  ASSERT_TRUE(d->apps().Update(kApp, [&](Project& p) { p.database = Db(false, true, false); }));
  EXPECT_EQ(PublishOutcome(), "");
}

INSTANTIATE_TEST_SUITE_P(BothRoads, WebsiteIntoDatabase, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Sandbox" : "NoSandbox"; });

// The app's Postgres is dumped beside a release before the release's
// copies first start. A dump that fails stops the publish before anything
// of the release runs; one that works is kept and never made again.
class ReleaseDump : public PublishRoad {
 protected:
  ReleaseDump() {
    more_hooks = [this](Hooks& h) {
      auto rt = std::make_shared<BackupRuntime>();
      rt->address = [this](const base::Context&, const std::string&,
                           const std::string& service) -> std::optional<ServiceAddress> {
        if (service != "postgres" || !db_) return std::nullopt;
        return ServiceAddress{"", db_->Sock(), 5432, "app", "pw-of-app", "postgres"};
      };
      rt->pg_tools = [](const ServiceAddress& a) { return testing::HostPgTools(a.ip); };
      h.backup_runtime = rt;
    };
  }
  // The app with Postgres on and data in it.
  void WithDatabase() {
    ASSERT_TRUE(d->apps().Update(kApp, [](Project& p) {
      p.database = DatabaseConf{};
      p.database->postgres = true;
    }));
    const std::string data = cfg.data_root + "/projects/" + kApp + "/services/postgres";
    ASSERT_TRUE(base::MkdirAll(data, 0700));
    ASSERT_TRUE(base::WriteFileAtomic(data + "/PG_VERSION", "15\n", 0600));
  }
  std::string DumpOf(const std::string& rel) { return d->releases().store()->DumpPath(kApp, rel); }
  fixture::LocalUser user_;
  std::unique_ptr<qv::testing::TestPostgres> db_;
};

TEST_F(ReleaseDump, AFailedDumpStopsTheStartWithItsReason) {
  AcceptNotice();
  Server("one");
  Up();
  WithDatabase();
  NextCopy();
  jobs::Job j = Publish();
  ASSERT_EQ(j.state, "failed");
  ASSERT_TRUE(j.error);
  EXPECT_EQ(j.error->id, "QV-DATABASE-001") << j.error->Message();
  EXPECT_NE(j.error->sentence.find("Postgres isn't running"), std::string::npos) << j.error->sentence;
  EXPECT_EQ(Live(), "");
  EXPECT_EQ(engine->Starts(), 0);
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(cfg.data_root + "/projects/" + kApp + "/dumps", ec)) << "a dump or its .tmp was left";
}

TEST_F(ReleaseDump, ADumpIsKeptOncePerRelease) {
  if (!user_.Valid() || !qv::testing::TestPostgres::Available()) GTEST_SKIP() << "needs root and postgresql-15";
  // A disk of the test's own: the dump's room is this disk's, never the
  // machine's.
  qv::testing::LoopDisk disk(dir.path(), 64);
  if (disk.Mount().empty()) GTEST_SKIP() << "needs root and loop devices";
  cfg.data_root = disk.Mount() + "/data";
  db_ = std::make_unique<qv::testing::TestPostgres>(user_, dir / "pg");
  ASSERT_EQ(db_->Start("pw-of-app"), "");
  ASSERT_TRUE(db_->Sql("CREATE TABLE notes (id int); INSERT INTO notes VALUES (1);"));
  Server("one");
  Up();
  WithDatabase();
  // An app without its database on has nothing to dump.
  ASSERT_TRUE(d->apps().Update(kApp, [](Project& p) { p.database->postgres = false; }));
  ASSERT_TRUE(IsOk(d->backups().DumpBeforeStart(base::Context::Background(), kApp, "1-aa")));
  EXPECT_FALSE(fs::exists(DumpOf("1-aa")));

  ASSERT_TRUE(d->apps().Update(kApp, [](Project& p) { p.database->postgres = true; }));
  ASSERT_TRUE(IsOk(d->backups().DumpBeforeStart(base::Context::Background(), kApp, "1-aa")));
  struct stat st{};
  ASSERT_EQ(::stat(DumpOf("1-aa").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream f(DumpOf("1-aa"));
  std::string magic(5, '\0');
  f.read(magic.data(), 5);
  EXPECT_EQ(magic, "PGDMP");
  // The release's next start keeps the dump of its first.
  ASSERT_TRUE(base::WriteFileAtomic(DumpOf("1-aa"), "first", 0600));
  ASSERT_TRUE(IsOk(d->backups().DumpBeforeStart(base::Context::Background(), kApp, "1-aa")));
  auto kept = base::ReadFile(DumpOf("1-aa"), 64);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "first");
}

// A publish held for a key its release requires dumps the database while
// it holds, before any copy of the release has started, so that the start
// once the key is set finds its dump kept; a dump that fails there fails
// the publish before the release goes live.
TEST_F(ReleaseDump, AReleaseHeldForKeysIsDumpedBeforeItStarts) {
  const bool pg = user_.Valid() && qv::testing::TestPostgres::Available();
  std::optional<qv::testing::LoopDisk> disk;
  if (pg) {
    disk.emplace(dir.path(), 64);
    if (!disk->Mount().empty()) cfg.data_root = disk->Mount() + "/data";
  }
  AcceptNotice();
  ServerNeedingKey();
  Up();
  WithDatabase();
  NextCopy();

  jobs::Job failed = Publish();
  ASSERT_EQ(failed.state, "failed") << "held without its dump";
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->id, "QV-DATABASE-001") << failed.error->Message();
  EXPECT_EQ(Live(), "");
  EXPECT_FALSE(d->apps().Get(kApp)->keys_wait);
  EXPECT_EQ(Releases(), 0u);

  if (!pg || disk->Mount().empty()) GTEST_SKIP() << "the kept dump needs root, loop devices and postgresql-15";
  db_ = std::make_unique<qv::testing::TestPostgres>(user_, dir / "pg");
  ASSERT_EQ(db_->Start("pw-of-app"), "");
  ASSERT_TRUE(db_->Sql("CREATE TABLE notes (id int); INSERT INTO notes VALUES (1);"));
  jobs::Job held = Publish();
  ASSERT_EQ(held.state, "done") << (held.error ? held.error->Message() : "");
  EXPECT_EQ(held.step, "offline");
  EXPECT_EQ(Live(), held.release_id);
  EXPECT_EQ(engine->Starts(), 0);

  std::ifstream f(DumpOf(held.release_id));
  std::string magic(5, '\0');
  f.read(magic.data(), 5);
  EXPECT_EQ(magic, "PGDMP");
}

TEST(DumpReason, SaysWhyInTheOwnersWords) {
  auto mask = [](std::string_view t) {
    std::string s(t);
    for (size_t at; (at = s.find("hunter2")) != std::string::npos;) s.replace(at, 7, "[hidden]");
    return s;
  };
  const struct {
    base::Err err;
    std::string want;
  } cases[] = {
      {base::Wrap(base::Err::Make<backup::NoSpaceError>(int64_t{3} << 30, int64_t{5} << 30), "Postgres"),
       "this computer is out of free space (" + backup::Bytes(int64_t{3} << 30) + " free)"},
      {base::Wrap(base::ErrDeadlineExceeded, "pg_dump"), "the database didn't answer in time"},
      {base::New("pg_dump: password hunter2 refused"), "pg_dump: password [hidden] refused"},
      {base::New(std::string(600, 'x')), std::string(499, 'x') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(DumpReason(mask, c.err), c.want) << c.err.Message();
}

}  // namespace
}  // namespace qv::daemon
