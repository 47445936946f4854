// The LAN door in the daemon: the owner's routes, the listeners the daemon
// binds (on loopback here, while the door's address is a LAN one), what
// reaches the front, and the certificate's renewal.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "base/text.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/online_wiring.h"
#include "cmd/qvd/daemon/testing/tiny_app_test.h"
#include "qvd/front/listener.h"
#include "testing/status.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;
using fixture::Call;

constexpr const char* kShop = "aaaaaaaaaaaa";
constexpr const char* kBlog = "bbbbbbbbbbbb";
constexpr const char* kBee = "cccccccccccc";  // a member's app
constexpr const char* kDashboardOn = R"({"username":"owner","password":"correct-horse-77"})";

// Whether f ends within limit. One that doesn't is left on a thread of its
// own: what waits on a deadlock can't be ended from outside.
bool EndsWithin(std::chrono::nanoseconds limit, std::function<void()> f) {
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> done = ended->get_future();
  std::thread([f = std::move(f), ended] {
    f();
    ended->set_value();
  }).detach();
  return done.wait_for(limit) == std::future_status::ready;
}

class LANDoorTest : public fixture::DaemonFixture {
 protected:
  LANDoorTest() {
    parts.doors.reset();  // the daemon's own doors, with the LAN door
    Project shop = App(kShop, "shop");
    shop.frontdoor.tailscale = "on";
    WriteRecord(shop);
    MakeRelease(kShop);
    WriteRecord(App(kBlog, "blog"));  // added, never published
  }

  void StartDoor() {
    Hooks h;
    h.log = base::Logger();
    h.now = [this] { return std::chrono::system_clock::time_point(std::chrono::nanoseconds(now_ns.load())); };
    h.lan_addrs = []() -> base::Result<lan::HostAddrs> {
      return lan::HostAddrs{{"192.168.77.5"}, {"127.0.0.1", "192.168.77.5", "10.9.9.9"}};
    };
    h.lan_bind = [this](const std::string& ip, int port) -> base::Result<std::shared_ptr<lan::Listener>> {
      std::lock_guard lk(mu);
      if (refuse.count(port)) return base::New("address already in use");
      auto l = front::ListenTCP("127.0.0.1", 0);
      if (l) real[ip + ":" + std::to_string(port)] = (*l)->Addr();
      return l;
    };
    h.lan_net = [this](const base::Context&, const std::map<int, net::AddrPort>&) {
      ++pushes;
      return base::Ok();
    };
    h.lan_tick = 20ms;
    if (more_hooks) more_hooks(h);
    auto r = Daemon::Start(cfg, std::move(h), parts);
    ASSERT_TRUE(IsOk(r));
    d = std::move(*r);
    sock = cfg.run_dir + "/daemon.sock";
  }
  ~LANDoorTest() override {
    if (d) (void)StopsInTime();
  }
  // A start, a stop: each within a bound, the stop within the daemon's
  // stop time. A daemon that doesn't stop is given up, never waited for.
  bool StartsInTime() {
    return EndsWithin(60s, [this] { StartDoor(); }) && d != nullptr;
  }
  bool StopsInTime() {
    Daemon* running = d.get();
    if (EndsWithin(kStopBudget + 2s, [running] { (void)running->Close(); })) {
      d.reset();
      return true;
    }
    (void)d.release();
    return false;
  }
  fixture::Answer Lan(const std::string& method, const std::string& path = "", const std::string& body = "") {
    return Call(sock, method, "/v1/lan" + path, body);
  }
  // One call of a user's that should be answered at once.
  fixture::Answer Soon(const std::string& method, const std::string& path, const std::string& body = "",
                       std::optional<uid_t> uid = std::nullopt, std::optional<gid_t> gid = std::nullopt) {
    return Call(sock, method, path, body, uid, gid, {}, 20s);
  }
  std::string Real(const std::string& where) {
    std::lock_guard lk(mu);
    return real[where];
  }
  // Turns the LAN door on (its answer in on) and gives the online address
  // it serves, empty when none, with the door's authority in ca.pem.
  std::string OnWithTheOnlineAddress(fixture::Answer& on) {
    on = Lan("PUT", "", "{}");
    std::string address;
    for (const auto& a : on.body["apps"])
      if (a["id"] == "quorvane-dashboard") address = a.value("address", "");
    dir.Write("ca.pem", Lan("GET", "/ca").body["pem"]);
    return address;
  }
  // What curl gets from url with only the door's authority trusted, the
  // LAN address taken to where the test's bind put the listener.
  std::string Fetch(const std::string& ca_pem, const std::string& host_port) {
    dir.Write("ca.pem", ca_pem);
    base::Command c;
    c.argv = {"curl", "-sS", "--max-time", "20", "--cacert", dir / "ca.pem", "--connect-to",
              host_port + ":" + Real(host_port), "https://" + host_port + "/"};
    c.out = base::Output::Capture(1 << 16);
    c.err = base::Output::Capture(1 << 16);
    auto r = c.Run(base::Context::Background());
    if (!r) return r.error().Message();
    return r->out + r->err;
  }

  std::atomic<int64_t> now_ns{std::chrono::system_clock::now().time_since_epoch().count()};
  std::mutex mu;  // guards refuse and real
  std::set<int> refuse;
  std::map<std::string, std::string> real;  // "lan ip:port" -> where it listens
  std::atomic<int> pushes{0};
  std::string sock;
};

// The online address runs once a token exists. With no door on it says
// which to turn on; with the LAN door alone it is served on the LAN, with
// the door's own certificate, and says so no more.
TEST_F(LANDoorTest, TheOnlineAddressWithoutADoorSaysWhichToTurnOnAndTheLANAloneServesIt) {
  if (!fixture::HaveCurl()) GTEST_SKIP() << "needs curl";
  fixture::LocalUser u;  // tokens are made by a user of the computer
  if (!u.Valid()) GTEST_SKIP() << "needs root and useradd to make a local user";
  cfg.group_gid = u.gid();
  cfg.api_user_uid = u.uid();
  StartDoor();
  auto tok = Call(sock, "POST", "/v1/tokens", R"({"name":"ci","scope":"read","expires":"1d"})", u.uid(), u.gid());
  ASSERT_EQ(tok.status, 201) << tok.body.dump();
  OnlineDashboard* online = OnlineOf(*d);
  ASSERT_NE(online, nullptr);
  ASSERT_GT(online->Port(), 0);
  // What the online server answers the front, as the front passes a
  // visitor on.
  auto ask = [&](const std::string& host) {
    base::Command c;
    c.argv = {"curl", "-sS", "-i", "--max-time", "20", "-H", "Host: " + host,
              "http://127.0.0.1:" + std::to_string(online->Port()) + "/.quorvane/alive"};
    c.out = base::Output::Capture(1 << 16);
    auto r = c.Run(base::Context::Background());
    return r ? r->out : r.error().Message();
  };
  const std::string none = ask("anything.example");
  EXPECT_NE(none.find("HTTP/1.1 503"), std::string::npos) << none;
  EXPECT_NE(none.find("Retry-After: 60"), std::string::npos) << none;
  EXPECT_NE(none.find(R"("id":"QV-FRONTDOOR-036")"), std::string::npos) << none;
  EXPECT_NE(none.find("`quorvane lan on`"), std::string::npos) << none;

  fixture::Answer on;
  const std::string address = OnWithTheOnlineAddress(on);
  ASSERT_EQ(on.status, 200) << on.body.dump();
  ASSERT_TRUE(address.starts_with("https://192.168.77.5")) << on.body.dump();
  const std::string host_port = address.substr(8).find(':') == std::string::npos ? address.substr(8) + ":443"
                                                                                  : address.substr(8);
  base::Command c;
  c.argv = {"curl", "-sS", "--max-time", "20", "--cacert", dir / "ca.pem", "--connect-to",
            host_port + ":" + Real(host_port), address + "/.quorvane/alive"};
  c.out = base::Output::Capture(1 << 16);
  c.err = base::Output::Capture(1 << 16);
  auto got = c.Run(base::Context::Background());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->out, "ok") << got->err << " from the LAN listener of " << address;
  const std::string served = ask(address.substr(8));
  EXPECT_NE(served.find("HTTP/1.1 200"), std::string::npos) << served;
  // The apps keep their places on the LAN; the online address comes after.
  EXPECT_EQ(on.body["apps"][0]["id"], kBlog);
  EXPECT_EQ(on.body["apps"][1]["id"], kShop);
  EXPECT_EQ(on.body["apps"][1]["address"], "https://192.168.77.5:8443");

  // Off again: nothing gives the address any more.
  ASSERT_EQ(Lan("DELETE").status, 200);
  EXPECT_NE(ask(address.substr(8)).find(R"("id":"QV-FRONTDOOR-036")"), std::string::npos);
}

// A visitor of the online address: a libcurl handle that keeps its
// connection from one request to the next unless asked for a new one. At
// the LAN door it trusts the door's authority alone, the LAN address taken
// to where the test's bind put the listener; straight at the online
// listener it is plain HTTP with the online host's name.
class OnlineVisitor {
 public:
  struct Got {
    long status = 0;
    std::string body;
  };
  // base: "https://host[:port]" or "http://127.0.0.1:port"; connect_to and
  // ca: for the door. h1: HTTP/1.1 even where the door offers HTTP/2.
  OnlineVisitor(std::string base, std::string host, std::string connect_to, std::string ca, bool h1)
      : base_(std::move(base)), host_(std::move(host)), h_(curl_easy_init()) {
    if (!connect_to.empty()) to_ = curl_slist_append(nullptr, connect_to.c_str());
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, 20000L);
    if (to_) curl_easy_setopt(h_, CURLOPT_CONNECT_TO, to_);
    if (!ca.empty()) curl_easy_setopt(h_, CURLOPT_CAINFO, ca.c_str());
    if (h1) curl_easy_setopt(h_, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, +[](char* d, size_t, size_t n, void* out) {
      static_cast<std::string*>(out)->append(d, n);
      return n;
    });
  }
  ~OnlineVisitor() {
    curl_easy_cleanup(h_);
    curl_slist_free_all(to_);
  }
  Got Do(const std::string& method, const std::string& path, const std::vector<std::string>& headers,
         const std::string& body, bool fresh) {
    Got g;
    curl_slist* hs = nullptr;
    if (base_.starts_with("http:")) hs = curl_slist_append(hs, ("Host: " + host_).c_str());
    for (const auto& l : headers) hs = curl_slist_append(hs, l.c_str());
    curl_easy_setopt(h_, CURLOPT_URL, (base_ + path).c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, hs);
    curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE, long(body.size()));
    curl_easy_setopt(h_, CURLOPT_FRESH_CONNECT, long(fresh));
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &g.body);
    CURLcode rc = curl_easy_perform(h_);
    if (rc == CURLE_OK) curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &g.status);
    else g.body = curl_easy_strerror(rc);
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(hs);
    return g;
  }

 private:
  std::string base_, host_;
  CURL* h_;
  curl_slist* to_ = nullptr;
};

// Requests with a body through the LAN door to the online address, refused
// before their body was read and taken whole, small and of 20 KB, on kept
// connections of either protocol and on new ones: each gets the answer the
// online server gives the same request sent to it straight, never the
// proxy's 502. Wrong sign-ins through the door each count toward the
// lock-out.
TEST_F(LANDoorTest, BodiedRequestsToTheOnlineAddressGetItsOwnAnswers) {
  if (!fixture::HaveCurl()) GTEST_SKIP() << "needs curl";
  fixture::LocalUser u;
  if (!u.Valid()) GTEST_SKIP() << "needs root and useradd to make a local user";
  cfg.group_gid = u.gid();
  cfg.api_user_uid = u.uid();
  StartDoor();
  auto as_u = [&](const std::string& method, const std::string& path, const std::string& body) {
    return Call(sock, method, path, body, u.uid(), u.gid());
  };
  ASSERT_EQ(as_u("PUT", "/v1/remote", R"({"username":"owner","password":"correct-horse-77"})").status, 200);
  auto tok = as_u("POST", "/v1/tokens", R"({"name":"ci","scope":"deploy","expires":"1d"})");
  ASSERT_EQ(tok.status, 201) << tok.body.dump();
  const std::string bearer = "Authorization: Bearer " + tok.body.value("token", "");
  fixture::Answer on;
  const std::string address = OnWithTheOnlineAddress(on);
  ASSERT_EQ(on.status, 200) << on.body.dump();
  ASSERT_TRUE(address.starts_with("https://192.168.77.5")) << on.body.dump();
  const std::string host = address.substr(8);
  const std::string host_port = host.find(':') == std::string::npos ? host + ":443" : host;
  const std::string to = host_port + ":" + Real(host_port);
  OnlineVisitor straight("http://127.0.0.1:" + std::to_string(OnlineOf(*d)->Port()), host, "", "", true);
  OnlineVisitor h1(address, host, to, dir / "ca.pem", true), h2(address, host, to, dir / "ca.pem", false);

  const std::string origin = "Origin: " + address, json = "Content-Type: application/json";
  const std::string big(20 << 10, 'x');
  struct Kind {
    std::string what, method, path;
    std::vector<std::string> headers;
    std::string body;
  };
  const std::vector<Kind> kinds = {
      {"a call the token's scope doesn't cover", "POST", std::string("/v1/projects/") + kShop + "/online",
       {bearer, json}, R"({"on":true})"},
      {"the same with 20 KB", "POST", std::string("/v1/projects/") + kShop + "/online", {bearer, json},
       R"({"pad":")" + big + R"("})"},
      {"an app from a folder here", "POST", "/v1/projects", {bearer, json}, R"({"path":"/etc"})"},
      {"a body of the wrong type, 20 KB", "POST", "/v1/uploads/parts", {bearer, "Content-Type: text/plain"}, big},
      {"a call the token may make", "PUT", std::string("/v1/projects/") + kShop + "/visibility", {bearer, json},
       R"({"visibility":"nowhere"})"},
      {"the same with 20 KB", "PUT", std::string("/v1/projects/") + kShop + "/visibility", {bearer, json},
       R"({"visibility":"nowhere","pad":")" + big + R"("})"},
      {"a session call without its Origin", "POST", "/v1/projects", {json}, R"({"name":"x"})"},
      {"the same with 20 KB", "POST", "/v1/projects", {json}, R"({"name":")" + big + R"("})"},
      {"a sign-in without its Origin", "POST", "/ui/login", {json}, R"({"username":"owner","password":"x"})"},
      {"a sign-in of the wrong type", "POST", "/ui/login", {origin, "Content-Type: text/plain"}, big},
  };
  std::vector<OnlineVisitor::Got> want;
  for (const Kind& k : kinds) {
    want.push_back(straight.Do(k.method, k.path, k.headers, k.body, false));
    EXPECT_GE(want.back().status, 400) << k.what << ": " << want.back().body;
    EXPECT_LT(want.back().status, 500) << k.what << ": " << want.back().body;
  }
  EXPECT_NE(want[0].body.find("QV-TOKENS-009"), std::string::npos) << want[0].body;
  EXPECT_EQ(want[4].body.find("QV-TOKENS"), std::string::npos) << "reaches the API: " << want[4].body;

  // A catalogued refusal says when it was made; the rest of it is the same.
  auto timeless = [](const std::string& body) {
    auto v = nlohmann::ordered_json::parse(body, nullptr, false);
    if (!v.is_object()) return body;
    v.erase("time");
    return v.dump();
  };
  int sent = 0, failed = 0, lost = 0;
  auto check = [&](const std::string& what, const OnlineVisitor::Got& got, const OnlineVisitor::Got& w) {
    ++sent;
    if (got.status == 502) ++lost;
    if (got.status == w.status && timeless(got.body) == timeless(w.body)) return;
    if (++failed <= 5)
      ADD_FAILURE() << what << ": " << got.status << " " << got.body << "\nwanted " << w.status << " " << w.body;
  };
  for (int i = 0; sent < 189; ++i) {
    const Kind& k = kinds[size_t(i) % kinds.size()];
    OnlineVisitor& v = i % 2 ? h2 : h1;
    check(k.what, v.Do(k.method, k.path, k.headers, k.body, i % 7 == 0), want[size_t(i) % kinds.size()]);
  }
  // Ten wrong sign-ins at once through the door, then one more: locked.
  std::vector<std::future<OnlineVisitor::Got>> tries;
  for (int i = 0; i < 10; ++i)
    tries.push_back(std::async(std::launch::async, [&] {
      OnlineVisitor v(address, host, to, dir / "ca.pem", true);
      return v.Do("POST", "/ui/login", {origin, json}, R"({"username":"owner","password":"wrong-horse"})", true);
    }));
  for (auto& t : tries) check("a wrong sign-in", t.get(), {401, R"({"error":"wrong"})"});
  check("a sign-in after ten wrong ones", h1.Do("POST", "/ui/login", {origin, json},
                                                R"({"username":"owner","password":"correct-horse-77"})", false),
        {429, R"({"error":"locked"})"});
  EXPECT_EQ(sent, 200);
  EXPECT_EQ(failed, 0) << "of " << sent;
  EXPECT_EQ(lost, 0) << "502s of " << sent;
}

TEST_F(LANDoorTest, OnServesTheAppWithTheDoorsOwnAuthorityAndRenews) {
  if (!fixture::HaveCurl()) GTEST_SKIP() << "needs curl";
  StartDoor();
  auto off = Lan("GET");
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.body, nlohmann::ordered_json::parse(R"({"on":false,"apps":[],"mounts":[]})"));
  EXPECT_EQ(Lan("GET", "/ca").body["id"], "QV-FRONTDOOR-028");
  EXPECT_EQ(pushes.load(), 0);  // a door that was off pushes nothing at start

  auto on = Lan("PUT", "", "{}");
  ASSERT_EQ(on.status, 200) << on.body.dump();
  EXPECT_EQ(on.body["address"], "192.168.77.5");
  EXPECT_EQ(on.body["cert"], "local-ca");
  // blog sorts first and so is the main app on 443, though not published.
  ASSERT_EQ(on.body["apps"].size(), 2u) << on.body.dump();
  EXPECT_EQ(on.body["apps"][0]["id"], kBlog);
  EXPECT_EQ(on.body["apps"][0]["port"], 443);
  EXPECT_EQ(on.body["apps"][0]["listening"], false);
  EXPECT_EQ(on.body["apps"][0]["problem"], "not published or offline");
  EXPECT_EQ(on.body["apps"][1]["id"], kShop);
  EXPECT_EQ(on.body["apps"][1]["address"], "https://192.168.77.5:8443");
  EXPECT_EQ(on.body["apps"][1]["listening"], true);
  EXPECT_TRUE(log.Has("qvd: LAN addresses on at 192.168.77.5 (1 apps)"));

  // The app view gives the LAN address to the app that has no other.
  auto view = Call(sock, "GET", std::string("/v1/projects/") + kShop);
  EXPECT_EQ(view.body["address"], "https://192.168.77.5:8443") << view.body.dump();
  EXPECT_EQ(view.body["state"], "public");
  EXPECT_EQ(Call(sock, "GET", std::string("/v1/projects/") + kBlog).body.value("address", ""), "");

  // A visitor on the LAN trusts the door through its authority alone.
  auto ca = Lan("GET", "/ca");
  ASSERT_EQ(ca.status, 200);
  const std::string pem = ca.body["pem"];
  EXPECT_EQ(std::string(ca.body["sha256"]), lan::Fingerprint(pem));
  fixture::TinyApp app("hello from the app");
  d->SetUpstream(kShop, app.Addr());
  EXPECT_EQ(Fetch(pem, "192.168.77.5:8443"), "hello from the app");

  // An idle door pushes nothing, tick after tick.
  const int settled = pushes.load();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pushes.load(), settled);

  // 61 days on, the leaf is within 30 days of its end: renewed and pushed
  // at the next tick, once.
  const auto before = d->Now();
  now_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(61 * 24h).count();
  for (int i = 0; i < 250 && pushes.load() == settled; i++) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pushes.load(), settled + 1);
  EXPECT_TRUE(log.Has("qvd: the LAN certificate was renewed"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(pushes.load(), settled + 1);
  auto renewed = Lan("GET");
  EXPECT_GT(std::string(renewed.body["cert_expires"]), base::FormatRFC3339Seconds(before + 89 * 24h));
  // The front serves the new leaf: it starts an hour before the test's
  // clock, which is ahead of curl's.
  EXPECT_NE(Fetch(pem, "192.168.77.5:8443").find("certificate is not yet valid"), std::string::npos);
}

// What a separate front may reach on loopback: DNS, the Backend gateway, the
// ports its user listens on and the targets of the mounts pushed to it, each
// once, the door on or off. The front inside the daemon has no user of its own to limit.
TEST_F(LANDoorTest, TheSeparateFrontsLoopbackPortsFollowItsListenersAndTheMounts) {
  using Ports = std::optional<std::vector<uint16_t>>;
  std::mutex amu;  // guards the three below
  std::vector<net::FrontAccess> applied;
  std::vector<int> mine = {5000}, front_user = {7001, 7001};
  more_hooks = [&](Hooks& h) {
    h.front_net = [&](const base::Context&, const net::FrontAccess& f) {
      std::lock_guard lk(amu);
      applied.push_back(f);
      return base::Ok();
    };
    h.listening = [&] {
      std::lock_guard lk(amu);
      return std::make_pair(mine, std::vector<int>(front_user));
    };
  };
  auto last = [&] {
    std::lock_guard lk(amu);
    net::FrontAccess none;
    none.UID = -99;
    return applied.empty() ? none : applied.back();
  };
  auto restart = [&] {
    ASSERT_TRUE(d->Close());
    d.reset();
    StartDoor();
  };

  // DNS, then the Backend gateway's port, then the rest.
  auto loop = [&](std::vector<uint16_t> ports) {
    ports.insert(ports.begin() + 1, uint16_t(d->serving().gateway_port.load()));
    return Ports(ports);
  };

  StartDoor();
  EXPECT_EQ(last().UID, -1);
  EXPECT_EQ(last().Loopback, Ports()) << "the front inside the daemon";

  cfg.front = "socket";
  cfg.front_uid = 4242;
  restart();
  EXPECT_EQ(last().UID, 4242);
  EXPECT_EQ(last().Loopback, loop({53, 7001})) << "the door is off";
  ASSERT_EQ(Lan("PUT", "", "{}").status, 200);
  EXPECT_EQ(last().Loopback, loop({53, 7001}));

  // Each mount is pushed and applied at once; 53 is there already.
  for (const char* m : {R"({"app":"aaaaaaaaaaaa","path":"/globe","target":"127.0.0.1:9"})",
                        R"({"app":"aaaaaaaaaaaa","path":"/docs","target":"[::1]:8088"})",
                        R"({"app":"aaaaaaaaaaaa","path":"/dns","target":"127.0.0.1:53"})"})
    ASSERT_EQ(Lan("POST", "/mount", m).status, 200) << m;
  EXPECT_EQ(last().Loopback, loop({53, 7001, 9, 8088}));

  // A port the front's user opened since is there at the next route push,
  // beside the app's pair.
  {
    std::lock_guard lk(amu);
    front_user = {7001, 7002};
  }
  d->SetUpstream(kShop, "http://10.92.3.2:3000");
  EXPECT_EQ(last().Loopback, loop({53, 7001, 7002, 9, 8088}));
  ASSERT_EQ(last().Pairs.size(), 1u);
  EXPECT_EQ(last().Pairs[0].addr + ":" + std::to_string(last().Pairs[0].port), "10.92.3.2:3000");

  // A mount whose port has become one of the daemon's own is no longer
  // pushed (the next tick sees it), and the front's reach loses it with it.
  {
    std::lock_guard lk(amu);
    mine = {5000, 8088};
  }
  for (int i = 0; i < 250 && last().Loopback != loop({53, 7001, 7002, 9}); i++) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(last().Loopback, loop({53, 7001, 7002, 9}));

  // A stored mount whose target does not read is never pushed nor reached.
  ASSERT_TRUE(d->Close());
  d.reset();
  auto state = nlohmann::json::parse(dir.Read("data/lan/state.json"));
  state["mounts"].push_back({{"project", kShop}, {"path", "/bad"}, {"target", "localhost:80"}});
  dir.Write("data/lan/state.json", state.dump());
  StartDoor();
  EXPECT_EQ(last().Loopback, loop({53, 7001, 7002, 9}));
  EXPECT_EQ(Lan("GET").body["mounts"].size(), 4u);

  // Off: no mounts go to the front, DNS and its user's ports stay.
  ASSERT_EQ(Lan("DELETE").status, 200);
  EXPECT_EQ(last().Loopback, loop({53, 7001, 7002}));
}

TEST_F(LANDoorTest, RefusalsLeaveTheDoorAsItWasAndOffThenOnRestoresIt) {
  StartDoor();
  {
    std::lock_guard lk(mu);
    refuse = {8443};
  }
  auto busy = Lan("PUT", "", "{}");
  EXPECT_EQ(busy.body["id"], "QV-FRONTDOOR-026") << busy.body.dump();
  EXPECT_NE(std::string(busy.body["sentence"]).find("port 8443 on 192.168.77.5"), std::string::npos);
  EXPECT_EQ(Lan("GET").body["on"], false);
  // Ports are kept while the door is off; the door itself stayed off.
  EXPECT_NE(dir.Read("data/lan/state.json").find(R"({"on":false,"ports":)"), std::string::npos);

  struct Case {
    std::string body, id, field;
  } refused[] = {
      {R"({"address":"8.8.8.8"})", "QV-FRONTDOOR-019", "8.8.8.8 isn't one"},
      {R"({"address":"10.0.0.77"})", "QV-FRONTDOOR-019", "10.0.0.77"},
      {R"({"domain":"x.lab","cert":"C"})", "QV-FRONTDOOR-021", ""},
      {R"({"domain":"x.lab","cert":"C","key":"K"})", "QV-FRONTDOOR-022", ""},
      {R"({"main":"zzzzzzzzzzzz"})", "", ""},
  };
  for (const Case& c : refused) {
    auto a = Lan("PUT", "", c.body);
    if (c.id.empty()) {
      EXPECT_EQ(a.status, 404) << c.body;
    } else {
      EXPECT_EQ(a.body["id"], c.id) << c.body << " " << a.body.dump();
      EXPECT_NE(std::string(a.body.value("sentence", "")).find(c.field), std::string::npos) << a.body.dump();
    }
  }
  EXPECT_TRUE(log.Contains("qvd: LAN on refused: lan: not one of this computer's own private addresses"));

  {
    std::lock_guard lk(mu);
    refuse.clear();
  }
  auto on = Lan("PUT", "", R"({"address":"10.9.9.9","main":"aaaaaaaaaaaa"})");
  ASSERT_EQ(on.status, 200) << on.body.dump();
  EXPECT_EQ(on.body["apps"][1]["address"], "https://10.9.9.9");
  auto mount = Lan("POST", "/mount", R"({"app":"aaaaaaaaaaaa","path":"/globe","target":"127.0.0.1:47010"})");
  EXPECT_EQ(mount.body["id"], "QV-FRONTDOOR-030");
  EXPECT_NE(std::string(mount.body["sentence"]).find("127.0.0.1:47010"), std::string::npos);
  mount = Lan("POST", "/mount", R"({"app":"aaaaaaaaaaaa","path":"/globe","target":"127.0.0.1:9","strip":true})");
  ASSERT_EQ(mount.status, 200) << mount.body.dump();
  EXPECT_EQ(mount.body["mounts"][0], nlohmann::ordered_json::parse(
                                         R"({"app":"shop","path":"/globe","target":"127.0.0.1:9","strip":true})"));
  auto none = Lan("POST", "/unmount", R"({"app":"aaaaaaaaaaaa","path":"/nope"})");
  EXPECT_EQ(none.body["id"], "QV-FRONTDOOR-033");
  EXPECT_NE(std::string(none.body["sentence"]).find("shop has no mount at /nope"), std::string::npos);

  auto down = Lan("DELETE");
  EXPECT_EQ(down.body, nlohmann::ordered_json::parse(R"({"on":false,"apps":[],"mounts":[]})"));
  EXPECT_EQ(Call(sock, "GET", std::string("/v1/projects/") + kShop).body.value("address", ""), "");
  auto back = Lan("PUT", "", "{}");
  ASSERT_EQ(back.status, 200);
  EXPECT_EQ(back.body["address"], "10.9.9.9");
  EXPECT_EQ(back.body["apps"], on.body["apps"]);
  EXPECT_EQ(back.body["mounts"].size(), 1u);

  // A restart brings the same door back, listening.
  ASSERT_TRUE(d->Close());
  d.reset();
  StartDoor();
  auto again = Lan("GET");
  EXPECT_EQ(again.body["apps"], on.body["apps"]);
  EXPECT_EQ(Call(sock, "GET", std::string("/v1/projects/") + kShop).body["address"], "https://10.9.9.9");
}

// With the LAN door on, what opens the online address (a member's first
// token, the owner's dashboard) is answered, and so is every start with
// the door on and the online address needed, whichever came first: the
// online address takes the door's address as it opens, and the route
// pushes and the online state after it are answered too.
TEST_F(LANDoorTest, OpeningTheOnlineAddressBehindTheLANDoorIsAnsweredAndSoIsEveryStart) {
  if (!fixture::HaveCurl()) GTEST_SKIP() << "needs curl";
  fixture::LocalUser member;
  if (!member.Valid()) GTEST_SKIP() << "needs root and useradd to make a local user";
  cfg.group_gid = member.gid();
  auto as_member = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    return Soon(method, path, body, member.uid(), member.gid());
  };
  struct Case {
    std::string who;
    bool member;  // else the owner
    bool door_first;
    std::string method, path, body;
    int status;
  } openers[] = {
      {"a-member", true, true, "POST", "/v1/tokens", R"({"name":"t","kind":"app","apps":["B"]})", 201},
      {"the-owner", false, true, "PUT", "/v1/remote", kDashboardOn, 200},
      {"the-owner-then-the-door", false, false, "PUT", "/v1/remote", kDashboardOn, 200},
  };
  for (const Case& c : openers) {
    SCOPED_TRACE(c.who);
    cfg.data_root = dir / (c.who + "-data");
    cfg.run_dir = dir / (c.who + "-run");
    WriteRecord(App(kBee, "b", member.uid()));
    MakeRelease(kBee);
    ASSERT_TRUE(StartsInTime());
    if (c.door_first) {
      ASSERT_EQ(Lan("PUT", "", "{}").status, 200);
    }
    auto opened = c.member ? as_member(c.method, c.path, c.body) : Soon(c.method, c.path, c.body);
    ASSERT_EQ(opened.status, c.status) << opened.body.dump();
    if (!c.door_first) {
      ASSERT_EQ(Lan("PUT", "", "{}").status, 200);
    }
    for (int start = 1; start <= 2; start++) {
      SCOPED_TRACE("start " + std::to_string(start));
      if (start > 1) {
        ASSERT_TRUE(StopsInTime());
        ASSERT_TRUE(StartsInTime());
      }
      auto tokens = as_member("GET", "/v1/tokens");
      ASSERT_EQ(tokens.status, 200) << tokens.body.dump();
      EXPECT_TRUE(tokens.body.value("address", "").starts_with("https://192.168.77.5:")) << tokens.body.dump();
      auto pushed = as_member("PUT", std::string("/v1/projects/") + kBee + "/visibility", R"({"visibility":"public"})");
      ASSERT_EQ(pushed.status, 200) << pushed.body.dump();
    }
    ASSERT_EQ(Lan("DELETE").status, 200);
    ASSERT_TRUE(StopsInTime());
  }
}

// A stop while the online address's first route push is under way, held in
// the firewall call that only the daemon's end cuts short: the daemon ends
// within its stop time.
TEST_F(LANDoorTest, TheDaemonStopsInTimeWhileTheOnlineAddressPushesItsRoutes) {
  if (!fixture::HaveCurl()) GTEST_SKIP() << "needs curl";
  std::atomic<bool> hold{false}, held{false};
  more_hooks = [&](Hooks& h) {
    h.lan_net = [&](const base::Context& ctx, const std::map<int, net::AddrPort>&) {
      if (hold.exchange(false)) {
        held = true;
        ctx.Wait();
      }
      return base::Ok();
    };
  };
  ASSERT_TRUE(StartsInTime());
  ASSERT_EQ(Lan("PUT", "", "{}").status, 200);
  hold = true;
  // Its answer is cut off by the stop.
  std::thread owner([&] { (void)Call(sock, "PUT", "/v1/remote", kDashboardOn, std::nullopt, std::nullopt, {}, 30s); });
  for (int i = 0; i < 1000 && !held; i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(held) << "the online address's route push never reached the firewall";
  EXPECT_TRUE(StopsInTime());
  owner.join();
}

}  // namespace
}  // namespace qv::daemon
