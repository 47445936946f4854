/*
 * Drives the provider against a scripted tailnet and a real temporary state folder, and checks
 * what callers and the disk see. A test gives a node its events by hostname with SetPlan before
 * the provider makes that node, or sends them later with Send. Setup must end ready before an
 * exposure is accepted, so the exposure tests bring the host node up first. They then read the
 * result from Status, state.json, the file modes and the tailnet's record of made, live and
 * signed-out nodes. The healing tests add an outside check they can make fail and collect the
 * notices that follow. The wait queue, the key form and the address ranges are tested directly,
 * without a provider.
 */
#include "qvd/frontdoor/tailscale/provider.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "qvd/frontdoor/tailscale/test_node.h"
#include "testing/temp_dir.h"

namespace qv::tailscale {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Has no deadline, so a call made with it waits until it has an outcome; tests that expect a wait
// to run out derive a timed context from it.
const base::Context bg = base::Context::Background();

// Uses lstat so that a link is seen as itself and not as its target. A path that does not exist
// gives 0, which is how the tests below check that a file or folder was deleted.
mode_t ModeOf(const std::string& p) {
  struct stat s{};
  if (::lstat(p.c_str(), &s) != 0) return 0;
  return s.st_mode & 07777;
}

// Looks through wrapping for the coded error. A plain error comes back as "plain: " and its
// message, so a failed comparison shows what really arrived.
std::string ErrID(const base::Err& e) {
  const errors::Error* c = base::As<errors::Error>(e);
  return c ? c->id : "plain: " + e.Message();
}

// One provider with its own folder and tailnet. The folder is declared first and so is destroyed
// last, after the provider that writes into it; the destructor closes the provider while the log
// members its callback uses are still there.
struct Fixture {
  testing::TempDir tmp{"qv-ts"};
  std::shared_ptr<TestTailnet> net = std::make_shared<TestTailnet>();
  std::vector<std::string> logs;
  std::mutex logs_mu;
  std::shared_ptr<front::TailscaleProvider> p;

  front::TailscaleConfig Config() {
    front::TailscaleConfig c;
    c.dir = tmp / "ts";
    // Only the first six characters are used: the state file holds "a1b2c3" and the host node is
    // "quorvane-a1b2c3", the name the plans below must use.
    c.host_id = "a1b2c3d4";
    // Passes at once, so an exposure ends as soon as its node listens. Tests about reachability
    // put their own probe here.
    c.probe = [](const base::Context&, const std::string&) { return base::Ok(); };
    // The provider also logs from its own work in the background, so the list is locked both here
    // and in Logged.
    c.logf = [this](const std::string& s) {
      std::lock_guard lk(logs_mu);
      logs.push_back(s);
    };
    return c;
  }
  // Returns void because ASSERT_TRUE needs it. A failure leaves only this function, with p as it
  // was. Calling it again replaces p, so a test that reopens the folder closes the old provider
  // first.
  void Open(front::TailscaleConfig c) {
    // The type is qualified because the method Config hides it inside this struct. The tailnet is
    // shared, so a reopened provider meets the same nodes and plans.
    auto r = New(tailscale::Config{std::move(c), net});
    ASSERT_TRUE(r) << r.error().Message();
    p = *r;
  }
  void Open() { Open(Config()); }
  ~Fixture() {
    if (p) (void)p->Close();
  }

  // Runs setup to its end; the events with a URL, then the outcome.
  std::vector<frontdoor::Event> Setup(std::chrono::milliseconds limit = 2s) {
    // Setup blocks until it has an outcome. The limit turns a sign-in that nobody completes into
    // an error event at the end of the list.
    auto [ctx, cancel] = base::Context::WithTimeout(bg, limit);
    std::vector<frontdoor::Event> got;
    p->Setup(ctx, [&](const frontdoor::Event& e) { got.push_back(e); });
    cancel();
    return got;
  }
  // The host node signed in with HTTPS and Funnel, ready for exposures.
  void Ready() {
    // The fields are the state, the sign-in URL, HTTPS on, Funnel on and an error. Running with
    // both features on needs no step from the user, so setup sends the ready event and nothing
    // before it.
    NodeEvent run{"running", "", true, true, {}};
    net->SetPlan("quorvane-a1b2c3", {.events = {run}});
    auto got = Setup();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].ready);
  }
  nlohmann::json State() { return nlohmann::json::parse(tmp.Read("ts/state.json")); }
  bool Logged(const std::string& needle) {
    std::lock_guard lk(logs_mu);
    for (auto& l : logs)
      if (l.find(needle) != std::string::npos) return true;
    // Searches for a part of a line, so tests need not repeat the changing rest of a message.
    return false;
  }
};

// ---- the state folder and state file -----------------------------------------------

TEST(TailscaleProvider, StateFolderChecks) {
  {
    Fixture f;
    f.Open();
    EXPECT_EQ(ModeOf(f.tmp / "ts"), 0700u);
    EXPECT_EQ(ModeOf(f.tmp / "ts/state.json"), 0600u);
    // Compared as raw text, which fixes the field order too. The projects are null until an app is
    // recorded; after the last one is removed they are an empty object instead.
    EXPECT_EQ(f.tmp.Read("ts/state.json"), R"({"host_id":"a1b2c3","shared":false,"projects":null})");
  }
  struct Case {
    const char* name;
    std::function<void(testing::TempDir&)> make;
  };
  // The chmod in the first case is needed because the umask can narrow the mode given to MkdirAll.
  // In the second the target is a proper 0700 folder, so it is the link itself that gets refused.
  for (const Case& c : std::vector<Case>{
           {"0755", [](testing::TempDir& t) { ASSERT_TRUE(base::MkdirAll(t / "ts", 0755)); ::chmod((t / "ts").c_str(), 0755); }},
           {"link", [](testing::TempDir& t) {
              ASSERT_TRUE(base::MkdirAll(t / "real", 0700));
              t.Symlink("ts", t / "real");
            }}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.make(f.tmp);
    // Calls New directly, since Open treats a refusal as a test failure.
    auto r = New(tailscale::Config{f.Config(), f.net});
    ASSERT_FALSE(r);
    // The end of the message describes what was found and differs between the two cases, so only
    // the part up to "is " is compared.
    EXPECT_THAT(r.error().Message(), HasSubstr("tailscale: state dir " + (f.tmp / "ts") + " must be a 0700 directory, is "));
  }
  Fixture f;
  auto c = f.Config();
  c.dir = "";
  auto r = New(tailscale::Config{c, f.net});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "tailscale: Dir is required");
}

TEST(TailscaleProvider, HostIDSettles) {
  Fixture f;
  auto c = f.Config();
  c.host_id = "A1B2C3D4";  // not lower-case: a random one is drawn
  f.Open(c);
  std::string drawn = f.State()["host_id"];
  // Six characters, as with a given id. The next check shows that the upper-case id was not just
  // lower-cased and cut, which would give "a1b2c3".
  EXPECT_EQ(drawn.size(), 6u);
  EXPECT_NE(drawn, "a1b2c3");
  // Ends the first provider before a second one opens the same folder, so that the second reads
  // the id from the state file.
  ASSERT_TRUE(f.p->Close());
  c.host_id = "abc";  // too short: the stored one stays
  f.Open(c);
  EXPECT_EQ(f.State()["host_id"], drawn);
  // The host node is named by it.
  (void)f.Setup(100ms);
  // The run above is there only to have the host node made; its time-out does not matter here.
  ASSERT_FALSE(f.net->Made().empty());
  EXPECT_EQ(f.net->Made()[0].hostname, "quorvane-" + drawn);
  // The host node's folder sits beside the app folders, which are named by project id. Ids that
  // start with "_" are refused in Expose, so an app cannot take this one.
  EXPECT_EQ(f.net->Made()[0].String(), "{Hostname:quorvane-" + drawn + " Dir:" + (f.tmp / "ts/_host") + "}");
  EXPECT_EQ(ModeOf(f.tmp / "ts/_host"), 0700u);
}

// ---- setup -------------------------------------------------------------------------

TEST(TailscaleProvider, SetupSignInOnceAndReady) {
  Fixture f;
  f.Open();
  NodeEvent login{"needs_login", "https://login.test/a", false, false, {}};
  // The same sign-in is reported three times, but the user must be told once: two events in all,
  // the sign-in and the outcome.
  f.net->SetPlan("quorvane-a1b2c3", {.events = {login, login, login}});
  auto [ctx, cancel] = base::Context::WithTimeout(bg, 5s);
  std::vector<frontdoor::Event> got;
  // Setup blocks, so it runs on its own thread while the test plays the browser sign-in. The list
  // is read only after the join.
  std::thread t([&] { f.p->Setup(ctx, [&](const frontdoor::Event& e) { got.push_back(e); }); });
  // Gives the run time to work through the three sign-in events before the node reports that it
  // runs.
  std::this_thread::sleep_for(200ms);
  f.net->Send("quorvane-a1b2c3", {"running", "", true, true, {}});
  t.join();
  cancel();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].step, "signing-in");
  EXPECT_EQ(got[0].url, "https://login.test/a");
  EXPECT_EQ(got[0].provider, "tailscale");
  EXPECT_TRUE(got[1].ready);
  EXPECT_EQ(got[1].provider, "tailscale");
  // The host node outlives the setup run, because later exposures listen on it.
  EXPECT_EQ(f.net->Live("quorvane-a1b2c3"), 1);
}

TEST(TailscaleProvider, SetupEndsByTheLastStep) {
  struct Case {
    const char* name;
    NodeEvent ev;
    std::map<std::string, FeatureResult> features;
    std::vector<std::string> steps;
    std::string err;
    std::vector<std::string> queried;
  };
  // The code follows the last step sent: 001 after the sign-in, 002 after an enabling step. With
  // Funnel already on no step was sent, so that run ends with 001. An error from the node's watch
  // gives 004.
  for (const Case& c : std::vector<Case>{
           {"signing in", {"needs_login", "https://login.test/x", false, false, {}}, {}, {"signing-in"}, "QV-FRONTDOOR-001", {}},
           {"no https", {"running", "", false, false, {}}, {{"serve", {false, "https://admin.test/https"}}},
            {"enabling-https"}, "QV-FRONTDOOR-002", {"serve"}},
           {"no funnel", {"running", "", true, false, {}}, {{"funnel", {false, "https://admin.test/funnel"}}},
            {"enabling-funnel"}, "QV-FRONTDOOR-002", {"funnel"}},
           // A feature already on sends nothing and the run waits on.
           {"funnel complete", {"running", "", true, false, {}}, {}, {}, "QV-FRONTDOOR-001", {"funnel"}},
           {"error event", {"", "", false, false, base::New("watch broke")}, {}, {}, "QV-FRONTDOOR-004", {}},
       }) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Open();
    // The event comes twice, yet each expected query list has at most one entry: a repeated event
    // must not ask for the same feature again.
    f.net->SetPlan("quorvane-a1b2c3", {.events = {c.ev, c.ev}, .features = c.features});
    auto got = f.Setup(300ms);
    // One event for each step and then the outcome, which comes last.
    ASSERT_EQ(got.size(), c.steps.size() + 1);
    for (size_t i = 0; i < c.steps.size(); i++) EXPECT_EQ(got[i].step, c.steps[i]);
    ASSERT_TRUE(got.back().err);
    EXPECT_EQ(got.back().err->id, c.err);
    EXPECT_FALSE(got.back().ready);
    EXPECT_EQ(f.net->Queried("quorvane-a1b2c3"), c.queried);
    // The coded error must keep the cause in its message, or the user could not tell why the watch
    // ended.
    if (c.err == "QV-FRONTDOOR-004") {
      EXPECT_THAT(got.back().err->Message(), HasSubstr("watch broke"));
    }
  }
  // A second run sends the same sign-in URL again.
  Fixture f;
  f.Open();
  f.net->SetPlan("quorvane-a1b2c3", {.events = {{"needs_login", "https://login.test/x", false, false, {}}}});
  for (int run = 0; run < 2; run++) {
    auto got = f.Setup(200ms);
    // The once-only rule for a sign-in URL holds within one run. Each of the two runs gives the
    // URL and then its time-out.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].url, "https://login.test/x");
  }
  EXPECT_EQ(f.net->Made().size(), 1u) << "a failed run leaves the host node for the next";
}

TEST(TailscaleProvider, KeyStoredDuringSignInRekeysTheHostNode) {
  Fixture f;
  f.Open();
  // No plan: without a key the node waits for a browser, with one it runs.
  auto [ctx, cancel] = base::Context::WithTimeout(bg, 5s);
  std::vector<frontdoor::Event> got;
  std::thread t([&] { f.p->Setup(ctx, [&](const frontdoor::Event& e) { got.push_back(e); }); });
  // Lets the first host node be made without a key; the check that made[0] has an empty key
  // depends on this order.
  std::this_thread::sleep_for(200ms);
  const auto now = std::chrono::system_clock::now();
  // Must wake the running setup: the waiting node is closed and a second one is made with the key,
  // which then signs in without a browser.
  ASSERT_TRUE(f.p->SetAuthKey("tskey-auth-k1", now));
  t.join();
  cancel();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].step, "signing-in");
  EXPECT_TRUE(got[1].ready);
  auto made = f.net->Made();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].auth_key, "");
  EXPECT_EQ(made[1].auth_key, "tskey-auth-k1");
  // Two nodes were made under one hostname and one is live, so the keyless one was closed.
  EXPECT_EQ(f.net->Live("quorvane-a1b2c3"), 1);
  EXPECT_TRUE(f.Logged("tailscale: the host node signs in with the Tailscale key"));
}

// ---- exposure --------------------------------------------------------------------------

TEST(TailscaleProvider, ExposeRefusesBadArguments) {
  Fixture f;
  f.Open();
  // Ready first, so that the errors below come from the arguments and not from an unfinished
  // setup.
  f.Ready();
  struct Case {
    std::string project;
    std::vector<std::string> names;
    std::string err;
  };
  // The project id becomes a folder name under the state folder. An id such as "..", "a/b" or
  // "state.json" would leave that folder or hit a file of the provider's own, and a leading "_" is
  // kept for names like "_host".
  for (const Case& c : std::vector<Case>{
           {"p1", {"a", "b"}, R"(tailscale: want one hostname that is a project slug, got ["a" "b"])"},
           {"p1", {}, "tailscale: want one hostname that is a project slug, got []"},
           {"p1", {"Blog"}, R"(tailscale: want one hostname that is a project slug, got ["Blog"])"},
           {"_x", {"blog"}, R"(tailscale: bad project id "_x")"},
           {"a/b", {"blog"}, R"(tailscale: bad project id "a/b")"},
           {"..", {"blog"}, R"(tailscale: bad project id "..")"},
           {"state.json", {"blog"}, R"(tailscale: bad project id "state.json")"},
           {"", {"blog"}, R"(tailscale: bad project id "")"},
       }) {
    auto r = f.p->Expose(bg, c.project, c.names);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.err);
  }
  // Remove deletes the app's folder, so it has to refuse the same ids.
  for (const char* id : {"_host", "..", "state.json"}) {
    auto r = f.p->Remove(bg, id);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr("bad project id"));
  }
}

TEST(TailscaleProvider, ExposeBeforeReadyRecordsNothing) {
  Fixture f;
  f.Open();
  auto r = f.p->Expose(bg, "p1", {"blog"});
  ASSERT_FALSE(r);
  EXPECT_EQ(ErrID(r.error()), "QV-FRONTDOOR-001");
  // Still offline and not error: a refusal before setup is ready leaves no trace of the app.
  EXPECT_EQ(f.p->Status("p1").state, "offline");
  // After an enabling step the answer is -002.
  f.net->SetPlan("quorvane-a1b2c3",
                 {.events = {{"running", "", false, false, {}}}, .features = {{"serve", {false, "https://admin.test/h"}}}});
  (void)f.Setup(200ms);
  // Setup stopped at turning HTTPS on, so the answer names that step and no longer the sign-in.
  r = f.p->Expose(bg, "p1", {"blog"});
  ASSERT_FALSE(r);
  EXPECT_EQ(ErrID(r.error()), "QV-FRONTDOOR-002");
}

TEST(TailscaleProvider, SharedModeAddressesAndFreedPort) {
  Fixture f;
  f.Open();
  f.Ready();
  // -1 means that addresses are not counted, as long as the provider is not in shared mode.
  EXPECT_EQ(f.p->FreeAddresses(), -1);
  const std::string d = f.net->Domain("quorvane-a1b2c3");
  // Without a key each new app's own node asks for a sign-in: the first
  // switches the provider to shared mode in the same call.
  struct Want {
    std::string id, slug, addr;
    int free_after;
  };
  // Shared apps are told apart by port on the host node's one name: 443, 8443 and 10000, in that
  // order. 443 is the https default and is left out of the address. Three ports in all give 2, 1
  // and 0 free.
  for (const Want& w : std::vector<Want>{{"p1", "one", "https://" + d, 2},
                                         {"p2", "two", "https://" + d + ":8443", 1},
                                         {"p3", "three", "https://" + d + ":10000", 0}}) {
    auto r = f.p->Expose(bg, w.id, {w.slug});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, w.addr);
    EXPECT_EQ(f.p->FreeAddresses(), w.free_after);
    EXPECT_EQ(f.p->Status(w.id).state, "online");
    EXPECT_EQ(f.p->Status(w.id).address, w.addr);
  }
  EXPECT_EQ(ModeOf(f.tmp / "ts/p1"), 0u) << "the refused own node's folder is deleted";
  auto st = f.State();
  EXPECT_EQ(st["shared"], true);
  // The parsed object prints its keys in sorted order, so this text does not depend on the order
  // in the file.
  EXPECT_EQ(st["projects"]["p2"].dump(), R"({"port":8443,"slug":"two"})");
  EXPECT_EQ(f.net->Live("one"), 0) << "the refused own node is closed";

  // With no port left the exposure fails with 003. Unlike a refusal before setup, this one is kept
  // and shows in the app's status.
  auto fourth = f.p->Expose(bg, "p4", {"four"});
  ASSERT_FALSE(fourth);
  EXPECT_EQ(ErrID(fourth.error()), "QV-FRONTDOOR-003");
  EXPECT_EQ(f.p->Status("p4").state, "error");
  EXPECT_EQ(f.p->Status("p4").err->id, "QV-FRONTDOOR-003");

  // Remove gives the port back, where Unexpose keeps it. So p4, refused a moment ago, gets 8443 on
  // its next try.
  auto dev = f.p->Remove(bg, "p2");
  ASSERT_TRUE(dev) << dev.error().Message();
  EXPECT_EQ(dev->name, "") << "an app on the host node has no device of its own";
  EXPECT_EQ(f.p->FreeAddresses(), 1);
  auto again = f.p->Expose(bg, "p4", {"four"});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, "https://" + d + ":8443");

  // An app unexposed keeps its port, even when another app asks first.
  f.p->Unexpose(bg, "p3");
  // An id that was not exposed is simply ignored.
  f.p->Unexpose(bg, "never");
  EXPECT_EQ(f.p->Status("p3").state, "offline");
  // Frees 443 while p3 is offline but still holds 10000. p5 therefore gets the bare address, and
  // p3 later returns to the address it had.
  ASSERT_TRUE(f.p->Remove(bg, "p1"));
  auto other = f.p->Expose(bg, "p5", {"five"});
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, "https://" + d);
  auto back = f.p->Expose(bg, "p3", {"three"});
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "https://" + d + ":10000");
}

TEST(TailscaleProvider, OwnNodeWithKey) {
  Fixture f;
  f.Open();
  f.Ready();
  ASSERT_TRUE(f.p->SetAuthKey("tskey-auth-abc", std::chrono::system_clock::now()));
  auto r = f.p->Expose(bg, "p1", {"blog"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "https://" + f.net->Domain("blog"));
  EXPECT_EQ(f.p->FreeAddresses(), -1);
  // An app with its own node records the device name and no port, since it does not use up one of
  // the host node's three.
  EXPECT_EQ(f.State()["projects"]["p1"].dump(), R"({"device":"blog","slug":"blog"})");
  EXPECT_EQ(ModeOf(f.tmp / "ts/p1"), 0700u);
  EXPECT_EQ(f.net->Made().back().auth_key, "tskey-auth-abc");

  // The result names the device so that the caller can tell the user which one is meant;
  // signed_out says that its node was logged out before the folder was deleted.
  auto dev = f.p->Remove(bg, "p1");
  ASSERT_TRUE(dev) << dev.error().Message();
  EXPECT_EQ(dev->name, "blog");
  EXPECT_EQ(dev->slug, "blog");
  EXPECT_TRUE(dev->signed_out);
  EXPECT_THAT(f.net->LoggedOut(), ElementsAre("blog"));
  EXPECT_EQ(ModeOf(f.tmp / "ts/p1"), 0u) << "the app's folder is deleted";
  EXPECT_EQ(f.State()["projects"].dump(), "{}");
  EXPECT_EQ(f.net->Live("blog"), 0);
}

TEST(TailscaleProvider, KeyRefusedFallsBackToTheHostNode) {
  Fixture f;
  f.Open();
  f.Ready();
  ASSERT_TRUE(f.p->SetAuthKey("tskey-auth-abc", std::chrono::system_clock::now()));
  // A node that asks for a browser sign-in although it was given a key means that the key was
  // refused.
  f.net->SetPlan("blog", {.events = {{"needs_login", "https://login.test/blog", false, false, {}}}});
  // Succeeds all the same: in one call the own node is dropped, shared mode starts and the app
  // gets the host node's address.
  auto r = f.p->Expose(bg, "p1", {"blog"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "https://" + f.net->Domain("quorvane-a1b2c3"));
  auto st = f.State();
  EXPECT_EQ(st["shared"], true);
  EXPECT_EQ(st["key_refused"], true);
  EXPECT_TRUE(f.p->AuthKey().refused);
  EXPECT_EQ(ModeOf(f.tmp / "ts/p1"), 0u);
}

TEST(TailscaleProvider, OwnNodeAsksSignInAgain) {
  Fixture f;
  f.Open();
  f.Ready();
  ASSERT_TRUE(f.p->SetAuthKey("tskey-auth-abc", std::chrono::system_clock::now()));
  ASSERT_TRUE(f.p->Expose(bg, "p1", {"blog"}));
  // Stops the own node, so that the next exposure starts it again and meets the new plan.
  f.p->Unexpose(bg, "p1");
  f.net->SetPlan("blog", {.events = {{"needs_login", "https://login.test/again", false, false, {}}}});
  // This app already has a device recorded, so it is not moved to the host node, which would
  // change its address. The exposure fails and the status carries the sign-in URL instead.
  auto r = f.p->Expose(bg, "p1", {"blog"});
  ASSERT_FALSE(r);
  EXPECT_EQ(ErrID(r.error()), "QV-FRONTDOOR-001");
  auto s = f.p->Status("p1");
  EXPECT_EQ(s.state, "error");
  ASSERT_TRUE(s.action);
  EXPECT_EQ(s.action->step, "signing-in");
  EXPECT_EQ(s.action->url, "https://login.test/again");
  // After the sign-in the waiting node is taken over, not a new one.
  const size_t made = f.net->Made().size();
  // Reaches the node left waiting by the failed exposure; the count of made nodes must stay the
  // same.
  f.net->Send("blog", {"running", "", true, true, {}});
  auto again = f.p->Expose(bg, "p1", {"blog"});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, "https://" + f.net->Domain("blog"));
  EXPECT_EQ(f.net->Made().size(), made);
}

// A context that has already ended (a caller's deadline passed while a
// node was starting) ends the wait at once: its wake-up runs on the
// caller's thread and must not find the queue's lock held.
TEST(NodeQueue, AnEndedContextEndsEveryWaitAtOnce) {
  auto [ctx, cancel] = base::Context::WithCancel(bg);
  cancel();
  // Room for one event, so that a single push fills it.
  NodeEvents q(1);
  NodeEvent ev;
  EXPECT_EQ(q.Pop(ctx, ev), NodeEvents::Got::kCtxDone);
  ASSERT_TRUE(q.TryPush(NodeEvent{"running", "", true, true, {}}));
  // An ended context turns the wait for room into a refusal. With a live one this push would wait
  // for a reader.
  EXPECT_FALSE(q.Push(ctx, NodeEvent{})) << "full";
  EXPECT_EQ(q.Pop(ctx, ev), NodeEvents::Got::kItem) << "what is queued still comes first";
  EXPECT_EQ(ev.state, "running");
  q.Close();
  // On an empty queue, closed wins over the ended context, so a reader can tell that no more
  // events will come.
  EXPECT_EQ(q.Pop(ctx, ev), NodeEvents::Got::kEnded);
}

TEST(TailscaleProvider, ExposeWaitsForTheProbe) {
  Fixture f;
  std::atomic<bool> pass{false};
  std::atomic<int> checks{0};
  auto c = f.Config();
  std::vector<std::string> online;
  // The flag and the counter are atomic because the probe need not run on the test's thread.
  c.probe = [&](const base::Context&, const std::string&) -> base::Status {
    checks++;
    return pass ? base::Ok() : base::Status(base::New("not yet"));
  };
  c.on_online = [&](const std::string& id, const std::string& addr) { online.push_back(id + " " + addr); };
  f.Open(c);
  f.Ready();
  // The probe keeps failing, so the call ends by its deadline. The app stays going-online and is
  // not undone, and the next call takes it from there.
  auto [ctx, cancel] = base::Context::WithTimeout(bg, 300ms);
  auto r = f.p->Expose(ctx, "p1", {"blog"});
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded));
  EXPECT_EQ(f.p->Status("p1").state, "going-online");
  pass = true;
  auto again = f.p->Expose(bg, "p1", {"blog"});
  ASSERT_TRUE(again);
  EXPECT_GE(checks.load(), 2);
  // The notice goes out once, for the call whose probe passed, and not for the one that timed out.
  EXPECT_THAT(online, ElementsAre("p1 " + *again));
}

// The last probe failure tells why an address is not reachable yet.
TEST(TailscaleProvider, ProbeFailureKinds) {
  struct Case {
    base::Err err;
    bool blocked, not_in;
  };
  // The first two are wrapped with other texts, so they must be recognised by their value and not
  // by their message. An ordinary failure sets neither flag.
  for (const Case& c : std::vector<Case>{{base::WrapWith(ErrNoPublicDNS(), "no public DNS answer: x"), true, false},
                                         {base::WrapWith(ErrNotInPublicDNS(), "not in DNS: x"), false, true},
                                         {base::New("refused"), false, false}}) {
    SCOPED_TRACE(c.err.Message());
    Fixture f;
    auto cfg = f.Config();
    std::atomic<bool> pass{false};
    cfg.probe = [&](const base::Context&, const std::string&) -> base::Status {
      if (pass) return base::Ok();
      return c.err;
    };
    f.Open(cfg);
    f.Ready();
    auto [ctx, cancel] = base::Context::WithTimeout(bg, 100ms);
    EXPECT_FALSE(f.p->Expose(ctx, "p1", {"blog"}));
    cancel();
    const std::string addr = "https://" + f.net->Domain("quorvane-a1b2c3");
    // The address comes only together with a true flag; otherwise the pair is an empty string and
    // false.
    EXPECT_EQ(f.p->ProbeDNSBlocked("p1"), std::make_pair(c.blocked ? addr : std::string(), c.blocked));
    EXPECT_EQ(f.p->ProbeNotInDNS("p1"), std::make_pair(c.not_in ? addr : std::string(), c.not_in));
    pass = true;
    ASSERT_TRUE(f.p->Expose(bg, "p1", {"blog"}));
    EXPECT_FALSE(f.p->ProbeDNSBlocked("p1").second) << "an online address is never blocked";
    EXPECT_FALSE(f.p->ProbeNotInDNS("p1").second);
  }
}

// A visitor on the Funnel listener reaches the front raw, with its
// address and the serving node's certificate source.
TEST(TailscaleProvider, VisitorHandedToTheFront) {
  Fixture f;
  f.Open();
  f.Ready();
  ASSERT_TRUE(f.p->Expose(bg, "p1", {"blog"}));
  // The test tailnet stands in for the Funnel listener on 443 with a port on loopback; 0 would
  // mean that nothing listens there.
  int port = f.net->LoopbackPort("quorvane-a1b2c3", 443);
  ASSERT_NE(port, 0);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Sent before the front takes the connection. The bytes must still be there for its first read,
  // so the provider may not consume any of them.
  ASSERT_EQ(::write(fd, "hello", 5), 5);
  auto c = f.p->NextConn();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->project, "p1");
  EXPECT_EQ(c->hostname, f.net->Domain("quorvane-a1b2c3"));
  EXPECT_EQ(c->visitor_ip, "127.0.0.1");
  // The app has no key and so no node of its own; "host" says that the host node's certificate
  // serves this visitor.
  EXPECT_EQ(c->tls, "host");
  auto cert = c->get_certificate({f.net->Domain("quorvane-a1b2c3"), {}});
  ASSERT_TRUE(cert);
  EXPECT_EQ((*cert)->chain_pem, f.net->RootPEM("quorvane-a1b2c3"));
  char buf[8] = {};
  // The read reports through a callback. Waiting on the promise keeps the buffer and the promise
  // alive until that has run.
  std::promise<size_t> got;
  c->AsyncRead(buf, sizeof buf, [&](std::error_code, size_t n) { got.set_value(n); });
  EXPECT_EQ(got.get_future().get(), 5u);
  EXPECT_EQ(std::string(buf, 5), "hello");
  c->Close();
  ::close(fd);

  // A visitor still waiting when the app stops listening is closed.
  int fd2 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(fd2, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Time for the provider to accept the visitor, which nobody takes with NextConn.
  std::this_thread::sleep_for(100ms);
  f.p->Unexpose(bg, "p1");
  char b;
  // 0 is the end of the stream: the connection was closed and not left hanging. Until then the
  // read blocks.
  EXPECT_EQ(::read(fd2, &b, 1), 0);
  ::close(fd2);
}

TEST(TailscaleProvider, CloseEndsEverything) {
  Fixture f;
  f.Open();
  f.Ready();
  ASSERT_TRUE(f.p->Expose(bg, "p1", {"blog"}));
  // Starts with a value, so that the empty result checked below must come from NextConn.
  std::optional<frontdoor::Conn> got = frontdoor::Conn{};
  std::thread reader([&] { got = f.p->NextConn(); });
  // Has to end a NextConn that is already waiting as well as one that begins later, because the
  // reader's start is not timed.
  ASSERT_TRUE(f.p->Close());
  reader.join();
  EXPECT_FALSE(got);
  // Closing twice is allowed; the fixture's destructor closes once more.
  EXPECT_TRUE(f.p->Close());
  EXPECT_EQ(f.net->Live("quorvane-a1b2c3"), 0);
  auto r = f.p->Expose(bg, "p2", {"two"});
  EXPECT_FALSE(r);
}

// ---- healing ------------------------------------------------------------------------------

// A provider whose addresses the test can make stop answering, with
// healing's timings small.
struct Healing : Fixture {
  // Guards the two members below, which healing's callbacks use while the test reads and changes
  // them.
  std::mutex mu;
  std::set<std::string> down;  // addresses that do not answer
  std::vector<front::Heal> notices;

  // Builds the provider itself instead of using Open, because heal_check belongs to the outer
  // config. A constructor cannot use ASSERT_TRUE, hence the plain check before p is set.
  Healing() {
    auto c = Config();
    // Three failures 30 ms apart bring a restart after roughly 90 ms, well inside the 600 ms that
    // must lie between two restarts.
    c.heal.every = 30ms;
    c.heal.fails = 3;
    c.heal.gap = 600ms;
    c.heal.restart_wait = 2s;
    c.on_heal = [this](const front::Heal& h) {
      std::lock_guard lk(mu);
      notices.push_back(h);
    };
    tailscale::Config tc{c, net};
    tc.heal_check = [this](const base::Context&, const std::string& addr) -> base::Status {
      std::lock_guard lk(mu);
      // Only healing's check sees the address as down. The probe used by Expose still passes, so
      // the two can be driven apart.
      if (down.count(addr)) return base::WrapWith(ErrNoAnswer(), "connected, but the TLS handshake failed: x");
      return base::Ok();
    };
    auto r = New(std::move(tc));
    EXPECT_TRUE(r);
    if (r) p = *r;
  }
  void Down(const std::string& addr, bool on) {
    std::lock_guard lk(mu);
    if (on)
      down.insert(addr);
    else
      down.erase(addr);
  }
  std::vector<std::string> Phases() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& n : notices) out.push_back(n.project + " " + n.phase);
    return out;
  }
  std::vector<front::Heal> Notices() {
    std::lock_guard lk(mu);
    return notices;
  }
  bool WaitPhases(size_t n) {
    // Polls for up to 200 times 20 ms, about 4 s, and returns early once enough notices are there.
    // Phases takes the lock itself, so it must not be held here.
    for (int i = 0; i < 200 && Phases().size() < n; i++) std::this_thread::sleep_for(20ms);
    return Phases().size() >= n;
  }
  // The restart notices go out before the node is made again.
  bool WaitMade(size_t n) {
    for (int i = 0; i < 200 && net->Made().size() < n; i++) std::this_thread::sleep_for(20ms);
    return net->Made().size() >= n;
  }
};

TEST(TailscaleHealing, OwnNodeRestartsAndComesBack) {
  Healing h;
  h.Ready();
  ASSERT_TRUE(h.p->SetAuthKey("tskey-auth-k", std::chrono::system_clock::now()));
  auto addr = h.p->Expose(bg, "p1", {"blog"});
  ASSERT_TRUE(addr);
  const size_t made = h.net->Made().size();
  h.Down(*addr, true);
  ASSERT_TRUE(h.WaitPhases(1));
  auto n = h.Notices()[0];
  EXPECT_EQ(n.phase, "restart");
  EXPECT_EQ(n.fails, 3);
  // The third failure comes about 60 ms after the first, and one 30 ms period is added in front:
  // some 90 ms, with 80 leaving room for timer jitter.
  EXPECT_GE(n.down, 80ms) << "down since one period before the first failed check";
  // Only now may the address answer again; before the first notice it would have reset the count
  // of failures.
  h.Down(*addr, false);
  ASSERT_TRUE(h.WaitPhases(2));
  EXPECT_THAT(h.Phases(), ElementsAre("p1 restart", "p1 back"));
  EXPECT_GT(h.Notices()[1].down, nanoseconds(0));
  // One more node than before: the app's own was replaced and the host node was left alone.
  EXPECT_EQ(h.net->Made().size(), made + 1) << "a new own node";
  EXPECT_EQ(h.net->Live("blog"), 1);
  EXPECT_NE(h.net->LoopbackPort("blog", 443), 0) << "listening again";
  EXPECT_EQ(h.p->Status("p1").address, *addr);
  EXPECT_TRUE(h.Logged("tailscale: blog not reachable from the internet: restarting its node"));
}

TEST(TailscaleHealing, SharedHostNodeRestartAndWait) {
  Healing h;
  h.Ready();
  auto one = h.p->Expose(bg, "p1", {"one"});
  auto two = h.p->Expose(bg, "p2", {"two"});
  ASSERT_TRUE(one && two);
  const size_t made = h.net->Made().size();
  // Only p1 fails, but both apps listen on the host node, so restarting it interrupts p2 too and
  // p2 gets a notice of its own kind.
  h.Down(*one, true);
  ASSERT_TRUE(h.WaitPhases(2));
  auto first = h.Phases();
  // Later notices may already be in the list. The first two are sorted because their order between
  // the apps is not fixed.
  first.resize(2);
  std::sort(first.begin(), first.end());
  EXPECT_THAT(first, ElementsAre("p1 restart", "p2 restart_shared"));
  EXPECT_TRUE(h.WaitMade(made + 1));
  EXPECT_EQ(h.net->Made().size(), made + 1) << "the host node again";
  EXPECT_TRUE(h.Logged("tailscale: one not reachable from the internet: restarting the host node (it also serves: two)"));
  // The other app answers after the restart; the failing one reaches the
  // threshold again within the gap: one "wait", no second restart.
  ASSERT_TRUE(h.WaitPhases(4));
  // Several more check periods, still within the gap, in which a second "wait" or a second restart
  // would show up.
  std::this_thread::sleep_for(200ms);
  std::vector<std::string> rest;
  nanoseconds retry{0};
  for (auto& n : h.Notices()) {
    rest.push_back(n.project + " " + n.phase);
    if (n.phase == "wait") retry = n.retry;
  }
  rest.erase(rest.begin(), rest.begin() + 2);
  std::sort(rest.begin(), rest.end());
  EXPECT_THAT(rest, ElementsAre("p1 wait", "p2 back")) << "one wait per outage";
  EXPECT_GT(retry, nanoseconds(0));
  // What is left of the gap, so it cannot be longer than the 600 ms set above.
  EXPECT_LE(retry, 600ms);
  EXPECT_EQ(h.net->Made().size(), made + 1);
  EXPECT_NE(h.net->LoopbackPort(h.net->Made().back().hostname, 8443), 0) << "the other app listens again";
}

TEST(TailscaleHealing, HostRestartThatAsksSignInGivesUp) {
  Healing h;
  h.Ready();
  auto one = h.p->Expose(bg, "p1", {"one"});
  ASSERT_TRUE(one);
  // Set after the exposure, so it applies to the host node that healing makes and not to the one
  // already running.
  h.net->SetPlan("quorvane-a1b2c3", {.events = {{"needs_login", "https://login.test/again", false, false, {}}}});
  h.Down(*one, true);
  ASSERT_TRUE(h.WaitPhases(2));
  // The phase is "failed" and not "wait", as in a failed start: a new sign-in needs the user, so
  // the status shows the error and the URL to open.
  EXPECT_THAT(h.Phases(), ElementsAre("p1 restart", "p1 failed"));
  auto st = h.p->Status("p1");
  EXPECT_EQ(st.state, "error");
  ASSERT_TRUE(st.err);
  EXPECT_EQ(st.err->id, "QV-FRONTDOOR-001");
  ASSERT_TRUE(st.action);
  EXPECT_EQ(st.action->url, "https://login.test/again");
}

TEST(TailscaleHealing, FailedHostRestartIsRetriedAfterTheGap) {
  Healing h;
  h.Ready();
  auto one = h.p->Expose(bg, "p1", {"one"});
  ASSERT_TRUE(one);
  // The new host node cannot even start. Unlike a sign-in this may pass by itself, so the notice
  // is a "wait" with the time until the next try.
  h.net->SetPlan("quorvane-a1b2c3", {.start_err = base::New("no tun device")});
  h.Down(*one, true);
  ASSERT_TRUE(h.WaitPhases(2));
  EXPECT_THAT(h.Phases(), ElementsAre("p1 restart", "p1 wait"));
  EXPECT_GT(h.Notices()[1].retry, nanoseconds(0));
  EXPECT_TRUE(h.Logged("tailscale: one: node restart failed: QV-FRONTDOOR-004"));
  // After the gap the next check starts the retry, which now works.
  h.net->SetPlan("quorvane-a1b2c3", {.events = {{"running", "", true, true, {}}}});
  // The address answers again, but the retry is still due because the last restart left no working
  // host node.
  h.Down(*one, false);
  // Up to 2 s, which covers the 600 ms gap before the retry.
  for (int i = 0; i < 100 && !h.Logged("tailscale: the last restart failed: restarting the host node"); i++)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(h.Logged("tailscale: the last restart failed: restarting the host node"));
  ASSERT_TRUE(h.WaitPhases(3));
  EXPECT_EQ(h.Phases()[2], "p1 back");
  EXPECT_EQ(h.p->Status("p1").state, "online");
}

TEST(TailscaleHealing, NoCheckOrNoticeAfterClose) {
  Healing h;
  h.Ready();
  auto one = h.p->Expose(bg, "p1", {"one"});
  ASSERT_TRUE(one);
  ASSERT_TRUE(h.p->Close());
  h.Down(*one, true);
  // More than twice the 90 ms that a restart notice would need if the checks were still running.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(h.Phases().empty());
}

// ---- the auth key -----------------------------------------------------------------------

TEST(TailscaleProvider, AuthKeyForm) {
  // The prefix has 11 characters, so 501 more make a key of exactly 512; the second case below
  // adds one and is too long.
  const std::string body(512 - std::string("tskey-auth-").size(), 'a');
  struct Case {
    std::string key;
    bool ok;
  };
  // Nothing is trimmed: a line end, a space before or inside the key, or the prefix alone makes it
  // invalid.
  for (const Case& c : std::vector<Case>{{"tskey-auth-" + body, true},
                                         {"tskey-auth-" + body + "a", false},
                                         {"tskey-auth-kAb_9-x", true},
                                         {"tskey-auth-k\n", false},
                                         {"tskey-auth-k x", false},
                                         {"tskey-auth-k.x", false},
                                         {"tskey-auth-", false},
                                         {" tskey-auth-k", false},
                                         {"other-k", false}}) {
    EXPECT_EQ(ValidAuthKey(c.key), c.ok) << c.key;
  }
}

TEST(TailscaleProvider, SetAuthKeyStoresIt) {
  Fixture f;
  // A state left by a refused key, with no key file beside it. Storing a new key below must clear
  // both the refusal and the shared mode that came from it.
  f.tmp.Write("ts/state.json", R"({"host_id":"a1b2c3","shared":true,"projects":null,"key_refused":true})", 0600);
  ::chmod((f.tmp / "ts").c_str(), 0700);
  f.tmp.Write("ts/_authkey.tmp", "left over", 0600);
  f.Open();
  EXPECT_FALSE(f.p->AuthKey().set);
  EXPECT_FALSE(f.p->AuthKey().refused) << "without a key nothing counts as refused";
  auto bad = f.p->SetAuthKey("nope", std::chrono::system_clock::now());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "tailscale: not a Tailscale auth key");
  // A fixed time in whole seconds: 1,800,000,000 is 2027-01-15T08:00:00Z, the text expected in the
  // state file, and it comes back equal after a reopen.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  ASSERT_TRUE(f.p->SetAuthKey("tskey-auth-k1", now));
  EXPECT_EQ(f.tmp.Read("ts/_authkey"), "tskey-auth-k1");
  EXPECT_THAT(testing::FilesHolding(f.tmp / "ts", "tskey-auth-k1"), ElementsAre(f.tmp / "ts/_authkey"))
      << "the key is in its own file only";
  EXPECT_EQ(ModeOf(f.tmp / "ts/_authkey"), 0600u);
  // The left-over temporary file did not block the write and is gone after it.
  EXPECT_EQ(ModeOf(f.tmp / "ts/_authkey.tmp"), 0u);
  auto k = f.p->AuthKey();
  EXPECT_TRUE(k.set);
  EXPECT_EQ(k.added, now);
  EXPECT_FALSE(k.refused);
  // The refusal is dropped from the file and shared is false again, so new apps can try for their
  // own nodes with this key.
  EXPECT_EQ(f.tmp.Read("ts/state.json"),
            R"({"host_id":"a1b2c3","shared":false,"projects":null,"key_added":"2027-01-15T08:00:00Z"})");
  // The key is read back by the next provider.
  ASSERT_TRUE(f.p->Close());
  f.Open();
  EXPECT_TRUE(f.p->AuthKey().set);
  EXPECT_EQ(f.p->AuthKey().added, now);
}

TEST(TailscaleProvider, UnusableKeyFilesAreIgnored) {
  struct Case {
    const char* name;
    std::function<void(testing::TempDir&)> make;
    std::string log;
  };
  // The link points to a file with a good mode and a good key, so only the link itself can be the
  // reason. The line end is not trimmed away, so that file holds no valid key.
  for (const Case& c : std::vector<Case>{
           {"0644", [](testing::TempDir& t) { t.Write("ts/_authkey", "tskey-auth-k", 0644); }, "must be a 0600 file of this user, is -rw-r--r--"},
           {"link", [](testing::TempDir& t) {
              t.Write("real", "tskey-auth-k", 0600);
              t.Symlink("ts/_authkey", t / "real");
            }, "must be a 0600 file of this user, is L"},
           {"line end", [](testing::TempDir& t) { t.Write("ts/_authkey", "tskey-auth-k\n", 0600); }, "holds no Tailscale key; ignored"},
       }) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(base::MkdirAll(f.tmp / "ts", 0700));
    c.make(f.tmp);
    // An unusable key must not keep the provider from opening; it is logged and the provider runs
    // as if no key were set.
    f.Open();
    EXPECT_FALSE(f.p->AuthKey().set);
    EXPECT_TRUE(f.Logged(c.log));
  }
}

TEST(TailscaleProvider, HostKeyExpiry) {
  Fixture f;
  f.Open();
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1'900'000'000));
  NodeEvent run{"running", "", true, true, {}};
  // The pair is the expiry time and whether expiry is on at all.
  f.net->SetPlan("quorvane-a1b2c3", {.events = {run}, .expiry = std::make_pair(when, true)});
  EXPECT_FALSE(f.p->HostKeyExpiry(bg).known) << "not ready yet";
  auto got = f.Setup();
  ASSERT_TRUE(got.back().ready);
  auto k = f.p->HostKeyExpiry(bg);
  EXPECT_TRUE(k.known);
  EXPECT_TRUE(k.on);
  EXPECT_EQ(k.expires, when);

  Fixture g;
  g.Open();
  // The node still reports a time although expiry is off. That time must not be passed on, so the
  // result is known, off and with an empty time.
  g.net->SetPlan("quorvane-a1b2c3", {.events = {run}, .expiry = std::make_pair(when, false)});
  ASSERT_TRUE(g.Setup().back().ready);
  k = g.p->HostKeyExpiry(bg);
  EXPECT_TRUE(k.known);
  EXPECT_FALSE(k.on);
  EXPECT_EQ(k.expires, WallTime{});
}

TEST(TailscaleProvider, InTailnetRanges) {
  for (const char* ip : {"100.64.0.1", "100.127.255.254", "fd7a:115c:a1e0::1", "::ffff:100.64.0.1"})
    EXPECT_TRUE(InTailnet(ip)) << ip;
  for (const char* ip : {"100.128.0.1", "10.0.0.1", "fd7a:115c:a1e1::1", "nonsense"}) EXPECT_FALSE(InTailnet(ip)) << ip;
}

}  // namespace
}  // namespace qv::tailscale
