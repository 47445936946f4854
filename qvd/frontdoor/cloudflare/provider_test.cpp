/*
 * Runs the tunnel provider against a scripted Cloudflare peer, with a fake connector runner and
 * recorded probe and pause callbacks. Seed and Fail set what the peer holds and how it answers, a
 * provider is started on a temporary folder, and its calls are then checked from several sides:
 * the peer's State() and Requests(), the state.json on disk, and what the fake runner holds and
 * serves. Restart cases close one provider, change the file or the peer, and start another on the
 * same folder, so whatever carries over must come from disk or from the peer. A few plain tests at
 * the top cover the name and error helpers without a peer.
 */
#include "qvd/frontdoor/cloudflare/provider.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "qvd/frontdoor/cloudflare/peer_fixture.h"

namespace qv::cloudflare {
namespace {

using namespace std::chrono_literals;

// 64 hex characters, far longer than the part that reaches the tunnel name, so the expected name
// below also proves the cut.
const std::string kHost = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The prefix plus the first six characters of kHost. The start test compares it with the tunnel at
// the peer, so both must change together.
const std::string kTunnelName = "quorvane-012345";

// Gives each test a provider wired to the peer and to callbacks that record instead of acting.
// Tests script the outside world through probe_answers, run, Seed and Fail, then read back pauses,
// probed and the state file.
class ProviderTest : public PeerTest {
 protected:
  void SetUp() override {
    PeerTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns from that function alone, so it has to
    // be checked here before Seed talks to a peer that may not be up.
    if (IsSkipped() || HasFatalFailure()) return;
    Seed({{"zones", Json::array({Zone("z1", "shop.test", "active"), Zone("z2", "other.test", "active")})}});
  }

  // The account defaults to acc1, the one the provider settles on in these tests. Passing another
  // one, such as acc2, makes a zone that the key can see but the tunnel's account doesn't own.
  static Json Zone(const std::string& id, const std::string& name, const std::string& status,
                   const std::string& account = "acc1") {
    return {{"id", id},
            {"name", name},
            {"status", status},
            {"name_servers", {"ada.ns.peer.test", "bob.ns.peer.test"}},
            {"account", {{"id", account}}}};
  }

  Config MakeConfig() {
    Config c;
    c.dir = dir / "cf";
    c.client = client;
    c.run = run;
    c.host_id = kHost;
    // Takes one scripted answer per probe, from the front. 520 to 530 count as Cloudflare failing
    // to reach the tunnel and give an error; another status, or an empty queue, is success. So
    // {530, 404} fails once and then passes, since a 404 still shows that something behind the
    // tunnel replied.
    c.probe = [this](const base::Context&, const std::string& addr) -> base::Status {
      std::lock_guard lk(probe_mu);
      probed.push_back(addr);
      if (!probe_answers.empty()) {
        int s = probe_answers.front();
        probe_answers.erase(probe_answers.begin());
        if (s >= 520 && s <= 530) return base::New("answer " + std::to_string(s) + " from Cloudflare");
      }
      return base::Ok();
    };
    // Records the requested delay and returns at once, so back-off of many seconds costs no test
    // time. False tells the waiter that its context ended and it must stop probing.
    c.pause = [this](const base::Context& ctx, std::chrono::milliseconds d) {
      std::lock_guard lk(probe_mu);
      pauses.push_back(d);
      return !ctx.Done();
    };
    // Short enough for several failed ingress pushes to be retried within the five seconds that
    // the retry test polls.
    c.retry_every = 100ms;
    c.logf = [this](const std::string& l) {
      std::lock_guard lk(probe_mu);
      logs.push_back(l);
    };
    return c;
  }

  // Uses EXPECT because a fatal ASSERT can't be used in a function that returns a value. Callers
  // get null on failure and must assert the pointer before using it.
  std::unique_ptr<Provider> Make() {
    auto p = Provider::New(MakeConfig());
    EXPECT_TRUE(p) << p.error().Message();
    return p ? std::move(*p) : nullptr;
  }

  // A failed Start is recorded as a test failure, but the provider is still returned; null means
  // that New itself failed. Tests that expect Start to fail call Make and Start themselves.
  std::unique_ptr<Provider> Started() {
    auto p = Make();
    if (!p) return nullptr;
    auto s = p->Start(ctx);
    EXPECT_TRUE(s) << s.error().Message();
    return p;
  }

  // Reads the file afresh on each call, so tests see what was persisted and not what the provider
  // has in memory. With exceptions turned off, a missing or half-written file gives a discarded
  // value instead of throwing.
  Json StateFile() {
    std::ifstream f(dir / "cf/state.json");
    std::stringstream ss;
    ss << f.rdbuf();
    return Json::parse(ss.str(), nullptr, false);
  }
  // The CNAME content that routes a name to this computer's tunnel. It depends on the stored
  // tunnel id, so it needs a provider that has started.
  std::string Target() { return StateFile()["tunnel_id"].get<std::string>() + ".cfargotunnel.com"; }
  Json RecordsAt(const std::string& zone, const std::string& name) {
    Json out = Json::array();
    for (const auto& r : State()["records"].value(zone, Json::array())) {
      if (r["name"] == name) out.push_back(r);
    }
    return out;
  }
  // Looks up the peer's configuration under the id in state.json, so a push to some other tunnel
  // wouldn't be found here.
  Json Ingress() {
    Json s = State();
    return s["configs"][StateFile()["tunnel_id"].get<std::string>()]["ingress"];
  }
  // Counts by prefix: rfind with position 0 can match only at the start of the path. Earlier
  // requests of the same test count too, so expected numbers are totals, not differences.
  int Count(const std::string& method, const std::string& path_prefix) {
    int n = 0;
    for (const auto& r : Requests()) {
      if (r["method"] == method && r["path"].get<std::string>().rfind(path_prefix, 0) == 0) ++n;
    }
    return n;
  }
  // Gives null when the error carries no catalogue entry, which is how a test tells a catalogued
  // refusal from a plain message.
  const errors::Error* Catalogued(const base::Err& e) { return base::As<errors::Error>(e); }

  // Shared with each provider made from MakeConfig, so its holds and tokens can still be read
  // after Close and carry on into the next provider of the same test.
  std::shared_ptr<FakeRun> run = std::make_shared<FakeRun>();
  // Guards the vectors below inside the callbacks, so calls from different threads can't corrupt
  // them.
  std::mutex probe_mu;
  std::vector<std::string> probed;
  std::vector<int> probe_answers;
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<std::string> logs;
};

TEST(TunnelNames, FromTheHostID) {
  EXPECT_EQ(TunnelNameFor(kHost), kTunnelName);
  // A host id shorter than six characters is used whole, without padding or an error.
  EXPECT_EQ(TunnelNameFor("abcd"), "quorvane-abcd");
}

TEST(ZoneNames, RegisteredDomainOrNotADomain) {
  struct Case {
    std::string in, want;
  };
  // The first case covers trimming, lower-casing, the final dot and a two-label public suffix at
  // once: co.uk can't be registered, so the answer needs three labels, example.co.uk. The last
  // case is lower-cased before it is turned into punycode.
  for (const auto& c : std::vector<Case>{{"  Www.Shop.Example.CO.UK. ", "example.co.uk"},
                                         {"a.b.shop.test", "shop.test"},
                                         {"shop.test", "shop.test"},
                                         {"BÜCHER.example", "xn--bcher-kva.example"}}) {
    auto z = ZoneName(c.in);
    ASSERT_TRUE(z) << c.in << ": " << z.error().Message();
    EXPECT_EQ(*z, c.want) << c.in;
  }
  // None of these has a label in front of a public suffix: co.uk and "uk." are suffixes
  // themselves, localhost is a single label, and the others are blank.
  for (const std::string bad : {"co.uk", "localhost", "", "   ", "uk."}) {
    auto z = ZoneName(bad);
    ASSERT_FALSE(z) << bad;
    const auto* e = base::As<errors::Error>(z.error());
    ASSERT_NE(e, nullptr) << z.error().Message();
    EXPECT_EQ(e->id, "QV-DOMAIN-008") << bad;
  }
}

TEST(Refusals, CataloguedPassesAndTheRestIsFrontdoor005) {
  // Has one name server where the sentence has room for two. The second place stays empty, giving
  // "a.ns and .", so a short list must not be read past its end.
  ZoneInfo z{"shop.test", false, {"a.ns"}, ""};
  const base::Err na = NotActive("shop.test", z);
  const auto* e = base::As<errors::Error>(na);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->id, "QV-FRONTDOOR-006");
  EXPECT_NE(e->sentence.find("at the company you bought it from to a.ns and ."), std::string::npos) << e->sentence;

  // An error that is already catalogued keeps its own id; wrapping it as 005 would hide the more
  // exact reason from the user.
  const base::Err same = Refused(na);
  EXPECT_EQ(base::As<errors::Error>(same)->id, "QV-FRONTDOOR-006");
  const base::Err plain = base::New("cloudflare couldn't be reached: refused");
  const base::Err refused = Refused(plain);
  const auto* r = base::As<errors::Error>(refused);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->id, "QV-FRONTDOOR-005");
  // The plain message is placed inside the sentence and also kept word for word as evidence, so
  // the cause can be found in either place.
  EXPECT_NE(r->sentence.find(": cloudflare couldn't be reached: refused. Connect"), std::string::npos) << r->sentence;
  EXPECT_EQ(r->evidence.log_lines, std::vector<std::string>{plain.Message()});
}

TEST_F(ProviderTest, NewChecksTheTokenAndTheFolder) {
  Config c = MakeConfig();
  c.client.token = "";
  auto p = Provider::New(c);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "cloudflare: no API token");

  ASSERT_TRUE(Make());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "cf").c_str(), &st), 0);
  // The mask strips the file type bits, leaving the permissions: the folder that New made is open
  // to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ::mkdir((dir / "open").c_str(), 0755);
  c = MakeConfig();
  c.dir = dir / "open";
  // A folder that already exists with wider permissions is refused, and the message names the path
  // and the mode it needs.
  p = Provider::New(c);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "cloudflare: " + (dir / "open") + " must be mode 0700");
}

TEST_F(ProviderTest, StartMakesTheTunnelOnceAndRunsTheConnector) {
  auto p = Started();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Ready());
  EXPECT_EQ(p->AccountID(), "acc1");
  Json tunnels = State()["tunnels"];
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0]["name"], kTunnelName);
  ASSERT_EQ(run->tokens.size(), 1u);
  // The peer builds the token from the tunnel's secret, so this match proves that the connector
  // was started for the very tunnel just made.
  EXPECT_EQ(run->tokens[0], "tunnel-token-" + tunnels[0]["secret"].get<std::string>());
  EXPECT_EQ(StateFile()["tunnel_id"], tunnels[0]["id"]);
  ASSERT_TRUE(p->Close());
  EXPECT_FALSE(run->running);

  // Forgotten state: found again by name, no second tunnel.
  ASSERT_TRUE(Forget(dir / "cf"));
  // The second call finds nothing left to forget and must still succeed.
  ASSERT_TRUE(Forget(dir / "cf"));
  auto q = Started();
  ASSERT_TRUE(q);
  // The tunnel's name comes from the host id alone, so it can be found again after the local state
  // is lost. One tunnel with the old id shows it was reused.
  EXPECT_EQ(State()["tunnels"].size(), 1u);
  EXPECT_EQ(StateFile()["tunnel_id"], tunnels[0]["id"]);
}

TEST_F(ProviderTest, StartWithTheStoredTunnelGoneOrCloudflareFailing) {
  auto p = Started();
  ASSERT_TRUE(p);
  const std::string old = StateFile()["tunnel_id"];
  ASSERT_TRUE(p->Close());

  // 503 for the stored tunnel: nothing is made, nothing changes.
  Fail("/accounts/acc1/cfd_tunnel/" + old, 503);
  auto q = Make();
  auto s = q->Start(ctx);
  ASSERT_FALSE(s);
  // An outage must not be read as "the tunnel is gone". If it were, each failed start could leave
  // another tunnel behind and cut existing DNS records off from the stored id.
  EXPECT_EQ(AsAPIError(s.error())->status, 503);
  EXPECT_FALSE(q->Ready());
  EXPECT_EQ(State()["tunnels"].size(), 1u);
  EXPECT_EQ(StateFile()["tunnel_id"], old);
  ASSERT_TRUE(q->Close());

  // Deleted at Cloudflare: a new tunnel, an empty state.
  Seed({{"tunnels", Json::array()}});
  auto r = Started();
  ASSERT_TRUE(r);
  EXPECT_NE(StateFile()["tunnel_id"], old);
  EXPECT_EQ(State()["tunnels"].size(), 1u);
}

TEST_F(ProviderTest, TheStoredAccountIsKeptAmongSeveral) {
  auto p = Started();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Close());
  // acc0 is listed first, so taking the first account would pick the wrong one. The tunnel is
  // removed as well, so the answer can't come from finding it again; only the stored account id
  // leads to acc1.
  Seed({{"accounts", Json::array({{{"id", "acc0"}, {"name", "First"}}, {{"id", "acc1"}, {"name", "Mine"}}})},
        {"tunnels", Json::array()}});
  auto q = Started();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->AccountID(), "acc1");
}

TEST_F(ProviderTest, AnInactiveTokenAndNoAccount) {
  Seed({{"tokens", {{kToken, "expired"}}}});
  auto p = Make();
  auto s = p->Start(ctx);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "the key is expired");
  EXPECT_TRUE(IsUnauthorized(s.error()));
  // The key is checked before the connector runs, so a refused key leaves no process started.
  EXPECT_TRUE(run->tokens.empty());

  Seed({{"tokens", {{kToken, "active"}}}, {"accounts", Json::array()}});
  // The same provider may be started again after a failed Start. An active key that reaches no
  // account is reported as a 403, although the peer answered with an empty list.
  s = p->Start(ctx);
  ASSERT_FALSE(s);
  EXPECT_EQ(AsAPIError(s.error())->status, 403);
  EXPECT_NE(s.error().Message().find("this key can't use any Cloudflare account"), std::string::npos);
}

TEST_F(ProviderTest, RecordedPortsAreHeldAgainOrTheirRouteDropped) {
  {
    // This first run writes a valid state file with a real tunnel id. The scope ends before the
    // file is edited, so the old provider can't write over the change.
    auto p = Started();
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->Close());
  }
  Json st = StateFile();
  st["projects"] = {{"kept", {{"hostnames", {"a.shop.test"}}, {"port", 41234}}},
                    {"lost", {{"hostnames", {"b.shop.test"}}, {"port", 41235}}}};
  {
    std::ofstream f(dir / "cf/state.json");
    f << st.dump();
  }
  // Makes port 41235 unavailable, as if another process had taken it while the provider was
  // stopped.
  run->taken = {41235};
  auto p = Started();
  ASSERT_TRUE(p);
  EXPECT_EQ(run->holds["kept"], 41234);
  // The port is reserved again at start, but it isn't served until the app is exposed.
  EXPECT_FALSE(run->serving["kept"]);
  EXPECT_EQ(run->holds.count("lost"), 0u);
  Json after = StateFile();
  // A port that can't be held again is cleared and the app is marked off. Its route must leave the
  // ingress, because whoever now has the port would otherwise receive the app's visitors.
  EXPECT_EQ(after["projects"]["lost"]["port"], 0);
  EXPECT_EQ(after["projects"]["lost"]["off"], true);
  EXPECT_FALSE(after.contains("dirty"));  // pushed
  EXPECT_EQ(Ingress(), Json::parse(R"([{"hostname":"a.shop.test","service":"http://127.0.0.1:41234"},)"
                                   R"({"service":"http_status:404"}])"));
  // One space per level.
  std::ifstream f(dir / "cf/state.json");
  std::string first, second;
  std::getline(f, first);
  std::getline(f, second);
  EXPECT_EQ(first, "{");
  EXPECT_EQ(second.rfind(" \"account_id\"", 0), 0u) << second;
}

TEST_F(ProviderTest, ZonesAreAddedWhenAllowedAndCheckedAtMostEveryFiveMinutes) {
  auto p = Started();
  ASSERT_TRUE(p);
  auto z = p->Zone(ctx, "www.new.test");
  ASSERT_TRUE(z) << z.error().Message();
  EXPECT_EQ(z->name, "new.test");
  EXPECT_FALSE(z->active);
  EXPECT_EQ(z->name_servers, (std::vector<std::string>{"ada.ns.peer.test", "bob.ns.peer.test"}));
  z = p->Zone(ctx, "new.test");
  ASSERT_TRUE(z);
  EXPECT_EQ(Count("POST", "/zones"), 1);
  // Two lookups of an inactive zone led to a single PUT, so the second one, moments later, didn't
  // ask for another check.
  EXPECT_EQ(Count("PUT", "/zones/"), 1);

  // The context carries the ban on new zones, so the same call now gives a catalogued refusal, and
  // the POST count below stays at 1.
  auto none = p->Zone(WithoutNewZone(ctx), "www.missing.test");
  ASSERT_FALSE(none);
  ASSERT_NE(Catalogued(none.error()), nullptr);
  EXPECT_EQ(Catalogued(none.error())->id, "QV-DOMAIN-013");
  EXPECT_EQ(Count("POST", "/zones"), 1);

  auto has = p->HasZone(ctx, "a.shop.test");
  ASSERT_TRUE(has);
  EXPECT_TRUE(*has);
  auto zones = p->AccountZones(ctx);
  ASSERT_TRUE(zones);
  EXPECT_EQ(*zones, (std::vector<std::string>{"shop.test", "other.test", "new.test"}));

  // A zone in another account is refused.
  Seed({{"zones", Json::array({Zone("z9", "far.test", "active", "acc2")})}});
  auto far = p->Zone(ctx, "far.test");
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().Message(), "far.test is in another Cloudflare account than this computer's tunnel");
}

TEST_F(ProviderTest, ExposeMakesTheRecordHoldsThePortPushesAndWaits) {
  auto p = Started();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Status("shop").state, "offline");
  // Capitals and the final dot are dropped before the name is used, so the record, the state file,
  // the ingress and the returned address agree on one spelling.
  auto addr = p->Expose(ctx, "shop", {"WWW.Shop.Test."});
  ASSERT_TRUE(addr) << addr.error().Message();
  EXPECT_EQ(*addr, "https://www.shop.test");
  EXPECT_EQ(probed, std::vector<std::string>{"https://www.shop.test"});
  // Probing comes before pausing: with no scripted answers the first probe passes, so an app that
  // is online at once causes no delay.
  EXPECT_TRUE(pauses.empty());

  Json recs = RecordsAt("z1", "www.shop.test");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["type"], "CNAME");
  EXPECT_EQ(recs[0]["content"], Target());
  EXPECT_EQ(recs[0]["proxied"], true);
  EXPECT_EQ(recs[0]["comment"], "Made by Quorvane for this computer's tunnel");
  Json st = StateFile();
  EXPECT_EQ(st["records"]["www.shop.test"], (Json{{"zone_id", "z1"}, {"record_id", recs[0]["id"]}, {"project", "shop"}}));
  EXPECT_EQ(st["projects"]["shop"]["hostnames"], Json::array({"www.shop.test"}));
  const int port = run->holds["shop"];
  EXPECT_TRUE(run->serving["shop"]);
  EXPECT_EQ(Ingress(), Json::parse(R"([{"hostname":"www.shop.test","service":"http://127.0.0.1:)" +
                                   std::to_string(port) + R"("},{"service":"http_status:404"}])"));
  auto s = p->Status("shop");
  EXPECT_EQ(s.state, "online");
  EXPECT_EQ(s.address, "https://www.shop.test");
  EXPECT_TRUE(p->Routed("shop", "www.shop.test"));
  EXPECT_TRUE(p->Owns("shop", "www.shop.test"));
  // Taken is asked on behalf of another app, so a name that shop holds counts as taken for
  // "other". Case is ignored here too.
  EXPECT_TRUE(p->Taken("other", "WWW.shop.test"));

  // Exposing again changes nothing at Cloudflare but the ingress.
  ASSERT_TRUE(p->Expose(ctx, "shop", {"www.shop.test"}));
  EXPECT_EQ(RecordsAt("z1", "www.shop.test").size(), 1u);
}

TEST_F(ProviderTest, ARecordPointingAtThisTunnelIsAdopted) {
  auto p = Started();
  ASSERT_TRUE(p);
  std::string target = Target();
  // DNS names ignore case, so the upper-case target must still count as this tunnel. The cast to
  // unsigned char is needed because toupper is undefined for negative values.
  for (char& c : target) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Seed({{"records", {{"z1", Json::array({{{"id", "r-old"}, {"type", "CNAME"}, {"name", "shop.test"},
                                           {"content", target}, {"proxied", true}},
                                          {{"id", "r-txt"}, {"type", "TXT"}, {"name", "shop.test"},
                                           {"content", "v=spf1 -all"}}})}}}});
  ASSERT_TRUE(p->Expose(ctx, "shop", {"shop.test"}));
  // The matching CNAME is taken over by its id instead of being made again, and the TXT record
  // beside it is neither a clash nor touched.
  EXPECT_EQ(Count("POST", "/zones/z1/dns_records"), 0);
  EXPECT_EQ(StateFile()["records"]["shop.test"]["record_id"], "r-old");
  EXPECT_EQ(RecordsAt("z1", "shop.test").size(), 2u);
}

TEST_F(ProviderTest, ForeignRecordsClashUntilApprovedAndAgainWhenChanged) {
  auto p = Started();
  ASSERT_TRUE(p);
  const Json a = {{"id", "ra"}, {"type", "A"}, {"name", "shop.test"}, {"content", "192.0.2.1"}};
  const Json aaaa = {{"id", "r6"}, {"type", "AAAA"}, {"name", "shop.test"}, {"content", "2001:db8::1"}};
  const Json mx = {{"id", "rm"}, {"type", "MX"}, {"name", "shop.test"}, {"content", "mail.shop.test"}};
  Seed({{"records", {{"z1", Json::array({a, aaaa, mx})}}}});
  // There is no clash to approve yet, so an approval can't be given in advance.
  EXPECT_FALSE(p->Approve("shop.test"));

  auto r = p->Expose(ctx, "shop", {"shop.test"});
  ASSERT_FALSE(r);
  const auto* ne = base::As<NameError>(r.error());
  ASSERT_NE(ne, nullptr);
  EXPECT_EQ(ne->name, "shop.test");
  const auto* clash = base::As<Clash>(r.error());
  ASSERT_NE(clash, nullptr);
  EXPECT_EQ(clash->err.id, "QV-DOMAIN-003");
  // The A and AAAA records clash because they decide where visitors go. The MX record only routes
  // mail and isn't counted.
  EXPECT_EQ(clash->records.size(), 2u);
  EXPECT_NE(clash->err.sentence.find("(A → 192.0.2.1; also AAAA → 2001:db8::1)"), std::string::npos)
      << clash->err.sentence;
  EXPECT_EQ(run->holds.count("shop"), 0u);  // nothing held or pushed
  EXPECT_EQ(p->Status("shop").state, "offline");

  // Approved, then a third record appears: a new clash, the approval gone.
  EXPECT_TRUE(p->Approve("Shop.Test"));
  // An approval covers exactly the records the user was shown. A new one among them voids it, so
  // nothing is deleted that nobody agreed to.
  const Json extra = {{"id", "rc"}, {"type", "CNAME"}, {"name", "shop.test"}, {"content", "elsewhere.test"}};
  Seed({{"records", {{"z1", Json::array({a, aaaa, mx, extra})}}}});
  r = p->Expose(ctx, "shop", {"shop.test"});
  ASSERT_FALSE(r);
  ASSERT_NE(base::As<Clash>(r.error()), nullptr);
  EXPECT_EQ(RecordsAt("z1", "shop.test").size(), 4u);
  Seed({{"records", {{"z1", Json::array({a, aaaa, mx})}}}});
  r = p->Expose(ctx, "shop", {"shop.test"});
  ASSERT_FALSE(r);  // the earlier approval was dropped

  EXPECT_TRUE(p->Approve("shop.test"));
  auto ok = p->Expose(ctx, "shop", {"shop.test"});
  ASSERT_TRUE(ok) << ok.error().Message();
  // Of the three records the two approved ones are deleted, MX stays and the tunnel's CNAME is
  // added: 3 - 2 + 1 = 2.
  Json left = RecordsAt("z1", "shop.test");
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0]["type"], "MX");
  EXPECT_EQ(left[1]["type"], "CNAME");
  EXPECT_EQ(left[1]["content"], Target());
  EXPECT_FALSE(p->Approve("shop.test"));  // cleared with the clash
}

TEST_F(ProviderTest, ANameOfAnotherAppIsRefusedEvenWhileThatAppIsOff) {
  auto p = Started();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Expose(ctx, "first", {"x.shop.test"}));
  ASSERT_TRUE(p->Unexpose(ctx, "first"));
  const int before = static_cast<int>(Requests().size());
  // y is free and is looked up first; X then fails as first's name despite its capital. The
  // refusal must come before a port is held or the ingress is pushed, so second isn't left half
  // exposed.
  auto r = p->Expose(ctx, "second", {"y.shop.test", "X.shop.test"});
  ASSERT_FALSE(r);
  ASSERT_NE(Catalogued(r.error()), nullptr);
  EXPECT_EQ(Catalogued(r.error())->id, "QV-DOMAIN-009");
  EXPECT_EQ(base::As<NameError>(r.error())->name, "x.shop.test");
  EXPECT_EQ(run->holds.count("second"), 0u);
  // Only the earlier name's lookups went out; nothing was pushed.
  EXPECT_EQ(Count("PUT", "/accounts/acc1/cfd_tunnel/"), 2);
  EXPECT_GT(static_cast<int>(Requests().size()), before);
}

TEST_F(ProviderTest, IngressListsAppsInOrderThenTheCatchAll) {
  {
    auto p = Started();
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->Close());
  }
  Json st = StateFile();
  // b is written first and also exposed first, so the order expected below can't come from either.
  // Apps are sorted by name, while names within an app keep their listed order.
  st["projects"] = {{"b", {{"hostnames", {"x.shop.test", "y.shop.test"}}, {"port", 40002}, {"off", true}}},
                    {"a", {{"hostnames", {"z.shop.test"}}, {"port", 40001}, {"off", true}}}};
  {
    std::ofstream f(dir / "cf/state.json");
    f << st.dump();
  }
  auto p = Started();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Expose(ctx, "b", {"x.shop.test", "y.shop.test"}));
  ASSERT_TRUE(p->Expose(ctx, "a", {"z.shop.test"}));
  // cloudflared takes the first rule that matches, so the catch-all has to be last. The recorded
  // ports are reused even though both apps were off.
  EXPECT_EQ(Ingress(), Json::parse(R"([{"hostname":"z.shop.test","service":"http://127.0.0.1:40001"},)"
                                   R"({"hostname":"x.shop.test","service":"http://127.0.0.1:40002"},)"
                                   R"({"hostname":"y.shop.test","service":"http://127.0.0.1:40002"},)"
                                   R"({"service":"http_status:404"}])"));
}

TEST_F(ProviderTest, AFailedIngressPushIsRetriedUntilItPasses) {
  auto p = Started();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Expose(ctx, "keep", {"k.shop.test"}));
  ASSERT_TRUE(p->Expose(ctx, "off", {"o.shop.test"}));
  const std::string tunnel = StateFile()["tunnel_id"];
  const std::string cfg_path = "/accounts/acc1/cfd_tunnel/" + tunnel + "/configurations";
  // The next four requests to this path fail: the push made by Unexpose and the retries after it.
  Fail(cfg_path, 500, 4);
  ASSERT_TRUE(p->Unexpose(ctx, "off"));  // its push fails
  EXPECT_EQ(StateFile()["dirty"], true);
  // Cloudflare still routes the name to this port, so releasing it early could let another process
  // answer for the app.
  EXPECT_EQ(run->holds.count("off"), 1u);  // kept until a push without it passes
  EXPECT_FALSE(run->serving["off"]);
  // Polls for up to 100 times 50 ms, five seconds, because the retry runs in the background. It
  // stops as soon as the dirty mark has left the file.
  for (int i = 0; i < 100 && StateFile().contains("dirty"); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(StateFile().contains("dirty"));
  // Four failures and one success make five. The pushes of the two exposures before them count
  // too, so this is a lower bound.
  EXPECT_GE(Count("PUT", cfg_path), 5);
  EXPECT_EQ(run->holds.count("off"), 0u);
  EXPECT_EQ(run->released, std::vector<std::string>{"off"});
  EXPECT_EQ(Ingress().size(), 2u);
  EXPECT_EQ(StateFile()["projects"]["off"]["off"], true);

  // The next exposure holds the same port again.
  const int port = StateFile()["projects"]["off"]["port"];
  ASSERT_TRUE(p->Expose(ctx, "off", {"o.shop.test"}));
  EXPECT_EQ(run->holds["off"], port);
}

TEST_F(ProviderTest, AnOutageKeepsARoutedNameAndNamesTheFailure) {
  auto p = Started();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Expose(ctx, "shop", {"shop.test", "www.shop.test"}));
  Fail("/zones/z1/dns_records", 502, 1);
  auto again = p->Expose(ctx, "shop", {"shop.test", "www.shop.test"});
  ASSERT_TRUE(again) << again.error().Message();
  base::Err re = p->RecheckError("shop", "SHOP.test");
  ASSERT_TRUE(re);
  EXPECT_EQ(AsAPIError(re)->status, 502);
  EXPECT_FALSE(p->RecheckError("shop", "www.shop.test"));
  EXPECT_TRUE(p->Routed("shop", "shop.test"));
  // A later check that passes clears the stored error, so RecheckError tells of the latest
  // attempt.
  ASSERT_TRUE(p->Expose(ctx, "shop", {"shop.test", "www.shop.test"}));
  EXPECT_FALSE(p->RecheckError("shop", "shop.test"));

  // A name not yet on the tunnel fails the whole exposure instead.
  Fail("/zones/z1/dns_records", 502, 1);
  auto fresh = p->Expose(ctx, "shop", {"new.shop.test"});
  ASSERT_FALSE(fresh);
  EXPECT_EQ(base::As<NameError>(fresh.error())->name, "new.shop.test");
}

TEST_F(ProviderTest, UnexposeRemoveAndRemoveName) {
  auto p = Started();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Expose(ctx, "shop", {"shop.test", "www.shop.test"}));
  const int port = run->holds["shop"];
  ASSERT_TRUE(p->Unexpose(ctx, "shop"));
  EXPECT_EQ(p->Status("shop").state, "offline");
  // Unexpose takes the app off the ingress but keeps its record and port, so the next Expose can
  // return to both.
  EXPECT_EQ(RecordsAt("z1", "shop.test").size(), 1u);
  Json st = StateFile();
  EXPECT_EQ(st["projects"]["shop"]["off"], true);
  EXPECT_EQ(st["projects"]["shop"]["port"], port);
  ASSERT_TRUE(p->Expose(ctx, "shop", {"shop.test", "www.shop.test"}));
  EXPECT_EQ(run->holds["shop"], port);

  ASSERT_TRUE(p->RemoveName(ctx, "shop", "www.shop.test"));
  EXPECT_EQ(RecordsAt("z1", "www.shop.test").size(), 0u);
  EXPECT_EQ(RecordsAt("z1", "shop.test").size(), 1u);
  EXPECT_EQ(p->Hostnames("shop"), std::vector<std::string>{"shop.test"});
  EXPECT_EQ(Ingress().size(), 2u);

  // Removing the last name drops the whole app from the state, unlike Unexpose, which keeps it
  // marked off.
  ASSERT_TRUE(p->RemoveName(ctx, "shop", "shop.test"));
  EXPECT_EQ(RecordsAt("z1", "shop.test").size(), 0u);
  st = StateFile();
  EXPECT_FALSE(st["projects"].is_object() && st["projects"].contains("shop"));
  // Reading a missing key of a non-const Json adds a null, so this passes when the records section
  // is absent.
  EXPECT_TRUE(st["records"].is_null());

  ASSERT_TRUE(p->Expose(ctx, "two", {"a.other.test"}));
  ASSERT_TRUE(p->Remove(ctx, "two"));
  EXPECT_EQ(RecordsAt("z2", "a.other.test").size(), 0u);
  EXPECT_FALSE(p->Owns("two", "a.other.test"));
}

TEST_F(ProviderTest, AnOwnedRecordChangedByHandIsLeftAndForgotten) {
  auto p = Started();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Expose(ctx, "shop", {"shop.test"}));
  Json recs = State()["records"]["z1"];
  // The record keeps its id but points elsewhere now, so the stored id alone isn't enough to
  // delete it. The provider must compare the content, leave the record and give up its claim.
  recs[0]["content"] = "elsewhere.test";
  Seed({{"records", {{"z1", recs}}}});
  ASSERT_TRUE(p->Remove(ctx, "shop"));
  EXPECT_EQ(RecordsAt("z1", "shop.test").size(), 1u);
  EXPECT_FALSE(p->Owns("shop", "shop.test"));
  EXPECT_EQ(Count("DELETE", "/zones/z1/dns_records/"), 0);

  // Already gone at Cloudflare (404): counted as deleted.
  ASSERT_TRUE(p->Expose(ctx, "b", {"b.shop.test"}));
  // Limited to DELETE, so the lookup before it still finds the record and the 404 comes from the
  // deletion itself.
  Fail("/zones/z1/dns_records/", 404, 1, nullptr, "DELETE");
  ASSERT_TRUE(p->Remove(ctx, "b"));
  EXPECT_FALSE(p->Owns("b", "b.shop.test"));
}

TEST_F(ProviderTest, TheWaitPausesDoublingAndEndsOnBlockedOrTimeout) {
  auto p = Started();
  ASSERT_TRUE(p);
  probe_answers = {530, 530, 530, 530, 404};
  ASSERT_TRUE(p->WaitOnline(ctx, "https://shop.test"));
  // Four failed probes give four pauses, each twice the one before; the 404 ends the wait without
  // a fifth.
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{2000ms, 4000ms, 8000ms, 16000ms}));

  pauses.clear();
  // More answers than the seven probes below can use up, so the wait can't end by running into a
  // success.
  probe_answers = std::vector<int>(20, 522);
  {
    // Cut by a short limit of the caller's: QV-FRONTDOOR-009 with the last
    // probe's error as evidence; pauses grow to 30 s and stay there.
    Config c = MakeConfig();
    c.dir = dir / "cf2";
    int calls = 0;
    auto [limited, cancel] = base::Context::WithCancel(ctx);
    // The init-capture copies cancel, since a structured binding can't be captured by name in
    // C++17. The seventh pause cancels the context and returns false, which ends the wait.
    c.pause = [&, cancel = cancel](const base::Context&, std::chrono::milliseconds d) {
      pauses.push_back(d);
      if (++calls == 7) cancel();
      return calls < 7;
    };
    auto q = Provider::New(c);
    ASSERT_TRUE(q);
    auto w = (*q)->WaitOnline(limited, "https://www.shop.test");
    ASSERT_FALSE(w);
    ASSERT_NE(Catalogued(w.error()), nullptr);
    EXPECT_EQ(Catalogued(w.error())->id, "QV-FRONTDOOR-009");
    EXPECT_NE(Catalogued(w.error())->sentence.find("`www.shop.test` can't"), std::string::npos);
    EXPECT_EQ(Catalogued(w.error())->evidence.log_lines, std::vector<std::string>{"answer 522 from Cloudflare"});
    // After 16 s doubling would give 32 s, so the cap of 30 s applies from the fifth pause on.
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{2000ms, 4000ms, 8000ms, 16000ms, 30000ms, 30000ms,
                                                              30000ms}));
  }

  pauses.clear();
  probe_answers = {530, 530};
  // A blocked connector won't get better by waiting, so the wait ends with its own error before
  // the first pause, even though failing answers are queued.
  run->blocked = true;
  auto b = p->WaitOnline(ctx, "https://shop.test");
  ASSERT_FALSE(b);
  EXPECT_EQ(Catalogued(b.error())->id, "QV-FRONTDOOR-007");
  EXPECT_TRUE(pauses.empty());
}

TEST_F(ProviderTest, NamesMoveFromADeadTunnelOnlyAsListed) {
  auto p = Started();
  ASSERT_TRUE(p);
  const std::string dead_id = "7c1e0b7a-0000-4000-8000-00000000dead";
  Json tunnels = State()["tunnels"];
  tunnels.push_back({{"id", dead_id}, {"name", "quorvane-old111"}, {"status", "down"},
                     {"connections", Json::array()}, {"account", "acc1"}});
  // Upper case and a final dot are both valid spellings of a DNS name, so the record must still be
  // recognised as pointing at the dead tunnel.
  const std::string old_target = std::string(dead_id) + ".CFARGOTUNNEL.COM.";
  const auto cname = [&](const std::string& id, const std::string& name) {
    return Json{{"id", id}, {"type", "CNAME"}, {"name", name}, {"content", old_target}, {"proxied", true}};
  };
  Seed({{"tunnels", tunnels},
        {"records", {{"z1", Json::array({cname("rb", "b.shop.test"), cname("rc", "c.shop.test")})}}}});

  // The clash names the dead tunnel and the command that moves its names.
  auto clash = p->Expose(ctx, "b", {"b.shop.test"});
  ASSERT_FALSE(clash);
  const auto* c = base::As<Clash>(clash.error());
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c->err.sentence.find("It points at tunnel quorvane-old111, which isn't connected; to move every name from "
                                 "it here at once: `quorvane domain approve --tunnel quorvane-old111`."),
            std::string::npos)
      << c->err.sentence;

  // References are tried in turn. One with a space, one with a slash and one of 65 characters are
  // passed over, and the loop below checks that "bad ref" never reached a request path.
  auto found = p->FindTunnel(ctx, {"bad ref", "a/b", std::string(65, 'a'), "quorvane-old111"});
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->id, dead_id);
  for (const auto& r : Requests()) EXPECT_EQ(r["path"].get<std::string>().find("bad"), std::string::npos);
  auto by_id = p->FindTunnel(ctx, {"7C1E0B7A-0000-4000-8000-00000000DEAD"});
  ASSERT_TRUE(by_id && by_id->has_value());
  EXPECT_EQ((*by_id)->name, "quorvane-old111");
  auto none = p->FindTunnel(ctx, {"nothing-here"});
  // An unknown reference is a success with no value; an error would mean that the lookup itself
  // failed.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  Tunnel mine;
  mine.id = StateFile()["tunnel_id"].get<std::string>();
  for (char& ch : mine.id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto self = p->ListMove(ctx, mine, "me", {"b.shop.test"});
  ASSERT_TRUE(self);
  // Names on this computer's own tunnel have nowhere to move, so the call succeeds with an empty
  // listing id.
  EXPECT_TRUE(self->id.empty());

  Tunnel live = **found;
  live.status = "healthy";
  auto l = p->ListMove(ctx, live, "x", {"b.shop.test"});
  ASSERT_FALSE(l);
  // A connected tunnel may still serve its names from another computer, so moving them away is
  // refused.
  EXPECT_TRUE(base::Is(l.error(), ErrTunnelLive));

  auto m = p->ListMove(ctx, **found, "quorvane-old111", {"a.shop.test", "b.shop.test", "C.shop.test."});
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->id.size(), 32u);
  // a.shop.test has no record pointing at the dead tunnel and is left out. The last name is
  // normalised before it is listed.
  EXPECT_EQ(m->names, (std::vector<std::string>{"b.shop.test", "c.shop.test"}));

  // c's record changed by hand since the listing: only b moves.
  Seed({{"records", {{"z1", Json::array({cname("rb", "b.shop.test"), cname("rc2", "c.shop.test")})}}}});
  auto applied = p->ApplyMove(ctx, m->id, {"b.shop.test", "c.shop.test"});
  ASSERT_FALSE(applied.err) << applied.err.Message();
  EXPECT_EQ(applied.moved, std::vector<std::string>{"b.shop.test"});
  EXPECT_EQ(applied.label, "quorvane-old111");
  // Applying a listing uses it up, so the same id can't be applied again.
  EXPECT_TRUE(base::Is(p->ApplyMove(ctx, m->id, {"b.shop.test"}).err, ErrNoMove));
  // ApplyMove approves the names; it is this Expose that replaces the old CNAME with one for the
  // current tunnel.
  auto exposed = p->Expose(ctx, "b", {"b.shop.test"});
  ASSERT_TRUE(exposed) << exposed.error().Message();
  Json b = RecordsAt("z1", "b.shop.test");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0]["content"], Target());

  // Deleted at Cloudflare meanwhile (404): the names are still approved.
  auto m2 = p->ListMove(ctx, **found, "old", {"c.shop.test"});
  ASSERT_TRUE(m2);
  // Keeps the first tunnel, this computer's own, and drops the dead one that was added after it.
  Seed({{"tunnels", Json::array({State()["tunnels"][0]})}});
  auto a2 = p->ApplyMove(ctx, m2->id, {"c.shop.test"});
  ASSERT_FALSE(a2.err) << a2.err.Message();
  EXPECT_EQ(a2.moved, std::vector<std::string>{"c.shop.test"});

  // Only 16 listings are kept.
  std::vector<std::string> ids;
  for (int i = 0; i < 17; ++i) {
    auto mi = p->ListMove(ctx, **found, "old", {"c.shop.test"});
    ASSERT_TRUE(mi);
    ids.push_back(mi->id);
  }
  // With 17 listings made and 16 kept, the oldest is gone and the second oldest can still be
  // applied.
  EXPECT_TRUE(base::Is(p->ApplyMove(ctx, ids[0], {"c.shop.test"}).err, ErrNoMove));
  EXPECT_FALSE(p->ApplyMove(ctx, ids[1], {"c.shop.test"}).err);
}

TEST_F(ProviderTest, CloseTwiceAndNothingAfterIt) {
  auto p = Started();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Expose(ctx, "shop", {"shop.test"}));
  ASSERT_TRUE(p->Close());
  ASSERT_TRUE(p->Close());
  EXPECT_FALSE(run->running);
  const Json before = StateFile();
  // After Close this returns success but does nothing, so a late call during shutdown can't change
  // the saved state.
  ASSERT_TRUE(p->Unexpose(ctx, "shop"));
  EXPECT_EQ(StateFile(), before);
  // Start, by contrast, reports an error, because a closed provider can't be brought back; a new
  // one has to be made.
  auto again = p->Start(ctx);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "cloudflare: closed");
}

}  // namespace
}  // namespace qv::cloudflare
