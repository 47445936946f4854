// Two real daemons on this computer, each with its own data root, run
// folder and online address on loopback behind a TLS door of the test's:
// they pair by code, see each other's cards, serve each other's signed
// calls, carry the owner's calls on, and unpair on both sides.
#include "cmd/qvd/daemon/machines/machines.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "cmd/qvd/daemon/model/host.h"
#include "cmd/qvd/daemon/testing/paired_daemons_test.h"
#include "qvd/identity/identity.h"
#include "qvd/pairing/calls.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using paired::Machine;

class MachinesTest : public paired::PairedDaemons {};

class IdentitySigner final : public pairing::Signer {
 public:
  explicit IdentitySigner(identity::Identity id) : id_(std::move(id)) {}
  std::string Sign(std::string_view m) const override { return id_.Sign(m); }
  const identity::Identity& id() const { return id_; }

 private:
  identity::Identity id_;
};

TEST_F(MachinesTest, PairByCodeSeeEachOtherAndUnpairOnBothSides) {
  auto joined = Pair();
  ASSERT_EQ(joined.status, 200) << joined.body.dump();
  EXPECT_EQ(joined.body.value("name", ""), "alpha");
  EXPECT_EQ(joined.body.value("address", ""), "https://alpha.example");
  const std::string a_id = *a.d->parts().machine->HostID();
  const std::string b_id = *b.d->parts().machine->HostID();
  EXPECT_EQ(joined.body.value("host_id", ""), a_id);
  // The code is used up: a second join with it is refused by a.
  Json again = {{"address", "https://alpha.example"}, {"code", code_}};
  auto reused = Call(b, "POST", "/v1/machines/join", again.dump());
  EXPECT_EQ(reused.body.value("id", ""), "QV-PAIR-001") << reused.body.dump();

  // Each lists the other with the card fetched from it by a signed call.
  for (auto [at, other, other_id] : {std::tuple{&a, "beta", b_id}, std::tuple{&b, "alpha", a_id}}) {
    auto list = Call(*at, "GET", "/v1/machines");
    ASSERT_EQ(list.status, 200) << list.body.dump();
    ASSERT_EQ(list.body["machines"].size(), 1u) << list.body.dump();
    const Json& m = list.body["machines"][0];
    EXPECT_EQ(m.value("name", ""), other);
    ASSERT_TRUE(m.value("reachable", false)) << m.dump();
    const Json card = m.value("card", Json::object());
    EXPECT_EQ(card.value("host_id", ""), other_id);
    EXPECT_EQ(card.value("name", ""), other);
    EXPECT_TRUE(card.value("apps", Json()).is_array());
    EXPECT_EQ(list.body["this"].value("host_id", ""), at == &a ? a_id : b_id);
  }
  EXPECT_FALSE(AuditOf(a, "machine_call").empty());
  EXPECT_FALSE(AuditOf(b, "machine_sent").empty());

  // Unpairing on b ends it on both sides: a is told and forgets b.
  auto removed = Call(b, "DELETE", "/v1/machines/alpha");
  ASSERT_EQ(removed.status, 200) << removed.body.dump();
  EXPECT_TRUE(removed.body.value("told", false));
  EXPECT_EQ(Call(a, "GET", "/v1/machines").body["machines"].size(), 0u);
  EXPECT_EQ(Call(b, "GET", "/v1/machines").body["machines"].size(), 0u);
  EXPECT_EQ(AuditOf(a, "machine_removed").size(), 1u);

  // The other direction: pair again, then a removes b.
  ASSERT_EQ(Pair().status, 200);
  auto stuck = Call(a, "PUT", "/v1/pairing", R"({"on":false})");
  EXPECT_EQ(stuck.body.value("id", ""), "QV-MACHINE-026") << stuck.body.dump();
  auto gone = Call(a, "DELETE", "/v1/machines/beta");
  EXPECT_TRUE(gone.body.value("told", false)) << gone.body.dump();
  EXPECT_EQ(Call(b, "GET", "/v1/machines").body["machines"].size(), 0u);

  // With pairing off on a, a code made before is refused when it is used,
  // and no new code is made.
  auto code = Call(a, "POST", "/v1/machines/code");
  ASSERT_EQ(code.status, 201);
  auto off = Call(a, "PUT", "/v1/pairing", R"({"on":false})");
  ASSERT_EQ(off.status, 200) << off.body.dump();
  EXPECT_FALSE(off.body.value("pairing", true));
  EXPECT_EQ(Call(a, "POST", "/v1/machines/code").body.value("id", ""), "QV-MACHINE-025");
  Json late = {{"address", "https://alpha.example"}, {"code", code.body.value("code", "")}};
  auto refused = Call(b, "POST", "/v1/machines/join", late.dump());
  EXPECT_EQ(refused.body.value("id", ""), "QV-MACHINE-025") << refused.body.dump();
  EXPECT_EQ(Call(b, "GET", "/v1/machines").body["machines"].size(), 0u);
}

TEST_F(MachinesTest, SignedCallsAreRefusedWhenReplayedTamperedOrStale) {
  ASSERT_EQ(Pair().status, 200);
  const std::string a_id = *a.d->parts().machine->HostID();
  auto loaded = identity::Load(b.cfg.data_root + "/identity");
  ASSERT_TRUE(IsOk(loaded));
  IdentitySigner signer(std::move(*loaded));
  const std::string b_id = pairing::HostID(signer.id().PublicKeys().first);
  const std::string none = pairing::BodySum("");
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto sign = [&](const std::string& method, const std::string& target, int64_t at, const std::string& nonce) {
    return "Authorization: " + pairing::internal::AuthorizationWith(signer, b_id, a_id, method, target, none, "",
                                                                      at, nonce);
  };
  const std::string body_hdr = "X-Quorvane-Body-SHA256: " + none;

  const std::string good = sign("GET", "/v1/machine", now, "nonce-aaaaaaaaaaaaaaaa");
  Got first = Raw("GET", "/v1/machine", {good, body_hdr});
  ASSERT_EQ(first.status, 200) << first.body.dump();
  EXPECT_EQ(first.body.value("name", ""), "alpha");

  struct Case {
    std::string what, method, target, auth, reason;
  } cases[] = {
      {"the same call again", "GET", "/v1/machine", good, "the nonce was seen before"},
      {"signed for another path", "GET", "/v1/projects", sign("GET", "/v1/machine", now, "nonce-bbbbbbbbbbbbbbbb"),
       "bad signature"},
      {"signed ten minutes ago", "GET", "/v1/machine", sign("GET", "/v1/machine", now - 600, "nonce-cccccccccccccccc"),
       "the time is off by more than 5 minutes"},
  };
  for (const Case& c : cases) {
    Got g = Raw(c.method, c.target, {c.auth, body_hdr});
    EXPECT_EQ(g.status, 401) << c.what;
    EXPECT_EQ(g.body.value("id", ""), "QV-PAIR-005") << c.what << " " << g.body.dump();
  }
  std::vector<std::string> reasons;
  for (const Json& l : AuditOf(a, "machine_refused")) reasons.push_back(l.value("result", ""));
  for (const Case& c : cases)
    EXPECT_NE(std::find(reasons.begin(), reasons.end(), c.reason), reasons.end()) << c.what;

  // A route off the allow-list is refused with the fixed body, even when
  // the call itself is good.
  Got off = Raw("GET", "/v1/tokens", {sign("GET", "/v1/tokens", now, "nonce-dddddddddddddddd"), body_hdr});
  EXPECT_EQ(off.status, 403);
  EXPECT_EQ(off.body.value("sentence", ""), "This can only be done on the computer itself.");

  // Bodies: one that isn't what was signed is refused unread by the API,
  // and an app is never added from a folder of a's.
  auto signed_body = [&](const std::string& body, const std::string& digest, const std::string& nonce) {
    return Raw("POST", "/v1/projects",
               {"Authorization: " + pairing::internal::AuthorizationWith(signer, b_id, a_id, "POST", "/v1/projects",
                                                                         digest, "", now, nonce),
                "X-Quorvane-Body-SHA256: " + digest, "Content-Type: application/json"},
               body);
  };
  const std::string from_folder = R"({"name":"x","path":"/etc"})";
  EXPECT_EQ(signed_body(from_folder, pairing::BodySum(from_folder), "nonce-eeeeeeeeeeeeeeee").status, 403);
  const std::string empty_app = R"({"name":"fine","empty":true})";
  EXPECT_EQ(signed_body(empty_app, pairing::BodySum("something else"), "nonce-ffffffffffffffff").status, 400);
  EXPECT_EQ(Call(a, "GET", "/v1/projects").body.dump().find("\"fine\""), std::string::npos);
  EXPECT_LT(signed_body(empty_app, pairing::BodySum(empty_app), "nonce-gggggggggggggggg").status, 300);
  EXPECT_NE(Call(a, "GET", "/v1/projects").body.dump().find("\"fine\""), std::string::npos);
}

TEST_F(MachinesTest, TheOwnersCallsAreCarriedOnToThePairedMachine) {
  ASSERT_EQ(Pair().status, 200);
  // An app made on a through b, then listed on a through b.
  auto made = Call(b, "POST", "/v1/machines/alpha/v1/projects", R"({"name":"remote-one","empty":true})");
  ASSERT_LT(made.status, 300) << made.body.dump();
  ASSERT_TRUE(made.body.is_object()) << made.body.dump();
  auto listed = Call(b, "GET", "/v1/machines/alpha/v1/projects");
  ASSERT_EQ(listed.status, 200) << listed.body.dump();
  EXPECT_NE(listed.body.dump().find(R"("name":"remote-one")"), std::string::npos) << listed.body.dump();
  EXPECT_EQ(Call(b, "GET", "/v1/projects").body.dump().find("remote-one"), std::string::npos);
  // A body over 1 MiB goes through a spool file on both sides, signed by
  // its digest, and nothing is left in the spool folders.
  const int64_t size = (2 << 20) + 5;
  auto started = Call(b, "POST", "/v1/machines/alpha/v1/uploads/parts", Json{{"size", size}}.dump());
  ASSERT_EQ(started.status, 201) << started.body.dump();
  const std::string upload = started.body.value("id", "");
  const std::string part = b.dir / "part";
  ASSERT_TRUE(base::WriteFileAtomic(part, std::string(static_cast<size_t>(size), 'x'), 0644));
  base::Command put;
  put.argv = {"curl", "-sS", "--unix-socket", b.sock(), "-X", "PUT", "-H", "Content-Type: application/octet-stream",
              "--data-binary", "@" + part, "-o", "/dev/null", "-w", "%{http_code}",
              "http://daemon/v1/machines/alpha/v1/uploads/parts/" + upload + "/0"};
  put.uid = u.uid();
  put.gid = u.gid();
  put.out = base::Output::Capture(1 << 16);
  put.err = base::Output::Capture(1 << 16);
  auto sent = put.Run(base::Context::Background());
  ASSERT_TRUE(IsOk(sent));
  EXPECT_TRUE(sent->out.starts_with("2")) << sent->out << sent->err;
  auto progress = Call(b, "GET", "/v1/machines/alpha/v1/uploads/parts/" + upload);
  EXPECT_EQ(progress.body.value("received", Json()).dump(), "[0]") << progress.body.dump();
  for (Machine* m : {&a, &b}) {
    std::error_code ec;
    const std::string spool = m->cfg.data_root + "/machine-spool";
    EXPECT_TRUE(!std::filesystem::exists(spool) || std::filesystem::is_empty(spool, ec)) << spool;
  }
  // The machine protocol itself is never carried on.
  EXPECT_EQ(Call(b, "GET", "/v1/machines/alpha/v1/machine-backups").status, 403);
  // Another user of b can't use the pairing u made.
  auto other = fixture::Call(b.sock(), "GET", "/v1/machines/alpha/v1/projects", "", 0, 0);
  EXPECT_EQ(other.status, 404) << other.body.dump();
  EXPECT_EQ(other.body.is_object() ? other.body.value("id", "") : "", "QV-PAIR-007");
  // With a gone, the call fails as unreachable.
  a.door.reset();
  auto down = Call(b, "GET", "/v1/machines/alpha/v1/projects");
  EXPECT_EQ(down.status, 502) << down.body.dump();
  EXPECT_EQ(down.body.is_object() ? down.body.value("id", "") : "", "QV-PAIR-004");
  EXPECT_FALSE(AuditOf(b, "machine_sent").empty());
}

TEST_F(MachinesTest, TheClientPairsListsAndRemoves) {
  auto add = Client(a, {"machines", "add", "--json"});
  ASSERT_EQ(add.exit.code, 0) << add.out << add.err;
  Json code = Json::parse(add.out, nullptr, false);
  const std::string line = code.value("line", "");
  ASSERT_TRUE(line.starts_with("quorvane machines join https://alpha.example ")) << add.out;
  auto join = Client(b, {"machines", "join", code.value("address", ""), code.value("code", "")});
  ASSERT_EQ(join.exit.code, 0) << join.out << join.err;
  EXPECT_NE(join.out.find("Paired with alpha."), std::string::npos) << join.out;
  auto list = Client(a, {"machines", "--json"});
  ASSERT_EQ(list.exit.code, 0) << list.err;
  Json l = Json::parse(list.out, nullptr, false);
  ASSERT_TRUE(l.is_object()) << list.out;
  ASSERT_EQ(l["machines"].size(), 1u) << list.out;
  EXPECT_EQ(l["machines"][0].value("name", ""), "beta");
  EXPECT_TRUE(l["machines"][0].value("reachable", false)) << list.out;
  // Commands carried on to the paired machine: by its name, and to the
  // machine that has the app.
  ASSERT_LT(Call(b, "POST", "/v1/machines/alpha/v1/projects", R"({"name":"shop","empty":true})").status, 300);
  auto status = Client(b, {"status", "shop", "--on", "alpha", "--json"});
  EXPECT_EQ(status.exit.code, 0) << status.out << status.err;
  EXPECT_NE(status.out.find("\"shop\""), std::string::npos) << status.out;
  auto any = Client(b, {"status", "shop", "--on", "any"});
  EXPECT_EQ(any.exit.code, 0) << any.out << any.err;
  EXPECT_TRUE(any.out.starts_with("Using alpha: shop is already there.\n")) << any.out;
  // A publish there sends the folder over and asks alpha to publish it;
  // alpha's own answer (it has no sandbox here) comes back.
  const std::string site = b.dir / "site";
  ASSERT_TRUE(base::MkdirAll(site, 0755));
  ASSERT_TRUE(base::WriteFileAtomic(site + "/index.html", "<p>hello</p>", 0644));
  ::chown(site.c_str(), u.uid(), u.gid());
  ::chown((site + "/index.html").c_str(), u.uid(), u.gid());
  auto pub = Client(b, {"publish", site, "--on", "alpha", "--json"});
  EXPECT_EQ(pub.exit.code, 1);
  Json refused = Json::parse(pub.out, nullptr, false);
  EXPECT_EQ(refused.is_object() ? refused.value("id", "") : "", "QV-MACHINE-011") << pub.out << pub.err;
  EXPECT_NE(Call(a, "GET", "/v1/projects").body.dump().find("\"site\""), std::string::npos) << pub.out << pub.err;
  auto removed = Client(a, {"machines", "remove", "beta"});
  ASSERT_EQ(removed.exit.code, 0) << removed.out << removed.err;
  EXPECT_NE(removed.out.find("It removed this computer too."), std::string::npos) << removed.out;
  auto after = Client(b, {"machines", "--json"});
  EXPECT_EQ(Json::parse(after.out, nullptr, false).value("machines", Json::array()).size(), 0u) << after.out;
}

// A door that puts every app published on the machine online at an
// address named after the app and the machine.
struct NamedDoors : fixture::FakeDoors {
  explicit NamedDoors(std::string host) : host(std::move(host)) {}
  DoorView AppView(std::string_view door, const Project& p) override {
    if (door != kTailscaleDoor || p.frontdoor.tailscale != "on") return FakeDoors::AppView(door, p);
    return DoorView{"online", "https://" + p.slug + "." + host, std::nullopt, false};
  }
  std::string host;
};

// Both machines publish ready-made sites with the sandbox off, with the
// daemon's own program as the file helper and the risk notice accepted.
class ForwardedPublishTest : public paired::PairedDaemons {
 protected:
  void Configure(Machine& m, Hooks& h) override {
    m.cfg.sandbox.disabled = true;
    m.cfg.sandbox.require_selftest = false;
    h.self = QVD_BINARY;
    HostState hs;
    hs.risk_notice = RiskNotice{api::kNoticeVersion, std::chrono::system_clock::now(), "test"};
    ASSERT_TRUE(base::MkdirAll(m.cfg.data_root, 0755));
    ASSERT_TRUE(base::WriteFileAtomic(m.cfg.data_root + "/host.json", EncodeHost(hs), 0600));
    m.doors = std::make_shared<NamedDoors>(m.host);
  }
  // A folder of u's under m's test folder with these files.
  std::string Folder(Machine& m, const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string root = m.dir / name;
    for (const auto& [rel, text] : files) {
      EXPECT_TRUE(base::MkdirAll(std::filesystem::path(root + "/" + rel).parent_path().string(), 0755));
      EXPECT_TRUE(base::WriteFileAtomic(root + "/" + rel, text, 0644));
    }
    for (auto& e : std::filesystem::recursive_directory_iterator(root)) ::lchown(e.path().c_str(), u.uid(), u.gid());
    ::lchown(root.c_str(), u.uid(), u.gid());
    return root;
  }
  // The id of m's app with this name, or "".
  std::string AppID(Machine& m, const std::string& name) {
    auto list = Call(m, "GET", "/v1/projects");
    for (const Json& p : list.body.value("projects", Json::array()))
      if (p.value("name", "") == name) return p.value("id", "");
    return "";
  }
  // The body curl gets from url, or the failure's text.
  static std::string Get(const std::string& url) {
    base::Command c;
    c.argv = {"curl", "-sS", "--max-time", "20", "-o", "-", url};
    c.out = base::Output::Capture(8 << 20);
    c.err = base::Output::Capture(1 << 16);
    auto r = c.Run(base::Context::Background());
    if (!r) return r.error().Message();
    return r->exit.Success() ? r->out : "curl failed: " + r->err;
  }
};

TEST_F(ForwardedPublishTest, APublishOnThePairedMachineGoesLiveThere) {
  ASSERT_EQ(Pair().status, 200);
  // A file over 1 MiB makes the upload's part go through the spool files
  // of both daemons; its bytes must arrive as they were.
  std::string big;
  for (uint32_t x = 7; big.size() < (3u << 20) / 2; x = x * 1103515245u + 12345u)
    big.push_back(static_cast<char>('a' + (x >> 16) % 26));
  const std::string page = "<title>Shop</title><p>carried over</p>\n";
  const std::string site = Folder(b, "shop", {{"index.html", page}, {"docs/big.txt", big}});

  auto pub = Client(b, {"publish", site, "--on", "alpha"});
  ASSERT_EQ(pub.exit.code, 0) << pub.out << pub.err;
  EXPECT_NE(pub.out.find("Live at https://shop.alpha.example."), std::string::npos) << pub.out;
  const std::string id = AppID(a, "shop");
  ASSERT_FALSE(id.empty()) << Call(a, "GET", "/v1/projects").body.dump();
  EXPECT_EQ(AppID(b, "shop"), "");
  // The site answers at alpha's preview of the app, byte for byte.
  auto pv = Call(a, "GET", "/v1/projects/" + id + "/preview");
  ASSERT_EQ(pv.status, 200) << pv.body.dump();
  const std::string url = pv.body.value("url", "");
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << pv.body.dump();
  EXPECT_EQ(Get(url), page);
  const std::string got = Get(url + "docs/big.txt");
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big) << "the large file changed on its way";
  for (Machine* m : {&a, &b}) {
    std::error_code ec;
    const std::string spool = m->cfg.data_root + "/machine-spool";
    EXPECT_TRUE(!std::filesystem::exists(spool) || std::filesystem::is_empty(spool, ec)) << spool;
  }

  // --on any: an app of this computer wins over one of the same name on
  // the paired machine, and the command runs here.
  auto local = Client(b, {"publish", site});
  ASSERT_EQ(local.exit.code, 0) << local.out << local.err;
  ASSERT_NE(AppID(b, "shop"), "");
  auto off = Client(b, {"offline", "shop", "--on", "any"});
  EXPECT_EQ(off.exit.code, 0) << off.out << off.err;
  EXPECT_TRUE(off.out.starts_with("Using this computer: shop is already here.\n")) << off.out;
  EXPECT_EQ(Call(b, "GET", "/v1/projects/" + AppID(b, "shop")).body.value("state", ""), "offline");
  EXPECT_EQ(Call(a, "GET", "/v1/projects/" + id).body.value("state", ""), "public");
}

TEST_F(MachinesTest, KeysArePrivateAndNoSecretIsLogged) {
  ASSERT_EQ(Pair().status, 200);
  for (Machine* m : {&a, &b}) {
    struct stat st{};
    ASSERT_EQ(::stat((m->cfg.data_root + "/identity").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const char* f : {"/identity/ed25519.pem", "/identity/x25519.pem", "/machines.json"}) {
      ASSERT_EQ(::stat((m->cfg.data_root + f).c_str(), &st), 0) << f;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
  }
  std::string bare = code_;
  bare.erase(std::remove(bare.begin(), bare.end(), '-'), bare.end());
  const std::string key = Slurp(a.cfg.data_root + "/identity/ed25519.pem");
  const std::string key_body = key.substr(key.find('\n') + 1, 40);
  for (Machine* m : {&a, &b}) {
    const std::string audit = Slurp(m->cfg.data_root + "/audit.log");
    EXPECT_EQ(audit.find(bare), std::string::npos);
    EXPECT_EQ(audit.find(code_), std::string::npos);
    EXPECT_EQ(audit.find("proof"), std::string::npos);
  }
  for (const std::string& line : log.Messages()) {
    EXPECT_EQ(line.find(bare), std::string::npos) << line;
    EXPECT_EQ(line.find(key_body), std::string::npos) << line;
  }
  EXPECT_TRUE(log.Contains("qvd: paired with machine beta"));
  EXPECT_TRUE(log.Contains("qvd: paired with machine alpha"));
}

}  // namespace
}  // namespace qv::daemon
