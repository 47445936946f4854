/*
 * Runs a real Door against an in-memory host and a fake Cloudflare peer, and checks what the owner
 * would see of each name. A test seeds the peer's account and the host's apps, opens the door with
 * Connect or StartAtBoot, and lets the door's own threads do the routing. Those threads report
 * back through the host, so a test first waits with WaitWorker or Eventually and only then
 * compares route states, events and the peer's records. The host and the peer outlive a door,
 * which lets a test replace the door to play a restart.
 */
#include "qvd/frontdoor/cloudflare/door.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "qvd/frontdoor/cloudflare/peer_fixture.h"

namespace qv::cloudflare {
namespace {

using namespace std::chrono_literals;

// The daemon as the door sees it: apps with their domains, the host's
// private secrets and the event stream, in memory.
class FakeHost : public DoorHost {
 public:
  // An empty frontdoor with state "waiting" is a domain not yet handed to the door; MoveWaiting
  // and DropToWaiting switch between that and "cloudflare".
  struct Dom {
    std::string name, frontdoor, state;
  };

  base::Result<std::optional<std::string>> Secret(const std::string& name) override {
    std::lock_guard lk(mu);
    auto it = secrets.find(name);
    // A missing secret is a success with an empty optional, since an error from this call would
    // mean the store can't be read.
    if (it == secrets.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  base::Status SetSecret(const std::string& name, const std::string& value) override {
    std::lock_guard lk(mu);
    secrets[name] = value;
    return base::Ok();
  }
  base::Status DeleteSecret(const std::string& name) override {
    std::lock_guard lk(mu);
    secrets.erase(name);
    return base::Ok();
  }
  std::vector<Target> Targets(const std::string& app) override {
    std::lock_guard lk(mu);
    std::vector<Target> out;
    for (const auto& d : apps[app]) {
      // A domain still waiting has an empty front door and is left out, so a worker gets it only
      // after MoveWaiting has run.
      if (d.frontdoor == "cloudflare") out.push_back({d.name, d.state});
    }
    return out;
  }
  bool NoNewZone(const std::string&, const std::string&) override { return true; }
  void SetRouteState(const std::string& app, const std::string& name, const std::string& state) override {
    std::lock_guard lk(mu);
    for (auto& d : apps[app]) {
      if (d.frontdoor == "cloudflare" && d.name == name) d.state = state;
    }
  }
  std::string AppState(const std::string&) override { return "running"; }
  std::vector<std::string> CloudflareApps() override {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& [app, ds] : apps) {
      // An app whose domains are all waiting, or which has none, is not listed. This also hides
      // the empty entries that apps[app] creates when an unknown app is looked up.
      if (std::any_of(ds.begin(), ds.end(), [](const Dom& d) { return d.frontdoor == "cloudflare"; })) {
        out.push_back(app);
      }
    }
    return out;
  }
  void MoveWaiting() override {
    std::lock_guard lk(mu);
    for (auto& [app, ds] : apps) {
      for (auto& d : ds) {
        // The braces build a whole new Dom, with the name copied, before it is assigned over the
        // old one. The choice goes by state here, but by front door in DropToWaiting.
        if (d.state == "waiting") d = {d.name, "cloudflare", "connecting"};
      }
    }
  }
  void DropToWaiting() override {
    std::lock_guard lk(mu);
    for (auto& [app, ds] : apps) {
      for (auto& d : ds) {
        if (d.frontdoor == "cloudflare") d = {d.name, "", "waiting"};
      }
    }
  }
  void Emit(const std::string& type, const nlohmann::ordered_json& fields) override {
    std::lock_guard lk(mu);
    events.push_back({type, fields});
  }
  void Log(const std::string& line) override {
    std::lock_guard lk(mu);
    logs.push_back(line);
  }
  std::map<std::string, std::pair<std::string, std::string>> RoutedNames() override {
    std::lock_guard lk(mu);
    std::map<std::string, std::pair<std::string, std::string>> out;
    for (const auto& [app, ds] : apps) {
      for (const auto& d : ds) {
        // The app name differs from the app id on purpose, so a test can tell which one the door
        // reports: app "shop" gives "name-of-shop".
        if (d.frontdoor == "cloudflare") out[d.name] = {app, "name-of-" + app};
      }
    }
    return out;
  }
  std::optional<std::string> PairedHostID(const std::string& name) override {
    std::lock_guard lk(mu);
    auto it = paired.find(name);
    if (it == paired.end()) return std::nullopt;
    return it->second;
  }

  // Joins front door and state, so one comparison checks both: "cloudflare/live" when routed,
  // "/waiting" after a disconnect, and an empty string for a name the app doesn't have.
  std::string StateOf(const std::string& app, const std::string& name) {
    std::lock_guard lk(mu);
    for (const auto& d : apps[app]) {
      if (d.name == name) return d.frontdoor + "/" + d.state;
    }
    return "";
  }
  std::vector<std::string> EventTypes() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.first);
    return out;
  }

  // One lock for all the fields below, as the door's threads call the host while the test thread
  // reads it. It is not recursive, so no method may call another locking one while holding it.
  std::mutex mu;
  std::map<std::string, std::vector<Dom>> apps;
  std::map<std::string, std::string> secrets;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
  std::vector<std::string> logs;
  std::map<std::string, std::string> paired;
};

// Adds a host, a fake run and an account with one active zone to the peer's fixture. Each test
// makes its own door, which is destroyed before the host it refers to.
class DoorTest : public PeerTest {
 protected:
  void SetUp() override {
    PeerTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the peer is used.
    if (IsSkipped() || HasFatalFailure()) return;
    Seed({{"zones", Json::array({{{"id", "z1"},
                                  {"name", "shop.test"},
                                  {"status", "active"},
                                  {"name_servers", {"a.ns", "b.ns"}},
                                  {"account", {{"id", "acc1"}}}}})}});
  }
  std::unique_ptr<Door> MakeDoor() {
    DoorConfig c;
    c.dir = dir / "door";
    c.api_base = peer->Base();
    c.http.ca_file = peer->CA();
    c.host_id = "abcdef0123";
    c.run = run;
    // The probe succeeds at once, so a name can become live without being reachable from outside.
    c.probe = [](const base::Context&, const std::string&) { return base::Ok(); };
    // Replaces the default waits of 30 s, 120 s and 60 s, so retries happen within a test's time.
    c.poll = 50ms;
    c.root = root;
    return std::make_unique<Door>(c, host);
  }
  // Polls for up to 200 times 25 ms, about 5 s, then looks one last time. The condition runs on
  // the test thread while the door works, so it should read through locking calls such as View or
  // StateOf.
  template <class F>
  bool Eventually(F cond) {
    for (int i = 0; i < 200; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(25ms);
    }
    return cond();
  }
  // A file that can't be opened gives an empty string, so a check that something is absent also
  // needs a check that the text isn't empty.
  std::string Slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  base::Context root = base::Context::Background();
  FakeHost host;
  std::shared_ptr<FakeRun> run = std::make_shared<FakeRun>();
};

TEST_F(DoorTest, ConnectKeepsTheTokenInTheKeyStoreAndBringsADomainLive) {
  host.apps["shop"] = {{"shop.test", "", "waiting"}};
  auto door = MakeDoor();
  EXPECT_EQ(door->View().state, "signed-out");
  auto v = door->Connect(ctx, kToken);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->state, "ready");
  EXPECT_EQ(door->View().state, "ready");
  EXPECT_EQ(host.secrets[kTokenSecret], kToken);
  // Connect returns before the name has to be live; the worker must have ended before its state
  // and events are compared.
  door->WaitWorker("shop");
  EXPECT_EQ(host.StateOf("shop", "shop.test"), "cloudflare/live");
  auto info = door->InfoOf("shop", "shop.test");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->addr, "https://shop.test");
  // The order matters: the door is announced before the app, and the next check relies on
  // project_online being at index 1.
  EXPECT_EQ(host.EventTypes(), (std::vector<std::string>{"frontdoor_ready", "project_online"}));
  EXPECT_EQ(host.events[1].second["address"], "https://shop.test");
  // The token is in no log, no event and not in the door's state file.
  for (const auto& l : host.logs) EXPECT_EQ(l.find(kToken), std::string::npos) << l;
  for (const auto& e : host.events) EXPECT_EQ(e.second.dump().find(kToken), std::string::npos);
  EXPECT_EQ(Slurp(dir / "door/state.json").find(kToken), std::string::npos);
  // Without this, a missing state file would let the token check above pass.
  EXPECT_FALSE(Slurp(dir / "door/state.json").empty());

  // A token that fails the check leaves the open door as it was.
  auto bad = door->Connect(ctx, "not-a-token");
  ASSERT_FALSE(bad);
  const auto* e = base::As<errors::Error>(bad.error());
  ASSERT_NE(e, nullptr) << bad.error().Message();
  EXPECT_EQ(e->id, "QV-FRONTDOOR-005");
  EXPECT_EQ(door->View().state, "ready");
  // The refused token must not replace the stored one, or the next start would use a token that
  // can't open the door.
  EXPECT_EQ(host.secrets[kTokenSecret], kToken);
}

TEST_F(DoorTest, AStoredTokenRefusedAtStartShowsTheErrorAndIsNotTriedAgain) {
  host.secrets[kTokenSecret] = "revoked-token";
  host.apps["shop"] = {{"shop.test", "cloudflare", "live"}};
  auto door = MakeDoor();
  door->StartAtBoot();
  ASSERT_TRUE(Eventually([&] { return door->View().state == "error"; }));
  const auto v = door->View();
  ASSERT_NE(v.err, nullptr);
  EXPECT_EQ(v.err->id, "QV-FRONTDOOR-005");
  // Gives a wrong retry time to show: at one attempt per 50 ms, 400 ms would add several verify
  // requests to the single one expected.
  std::this_thread::sleep_for(400ms);  // eight poll periods
  int verifies = 0;
  // The comparison is evaluated first and adds 1 for each matching request.
  for (const auto& r : Requests()) verifies += r["path"] == "/user/tokens/verify";
  EXPECT_EQ(verifies, 1);
  // The log line carries only the error's id, not the refused token.
  EXPECT_NE(std::find(host.logs.begin(), host.logs.end(), "qvd: front door cloudflare: QV-FRONTDOOR-005"),
            host.logs.end());
  EXPECT_TRUE(host.EventTypes().empty());
}

TEST_F(DoorTest, AnUnreachableCloudflareAtStartIsTriedAgainUntilReady) {
  host.secrets[kTokenSecret] = kToken;
  host.apps["shop"] = {{"shop.test", "", "waiting"}};
  // The first two verify requests get a 503 and the third gets through, which makes the three
  // counted below. Unlike a refused token, this failure is retried.
  Fail("/user/tokens/verify", 503, 2);
  auto door = MakeDoor();
  door->StartAtBoot();
  ASSERT_TRUE(Eventually([&] { return door->View().state == "ready"; }));
  door->WaitWorker("shop");
  EXPECT_EQ(host.StateOf("shop", "shop.test"), "cloudflare/live");
  int verifies = 0;
  for (const auto& r : Requests()) verifies += r["path"] == "/user/tokens/verify";
  EXPECT_EQ(verifies, 3);
  // A start-up connection emits no ready event.
  EXPECT_EQ(host.EventTypes(), std::vector<std::string>{"project_online"});
}

TEST_F(DoorTest, NoStoredTokenNoStartUp) {
  auto door = MakeDoor();
  door->StartAtBoot();
  // Two poll periods, enough for a start-up attempt to have reached the peer if one had been made.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(door->View().state, "signed-out");
  EXPECT_TRUE(Requests().empty());
}

// Uses two apps, and so two workers, to show that a disconnect reaches the domains of every app
// and not just one.
TEST_F(DoorTest, DisconnectSetsEveryDomainWaitingAndForgetsTheDoor) {
  host.apps["a"] = {{"shop.test", "", "waiting"}, {"www.shop.test", "", "waiting"}};
  host.apps["b"] = {{"b.shop.test", "", "waiting"}};
  auto door = MakeDoor();
  ASSERT_TRUE(door->Connect(ctx, kToken));
  door->WaitWorker("a");
  door->WaitWorker("b");
  EXPECT_EQ(host.StateOf("a", "www.shop.test"), "cloudflare/live");
  ASSERT_TRUE(door->Disconnect());
  EXPECT_EQ(door->View().state, "signed-out");
  EXPECT_EQ(host.secrets.count(kTokenSecret), 0u);
  EXPECT_NE(::access((dir / "door/state.json").c_str(), F_OK), 0);
  for (const auto& [app, name] : std::vector<std::pair<std::string, std::string>>{
           {"a", "shop.test"}, {"a", "www.shop.test"}, {"b", "b.shop.test"}}) {
    // The empty front door with "waiting" is what MoveWaiting looks for, so a later Connect can
    // pick these names up again.
    EXPECT_EQ(host.StateOf(app, name), "/waiting") << name;
  }
  EXPECT_FALSE(door->InfoOf("a", "shop.test"));
  EXPECT_FALSE(run->running);
  // The tunnel and the records stay in the account.
  EXPECT_EQ(State()["tunnels"].size(), 1u);
  EXPECT_EQ(State()["records"]["z1"].size(), 3u);
}

TEST_F(DoorTest, AClashWaitsForTheOwnersApproval) {
  host.apps["shop"] = {{"shop.test", "cloudflare", "connecting"}, {"www.shop.test", "cloudflare", "connecting"}};
  // An A record that the door didn't create already holds www, so routing that name would
  // overwrite the owner's data.
  Seed({{"records",
         {{"z1", Json::array({{{"id", "ra"}, {"type", "A"}, {"name", "www.shop.test"}, {"content", "192.0.2.7"}}})}}}});
  auto door = MakeDoor();
  // Asked before Connect, when no clash has been found yet, so there is nothing to approve.
  auto none = door->Approve("shop", "www.shop.test");
  ASSERT_FALSE(none);
  EXPECT_EQ(base::As<errors::Error>(none.error())->id, "QV-DOMAIN-018");
  ASSERT_TRUE(door->Connect(ctx, kToken));
  // The worker ends even though www isn't live: a clash waits for the owner, not for another
  // retry. The other name still goes live.
  door->WaitWorker("shop");
  EXPECT_EQ(host.StateOf("shop", "www.shop.test"), "cloudflare/clash");
  EXPECT_EQ(host.StateOf("shop", "shop.test"), "cloudflare/live");
  auto info = door->InfoOf("shop", "www.shop.test");
  ASSERT_TRUE(info && info->err);
  EXPECT_EQ(info->err->id, "QV-DOMAIN-003");

  auto nothing = door->Approve("shop", "shop.test");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(base::As<errors::Error>(nothing.error())->id, "QV-DOMAIN-014");
  // Approval sets a worker going again for the app, so there is a new one to wait for.
  ASSERT_TRUE(door->Approve("shop", "www.shop.test"));
  door->WaitWorker("shop");
  EXPECT_EQ(host.StateOf("shop", "www.shop.test"), "cloudflare/live");
  Json recs = State()["records"]["z1"];
  // The old A record must be gone, not merely joined by a CNAME.
  for (const auto& r : recs) EXPECT_EQ(r["type"], "CNAME");
}

TEST_F(DoorTest, AZoneNotActiveShowsItsNameServersAndIsLookedAtAgain) {
  Seed({{"zones", Json::array({{{"id", "z1"},
                                {"name", "shop.test"},
                                {"status", "pending"},
                                {"name_servers", {"a.ns", "b.ns"}},
                                {"original_registrar", "Reg Inc"},
                                {"account", {{"id", "acc1"}}}}})}});
  host.apps["shop"] = {{"shop.test", "cloudflare", "connecting"}};
  auto door = MakeDoor();
  ASSERT_TRUE(door->Connect(ctx, kToken));
  // WaitWorker would not do here: the worker keeps retrying while the zone is pending, so it
  // wouldn't end before the zone is made active below.
  ASSERT_TRUE(Eventually([&] { return host.StateOf("shop", "shop.test") == "cloudflare/nameservers"; }));
  auto info = door->InfoOf("shop", "shop.test");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ns, (std::vector<std::string>{"a.ns", "b.ns"}));
  EXPECT_EQ(info->registrar, "Reg Inc");
  EXPECT_EQ(info->err->id, "QV-FRONTDOOR-006");
  // Starts from the peer's own copy of the zone, so only the status changes. The running worker
  // finds it at a later poll and needs no new Connect.
  Json zone = State()["zones"][0];
  zone["status"] = "active";
  Seed({{"zones", Json::array({zone})}});
  door->WaitWorker("shop");
  EXPECT_EQ(host.StateOf("shop", "shop.test"), "cloudflare/live");
}

TEST_F(DoorTest, NamesOfAReplacedMachineMoveHereInOneStep) {
  // The old machine's tunnel, dead, still holds the records of two names;
  // it is found by the paired machine's name.
  const std::string old_id = "7c1e0b7a-0000-4000-8000-0000000000aa";
  // The empty connections list is what makes this tunnel dead, and both records point at it by its
  // id.
  Seed({{"tunnels", Json::array({{{"id", old_id}, {"name", "quorvane-feed00"}, {"status", "down"},
                                  {"connections", Json::array()}, {"account", "acc1"}}})},
        {"records", {{"z1", Json::array({{{"id", "r1"}, {"type", "CNAME"}, {"name", "shop.test"},
                                          {"content", old_id + ".cfargotunnel.com"}, {"proxied", true}},
                                         {{"id", "r2"}, {"type", "CNAME"}, {"name", "www.shop.test"},
                                          {"content", old_id + ".cfargotunnel.com"}, {"proxied", true}}})}}}});
  // The door turns "old-box" into this host id, whose first six characters, feed00, end the tunnel
  // name quorvane-feed00.
  host.paired["old-box"] = "feed00aabbcc";
  auto door = MakeDoor();
  // Without an open door there is no account to search, which is a different error from the
  // unknown tunnel tested further down.
  auto none = door->ListDomainMove(ctx, "old-box");
  ASSERT_FALSE(none);
  EXPECT_EQ(base::As<errors::Error>(none.error())->id, "QV-DOMAIN-017");

  host.apps["shop"] = {{"shop.test", "cloudflare", "connecting"}, {"www.shop.test", "cloudflare", "connecting"}};
  ASSERT_TRUE(door->Connect(ctx, kToken));
  door->WaitWorker("shop");
  // A record pointing at another tunnel counts as a clash, so the names stay put until the move is
  // approved.
  EXPECT_EQ(host.StateOf("shop", "shop.test"), "cloudflare/clash");
  auto missing = door->ListDomainMove(ctx, "no-such-tunnel");
  ASSERT_FALSE(missing);
  EXPECT_EQ(base::As<errors::Error>(missing.error())->id, "QV-DOMAIN-016");

  auto listed = door->ListDomainMove(ctx, "old-box");
  ASSERT_TRUE(listed) << listed.error().Message();
  // The listing repeats the name the caller used, not the tunnel's name in the account.
  EXPECT_EQ(listed->tunnel, "old-box");
  EXPECT_EQ(listed->move.size(), 32u);
  ASSERT_EQ(listed->names.size(), 2u);
  EXPECT_EQ(listed->names[0].name, "shop.test");
  EXPECT_EQ(listed->names[0].app, "name-of-shop");

  auto moved = door->ApplyDomainMove(ctx, listed->move);
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(moved->size(), 2u);
  door->WaitWorker("shop");
  EXPECT_EQ(host.StateOf("shop", "shop.test"), "cloudflare/live");
  EXPECT_EQ(host.StateOf("shop", "www.shop.test"), "cloudflare/live");
  const Json after = State()["records"]["z1"];
  for (const auto& r : after) EXPECT_EQ(r["content"].get<std::string>().find(old_id), std::string::npos);
  // A move id works once: applying it removed the pending move, so a repeat finds nothing.
  auto again = door->ApplyDomainMove(ctx, listed->move);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrNoMove));

  // A tunnel a machine still uses keeps its records.
  Json tunnels = State()["tunnels"];
  // One connection is enough to make the old tunnel count as in use. The whole list is seeded
  // again so that the door's own tunnel stays in it.
  for (auto& t : tunnels) {
    if (t["id"] == old_id) t["connections"] = Json::array({{{"colo_name", "ams01"}}});
  }
  Seed({{"tunnels", tunnels}});
  auto live = door->ListDomainMove(ctx, "quorvane-feed00");
  ASSERT_FALSE(live);
  EXPECT_EQ(base::As<errors::Error>(live.error())->id, "QV-DOMAIN-015");
}

TEST_F(DoorTest, RemovingANameDeletesItsRecordOrWaitsForTheDoor) {
  host.apps["shop"] = {{"shop.test", "cloudflare", "connecting"}, {"www.shop.test", "cloudflare", "connecting"}};
  {
    auto door = MakeDoor();
    ASSERT_TRUE(door->Connect(ctx, kToken));
    door->WaitWorker("shop");
    // The app's record drops the name first, so Targets no longer offers it to a worker that could
    // route it again.
    host.apps["shop"].pop_back();  // the record no longer has www
    ASSERT_TRUE(door->RemoveName(ctx, "shop", "www.shop.test"));
    door->WaitWorker("shop");
    Json recs = State()["records"]["z1"];
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["name"], "shop.test");
    EXPECT_EQ(host.StateOf("shop", "shop.test"), "cloudflare/live");
  }
  // After a restart, before the door is open again: not finished.
  host.apps["shop"].clear();
  auto door = MakeDoor();
  // The first door left its token in the host's key store, so this one knows a door is due to open
  // and answers "starting" instead of reporting the name as removed.
  auto r = door->RemoveName(ctx, "shop", "shop.test");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrCFStarting));
  // The record is untouched after the early call, so the caller has to repeat the removal once the
  // door is ready, as happens below.
  EXPECT_EQ(State()["records"]["z1"].size(), 1u);
  door->StartAtBoot();
  ASSERT_TRUE(Eventually([&] { return door->View().state == "ready"; }));
  ASSERT_TRUE(door->RemoveName(ctx, "shop", "shop.test"));
  EXPECT_TRUE(State()["records"]["z1"].empty());
}

}  // namespace
}  // namespace qv::cloudflare
