// The Cloudflare door in the daemon, against the fake Cloudflare API and a
// connector runner of the test's: connecting with the owner's token, an own
// domain going live and reached through the connector's held port, taking it
// off again, disconnecting, and a refused token at start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "cmd/qvd/daemon/fixture_test.h"
#include "cmd/qvd/daemon/tiny_app_test.h"
#include "cmd/qvd/daemon/machines.h"
#include "cmd/qvd/daemon/serving.h"
#include "qvd/front/cloudflare.h"
#include "qvd/front/front.h"
#include "qvd/front/listener.h"
#include "qvd/keys/keys.h"
#include "qvd/pairing/store.h"
#include "testing/cloudflare_peer.h"
#include "testing/status.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;
using fixture::Call;
using Json = nlohmann::ordered_json;

// The app's id, used in routes and records; the client commands use its name, shop.
constexpr const char* kShop = "aaaaaaaaaaaa";
// A value easy to search for: the tests look for it in the log and in all output to show that it
// never appears there.
constexpr const char* kToken = "cf-owner-token-5e1b77";

// The connector as the front starts it: nothing is run, the token is kept.
class FakeConnector final : public front::CloudflareRunner {
 public:
  // Never blocked, so the door can always go on to Start.
  bool Blocked() override { return false; }
  base::Status Start(const base::Context&, const std::string& token) override {
    // The daemon may call Start from a thread of its own while the test reads the list, so the
    // reader at the end of the first test takes this lock too.
    std::lock_guard lk(mu);
    tokens.push_back(token);
    return base::Ok();
  }
  void Stop() override {}
  std::mutex mu;
  std::vector<std::string> tokens;
};

// The constructor writes the app's files, SetUp starts the fake API and sets the hooks, and each
// test then calls Start itself, so it can add seeds or records first. The helpers reach the daemon
// through its socket, as an owner would, and the fake API through its control calls.
class CloudflareDoorTest : public fixture::DaemonFixture {
 protected:
  CloudflareDoorTest() {
    // The fixture's doors are dropped so that the daemon builds the real ones, which are what is
    // tested here.
    parts.doors.reset();  // the daemon's own doors
    WriteRecord(App(kShop, "shop"));
    MakeRelease(kShop);
  }
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running. The fake API is a script and the
    // visitor is played by curl, hence the two needs.
    if (::access("/usr/bin/python3", X_OK) != 0 || !fixture::HaveCurl()) GTEST_SKIP() << "needs python3 and curl";
    peer = std::make_unique<::qv::testing::CloudflarePeer>(QV_CLOUDFLARE_PEER_SCRIPT, dir.path());
    ASSERT_NE(peer->Port(), 0) << "the fake API didn't start";
    // One valid token, one account and one active zone, shop.test. Only names in that zone can go
    // live, so the example.com names used further down have no zone here.
    Seed({{"tokens", {{kToken, "active"}}},
          {"accounts", Json::array({{{"id", "acc1"}, {"name", "Mine"}}})},
          {"zones", Json::array({{{"id", "z1"},
                                  {"name", "shop.test"},
                                  {"status", "active"},
                                  {"name_servers", {"a.ns", "b.ns"}},
                                  {"account", {{"id", "acc1"}}}}})}});
    // The addresses are read from the peer when the daemon asks for its hooks, so the peer must be
    // up before Start. A second Start in the same test gets the same peer and connector.
    more_hooks = [this](Hooks& h) {
      h.cloudflare_api = peer->Base();
      h.cloudflare_ca = peer->CA();
      // The probe always succeeds, so going live doesn't depend on a name that real DNS can't
      // find.
      h.cloudflare_probe = [](const base::Context&, const std::string&) { return base::Ok(); };
      // A short poll keeps the waits below brief.
      h.cloudflare_poll = 50ms;
      h.cloudflare_runner = connector;
    };
  }

  // A fatal check inside a helper ends only the helper, so a failed seed marks the test as failed
  // but the caller goes on.
  void Seed(const Json& j) { ASSERT_FALSE(peer->Control("POST", "seed", j.dump()).empty()); }
  Json State() { return Json::parse(peer->Control("GET", "state")); }
  // The number of requests the fake API has recorded so far. Comparing two readings shows whether
  // the daemon asked anything in between.
  size_t Requests() { return Json::parse(peer->Control("GET", "requests")).size(); }
  std::string Sock() const { return cfg.run_dir + "/daemon.sock"; }

  // The client as root against the daemon's socket: its output, both
  // streams, and its status.
  std::pair<std::string, int> Client(std::vector<std::string> args, const std::string& in = "") {
    // Runs the real client program, with QV_SOCKET pointing it at this test's daemon. Standard
    // input is set only when there is something to send, as with the token.
    base::Command c;
    c.argv = {QV_CLIENT_BIN};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "QV_SOCKET=" + Sock()};
    if (!in.empty()) c.in = base::Input::Data(in);
    c.out = base::Output::Capture(1 << 20);
    c.err = base::Output::Capture(1 << 20);
    c.timeout = 120s;
    auto r = c.Run(base::Context::Background());
    if (!r) {
      ADD_FAILURE() << r.error().Message();
      // A client that couldn't be run yields empty text and status 0, which looks like success to
      // the caller; the failure added just before is what fails the test.
      return {};
    }
    // Output is added to what was said earlier, so one search at the end of a test covers every
    // client run.
    said += r->out + r->err;
    return {r->out + r->err, r->exit.code};
  }
  Json Door() {
    auto a = Call(Sock(), "GET", "/v1/frontdoor");
    // The raw answer is kept before it is searched, so a token in any door's entry would be
    // noticed, not only in this one's.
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
    // A name that isn't listed gives a null value, which the removal check relies on. Calling
    // value() on null throws, so use that only for a name that has been saved.
    return {};
  }
  template <class F>
  bool Eventually(F cond) {
    // Up to 400 looks 25 ms apart, so about 10 s plus the time the looks take, then one last look.
    // Needed because the daemon's worker goes on after a command has returned.
    for (int i = 0; i < 400; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(25ms);
    }
    return cond();
  }
  size_t RecordsFor(const std::string& name) {
    size_t n = 0;
    // The state is kept in a local because the loop refers into it; a temporary would be gone
    // before the first pass.
    const Json st = State();
    for (const auto& r : st["records"]["z1"])
      if (r["name"] == name) ++n;
    return n;
  }

  std::unique_ptr<::qv::testing::CloudflarePeer> peer;
  // Shared with the daemon through the hooks, so the tokens can still be read here whatever the
  // daemon does with its own pointer.
  std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>();
  std::string said;  // every answer and output the owner saw
};

TEST_F(CloudflareDoorTest, AnOwnDomainGoesLiveServesVisitorsAndComesOffAgain) {
  Start();
  EXPECT_EQ(Door()["state"], "signed-out");

  // The token goes in on standard input, with a newline as if typed, and so is not among the
  // program's arguments.
  auto [connected, cs] = Client({"cloudflare", "connect"}, std::string(kToken) + "\n");
  ASSERT_EQ(cs, 0) << connected;
  EXPECT_NE(connected.find("Cloudflare is connected."), std::string::npos) << connected;
  EXPECT_EQ(Door()["state"], "ready");
  {
    // The token is kept in the key store under host and private; the same lookup after
    // disconnecting shows that it is gone.
    auto stored = d->keys().Values("host", "private");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->at("CF_API_TOKEN"), kToken);
  }

  // Given as "Shop.Test" and expected as shop.test from here on: the name is stored in lower case.
  auto [saved, ss] = Client({"domain", "Shop.Test", "shop"});
  ASSERT_EQ(ss, 0) << saved;
  EXPECT_NE(saved.find("Putting shop on shop.test."), std::string::npos) << saved;
  // The command only starts the work, so the live state has to be waited for.
  ASSERT_TRUE(Eventually([&] { return Domain("shop.test").value("route_state", "") == "live"; }))
      << Domain("shop.test").dump();
  EXPECT_EQ(Domain("shop.test")["address"], "https://shop.test");
  auto [listed, ls] = Client({"domain", "list", "shop"});
  EXPECT_EQ(ls, 0);
  EXPECT_NE(listed.find("shop.test is live at https://shop.test"), std::string::npos) << listed;
  auto view = Call(Sock(), "GET", std::string("/v1/projects/") + kShop);
  EXPECT_EQ(view.body["address"], "https://shop.test") << view.body.dump();
  // Exactly one record, so the polling worker has not made a second one for the same name.
  ASSERT_EQ(RecordsFor("shop.test"), 1u) << State().dump();

  // A visitor the connector hands to the app's held port reaches the app
  // through the proxy; the tunnel's ingress names that port.
  fixture::TinyApp app("hello from shop");
  // The app itself isn't run in a sandbox; the small test server is set as its upstream.
  d->SetUpstream(kShop, app.Addr());
  int port = 0;
  // The front is reached only inside this call, so the port is copied out to be used afterwards.
  // It stays 0 when no port is held, which the next check catches.
  d->serving().front.With([&](front::Front& f) {
    auto p = f.CloudflaredHold(kShop, 0);
    if (p) port = *p;
  });
  ASSERT_NE(port, 0);
  // The port that was returned must be the one in the tunnel's settings; otherwise a real
  // connector would send visitors elsewhere.
  EXPECT_NE(State()["configs"].dump().find("127.0.0.1:" + std::to_string(port)), std::string::npos)
      << State()["configs"].dump();
  base::Command curl;
  // The request goes to loopback and the Host header alone selects the app, as it would for a
  // visitor handed over by the connector.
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
  // Relies on the null value that Domain gives for a name that isn't listed.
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
  // The app keeps the name, but its record no longer points to a door and its state is back to
  // waiting, so connecting again can put it online.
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
  // The door's own state file is gone as well, so a later start has no old tunnel to pick up from
  // it.
  EXPECT_NE(::access((cfg.data_root + "/frontdoor/cloudflare/state.json").c_str(), F_OK), 0);
  // The DNS record stays in the owner's account.
  EXPECT_EQ(RecordsFor("shop.test"), 1u);

  // The token went to the connector as a tunnel token only, and never into
  // the log or anything the owner was shown.
  {
    std::lock_guard lk(connector->mu);
    // Without this, an empty list would pass the loop below without checking anything.
    ASSERT_FALSE(connector->tokens.empty());
    for (const auto& t : connector->tokens) EXPECT_NE(t, kToken);
  }
  for (const auto& l : log.Lines()) EXPECT_EQ(l.find(kToken), std::string::npos) << l;
  // By now this text holds the client's output and the door and domain answers collected by the
  // helpers.
  EXPECT_EQ(said.find(kToken), std::string::npos);
}

TEST_F(CloudflareDoorTest, AStoredTokenThatCloudflareRefusesAtStartIsNotTriedAgain) {
  Start();
  // The name is saved before there is a door, and goes live once the token has been given.
  ASSERT_EQ(Client({"domain", "shop.test", "shop"}).second, 0);
  ASSERT_EQ(Client({"cloudflare", "connect"}, std::string(kToken) + "\n").second, 0);
  ASSERT_TRUE(Eventually([&] { return Domain("shop.test").value("route_state", "") == "live"; }));
  // Closed before it is destroyed, so that what is on disk is complete when the second Start reads
  // the same data folder.
  ASSERT_TRUE(IsOk(d->Close()));
  d.reset();

  // The token is revoked while no daemon runs, so the refusal is met at start and not in the
  // middle of earlier work.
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

TEST_F(CloudflareDoorTest, SavingANameWithoutATokenKeepsItWaitingForADoor) {
  // A second app that already owns a name, written before Start so that the daemon loads it with
  // the other records.
  Project other = App("cccccccccccc", "other");
  DomainConf taken;
  taken.name = "taken.example";
  taken.main = true;
  taken.route_state = "waiting";
  other.domains.push_back(taken);
  WriteRecord(other);
  Start();
  const std::string path = std::string("/v1/projects/") + kShop + "/domain";
  // Capitals and the final dot are both dropped: "Blog.Example.COM." is saved as blog.example.com.
  // Saving that spelling later therefore meets the same entry.
  auto first = Call(Sock(), "PUT", path, R"({"name":"Blog.Example.COM."})");
  ASSERT_EQ(first.status, 200) << first.body.dump();
  EXPECT_EQ(first.body["name"], "blog.example.com");
  EXPECT_EQ(first.body["route_state"], "waiting");
  ASSERT_EQ(Call(Sock(), "PUT", path, R"({"name":"www.example.com"})").status, 200);
  // Saving a name the app has changes nothing.
  EXPECT_EQ(Call(Sock(), "PUT", path, R"({"name":"blog.example.com"})").body["route_state"], "waiting");
  auto rec = d->apps().Get(kShop);
  ASSERT_TRUE(rec);
  // Three saves were accepted but only two names are stored, since the third was a repeat.
  ASSERT_EQ(rec->domains.size(), 2u);
  // The first name saved became the main one, and adding a second didn't change that.
  EXPECT_TRUE(rec->domains[0].main);
  EXPECT_FALSE(rec->domains[1].main);
  EXPECT_EQ(rec->domains[0].frontdoor, "");

  struct Case {
    const char* body;
    const char* id;
    const char* evidence;
  };
  // One name that is not a plain host name and one that belongs to the other app. A null evidence
  // means that only the error id is checked.
  for (const Case& c : {Case{R"({"name":"https://shop.test/x"})", "QV-DOMAIN-008", nullptr},
                        Case{R"({"name":"taken.example"})", "QV-DOMAIN-009", "used by other"}}) {
    auto a = Call(Sock(), "PUT", path, c.body);
    EXPECT_EQ(a.body.value("id", ""), c.id) << c.body << " " << a.body.dump();
    if (c.evidence) {
      EXPECT_NE(a.body.dump().find(c.evidence), std::string::npos) << a.body.dump();
    }
  }
  // Neither refused save left anything behind.
  EXPECT_EQ(d->apps().Get(kShop)->domains.size(), 2u);
  // Nothing was asked of Cloudflare without a token.
  EXPECT_EQ(Requests(), 0u);
}

// A replaced machine's dead tunnel still has the app's name: the worker
// finds a clash, and the owner moves the name here in one step.
TEST_F(CloudflareDoorTest, ANameOnADeadTunnelMovesHereThroughTheRoutes) {
  // The tunnel's id also appears in the target of the DNS record below, which ties the name
  // shop.test to this tunnel.
  const std::string old_id = "7c1e0b7a-0000-4000-8000-0000000000aa";
  // The tunnel is down with no connections, yet the zone still has a record for shop.test pointing
  // at it. This must be seeded before the door connects, so that the worker finds the name in use.
  Seed({{"tunnels", Json::array({{{"id", old_id}, {"name", "quorvane-0ld000"}, {"status", "down"},
                                  {"connections", Json::array()}, {"account", "acc1"}}})},
        {"records", {{"z1", Json::array({{{"id", "r1"}, {"type", "CNAME"}, {"name", "shop.test"},
                                          {"content", old_id + ".cfargotunnel.com"}, {"proxied", true}}})}}}});
  Start();
  // Asked before any token was given, so the route refuses with an id of its own, unlike the one
  // for an unknown tunnel below.
  auto none = Call(Sock(), "POST", "/v1/domains/move", R"({"tunnel":"quorvane-0ld000"})");
  EXPECT_EQ(none.body.value("id", ""), "QV-DOMAIN-017") << none.body.dump();
  ASSERT_EQ(Client({"cloudflare", "connect"}, std::string(kToken) + "\n").second, 0);
  ASSERT_EQ(Client({"domain", "shop.test", "shop"}).second, 0);
  // The worker reports a clash and leaves the name for the owner to move, so the wait is for this
  // state and not for live.
  ASSERT_TRUE(Eventually([&] { return Domain("shop.test").value("route_state", "") == "clash"; }))
      << Domain("shop.test").dump();

  auto missing = Call(Sock(), "POST", "/v1/domains/move", R"({"tunnel":"no-such-tunnel"})");
  EXPECT_EQ(missing.body.value("id", ""), "QV-DOMAIN-016") << missing.body.dump();
  // This first request only lists what would move and returns a code; the names move with the
  // second request, which carries that code.
  auto listed = Call(Sock(), "POST", "/v1/domains/move", R"({"tunnel":"quorvane-0ld000"})");
  ASSERT_EQ(listed.status, 200) << listed.body.dump();
  EXPECT_EQ(listed.body["names"], Json::parse(R"([{"name":"shop.test","app":"shop"}])")) << listed.body.dump();
  // The owner may name the paired machine the tunnel belonged to; its
  // tunnel is the one named for that machine's host id.
  PairedMachines* machines = MachinesOf(*d);
  // The store must exist before the machine can be added, and a failed check here avoids a null
  // pointer on the lines after it.
  ASSERT_TRUE(machines != nullptr && machines->store() != nullptr);
  pairing::Machine old_den;
  old_den.name = "old-den";
  // Six characters plus 26 make a host id of 32. The first six, 0ld000, are also the end of the
  // tunnel's name, and that is how the machine leads to the tunnel.
  old_den.host_id = "0ld000" + std::string(26, 'b');
  old_den.address = "https://old-den.example";
  ASSERT_TRUE(IsOk(machines->store()->Put(old_den)));
  auto by_machine = Call(Sock(), "POST", "/v1/domains/move", R"({"tunnel":"old-den"})");
  ASSERT_EQ(by_machine.status, 200) << by_machine.body.dump();
  // Naming the machine must find the same names as naming its tunnel.
  EXPECT_EQ(by_machine.body["names"], listed.body["names"]) << by_machine.body.dump();
  // The code is taken from the first listing, and asking again by machine has not made it useless.
  // A missing field gives an empty string, which the length check stops before it gets into the
  // path.
  const std::string move = listed.body.value("move", "");
  ASSERT_EQ(move.size(), 32u);
  auto moved = Call(Sock(), "POST", "/v1/domains/move/" + move);
  ASSERT_EQ(moved.status, 200) << moved.body.dump();
  EXPECT_EQ(moved.body["moved"], Json::parse(R"([{"name":"shop.test","app":"shop"}])"));
  ASSERT_TRUE(Eventually([&] { return Domain("shop.test").value("route_state", "") == "live"; }))
      << Domain("shop.test").dump();
  // Checks the records themselves and not only the state shown: none in the zone may still point
  // at the old tunnel.
  const Json after = State();
  for (const auto& r : after["records"]["z1"])
    EXPECT_EQ(r["content"].get<std::string>().find(old_id), std::string::npos) << r.dump();
  // The move is spent.
  EXPECT_EQ(Call(Sock(), "POST", "/v1/domains/move/" + move).status, 404);
}

}  // namespace
}  // namespace qv::daemon
