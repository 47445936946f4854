// Going online at the end of a publish and the holds beside it, on a daemon
// started for the test: the asks go to its real API server, the doors are
// the ones this computer has (the tailnet door driven through its seam, the
// LAN door as the fake doors part reports it), jobs run in a registry of
// their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/json_value.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/api_server_part.h"
#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/serve/front_doors.h"
#include "cmd/qvd/daemon/publish/going_online.h"
#include "cmd/qvd/daemon/publish/key_holds.h"
#include "core/api/server.h"
#include "qvd/jobs/jobs.h"
#include "qvd/keys/keys.h"
#include "qvd/releases/store.h"
#include "testing/status.h"

namespace qv::daemon {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr char kApp[] = "aaaaaaaaaaaa";

class GoingOnlineTest : public fixture::DaemonFixture {
 protected:
  GoingOnlineTest() {
    cfg.sandbox.disabled = true;
    cfg.sandbox.require_selftest = false;
  }
  ~GoingOnlineTest() override {
    if (d) d->front_doors().SetTailnet(nullptr);
  }

  // A website with a live release, its record written before the start.
  void StartWith(Project p) {
    WriteRecord(p);
    Start();
    ASSERT_TRUE(d);
    Publish(p.id, "<title>one</title>");
  }
  releases::Release Publish(const std::string& id, const std::string& page, bool live = true) {
    std::string src = dir / ("src-" + std::to_string(++sources_));
    EXPECT_TRUE(base::MkdirAll(src, 0755));
    EXPECT_TRUE(base::WriteFileAtomic(src + "/index.html", page, 0644));
    releases::Store* store = d->releases().store();
    auto rel = live ? store->Publish(id, src) : store->Stage(id, src, src, "static");
    EXPECT_TRUE(IsOk(rel));
    return rel ? *rel : releases::Release{};
  }
  Project Rec(const std::string& id = kApp) {
    auto r = d->apps().Get(id);
    EXPECT_TRUE(r);
    return r ? *r : Project{};
  }

  struct Ended {
    jobs::Job job;
    base::Err err;
    // The detail of the last step before the end step.
    std::string Detail() const {
      return job.steps.size() < 2 ? "" : job.steps[job.steps.size() - 2].detail;
    }
  };
  // Runs work as a job of the app and waits for it to end.
  std::string Begin(const std::function<base::Status(const base::Context&, jobs::Run&)>& work) {
    auto errs = errs_;
    return jobs_.Start(kApp, false, [work, errs](const base::Context& ctx, jobs::Run& run) {
                  // Every job reports a step before the last one, as a publish does.
                  run.Step("checking");
                  base::Status st = work(ctx, run);
                  std::lock_guard lk(errs->mu);
                  errs->by_job[run.ID()] = st ? base::Err() : st.error();
                  return st;
                })
        .job.id;
  }
  Ended Wait(const std::string& id) {
    for (int i = 0; i < 300; ++i) {
      auto j = jobs_.Get(id);
      if (j && j->state != "queued" && j->state != "running") {
        std::lock_guard lk(errs_->mu);
        return Ended{*j, errs_->by_job[id]};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "job " << id << " did not end";
    return {};
  }
  Ended RunJob(const std::function<base::Status(const base::Context&, jobs::Run&)>& work) {
    return Wait(Begin(work));
  }
  api::Server* Server() {
    auto* part = dynamic_cast<ApiServerPart*>(d->parts().api.get());
    return part ? part->server() : nullptr;
  }

  struct Errs {
    std::mutex mu;
    std::map<std::string, base::Err> by_job;
  };
  std::shared_ptr<Errs> errs_ = std::make_shared<Errs>();
  jobs::Registry jobs_;
  int sources_ = 0;
};

// A tailnet door whose work waits until its run is cancelled, or fails at
// once with a given error; it fails with "taken offline" once the app is.
FrontDoors::PutOnline Door(AppRegistry& apps, base::Err fail = {}, std::atomic<int>* started = nullptr) {
  return [&apps, fail, started](const base::Context& ctx, const std::string& app) -> base::Status {
    if (started) ++*started;
    if (fail) return fail;
    while (!ctx.WaitFor(std::chrono::milliseconds(20))) {
      if (auto r = apps.Get(app); r && r->offline) return ErrOffline();
    }
    return ctx.Error();
  };
}

TEST_F(GoingOnlineTest, WithNoDoorOpenTheAppGoesOnlineAtOnceAndCountsAsPublic) {
  StartWith(App(kApp, "blog"));
  Ended e = RunJob([&](const base::Context& ctx, jobs::Run& run) {
    return d->going_online().GoOnline(ctx, run, kApp, "blog");
  });
  EXPECT_FALSE(e.err) << e.err.Message();
  EXPECT_EQ(e.job.state, "done");
  EXPECT_EQ(e.job.step, "live");
  ASSERT_GE(e.job.steps.size(), 2u);
  EXPECT_EQ(e.job.steps[e.job.steps.size() - 2].step, "going-online");
  Project p = Rec();
  EXPECT_EQ(p.frontdoor.tailscale, "on");
  EXPECT_TRUE(p.was_public.value_or(false));
  EXPECT_FALSE(p.offline);
}

// Jobs of one app share one exposure run; the last waiter to leave a run
// not kept in the background cancels it, and one kept goes on.
TEST_F(GoingOnlineTest, ExposureRunsAreSharedAndEndWithTheirLastWaiter) {
  StartWith(App(kApp, "blog"));
  FrontDoors& fd = d->front_doors();
  std::atomic<int> started{0};
  fd.SetTailnet(Door(d->apps(), {}, &started));
  auto a = fd.StartExpose(kApp, true);
  auto b = fd.StartExpose(kApp, true);
  EXPECT_EQ(a, b);
  fd.LeaveExpose(a);
  EXPECT_FALSE(a->done.WaitFor(std::chrono::milliseconds(100)));
  fd.LeaveExpose(b);
  EXPECT_TRUE(a->done.WaitFor(std::chrono::seconds(5)));
  EXPECT_EQ(started.load(), 1);

  auto kept = fd.StartExpose(kApp, true);
  EXPECT_NE(kept, a);
  fd.KeepExpose(kept);
  EXPECT_FALSE(kept->done.WaitFor(std::chrono::milliseconds(100)));
  // Closing the door ends what it runs.
  fd.SetTailnet(nullptr);
  EXPECT_TRUE(kept->done.WaitFor(std::chrono::seconds(5)));

  // Offline and address-off apps get a run that has already ended.
  ASSERT_TRUE(d->apps().Update(kApp, [](Project& p) { p.frontdoor.tailscale_address_off = true; }));
  auto off = fd.StartExpose(kApp, true);
  EXPECT_TRUE(off->done.IsClosed());
  EXPECT_TRUE(base::Is(off->err, ErrAddressOff()));
  ASSERT_TRUE(d->apps().Update(kApp, [](Project& p) { p.offline = true; }));
  EXPECT_TRUE(base::Is(fd.StartExpose(kApp, true)->err, ErrOffline()));
}

TEST_F(GoingOnlineTest, TakenOfflineWhileWaitingEndsOfflineWithoutError) {
  StartWith(App(kApp, "blog"));
  std::atomic<int> started{0};
  d->front_doors().SetTailnet(Door(d->apps(), {}, &started));
  std::string job = Begin([&](const base::Context& ctx, jobs::Run& run) {
    return d->going_online().GoOnline(ctx, run, kApp, "blog");
  });
  for (int i = 0; i < 200 && started.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(started.load(), 1);
  ASSERT_TRUE(d->lifecycle().SetOnlineKeepWait(base::Context::Background(), kApp, false));
  Ended e = Wait(job);
  EXPECT_FALSE(e.err) << e.err.Message();
  EXPECT_EQ(e.job.state, "done");
  EXPECT_EQ(e.job.step, "offline");
}

// While the tailnet door waits for the owner to sign in, the job shows that
// step; an app the LAN door gives an address, with no other door, is then
// online on the network, and the exposure goes on in the background.
TEST_F(GoingOnlineTest, SignInPendingShowsTheStepThenTheLANDoorIsEnough) {
  doors->lan[kApp] = "https://blog.lan.example";
  StartWith(App(kApp, "blog"));
  FrontDoors& fd = d->front_doors();
  fd.SetTailnet(Door(d->apps()));
  fd.SetTailnetState(DoorAction{"signing-in", "https://login.example/a"}, {});
  Ended e = RunJob([&](const base::Context& ctx, jobs::Run& run) {
    return d->going_online().GoOnline(ctx, run, kApp, "blog");
  });
  EXPECT_FALSE(e.err) << e.err.Message();
  EXPECT_EQ(e.job.step, "live");
  EXPECT_EQ(e.Detail(), "Online on your network at https://blog.lan.example.");
  EXPECT_TRUE(log.Contains("qvd: " + std::string(kApp) +
                           ": online on the LAN at https://blog.lan.example (its other front door: online on the "
                           "LAN; Tailscale isn't set up)"));
  // The run is still there, kept: a new waiter joins it.
  auto run = fd.StartExpose(kApp, false);
  EXPECT_FALSE(run->done.IsClosed());

  // Without the LAN door the job keeps waiting and shows the door's step.
  doors->lan.clear();
  std::string job = Begin([&](const base::Context& ctx, jobs::Run& r) {
    return d->going_online().GoOnline(ctx, r, kApp, "blog");
  });
  std::string shown;
  for (int i = 0; i < 100 && shown.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (auto j = jobs_.Get(job); j && !j->steps.empty()) shown = j->steps.back().detail;
  }
  EXPECT_EQ(shown, "signing-in: https://login.example/a");
  jobs_.Cancel(job);
  EXPECT_EQ(Wait(job).job.state, "cancelled");
}

// An app on its own domain through Cloudflare waits until the domain is
// live; when every domain is stuck, the first one's error is the job's,
// unless the app is online on its tailnet address anyway.
TEST_F(GoingOnlineTest, OwnDomainOnCloudflareIsWaitedForUntilLive) {
  doors->cf_ready = true;
  Project p = App(kApp, "blog");
  for (const char* name : {"blog.example.com", "www.blog.example"}) {
    DomainConf dom;
    dom.name = name;
    dom.frontdoor = "cloudflare";
    dom.route_state = "connecting";
    p.domains.push_back(dom);
  }
  StartWith(p);
  std::string job = Begin([&](const base::Context& ctx, jobs::Run& run) {
    return d->going_online().GoOnline(ctx, run, kApp, "blog");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(jobs_.Get(job)->state, "running");
  ASSERT_TRUE(d->apps().Update(kApp, [](Project& r) { r.domains[0].route_state = "live"; }));
  Ended e = Wait(job);
  EXPECT_FALSE(e.err) << e.err.Message();
  EXPECT_EQ(e.job.step, "live");
  EXPECT_GE(doors->cf_kicks.load(), 1);
  {
    std::lock_guard lk(doors->mu);
    EXPECT_EQ(doors->cf_states, std::vector<std::string>{"blog.example.com connecting"});
  }

  // Both domains stuck, each with its error.
  ASSERT_TRUE(d->apps().Update(kApp, [](Project& r) {
    for (DomainConf& dom : r.domains) dom.route_state = "problem";
  }));
  doors->domain_error["blog.example.com"] = fixture::CatErr("QV-DOMAIN-003");
  doors->domain_error["www.blog.example"] = fixture::CatErr("QV-DOMAIN-009");
  for (bool tailnet_online : {false, true}) {
    SCOPED_TRACE(tailnet_online ? "online on the tailnet" : "nowhere online");
    if (tailnet_online) doors->doors[kApp] = DoorView{"online", "https://blog.ts.net", std::nullopt, false};
    Ended stuck = RunJob([&](const base::Context& ctx, jobs::Run& run) {
      return d->going_online().GoOnline(ctx, run, kApp, "blog");
    });
    if (tailnet_online) {
      EXPECT_FALSE(stuck.err) << stuck.err.Message();
      EXPECT_EQ(stuck.job.step, "live");
    } else {
      const auto* err = base::As<errors::Error>(stuck.err);
      ASSERT_NE(err, nullptr) << stuck.err.Message();
      EXPECT_EQ(err->id, "QV-DOMAIN-003");
    }
  }
}

// Three apps already share the tailnet address and no own domain can be
// made (the Cloudflare door isn't ready): the job fails with the command
// that would give the app an address.
TEST_F(GoingOnlineTest, FullTailnetAddressNamesTheCommandThatGivesAnAddress) {
  struct Case {
    std::string name;
    bool token;
    std::string command;
  };
  const std::vector<Case> cases = {
      {"blog", false, "quorvane cloudflare connect"},
      {"blog", true, "quorvane domain blog.<yourdomain> blog"},
      {"my blog", true, "quorvane domain blog.<yourdomain> " + std::string(kApp)},
  };
  Project p = App(kApp, "blog");
  StartWith(p);
  d->front_doors().SetTailnet(Door(d->apps(), Catalogued(CatalogErr("QV-FRONTDOOR-003", {}, ""))));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.token ? " with a token" : ""));
    ASSERT_TRUE(d->apps().Update(kApp, [&](Project& r) { r.name = c.name; }));
    if (c.token) {
      ASSERT_TRUE(d->keys().Set("host", "CF_API_TOKEN", "private", "t0ken"));
    } else {
      ASSERT_TRUE(d->keys().Delete("host", "CF_API_TOKEN"));
    }
    Ended e = RunJob([&](const base::Context& ctx, jobs::Run& run) {
      return d->going_online().GoOnline(ctx, run, kApp, c.name);
    });
    EXPECT_EQ(e.job.state, "failed");
    const auto* err = base::As<errors::Error>(e.err);
    ASSERT_NE(err, nullptr) << e.err.Message();
    EXPECT_EQ(err->id, "QV-FRONTDOOR-017");
    EXPECT_THAT(err->Message(), HasSubstr(c.name + " is published and running"));
    EXPECT_THAT(err->Message(), HasSubstr("`" + c.command + "`"));
  }
}

// A held publish files one "make_public" approval and ends "offline" with a
// detail that says how to approve; approving brings the app online,
// refusing leaves it offline.
TEST_F(GoingOnlineTest, HeldPublishAsksOnceAndTheAnswerDecides) {
  fixture::LocalUser u;
  if (!u.Valid()) GTEST_SKIP() << "needs root and useradd to make a local user";
  if (!fixture::HaveCurl()) GTEST_SKIP() << "curl is not installed";
  cfg.group_gid = u.gid();
  StartWith(App(kApp, "blog"));
  api::Server* server = Server();
  ASSERT_NE(server, nullptr);
  const std::string sock = cfg.run_dir + "/daemon.sock";

  struct Case {
    bool link;
    bool approve;
  };
  for (const Case c : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(std::string(c.link ? "with" : "without") + " a link, " + (c.approve ? "approved" : "refused"));
    ASSERT_TRUE(d->apps().Update(kApp, [](Project& p) {
      p.offline = false;
      p.was_public = false;
    }));
    // The online dashboard gives asks a link; without it there is none.
    std::unique_ptr<GoingOnline> own;
    GoingOnline* online = &d->going_online();
    if (c.link) {
      own = std::make_unique<GoingOnline>(std::make_unique<GoingOnline::Uses>(GoingOnline::Uses{
          base::Logger(), d->apps(), d->front_doors(), [this] { d->routes().RefreshRoutes(); },
          [this](const base::Context& ctx, const std::string& app, bool on) {
            return d->lifecycle().SetOnlineKeepWait(ctx, app, on);
          },
          [server](const std::string& action, const std::string& app, const std::string& summary,
                   std::function<base::Status(const base::Context&)> work,
                   const api::Grant& g) -> base::Result<api::Json> {
            QV_ASSIGN(api::Json j, server->AskAgent(action, app, summary, std::move(work), g));
            j["approve_url"] = "https://dash.example/#/approve/" + j["id"].get<std::string>();
            return j;
          }}));
      online = own.get();
    }
    api::Grant g;
    g.agent = "helper";
    g.uid = u.uid();
    Ended e = RunJob([&](const base::Context& ctx, jobs::Run& run) { return online->HoldForOK(ctx, run, kApp, g); });
    EXPECT_FALSE(e.err) << e.err.Message();
    EXPECT_EQ(e.job.state, "done");
    EXPECT_EQ(e.job.step, "offline");
    EXPECT_TRUE(Rec().offline);
    EXPECT_EQ(Rec().frontdoor.tailscale, "on");

    auto held = online->held().Get(e.job.id);
    ASSERT_TRUE(held);
    const std::string id = (*held)["id"].get<std::string>();
    EXPECT_EQ((*held)["summary"], "Make the new app blog public");
    EXPECT_TRUE(server->AskPending(id));
    if (c.link) {
      EXPECT_EQ(e.Detail(), "Waiting for your OK before blog goes public. Approve or refuse it at "
                            "https://dash.example/#/approve/" + id);
    } else {
      EXPECT_EQ(e.Detail(), "Waiting for your OK before blog goes public. On the computer, run `quorvane approve " +
                                id + "` (or `quorvane refuse " + id + "`).");
    }
    // One ask: the app's only pending "make_public".
    auto list = fixture::Call(sock, "GET", "/v1/approvals", "", u.uid(), u.gid());
    int asks = 0;
    for (const auto& a : list.body)
      if (a.value("action", "") == "make_public" && a.value("state", "") == "pending") ++asks;
    EXPECT_EQ(asks, 1) << list.body.dump();

    auto answer = fixture::Call(sock, "POST", "/v1/approvals/" + id + (c.approve ? "/approve" : "/refuse"), "",
                                u.uid(), u.gid());
    EXPECT_EQ(answer.status, 200) << answer.body.dump();
    EXPECT_EQ(Rec().offline, !c.approve);
    EXPECT_EQ(Rec().was_public.value_or(false), c.approve);
    EXPECT_FALSE(server->AskPending(id));
  }
}

// A publish whose release needs a key the app lacks: behind the live
// release of a public app, which keeps serving, or offline with the new
// release live when the app has never been public.
TEST_F(GoingOnlineTest, MissingKeysHoldBehindTheLiveReleaseOrOffline) {
  Project p = App(kApp, "blog");
  p.was_public = true;
  StartWith(p);
  KeyHolds& holds = d->key_holds();
  releases::Store* store = d->releases().store();
  const std::string live = store->CurrentID(kApp);
  ASSERT_FALSE(live.empty());
  ASSERT_TRUE(d->keys().Set(kApp, "SET_ONE", "private", "v"));
  // Names the daemon fills itself are never waited for.
  Project with_db = Rec();
  with_db.database = DatabaseConf{};
  with_db.database->postgres = true;
  auto none = holds.MissingKeys(with_db, {"PORT", "DATABASE_URL", "HOME"});
  ASSERT_TRUE(IsOk(none));
  EXPECT_TRUE(none->empty());

  releases::Release next = Publish(kApp, "<title>two</title>", false);
  next.required_keys = {"PORT", "SET_ONE", "API_KEY"};
  auto missing = holds.MissingKeys(Rec(), next.required_keys);
  ASSERT_TRUE(IsOk(missing));
  EXPECT_EQ(*missing, std::vector<std::string>{"API_KEY"});

  ASSERT_TRUE(holds.KeysBehind(Rec(), next));
  base::Err err = holds.HoldBehindLive(kApp, next, *missing, 1000, 1000, std::nullopt, std::nullopt);
  const auto* e = base::As<errors::Error>(err);
  ASSERT_NE(e, nullptr) << err.Message();
  EXPECT_EQ(e->id, "QV-KEYS-007");
  EXPECT_THAT(e->Message(), HasSubstr("aren't set yet: API_KEY."));
  EXPECT_THAT(e->Message(), HasSubstr("--app blog`"));
  EXPECT_EQ(store->CurrentID(kApp), live);
  EXPECT_FALSE(fs::exists(store->Dir(kApp, next.id)));
  Project held = Rec();
  EXPECT_FALSE(held.offline);
  ASSERT_TRUE(held.keys_wait);
  EXPECT_TRUE(held.keys_wait->behind);
  EXPECT_EQ(held.keys_wait->missing, *missing);
  EXPECT_EQ(held.keys_wait->uid, 1000u);
  ASSERT_EQ(held.keys.size(), 2u);
  EXPECT_EQ(held.keys[0].name, "SET_ONE");
  EXPECT_EQ(held.keys[1].name, "API_KEY");
  EXPECT_EQ(held.keys[1].scope, "private");

  // Never public: the new release goes live with the app offline.
  ASSERT_TRUE(d->apps().Update(kApp, [](Project& r) {
    r.was_public = false;
    r.keys_wait.reset();
  }));
  releases::Release third = Publish(kApp, "<title>three</title>", false);
  third.required_keys = {"API_KEY"};
  EXPECT_FALSE(holds.KeysBehind(Rec(), third));
  api::Grant ask;
  ask.agent = "helper";
  Ended end = RunJob([&](const base::Context& ctx, jobs::Run& run) {
    return holds.HoldForKeys(ctx, run, kApp, "static", third, {"API_KEY"}, ask);
  });
  EXPECT_FALSE(end.err) << end.err.Message();
  EXPECT_EQ(end.job.step, "offline");
  EXPECT_EQ(end.job.release_id, third.id);
  EXPECT_EQ(end.Detail(),
            "Waiting for keys before blog goes public: API_KEY. Set each with `quorvane keys set <NAME> --app blog`; "
            "it goes public by itself once all are set.");
  EXPECT_EQ(store->CurrentID(kApp), third.id);
  Project off = Rec();
  EXPECT_TRUE(off.offline);
  ASSERT_TRUE(off.keys_wait);
  EXPECT_FALSE(off.keys_wait->behind);
  EXPECT_FALSE(off.keys_wait->stay_offline);
  EXPECT_EQ(off.keys_wait->job, end.job.id);
  ASSERT_TRUE(off.keys_wait->ask);
  EXPECT_EQ(off.keys_wait->ask->g.agent, "helper");
}

// What a key change does with each kind of wait: the list of what is
// missing follows the change, an offline wait ends once nothing is and
// the app goes public with its Tailscale setting on, or stays offline
// when it was offline for another reason; a wait behind the live release
// keeps its error naming only what is still missing.
TEST_F(GoingOnlineTest, KeyChangesEndAWaitOnceNothingIsMissing) {
  Project p = App(kApp, "blog");
  StartWith(p);
  KeyHolds& holds = d->key_holds();
  struct Case {
    std::string name;
    bool behind, stay_offline;
    // After the first key, and after the second.
    bool held_first;
    std::vector<std::string> missing_first;
    bool wait_after, offline_after;
  };
  int round = 0;
  for (const Case& c : std::vector<Case>{
           {"offline", false, false, true, {"KEY_B"}, false, false},
           {"stay offline", false, true, true, {"KEY_B"}, false, true},
           // The sandbox is off here: the wait ends, and no publish starts.
           {"behind", true, false, false, {"KEY_B"}, false, false},
       }) {
    SCOPED_TRACE(c.name);
    const std::string a = "KEY_A" + std::to_string(round), b = "KEY_B" + std::to_string(round);
    round++;
    ASSERT_TRUE(d->apps().Update(kApp, [&](Project& r) {
      KeysWait w;
      w.required = {"PORT", a, b};
      w.missing = {a, b};
      w.behind = c.behind;
      w.stay_offline = c.stay_offline;
      r.keys_wait = w;
      r.offline = !c.behind;
      r.frontdoor.tailscale = "";
      r.last_error.reset();
      if (c.behind) r.last_error = CatalogErr("QV-KEYS-007", {{"names", a + ", " + b}, {"app", "blog"}}, "");
    }));
    // A key of no interest changes nothing in the wait.
    ASSERT_TRUE(d->keys().Set(kApp, "UNRELATED" + std::to_string(round), "private", "value-0123456789"));
    auto [held0, err0] = holds.KeysChanged(base::Context::Background(), kApp);
    EXPECT_FALSE(err0) << err0.Message();
    EXPECT_EQ(held0, !c.behind);
    ASSERT_TRUE(Rec().keys_wait);
    EXPECT_EQ(Rec().keys_wait->missing, (std::vector<std::string>{a, b}));

    ASSERT_TRUE(d->keys().Set(kApp, a, "private", "value-0123456789"));
    auto [held1, err1] = holds.KeysChanged(base::Context::Background(), kApp);
    EXPECT_FALSE(err1) << err1.Message();
    EXPECT_EQ(held1, c.held_first);
    ASSERT_TRUE(Rec().keys_wait);
    EXPECT_EQ(Rec().keys_wait->missing, std::vector<std::string>{b});
    EXPECT_EQ(Rec().offline, !c.behind);
    if (c.behind) {
      ASSERT_TRUE(Rec().last_error);
      EXPECT_THAT(Rec().last_error->Message(), HasSubstr("aren't set yet: " + b + "."));
    }

    ASSERT_TRUE(d->keys().Set(kApp, b, "private", "value-0123456789"));
    auto [held2, err2] = holds.KeysChanged(base::Context::Background(), kApp);
    EXPECT_FALSE(err2) << err2.Message();
    if (!c.behind && d->host().NoticeRequired()) {
      // Nothing goes public before the risk notice is accepted: the wait
      // stays, with nothing missing, until the next change.
      ASSERT_TRUE(Rec().keys_wait);
      EXPECT_TRUE(Rec().keys_wait->missing.empty());
      EXPECT_TRUE(Rec().offline);
      ASSERT_TRUE(d->host().AcceptNotice(api::kNoticeVersion, "test"));
      auto again = holds.KeysChanged(base::Context::Background(), kApp);
      EXPECT_TRUE(again.first);
      EXPECT_FALSE(again.second) << again.second.Message();
    }
    EXPECT_EQ(bool(Rec().keys_wait), c.wait_after);
    EXPECT_EQ(Rec().offline, c.offline_after);
    if (!c.behind && !c.stay_offline) {
      EXPECT_EQ(Rec().frontdoor.tailscale, "on");
    }
  }
  // An app without a wait is not the waits' business.
  auto [held, err] = holds.KeysChanged(base::Context::Background(), kApp);
  EXPECT_FALSE(held);
  EXPECT_FALSE(err);
}

}  // namespace
}  // namespace qv::daemon
