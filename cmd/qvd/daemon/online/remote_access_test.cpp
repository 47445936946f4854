// Switching the online dashboard on and off against a real daemon: the
// stored credentials, when the online address runs and with which pages,
// its addresses, and the own domain's rules.
#include "cmd/qvd/daemon/online/remote_access.h"

#include <crypt.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/online_wiring.h"
#include "cmd/qvd/daemon/online/remote_domain.h"
#include "cmd/qvd/daemon/serve/serving.h"
#include "qvd/keys/keys.h"
#include "qvd/tokens/tokens.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;

// 16 bytes, well inside the 8 to 128 allowed. The wrong guesses below differ from it in the last
// digit only.
constexpr const char* kPassword = "correct-horse-77";

using qv::testing::FilesHolding;

// Doors whose zones and clashes a test sets itself. The tests keep a shared pointer to them, so
// they can change the answers while the daemon runs.
struct ZoneDoors : fixture::FakeDoors {
  std::vector<std::string> zones;
  std::vector<std::string> CloudflareZones() override { return zones; }
  // The names whose clash the door can approve, and what it approved.
  std::set<std::string> clashes;
  std::vector<std::string> approved;
  // A name not in clashes is refused and not recorded, so approved lists the successful calls
  // alone, each as "app name".
  base::Status CloudflareApprove(const std::string& app, const std::string& name) override {
    if (!clashes.count(name)) return base::Err::Make<errors::Error>(fixture::CatErr("QV-DOMAIN-014"));
    approved.push_back(app + " " + name);
    return base::Ok();
  }
};

// Runs a daemon for a freshly made local user and reaches it in two ways: Call() goes through the
// daemon's own socket as that user, and Remote() goes with curl to the online address's loopback
// port. What a test wants in place from the start, such as its own doors or app records, has to be
// set before StartAs().
class RemoteAccessTest : public fixture::DaemonFixture {
 protected:
  // The daemon reads these ids from cfg, so they are set before Start(); they make the test's user
  // the one whose calls are let in.
  void StartAs() {
    cfg.group_gid = u.gid();
    cfg.api_user_uid = u.uid();
    Start();
    sock = cfg.run_dir + "/daemon.sock";
  }
  // The uid and gid given here are the caller credentials SetRemote() stores, which is why the
  // tests compare REMOTE_UID and REMOTE_GID with this user's.
  fixture::Answer Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return fixture::Call(sock, method, path, body, u.uid(), u.gid());
  }
  fixture::Answer TurnOn(const std::string& user, const std::string& password) {
    nlohmann::json b = {{"username", user}, {"password", password}};
    return Call("PUT", "/v1/remote", b.dump());
  }
  std::string Token(const std::string& body) {
    auto a = Call("POST", "/v1/tokens", body);
    EXPECT_EQ(a.status, 201) << a.body.dump();
    return a.body.value("token", "");
  }
  // Reads the store directly, past the API. The map is a copy: indexing it with a missing key adds
  // an empty entry to the copy alone, so absence is checked with count().
  std::map<std::string, std::string> HostSecrets() {
    auto v = d->secrets().Values("host", keys::kPrivate);
    EXPECT_TRUE(IsOk(v));
    return v ? *v : std::map<std::string, std::string>{};
  }
  OnlineDashboard& Online() { return *OnlineOf(*d); }
  // False both when the address is closed and when it runs without pages; tests that care which
  // look at Port() as well.
  bool Pages() {
    auto s = Online().Server();
    return s && s->guard().pages;
  }
  // A call to the online address as the front passes it on.
  fixture::Answer Remote(const std::string& method, const std::string& path, const std::string& bearer,
                         const std::string& body = "", const std::vector<std::string>& headers = {}) {
    base::Command c;
    // Curl prints the body and then, from -w, a newline and the status code, so one captured
    // stream carries both. A call that hangs is ended after 20 seconds.
    c.argv = {"curl", "-sS", "--max-time", "20", "-o", "-", "-w", "\n%{http_code}", "-X", method,
              "-H", "Host: dash.example"};
    if (!bearer.empty()) c.argv.insert(c.argv.end(), {"-H", "Authorization: Bearer " + bearer});
    for (const auto& h : headers) c.argv.insert(c.argv.end(), {"-H", h});
    if (!body.empty()) {
      // The body is piped through standard input, and --data-binary sends it without touching its
      // newlines.
      c.argv.insert(c.argv.end(), {"-H", "Content-Type: application/json", "--data-binary", "@-"});
      c.in = base::Input::Data(body);
    }
    // The port is asked for on each call, as a new opening may have another one.
    c.argv.push_back("http://127.0.0.1:" + std::to_string(Online().Port()) + path);
    c.out = base::Output::Capture(1 << 20);
    c.err = base::Output::Capture(1 << 16);
    fixture::Answer a;
    auto r = c.Run(base::Context::Background());
    if (!r) {
      ADD_FAILURE() << r.error().Message();
      return a;
    }
    // The last newline is the one from -w, even when the body has newlines of its own:
    // {"error":"wrong"}, a newline and 401 give status 401 and the JSON before it.
    size_t nl = r->out.rfind('\n');
    a.status = std::atoi(r->out.c_str() + nl + 1);
    // With exceptions off, a body that isn't JSON becomes a discarded value, and the status can
    // still be compared.
    a.body = nlohmann::ordered_json::parse(r->out.substr(0, nl), nullptr, false);
    return a;
  }
  // Tries 250 times with 20 ms between, about 5 seconds plus the time f takes, and once more after
  // the last wait. For what the daemon does in the background after it has answered.
  template <class F>
  bool Eventually(F f) {
    for (int i = 0; i < 250; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return f();
  }

  fixture::LocalUser u;
  std::string sock;
};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper it would end the helper and let the test run on.
#define NEEDS_USER()                                                                   \
  if (!fixture::HaveCurl()) GTEST_SKIP() << "curl is not installed";                   \
  if (!u.Valid()) GTEST_SKIP() << "needs root and useradd to make a local user"

// With nothing needing it the online address is closed; "dashboard on"
// stores a bcrypt hash and nothing else of the password, opens the address
// with its pages and lets the owner sign in; "off" deletes the credentials
// and, with no token left, closes the address again.
TEST_F(RemoteAccessTest, OnStoresOnlyAHashAndOpensWithPagesOffCloses) {
  NEEDS_USER();
  StartAs();
  // Port 0 stands for a closed address throughout these tests.
  EXPECT_EQ(Online().Port(), 0);
  auto off = Call("GET", "/v1/remote");
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.body, nlohmann::ordered_json({{"enabled", false}}));

  auto on = TurnOn("owner", kPassword);
  ASSERT_EQ(on.status, 200) << on.body.dump();
  // Compared as a whole, so a field that is present but empty fails the test just as a wrong one
  // does.
  EXPECT_EQ(on.body, nlohmann::ordered_json({{"enabled", true}, {"username", "owner"}}))
      << "no address is known yet, and empty fields are left out";
  ASSERT_GT(Online().Port(), 0);
  EXPECT_TRUE(Pages());
  EXPECT_TRUE(d->serving().online_access) << "the front lists the two names while the address runs";

  auto s = HostSecrets();
  EXPECT_EQ(s["REMOTE_USER"], "owner");
  EXPECT_EQ(s["REMOTE_UID"], std::to_string(u.uid()));
  EXPECT_EQ(s["REMOTE_GID"], std::to_string(u.gid()));
  // This count comes before any indexing with the same key, which would have added it to the copy.
  EXPECT_EQ(s.count("REMOTE_SET_BY"), 0u) << "set at the computer itself";
  const std::string hash = s["REMOTE_HASH"];
  ASSERT_TRUE(hash.starts_with("$2b$10$")) << "bcrypt at cost 10";
  crypt_data cd{};
  // Given a stored hash as its setting, crypt_r takes the cost and salt from it, so the right
  // password gives the very same string back. The data block has to start zeroed.
  EXPECT_STREQ(::crypt_r(kPassword, hash.c_str(), &cd), hash.c_str());
  for (const auto& [k, v] : s) EXPECT_EQ(v.find(kPassword), std::string::npos) << k;
  // Beyond the secrets themselves, no file under the data or run directory may hold the password,
  // and the answer may show neither it nor its hash.
  EXPECT_EQ(FilesHolding(cfg.data_root, kPassword), std::vector<std::string>{});
  EXPECT_EQ(FilesHolding(cfg.run_dir, kPassword), std::vector<std::string>{});
  EXPECT_EQ(on.body.dump().find(kPassword), std::string::npos);
  EXPECT_EQ(on.body.dump().find(hash), std::string::npos);

  // LoginCheck() is called directly here, so the name and password rules are tested apart from
  // sessions and HTTP.
  RemoteAccess& access = Online().Access();
  auto signed_in = access.LoginCheck("owner", kPassword);
  ASSERT_TRUE(signed_in.has_value());
  EXPECT_EQ(signed_in->uid, int64_t(u.uid()));
  EXPECT_EQ(signed_in->gid, int64_t(u.gid()));
  EXPECT_FALSE(access.LoginCheck("owner", "correct-horse-78"));
  EXPECT_FALSE(access.LoginCheck("Owner", kPassword)) << "user names are compared exactly";
  EXPECT_FALSE(access.LoginCheck("", ""));

  // The address this computer's own door gives.
  EXPECT_EQ(Online().ApproveBase(), "") << "no host yet";
  Online().SetAddress("https://dash.example");
  EXPECT_EQ(Online().ApproveBase(), "https://dash.example");
  // No own domain is live, so View() gives the one known address to both people and AI clients and
  // has nothing to put in tailscale_address.
  auto view = Call("GET", "/v1/remote");
  EXPECT_EQ(view.body.value("address", ""), "https://dash.example");
  EXPECT_EQ(view.body.value("mcp_address", ""), "https://dash.example");
  EXPECT_FALSE(view.body.contains("tailscale_address"));

  auto gone = Call("DELETE", "/v1/remote");
  EXPECT_EQ(gone.status, 204) << gone.body.dump();
  // Read without waiting: DisableRemote() answers only after Sync() has returned.
  EXPECT_EQ(Online().Port(), 0);
  EXPECT_FALSE(d->serving().online_access);
  // Read again, which also throws away entries that indexing the older copy may have added.
  s = HostSecrets();
  for (const char* k : {"REMOTE_USER", "REMOTE_HASH", "REMOTE_UID", "REMOTE_GID", "REMOTE_SET_BY"})
    EXPECT_EQ(s.count(k), 0u) << k;
  EXPECT_FALSE(access.LoginCheck("owner", kPassword)) << "no credentials: every sign-in is refused";
  EXPECT_EQ(Call("GET", "/v1/remote").body, nlohmann::ordered_json({{"enabled", false}}));
  EXPECT_EQ(Online().ApproveBase(), "");
}

// The owner signs in at the online address with the user name and
// password and calls the dashboard API with the session; a wrong password
// is refused, and setting a new password ends every online session.
TEST_F(RemoteAccessTest, SignInAtTheOnlineAddressAndANewPasswordEndsItsSessions) {
  NEEDS_USER();
  StartAs();
  ASSERT_EQ(TurnOn("owner", kPassword).status, 200);
  Online().SetAddress("https://dash.example");
  // What a browser sends from the dashboard's own page; it matches the address set above.
  const std::vector<std::string> page = {"Origin: https://dash.example"};
  auto login = [&](const std::string& password) {
    nlohmann::json b = {{"username", "owner"}, {"password", password}};
    return Remote("POST", "/ui/login", "", b.dump(), page);
  };

  // The answer says only that the sign-in was wrong, not whether the name or the password was.
  auto wrong = login("correct-horse-78");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, nlohmann::ordered_json({{"error", "wrong"}}));
  auto in = login(kPassword);
  ASSERT_EQ(in.status, 200) << in.body.dump();
  const std::string session = in.body.value("session", "");
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding.
  ASSERT_EQ(session.size(), 43u) << "32 random bytes in unpadded base64url";
  EXPECT_EQ(FilesHolding(cfg.data_root, session), std::vector<std::string>{});
  EXPECT_EQ(FilesHolding(cfg.run_dir, session), std::vector<std::string>{});

  auto apps = Remote("GET", "/v1/projects", session);
  EXPECT_EQ(apps.status, 200) << apps.body.dump();
  // The session is good and the origin matches, so the 403 comes from the kind of call: adding a
  // project by its path is kept to the computer.
  auto computer_only = Remote("POST", "/v1/projects", session, R"({"path":"/home/owner/site"})", page);
  EXPECT_EQ(computer_only.status, 403);
  EXPECT_EQ(computer_only.body.value("sentence", ""), "This can only be done on the computer itself.");

  // The user name stays the same, so the new password alone has to end the session.
  ASSERT_EQ(TurnOn("owner", "battery-staple-88").status, 200);
  EXPECT_EQ(Remote("GET", "/v1/projects", session).status, 401) << "signed in under the old password";
  EXPECT_EQ(login(kPassword).status, 401);
  EXPECT_EQ(login("battery-staple-88").status, 200);
}

// Tokens keep the address up without a dashboard password: "off" then only
// switches the pages off, and approval links stop pointing at it.
TEST_F(RemoteAccessTest, OffKeepsTheAddressForATokenWithItsPagesOff) {
  NEEDS_USER();
  StartAs();
  // Set before anything opens the address, so the empty ApproveBase() below comes from the pages
  // being off and not from an unknown address.
  Online().SetAddress("https://dash.example");
  Token(R"({"name":"ci","scope":"deploy","expires":"1d"})");
  ASSERT_GT(Online().Port(), 0);
  EXPECT_FALSE(Pages()) << "a token alone opens no pages";
  EXPECT_EQ(Online().ApproveBase(), "");

  ASSERT_EQ(TurnOn("owner", kPassword).status, 200);
  EXPECT_TRUE(Pages());
  EXPECT_EQ(Online().ApproveBase(), "https://dash.example");
  // Kept to show that switching the pages off changes the running address in place and doesn't
  // close and reopen it.
  const int port = Online().Port();

  EXPECT_EQ(Call("DELETE", "/v1/remote").status, 204);
  EXPECT_EQ(Online().Port(), port) << "the same opening goes on for the token";
  EXPECT_FALSE(Pages());
  EXPECT_EQ(Online().ApproveBase(), "") << "empty while the pages are off, though the address is known";
  EXPECT_EQ(Online().Addresses().address, "https://dash.example");

  EXPECT_EQ(Call("DELETE", "/v1/tokens/ci").status, 204);
  // Unlike turning the dashboard off, revoking the last token may be answered before the address
  // has closed, so this waits for it.
  EXPECT_TRUE(Eventually([&] { return Online().Port() == 0; }));
}

// The user name and password rules, each refusal leaving the stored
// credentials as they were.
TEST_F(RemoteAccessTest, CredentialRulesRefuseAndChangeNothing) {
  NEEDS_USER();
  StartAs();
  // A sign-in that is known to be good goes in first, so that a refusal has something it could
  // have damaged.
  ASSERT_EQ(TurnOn("first", kPassword).status, 200);
  // Bcrypt salts each hash, so even storing the same password again would change this string; an
  // equal one means nothing was written.
  const std::string hash = HostSecrets()["REMOTE_HASH"];
  // The lengths lie one step outside the limits: 7 and 129 bytes for the password, 65 characters
  // for the name. The NUL case passes its length, 13, because a plain C string would end after
  // "passw" and be refused as too short; with 13 bytes only the NUL can be the reason.
  struct Case {
    std::string what, user, password;
    int status;  // checked when no catalogue id is
    std::string id;
  } cases[] = {
      {"7 bytes", "owner", std::string(7, 'p'), 400, ""},
      {"129 bytes", "owner", std::string(129, 'p'), 400, ""},
      {"a NUL inside", "owner", std::string("passw\0rd-long", 13), 400, ""},
      {"a slash in the name", "me/you", kPassword, 0, "QV-MACHINE-018"},
      {"an address as the name", "https://dash.example", kPassword, 0, "QV-MACHINE-018"},
      {"65 characters", std::string(65, 'a'), kPassword, 400, ""},
      {"a space", "my name", kPassword, 400, ""},
      {"no name", "", kPassword, 400, ""},
  };
  for (const auto& c : cases) {
    auto a = TurnOn(c.user, c.password);
    if (c.id.empty()) {
      EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body.dump();
    } else {
      EXPECT_EQ(a.body.value("id", ""), c.id) << c.what << ": " << a.body.dump();
    }
    // Checked after each case, so a stray write is reported with the case that made it.
    auto s = HostSecrets();
    EXPECT_EQ(s["REMOTE_USER"], "first") << c.what;
    EXPECT_EQ(s["REMOTE_HASH"], hash) << c.what;
  }
  // The other side of the same limits: passwords of 8 and 128 bytes and a name of 64 characters
  // are taken. The first name holds all four punctuation marks the pattern allows.
  struct Good {
    std::string user, password;
  } good[] = {
      {"o.k_@-9", std::string(8, 'p')},
      {std::string(64, 'a'), std::string(128, 'p')},
  };
  for (const auto& g : good) {
    auto a = TurnOn(g.user, g.password);
    EXPECT_EQ(a.status, 200) << g.user << ": " << a.body.dump();
    // Signing in shows that the pair was stored in a form LoginCheck() accepts, which the status
    // alone wouldn't.
    EXPECT_TRUE(Online().Access().LoginCheck(g.user, g.password).has_value()) << g.user;
  }
}

// Credentials set with an access token carry the mark, which the API
// reads for online sessions; setting them again at the computer removes it.
TEST_F(RemoteAccessTest, CredentialsSetWithATokenAreMarked) {
  NEEDS_USER();
  StartAs();
  RemoteAccess& access = Online().Access();
  EXPECT_FALSE(access.RemoteSetByToken());
  // Making this token also opens the online address, which the calls below need, while no
  // dashboard password exists yet.
  const std::string master = Token(R"({"name":"boss","kind":"master"})");
  Online().SetAddress("https://dash.example");

  // Sent with the token over the online address, so SetRemote() sees a token's grant and writes
  // the mark.
  auto a = Remote("PUT", "/v1/remote", master, R"({"username":"owner","password":"correct-horse-77"})");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body.value("address", ""), "https://dash.example");
  auto seen = Remote("GET", "/v1/remote", master);
  EXPECT_EQ(seen.status, 200) << seen.body.dump();
  EXPECT_TRUE(seen.body.value("enabled", false));
  EXPECT_FALSE(seen.body.contains("username")) << "a token caller is not shown the user name";
  auto s = HostSecrets();
  EXPECT_EQ(s["REMOTE_SET_BY"], "token");
  EXPECT_EQ(s["REMOTE_UID"], std::to_string(u.uid())) << "the identity the token acts as";
  EXPECT_TRUE(access.RemoteSetByToken());
  EXPECT_TRUE(Pages());

  // The same name and password again, now through the socket: the caller's way in decides about
  // the mark, not a change of credentials.
  ASSERT_EQ(TurnOn("owner", kPassword).status, 200);
  EXPECT_EQ(HostSecrets().count("REMOTE_SET_BY"), 0u);
  EXPECT_FALSE(access.RemoteSetByToken());
  EXPECT_EQ(Remote("DELETE", "/v1/remote", master).status, 403) << "no token turns the dashboard off";
}

// The own domain: its checks in order, the state the worker reports, the
// view and the guard's names.
TEST_F(RemoteAccessTest, OwnDomainRulesAndState) {
  NEEDS_USER();
  // The daemon is given these same doors, so setting cf_ready or clashes later takes effect
  // without a restart.
  auto zd = std::make_shared<ZoneDoors>();
  zd->zones = {"example.com"};
  doors = zd;
  parts.doors = zd;
  // This app already uses shop.example.com, which makes that name taken for the dashboard.
  Project shop = App("aaaaaaaaaaaa", "shop", 0);
  shop.domains.push_back({"shop.example.com", true, false, "live", "cloudflare", false});
  WriteRecord(shop);
  StartAs();
  auto put = [&](const std::string& name) {
    return Call("PUT", "/v1/remote/domain", nlohmann::json({{"name", name}}).dump());
  };

  // Refusals, in their order: the name's form, Cloudflare, the dashboard.
  auto bad = put("https://dash.example.com/\x01path");
  // A scheme and a path make this no domain name. The sentence quotes it back without the control
  // byte 0x01.
  EXPECT_EQ(bad.body.value("id", ""), "QV-DOMAIN-008") << bad.body.dump();
  EXPECT_NE(bad.body.value("sentence", "").find("https://dash.example.com/path"), std::string::npos)
      << bad.body.dump();
  // Each step takes away the reason for the refusal before it, so the next check in line shows:
  // first Cloudflare isn't ready, then it is but no credentials are stored, then both are there
  // and the name itself is judged.
  EXPECT_EQ(put("dash.example.com").body.value("id", ""), "QV-DOMAIN-010") << "before any credentials";
  zd->cf_ready = true;
  EXPECT_EQ(put("dash.example.com").body.value("id", ""), "QV-DOMAIN-011");
  ASSERT_EQ(TurnOn("owner", kPassword).status, 200);
  // Upper-case letters don't hide that the name is in use. The next one is free but lies outside
  // example.com, the only zone.
  auto used = put("Shop.Example.com");
  EXPECT_EQ(used.body.value("id", ""), "QV-DOMAIN-009") << used.body.dump();
  EXPECT_EQ(put("dash.elsewhere.org").body.value("id", ""), "QV-DOMAIN-013");
  EXPECT_EQ(HostSecrets().count("REMOTE_DOMAIN"), 0u) << "a refused name is not stored";

  // Stored, without a Cloudflare token: waiting.
  const int kicks = zd->cf_kicks;
  // The name is stored in lower case and without its final dot, and all later comparisons are with
  // that form.
  auto set = put("Dash.Example.com.");
  ASSERT_EQ(set.status, 200) << set.body.dump();
  EXPECT_EQ(HostSecrets()["REMOTE_DOMAIN"], "dash.example.com");
  // The exact match also shows that View() took the false cert and only_address marks out of the
  // domain.
  EXPECT_EQ(set.body["domain"], nlohmann::ordered_json({{"name", "dash.example.com"}, {"route_state", "waiting"}}));
  EXPECT_TRUE(set.body.value("cloudflare", false));
  EXPECT_FALSE(set.body.contains("domain_suggest")) << "no suggestion once a name is set";
  EXPECT_GT(zd->cf_kicks, kicks);
  // The running guard knows the new name at once, before the domain is live.
  EXPECT_EQ(Online().Server()->guard().AllHosts().domain, "dash.example.com");

  // With a token stored but nothing reported yet the state moves from waiting to connecting.
  ASSERT_TRUE(d->keys().Set("host", "CF_API_TOKEN", "private", "t0ken"));
  RemoteDomain& dom = Online().Domain();
  EXPECT_EQ(Call("GET", "/v1/remote").body["domain"].value("route_state", ""), "connecting");
  Online().SetAddress("https://dash.example");
  dom.SetDashCF("old.example.com", "live", {});
  EXPECT_EQ(Call("GET", "/v1/remote").body["domain"].value("route_state", ""), "connecting")
      << "a report about another name changes nothing";
  // From here the own domain is the main address for people and AI clients, and the address set by
  // SetAddress() moves to tailscale_address and mcp_also.
  dom.SetDashCF("dash.example.com", "live", {});
  auto live = Call("GET", "/v1/remote").body;
  EXPECT_EQ(live["domain"].value("address", ""), "https://dash.example.com");
  EXPECT_EQ(live.value("address", ""), "https://dash.example.com");
  EXPECT_EQ(live.value("tailscale_address", ""), "https://dash.example");
  EXPECT_EQ(live.value("mcp_address", ""), "https://dash.example.com");
  EXPECT_EQ(live.value("mcp_also", ""), "https://dash.example");
  EXPECT_EQ(Online().ApproveBase(), "https://dash.example.com");
  ASSERT_TRUE(d->keys().Delete("host", "CF_API_TOKEN"));
  live = Call("GET", "/v1/remote").body;
  EXPECT_EQ(live["domain"], nlohmann::ordered_json({{"name", "dash.example.com"}, {"route_state", "waiting"}}))
      << "without the token: waiting, whatever was reported";

  // The same name again stores nothing new but restarts the worker.
  const int before = zd->cf_kicks;
  // Differs from the stored name only in case, so it counts as the same name.
  EXPECT_EQ(put("DASH.example.com").status, 200);
  EXPECT_GT(zd->cf_kicks, before);
  EXPECT_EQ(Call("POST", "/v1/remote/domain/approve", R"({"name":"other.example.com"})").body.value("id", ""),
            "QV-DOMAIN-018");
  // The stored name's clash: nothing to approve, then one the door approves
  // for the online address, answered with the view.
  EXPECT_EQ(Call("POST", "/v1/remote/domain/approve", R"({"name":"dash.example.com"})").body.value("id", ""),
            "QV-DOMAIN-014");
  // The name asked for just above now has a clash to approve, so the same request succeeds.
  zd->clashes = {"dash.example.com"};
  auto approved = Call("POST", "/v1/remote/domain/approve", R"({"name":"Dash.Example.com"})");
  EXPECT_EQ(approved.status, 200) << approved.body.dump();
  EXPECT_EQ(approved.body["domain"].value("name", ""), "dash.example.com") << approved.body.dump();
  // Exactly one entry: the refused attempt left none. The door gets the name in its stored form,
  // under the dashboard's own app name.
  EXPECT_EQ(zd->approved, std::vector<std::string>{"quorvane-dashboard dash.example.com"});

  // Turning the dashboard off keeps the name; removing it forgets its state.
  auto targets = dom.Targets();
  // The reported "live" is still held here although the view said waiting: the missing token
  // changes what is shown and not what was reported.
  ASSERT_TRUE(targets.has_value());
  EXPECT_EQ(targets->at(0).name, "dash.example.com");
  EXPECT_EQ(targets->at(0).state, "live");
  EXPECT_EQ(Call("DELETE", "/v1/remote").status, 204);
  // DisableRemote() leaves this secret alone, so turning the dashboard on again finds the name
  // still set.
  EXPECT_EQ(HostSecrets()["REMOTE_DOMAIN"], "dash.example.com");
  EXPECT_FALSE(dom.Targets().has_value()) << "the worker ends while the address is closed";
  EXPECT_EQ(dom.DashCF(), "connecting") << "closing a live name makes it connecting";
  // Removing the name works while the dashboard is off.
  EXPECT_EQ(Call("DELETE", "/v1/remote/domain").status, 200);
  EXPECT_EQ(HostSecrets().count("REMOTE_DOMAIN"), 0u);
  EXPECT_EQ(dom.DashCF(), "");
}

// The suggestion: "console." and the zone of the first Cloudflare domain of
// the apps, by name, while no own domain is set.
TEST_F(RemoteAccessTest, SuggestsANameUnderAnAppsCloudflareZone) {
  NEEDS_USER();
  auto zd = std::make_shared<ZoneDoors>();
  // The second zone has three labels, so the suggestion can't be made by just cutting a domain
  // down to its last two.
  zd->zones = {"example.com", "shop.example.org"};
  zd->cf_ready = true;
  doors = zd;
  parts.doors = zd;
  auto with = [](const std::string& id, std::vector<DomainConf> domains) {
    Project p = DaemonFixture::App(id, "app-" + id.substr(0, 1), 0);
    p.domains = std::move(domains);
    return p;
  };
  // This domain belongs to the first app but sorts last by name. Among the others a.example.net is
  // not a Cloudflare domain, so b.shop.example.org comes first and its zone gives
  // "console.shop.example.org".
  WriteRecord(with("aaaaaaaaaaaa", {{"www.zz.example.com", true, false, "", "cloudflare", false}}));
  WriteRecord(with("bbbbbbbbbbbb", {{"a.example.net", true, false, "", "tailscale", false},
                                    {"b.shop.example.org", false, false, "", "cloudflare", false}}));
  StartAs();
  // View() gives a suggestion only once credentials are stored, so the dashboard has to be on.
  ASSERT_EQ(TurnOn("owner", kPassword).status, 200);
  auto v = Call("GET", "/v1/remote").body;
  EXPECT_EQ(v.value("domain_suggest", ""), "console.shop.example.org") << v.dump();
}

// The dashboard's Tailscale address and the separate AI address, with the
// Tailscale door's work handed over.
TEST_F(RemoteAccessTest, TailscaleAddressesAndTheSeparateAIAddress) {
  NEEDS_USER();
  StartAs();
  // Stands in for the Tailscale door. The daemon calls it from its own threads, so mu guards the
  // maps and lists; the callbacks hold it by shared pointer, because they can still be called
  // after the test body has ended.
  struct Door {
    std::mutex mu;
    std::map<std::string, base::Result<std::string>> answer;
    std::map<std::string, int> exposed;
    std::vector<std::string> removed;
    // The key stays the same through all openings, which the last part of the test relies on.
    front::KeyInfo key{true, std::chrono::system_clock::time_point(1h), false};
  };
  auto door = std::make_shared<Door>();
  TailnetWork w;
  w.ready = [] { return true; };
  w.status = [](const std::string&) { return frontdoor::Status{}; };
  // Each node is asked to serve just its own name. The count goes up before the answer is looked
  // up, so failed attempts count too. A name without an answer would throw, which is why both get
  // one before SetTailnet().
  w.expose = [door](const base::Context&, const std::string& name, const std::vector<std::string>& hosts) {
    std::lock_guard lk(door->mu);
    EXPECT_EQ(hosts, std::vector<std::string>{name});
    ++door->exposed[name];
    return door->answer.at(name);
  };
  w.remove = [door](const base::Context&, const std::string& name) {
    std::lock_guard lk(door->mu);
    door->removed.push_back(name);
    return base::Ok();
  };
  w.key = [door] {
    std::lock_guard lk(door->mu);
    return door->key;
  };
  auto set = [&](const std::string& name, base::Result<std::string> r) {
    std::lock_guard lk(door->mu);
    door->answer.insert_or_assign(name, std::move(r));
  };
  // A name that was never asked for counts as 0.
  auto exposed = [&](const std::string& name) {
    std::lock_guard lk(door->mu);
    return door->exposed[name];
  };
  set("quorvane-dashboard", base::New("dial tcp: no route to host"));
  set("quorvane-mcp", base::New("not asked"));
  Online().SetTailnet(w);

  // A plain failure is Tailscale not reachable, with its text as reason.
  ASSERT_EQ(TurnOn("owner", kPassword).status, 200);
  // The node is exposed in the background after the PUT has been answered, so the error shows up
  // in the view a little later.
  ASSERT_TRUE(Eventually([&] { return Call("GET", "/v1/remote").body.contains("error"); }));
  auto v = Call("GET", "/v1/remote").body;
  EXPECT_EQ(v["error"].value("id", ""), "QV-FRONTDOOR-004");
  EXPECT_NE(v["error"].value("sentence", "").find("dial tcp: no route to host"), std::string::npos) << v.dump();
  auto why = Online().Server()->guard().GetWhy();
  ASSERT_TRUE(why.has_value());
  EXPECT_EQ(why->id, "QV-FRONTDOOR-004");
  EXPECT_EQ(exposed("quorvane-mcp"), 0) << "no AI address without a dashboard address";

  // A new opening: the dashboard lands on a host port, the AI node gets 443.
  ASSERT_EQ(Call("DELETE", "/v1/remote").status, 204);
  set("quorvane-dashboard", std::string("https://quorvane-dashboard.tail.ts.net:8443"));
  set("quorvane-mcp", std::string("https://quorvane-mcp.tail.ts.net"));
  ASSERT_EQ(TurnOn("owner", kPassword).status, 200);
  // The AI node is asked for only once the dashboard has an address, so when this one arrives the
  // rest can be checked without waiting.
  ASSERT_TRUE(Eventually([&] { return Online().State().mcp_addr == "https://quorvane-mcp.tail.ts.net"; }));
  v = Call("GET", "/v1/remote").body;
  EXPECT_EQ(v.value("address", ""), "https://quorvane-dashboard.tail.ts.net:8443") << v.dump();
  EXPECT_EQ(v.value("mcp_address", ""), "https://quorvane-mcp.tail.ts.net") << v.dump();
  EXPECT_FALSE(v.contains("error")) << "an earlier opening's error is not carried over";
  // The guard compares host names, so it holds the address without its scheme.
  EXPECT_EQ(Online().Server()->guard().AllHosts().mcp_host, "quorvane-mcp.tail.ts.net");
  EXPECT_FALSE(Online().Server()->guard().GetWhy().has_value());

  // Another opening where the AI node too lands on a host port: given up
  // for this auth key, which is not tried again.
  ASSERT_EQ(Call("DELETE", "/v1/remote").status, 204);
  {
    // The block ends the lock before set() below, which takes the same mutex and would otherwise
    // wait for itself for ever.
    std::lock_guard lk(door->mu);
    EXPECT_NE(std::find(door->removed.begin(), door->removed.end(), "quorvane-mcp"), door->removed.end())
        << "closing takes both nodes off";
  }
  set("quorvane-mcp", std::string("https://quorvane-mcp.tail.ts.net:8443"));
  // Counted while the address is closed, so exactly one more attempt belongs to the next opening.
  const int before = exposed("quorvane-mcp");
  ASSERT_EQ(TurnOn("owner", kPassword).status, 200);
  ASSERT_TRUE(Eventually([&] { return exposed("quorvane-mcp") == before + 1; }));
  // That something doesn't happen can't be polled for: the test leaves time for a second attempt,
  // asks for one with KickMCP() and leaves time again before it counts.
  std::this_thread::sleep_for(200ms);
  Online().KickMCP();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(exposed("quorvane-mcp"), before + 1) << "the same key is not tried twice";
  v = Call("GET", "/v1/remote").body;
  EXPECT_EQ(v.value("mcp_address", ""), "https://quorvane-dashboard.tail.ts.net:8443")
      << "AI clients use the dashboard's address";
  EXPECT_EQ(Online().Server()->guard().AllHosts().mcp_host, "");
}

// Only https on port 443 counts, whether the port is written or left out. The colons inside an
// IPv6 address's brackets are no port, so [fd7a::1] passes and [fd7a::1]:8443 doesn't.
TEST(RemoteAddresses, On443) {
  struct Case {
    std::string address;
    bool on;
  } cases[] = {
      {"https://dash.tail.ts.net", true},
      {"https://dash.tail.ts.net/", true},
      {"https://dash.tail.ts.net:443", true},
      {"https://dash.tail.ts.net:8443", false},
      {"http://dash.tail.ts.net", false},
      {"https://[fd7a::1]", true},
      {"https://[fd7a::1]:8443", false},
      {"dash.tail.ts.net", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(OnlineDashboard::On443(c.address), c.on) << c.address;
}

TEST(RemoteAddresses, RemoteCheckNeedsBothTheNameAndThePassword) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // Cost 4 is the lowest bcrypt allows and keeps the test quick. With no random bytes passed in,
  // the library finds its own salt.
  ASSERT_NE(::crypt_gensalt_rn("$2b$", 4, nullptr, 0, setting, sizeof setting), nullptr);
  crypt_data cd{};
  const std::string hash = ::crypt_r("s3cret-pass", setting, &cd);
  // In the last case bcrypt alone would stop at the NUL and see the right password, so
  // RemoteCheck() has to refuse it for its full 13 bytes.
  struct Case {
    std::string user, password;
    bool right;
  } cases[] = {
      {"owner", "s3cret-pass", true},
      {"owner", "s3cret-pasS", false},
      {"owner2", "s3cret-pass", false},
      {"", "s3cret-pass", false},
      {"owner", std::string("s3cret-pass\0x", 13), false},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoteCheck("owner", hash, c.user, c.password), c.right) << c.user;
  // Without a hash even the right name and password are refused.
  EXPECT_FALSE(RemoteCheck("owner", "", "owner", "s3cret-pass")) << "no hash stored";
}

}  // namespace
}  // namespace qv::daemon
