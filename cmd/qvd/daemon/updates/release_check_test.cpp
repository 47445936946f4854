/*
 * Runs SignedRelease, and an AlertWatch that asks it, against a real HTTPS server on loopback.
 * SetUp makes the keys with openssl, writes the signed site folders, then forks python3 to serve
 * them and waits for the port file it leaves. At() points the site file at one of those folders
 * and hands back the ReleaseSite a test passes on. In the alert test the clock, mailer and names
 * are fakes, so a day passes at once, while the transfer and the signature check stay real.
 */
#include "cmd/qvd/daemon/updates/release_check.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "cmd/qvd/daemon/health/alerts.h"
#include "cmd/qvd/daemon/testing/alert_fakes.h"
#include "core/update/update.h"
#include "testing/temp_dir.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;

// A release site on loopback over HTTPS, with its own certificate: each
// folder below the served one is a site. /r/<n>/x redirects n times before
// it gives x; /plain/x redirects to the same path over http.
constexpr const char* kServer = R"PY(
import http.server, ssl, sys, os
root, cert, key, portfile = sys.argv[1:5]
class H(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k):
        super().__init__(*a, directory=root, **k)
    def log_message(self, *a):
        pass
    def do_GET(self):
        p = self.path
        if p.startswith('/r/'):
            _, _, n, rest = p.split('/', 3)
            n = int(n)
            self.send_response(302)
            self.send_header('Location', '/r/%d/%s' % (n - 1, rest) if n > 1 else '/' + rest)
            self.end_headers()
            return
        if p.startswith('/plain/'):
            self.send_response(302)
            self.send_header('Location', 'http://127.0.0.1:%d/%s' % (self.server.server_port, p[7:]))
            self.end_headers()
            return
        return super().do_GET()
s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
c.load_cert_chain(cert, key)
s.socket = c.wrap_socket(s.socket, server_side=True)
open(portfile + '.tmp', 'w').write(str(s.server_port))
os.rename(portfile + '.tmp', portfile)
s.serve_forever()
)PY";

// Gives the command's standard output. A failing command marks the test as failed but doesn't stop
// it, so the caller goes on with whatever came out, or with an empty string when the shell
// couldn't be run.
std::string Sh(const std::string& cmd) {
  base::Command c;
  c.argv = {"/bin/sh", "-c", cmd};
  c.out = base::Output::Capture(1 << 20);
  c.err = base::Output::Capture(1 << 20);
  auto r = c.Run(base::Context::Background());
  EXPECT_TRUE(r && r->exit.code == 0) << cmd << ": " << (r ? r->err : r.error().Message());
  return r ? r->out : "";
}

class ReleaseSiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/python3", X_OK) != 0 || ::access("/usr/bin/openssl", X_OK) != 0) {
      GTEST_SKIP() << "needs python3 and openssl";
    }
    const std::string d = dir.path();
    // The certificate signs itself, so At() can name tls.crt as the trusted root. The address has
    // to be in subjectAltName, because that is where curl looks for an IP address.
    Sh("cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
       "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout tls.key -out tls.crt 2>/dev/null");
    Sh("cd " + d + " && openssl genpkey -algorithm ed25519 -out sign.pem && openssl genpkey -algorithm ed25519 -out "
       "other.pem");
    key = RawPublic("sign.pem");
    other = RawPublic("other.pem");
    Site("good", "1.0.16", "sign.pem", false);
    Site("same", "1.0.15", "sign.pem", false);
    Site("big", "1.0.16", "sign.pem", true);
    dir.Write("server.py", kServer);
    pid = ::fork();
    if (pid == 0) {
      ::execl("/usr/bin/python3", "python3", (d + "/server.py").c_str(), (d + "/www").c_str(), (d + "/tls.crt").c_str(),
              (d + "/tls.key").c_str(), (d + "/port").c_str(), nullptr);
      ::_exit(127);
    }
    // Up to 100 looks 50 ms apart, so about 5 s. The server renames the port file into place once
    // it is written, so a look finds either nothing or the whole number.
    for (int i = 0; i < 100 && port.empty(); ++i) {
      auto p = base::ReadFile(d + "/port", 64);
      if (p) port = *p;
      if (port.empty()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(port.empty()) << "the release site didn't start";
  }
  void TearDown() override {
    // pid is still -1 when SetUp skipped or stopped before the fork; kill(-1) would signal every
    // process this user may signal.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // An Ed25519 public key in DER form ends with its 32 raw bytes. They come out as 64 hex digits
  // and are joined two by two, "0aff" giving the bytes 0x0a and 0xff.
  std::string RawPublic(const std::string& pem) {
    std::string hex = Sh("cd " + dir.path() + " && openssl pkey -in " + pem + " -pubout -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \\n'");
    std::string raw;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return raw;
  }
  // A site folder: release.json and the signature of its release.
  void Site(const std::string& name, const std::string& version, const std::string& pem, bool big_sig) {
    const std::string tar = update::TarballName(version);
    // Any well-formed digest will do: no tarball is served, and the signature covers the digest's
    // text only.
    const std::string sha(64, 'a');
    dir.Write("www/" + name + "/download/release.json",
              "{\"version\": \"" + version + "\", \"linux_amd64\": {\"name\": \"" + tar + "\", \"sha256\": \"" + sha +
                  "\"}}");
    dir.Write("msg-" + name, update::Message(tar, version, sha));
    // Ed25519 signs the message itself and not a digest of it, hence -rawin.
    std::string sig = Sh("cd " + dir.path() + " && openssl pkeyutl -sign -rawin -inkey " + pem + " -in msg-" + name +
                         " | base64 -w0");
    // The signature alone is 88 base64 characters; with 5000 blanks it passes the 4096 bytes
    // SignedRelease allows for it.
    if (big_sig) sig += std::string(5000, ' ');
    dir.Write("www/" + name + "/download/" + tar + ".sig", sig + "\n");
  }
  // The blanks and the two trailing slashes are there for SiteAddress to drop. There is one site
  // file, so a new call also moves each ReleaseSite handed out before.
  ReleaseSite At(const std::string& path, const std::string& with_key) {
    dir.Write("site", "  https://127.0.0.1:" + port + path + "//\n");
    return ReleaseSite{dir / "site", dir / "tls.crt", with_key};
  }

  testing::TempDir dir{"qv-release"};
  std::string key, other, port;
  pid_t pid = -1;
};

TEST_F(ReleaseSiteTest, OnlyASignedReleaseReachedOverHttpsCounts) {
  struct Case {
    const char* what;
    std::string path;
    bool other_key;
    std::string version, reason_part;
  } cases[] = {
      {"a good release", "/good", false, "1.0.16", ""},
      {"four redirects", "/r/4/good", false, "1.0.16", ""},
      {"five redirects", "/r/5/good", false, "", "the site redirected somewhere that isn't https"},
      {"a redirect to http", "/plain/good", false, "", "the site redirected somewhere that isn't https"},
      {"another key", "/good", true, "", "1.0.16 isn't signed: the release signature doesn't match"},
      {"a signature too big", "/big", false, "",
       "its signature can't be fetched: the download is bigger than an update can be"},
  };
  for (const auto& c : cases) {
    auto [version, reason] = SignedRelease(At(c.path, c.other_key ? other : key));
    EXPECT_EQ(version, c.version) << c.what << ": " << reason;
    // An empty reason_part is found in any reason, so for the good cases it is the next check that
    // proves the reason empty.
    EXPECT_NE(reason.find(c.reason_part), std::string::npos) << c.what << ": " << reason;
    EXPECT_EQ(version.empty(), !reason.empty()) << c.what;
  }
  auto [v, none] = SignedRelease(ReleaseSite{dir / "no-site", "", key});
  EXPECT_EQ(none, "no site was recorded at the install");
  auto [v2, no_key] = SignedRelease(At("/good", ""));
  EXPECT_EQ(no_key, "no release key was recorded at the install");
}

TEST_F(ReleaseSiteTest, TheDailyCheckRaisesTheNewReleaseAlertOnce) {
  testing::TempDir data("qv-release-data");
  AlertTime now = AlertTime(std::chrono::seconds(1'800'000'000));
  ReleaseSite site = At("/good", key);
  fixture::FakeAlertReleases releases;
  // Takes site by reference, so the later assignment to it changes what this same offer asks.
  releases.offer = [&] { return SignedRelease(site); };
  const int& checks = releases.checks;
  fixture::FakeAlertMailer mail;
  fixture::FakeAlertNames names;
  AlertWatch::Uses u;
  u.now = [&] { return now; };
  u.data_root = data.path();
  u.version = "1.0.15";
  u.releases = &releases;
  u.mail = &mail;
  u.names = &names;
  const auto bg = base::Context::Background();
  {
    AlertWatch w(u);
    // The first check comes on the third tick, 180 s after the start, and ticks 4 and 5 must not
    // repeat it.
    for (int tick = 1; tick <= 5; ++tick) {
      now += 60s;
      w.WatchTick(bg);
      EXPECT_EQ(checks, tick >= 3 ? 1 : 0) << "tick " << tick;
    }
    ASSERT_EQ(mail.sent.size(), 1u);
    EXPECT_EQ(mail.sent[0].subject, "Quorvane on den: Quorvane 1.0.16 is ready");
    now += 24h;
    w.WatchTick(bg);
    EXPECT_EQ(checks, 2);
    EXPECT_EQ(mail.sent.size(), 1u) << "the same release is one alert";
  }
  // The entry is kept in the file: after a restart the alert holds at once.
  AlertWatch again(u);
  // No tick has run on this second watch, so the alert can only come from what the first one
  // stored under the data root.
  auto list = again.AlertList(bg, false);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["title"], "Quorvane 1.0.16 is ready");
  EXPECT_NE(base::ReadFile(data / "alerts.json", 1 << 20)->find("\"version\": \"1.0.16\""), std::string::npos);

  // A release that is the running one is kept but raises nothing.
  testing::TempDir data2("qv-release-data");
  // A fresh data root, so the entry for 1.0.16 stored above can't raise its alert here.
  u.data_root = data2.path();
  site = At("/same", key);
  AlertWatch same(u);
  // Three ticks again, as the check is made on the third.
  for (int tick = 0; tick < 3; ++tick) {
    now += 60s;
    same.WatchTick(bg);
  }
  EXPECT_EQ(same.Stored().update->version, "1.0.15");
  EXPECT_TRUE(same.AlertList(bg, false)->empty());
}

}  // namespace
}  // namespace qv::daemon
