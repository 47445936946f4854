// The sign-in service's settings through their seams: what a start gets,
// the changes a user makes and their refusals, the view with its mail and
// firewall words, and the restart that follows a moved address.
#include "cmd/qvd/daemon/hosted/signin/auth_settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/json_value.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/hosted/signin/signin_net.h"
#include "core/api/backend_values.h"
#include "core/api/server.h"
#include "qvd/keys/keys.h"
#include "qvd/signin/firewall_check.h"
#include "testing/status.h"
#include "testing/loopback.h"
#include "testing/temp_dir.h"

namespace qv::daemon {
namespace {

using Json = base::json::Value;

constexpr char kOn[] = "aaaaaaaaaaaa";   // Backend on
constexpr char kOff[] = "bbbbbbbbbbbb";  // Postgres only


// An error outside the catalogue gives its message instead, so a failed comparison shows what
// really came back.
std::string IdOf(const base::Err& e) {
  const errors::Error* ce = base::As<errors::Error>(e);
  return ce ? ce->id : e.Message();
}

class AuthSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(dir / "projects", 0755));
    auto st = keys::Open(dir / "secrets");
    ASSERT_TRUE(st) << st.error().Message();
    store = std::move(*st);
    apps = std::make_unique<AppRegistry>(dir / "projects", base::Logger());
    Project on;
    on.id = kOn;
    on.name = on.slug = "notes";
    on.kind = "node";
    on.net_index = 7;
    on.database = DatabaseConf{};
    on.database->postgres = on.database->supabase = on.database->backend = true;
    // A copy of the first app, the network index included, so the two differ in id, name and which
    // parts of the database are on.
    Project off = on;
    off.id = kOff;
    off.name = off.slug = "shop";
    off.database->supabase = off.database->backend = false;
    for (const Project& p : {on, off}) {
      ASSERT_TRUE(base::MkdirAll(apps->Dir(p.id), 0755));
      // The records are written as files before Load, which makes the registry read them from disk
      // as it would at a start.
      ASSERT_TRUE(base::WriteFileAtomic(apps->Dir(p.id) + "/project.json", EncodeProject(p), 0644));
    }
    ASSERT_TRUE(apps->Load());
    net = std::make_unique<SignInNet>(SignInNet::Uses{
        .log = base::Logger(),
        .ctx = [] { return base::Context::Background(); },
        .secrets = [this] { return store.get(); },
        .service_ip = [](const std::string&, const std::string&) { return std::string(); },
        .providers_on = nullptr,
        .send = nullptr,
        .listen = [this](const std::string&, int, int) {
          // Counts the listeners opened, so a test can tell a reused pair from a new one.
          listens++;
          return testing::ListenLoopback();
        },
        .gate_net = {},
        .gate_dial = nullptr,
    });
    settings = std::make_unique<SignInSettings>(SignInSettings::Uses{
        .log = base::Logger(),
        .apps = *apps,
        .secrets = [this] { return store.get(); },
        .view = [this](const Project& p) {
          // Reads the maps at each call, so a test moves an app by changing its entry in address,
          // with no other notice to the settings.
          std::lock_guard lk(mu);
          api::Project v;
          v.id = p.id;
          v.address = address[p.id];
          for (const auto& a : domain_addresses[p.id]) {
            api::Domain d;
            d.address = a;
            v.domains.push_back(std::move(d));
          }
          return v;
        },
        .net = *net,
        .lock_app = [this](const std::string& app) -> std::function<void()> {
          // Guards the record of calls and is free again when this function returns. The app's
          // lock is only noted, not really held, so start and unlock can take mu in their turn.
          std::lock_guard lk(mu);
          calls.push_back("lock " + app);
          return [this, app] {
            std::lock_guard lk(mu);
            calls.push_back("unlock " + app);
          };
        },
        .net_index = [](const std::string&) -> base::Result<int> { return 7; },
        .running = [this](const base::Context&, const std::string&) { return running.load(); },
        .start = [this](const base::Context&, const std::string& app, int index) -> base::Status {
          std::lock_guard lk(mu);
          // The call is recorded even when the answer is an error, so a failed start can be told
          // from one never tried.
          calls.push_back("start " + app + " " + std::to_string(index));
          return start_answer;
        },
        .mail = [this](const Project&) { return mail; },
        .firewall = [this](const base::Context&, int) { return firewall; },
        .mask = [](const std::string&, std::string_view text) {
          // Replaces one known word, enough to show that an error's text passes through the mask
          // before it is logged.
          std::string t(text);
          if (size_t at = t.find("sekrit"); at != std::string::npos) t.replace(at, 6, "[hidden: X]");
          return t;
        },
        .go = [this](std::function<void(const base::Context&)> task) {
          tasks++;
          // Runs the task at once on the caller's thread. The restarts are over when
          // AuthRestartIfMoved returns, and a test can look at the calls without waiting.
          task(base::Context::Background());
        },
    });
  }

  // Empties the record as it reads it. Tests also call it without using the result, to forget the
  // calls of their preparation.
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    out.swap(calls);
    return out;
  }
  api::R<Json> Set(const std::string& id, Json in) { return settings->SetBackendAuth(base::Context::Background(), id, in); }
  // Reads the saved record and not the API's answer, so it shows what was kept even when the call
  // itself failed.
  AuthConf Conf(const std::string& id) {
    auto p = apps->Get(id);
    return p && p->database && p->database->auth ? *p->database->auth : AuthConf{};
  }

  ::qv::testing::TempDir dir{"qv-auth"};
  std::unique_ptr<keys::Store> store;
  std::unique_ptr<AppRegistry> apps;
  std::unique_ptr<SignInNet> net;
  std::unique_ptr<SignInSettings> settings;
  std::mutex mu;  // guards address, domain_addresses and calls
  std::map<std::string, std::string> address;
  std::map<std::string, std::vector<std::string>> domain_addresses;
  std::vector<std::string> calls;
  std::atomic<bool> running{false};
  std::atomic<int> listens{0}, tasks{0};
  // What the next starts answer. It stays set until a test changes it.
  base::Status start_answer = base::Ok();
  // The sender first, then the reason there is none; both empty means that no mail is set up.
  std::pair<std::string, std::string> mail;
  signin::FirewallFinding firewall;
};

TEST_F(AuthSettingsTest, AStartGetsTheAppsAddressesLoginAndProviders) {
  // Without an address: the local site, only its own redirects.
  ASSERT_TRUE(Set(kOn, {{"add_redirect", "http://localhost:3000"}}));
  auto bare = settings->AuthRun(kOn, 7);
  ASSERT_TRUE(bare) << bare.error().Message();
  EXPECT_EQ(bare->first.SiteURL, "http://localhost");
  EXPECT_EQ(bare->first.Redirects, std::vector<std::string>{"http://localhost:3000"});
  EXPECT_EQ(bare->second, "");
  EXPECT_EQ(bare->first.RelayUser, kOn);
  const std::string pw = bare->first.RelayPassword;
  EXPECT_EQ(pw.size(), 43u);
  // The relay's login takes the app's id as its user and the password AuthRun gave out, so both
  // sides must read the same kept secret.
  EXPECT_TRUE(net->AuthLogin(kOn, kOn, pw));
  EXPECT_FALSE(net->AuthLogin(kOn, kOn, pw + "x"));
  EXPECT_FALSE(net->AuthLogin(kOff, kOff, "")) << "never with a password that isn't made";
  EXPECT_EQ(bare->first.SenderName, "notes");
  EXPECT_TRUE(bare->first.RelayAddr.starts_with("127.0.0.1:"));
  EXPECT_FALSE(bare->first.Google);
  EXPECT_FALSE(bare->first.GitHub);
  // One start opens two listeners, the relay and the gate. The second AuthRun below has to leave
  // this count alone.
  EXPECT_EQ(listens.load(), 2);

  // With addresses: one trailing "/" and repeats count once, in order.
  {
    std::lock_guard lk(mu);
    // The own domains repeat this address without its slash and add an empty one, so three domain
    // entries and one address come down to two sites.
    address[kOn] = "https://notes.example.net/";
    domain_addresses[kOn] = {"https://notes.example.net", "", "https://notes.example.com"};
  }
  ASSERT_TRUE(store->Set(kOn, "SERVICE_AUTH_GOOGLE_CLIENT_ID", keys::kPrivate, "g-id"));  // no secret: off
  ASSERT_TRUE(store->Set(kOn, "SERVICE_AUTH_GITHUB_CLIENT_ID", keys::kPrivate, "h-id"));
  ASSERT_TRUE(store->Set(kOn, "SERVICE_AUTH_GITHUB_SECRET", keys::kPrivate, "h-secret"));
  // Set after the redirect and without naming it; the redirect is still there below, so one change
  // keeps the other settings.
  ASSERT_TRUE(Set(kOn, {{"confirm_email", false}}));
  auto run = settings->AuthRun(kOn, 7);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->first.SiteURL, "https://notes.example.net");
  // Each address is followed by its pattern, in the order of the addresses, and the user's
  // redirect comes last.
  EXPECT_EQ(run->first.Redirects,
            (std::vector<std::string>{"https://notes.example.net", "https://notes.example.net/**",
                                      "https://notes.example.com", "https://notes.example.com/**",
                                      "http://localhost:3000"}));
  EXPECT_EQ(run->second, "https://notes.example.net https://notes.example.com");
  EXPECT_TRUE(run->first.Autoconfirm);
  EXPECT_EQ(run->first.RelayPassword, pw) << "made once and kept";
  EXPECT_EQ(run->first.RelayAddr, bare->first.RelayAddr) << "the listeners are opened once";
  EXPECT_EQ(listens.load(), 2);
  EXPECT_FALSE(run->first.Google);
  // GitHub has both values and is on, while Google above has a client ID alone and stays off.
  ASSERT_TRUE(run->first.GitHub);
  EXPECT_EQ(run->first.GitHub->ID, "h-id");
  EXPECT_EQ(run->first.GitHub->Secret, "h-secret");
}

TEST_F(AuthSettingsTest, ChangesAndTheirRefusals) {
  // Sign-in while the Backend is off, and a provider that isn't one, which
  // is refused before the Backend is looked at.
  auto off = settings->BackendAuth(base::Context::Background(), kOff);
  ASSERT_FALSE(off);
  EXPECT_EQ(IdOf(off.error()), "QV-DATABASE-018");
  EXPECT_NE(off.error().Message().find("`quorvane backend shop on`"), std::string::npos) << off.error().Message();
  // The capital letter makes it an unknown provider. On an app whose Backend is off, the bad
  // request instead of QV-DATABASE-018 shows which check comes first.
  auto google = settings->SetBackendProvider(base::Context::Background(), kOff, "Google", Json{});
  ASSERT_FALSE(google);
  EXPECT_TRUE(base::Is(google.error(), api::ErrBadRequest));

  // 18 characters of address and 2048 more make 2066, past the 2048 that the last test finds to be
  // the longest accepted.
  const std::string long_url = "https://x.example/" + std::string(2048, 'a');
  // In turn: a comma, a blank, a user name before the host, another scheme, no host, a scheme in
  // capitals, and too great a length.
  for (const std::string& bad : {std::string("https://a.example/x,y"), std::string("https://a b.example"),
                                 std::string("https://ann@a.example/"), std::string("ftp://a.example"),
                                 std::string("https://"), std::string("HTTP://a.example"), long_url}) {
    auto r = Set(kOn, {{"add_redirect", bad}});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(IdOf(r.error()), "QV-DATABASE-019") << bad;
  }
  // 50 are kept, the 51st distinct one is refused; one already listed
  // changes nothing and still restarts the running service.
  for (int i = 0; i < 50; i++) {
    // Takes the endings 0 to 49, which fills the list exactly; the service isn't running yet, so
    // these changes start nothing.
    ASSERT_TRUE(Set(kOn, {{"add_redirect", "https://a.example/" + std::to_string(i)}})) << i;
  }
  auto full = Set(kOn, {{"add_redirect", "https://a.example/50"}});
  ASSERT_FALSE(full);
  EXPECT_EQ(IdOf(full.error()), "QV-DATABASE-020");
  EXPECT_NE(full.error().Message().find("`quorvane backend notes auth redirect remove <url>`"), std::string::npos);
  Calls();
  running = true;
  // Listed already, and the list is full: the duplicate is found before the limit is tested, so
  // this succeeds and the size stays 50.
  auto again = Set(kOn, {{"add_redirect", "https://a.example/7"}});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["redirects"].size(), 50u);
  // The order is the point: the start lies between lock and unlock, so the lock is held for the
  // whole restart.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"lock " + std::string(kOn), "start " + std::string(kOn) + " 7",
                                               "unlock " + std::string(kOn)}));
  // A failed restart is the answer; the change stays saved.
  start_answer = base::New("start: no");
  auto removed = Set(kOn, {{"remove_redirect", "https://a.example/7"}});
  ASSERT_FALSE(removed);
  // 50 less the one removed, though the call answered with an error: saving comes before the
  // restart.
  EXPECT_EQ(Conf(kOn).redirects.size(), 49u);
  start_answer = base::Ok();
  running = false;
  // Back to no settings at all: no "auth" object in the record.
  for (int i = 0; i < 50; i++) ASSERT_TRUE(Set(kOn, {{"remove_redirect", "https://a.example/" + std::to_string(i)}}));
  // With the redirects gone, confirmation off is the one setting that keeps the auth object;
  // turning it on again leaves defaults only, and the object is dropped.
  ASSERT_TRUE(Set(kOn, {{"confirm_email", false}}));
  EXPECT_TRUE(Conf(kOn).confirm_email_off);
  ASSERT_TRUE(Set(kOn, {{"confirm_email", true}}));
  auto rec = apps->Get(kOn);
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->database->auth);

  // A provider: both values checked, kept, then removed.
  auto bad = settings->SetBackendProvider(base::Context::Background(), kOn, "google",
                                          Json{{"client_id", std::string(513, 'a')}, {"secret", "s"}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), api::ErrBadRequest));
  auto set = settings->SetBackendProvider(base::Context::Background(), kOn, "google",
                                          Json{{"client_id", "id-1"}, {"secret", "sec-1"}});
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_EQ((*set)["google"], true);
  EXPECT_EQ((*set)["github"], false);
  EXPECT_EQ(settings->AuthProviders(kOn).at("google").Secret, "sec-1");
  // No settings at all means removal. An object without the two values would be checked as a pair
  // of empty strings instead.
  auto gone = settings->SetBackendProvider(base::Context::Background(), kOn, "google", std::nullopt);
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)["google"], false);
  // Looks in the store itself, since AuthProviders would report the provider as off even if one of
  // the two values had been left behind.
  auto kept = store->Values(kOn, keys::kPrivate);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->count("SERVICE_AUTH_GOOGLE_CLIENT_ID"));
  EXPECT_FALSE(kept->count("SERVICE_AUTH_GOOGLE_SECRET"));
}

TEST_F(AuthSettingsTest, TheViewWithItsMailAndFirewallWords) {
  struct Case {
    std::string name;
    std::pair<std::string, std::string> mail;
    signin::FirewallFinding fw;
    // The expected mail_ready: true with a sender and no block.
    bool ready;
  };
  const std::string why = "notes can't send email yet: this server has two or more verified sending domains";
  // The last two cases both carry a firewall sentence and differ in the block flag, so they show
  // that the flag decides and the sentence is only passed on.
  const std::vector<Case> cases = {
      {"one domain", {"notes <no-reply@mail.example.com>", ""}, {}, true},
      {"two and no choice", {"", why}, {}, false},
      {"no mail set up", {"", ""}, {}, false},
      {"blocked by the firewall", {"notes <no-reply@mail.example.com>", ""}, {"This computer's firewall (ufw) blocks", true},
       false},
      {"firewall not read", {"notes <no-reply@mail.example.com>", ""}, {"Couldn't read this computer's firewall", false},
       true},
  };
  for (const auto& c : cases) {
    mail = c.mail;
    firewall = c.fw;
    auto v = settings->BackendAuth(base::Context::Background(), kOn);
    ASSERT_TRUE(v) << c.name;
    std::vector<std::string> keys;
    // Collected in the order of the object, so the comparison below checks the order of the keys
    // as well as their presence.
    for (auto it = v->begin(); it != v->end(); ++it) keys.push_back(it.key());
    std::vector<std::string> want = {"running", "mail_ready"};
    // The optional keys are expected only when they have something to say; an empty text must
    // leave the key out, not appear as "".
    if (!c.mail.first.empty()) want.push_back("mail_from");
    if (!c.mail.second.empty()) want.push_back("mail_why");
    for (const char* k : {"confirm_email", "google", "github", "redirects", "addresses", "callback_url"}) want.push_back(k);
    if (!c.fw.sentence.empty()) want.push_back("firewall");
    EXPECT_EQ(keys, want) << c.name;
    EXPECT_EQ((*v)["mail_ready"], c.ready) << c.name;
    // No address has been set so far, so there is no site to build the callback from.
    EXPECT_EQ((*v)["callback_url"], "") << c.name;
    EXPECT_TRUE((*v)["redirects"].is_array() && (*v)["addresses"].is_array()) << c.name;
  }
  {
    std::lock_guard lk(mu);
    // Only now given, so that the cases above see an app without an address.
    address[kOn] = "https://notes.example.net";
  }
  auto v = settings->BackendAuth(base::Context::Background(), kOn);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["callback_url"], "https://notes.example.net/auth/v1/callback");
  EXPECT_EQ((*v)["addresses"], Json::array({"https://notes.example.net"}));
}

TEST_F(AuthSettingsTest, AMovedAddressRestartsARunningService) {
  {
    std::lock_guard lk(mu);
    address[kOn] = "https://notes.example.net";
  }
  // Opens the app's listeners and gives the joined addresses, which AuthStarted then records as
  // the ones the service started with.
  auto run = settings->AuthRun(kOn, 7);
  ASSERT_TRUE(run);
  settings->AuthStarted(kOn, run->second);
  running = true;
  // Drops what was recorded so far, so the next check sees the restart pass alone.
  Calls();
  settings->AuthRestartIfMoved();
  EXPECT_TRUE(Calls().empty()) << "nothing moved";

  {
    std::lock_guard lk(mu);
    // Differs from the recorded site in its ending, which is enough for the texts to be unequal.
    address[kOn] = "https://notes.example.org";
  }
  start_answer = base::New("runtime: the start failed with sekrit in it");
  // Made before the restart, so that the line logged during it is caught.
  fixture::LogLines log;
  settings->AuthRestartIfMoved();
  // The unlock is there although the start failed: the lock is released on the error path too.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"lock " + std::string(kOn), "start " + std::string(kOn) + " 7",
                                               "unlock " + std::string(kOn)}));
  EXPECT_TRUE(log.Has("qvd: sign-in of " + std::string(kOn) +
                      " didn't start again with its new address: runtime: the start failed with [hidden: X] in it"));

  // An app that lost every address keeps what it has.
  {
    std::lock_guard lk(mu);
    address[kOn] = "";
  }
  settings->AuthRestartIfMoved();
  EXPECT_TRUE(Calls().empty());
  // The listeners go with the app.
  net->CloseAuthNet(kOn);
  EXPECT_TRUE(net->Sites().empty());
}

// Checks the rule directly, without an app or a registry; SetBackendAuth answers a refusal from it
// with QV-DATABASE-019.
TEST(RedirectOK, TheCheckOfASignInRedirect) {
  EXPECT_TRUE(api::RedirectOK("http://localhost:3000"));
  EXPECT_TRUE(api::RedirectOK("https://example.com/welcome?x=1"));
  EXPECT_FALSE(api::RedirectOK("myapp://callback"));
  EXPECT_FALSE(api::RedirectOK(""));
  // The escape stands for one backslash. It is refused, while the plain "@" in a path below is
  // accepted.
  EXPECT_FALSE(api::RedirectOK("https://a.example\\@b.example/"));
  EXPECT_FALSE(api::RedirectOK("https://a.example/\x7f"));
  EXPECT_TRUE(api::RedirectOK("https://a.example/@x")) << "an at sign after the host part is a path";
  EXPECT_TRUE(api::RedirectOK("https://" + std::string(2040, 'a')));
  EXPECT_FALSE(api::RedirectOK("https://" + std::string(2041, 'a')));
}

}  // namespace
}  // namespace qv::daemon
