// The lan command against a daemon that answers the way the real one does.
#include <gtest/gtest.h>

#include <fstream>

#include "cmd/qv/commands.h"
#include "cmd/qv/fake_daemon_test.h"

namespace qv::client {
namespace {

using testfake::Answer;
using testfake::RunArgs;
namespace json = base::json;

// The expiry is late evening at -08:00, which is already 6 March in UTC; the expected "5 Mar 2027"
// shows that the date isn't converted. Blog's name ends in an escape character that must not reach
// the terminal, and its problem brings out the "not answering" text.
constexpr const char* kOn = R"({"on":true,"address":"192.168.1.20","cert":"local-ca","domain":"home.lan",
  "cert_expires":"2027-03-05T23:30:00-08:00","firewall":true,
  "apps":[{"id":"p1","name":"Shop","port":443,"address":"https://192.168.1.20","listening":true},
          {"id":"p2","name":"Blog\u001b","port":8443,"address":"https://192.168.1.20:8443","problem":"refused"}],
  "mounts":[{"app":"Shop","path":"/api","target":"127.0.0.1:9000","strip":true}]})";

// Prints as `lan status` does, with after_on false. The parse result is dereferenced unchecked, so
// status must be valid JSON.
std::string PrintLANText(const std::string& status) {
  std::ostringstream o;
  PrintLAN(o, false, *json::ParseStrict(status));
  return o.str();
}

class LANTest : public testfake::Test {
 protected:
  testfake::Daemon Start() {
    // Routes that aren't listed return nullopt, leaving the fake daemon without an answer of its
    // own for them.
    return testfake::Daemon(sock, [](const std::string& key, const http::Request&) -> std::optional<http::Response> {
      if (key == "GET /v1/projects") {
        return Answer(200, R"({"projects":[{"id":"p1","name":"Shop","path":"/nowhere/shop"}]})");
      }
      if (key == "GET /v1/lan/ca") return Answer(200, R"({"pem":"-----BEGIN CERTIFICATE-----\nAAA\n","sha256":"AB:CD"})");
      if (key == "DELETE /v1/lan") return Answer(200, R"({"on":false})");
      // The same status answers turning on, asking and mounting. The mount cases expect paths such
      // as /x that aren't in it, so their sentences must come from the command line.
      if (key == "GET /v1/lan" || key == "PUT /v1/lan" || key.starts_with("POST /v1/lan/")) return Answer(200, kOn);
      return std::nullopt;
    });
  }
};

TEST_F(LANTest, StatusAndAnswers) {
  auto d = Start();
  // Kept apart from the ufw line because after `lan on` the hint about installing the certificate
  // comes between the two.
  const std::string on_text =
      "LAN addresses are on at 192.168.1.20, with a certificate from this computer's own certificate authority for "
      "home.lan (valid until 5 Mar 2027):\n"
      "  Shop  https://192.168.1.20\n"
      "  Blog  https://192.168.1.20:8443  (not answering: refused)\n"
      "Mounts:\n"
      "  Shop /api \u2192 127.0.0.1:9000 (the path taken off)\n";
  const std::string ufw = "ufw is on on this computer: it may block these ports (443, 8443).\n";
  // Besides the plain forms, the cases cover a repeated option, whose last value wins, an empty
  // domain, which becomes no_domain, and apps given as "shop", "Shop" or "p1", which all have to
  // be sent as the id p1.
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string route;  // the one request besides finding the app
    std::string body;   // what it carried, "" for nothing
  } cases[] = {
      {{"lan", "status"}, on_text + ufw, "GET /v1/lan", ""},
      {{"lan", "on", "--domain", "", "--address", "10.0.0.1", "--address", "10.0.0.2"},
       on_text + "Other computers trust these addresses once they install the certificate `quorvane lan ca` prints.\n" + ufw,
       "PUT /v1/lan", R"({"address":"10.0.0.2","no_domain":true})"},
      {{"lan", "on", "--main", "shop", "--domain", "home.lan"}, "", "PUT /v1/lan", R"({"domain":"home.lan","main":"p1"})"},
      {{"lan", "off"}, "LAN addresses are off: the apps answer only at their other addresses.\n", "DELETE /v1/lan", ""},
      {{"lan", "ca"}, "-----BEGIN CERTIFICATE-----\nAAA\nSHA-256 fingerprint: AB:CD\n", "GET /v1/lan/ca", ""},
      {{"lan", "mount", "Shop", "/api", "127.0.0.1:9000", "--strip"},
       "Shop's LAN address serves 127.0.0.1:9000 at /api now, with /api taken off.\n", "POST /v1/lan/mount",
       R"({"app":"p1","path":"/api","target":"127.0.0.1:9000","strip":true})"},
      {{"lan", "mount", "p1", "/x", "127.0.0.1:1"}, "Shop's LAN address serves 127.0.0.1:1 at /x now, with /x kept.\n",
       "POST /v1/lan/mount", R"({"app":"p1","path":"/x","target":"127.0.0.1:1"})"},
      {{"lan", "unmount", "p1", "/x"},
       "Shop's LAN address doesn't serve a mount at /x any more: those paths go to the app.\n", "POST /v1/lan/unmount",
       R"({"app":"p1","path":"/x"})"},
  };
  for (const auto& k : cases) {
    // The daemon keeps requests from earlier cases, so the count taken here is what proves that
    // this case sent one of its own.
    size_t before = d.Requests().size();
    auto r = RunArgs(k.args);
    std::string what = json::Marshal(json::Value(k.args));
    EXPECT_EQ(r.status, 0) << what << r.err;
    // An empty out means the text isn't compared for that case, not that nothing may be printed.
    if (!k.out.empty()) {
      EXPECT_EQ(r.out, k.out) << what;
    }
    auto seen = d.Requests();
    ASSERT_GT(seen.size(), before) << what;
    // Commands that name an app ask for the project list first, so the request that matters is the
    // last one.
    const auto& last = seen.back();
    EXPECT_EQ(last.method + " " + last.target, k.route) << what;
    if (!k.body.empty()) {
      // Both sides are parsed before comparing, so the order of the fields doesn't matter.
      EXPECT_EQ(*json::ParseStrict(last.body), *json::ParseStrict(k.body)) << what;
    }
  }
  // With `--json` the daemon's answer is printed in place of the sentence.
  auto r = RunArgs({"--json", "lan", "off"});
  EXPECT_EQ(r.out, "{\"on\":false}\n");
  // The address in this status must not show: once "on" is false, nothing else is read.
  EXPECT_EQ(PrintLANText(R"({"on":false,"address":"x"})"), "LAN addresses are off. Turn them on with `quorvane lan on`.\n");
}

TEST_F(LANTest, CertificateFilesAreSentAsText) {
  auto d = Start();
  { std::ofstream(tmp / "c.pem") << "CERT\n"; }
  { std::ofstream(tmp / "k.pem") << "KEY\n"; }
  auto r = RunArgs({"lan", "on", "--domain", "x.lan", "--cert", tmp / "c.pem", "--key", tmp / "k.pem"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The bodies hold the files' text with the final newline kept, and no paths.
  EXPECT_EQ(d.Bodies("PUT /v1/lan").back(), (json::Value{{"domain", "x.lan"}, {"cert", "CERT\n"}, {"key", "KEY\n"}}));
  // The certificate can be read but the key can't; the command has to stop there and not send half
  // of the pair.
  r = RunArgs({"lan", "on", "--cert", tmp / "c.pem", "--key", tmp / "gone.pem"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "quorvane lan: can't read " + (tmp / "gone.pem") + ".\n");
  // Still the one request from the first run, so the failed run sent nothing.
  EXPECT_EQ(d.Count("PUT /v1/lan"), 1u);
}

// Each case has to fail on its words alone, with status 2, the reason and then the usage. The
// mount case names an app the daemon knows, so an empty request list also shows that the words are
// checked before the app is looked up.
TEST_F(LANTest, WrongWordsSendNothing) {
  auto d = Start();
  struct Case {
    std::vector<std::string> args;
    std::string why;
  } cases[] = {
      {{"lan"}, "say on, off, status, ca, mount or unmount"},
      {{"lan", "on", "--cert"}, "--cert needs a value"},
      {{"lan", "on", "--port", "1"}, "lan on takes --address, --domain, --cert, --key and --main"},
      {{"lan", "mount", "p1", "/x", "127.0.0.1:1", "--keep"},
       "say on, off, status, ca, mount <app> <path> 127.0.0.1:<port> [--strip] or unmount <app> <path>"},
      {{"lan", "status", "now"},
       "say on, off, status, ca, mount <app> <path> 127.0.0.1:<port> [--strip] or unmount <app> <path>"},
  };
  for (const auto& k : cases) {
    auto r = RunArgs(k.args);
    std::string what = json::Marshal(json::Value(k.args));
    EXPECT_EQ(r.status, 2) << what;
    EXPECT_TRUE(r.err.starts_with("quorvane lan: " + k.why + ".\nusage: ")) << what << "\n" << r.err;
  }
  EXPECT_TRUE(d.Requests().empty());
}

}  // namespace
}  // namespace qv::client
