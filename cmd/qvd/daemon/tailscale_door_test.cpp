// The Tailscale door through a real daemon: its own doors part and front,
// the provider in that front, and a scripted tailnet of test nodes whose
// Funnel listeners are loopback sockets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "cmd/qvd/daemon/alerts.h"
#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/parts.h"
#include "cmd/qvd/daemon/fixture_test.h"
#include "cmd/qvd/daemon/app_serving.h"
#include "cmd/qvd/daemon/front_doors.h"
#include "cmd/qvd/daemon/serving.h"
#include "cmd/qvd/daemon/tailscale_door.h"
#include "qvd/front/front.h"
#include "cmd/qvd/daemon/live_releases.h"
#include "qvd/releases/store.h"
#include "cmd/qv/run.h"
#include "core/api/events.h"
#include "core/api/records.h"
#include "core/remotes/follow.h"
#include "qvd/frontdoor/tailscale/provider.h"
#include "qvd/frontdoor/tailscale/test_node.h"
#include "testing/status.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

class TailscaleDoorTest : public fixture::DaemonFixture {
 protected:
  TailscaleDoorTest() {
    parts.doors.reset();  // the daemon's own doors, with the Tailscale door
    cfg.sandbox.disabled = true;
    cfg.sandbox.require_selftest = false;
    self = QVD_BINARY;  // the file helper of the publishes
    more_hooks = [this](Hooks& h) {
      h.nodes = net;
      h.lan_addrs = []() -> base::Result<lan::HostAddrs> { return lan::HostAddrs{{"127.0.0.1"}, {"127.0.0.1"}}; };
      h.lan_net = [](const base::Context&, const std::map<int, net::AddrPort>&) { return base::Ok(); };
      h.now = [this] { return std::chrono::system_clock::time_point(std::chrono::nanoseconds(now_ns.load())); };
    };
  }
  void Advance(std::chrono::nanoseconds by) { now_ns += by.count(); }
  // Sets the door up through the API and signs the host node in; the host
  // node's name.
  std::string SignIn() {
    auto setup = fixture::Call(cfg.run_dir + "/daemon.sock", "POST", "/v1/frontdoor/tailscale/setup");
    EXPECT_EQ(setup.status, 202) << setup.body.dump();
    EXPECT_TRUE(WaitFor([&] { return !net->Made().empty(); }));
    if (net->Made().empty()) return "";
    const std::string host = net->Made()[0].hostname;
    EXPECT_TRUE(WaitFor([&] { return !Events("frontdoor_action").empty(); }));
    net->Send(host, {"running", "", true, true, {}});
    EXPECT_TRUE(WaitFor([&] { return !Events("frontdoor_ready").empty(); }));
    return host;
  }
  std::atomic<int64_t> now_ns{std::chrono::system_clock::now().time_since_epoch().count()};
  // A static site with its Tailscale setting on, published once the
  // daemon runs.
  void Site(const std::string& id, const std::string& name) {
    Project p = App(id, name);
    p.frontdoor.tailscale = "on";
    WriteRecord(p);
    sites.emplace_back(id, name);
  }
  void PublishSites() {
    for (auto& [id, name] : sites) {
      dir.Write("src-" + id + "/index.html", "<title>" + name + "</title>", 0644);
      auto rel = d->releases().store()->Publish(id, dir / ("src-" + id));
      ASSERT_TRUE(IsOk(rel));
    }
    d->routes().RefreshRoutes();
  }
  std::vector<std::pair<std::string, std::string>> sites;
  std::vector<api::Event> Events(const std::string& type) {
    std::vector<api::Event> out;
    for (api::Event& e : d->events().Since(0).events)
      if (e.type == type) out.push_back(e);
    return out;
  }
  // Publishing to the internet asks for the risk notice first.
  void AcceptNotice() {
    auto a = fixture::Call(cfg.run_dir + "/daemon.sock", "POST", "/v1/notice",
                           api::Json{{"version", api::kNoticeVersion}, {"via", "terminal"}}.dump());
    ASSERT_LT(a.status, 300) << a.body.dump();
  }
  // A site's folder, owned by a user other than root as the daemon wants
  // of what it reads.
  void Folder(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [f, text] : files) dir.Write(name + "/" + f, text, 0644);
    for (auto& e : std::filesystem::recursive_directory_iterator(dir / name)) ::lchown(e.path().c_str(), 61234, 61234);
    ::lchown((dir / name).c_str(), 61234, 61234);
  }
  bool WaitFor(const std::function<bool()>& f) {
    for (int i = 0; i < 400; i++) {
      if (f()) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }
  base::Err Expose(const std::string& app) {
    auto run = d->front_doors().StartExpose(app, true);
    EXPECT_TRUE(run->done.WaitFor(20s));
    d->front_doors().KeepExpose(run);
    return run->err;
  }

  std::shared_ptr<tailscale::TestTailnet> net = std::make_shared<tailscale::TestTailnet>();
};

TEST_F(TailscaleDoorTest, SetupSignInThenAppsOnTheHostNodeAndAVisitor) {
  if (!fixture::HaveCurl()) GTEST_SKIP() << "curl is needed for the visitor";
  Site("aaaaaaaaaaa1", "one");
  Site("aaaaaaaaaaa2", "two");
  Site("aaaaaaaaaaa3", "three");
  Site("aaaaaaaaaaa4", "four");
  Start();
  ASSERT_TRUE(d);
  PublishSites();
  // No host node was set up before: the door opens signed out.
  const std::string sock = cfg.run_dir + "/daemon.sock";
  auto list = fixture::Call(sock, "GET", "/v1/frontdoor");
  ASSERT_EQ(list.status, 200) << list.body.dump();
  EXPECT_EQ(list.body["frontdoors"][0]["provider"], "tailscale");
  EXPECT_EQ(list.body["frontdoors"][0]["state"], "signed-out");

  auto setup = fixture::Call(sock, "POST", "/v1/frontdoor/tailscale/setup");
  ASSERT_EQ(setup.status, 202) << setup.body.dump();
  ASSERT_TRUE(WaitFor([&] { return !Events("frontdoor_action").empty(); }));
  // The host node is named by the host id; without a key it waits for a
  // browser at a link of its own.
  ASSERT_FALSE(net->Made().empty());
  const std::string host = net->Made()[0].hostname;
  EXPECT_THAT(host, ::testing::MatchesRegex("quorvane-[0-9a-f]{6}"));
  const std::string first = "https://login.test/" + host;
  // The same link again changes nothing; a new one is shown once more.
  net->Send(host, {"needs_login", first, false, false, {}});
  net->Send(host, {"needs_login", "https://login.test/second", false, false, {}});
  ASSERT_TRUE(WaitFor([&] { return Events("frontdoor_action").size() == 2; }));
  list = fixture::Call(sock, "GET", "/v1/frontdoor");
  EXPECT_EQ(list.body["frontdoors"][0]["state"], "signing-in");
  EXPECT_EQ(list.body["frontdoors"][0]["action"]["url"], "https://login.test/second");
  net->Send(host, {"running", "", true, true, {}});
  ASSERT_TRUE(WaitFor([&] { return !Events("frontdoor_ready").empty(); }));
  std::vector<std::string> urls;
  for (auto& e : Events("frontdoor_action")) urls.push_back(e.step + " " + e.url);
  EXPECT_THAT(urls, ElementsAre("signing-in " + first, "signing-in https://login.test/second"));
  list = fixture::Call(sock, "GET", "/v1/frontdoor");
  EXPECT_EQ(list.body["frontdoors"][0]["state"], "ready");
  EXPECT_FALSE(list.body["frontdoors"][0].contains("action"));

  // Without a key every app's own node would need a browser: the host node
  // serves them, at most three.
  const std::string domain = net->Domain(host);
  for (const char* app : {"aaaaaaaaaaa1", "aaaaaaaaaaa2", "aaaaaaaaaaa3"}) {
    base::Err err = Expose(app);
    ASSERT_FALSE(err) << app << ": " << err.Message();
  }
  base::Err fourth = Expose("aaaaaaaaaaa4");
  ASSERT_TRUE(fourth);
  EXPECT_THAT(fourth.Message(), ::testing::StartsWith("QV-FRONTDOOR-003"));
  std::vector<std::string> online;
  for (auto& e : Events("project_online")) online.push_back(e.project + " " + e.address);
  EXPECT_THAT(online, ElementsAre("aaaaaaaaaaa1 https://" + domain, "aaaaaaaaaaa2 https://" + domain + ":8443",
                                  "aaaaaaaaaaa3 https://" + domain + ":10000"));
  auto errs = Events("project_error");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].project, "aaaaaaaaaaa4");
  ASSERT_TRUE(errs[0].error);
  EXPECT_EQ(errs[0].error->id, "QV-FRONTDOOR-003");
  EXPECT_EQ(Events("progress").size(), 4u);

  // A visitor on the Funnel listener of the second app: TLS against the
  // node's certificate, the page through the proxy.
  const int port = net->LoopbackPort(host, 8443);
  ASSERT_NE(port, 0);
  dir.Write("node.pem", net->RootPEM(host));
  base::Command c;
  c.argv = {"curl", "-sS", "--max-time", "20", "--cacert", dir / "node.pem", "--connect-to",
            domain + ":8443:127.0.0.1:" + std::to_string(port), "https://" + domain + ":8443/"};
  c.out = base::Output::Capture(1 << 16);
  c.err = base::Output::Capture(1 << 16);
  auto r = c.Run(base::Context::Background());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->exit.Success()) << r->err;
  EXPECT_THAT(r->out, ::testing::HasSubstr("<title>two</title>"));
  // The proxy logged the visit with the visitor's address as the node gave it.
  const std::string visits = cfg.data_root + "/projects/aaaaaaaaaaa2/logs/visitors";
  EXPECT_TRUE(WaitFor([&] {
    std::error_code ec;
    for (auto& f : std::filesystem::directory_iterator(visits, ec))
      if (dir.Read(f.path().string().substr(dir.path().size() + 1)).find("127.0.0.1") != std::string::npos)
        return true;
    return false;
  })) << "no visitor line with 127.0.0.1 under " << visits;
}

// An address that does not answer ends its attempt after 15 minutes of
// the daemon's clock, or 30 while the address is not in public DNS yet.
TEST_F(TailscaleDoorTest, AttemptBoundsUnderATestClock) {
  Site("aaaaaaaaaaa1", "one");
  Site("aaaaaaaaaaa2", "two");
  Start();
  ASSERT_TRUE(d);
  PublishSites();
  const std::string host = SignIn();
  ASSERT_FALSE(host.empty());
  struct Case {
    std::string app;
    base::Err held;
    std::string id;
    std::string evidence;
  };
  for (const Case& c : std::vector<Case>{
           {"aaaaaaaaaaa1", base::WrapWith(tailscale::ErrNotInPublicDNS(), "the address is not in public DNS yet: x"),
            "QV-FRONTDOOR-016", "the address did not answer in time"},
           {"aaaaaaaaaaa2", base::New("connection refused"), "QV-FRONTDOOR-014",
            "no answer from the address within 15m0s"},
       }) {
    SCOPED_TRACE(c.id);
    net->HoldBack(host, c.held);
    auto run = d->front_doors().StartExpose(c.app, true);
    ASSERT_TRUE(WaitFor([&] {
      for (auto& e : Events("progress"))
        if (e.project == c.app) return true;
      return false;
    }));
    std::this_thread::sleep_for(300ms);
    Advance(16min);
    const bool long_wait = c.id == "QV-FRONTDOOR-016";
    EXPECT_EQ(run->done.WaitFor(1500ms), !long_wait) << "at 16 minutes";
    if (long_wait) {
      Advance(15min);
      EXPECT_TRUE(run->done.WaitFor(5s)) << "at 31 minutes";
    }
    ASSERT_TRUE(run->done.IsClosed());
    d->front_doors().KeepExpose(run);
    const errors::Error* e = base::As<errors::Error>(run->err);
    ASSERT_NE(e, nullptr) << run->err.Message();
    EXPECT_EQ(e->id, c.id);
    EXPECT_THAT(e->evidence.log_lines, ElementsAre(c.evidence));
    bool reported = false;
    for (auto& ev : Events("project_error"))
      if (ev.project == c.app && ev.error && ev.error->id == c.id) reported = true;
    EXPECT_TRUE(reported);
  }
}

// Taking an app offline takes it off the door and keeps its address;
// bringing it online puts it back at the same one.
TEST_F(TailscaleDoorTest, OfflineLeavesTheDoorAndOnlineComesBack) {
  Site("aaaaaaaaaaa1", "one");
  Start();
  ASSERT_TRUE(d);
  PublishSites();
  const std::string host = SignIn();
  ASSERT_FALSE(host.empty());
  ASSERT_FALSE(Expose("aaaaaaaaaaa1"));
  const std::string sock = cfg.run_dir + "/daemon.sock";
  auto status = [&] {
    frontdoor::Status st;
    d->serving().front.With([&](front::Front& f) { st = f.TailscaleStatus("aaaaaaaaaaa1"); });
    return st;
  };
  ASSERT_EQ(status().state, "online");
  const std::string addr = status().address;

  auto off = fixture::Call(sock, "POST", "/v1/projects/aaaaaaaaaaa1/offline");
  ASSERT_EQ(off.status, 200) << off.body.dump();
  EXPECT_EQ(status().state, "offline");
  EXPECT_EQ(net->LoopbackPort(host, 443), 0) << "nothing listens for the app any more";
  ASSERT_EQ(Events("project_offline").size(), 1u);
  // While offline nothing puts it back.
  base::Err err = Expose("aaaaaaaaaaa1");
  EXPECT_TRUE(base::Is(err, ErrOffline())) << err.Message();

  auto on = fixture::Call(sock, "POST", "/v1/projects/aaaaaaaaaaa1/online");
  ASSERT_EQ(on.status, 200) << on.body.dump();
  ASSERT_TRUE(WaitFor([&] { return Events("project_online").size() == 2; }));
  EXPECT_EQ(Events("project_online").back().address, addr);
  EXPECT_EQ(status().state, "online");
  EXPECT_TRUE(Events("project_error").empty());
}

// The client sets the door up: it shows the sign-in link from the event
// stream and ends once the door is ready.
TEST_F(TailscaleDoorTest, ClientFollowsTheSetup) {
  if (::access(QV_CLIENT_BIN, X_OK) != 0) GTEST_SKIP() << "the client is not built";
  Start();
  ASSERT_TRUE(d);
  std::thread signer([&] {
    if (!WaitFor([&] { return !Events("frontdoor_action").empty(); })) return;
    net->Send(net->Made()[0].hostname, {"running", "", true, true, {}});
  });
  base::Command c;
  c.argv = {QV_CLIENT_BIN, "frontdoor", "setup"};
  c.inherit_env = true;
  c.env = {"QV_SOCKET=" + cfg.run_dir + "/daemon.sock"};
  c.out = base::Output::Capture(1 << 16);
  c.err = base::Output::Capture(1 << 16);
  c.timeout = 60s;
  auto r = c.Run(base::Context::Background());
  signer.join();
  ASSERT_TRUE(IsOk(r));
  EXPECT_TRUE(r->exit.Success()) << r->out << r->err;
  ASSERT_FALSE(net->Made().empty());
  EXPECT_THAT(r->out, ::testing::HasSubstr("https://login.test/" + net->Made()[0].hostname));
  EXPECT_THAT(r->out, ::testing::HasSubstr("Ready: your apps can go online."));
  auto list = fixture::Call(cfg.run_dir + "/daemon.sock", "GET", "/v1/frontdoor");
  EXPECT_EQ(list.body["frontdoors"][0]["state"], "ready");
}

// The API of this daemon as a server's client reads it, over its socket.
class SocketAPI final : public remotes::API {
 public:
  explicit SocketAPI(std::string sock) : sock_(std::move(sock)) {}
  base::Status Do(std::string_view method, std::string_view path, const base::json::Value* in,
                  base::json::Value* out) override {
    auto a = fixture::Call(sock_, std::string(method), "/v1/" + std::string(path), in ? in->dump() : "");
    if (a.status / 100 != 2) return base::New("status " + std::to_string(a.status) + ": " + a.body.dump());
    if (out) *out = a.body;
    return base::Ok();
  }

 private:
  std::string sock_;
};

// A publish followed by the client ends at the app's Tailscale address;
// one whose address is not in public DNS yet ends with the app's note that
// it is still being published, and nothing said to be live.
TEST_F(TailscaleDoorTest, ClientPublishFollowsToTheTailscaleAddress) {
  Start();
  ASSERT_TRUE(d);
  AcceptNotice();
  const std::string host = SignIn();
  ASSERT_FALSE(host.empty());
  const std::string sock = cfg.run_dir + "/daemon.sock";
  ::setenv("QV_SOCKET", sock.c_str(), 1);
  struct Unset {
    ~Unset() { ::unsetenv("QV_SOCKET"); }
  } unset;
  struct Case {
    std::string folder;
    base::Err held;
    int status;
    std::string out, err;
  };
  const std::string domain = net->Domain(host);
  for (const Case& c : std::vector<Case>{
           {"first", base::Err(), 0, "Live at https://" + domain + ".", ""},
           {"second", base::WrapWith(tailscale::ErrNotInPublicDNS(), "the address is not in public DNS yet: x"), 1, "",
            "(QV-FRONTDOOR-016)"},
       }) {
    SCOPED_TRACE(c.folder);
    net->HoldBack(host, c.held);
    Folder(c.folder, {{"index.html", "<title>" + c.folder + "</title>"}});
    std::ostringstream out, err;
    const int st = client::Run({"publish", dir / c.folder}, -1, out, err);
    EXPECT_EQ(st, c.status) << out.str() << err.str();
    EXPECT_THAT(out.str(), ::testing::HasSubstr("Going online…\n"));
    if (c.status == 0) {
      EXPECT_THAT(out.str(), ::testing::HasSubstr(c.out));
    } else {
      EXPECT_THAT(err.str(), ::testing::HasSubstr(c.err));
      EXPECT_THAT(out.str(), ::testing::Not(::testing::HasSubstr("Live at")));
    }
  }
  EXPECT_TRUE(Events("project_error").empty()) << "the daemon still tries the held address";
}

// A server's client following a publish there reads the app until it has
// its Tailscale address; an address not in public DNS yet ends the follow
// with the app's own note as the cause.
TEST_F(TailscaleDoorTest, ServerFollowEndsAtTheAddressOrTheAppsNote) {
  Start();
  ASSERT_TRUE(d);
  AcceptNotice();
  const std::string host = SignIn();
  ASSERT_FALSE(host.empty());
  SocketAPI api(cfg.run_dir + "/daemon.sock");
  struct Case {
    std::string folder;
    bool held;
    std::string address;  // empty: no address, the note as the cause
  };
  for (const Case& c : std::vector<Case>{{"first", false, "https://" + net->Domain(host)}, {"second", true, ""}}) {
    SCOPED_TRACE(c.folder);
    net->HoldBack(host, c.held ? base::WrapWith(tailscale::ErrNotInPublicDNS(), "not in public DNS yet") : base::Err());
    Folder(c.folder, {{"index.html", "<title>" + c.folder + "</title>"}});
    base::json::Value add = {{"path", dir / c.folder}}, app, pub;
    ASSERT_TRUE(IsOk(api.Do("POST", "projects", &add, &app)));
    ASSERT_TRUE(IsOk(api.Do("POST", "projects/" + app.value("id", "") + "/publish", nullptr, &pub)));
    auto f = remotes::Follow(api, pub.value("job_id", ""), app, nullptr,
                             [](std::chrono::milliseconds) { std::this_thread::sleep_for(100ms); });
    if (c.address.empty()) {
      ASSERT_NE(base::As<remotes::NoAddress>(f.err), nullptr) << f.err.Message();
      const errors::Error* e = base::As<errors::Error>(f.err);
      ASSERT_NE(e, nullptr) << f.err.Message();
      EXPECT_EQ(e->id, "QV-FRONTDOOR-016");
      EXPECT_EQ(f.app.value("address", ""), "");
    } else {
      EXPECT_FALSE(f.err) << f.err.Message();
      EXPECT_EQ(f.app.value("address", ""), c.address);
    }
  }
}

// The host node's key expiry reaches the owner's alerts through the door:
// nothing while the door is not signed in, an alert once the key expires
// within the week, none for a key that never expires.
TEST_F(TailscaleDoorTest, KeyExpiryAlertFromTheHostNode) {
  struct Case {
    std::string name;
    std::chrono::hours left;
    bool expires;
    std::string when;  // empty: no alert
  };
  for (const Case& c : std::vector<Case>{{"in three days", std::chrono::hours(72), true, "in 3 days"},
                                         {"within a day", std::chrono::hours(20), true, "within a day"},
                                         {"expiry off", std::chrono::hours(20), false, ""},
                                         {"in a month", std::chrono::hours(24 * 30), true, ""}}) {
    SCOPED_TRACE(c.name);
    // A daemon of its own for each case: the node takes its plan when made.
    if (d) (void)d->Close();
    d.reset();
    std::filesystem::remove_all(cfg.data_root);
    std::filesystem::remove_all(cfg.front_state);
    std::filesystem::remove_all(cfg.run_dir);
    net = std::make_shared<tailscale::TestTailnet>();
    Start();
    ASSERT_TRUE(d);
    auto id = d->parts().machine->HostID(*d);
    ASSERT_TRUE(IsOk(id));
    const std::string host = "quorvane-" + id->substr(0, 6);
    const auto now = std::chrono::system_clock::time_point(std::chrono::nanoseconds(now_ns.load()));
    tailscale::TestTailnet::Plan plan;
    plan.expiry = std::pair{std::chrono::time_point_cast<front::WallTime::duration>(now + c.left), c.expires};
    net->SetPlan(host, plan);
    auto keys = [&] {
      d->alerts().WatchTick(base::Context::Background());
      std::vector<StoredAlert> out;
      for (const StoredAlert& a : d->alerts().Stored().alerts)
        if (a.kind == "key" && a.cleared == AlertTime{}) out.push_back(a);
      return out;
    };
    EXPECT_TRUE(keys().empty()) << "not signed in yet";
    ASSERT_EQ(SignIn(), host);
    auto got = keys();
    if (c.when.empty()) {
      EXPECT_TRUE(got.empty()) << got[0].title;
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_THAT(got[0].title, ::testing::StartsWith("Your free address needs a Tailscale sign-in by "));
    EXPECT_THAT(got[0].body, ::testing::HasSubstr("sign in again " + c.when + ", on "));
  }
}

TEST(TailscaleHealText, NotesForTheOwner) {
  using std::chrono::seconds;
  struct Case {
    std::string phase;
    int fails;
    std::chrono::nanoseconds down, retry;
    std::string text;
  };
  const std::string a = "https://blog.example.ts.net";
  for (const Case& c : std::vector<Case>{
           {"back", 0, seconds(0), seconds(0), a + " answers visitors again."},
           {"back", 0, seconds(90), seconds(0), a + " answers visitors again (unreachable for about 2 minutes)."},
           {"back", 0, seconds(30), seconds(0), a + " answers visitors again (unreachable for about 1 minute)."},
           {"wait", 0, seconds(0), seconds(360), a + " still doesn't answer after a restart. Trying again in 6 minutes."},
           {"restart", 3, seconds(180), seconds(0),
            "Visitors couldn't reach " + a + " (no answer 3 times in 3 minutes). Restarting the connection to Tailscale."},
           {"restart_shared", 0, seconds(0), seconds(0),
            "Another app on this computer couldn't be reached, so the connection to Tailscale is restarting: " + a +
                " may not answer for a few seconds."},
           {"failed", 0, seconds(0), seconds(0),
            a + " didn't come back after restarting the connection to Tailscale. Trying to put it online again."},
       }) {
    front::Heal h;
    h.phase = c.phase;
    h.fails = c.fails;
    h.down = c.down;
    h.retry = c.retry;
    EXPECT_EQ(HealText(h, a), c.text);
  }
}

TEST_F(TailscaleDoorTest, OtherProvidersAreNotFound) {
  Start();
  ASSERT_TRUE(d);
  const std::string sock = cfg.run_dir + "/daemon.sock";
  EXPECT_EQ(fixture::Call(sock, "POST", "/v1/frontdoor/nothing/setup").status, 404);
  // Signing out leaves the door open and signed out, with no step pending.
  auto out = fixture::Call(sock, "DELETE", "/v1/frontdoor/tailscale");
  EXPECT_LT(out.status, 300) << out.body.dump();
  auto list = fixture::Call(sock, "GET", "/v1/frontdoor");
  EXPECT_EQ(list.body["frontdoors"][0]["state"], "signed-out");
  EXPECT_FALSE(list.body["frontdoors"][0].contains("action"));
}

}  // namespace
}  // namespace qv::daemon
