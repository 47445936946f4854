// The sign-in of an app's Backend against a daemon: the routes and the
// client's commands, a real SMTP client's mail through the app's relay to
// the e-mail service's local peer, and a CONNECT through the app's
// gatekeeper to a TLS host on loopback, each listener reached through the
// daemon's own wiring (the service start's seams, its hooks).
// GCC 12 at -O3 takes nlohmann's comparison of a value with a string
// literal, inlined into these tests, for a read past the one string it
// makes (a false -Warray-bounds in libstdc++'s tuple compare, as its
// -Wrestrict in string copies); it came with a longer inline Call.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_value.h"
#include "cmd/qvd/daemon/hosted/signin/auth_settings.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/hosted/services/services.h"
#include "cmd/qvd/daemon/hosted/signin/signin_net.h"
#include "qvd/keys/keys.h"
#include "qvd/signin/gatekeeper.h"
#include "testing/loopback.h"
#include "testing/resend_peer.h"
#include "testing/tls_peer.h"

namespace qv::daemon {
namespace {

using ::testing::HasSubstr;
using Json = base::json::Value;

// The one key the mail peer is told to accept; MailWithDomain saves the same key in the daemon.
constexpr const char* kKey = "re_Good7key";
constexpr const char* kShop = "a1b2c3d4e5f6";  // Backend on
constexpr const char* kBlog = "f6e5d4c3b2a1";  // Backend off


// Tells whether something listens at an IPv4 "address:port" by connecting and hanging up at once.
// A refused connection gives false, which is how the last test sees that a listener has closed.
bool Accepts(const std::string& host_port) {
  const size_t colon = host_port.rfind(':');
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(std::stoi(host_port.substr(colon + 1))));
  ::inet_pton(AF_INET, host_port.substr(0, colon).c_str(), &a.sin_addr);
  return ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Sets up a daemon with two apps, one with its Backend on and one without, and points the
// sign-in's outside contacts at peers on loopback. The peers come first, then the hooks that use
// their ports, then the records, and Start last.
class SignInDaemonTest : public fixture::DaemonFixture {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test's body from running, so no test meets the peers or the
    // daemon unset.
    if (!fixture::HaveCurl() || ::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "needs curl and python3";
    peer = std::make_unique<testing::ResendPeer>(QV_RESEND_PEER_SCRIPT, dir.path(), "me@example.com",
                                                 std::vector<std::string>{kKey});
    ASSERT_NE(peer->Port(), 0);
    // Plays GitHub: its certificate has to pass for github.com, and "signed in" is the body it
    // answers with.
    provider = std::make_unique<testing::TLSPeer>("github.com", "signed in");
    ASSERT_NE(provider->Port(), 0);
    more_hooks = [this](Hooks& h) {
      h.resend_api = peer->Base();
      h.resend_ca = peer->CA();
      // Ignores the address and port asked for and listens on loopback, so tests must read the
      // real ones from RelayAddr and GateAddr.
      h.auth_listen = [](const std::string&, int, int) { return testing::ListenLoopback(); };
      // The app's sign-in container is tracked at 127.0.0.1; its other
      // services, and every other app's, nowhere.
      h.service_ip = [](const std::string& app, const std::string& service) {
        return app == kShop && service == "auth" ? std::string("127.0.0.1") : std::string();
      };
      h.gate_net.resolve = [](const base::Context&, const std::string&) -> base::Result<std::vector<std::string>> {
        return std::vector<std::string>{"127.0.0.1"};
      };
      h.gate_net.addr_ok = [](std::string_view a) { return a == "127.0.0.1"; };
      // The port asked for is dropped: a CONNECT to github.com:443 ends at the port the peer
      // happens to have.
      h.gate_dial = [this](const base::Context& ctx, const std::string& addr, int) {
        return signin::DialTCP(ctx, addr, provider->Port(), std::chrono::seconds(5));
      };
      // A computer whose ufw is off and that has no firewalld.
      h.firewall_cmd = [](const base::Context&, const std::string& name,
                          const std::vector<std::string>&) -> signin::FirewallOutput {
        // With neither firewall active the sign-in view carries no "firewall" field, which the
        // gatekeeper test checks at its end.
        if (name == "ufw") return {"Status: inactive\n", {}};
        return {"", base::New("exec: \"firewall-cmd\": executable file not found in $PATH")};
      };
    };
    Project shop = App(kShop, "shop");
    shop.kind = "node";
    // StartAuth passes the same index, 5, to AuthRun.
    shop.net_index = 5;
    shop.database = DatabaseConf{};
    shop.database->postgres = shop.database->supabase = shop.database->backend = true;
    WriteRecord(shop);
    // Live on the Tailscale door at its address.
    MakeRelease(kShop);
    // This address is what the tests expect as the site of the sign-in, as its standing redirect
    // and as the base of the callback URL.
    doors->doors[kShop] = DoorView{"online", "https://shop.example.net", std::nullopt, false};
    Project blog = App(kBlog, "blog");
    blog.kind = "node";
    WriteRecord(blog);
    Start();
    sock = cfg.run_dir + "/daemon.sock";
  }
  fixture::Answer Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return fixture::Call(sock, method, path, body);
  }
  // Brings the e-mail service to a verified domain, in the order it needs: save the key, add the
  // domain, have the peer publish it, then check. An ASSERT that fails here leaves only this
  // helper, not the test that called it.
  void MailWithDomain() {
    ASSERT_EQ(Call("PUT", "/v1/email", std::string(R"({"key": ")") + kKey + R"(", "to": "me@example.com"})").status, 200);
    ASSERT_EQ(Call("POST", "/v1/email/domains", R"({"name": "mail.example.com"})").status, 200);
    // Comes before the check, which is expected to find the domain verified.
    ASSERT_FALSE(peer->Control("POST", "publish/mail.example.com").empty());
    ASSERT_EQ(Call("POST", "/v1/email/domains/mail.example.com/check").body["status"], "verified");
  }
  // The start of the app's sign-in service as the service start makes it.
  std::pair<runtime::AuthRun, std::string> StartAuth() {
    // Checks with EXPECT and returns an empty pair on failure, since ASSERT can't be used in a
    // function that returns a value. Callers then stop at their own ASSERT on an empty RelayAddr
    // or GateAddr.
    AppServices* s = d->parts().sandbox->Services();
    EXPECT_NE(s, nullptr);
    if (s == nullptr || s->uses().parts == nullptr || s->uses().notices == nullptr) return {};
    auto run = s->uses().parts->AuthRun(kShop, 5);
    EXPECT_TRUE(run) << (run ? "" : run.error().Message());
    if (!run) return {};
    // The second half of the pair is the site's address; it is passed on only once AuthRun has
    // succeeded.
    s->uses().notices->AuthStarted(kShop, run->second);
    return *run;
  }
  // Runs a script given as text, with args as sys.argv[1] onwards and in as its standard input.
  // Each output stream is captured up to 65536 bytes, and the run is limited to 60 seconds so that
  // a hanging relay can't hang the test.
  base::RunResult Python(const std::string& script, const std::vector<std::string>& args, const std::string& in) {
    base::Command c;
    c.argv = {"/usr/bin/python3", "-c", script};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.in = base::Input::Data(in);
    c.env = {"PATH=/usr/bin:/bin"};
    c.out = base::Output::Capture(1 << 16);
    c.err = base::Output::Capture(1 << 16);
    c.timeout = std::chrono::seconds(60);
    auto r = c.Run(base::Context::Background());
    EXPECT_TRUE(r);
    return r ? *r : base::RunResult{};
  }

  std::unique_ptr<testing::ResendPeer> peer;
  std::unique_ptr<testing::TLSPeer> provider;
  std::string sock;
};

TEST_F(SignInDaemonTest, TheRoutesAndTheClientsCommands) {
  auto view = Call("GET", std::string("/v1/projects/") + kShop + "/backend/auth");
  ASSERT_EQ(view.status, 200) << view.body.dump();
  // The whole object is compared, so a field added to the view has to be added here too. The
  // callback is the app's address followed by /auth/v1/callback.
  EXPECT_EQ(view.body, nlohmann::ordered_json::parse(
                           R"({"running":false,"mail_ready":false,"confirm_email":true,"google":false,"github":false,
                              "redirects":[],"addresses":["https://shop.example.net"],
                              "callback_url":"https://shop.example.net/auth/v1/callback"})"));
  auto off = Call("GET", std::string("/v1/projects/") + kBlog + "/backend/auth");
  EXPECT_EQ(off.status, 422);
  EXPECT_EQ(off.body["id"], "QV-DATABASE-018");
  // The provider's name in the path is matched by case: "Google" is refused although the body is
  // complete.
  EXPECT_EQ(Call("PUT", std::string("/v1/projects/") + kShop + "/backend/auth/Google", R"({"client_id":"a","secret":"b"})")
                .body["id"],
            "QV-MACHINE-003");
  // Two settings in one request are refused as a whole with 400. A single setting with a bad value
  // gets 422 instead, as the next call shows.
  EXPECT_EQ(Call("PUT", std::string("/v1/projects/") + kShop + "/backend/auth",
                 R"({"confirm_email":false,"add_redirect":"http://localhost:3000"})")
                .status,
            400);
  auto bad = Call("PUT", std::string("/v1/projects/") + kShop + "/backend/auth", R"({"add_redirect":"ftp://x.example"})");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.body["id"], "QV-DATABASE-019");

  auto add = fixture::RunClient(sock, {"backend", "shop", "auth", "redirect", "add", "http://localhost:3000"});
  EXPECT_EQ(add.exit.code, 0) << add.err;
  EXPECT_EQ(add.out, "Sign-in for shop may now send people back to http://localhost:3000.\n");
  // The client reads two lines from standard input: first the client ID, then the secret.
  auto gh = fixture::RunClient(sock, {"backend", "shop", "auth", "github", "on"}, "gh-client\ngh-secret\n");
  EXPECT_EQ(gh.exit.code, 0) << gh.err;
  EXPECT_THAT(gh.out, HasSubstr("GitHub sign-in is on for shop."));
  EXPECT_THAT(gh.out, HasSubstr("https://shop.example.net/auth/v1/callback"));
  // The secret is looked up in the daemon's key store, since the sign-in view says only whether
  // GitHub is on.
  auto kept = d->secrets().Values(kShop, "private");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->at("SERVICE_AUTH_GITHUB_SECRET"), "gh-secret");

  MailWithDomain();
  auto look = fixture::RunClient(sock, {"backend", "shop", "auth"});
  EXPECT_EQ(look.exit.code, 0) << look.err;
  // Mail now goes out under the app's name from the domain just verified. The app's own address
  // leads the redirects, and the one added above follows it.
  EXPECT_EQ(look.out,
            "Sign-in for shop starts with the app.\n"
            "Mail: goes out from shop <no-reply@mail.example.com>.\n"
            "Confirm email is on for shop (recommended): new users confirm their email before they sign in.\n"
            "Google: off · GitHub: on\n"
            "Redirects: https://shop.example.net (always), and http://localhost:3000.\n"
            "Callback URL for Google and GitHub: https://shop.example.net/auth/v1/callback\n");
  auto gone = fixture::RunClient(sock, {"backend", "shop", "auth", "github", "off"});
  EXPECT_EQ(gone.exit.code, 0) << gone.err;
  EXPECT_EQ(gone.out, "GitHub sign-in is off for shop; its client ID and secret are removed here.\n");

  // The Backend's view carries the same sign-in view, ahead of its other parts.
  auto whole = Call("GET", std::string("/v1/projects/") + kShop + "/backend");
  ASSERT_EQ(whole.status, 200) << whole.body.dump();
  EXPECT_EQ(whole.body["auth"], Call("GET", std::string("/v1/projects/") + kShop + "/backend/auth").body);
  std::vector<std::string> keys;
  for (const auto& [k, _] : whole.body.items()) keys.push_back(k);
  // The order counts as well as the names, so a part that is moved or added in the Backend's view
  // fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"on", "supabase", "auth", "storage", "realtime", "functions", "studio"}));
}

// Sends mail with Python's smtplib through the app's relay and reads at the peer what arrived. It
// covers the login, the limit of one recipient, the rewritten sender and the decoding of the
// message.
TEST_F(SignInDaemonTest, ARealSMTPClientsMailGoesOutAsTheApp) {
  MailWithDomain();
  // The mail domain is ready before the sign-in starts, as the test needs a relay address in the
  // run.
  auto [run, site] = StartAuth();
  ASSERT_FALSE(run.RelayAddr.empty());
  EXPECT_EQ(site, "https://shop.example.net");
  EXPECT_EQ(d->signin_net().Sites().at(kShop), site);
  const std::string host = run.RelayAddr.substr(0, run.RelayAddr.rfind(':'));
  const std::string port = run.RelayAddr.substr(run.RelayAddr.rfind(':') + 1);
  // The password on standard input, never on a command line.
  const std::string script = R"PY(
import smtplib, sys
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
host, port, user = sys.argv[1], int(sys.argv[2]), sys.argv[3]
pw = sys.stdin.readline().strip()
s = smtplib.SMTP(host, port, timeout=20)
s.ehlo("auth")
try:
    s.login(user, "wrong")
    print("wrong login taken")
except smtplib.SMTPAuthenticationError as e:
    print("refused", e.smtp_code)
s = smtplib.SMTP(host, port, timeout=20)
s.login(user, pw)
m = MIMEMultipart("alternative")
m["Subject"] = "Confirm your sign-up to shop, caf\u00e9"
m["From"] = "someone@else.example"
m["To"] = "ann@example.com"
m.attach(MIMEText("Follow this link: https://shop.example.net/auth/v1/verify?token=t", "plain", "utf-8"))
m.attach(MIMEText("<p>Follow <a href='https://shop.example.net'>this link</a></p>", "html", "utf-8"))
s.sendmail("noreply@shop.example.net", ["ann@example.com"], m.as_string())
# One recipient per message: the second is refused, the mail goes to the first.
refused = s.sendmail("x@y.example", ["ann@example.com", "bob@example.com"], m.as_string())
print("second recipient", refused["bob@example.com"][0])
s.quit()
print("sent")
)PY";
  auto r = Python(script, {host, port, kShop}, run.RelayPassword + "\n");
  EXPECT_EQ(r.exit.code, 0) << r.err;
  // 535 is SMTP's answer to a failed login and 452 its answer to too many recipients. sendmail
  // raises only when no recipient is accepted, so the second call returns bob's refusal and the
  // script goes on to print "sent".
  EXPECT_EQ(r.out, "refused 535\nsecond recipient 452\nsent\n");
  Json mails = Json::parse(peer->Control("GET", "mails"));
  std::vector<Json> ours;
  for (const Json& x : mails)
    if (x["mail"]["to"] == Json::array({"ann@example.com"})) ours.push_back(x["mail"]);
  // One mail from each sendmail call. The filter wants ann as the sole recipient, so a mail that
  // also went to bob would be missing from the count.
  ASSERT_EQ(ours.size(), 2u) << mails.dump();
  const Json& m = ours.front();
  EXPECT_EQ(m["from"], "shop <no-reply@mail.example.com>");
  EXPECT_EQ(m["subject"], "Confirm your sign-up to shop, caf\xc3\xa9");
  // MIMEText sends a utf-8 part as base64, so plain text here shows that the relay took the two
  // parts apart and decoded them.
  EXPECT_EQ(m["text"], "Follow this link: https://shop.example.net/auth/v1/verify?token=t");
  EXPECT_EQ(m["html"], "<p>Follow <a href='https://shop.example.net'>this link</a></p>");
  EXPECT_TRUE(log.Contains("qvd: sign-in mail relay of " + std::string(kShop) + ": a wrong login refused"));
}

TEST_F(SignInDaemonTest, TheGatekeeperOpensATunnelOnlyToAProviderThatIsOn) {
  // GitHub is switched on before StartAuth, so that the run carries it; Google stays off for the
  // refusal below.
  ASSERT_EQ(Call("PUT", std::string("/v1/projects/") + kShop + "/backend/auth/github",
                 R"({"client_id":"gh-client","secret":"gh-secret"})")
                .status,
            200);
  auto [run, site] = StartAuth();
  ASSERT_FALSE(run.GateAddr.empty());
  ASSERT_TRUE(run.GitHub);
  const std::string ca = dir / "provider.pem";
  ASSERT_TRUE(base::WriteFileAtomic(ca, provider->CertPEM(), 0644));
  // An https address makes curl ask the proxy for a tunnel with CONNECT and then speak TLS with
  // the far end itself. It therefore checks the peer's certificate for github.com against the file
  // written above. The login is the app's id with the same password the mail relay takes.
  auto curl = [&](const std::string& url, const std::string& password) {
    base::Command c;
    c.argv = {"curl", "-sS", "--max-time", "20", "--cacert", ca, "--proxy",
              "http://" + std::string(kShop) + ":" + password + "@" + run.GateAddr, url};
    c.env = {"PATH=/usr/bin:/bin"};
    c.out = base::Output::Capture(1 << 16);
    c.err = base::Output::Capture(1 << 16);
    auto r = c.Run(base::Context::Background());
    EXPECT_TRUE(r);
    return r ? *r : base::RunResult{};
  };
  auto ok = curl("https://github.com/login/oauth/access_token", run.RelayPassword);
  EXPECT_EQ(ok.exit.code, 0) << ok.err;
  EXPECT_EQ(ok.out, "signed in");
  // One request has reached the provider so far; the count is compared again after the two refused
  // calls.
  ASSERT_EQ(provider->Heads().size(), 1u);
  EXPECT_TRUE(provider->Heads()[0].starts_with("POST /login/oauth/access_token") ||
              provider->Heads()[0].starts_with("GET /login/oauth/access_token"))
      << provider->Heads()[0];
  EXPECT_TRUE(log.Contains("qvd: sign-in gatekeeper of " + std::string(kShop) +
                           ": CONNECT github.com:443 allowed ("));

  // Google isn't on; a wrong login is refused before anything else.
  auto google = curl("https://accounts.google.com/", run.RelayPassword);
  EXPECT_NE(google.exit.code, 0);
  // With -sS curl shows no progress but still prints errors, so the proxy's status for the refused
  // CONNECT can be read from err.
  EXPECT_THAT(google.err, HasSubstr("403"));
  EXPECT_TRUE(log.Contains(": CONNECT accounts.google.com:443 refused: not a sign-in host of a provider that is on ("));
  // github.com was allowed a moment ago, so the password alone accounts for this refusal.
  auto wrong = curl("https://github.com/", "not-the-password");
  EXPECT_NE(wrong.exit.code, 0);
  EXPECT_THAT(wrong.err, HasSubstr("407"));
  // Still 1: neither refused call got as far as the provider.
  EXPECT_EQ(provider->Heads().size(), 1u);

  // The view: the firewall had nothing to say.
  auto view = Call("GET", std::string("/v1/projects/") + kShop + "/backend/auth");
  EXPECT_EQ(view.body["github"], true);
  EXPECT_FALSE(view.body.contains("firewall"));

  // The listeners close with the daemon.
  ASSERT_TRUE(Accepts(run.GateAddr));
  ASSERT_TRUE(d->Close());
  EXPECT_FALSE(Accepts(run.GateAddr));
  EXPECT_FALSE(Accepts(run.RelayAddr));
  d.reset();
}

}  // namespace
}  // namespace qv::daemon
