// The Cloudflare door in the daemon, against the fake Cloudflare API and a
// connector runner of the test's: connecting with the owner's token, an own
// domain going live and reached through the connector's held port, taking it
// off again, disconnecting, and a refused token at start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "cmd/qvd/daemon/doors/cloudflare_door.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/doors/lan_door.h"
#include "cmd/qvd/daemon/doors_wiring.h"
#include "cmd/qvd/daemon/testing/tiny_app_test.h"
#include "cmd/qvd/daemon/machines_wiring.h"
#include "cmd/qvd/daemon/testing/paired_daemons_test.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/serve/serving.h"
#include "core/api/events.h"
#include "qvd/frontdoor/cloudflare/provider.h"
#include "qvd/front/cloudflare.h"
#include "qvd/front/front.h"
#include "qvd/front/listener.h"
#include "qvd/frontdoor/tailscale/test_node.h"
#include "qvd/keys/keys.h"
#include "qvd/pairing/store.h"
#include "testing/cert.h"
#include "testing/cloudflare_peer.h"
#include "testing/status.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;
using fixture::Call;
using Json = nlohmann::ordered_json;

constexpr const char* kShop = "aaaaaaaaaaaa";
constexpr const char* kToken = "cf-owner-token-5e1b77";

// The connector as the front starts it: nothing is run, the token is kept.
class FakeConnector final : public front::CloudflareRunner {
 public:
  bool Blocked() override { return false; }
  base::Status Start(const base::Context&, const std::string& token) override {
    std::lock_guard lk(mu);
    tokens.push_back(token);
    return base::Ok();
  }
  void Stop() override {}
  std::mutex mu;
  std::vector<std::string> tokens;
};

class CloudflareDoorTest : public fixture::DaemonFixture {
 protected:
  CloudflareDoorTest() {
    parts.doors.reset();  // the daemon's own doors
    WriteRecord(App(kShop, "shop"));
    MakeRelease(kShop);
  }
  void SetUp() override {
    if (::access("/usr/bin/python3", X_OK) != 0 || !fixture::HaveCurl()) GTEST_SKIP() << "needs python3 and curl";
    peer = std::make_unique<::qv::testing::CloudflarePeer>(QV_CLOUDFLARE_PEER_SCRIPT, dir.path());
    ASSERT_NE(peer->Port(), 0) << "the fake API didn't start";
    Seed({{"tokens", {{kToken, "active"}}},
          {"accounts", Json::array({{{"id", "acc1"}, {"name", "Mine"}}})},
          {"zones", Json::array({{{"id", "z1"},
                                  {"name", "shop.test"},
                                  {"status", "active"},
                                  {"name_servers", {"a.ns", "b.ns"}},
                                  {"account", {{"id", "acc1"}}}}})}});
    more_hooks = [this](Hooks& h) {
      h.cloudflare_api = peer->Base();
      h.cloudflare_ca = peer->CA();
      h.cloudflare_probe = [](const base::Context&, const std::string&) { return base::Ok(); };
      h.cloudflare_poll = 50ms;
      h.cloudflare_runner = connector;
    };
  }

  void Seed(const Json& j) { ASSERT_FALSE(peer->Control("POST", "seed", j.dump()).empty()); }
  Json State() { return Json::parse(peer->Control("GET", "state")); }
  size_t Requests() { return Json::parse(peer->Control("GET", "requests")).size(); }
  std::string Sock() const { return cfg.run_dir + "/daemon.sock"; }

  // The client as root against the daemon's socket: its output, both
  // streams, and its status.
  std::pair<std::string, int> Client(std::vector<std::string> args, const std::string& in = "") {
    base::RunResult r = fixture::RunClient(Sock(), args, in);
    said += r.out + r.err;
    return {r.out + r.err, r.exit.code};
  }
  Json Door() {
    auto a = Call(Sock(), "GET", "/v1/frontdoor");
    said += a.body.dump();
    for (const auto& e : a.body["frontdoors"])
      if (e["provider"] == "cloudflare") return e;
    ADD_FAILURE() << "no cloudflare door in " << a.body.dump();
    return {};
  }
  Json Domain(const std::string& name) {
    auto a = Call(Sock(), "GET", std::string("/v1/projects/") + kShop + "/domains");
    said += a.body.dump();
    for (const auto& e : a.body["domains"])
      if (e["name"] == name) return e;
    return {};
  }
  template <class F>
  bool Eventually(F cond) {
    for (int i = 0; i < 400; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(25ms);
    }
    return cond();
  }
  // The host names of every ingress rule the account holds.
  std::vector<std::string> Ingress() {
    std::vector<std::string> out;
    const Json configs = State()["configs"];
    for (const auto& [tunnel, c] : configs.items())
      for (const auto& rule : c["ingress"])
        if (rule.contains("hostname")) out.push_back(rule["hostname"]);
    return out;
  }
  bool InIngress(const std::string& name) {
    auto in = Ingress();
    return std::find(in.begin(), in.end(), name) != in.end();
  }
  size_t RecordsFor(const std::string& name) {
    size_t n = 0;
    const Json st = State();
    for (const auto& r : st["records"]["z1"])
      if (r["name"] == name) ++n;
    return n;
  }

  std::unique_ptr<::qv::testing::CloudflarePeer> peer;
  std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>();
  std::string said;  // every answer and output the owner saw
};

TEST_F(CloudflareDoorTest, AnOwnDomainGoesLiveServesVisitorsAndComesOffAgain) {
  Start();
  EXPECT_EQ(Door()["state"], "signed-out");

  auto [connected, cs] = Client({"cloudflare", "connect"}, std::string(kToken) + "\n");
  ASSERT_EQ(cs, 0) << connected;
  EXPECT_NE(connected.find("Cloudflare is connected."), std::string::npos) << connected;
  EXPECT_EQ(Door()["state"], "ready");
  {
    auto stored = d->keys().Values("host", "private");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->at("CF_API_TOKEN"), kToken);
  }

  auto [saved, ss] = Client({"domain", "Shop.Test", "shop"});
  ASSERT_EQ(ss, 0) << saved;
  EXPECT_NE(saved.find("Putting shop on shop.test."), std::string::npos) << saved;
  ASSERT_TRUE(Eventually([&] { return Domain("shop.test").value("route_state", "") == "live"; }))
      << Domain("shop.test").dump();
  EXPECT_EQ(Domain("shop.test")["address"], "https://shop.test");
  auto [listed, ls] = Client({"domain", "list", "shop"});
  EXPECT_EQ(ls, 0);
  EXPECT_NE(listed.find("shop.test is live at https://shop.test"), std::string::npos) << listed;
  auto view = Call(Sock(), "GET", std::string("/v1/projects/") + kShop);
  EXPECT_EQ(view.body["address"], "https://shop.test") << view.body.dump();
  ASSERT_EQ(RecordsFor("shop.test"), 1u) << State().dump();

  // A visitor the connector hands to the app's held port reaches the app
  // through the proxy; the tunnel's ingress names that port.
  fixture::TinyApp app("hello from shop");
  d->SetUpstream(kShop, app.Addr());
  int port = 0;
  d->serving().front.With([&](front::Front& f) {
    auto p = f.CloudflaredHold(kShop, 0);
    if (p) port = *p;
  });
  ASSERT_NE(port, 0);
  EXPECT_NE(State()["configs"].dump().find("127.0.0.1:" + std::to_string(port)), std::string::npos)
      << State()["configs"].dump();
  base::Command curl;
  curl.argv = {"curl", "-sS", "--max-time", "20", "-H", "Host: shop.test", "http://127.0.0.1:" + std::to_string(port) + "/"};
  curl.out = base::Output::Capture(1 << 16);
  curl.err = base::Output::Capture(1 << 16);
  auto got = curl.Run(base::Context::Background());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->out, "hello from shop") << got->err;

  // Taken off: its record leaves the account and the app keeps no domain.
  auto [removed, rs] = Client({"domain", "remove", "--yes", "shop", "shop.test"});
  EXPECT_EQ(rs, 0) << removed;
  EXPECT_EQ(RecordsFor("shop.test"), 0u) << State().dump();
  EXPECT_TRUE(Domain("shop.test").is_null());
  // Again: nothing of it is left anywhere, so nothing changes.
  auto again = Call(Sock(), "DELETE", std::string("/v1/projects/") + kShop + "/domains/shop.test");
  EXPECT_EQ(again.body.value("id", ""), "QV-DOMAIN-019") << again.body.dump();

  // Back on, then disconnected: the domain waits for a door again.
  ASSERT_EQ(Client({"domain", "shop.test", "shop"}).second, 0);
  ASSERT_TRUE(Eventually([&] { return Domain("shop.test").value("route_state", "") == "live"; }));
  auto [gone, gs] = Client({"cloudflare", "disconnect"});
  ASSERT_EQ(gs, 0) << gone;
  EXPECT_EQ(Door()["state"], "signed-out");
  auto rec = d->apps().Get(kShop);
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->domains.size(), 1u);
  EXPECT_EQ(rec->domains[0].route_state, "waiting");
  EXPECT_EQ(rec->domains[0].frontdoor, "");
  auto [waiting, ws] = Client({"domain", "list", "shop"});
  EXPECT_NE(waiting.find("shop.test is saved. Connect Cloudflare to put it online"), std::string::npos) << waiting;
  {
    auto stored = d->keys().Values("host", "private");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->count("CF_API_TOKEN"), 0u);
  }
  EXPECT_NE(::access((cfg.data_root + "/frontdoor/cloudflare/state.json").c_str(), F_OK), 0);
  // The DNS record stays in the owner's account.
  EXPECT_EQ(RecordsFor("shop.test"), 1u);

  // The token went to the connector as a tunnel token only, and never into
  // the log or anything the owner was shown.
  {
    std::lock_guard lk(connector->mu);
    ASSERT_FALSE(connector->tokens.empty());
    for (const auto& t : connector->tokens) EXPECT_NE(t, kToken);
  }
  for (const auto& l : log.Lines()) EXPECT_EQ(l.find(kToken), std::string::npos) << l;
  EXPECT_EQ(said.find(kToken), std::string::npos);
}

TEST_F(CloudflareDoorTest, AStoredTokenThatCloudflareRefusesAtStartIsNotTriedAgain) {
  Start();
  ASSERT_EQ(Client({"domain", "shop.test", "shop"}).second, 0);
  ASSERT_EQ(Client({"cloudflare", "connect"}, std::string(kToken) + "\n").second, 0);
  ASSERT_TRUE(Eventually([&] { return Domain("shop.test").value("route_state", "") == "live"; }));
  ASSERT_TRUE(IsOk(d->Close()));
  d.reset();

  Seed({{"tokens", {{kToken, "revoked"}}}});
  Start();
  ASSERT_TRUE(Eventually([&] { return Door().value("state", "") == "error"; })) << Door().dump();
  EXPECT_EQ(Door()["error"]["id"], "QV-FRONTDOOR-005");
  EXPECT_TRUE(log.Contains("qvd: front door cloudflare: QV-FRONTDOOR-005"));
  // The stored live name shows as connecting, with the door's error.
  auto shown = Domain("shop.test");
  EXPECT_EQ(shown["route_state"], "connecting") << shown.dump();
  EXPECT_EQ(shown["error"]["id"], "QV-FRONTDOOR-005");
  // Many pauses on, no new attempt reached Cloudflare.
  const size_t seen = Requests();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Requests(), seen);
  for (const auto& l : log.Lines()) EXPECT_EQ(l.find(kToken), std::string::npos) << l;
  EXPECT_EQ(said.find(kToken), std::string::npos);
}

// The daemon's own front runs the connector program itself: when it can't
// have the program, `cloudflare connect` says why, and no tunnel is made in
// the owner's account for nothing to serve.
TEST_F(CloudflareDoorTest, AConnectorThatCantBeHadMakesNoTunnelAndSaysWhy) {
  struct Case {
    const char* what;
    std::string arch;
    const char* id;
    const char* says;
  };
  const Case cases[] = {
      {"the download fails", "amd64", "QV-FRONTDOOR-034", "couldn't get Cloudflare's connector program"},
      {"no release is pinned for the CPU", "riscv64", "QV-FRONTDOOR-035", "for this computer's CPU type"},
  };
  connector.reset();  // the program, fetched by the front
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto hooks = more_hooks;
    more_hooks = [hooks, arch = c.arch](Hooks& h) {
      hooks(h);
      // Nothing listens on port 1 of loopback.
      h.cloudflare_download.base = "https://127.0.0.1:1";
      h.cloudflare_download.arch = arch;
    };
    Start();
    auto [out, status] = Client({"cloudflare", "connect"}, std::string(kToken) + "\n");
    EXPECT_NE(status, 0) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_NE(out.find("Nothing was made in your Cloudflare account"), std::string::npos) << out;
    auto a = Call(Sock(), "PUT", "/v1/frontdoor/cloudflare/key", Json{{"token", kToken}}.dump());
    EXPECT_EQ(a.body.value("id", ""), c.id) << a.body.dump();
    for (const auto& r : Json::parse(peer->Control("GET", "requests")))
      EXPECT_EQ(r["path"].get<std::string>().find("cfd_tunnel"), std::string::npos) << r.dump();
    EXPECT_TRUE(State()["tunnels"].empty()) << State().dump();
    EXPECT_NE(Door()["state"], "ready");
    ASSERT_TRUE(IsOk(d->Close()));
    d.reset();
    more_hooks = hooks;
  }
}

TEST_F(CloudflareDoorTest, SavingANameWithoutATokenKeepsItWaitingForADoor) {
  Project other = App("cccccccccccc", "other");
  DomainConf taken;
  taken.name = "taken.example";
  taken.main = true;
  taken.route_state = "waiting";
  other.domains.push_back(taken);
  WriteRecord(other);
  Start();
  const std::string path = std::string("/v1/projects/") + kShop + "/domain";
  auto first = Call(Sock(), "PUT", path, R"({"name":"Blog.Example.COM."})");
  ASSERT_EQ(first.status, 200) << first.body.dump();
  EXPECT_EQ(first.body["name"], "blog.example.com");
  EXPECT_EQ(first.body["route_state"], "waiting");
  ASSERT_EQ(Call(Sock(), "PUT", path, R"({"name":"www.example.com"})").status, 200);
  // Saving a name the app has changes nothing.
  EXPECT_EQ(Call(Sock(), "PUT", path, R"({"name":"blog.example.com"})").body["route_state"], "waiting");
  auto rec = d->apps().Get(kShop);
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->domains.size(), 2u);
  EXPECT_TRUE(rec->domains[0].main);
  EXPECT_FALSE(rec->domains[1].main);
  EXPECT_EQ(rec->domains[0].frontdoor, "");

  struct Case {
    const char* body;
    const char* id;
    const char* evidence;
  };
  for (const Case& c : {Case{R"({"name":"https://shop.test/x"})", "QV-DOMAIN-008", nullptr},
                        Case{R"({"name":"taken.example"})", "QV-DOMAIN-009", "used by other"}}) {
    auto a = Call(Sock(), "PUT", path, c.body);
    EXPECT_EQ(a.body.value("id", ""), c.id) << c.body << " " << a.body.dump();
    if (c.evidence) {
      EXPECT_NE(a.body.dump().find(c.evidence), std::string::npos) << a.body.dump();
    }
  }
  EXPECT_EQ(d->apps().Get(kShop)->domains.size(), 2u);
  // Nothing was asked of Cloudflare without a token.
  EXPECT_EQ(Requests(), 0u);
}

// The view tells whether the proxy holds a certificate for each name: the
// store's own answer, on a name of the Cloudflare door as on any other.
TEST_F(CloudflareDoorTest, TheDomainViewSaysWhetherTheProxyHoldsACertificate) {
  Project p = App(kShop, "shop");
  for (const char* name : {"shop.test", "blog.shop.test"}) {
    DomainConf dc;
    dc.name = name;
    dc.main = dc.name == "shop.test";
    dc.frontdoor = "cloudflare";
    dc.route_state = "connecting";
    p.domains.push_back(dc);
  }
  WriteRecord(p);
  const auto pair = ::qv::testing::MakeSelfSigned("shop.test", "DNS:shop.test,DNS:www.shop.test");
  dir.Write(std::string("data/projects/") + kShop + "/certs/shop.test.crt", pair.cert_pem, 0600);
  dir.Write(std::string("data/projects/") + kShop + "/certs/shop.test.key", pair.key_pem, 0600);
  Start();
  EXPECT_EQ(Domain("shop.test").value("cert", false), true) << Domain("shop.test").dump();
  EXPECT_EQ(Domain("blog.shop.test").value("cert", true), false) << Domain("blog.shop.test").dump();
  // Cloudflare is not connected here, so nothing was asked of it.
  EXPECT_EQ(Requests(), 0u);
}

// Taking the app offline takes its name off the tunnel but leaves its
// record; online brings it back on the same record; deleting the app
// deletes the record and its route from the account.
TEST_F(CloudflareDoorTest, OfflineOnlineAndDeleteFollowTheApp) {
  Start();
  ASSERT_EQ(Client({"cloudflare", "connect"}, std::string(kToken) + "\n").second, 0);
  ASSERT_EQ(Client({"domain", "shop.test", "shop"}).second, 0);
  ASSERT_TRUE(Eventually([&] { return Domain("shop.test").value("route_state", "") == "live"; }))
      << Domain("shop.test").dump();
  ASSERT_TRUE(InIngress("shop.test")) << State()["configs"].dump();
  const Json record = State()["records"]["z1"];
  ASSERT_EQ(record.size(), 1u);
  const std::string app_path = std::string("/v1/projects/") + kShop;

  auto off = Call(Sock(), "POST", app_path + "/offline");
  ASSERT_EQ(off.status, 200) << off.body.dump();
  EXPECT_EQ(Domain("shop.test")["route_state"], "offline") << Domain("shop.test").dump();
  EXPECT_FALSE(Domain("shop.test").contains("address"));
  EXPECT_FALSE(InIngress("shop.test")) << State()["configs"].dump();
  EXPECT_EQ(d->apps().Get(kShop)->domains[0].route_state, "connecting");
  EXPECT_EQ(State()["records"]["z1"], record) << "an offline app keeps its record";
  // Nothing brings it back while it is offline.
  DoorOf<CloudflareDoor>(*d)->KickApp(kShop);
  cloudflare::Door& door = DoorOf<CloudflareDoor>(*d)->door();
  door.WaitWorker(kShop);
  EXPECT_FALSE(InIngress("shop.test"));

  auto on = Call(Sock(), "POST", app_path + "/online");
  ASSERT_EQ(on.status, 200) << on.body.dump();
  ASSERT_TRUE(Eventually([&] { return Domain("shop.test").value("route_state", "") == "live"; }))
      << Domain("shop.test").dump();
  EXPECT_EQ(Domain("shop.test")["address"], "https://shop.test");
  EXPECT_TRUE(InIngress("shop.test")) << State()["configs"].dump();
  EXPECT_EQ(State()["records"]["z1"], record) << "the same record serves it again";

  auto gone = Call(Sock(), "DELETE", app_path);
  ASSERT_LT(gone.status, 300) << gone.body.dump();
  EXPECT_EQ(RecordsFor("shop.test"), 0u) << State().dump();
  EXPECT_FALSE(InIngress("shop.test")) << State()["configs"].dump();
  const std::string kept = dir.Read("data/frontdoor/cloudflare/state.json");
  EXPECT_EQ(kept.find(kShop), std::string::npos) << kept;
}

// A removal while the door with a stored token is still opening takes the
// name off the app but can't delete its record yet; the same removal once
// the door is open finds the record it still owns and deletes it.
TEST_F(CloudflareDoorTest, ARemovalWhileTheDoorOpensIsFinishedByTheNextOne) {
  Start();
  ASSERT_EQ(Client({"cloudflare", "connect"}, std::string(kToken) + "\n").second, 0);
  ASSERT_EQ(Client({"domain", "shop.test", "shop"}).second, 0);
  ASSERT_TRUE(Eventually([&] { return Domain("shop.test").value("route_state", "") == "live"; }));
  ASSERT_TRUE(IsOk(d->Close()));
  d.reset();

  // Cloudflare fails the tunnel's calls at the next start, so the door
  // keeps trying.
  ASSERT_FALSE(peer->Control("POST", "fail", R"({"path":"/accounts","status":503,"count":1000000})").empty());
  Start();
  ASSERT_TRUE(Eventually([&] { return Door().value("state", "") == "error"; })) << Door().dump();
  const std::string path = std::string("/v1/projects/") + kShop + "/domains/shop.test";
  auto early = Call(Sock(), "DELETE", path);
  EXPECT_EQ(early.status, 422) << early.body.dump();
  EXPECT_EQ(early.body.value("id", ""), "QV-DOMAIN-020") << early.body.dump();
  EXPECT_NE(early.body.dump().find("Cloudflare is still starting on this computer"), std::string::npos)
      << early.body.dump();
  EXPECT_TRUE(d->apps().Get(kShop)->domains.empty());
  EXPECT_EQ(RecordsFor("shop.test"), 1u);
  EXPECT_TRUE(log.Contains(std::string("qvd: ") + kShop + ": domain shop.test off, its record not deleted yet"));

  ASSERT_FALSE(peer->Control("DELETE", "fail").empty());
  ASSERT_TRUE(Eventually([&] { return Door().value("state", "") == "ready"; })) << Door().dump();
  auto finished = Call(Sock(), "DELETE", path);
  EXPECT_EQ(finished.status, 200) << finished.body.dump();
  EXPECT_EQ(RecordsFor("shop.test"), 0u) << State().dump();
  EXPECT_FALSE(InIngress("shop.test")) << State()["configs"].dump();
  // Nothing is left to finish.
  auto again = Call(Sock(), "DELETE", path);
  EXPECT_EQ(again.body.value("id", ""), "QV-DOMAIN-019") << again.body.dump();
}

// A replaced machine's dead tunnel still has the app's name: the worker
// finds a clash, and the owner moves the name here in one step.
TEST_F(CloudflareDoorTest, ANameOnADeadTunnelMovesHereThroughTheRoutes) {
  const std::string old_id = "7c1e0b7a-0000-4000-8000-0000000000aa";
  Seed({{"tunnels", Json::array({{{"id", old_id}, {"name", "quorvane-0ld000"}, {"status", "down"},
                                  {"connections", Json::array()}, {"account", "acc1"}}})},
        {"records", {{"z1", Json::array({{{"id", "r1"}, {"type", "CNAME"}, {"name", "shop.test"},
                                          {"content", old_id + ".cfargotunnel.com"}, {"proxied", true}}})}}}});
  Start();
  auto none = Call(Sock(), "POST", "/v1/domains/move", R"({"tunnel":"quorvane-0ld000"})");
  EXPECT_EQ(none.body.value("id", ""), "QV-DOMAIN-017") << none.body.dump();
  ASSERT_EQ(Client({"cloudflare", "connect"}, std::string(kToken) + "\n").second, 0);
  ASSERT_EQ(Client({"domain", "shop.test", "shop"}).second, 0);
  ASSERT_TRUE(Eventually([&] { return Domain("shop.test").value("route_state", "") == "clash"; }))
      << Domain("shop.test").dump();

  auto missing = Call(Sock(), "POST", "/v1/domains/move", R"({"tunnel":"no-such-tunnel"})");
  EXPECT_EQ(missing.body.value("id", ""), "QV-DOMAIN-016") << missing.body.dump();
  auto listed = Call(Sock(), "POST", "/v1/domains/move", R"({"tunnel":"quorvane-0ld000"})");
  ASSERT_EQ(listed.status, 200) << listed.body.dump();
  EXPECT_EQ(listed.body["names"], Json::parse(R"([{"name":"shop.test","app":"shop"}])")) << listed.body.dump();
  // The owner may name the paired machine the tunnel belonged to; its
  // tunnel is the one named for that machine's host id.
  PairedMachines* machines = MachinesOf(*d);
  ASSERT_TRUE(machines != nullptr && machines->store() != nullptr);
  pairing::Machine old_den;
  old_den.name = "old-den";
  old_den.host_id = "0ld000" + std::string(26, 'b');
  old_den.address = "https://old-den.example";
  ASSERT_TRUE(IsOk(machines->store()->Put(old_den)));
  auto by_machine = Call(Sock(), "POST", "/v1/domains/move", R"({"tunnel":"old-den"})");
  ASSERT_EQ(by_machine.status, 200) << by_machine.body.dump();
  EXPECT_EQ(by_machine.body["names"], listed.body["names"]) << by_machine.body.dump();
  const std::string move = listed.body.value("move", "");
  ASSERT_EQ(move.size(), 32u);
  auto moved = Call(Sock(), "POST", "/v1/domains/move/" + move);
  ASSERT_EQ(moved.status, 200) << moved.body.dump();
  EXPECT_EQ(moved.body["moved"], Json::parse(R"([{"name":"shop.test","app":"shop"}])"));
  ASSERT_TRUE(Eventually([&] { return Domain("shop.test").value("route_state", "") == "live"; }))
      << Domain("shop.test").dump();
  const Json after = State();
  for (const auto& r : after["records"]["z1"])
    EXPECT_EQ(r["content"].get<std::string>().find(old_id), std::string::npos) << r.dump();
  // The move is spent.
  EXPECT_EQ(Call(Sock(), "POST", "/v1/domains/move/" + move).status, 404);
}

// The shop with its Tailscale address switched off, since its own names
// serve it, on a daemon whose Tailscale door signs in to a scripted
// tailnet.
class CloudflareAndTailnetTest : public CloudflareDoorTest {
 protected:
  void SetUp() override {
    CloudflareDoorTest::SetUp();
    if (IsSkipped()) return;
    Project p = App(kShop, "shop");
    p.frontdoor.tailscale = "on";
    p.frontdoor.tailscale_address_off = true;
    WriteRecord(p);
    more_hooks = [this, cf = more_hooks](Hooks& h) {
      cf(h);
      h.nodes = net;
    };
  }
  std::vector<api::Event> Events(const std::string& type) {
    std::vector<api::Event> out;
    for (api::Event& e : d->events().Since(0).events)
      if (e.type == type) out.push_back(e);
    return out;
  }
  void SignIn() {
    auto setup = Call(Sock(), "POST", "/v1/frontdoor/tailscale/setup");
    ASSERT_EQ(setup.status, 202) << setup.body.dump();
    ASSERT_TRUE(Eventually([&] { return !net->Made().empty() && !Events("frontdoor_action").empty(); }));
    net->Send(net->Made()[0].hostname, {"running", "", true, true, {}});
    ASSERT_TRUE(Eventually([&] { return !Events("frontdoor_ready").empty(); }));
  }
  std::string TailnetState() {
    std::string state;
    d->serving().front.With([&](front::Front& f) { state = f.TailscaleStatus(kShop).state; });
    return state;
  }
  std::shared_ptr<tailscale::TestTailnet> net = std::make_shared<tailscale::TestTailnet>();
};

// Removing one of two live names leaves the Tailscale address off; removing
// the last gives the address back and answers once the app is online there.
TEST_F(CloudflareAndTailnetTest, TheLastLiveNameGivesTheTailscaleAddressBack) {
  Start();
  SignIn();
  ASSERT_EQ(Client({"cloudflare", "connect"}, std::string(kToken) + "\n").second, 0);
  ASSERT_EQ(Client({"domain", "shop.test", "shop"}).second, 0);
  ASSERT_EQ(Client({"domain", "www.shop.test", "shop"}).second, 0);
  ASSERT_TRUE(Eventually([&] {
    return Domain("shop.test").value("route_state", "") == "live" &&
           Domain("www.shop.test").value("route_state", "") == "live";
  })) << Domain("shop.test").dump() << Domain("www.shop.test").dump();
  EXPECT_NE(TailnetState(), "online");

  const std::string path = std::string("/v1/projects/") + kShop + "/domains/";
  auto one = Call(Sock(), "DELETE", path + "www.shop.test");
  ASSERT_EQ(one.status, 200) << one.body.dump();
  EXPECT_TRUE(d->apps().Get(kShop)->frontdoor.tailscale_address_off);
  EXPECT_NE(TailnetState(), "online");
  EXPECT_EQ(RecordsFor("www.shop.test"), 0u);
  // The other name's worker ran again and keeps it live on the tunnel.
  DoorOf<CloudflareDoor>(*d)->door().WaitWorker(kShop);
  EXPECT_EQ(Domain("shop.test")["route_state"], "live");
  EXPECT_EQ(Ingress(), std::vector<std::string>{"shop.test"});

  const auto began = std::chrono::steady_clock::now();
  auto last = Call(Sock(), "DELETE", path + "shop.test");
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_EQ(last.status, 200) << last.body.dump();
  EXPECT_LT(took, 40s);
  EXPECT_FALSE(d->apps().Get(kShop)->frontdoor.tailscale_address_off);
  // The answer came once the app was online on the tailnet.
  EXPECT_EQ(TailnetState(), "online");
  EXPECT_EQ(last.body.value("address", ""), "https://" + net->Domain(net->Made()[0].hostname)) << last.body.dump();
  EXPECT_EQ(RecordsFor("shop.test"), 0u);
  EXPECT_TRUE(Ingress().empty()) << State()["configs"].dump();
}

// The owner's switch: on puts the app back on the tailnet; off is refused
// while the app has no live own domain and, once it has, takes the app off
// the tailnet; a second off changes nothing.
TEST_F(CloudflareAndTailnetTest, TheOwnersSwitchKeepsOnePublicAddress) {
  Start();
  SignIn();
  auto on = Client({"tailscale", "on", "shop"});
  ASSERT_EQ(on.second, 0) << on.first;
  EXPECT_NE(on.first.find("Tailscale address is on again"), std::string::npos) << on.first;
  EXPECT_FALSE(d->apps().Get(kShop)->frontdoor.tailscale_address_off);
  ASSERT_TRUE(Eventually([&] { return TailnetState() == "online"; })) << TailnetState();

  auto refused = Client({"tailscale", "off", "shop"});
  EXPECT_EQ(refused.second, 1) << refused.first;
  EXPECT_NE(refused.first.find("own domain isn't live yet"), std::string::npos) << refused.first;
  EXPECT_FALSE(d->apps().Get(kShop)->frontdoor.tailscale_address_off);
  EXPECT_EQ(TailnetState(), "online");

  ASSERT_EQ(Client({"cloudflare", "connect"}, std::string(kToken) + "\n").second, 0);
  ASSERT_EQ(Client({"domain", "shop.test", "shop"}).second, 0);
  ASSERT_TRUE(Eventually([&] { return Domain("shop.test").value("route_state", "") == "live"; }))
      << Domain("shop.test").dump();
  for (int i = 0; i < 2; i++) {
    auto off = Client({"tailscale", "off", "shop"});
    ASSERT_EQ(off.second, 0) << off.first;
    EXPECT_NE(off.first.find("Tailscale address is off"), std::string::npos) << off.first;
    EXPECT_TRUE(d->apps().Get(kShop)->frontdoor.tailscale_address_off);
    EXPECT_NE(TailnetState(), "online");
  }
  EXPECT_EQ(Call(Sock(), "PUT", "/v1/projects/nosuchapp00/tailscale", R"({"on":true})").status, 404);
}

// ---- two paired daemons on one Cloudflare account -----------------------------

constexpr const char* kAlphaShop = "a1a1a1a1a1a1";
constexpr const char* kBetaShop = "b2b2b2b2b2b2";

// alpha served shop.test and is replaced by beta, its paired machine, with
// an app of the same name. Both daemons run their own doors against one
// fake Cloudflare account.
class CloudflareMoveDaemons : public paired::PairedDaemons {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/python3", X_OK) != 0 || !fixture::HaveCurl()) GTEST_SKIP() << "needs python3 and curl";
    peer = std::make_unique<::qv::testing::CloudflarePeer>(QV_CLOUDFLARE_PEER_SCRIPT, peer_dir.path());
    ASSERT_NE(peer->Port(), 0) << "the fake API didn't start";
    Seed({{"tokens", {{kToken, "active"}}},
          {"accounts", Json::array({{{"id", "acc1"}, {"name", "Mine"}}})},
          {"zones", Json::array({{{"id", "z1"},
                                  {"name", "shop.test"},
                                  {"status", "active"},
                                  {"name_servers", {"a.ns", "b.ns"}},
                                  {"account", {{"id", "acc1"}}}}})}});
    PairedDaemons::SetUp();
  }
  void Configure(paired::Machine& m, Hooks& h) override {
    m.own_doors = true;
    h.cloudflare_api = peer->Base();
    h.cloudflare_ca = peer->CA();
    h.cloudflare_probe = [](const base::Context&, const std::string&) { return base::Ok(); };
    h.cloudflare_poll = 50ms;
    h.cloudflare_runner = connector;
    // Each machine has its shop with a live release; a restart keeps what
    // the daemon made of it.
    const std::string app = m.cfg.data_root + "/projects/" + ShopOf(m);
    if (::access((app + "/project.json").c_str(), F_OK) == 0) return;
    Project p;
    p.id = ShopOf(m);
    p.name = p.slug = "shop";
    p.source.kind = "folder";
    p.source.path = "/srv/shop";
    p.source.owner_recorded = true;
    p.kind = "static";
    p.visibility = "public";
    ASSERT_TRUE(base::MkdirAll(app + "/releases/1-ab", 0755));
    ASSERT_TRUE(base::WriteFileAtomic(app + "/project.json", EncodeProject(p), 0644));
    ASSERT_EQ(::symlink("releases/1-ab", (app + "/current").c_str()), 0);
  }

  static std::string ShopOf(const paired::Machine& m) { return m.name == "alpha" ? kAlphaShop : kBetaShop; }
  void Seed(const Json& j) { ASSERT_FALSE(peer->Control("POST", "seed", j.dump()).empty()); }
  Json State() { return Json::parse(peer->Control("GET", "state")); }
  fixture::Answer Root(paired::Machine& m, const std::string& method, const std::string& path,
                       const std::string& body = "") {
    return fixture::Call(m.sock(), method, path, body);
  }
  void Connect(paired::Machine& m) {
    auto a = Root(m, "PUT", "/v1/frontdoor/cloudflare/key", Json{{"token", kToken}}.dump());
    ASSERT_EQ(a.status, 200) << m.name << ": " << a.body.dump();
  }
  void SaveShop(paired::Machine& m) {
    auto a = Root(m, "PUT", "/v1/projects/" + ShopOf(m) + "/domain", R"({"name":"shop.test"})");
    ASSERT_EQ(a.status, 200) << m.name << ": " << a.body.dump();
  }
  Json Shown(paired::Machine& m) {
    auto a = Root(m, "GET", "/v1/projects/" + ShopOf(m) + "/domains");
    for (const auto& e : a.body["domains"])
      if (e["name"] == "shop.test") return e;
    return {};
  }
  bool Becomes(paired::Machine& m, const std::string& state) {
    for (int i = 0; i < 400; ++i) {
      if (Shown(m).value("route_state", "") == state) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }
  // The id of m's tunnel, found by the name m gives it.
  std::string TunnelOf(paired::Machine& m) {
    auto host = m.d->parts().machine->HostID();
    EXPECT_TRUE(host);
    if (!host) return "";
    const Json st = State();
    for (const auto& t : st["tunnels"])
      if (t["name"] == cloudflare::TunnelNameFor(*host)) return t["id"];
    ADD_FAILURE() << "no tunnel of " << m.name << " in " << State()["tunnels"].dump();
    return "";
  }
  // What shop.test's records point at, in the account.
  std::vector<std::string> ShopRecords() {
    std::vector<std::string> out;
    const Json st = State();
    for (const auto& r : st["records"]["z1"])
      if (r["name"] == "shop.test") out.push_back(r["content"]);
    return out;
  }
  std::vector<std::string> IngressOf(const std::string& tunnel) {
    std::vector<std::string> out;
    const Json configs = State()["configs"];
    if (!configs.contains(tunnel)) return out;
    for (const auto& rule : configs[tunnel]["ingress"])
      if (rule.contains("hostname")) out.push_back(rule["hostname"]);
    return out;
  }
  // A connector reaching Cloudflare for the tunnel, or none.
  void SetConnected(const std::string& tunnel, bool on) {
    Json tunnels = State()["tunnels"];
    for (auto& t : tunnels)
      if (t["id"] == tunnel) {
        t["connections"] = on ? Json::array({{{"colo_name", "ams01"}}}) : Json::array();
        t["status"] = on ? "healthy" : "down";
      }
    Seed({{"tunnels", tunnels}});
  }

  ::qv::testing::TempDir peer_dir{"qv-cf-peer"};
  std::unique_ptr<::qv::testing::CloudflarePeer> peer;
  std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>();
};

TEST_F(CloudflareMoveDaemons, AReplacedMachinesNameMovesToItsPairsTunnel) {
  ASSERT_EQ(Pair().status, 200);
  Connect(a);
  SaveShop(a);
  ASSERT_TRUE(Becomes(a, "live")) << Shown(a).dump();
  const std::string alpha = TunnelOf(a);
  ASSERT_FALSE(alpha.empty());
  ASSERT_EQ(ShopRecords(), std::vector<std::string>{alpha + ".cfargotunnel.com"});
  SetConnected(alpha, true);

  // beta is given the same name while alpha still serves it: alpha's
  // record is in the way, and nothing moves off a connected tunnel.
  Connect(b);
  SaveShop(b);
  ASSERT_TRUE(Becomes(b, "clash")) << Shown(b).dump();
  EXPECT_EQ(Shown(b)["error"]["id"], "QV-DOMAIN-003");
  EXPECT_EQ(Shown(b).dump().find("--tunnel"), std::string::npos) << Shown(b).dump();
  auto busy = Root(b, "POST", "/v1/domains/move", R"({"tunnel":"alpha"})");
  EXPECT_EQ(busy.body.value("id", ""), "QV-DOMAIN-015") << busy.body.dump();
  EXPECT_EQ(ShopRecords(), std::vector<std::string>{alpha + ".cfargotunnel.com"});

  // alpha is replaced: its daemon is gone and its connector with it.
  a.door.reset();
  ASSERT_TRUE(IsOk(a.d->Close()));
  a.d.reset();
  SetConnected(alpha, false);
  // The clash found again names alpha's dead tunnel and the move from it.
  SaveShop(b);
  std::string hint;
  for (int i = 0; i < 400 && hint.find("--tunnel quorvane-") == std::string::npos; ++i) {
    std::this_thread::sleep_for(25ms);
    hint = Shown(b).dump();
  }
  EXPECT_NE(hint.find("quorvane domain approve --tunnel quorvane-"), std::string::npos) << hint;

  // The owner names the paired machine; its tunnel's names are listed and
  // nothing changes until the listing is applied.
  auto listed = Root(b, "POST", "/v1/domains/move", R"({"tunnel":"alpha"})");
  ASSERT_EQ(listed.status, 200) << listed.body.dump();
  EXPECT_EQ(listed.body["tunnel"], "alpha");
  EXPECT_EQ(listed.body["names"], Json::parse(R"([{"name":"shop.test","app":"shop"}])")) << listed.body.dump();
  EXPECT_EQ(ShopRecords(), std::vector<std::string>{alpha + ".cfargotunnel.com"});
  const std::string move = listed.body.value("move", "");
  ASSERT_EQ(move.size(), 32u) << listed.body.dump();
  auto moved = Root(b, "POST", "/v1/domains/move/" + move);
  ASSERT_EQ(moved.status, 200) << moved.body.dump();
  EXPECT_EQ(moved.body["moved"], Json::parse(R"([{"name":"shop.test","app":"shop"}])"));

  // The name is live on beta: its one record points at beta's tunnel,
  // whose ingress sends it to the port beta holds for its shop, and a
  // visitor there reaches beta's app.
  ASSERT_TRUE(Becomes(b, "live")) << Shown(b).dump();
  EXPECT_EQ(Shown(b)["address"], "https://shop.test");
  const std::string beta = TunnelOf(b);
  ASSERT_FALSE(beta.empty());
  EXPECT_EQ(ShopRecords(), std::vector<std::string>{beta + ".cfargotunnel.com"});
  EXPECT_EQ(IngressOf(beta), std::vector<std::string>{"shop.test"});
  fixture::TinyApp app("hello from beta");
  b.d->SetUpstream(kBetaShop, app.Addr());
  int port = 0;
  b.d->serving().front.With([&](front::Front& f) {
    auto p = f.CloudflaredHold(kBetaShop, 0);
    if (p) port = *p;
  });
  ASSERT_NE(port, 0);
  EXPECT_NE(State()["configs"][beta].dump().find("127.0.0.1:" + std::to_string(port)), std::string::npos);
  base::Command curl;
  curl.argv = {"curl", "-sS", "--max-time", "20", "-H", "Host: shop.test", "http://127.0.0.1:" + std::to_string(port) + "/"};
  curl.out = base::Output::Capture(1 << 16);
  curl.err = base::Output::Capture(1 << 16);
  auto got = curl.Run(base::Context::Background());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->out, "hello from beta") << got->err;
  SetConnected(beta, true);

  // alpha comes back on its old disk: it no longer routes the name. Its
  // record was replaced, so beta's is in its way, and its own removal of
  // the name leaves beta's record and route alone.
  Restart(a);
  ASSERT_TRUE(Becomes(a, "clash")) << Shown(a).dump();
  EXPECT_EQ(ShopRecords(), std::vector<std::string>{beta + ".cfargotunnel.com"});
  auto back = Root(a, "POST", "/v1/domains/move", R"({"tunnel":"beta"})");
  EXPECT_EQ(back.body.value("id", ""), "QV-DOMAIN-015") << back.body.dump();
  auto off_alpha = Root(a, "DELETE", std::string("/v1/projects/") + kAlphaShop + "/domains/shop.test");
  ASSERT_EQ(off_alpha.status, 200) << off_alpha.body.dump();
  EXPECT_EQ(ShopRecords(), std::vector<std::string>{beta + ".cfargotunnel.com"});
  EXPECT_TRUE(IngressOf(alpha).empty()) << State()["configs"][alpha].dump();
  EXPECT_EQ(Shown(b)["route_state"], "live");

  // Removed on beta: its record and its route leave the account.
  auto off_beta = Root(b, "DELETE", std::string("/v1/projects/") + kBetaShop + "/domains/shop.test");
  ASSERT_EQ(off_beta.status, 200) << off_beta.body.dump();
  EXPECT_TRUE(ShopRecords().empty()) << State()["records"].dump();
  EXPECT_TRUE(IngressOf(beta).empty()) << State()["configs"][beta].dump();
  EXPECT_TRUE(Shown(b).is_null());
  for (const auto& l : log.Messages()) EXPECT_EQ(l.find(kToken), std::string::npos) << l;
}

}  // namespace
}  // namespace qv::daemon
