/*
 * Tests the route table, the order in which it is pushed, and what happens when pushes race. A
 * real release store in a temporary directory supplies the releases, while a recording front and
 * lambda hooks stand in for the rest. The first test reads the built table directly, the second
 * compares the recorded calls as one sequence, and the third drives RoutePusher from several
 * threads and looks at what the front was left with.
 */
#include "qvd/publish/routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "base/text.h"
#include "qvd/releases/store.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::publish {
namespace {

// A front that writes down every call, in order.
class RecordingFront : public Front {
 public:
  void SetUpstreams(const std::string& app, const std::vector<std::string>& urls) override {
    Note("upstreams " + app + " " + base::FormatList(urls));
    // Runs after Note has released mu, so a callback that blocks here does not keep other threads
    // from recording their calls.
    if (on_upstreams) on_upstreams();
  }
  void SetShielded(const std::vector<std::string>& apps) override { Note("shielded " + base::FormatList(apps)); }
  void SetBackend(const std::vector<std::string>& apps, const std::string& gw) override {
    // An empty gateway leaves a trailing space, which the expected "backend [] " in PushOrder
    // relies on.
    Note("backend " + base::FormatList(apps) + " " + gw);
  }
  void SetProjects(const std::map<std::string, Route>& p) override {
    // Locks by hand instead of calling Note, because mu is not recursive and the table and its
    // call entry should change under one lock.
    std::lock_guard g(mu);
    projects = p;
    calls.push_back("projects");
  }
  void SetRoutes(const std::map<std::string, Route>& r) override {
    std::lock_guard g(mu);
    routes = r;
    calls.push_back("routes");
  }
  void Note(std::string s) {
    std::lock_guard g(mu);
    calls.push_back(std::move(s));
  }
  std::mutex mu;
  std::vector<std::string> calls;
  std::map<std::string, Route> projects, routes;
  std::function<void()> on_upstreams;
};

// The store is built from a path inside t, so t must stay declared before it; members are
// destroyed in reverse, which removes the directory last.
struct Fixture {
  testing::TempDir t{"qv-routes"};
  releases::Store store{t / "apps"};
  RecordingFront front;
  RouteHooks hooks;

  Fixture() {
    hooks.store = &store;
    hooks.front = &front;
  }
  // Publishes a one-page release for the app, with a quorvane.json only when settings are given. A
  // failed ASSERT here returns from Live alone, not from the test that called it.
  void Live(const std::string& app, const std::string& settings = "") {
    std::string dir = "src-" + app;
    t.Write(dir + "/index.html", "x");
    if (!settings.empty()) t.Write(dir + "/quorvane.json", settings);
    auto r = store.Publish(app, t / dir);
    ASSERT_TRUE(IsOk(r));
  }
};

TEST(Routes, TableFromRecordsAndCopies) {
  Fixture f;
  f.Live("site", R"({"headers":[{"source":"/a","headers":[{"key":"X-Frame-Options","value":"DENY"}]}],)"
                 R"("rewrites":[{"source":"/old","destination":"/index.html"}]})");
  f.Live("web");
  f.Live("off");
  f.Live("served");  // a static site whose copies run
  RouteState s;
  // The fields are positional: id, kind, visibility, offline, backend, shield, test host, domains.
  // "new" and "open" have no release, and "off" has one but is offline, so none of the three may
  // become a project. Of the two domains of "off", only the "acme-only" one is routed.
  s.apps = {
      {"site", "static", "public", false, true, false, "", {}},
      {"web", "node", "password", false, true, true, "web.test.example", {{"web.example", "public"}}},
      {"off", "static", "public", true, false, true, "", {{"off.example", "acme-only"}, {"cf.example", "live"}}},
      {"new", "", "public", false, false, false, "", {{"new.example", "public"}}},
      {"served", "static", "password", false, false, false, "", {}},
      {"open", "node", "public", false, false, false, "", {}},
  };
  // "web" also has running copies, which must win over this address; "test" has no app record at
  // all and must still keep its upstream.
  s.fixed_upstreams = {{"web", "http://127.0.0.1:9"}, {"test", "http://127.0.0.1:8"}};
  f.hooks.copies = [](const std::string& app) -> std::vector<std::string> {
    if (app == "web") return {"http://10.90.0.2:8080", "http://10.90.0.3:8080"};
    if (app == "served") return {"http://10.90.0.4:8080"};
    return {};
  };
  std::vector<std::string> asked;
  f.hooks.gate_hashes = [&](const std::vector<std::string>& apps) {
    asked = apps;
    // There is no hash for "served", which is gated all the same.
    return std::map<std::string, std::string>{{"web", "$argon2id$web"}};
  };

  // Signed out of the relay, online access off.
  RouteTable t = BuildRoutes(s, f.hooks);
  using V = std::vector<std::string>;
  std::vector<std::string> ids;
  for (const auto& [id, r] : t.projects) ids.push_back(id);
  EXPECT_EQ(ids, (V{"served", "site", "web"})) << "no route without a release, none offline";
  EXPECT_FALSE(t.projects["site"].gated);
  ASSERT_EQ(t.projects["site"].headers.size(), 1u);
  EXPECT_EQ(t.projects["site"].headers[0].source, "/a");
  EXPECT_TRUE(t.projects["web"].gated);
  EXPECT_EQ(t.projects["web"].password_hash, "$argon2id$web");
  EXPECT_TRUE(t.projects["served"].gated);
  EXPECT_EQ(t.projects["served"].password_hash, "") << "a gate without a password";
  // Public apps are not asked about, and the ids arrive sorted.
  EXPECT_EQ(asked, (V{"served", "web"}));

  std::vector<std::string> hosts;
  for (const auto& [h, r] : t.routes) hosts.push_back(h + "=" + r.project);
  EXPECT_EQ(hosts, (V{"new.example=new", "off.example=off", "web.example=web"}));
  EXPECT_EQ(t.tunnel_hosts, (V{"new.example", "off.example", "web.example"}));

  EXPECT_EQ(t.upstreams["web"], (V{"http://10.90.0.2:8080", "http://10.90.0.3:8080"})) << "copies replace fixed ones";
  EXPECT_EQ(t.upstreams["test"], V{"http://127.0.0.1:8"});
  EXPECT_EQ(t.upstreams["site"], V{"http://static.quorvane.invalid/site"});
  EXPECT_EQ(t.upstreams["served"], V{"http://10.90.0.4:8080"}) << "running copies, no marker";
  // "off" is static, but being offline it does not get the placeholder upstream either.
  EXPECT_EQ(t.upstreams.count("off"), 0u);
  EXPECT_EQ(t.upstreams.count("open"), 0u);
  // "served" is static too, but its running copies already gave it an upstream, so it gets no
  // rewrites entry.
  ASSERT_EQ(t.sites.size(), 1u);
  ASSERT_EQ(t.sites["site"].size(), 1u);
  EXPECT_EQ(t.sites["site"][0].destination, "/index.html");
  EXPECT_EQ(t.backend, (V{"site", "web"}));
  EXPECT_EQ(t.shielded, (V{"off", "web"})) << "the shield list holds every shielded app";
  EXPECT_EQ(t.gateway_url, "");

  // Signed in, online access on, a gateway.
  s.relay_signed_in = true;
  s.online_access = true;
  s.gateway = "127.0.0.1:5400";
  t = BuildRoutes(s, f.hooks);
  // Checked with count first, because operator[] on the next line would insert a default route for
  // a missing host.
  ASSERT_EQ(t.routes.count("web.test.example"), 1u);
  // The hash is found through the project "web", not through the host name.
  EXPECT_EQ(t.routes["web.test.example"], (Route{"web", true, "$argon2id$web", {}}));
  EXPECT_EQ(t.projects["quorvane-dashboard"], Route{});
  EXPECT_EQ(t.projects["quorvane-mcp"], Route{});
  EXPECT_EQ(t.gateway_url, "http://127.0.0.1:5400");
  // A gateway on the front's Unix socket is named as it is.
  s.gateway = "unix:/run/qv/front/gw.sock";
  EXPECT_EQ(BuildRoutes(s, f.hooks).gateway_url, "unix:/run/qv/front/gw.sock");
}

TEST(Routes, PushOrder) {
  Fixture f;
  f.Live("site");
  f.Live("web");
  RouteState s;
  s.apps = {{"site", "static", "public", false, false, true, "", {{"site.example", "public"}}},
            {"web", "node", "public", false, false, false, "", {}}};
  s.has_tunnel = true;
  f.hooks.copies = [](const std::string& app) -> std::vector<std::string> {
    return app == "web" ? std::vector<std::string>{"http://10.90.0.2:8080"} : std::vector<std::string>{};
  };
  f.hooks.front_pairs = [](const std::map<std::string, std::vector<std::string>>& ups) {
    std::vector<std::string> p;
    for (const auto& [app, urls] : ups)
      for (const auto& u : urls)
        if (u.find("10.90.") != std::string::npos) p.push_back(u.substr(7));
    return p;
  };
  // These hooks note into the front's own list, so that one sequence shows the order across hooks
  // and front calls.
  f.hooks.front_net = [&](const std::vector<std::string>& pairs, bool grow) {
    f.front.Note(std::string(grow ? "grow " : "narrow ") + base::FormatList(pairs));
  };
  f.hooks.signin_check = [&] { f.front.Note("signin"); };
  f.hooks.lan_sync = [&] { f.front.Note("lan"); };
  f.hooks.tunnel = [&](const std::vector<std::string>& h) { f.front.Note("tunnel " + base::FormatList(h)); };
  f.hooks.set_sites = [&](const auto& sites) { f.front.Note("sites " + std::to_string(sites.size())); };

  PushRoutes(BuildRoutes(s, f.hooks), s, f.hooks);
  // "site" comes before "web" because the upstreams are a map, sorted by app id. Only "web" adds a
  // network pair, and it appears in both the grow and the narrow call.
  EXPECT_EQ(f.front.calls, (std::vector<std::string>{
                               "sites 1",
                               "grow [10.90.0.2:8080]",
                               "upstreams site [http://static.quorvane.invalid/site]",
                               "upstreams web [http://10.90.0.2:8080]",
                               "shielded [site]",
                               "backend [] ",
                               "signin",
                               "projects",
                               "routes",
                               "lan",
                               "narrow [10.90.0.2:8080]",
                               "tunnel [site.example]",
                           }));

  // With the sandbox off, the front's network access is left alone; without
  // a tunnel client nothing is sent to one.
  f.front.calls.clear();
  s.sandbox_disabled = true;
  s.has_tunnel = false;
  PushRoutes(BuildRoutes(s, f.hooks), s, f.hooks);
  for (const auto& c : f.front.calls) {
    // rfind with position 0 can match only at the start, so a result of 0 means the call begins
    // with that word.
    EXPECT_NE(c.rfind("grow", 0), 0u) << c;
    EXPECT_NE(c.rfind("narrow", 0), 0u) << c;
    EXPECT_NE(c.rfind("tunnel", 0), 0u) << c;
  }
}

// Pushes race: the first is still talking to the front when the state
// changes and two more pushes are asked for. The front must end with the
// newer picture, no later push may overtake the first, and the two that
// waited are served by one push.
TEST(Routes, RacingPushesLeaveTheNewestTable) {
  Fixture f;
  f.Live("a");
  f.Live("b");
  std::mutex state_mu;
  RouteState state;
  // "b" is already published but has no record yet, so adding its record is all it takes to change
  // the table.
  state.apps = {{"a", "static", "public", false, false, false, "", {}}};
  f.hooks.snapshot = [&] {
    std::lock_guard g(state_mu);
    return state;
  };
  // The pusher keeps its own copy of the hooks, so they must be set before this line. The front is
  // held by pointer, so on_upstreams can still be set afterwards.
  RoutePusher pusher(f.hooks);

  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0, done = 0;
  pusher.on_wait = [&] {
    std::lock_guard g(mu);
    ++waiting;
    cv.notify_all();
  };
  std::vector<std::thread> later;
  std::atomic<bool> first_call{true};
  f.front.on_upstreams = [&] {
    // Only the very first upstream call goes on; the later ones, from the second push included,
    // return at once.
    if (!first_call.exchange(false)) return;
    {
      std::lock_guard g(state_mu);
      // The state changes before the two threads start, as Refresh expects of its callers, so a
      // snapshot taken for either of them holds "b".
      state.apps.push_back({"b", "static", "password", false, false, false, "", {}});
    }
    for (int i = 0; i < 2; ++i)
      later.emplace_back([&] {
        pusher.Refresh();
        std::lock_guard g(mu);
        ++done;
        cv.notify_all();
      });
    // Hold the first push here until each later one has either finished
    // (it overtook us) or is waiting for us.
    std::unique_lock l(mu);
    // Waiting releases mu, which on_wait and the finishing threads need in order to count. While
    // the first push is held here, a thread that waits cannot finish as well, so each is counted
    // once and the sum reaches 2.
    cv.wait(l, [&] { return waiting + done == 2; });
  };
  pusher.Refresh();
  // Once the threads are joined nothing else touches the front or the counters, so the checks
  // below read them without a lock.
  for (auto& th : later) th.join();

  EXPECT_EQ(waiting, 2) << "a later push overtook the first";
  ASSERT_EQ(f.front.projects.size(), 2u) << "the newer table is the one the front keeps";
  EXPECT_TRUE(f.front.projects["b"].gated);
  int pushes = 0;
  // Each push calls SetProjects once, so these entries count the pushes: one for the first refresh
  // and one for the two that waited. Three would mean that a waiter pushed again for a change
  // already sent.
  for (const auto& c : f.front.calls) pushes += c == "projects";
  EXPECT_EQ(pushes, 2) << "the two waiting refreshes share one push";
}

}  // namespace
}  // namespace qv::publish
