/*
 * Tests the download against a local HTTPS site and the runner against small scripts that stand in
 * for the connector. DownloadTest publishes a file with its digest, calls EnsureBinary and looks
 * at what is left in the folder. RunnerTest writes a script under the connector's file name; the
 * script leaves its pid, arguments and environment in files, and a named pipe lets a test choose
 * its error output. As the runner works on threads of its own, the tests wait with Eventually for
 * a state to appear instead of expecting it at once.
 */
#include "qvd/front/cloudflare_connector.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <sstream>

#include "base/files.h"
#include "core/errors/errors.h"
#include "testing/cert.h"
#include "testing/python_peer.h"
#include "testing/temp_dir.h"

namespace qv::front {
namespace {

using namespace std::chrono_literals;

// Computed here independently of the code under test, so a mistake in its hashing or hex digits
// can't cancel itself out.
std::string Sha(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// A missing file reads as an empty string, which lets the waiting loops poll for files that a
// script has yet to write.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Sorted, because readdir gives no fixed order. Dot files are included, so a leftover temporary
// download shows up; a missing folder gives an empty list.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ConnectorPins, OneWellFormedRowPerCPUTypeAndTheBuildsOwn) {
  std::set<std::string> archs;
  for (const ConnectorPin& p : ConnectorPins()) {
    SCOPED_TRACE(p.arch);
    // A repeated CPU type matters because the look-up map would keep just one of its rows.
    EXPECT_TRUE(archs.insert(p.arch).second) << "twice";
    EXPECT_EQ(p.file, "cloudflared-linux-" + p.arch);
    EXPECT_EQ(p.sha256.size(), 64u);
    EXPECT_EQ(p.sha256.find_first_not_of("0123456789abcdef"), std::string::npos) << p.sha256;
    // The URL is made from the CPU type alone, so this ties it to the file name in the pin.
    EXPECT_EQ(ConnectorURL("", p.arch),
              "https://github.com/cloudflare/cloudflared/releases/download/2026.11.2/" + p.file);
  }
  EXPECT_EQ(archs, (std::set<std::string>{"amd64", "arm64"}));
  EXPECT_EQ(ConnectorURL("https://mirror.test/cf//", "arm64"),
            "https://mirror.test/cf/2026.11.2/cloudflared-linux-arm64");
}

// The three cases are the unsupported CPU type, a plain error whose text must appear in the
// sentence, and an error already in the catalogue, which must keep its id.
TEST(ConnectorErr, TellsAMissingPinFromAFailedDownload) {
  struct Case {
    base::Err in;
    const char* id;
    const char* has;
  };
  const Case cases[] = {
      {ErrUnsupportedArch, "QV-FRONTDOOR-035", "CPU type"},
      {base::New("download cloudflared: HTTP 404"), "QV-FRONTDOOR-034", "(cloudflared): download cloudflared: HTTP 404."},
      {base::Err(std::make_shared<const errors::Error>(errors::CatalogErr("QV-FRONTDOOR-007"))), "QV-FRONTDOOR-007",
       "7844"},
  };
  for (const Case& c : cases) {
    const base::Err got = ConnectorErr(c.in);
    const auto* e = base::As<errors::Error>(got);
    ASSERT_NE(e, nullptr) << c.id;
    EXPECT_EQ(e->id, c.id);
    EXPECT_NE(e->sentence.find(c.has), std::string::npos) << e->sentence;
  }
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test's body from running.
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "needs python3";
    ::mkdir((dir / "site").c_str(), 0755);
    ::mkdir((dir / "site/2026.11.2").c_str(), 0755);
    // Self-signed, so the same certificate serves the site and is the root the download trusts.
    // The site needs TLS because HTTPGet allows https alone.
    auto c = ::qv::testing::MakeSelfSigned("127.0.0.1", "IP:127.0.0.1");
    ASSERT_TRUE(base::WriteFileAtomic(dir / "ca.pem", c.cert_pem, 0644));
    ASSERT_TRUE(base::WriteFileAtomic(dir / "key.pem", c.key_pem, 0600));
    site.Start({QV_RELEASE_SITE_SCRIPT, dir / "ca.pem", dir / "key.pem", dir / "site"});
    ASSERT_NE(site.Port(), 0);
    // The slash at the end makes each download here pass through the trimming in ConnectorURL.
    s.base = "https://127.0.0.1:" + std::to_string(site.Port()) + "/";
    s.ca_file = dir / "ca.pem";
    s.arch = "amd64";
  }
  // Sets the pins to match data, so a test that wants a mismatch has to change them after this
  // call.
  void Publish(const std::string& data) {
    dir.Write("site/2026.11.2/cloudflared-linux-amd64", data);
    s.pins = {{"amd64", Sha(data)}, {"arm64", std::string(64, '0')}};
  }

  ::qv::testing::TempDir dir{"qv-cfbin"};
  ::qv::testing::PythonPeer site;
  DownloadSettings s;
  base::Context ctx = base::Context::Background();
  std::string bin() { return dir / "bin"; }
};

TEST_F(DownloadTest, AnIntactProgramIsKeptWithoutTheNetwork) {
  Publish("#!/bin/sh\nexit 0\n");
  dir.Write("bin/cloudflared-2026.11.2", "#!/bin/sh\nexit 0\n", 0700);
  dir.Write("bin/cloudflared-2025.1.1", "old", 0700);
  DownloadSettings off = s;
  // An address where no server is expected: if the intact file were not accepted, the download
  // would fail and the test with it.
  off.base = "https://127.0.0.1:1";
  auto p = EnsureBinary(ctx, bin(), off);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(*p, bin() + "/cloudflared-2026.11.2");
  // The old release is still there because an intact program returns before the clean-up that
  // follows a download.
  EXPECT_EQ(Names(bin()), (std::vector<std::string>{"cloudflared-2025.1.1", "cloudflared-2026.11.2"}));
}

TEST_F(DownloadTest, ADifferentFileIsFetchedAgainAndOldReleasesGo) {
  const std::string program = "#!/bin/sh\necho new\n";
  Publish(program);
  dir.Write("bin/cloudflared-2026.11.2", "tampered", 0700);
  dir.Write("bin/cloudflared-2025.1.1", "old", 0700);
  auto p = EnsureBinary(ctx, bin(), s);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(Slurp(*p), program);
  struct stat st {};
  ASSERT_EQ(::stat(p->c_str(), &st), 0);
  // The mode comes from an explicit chmod, so it is exact whatever the umask is.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(Names(bin()), std::vector<std::string>{"cloudflared-2026.11.2"});

  // A missing folder is made, private.
  auto q = EnsureBinary(ctx, dir / "fresh/bin", s);
  ASSERT_TRUE(q) << q.error().Message();
  ASSERT_EQ(::stat((dir / "fresh/bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(DownloadTest, TheSizeLimitAndTheDigestAreExact) {
  // Exactly 83886080 bytes, the largest size that is accepted.
  std::string exact(kConnectorMax, 'x');
  Publish(exact);
  auto p = EnsureBinary(ctx, bin(), s);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(Names(bin()), std::vector<std::string>{"cloudflared-2026.11.2"});
  ::unlink(p->c_str());

  std::string over = exact + "x";
  dir.Write("site/2026.11.2/cloudflared-linux-amd64", over);
  s.pins["amd64"] = Sha(over);  // even the right digest: one byte over is refused
  // The sink takes one byte past the limit and stops. The digest of those bytes equals the pin, so
  // the size check alone refuses the file.
  p = EnsureBinary(ctx, bin(), s);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "download cloudflared: the file doesn't match the pinned 2026.11.2 release");
  EXPECT_TRUE(Names(bin()).empty());  // no temporary file stays

  // A wrong digest leaves the installed program as it was.
  dir.Write("bin/cloudflared-2026.11.2", "before", 0700);
  Publish("one");
  // Replaces the pin that Publish just set, so neither the installed file nor the published one
  // matches and a download is made and refused.
  s.pins["amd64"] = Sha("another");
  p = EnsureBinary(ctx, bin(), s);
  ASSERT_FALSE(p);
  EXPECT_EQ(Slurp(bin() + "/cloudflared-2026.11.2"), "before");
  EXPECT_EQ(Names(bin()), std::vector<std::string>{"cloudflared-2026.11.2"});
}

TEST_F(DownloadTest, NotFoundAndUnknownArchitecture) {
  // Nothing is published here, so the site has no such file.
  s.pins = {{"amd64", Sha("x")}};
  auto p = EnsureBinary(ctx, bin(), s);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "download cloudflared: HTTP 404");
  // The folder was made before the fetch and stays; the temporary file in it does not.
  EXPECT_TRUE(Names(bin()).empty());

  // This type has no row in the pins, so the call fails before it touches the folder or the site.
  s.arch = "riscv64";
  p = EnsureBinary(ctx, bin(), s);
  ASSERT_FALSE(p);
  EXPECT_TRUE(base::Is(p.error(), ErrUnsupportedArch));
}

// The test's own connector: it notes its pid, arguments and environment in
// its folder, then copies the lines written to the feed to its error
// output; with no feed it exits at once with status 3.
constexpr const char* kFakeConnector = R"(#!/bin/sh
echo $$ >> "$HOME/pids"
printf '%s\n' "$@" > "$HOME/args"
/bin/cat /proc/$$/environ > "$HOME/env"
[ -p "$HOME/feed" ] || exit 3
while IFS= read -r l; do printf '%s\n' "$l" >&2; done < "$HOME/feed"
exec /bin/sleep 1000
)";

// The script's HOME is the folder of the program, so its files appear under bin/. Each start adds
// a line to bin/pids, which makes the number of lines the number of starts.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.Write("bin/cloudflared-2026.11.2", kFakeConnector, 0700);
    path = dir / "bin/cloudflared-2026.11.2";
  }
  std::vector<std::string> Lines(const std::string& rel) {
    std::vector<std::string> out;
    std::stringstream ss(Slurp(dir / rel));
    for (std::string l; std::getline(ss, l);) out.push_back(l);
    return out;
  }
  // Waits until cond holds, at most 10 seconds.
  template <class F>
  bool Eventually(F cond) {
    // 400 tries 25 ms apart make the 10 seconds; the condition is asked once more after the last
    // pause.
    for (int i = 0; i < 400; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(25ms);
    }
    return cond();
  }
  void Log(const std::string& l) {
    // The runner logs from its own threads while the test reads the lines, so both sides lock mu.
    std::lock_guard lk(mu);
    logs.push_back(l);
  }
  std::vector<std::string> Logs() {
    std::lock_guard lk(mu);
    return logs;
  }

  ::qv::testing::TempDir dir{"qv-cfrun"};
  std::string path;
  std::mutex mu;
  std::vector<std::string> logs;
  base::Context ctx = base::Context::Background();
};

TEST_F(RunnerTest, RestartsBackOffAndALongRunStartsOverAtOneSecond) {
  std::atomic<int> nows{0};
  std::vector<std::chrono::milliseconds> delays;
  ExecRunner::Hooks h;
  // The third run lasts 40 seconds by this clock; the others none.
  h.now = [&] {
    const int n = nows++;
    // The loop reads the clock twice a run, so the runs use calls 0 and 1, 2 and 3, 4 and 5. The
    // third begins at 0 and ends at 40 seconds; from then on both readings are 40 and the runs
    // last no time.
    return std::chrono::steady_clock::time_point{} + (n >= 5 ? 40s : 0s);
  };
  h.wait = [&](const base::Context& c, std::chrono::milliseconds d) {
    std::lock_guard lk(mu);
    delays.push_back(d);
    // Returns without pausing, so the restarts follow each other quickly and the test doesn't
    // spend the recorded seconds.
    return c.Done();
  };
  ExecRunner r(path, [this](const std::string& l) { Log(l); }, h);
  ASSERT_TRUE(r.Start(ctx, "tok-1"));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return delays.size() >= 6;
  }));
  r.Stop();
  // Locked after Stop: the wait hook takes mu as well, so stopping with it held could leave both
  // sides waiting.
  std::lock_guard lk(mu);
  // Runs one and two give 1 and 2 seconds, the long third goes back to 1, and the next three
  // double to 2, 4 and 8. Further restarts may have been recorded before Stop, so the first six
  // are compared.
  EXPECT_EQ(std::vector<std::chrono::milliseconds>(delays.begin(), delays.begin() + 6),
            (std::vector<std::chrono::milliseconds>{1s, 2s, 1s, 2s, 4s, 8s}));
  ASSERT_GE(logs.size(), 2u);
  EXPECT_EQ(logs[0], "cloudflared: started");
  // With no feed in its folder the script leaves with status 3.
  EXPECT_EQ(logs[1], "cloudflared: stopped (exit status 3); restarting in 1s");
  // The token must not reach the log.
  for (const auto& l : logs) EXPECT_EQ(l.find("tok-1"), std::string::npos);
}

TEST_F(RunnerTest, TheConnectorGetsExactlyItsArgumentsAndEnvironment) {
  // The pipe has to exist before Start, or the script finds no feed and exits.
  ASSERT_EQ(::mkfifo((dir / "bin/feed").c_str(), 0600), 0);
  ExecRunner r(path, nullptr);
  ASSERT_TRUE(r.Start(ctx, "secret-token"));
  // Opening a pipe for writing blocks until it has a reader. The script opens it after writing its
  // pid, arguments and environment, so those files are complete once this returns.
  int feed = ::open((dir / "bin/feed").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(feed, 0);
  ASSERT_TRUE(Eventually([&] { return Lines("bin/args").size() == 9; }));
  std::vector<std::string> args = Lines("bin/args");
  // The metrics server goes on a loopback port of its own; the token is on
  // no command line.
  ASSERT_TRUE(args[3].starts_with("127.0.0.1:")) << args[3];
  const int port = std::atoi(args[3].c_str() + 10);
  EXPECT_TRUE(port > 0 && port < 65536) << args[3];
  args[3] = "PORT";
  EXPECT_EQ(args, (std::vector<std::string>{"tunnel", "--no-autoupdate", "--metrics", "PORT", "--edge-ip-version",
                                            "auto", "--protocol", "auto", "run"}));
  std::string env = Slurp(dir / "bin/env");
  std::vector<std::string> entries;
  // Each entry in the environ file ends with a NUL byte, and the loop cuts the text at those.
  for (size_t at = 0, nul; (nul = env.find('\0', at)) != std::string::npos; at = nul + 1) {
    entries.push_back(env.substr(at, nul - at));
  }
  // The whole list is compared, so a variable inherited from the test's own environment would fail
  // here.
  EXPECT_EQ(entries, (std::vector<std::string>{"TUNNEL_TOKEN=secret-token", "HOME=" + (dir / "bin")}));
  ::close(feed);
  r.Stop();
}

// The script runs no metrics server, so polling never finds it ready and the flag depends on the
// fed lines alone.
TEST_F(RunnerTest, BlockedAfterTheFourthPortLineUntilARegistration) {
  ASSERT_EQ(::mkfifo((dir / "bin/feed").c_str(), 0600), 0);
  ExecRunner r(path, nullptr);
  EXPECT_FALSE(r.Blocked());
  ASSERT_TRUE(r.Start(ctx, "t"));
  int feed = ::open((dir / "bin/feed").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(feed, 0);
  const auto say = [&](const std::string& l) {
    std::string line = l + "\n";
    ASSERT_EQ(::write(feed, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  };
  // In capitals, to show that the case of the words doesn't matter.
  say("ERR dial edge 198.51.100.7:7844: i/o TIMEOUT");
  say("ERR edge 198.51.100.8:7844 connection refused");
  // Names the port without a failure word, so it neither counts nor resets the count.
  say("INF nothing to see on 7844");
  say("ERR 7844 network unreachable");
  say("marker one");
  ASSERT_TRUE(Eventually([&] { return Lines("bin/pids").size() == 1; }));
  // That a flag stays off can't be waited for, so the watcher gets some time to read the lines
  // before the check.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(r.Blocked());  // three lines that count
  // The fourth line that counts, through the word "failed".
  say("ERR edge 7844 handshake failed");
  ASSERT_TRUE(Eventually([&] { return r.Blocked(); }));
  say("INF Registered Tunnel Connection connIndex=0");
  ASSERT_TRUE(Eventually([&] { return !r.Blocked(); }));
  ::close(feed);
  r.Stop();
}

// A connector whose metrics server answers /ready with 200 while the file
// "up" is in its folder and 503 otherwise.
constexpr const char* kMetricsConnector = R"(#!/bin/sh
exec /usr/bin/python3 -c '
import http.server, os, sys
host, port = sys.argv[1].rsplit(":", 1)
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        up = os.path.exists(os.path.join(os.environ["HOME"], "up"))
        self.send_response(200 if self.path == "/ready" and up else 503)
        self.end_headers()
http.server.HTTPServer((host, int(port)), H).serve_forever()
' "$4"
)";

TEST_F(RunnerTest, ReadyFollowsTheMetricsServer) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "needs python3";
  // Replaces the script from SetUp. It takes the metrics address from its fourth argument, so the
  // order of the runner's arguments matters to it.
  dir.Write("bin/cloudflared-2026.11.2", kMetricsConnector, 0700);
  ExecRunner r(path, [this](const std::string& l) { Log(l); });
  EXPECT_FALSE(r.Ready());
  ASSERT_TRUE(r.Start(ctx, "t"));
  // Long enough for the poll at the start and the one a second later.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(r.Ready());  // 503: no edge connection yet
  dir.Write("bin/up", "");
  ASSERT_TRUE(Eventually([&] { return r.Ready(); }));
  // The line is written just after the flag turns, from the polling thread.
  const auto connected = [&] {
    const auto said = Logs();
    return std::count(said.begin(), said.end(), "cloudflared: connected");
  };
  ASSERT_TRUE(Eventually([&] { return connected() > 0; }));
  // Polls repeat while the server answers 200, but the line belongs to the change of the flag and
  // is written once.
  EXPECT_EQ(connected(), 1);
  ::unlink((dir / "bin/up").c_str());
  ASSERT_TRUE(Eventually([&] { return !r.Ready(); }));
  r.Stop();
  EXPECT_FALSE(r.Ready());
}

TEST_F(RunnerTest, StartReplacesTheRunAndAMissingProgramLeavesItRunning) {
  ASSERT_EQ(::mkfifo((dir / "bin/feed").c_str(), 0600), 0);
  ExecRunner stopped(path, nullptr);
  // With no run there is nothing to cancel, and the destructor's own Stop is just as harmless.
  stopped.Stop();  // never started: returns at once

  ExecRunner r(path, nullptr);
  ASSERT_TRUE(r.Start(ctx, "a"));
  int feed = ::open((dir / "bin/feed").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(feed, 0);
  ASSERT_TRUE(Eventually([&] { return Lines("bin/pids").size() == 1; }));
  const pid_t first = std::stoi(Lines("bin/pids")[0]);

  // The path is looked up before a thread is made, so the error comes straight from Start and not
  // from the loop.
  ExecRunner missing(dir / "bin/none", nullptr);
  auto m = missing.Start(ctx, "a");
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().Message().find("No such file"), std::string::npos) << m.error().Message();

  // Start stops the earlier run itself and returns after that process has ended, so the next check
  // needs no waiting. Signal 0 sends nothing and just asks whether the pid exists; an unreaped
  // process would still answer.
  ASSERT_TRUE(r.Start(ctx, "b"));
  // The old process was killed and reaped before the new one began.
  EXPECT_NE(::kill(first, 0), 0);
  // The old reader is gone, so this open waits for the new script to open the pipe.
  int feed2 = ::open((dir / "bin/feed").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(feed2, 0);
  ASSERT_TRUE(Eventually([&] { return Lines("bin/pids").size() == 2; }));
  // Pids are appended, so the second line is the new process.
  const pid_t second = std::stoi(Lines("bin/pids")[1]);
  EXPECT_EQ(::kill(second, 0), 0);
  ::close(feed);
  ::close(feed2);
  r.Stop();
  EXPECT_NE(::kill(second, 0), 0);
}

TEST_F(RunnerTest, TheFrontPartFetchesOnceThenRestartsWithoutIt) {
  // Served by a fetch of the test's own: the part downloads through the
  // same checks at its first start only.
  int fetches = 0;
  // No runner is configured, so the part has to get the program through the download settings. The
  // folder doesn't exist yet.
  CloudflareConfig cc;
  cc.bin = dir / "part";
  cc.download.arch = "amd64";
  // The script is pinned by its own digest, so it passes the same check as a real release.
  cc.download.pins = {{"amd64", Sha(kFakeConnector)}};
  cc.download.fetch = [&](const base::Context&, const std::string& url, const Sink& sink) -> base::Status {
    ++fetches;
    const std::string tail = "/2026.11.2/cloudflared-linux-amd64";
    EXPECT_TRUE(url.size() > tail.size() && url.compare(url.size() - tail.size(), tail.size(), tail) == 0) << url;
    // Handed over as one chunk; a fetch may equally call the sink many times.
    sink(kFakeConnector);
    return base::Ok();
  };
  CloudflarePart part(cc);
  EXPECT_FALSE(part.Blocked());
  ASSERT_TRUE(part.Start(ctx, "t1"));
  // This folder has no feed, so the script exits soon after each start, but the pid it writes
  // first is proof enough that it ran.
  ASSERT_TRUE(Eventually([&] { return !Lines("part/pids").empty(); }));
  auto port = part.Hold("shop", 0);
  ASSERT_TRUE(port);
  part.Stop();
  ASSERT_TRUE(part.Start(ctx, "t2"));
  EXPECT_EQ(fetches, 1);
  // Stop gave the held port up: it can be held again.
  auto again = part.Hold("shop", *port);
  ASSERT_TRUE(again) << again.error().Message();
  // Holding the same port number again works only if Stop closed the earlier listener.
  EXPECT_EQ(*again, *port);
  part.Stop();

  // A default configuration has neither a runner nor a folder for the program, and Start must
  // report that as an error.
  CloudflarePart none(CloudflareConfig{});
  auto s = none.Start(ctx, "t");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "cloudflare: no connector");
}

}  // namespace
}  // namespace qv::front
