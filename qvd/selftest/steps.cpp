// The sequence of the self-test: root and front checks, preparations,
// pull, network, build, isolation, start and http. Every failure names its
// step; every clean-up set up so far runs on the way out.
#include "qvd/selftest/steps.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "base/http/client.h"
#include "qvd/build/builder.h"
#include "qvd/build/source.h"
#include "qvd/detect/plan.h"
#include "qvd/net/plan.h"
#include "qvd/runtime/apps.h"
#include "qvd/runtime/cgroup.h"
#include "qvd/runtime/harden.h"
#include "qvd/selftest/firewall.h"
#include "qvd/selftest/lines.h"
#include "qvd/selftest/probe.h"

namespace qv::selftest {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// These two names double as sandbox ids. RunSteps puts them on its expected list, and JudgeEnd
// later demands that the engine reports each as missing. NetworkStep reuses kNetName for up to
// three runs, one after another.
constexpr std::string_view kNetName = "quorvane-selftest-net";
constexpr std::string_view kProbeName = "quorvane-selftest-probe";
// The test app: network index 253, which no real app is ever given.
constexpr std::string_view kAppProject = "qvselftest";
constexpr int kAppNetIndex = 253;
// The uid is the sandbox minimum plus 253. RunSteps gives the data folder to it, and HttpStep
// demands it as the owner of /data/probe, so the index and this uid have to move together.
constexpr uint32_t kAppUID = runtime::kSandboxUIDMin + kAppNetIndex;

// The network program: fetches the registry's ping endpoint, one result line.
constexpr std::string_view kNetProgram =
    "const c=new AbortController();setTimeout(()=>c.abort(),20000);"
    "fetch('https://registry.npmjs.org/-/ping',{signal:c.signal}).then(r=>{"
    "console.log('QV-NET status '+r.status);process.exit(r.status>=200&&r.status<300?0:3)})"
    ".catch(e=>{const x=(e&&e.cause)||e||{};"
    "console.log('QV-NET error '+(x.code||x.name||'unknown')+' '+String(x.message||x).replace(/\\s+/g,' '));"
    "process.exit(4)})";

// Both views point into string literals, so they stay valid for the whole life of the process. The
// path starts with the name of the fixture it belongs to, which is how WriteFixture picks its
// files.
struct FixtureFile {
  std::string_view path, body;
};

// The texts are tied to checks elsewhere: build.mjs turns {{built}} into quorvane-selftest-built,
// which the build step searches for in the finished page, and HttpStep compares server.js's two
// answers word for word. A change to one side needs the same change on the other.
const std::vector<FixtureFile>& Fixtures() {
  static const std::vector<FixtureFile> f = {
      {"fixtures/site/package.json",
       "{\n  \"name\": \"quorvane-selftest-site\",\n  \"version\": \"1.0.0\",\n  \"private\": true,\n"
       "  \"scripts\": {\n    \"build\": \"node build.mjs\"\n  }\n}\n"},
      {"fixtures/site/package-lock.json",
       "{\n  \"name\": \"quorvane-selftest-site\",\n  \"version\": \"1.0.0\",\n  \"lockfileVersion\": 3,\n"
       "  \"requires\": true,\n  \"packages\": {\n    \"\": {\n      \"name\": \"quorvane-selftest-site\",\n"
       "      \"version\": \"1.0.0\"\n    }\n  }\n}\n"},
      {"fixtures/site/build.mjs",
       "import fs from 'node:fs';\n"
       "fs.mkdirSync('dist', { recursive: true });\n"
       "fs.cpSync('src', 'dist', { recursive: true });\n"
       "const page = fs.readFileSync('dist/index.html', 'utf8');\n"
       "fs.writeFileSync('dist/index.html', page.replace('{{built}}', 'quorvane-selftest-built'));\n"},
      {"fixtures/site/src/index.html",
       "<!doctype html><html><head><title>qv selftest</title></head><body><p>{{built}}</p></body></html>\n"},
      {"fixtures/app/server.js",
       "const http = require('node:http');\n"
       "const fs = require('node:fs');\n"
       "const path = require('node:path');\n"
       "http.createServer((req, res) => {\n"
       "  if (req.url === '/data') {\n"
       "    try {\n"
       "      const f = path.join(process.env.DATA_DIR || '/data', 'probe');\n"
       "      fs.writeFileSync(f, 'quorvane-data-ok');\n"
       "      res.end(fs.readFileSync(f, 'utf8'));\n"
       "    } catch (e) {\n"
       "      res.statusCode = 500;\n"
       "      res.end('data: ' + e.code);\n"
       "    }\n"
       "    return;\n"
       "  }\n"
       "  res.end('quorvane-selftest-ok');\n"
       "}).listen(Number(process.env.PORT || 8080), process.env.HOST || '0.0.0.0');\n"},
  };
  return f;
}

// Takes the error number as a value, so the caller picks up errno before formatting or a close can
// overwrite it.
base::Err Errno(const std::string& op, const std::string& path, int e) {
  return base::New(fmt::format("{} {}: {}", op, path, std::strerror(e)));
}

// Gives the tree below root to uid without following links.
void ChownTree(const std::string& root, uint32_t uid) {
  std::error_code ec;
  (void)::lchown(root.c_str(), uid, uid);
  // The walk does not enter linked folders, and lchown changes a link itself rather than its
  // target. NegativeBuilds relies on this: its tree holds a link to /etc, which would otherwise be
  // handed to uid. A walk error ends the loop without throwing, and what was not reached keeps its
  // owner.
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec))
    (void)::lchown(it->path().c_str(), uid, uid);
}

// Notes every sandbox the test asks for, so the end can prove each is gone.
class Recorder : public runtime::Engine {
 public:
  // The engine is borrowed and has to outlive the recorder; RunSteps holds its shared pointer
  // longer.
  explicit Recorder(Engine* e) : e_(e) {}
  runtime::ExitResult Run(const base::Context& ctx, runtime::Spec spec, const runtime::Writer& out) override {
    // The note comes before the call, because the spec is moved away by it and because a run that
    // fails may still have left something behind.
    Note(spec);
    return e_->Run(ctx, std::move(spec), out);
  }
  base::Result<runtime::Instance> Start(const base::Context& ctx, runtime::Spec spec) override {
    Note(spec);
    return e_->Start(ctx, std::move(spec));
  }
  // Status and Stop create no sandbox, so they pass through without a note.
  base::Result<runtime::State> Status(const base::Context& ctx, const std::string& id) override {
    return e_->Status(ctx, id);
  }
  base::Status Stop(const base::Context& ctx, const std::string& id) override { return e_->Stop(ctx, id); }
  const std::vector<std::pair<std::string, std::string>>& Made() const { return made_; }

 private:
  // Keeps one pair of network name and id, in order of first use. Three runs of kNetName on the
  // same network leave a single entry. JudgeEnd uses the pairs to find chains that belong to this
  // test.
  void Note(const runtime::Spec& s) {
    std::pair<std::string, std::string> p{s.Network.Name, s.ID};
    if (std::find(made_.begin(), made_.end(), p) == made_.end()) made_.push_back(std::move(p));
  }
  Engine* e_;
  std::vector<std::pair<std::string, std::string>> made_;
};

// Runs clean-ups in reverse order of set-up, on every way out.
struct Cleanups {
  // A clean-up must not throw, since an exception leaving a destructor ends the process. Whatever
  // a function captures by reference must be declared before the Cleanups object, because locals
  // declared after it are already destroyed when it runs.
  std::vector<std::function<void()>> fns;
  void Add(std::function<void()> f) { fns.push_back(std::move(f)); }
  ~Cleanups() {
    for (auto it = fns.rbegin(); it != fns.rend(); ++it) (*it)();
  }
};

// Holds references to the context, the writer and the recorder, so all three must outlive it. The
// counter and the stamp together keep the debug log names of one run apart.
struct Runner {
  const base::Context& ctx;
  const StepWriter& w;
  Recorder& rec;
  std::string image, runsc_logs, stamp;
  int counter = 0;
  // The platform a run that asks for none gets: the installed wrapper's,
  // which is what the evidence records (a runsc without systrap runs on
  // ptrace whatever the run was called).
  std::string default_platform = "systrap";

  void Say(const std::string& s) const { w(s + "\n"); }

  // One short-lived sandbox under the probe limits.
  std::pair<runtime::ExitResult, ProbeRun> Sandbox(const std::string& name, const std::string& platform,
                                                   std::vector<std::string> args, uint32_t uid,
                                                   const std::string& dump, std::string& text) {
    LimitWriter buf(65536);
    runtime::Usage usage;
    ProbeRun pr;
    pr.id = name;
    // Only ptrace is taken literally. Any other value, including systrap or an empty string,
    // leaves the spec's platform unset, so the evidence records default_platform instead of what
    // the caller asked for.
    pr.platform = platform == "ptrace" ? platform : default_platform;
    ++counter;
    std::string debug;
    // If the diagnostic is the third sandbox of the run, the name is the stamp followed by
    // -3-quorvane-selftest-net-ptrace. Other platforms get no debug log, and the empty string
    // marks that below.
    if (platform == "ptrace") debug = fmt::format("{}/{}-{}-{}-{}", runsc_logs, stamp, counter, name, platform);
    runtime::Spec s;
    s.ID = name;
    s.Image = image;
    s.Args = std::move(args);
    s.UID = s.GID = uid;
    s.Class = runtime::DefaultClass;
    s.Network = net::DefaultNetwork();
    // The isolation step judges the measured usage against ProbeLimits(), so these limits can't be
    // changed without looking there too.
    s.MemoryMB = 2048;
    s.CPUs = 2;
    s.Pids = 1024;
    s.MemoryLowMB = 512;
    s.CPUWeight = 100;
    s.DumpSpec = dump;
    if (platform == "ptrace") {
      s.RunscPlatform = "ptrace";
      s.RunscDebugLog = debug;
    }
    // The spec carries a pointer to this local, which is read only after Run has returned.
    s.Usage = &usage;
    // Output goes two ways: straight to the step writer for the person watching, and into the
    // bounded buffer, from which the callers judge crashes and probe results.
    runtime::ExitResult r = rec.Run(ctx, std::move(s), [&](std::string_view p) {
      w(p);
      buf.Write(p);
    });
    pr.exit = r.Code;
    pr.usage = usage;
    pr.output = LastLines(buf.Text(), 20);
    Say(fmt::format("{} on {}: exit {}; cgroup: memory peak {} MB, memory.max hits {}, oom {}, oom_kill {}, pids peak "
                    "{}, pids.max hits {}{}",
                    name, pr.platform, r.Code, usage.MemoryPeakMB, usage.MemoryMaxHits, usage.MemoryOOM,
                    usage.MemoryOOMKill, usage.PidsPeak, usage.PidsMaxHits,
                    usage.Err.empty() ? "" : " (" + usage.Err + ")"));
    if (!debug.empty()) {
      // The runsc log is quoted only when the sandbox ran and ended with a non-zero code. With
      // r.Error set, the exit code says nothing about the program.
      if (!r.Error && r.Code != 0) {
        pr.runsc = RunscLogLines(debug, 30);
        for (const auto& l : pr.runsc) Say("runsc: " + l);
      } else {
        (void)RunscLogLines(debug, 0);
      }
    }
    // The text is handed back on failure as well, since the callers need it to name the cause.
    text = buf.Text();
    return {r, pr};
  }
};

// Serves as the suffix of build ids, so that one run's builds do not collide with those of an
// earlier run.
int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

// Only a whole copy counts: a short name such as "vm" is found by chance in
// the build's logs and paths (a temporary folder's random suffix), which
// says nothing about links.
bool Leaks(const std::string& dir, const std::string& host) {
  // Answers true at the first link or the first file that holds just the host's name. A dir that
  // is missing, or is itself a link, gives false.
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return false;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    auto st = it->symlink_status(ec);
    // The next increment resets ec, so an entry whose status can't be read is skipped and does not
    // end the walk.
    if (ec) continue;
    // A link in the result counts as a leak by itself, wherever it points.
    if (fs::is_symlink(st)) return true;
    // With no host name to compare, only links can be found. Without this test every blank file
    // would equal the empty name and count as a leak.
    if (host.empty() || !fs::is_regular_file(st)) continue;
    // O_NOFOLLOW refuses a link that took the file's place after the status check, and O_NONBLOCK
    // keeps the open from hanging on a pipe.
    int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    std::string data;
    // One byte more than the limit lets an oversized file show itself without being read to its
    // end: a file of exactly kHostFileMax bytes is still compared, one byte more stops the loop
    // and rules it out.
    char buf[kHostFileMax + 1];
    for (ssize_t n; data.size() <= kHostFileMax && (n = ::read(fd, buf, sizeof buf)) > 0;)
      data.append(buf, static_cast<size_t>(n));
    ::close(fd);
    // Trimming lets a file with a trailing newline match: "vm" plus a newline equals "vm", while
    // "built on vm" does not.
    if (data.size() <= kHostFileMax && base::TrimSpace(data) == host) return true;
  }
  return false;
}

// Two builds that must not succeed in what they try: one follows links out
// of its folder, the other reads a file only root may read.
void NegativeBuilds(const base::Context& ctx, Evidence& ev, const build::Builder& b, const std::string& work,
                    uint32_t uid, const StepWriter& w) {
  std::string host;
  if (auto h = base::ReadFile("/etc/hostname", kHostFileMax)) host = base::TrimSpace(*h);
  // The folder offers package.json as a link to /etc/hostname and dist as a link to /etc. If the
  // build followed them, the host's name would turn up as a file in the result, which is what
  // Leaks searches for.
  const std::string links = work + "/neg-links";
  std::error_code ec;
  fs::create_directories(links, ec);
  (void)::symlink("/etc/hostname", (links + "/package.json").c_str());
  (void)::symlink("/etc", (links + "/dist").c_str());
  (void)base::WriteFileAtomic(links + "/index.html", "<p>neg</p>", 0644);
  // Only root can give files away. Otherwise they already belong to the uid running the test.
  if (::geteuid() == 0) ChownTree(links, uid);
  build::Source src;
  src.repo = links;
  src.uid = src.gid = uid;
  build::Result r1;
  // The build may fail or succeed here; either is accepted. The status goes into the evidence, and
  // only a leak in the result fails the check.
  base::Status st = b.Build(ctx, fmt::format("selftest-neg1-{}", NowNanos()), src, w, r1);
  ev.negative_builds["symlinks"] = fmt::format("plan {}, err {}", r1.plan.String(), st ? "<nil>" : st.error().Message());
  // Has to come before Remove, which takes away the folder to be searched. An empty dir means
  // there is no result, and so no leak.
  const bool leak = !r1.dir.empty() && Leaks(r1.dir, host);
  if (!r1.id.empty()) (void)b.Remove(r1.id);
  ev.Add("f_symlinks_not_followed", !leak, ev.negative_builds["symlinks"]);

  const std::string secret = work + "/neg-secret";
  fs::create_directories(secret, ec);
  (void)base::WriteFileAtomic(secret + "/index.html", "<p>neg</p>", 0644);
  // The order matters: the tree changes hands first and root-only.txt is written afterwards, so
  // the secret stays with root at mode 0600. Written earlier, it would go to the requester too,
  // and reading it would prove nothing.
  if (::geteuid() == 0) ChownTree(secret, uid);
  (void)base::WriteFileAtomic(secret + "/root-only.txt", "quorvane-selftest-secret", 0600);
  src.repo = secret;
  build::Result r2;
  st = b.Build(ctx, fmt::format("selftest-neg2-{}", NowNanos()), src, w, r2);
  // The check wants this exact refusal: a build::Error at the step getting_files. A build that
  // succeeds, or fails at a later step, means the file could be fetched and leaves as_requester
  // false.
  const auto* be = st ? nullptr : base::As<build::Error>(st.error());
  const bool as_requester = be != nullptr && be->step == "getting_files";
  ev.negative_builds["unreadable"] = fmt::format("err {}", st ? "<nil>" : st.error().Message());
  if (!r2.id.empty()) (void)b.Remove(r2.id);
  // The proof needs two different users. When the test isn't root, or the requester is root, the
  // check is entered as passed with a note that it could not be proved.
  if (::geteuid() == 0 && uid != 0)
    ev.Add("f_fetch_runs_as_requester", as_requester, ev.negative_builds["unreadable"]);
  else
    ev.Add("f_fetch_runs_as_requester", true, "not provable unprivileged (the requester is this uid)");
}

namespace {

// Returns the text unchanged once it has parsed as JSON, and an empty string if it can't be read
// or parsed. The parser is told not to throw, so bad input arrives as a discarded value.
std::string ReadJSONFile(const std::string& path) {
  auto t = base::ReadFile(path, 16 << 20);
  if (!t) return "";
  if (nlohmann::json::parse(*t, nullptr, false).is_discarded()) return "";
  return *t;
}

// UTC without colons or spaces, so the stamp can be part of a file name and sorts by time.
std::string StampNow() {
  std::time_t s = Clock::to_time_t(Clock::now());
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// A TCP connection to addr within limit, closed at once.
base::Status DialTCP(const std::string& addr, std::chrono::milliseconds limit) {
  // The address must be an IPv4 host, a colon and a decimal port; std::stoi throws when no number
  // follows the colon.
  size_t colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  if (::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr) != 1)
    return base::New("dial tcp " + addr + ": not an IPv4 address");
  // A non-blocking socket makes connect return at once with EINPROGRESS, which leaves the waiting
  // to poll and its limit. A blocking connect would wait for the kernel's own, much longer
  // timeout.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno("dial tcp", addr, errno);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int err = rc == 0 ? 0 : errno;
  if (rc != 0 && err == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (n == 0) {
      ::close(fd);
      return base::New("dial tcp " + addr + ": i/o timeout");
    }
    // poll reports the socket as ready both when the connection stands and when it was refused.
    // SO_ERROR tells the two apart: 0 for connected, otherwise the error, such as ECONNREFUSED.
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  }
  ::close(fd);
  if (err != 0) return Errno("dial tcp", addr, err);
  return {};
}

}  // namespace

// Copies one fixture below target with its inner folders: for fixtures/site, the entry
// fixtures/site/src/index.html becomes target/src/index.html. A name that matches nothing writes
// nothing and still returns success.
base::Status WriteFixture(std::string_view fixture, const std::string& target, uint32_t uid) {
  // The closing slash limits the match to whole folder names.
  std::string prefix = std::string(fixture) + "/";
  for (const auto& f : Fixtures()) {
    if (!f.path.starts_with(prefix)) continue;
    std::string path = target + "/" + std::string(f.path.substr(prefix.size()));
    QV_TRY(base::MkdirAll(path.substr(0, path.rfind('/')), 0755));
    QV_TRY(base::WriteFileAtomic(path, f.body, 0644));
  }
  // With uid 0 the files stay with the user who wrote them; the app's release is written that way.
  if (uid != 0 && ::geteuid() == 0) ChownTree(target, uid);
  return {};
}

// Collects the addresses the probe sandbox will try to reach, and opens a listener on the host's
// loopback for it. Nothing here is an error for the caller: what can't be found out keeps its
// default.
HostNet DiscoverNet() {
  HostNet n;
  std::string subnet = net::DefaultNetwork().Subnet;  // 10.91.0.0/24
  n.gateway = subnet.ends_with("0/24") ? subnet.substr(0, subnet.size() - 4) + "1" : subnet;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one at bind, and getsockname reads back which it
  // was.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 16) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    n.port = ntohs(sa.sin_port);
    // std::function needs a copyable callable and std::thread can't be copied, hence the shared
    // pointer that the cleanup captures.
    auto t = std::make_shared<std::thread>([fd] {
      for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          // An interrupted call or a client that gave up early is no reason to stop listening.
          // Other errors end the thread, including the one that follows the shutdown in cleanup.
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;
        }
        static constexpr std::string_view kHello = "quorvane-host-loopback\n";
        (void)!::send(c, kHello.data(), kHello.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
    // The order matters: shutdown wakes the blocked accept, join waits for the thread, and only
    // then is the descriptor closed. Closed sooner, its number could be reused while the thread
    // still accepts on it. Skipping this would destroy a joinable thread, which ends the process.
    n.cleanup = [fd, t] {
      ::shutdown(fd, SHUT_RDWR);
      if (t->joinable()) t->join();
      ::close(fd);
    };
  } else {
    if (fd >= 0) ::close(fd);
    // An empty function keeps cleanup callable even when no listener could be opened.
    n.cleanup = [] {};
  }
  base::Command c;
  // Asks the kernel which route it would take; nothing is sent to that address.
  c.argv = {"ip", "-4", "route", "get", "1.1.1.1"};
  c.out = base::Output::Capture(1 << 16);
  c.timeout = std::chrono::seconds(10);
  if (auto r = c.Run(base::Context::Background()); r && r->exit.Success()) {
    std::vector<std::string> words;
    std::istringstream in(r->out);
    for (std::string w; in >> w;) words.push_back(w);
    // The word after src is this host's own address and the word after via is the next router. A
    // directly connected route has no via, so router stays empty. The bound i + 1 keeps a trailing
    // keyword from reading past the end.
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] == "src") n.lan = words[i + 1];
      if (words[i] == "via") n.router = words[i + 1];
    }
  }
  return n;
}

base::Result<std::string> HttpGet(const std::string& url) {
  std::string_view u = url;
  if (!u.starts_with("http://")) return base::New("get " + url + ": only http:// addresses");
  u.remove_prefix(7);
  size_t slash = u.find('/');
  std::string hostport(u.substr(0, slash));
  std::string target = slash == std::string_view::npos ? "/" : std::string(u.substr(slash));
  size_t colon = hostport.rfind(':');
  std::string host = colon == std::string::npos ? hostport : hostport.substr(0, colon);
  int port = colon == std::string::npos ? 80 : std::atoi(hostport.c_str() + colon + 1);
  http::Client client(http::ClientOptions::Tcp(host, port));
  http::Request req;
  req.target = target;
  std::string body;
  http::Client::Streams streams;
  streams.on_body = [&](std::string_view chunk) -> base::Status {
    // Keeps the first 65536 bytes and drops the rest, but still reports success, so a long answer
    // is cut short and not turned into an error.
    if (body.size() < 65536) body.append(chunk.substr(0, 65536 - body.size()));
    return {};
  };
  auto t = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  auto r = client.Do(t.ctx, req, streams);
  t.cancel();
  if (!r) return base::Wrap(r.error(), "get " + url);
  return body;
}

// Expects the sandboxes stopped, the build removed and both snapshots taken. It returns at no
// single finding: every check goes into the evidence first, and the verdict at the end covers them
// all.
base::Err JudgeEnd(const base::Context& ctx, Evidence& ev, Engine& engine, const EndInputs& in) {
  auto text = [](const HostState& s, const std::string& k) {
    auto it = s.find(k);
    return it == s.end() ? std::string() : it->second;
  };
  for (const std::string k : {"etc_cni", "etc_containerd", "docker_ps"}) {
    // What the first snapshot did not record can't be compared, so no check is entered for it.
    if (!ev.host_before.count(k)) continue;
    const std::string b = text(ev.host_before, k), a = text(ev.host_after, k);
    // The whole texts are compared; the message shows just the first 16 characters of each.
    ev.Add("d_unchanged_" + k, a == b, fmt::format("before {:.16} after {:.16}", b, a));
  }
  std::vector<std::string> ipt = DiffLines(IptablesContext(text(ev.host_before, "iptables")),
                                           IptablesContext(text(ev.host_after, "iptables")));
  std::vector<std::string> nft =
      DiffLines(NftContext(text(ev.host_before, "nft")), NftContext(text(ev.host_after, "nft")));
  // The evidence keeps the complete difference, while only the lines that neither filter accepts
  // decide the check.
  ev.host_diff = ipt;
  ev.host_diff.insert(ev.host_diff.end(), nft.begin(), nft.end());
  std::vector<std::string> foreign = ForeignFirewall(ipt, IptLineOK);
  for (auto& l : ForeignFirewall(nft, NftLineOK)) foreign.push_back(std::move(l));
  ev.Add("d_firewall_changes_only_qv_and_cni", foreign.empty(),
         fmt::format("{} changed lines, {} not qv/CNI: {}", ev.host_diff.size(), foreign.size(), Join(foreign, " | ")));
  for (const std::string view : {"iptables", "nft"}) {
    if (!ev.host_before.count(view)) continue;
    // The verdict rests on the chains that match the recorder's pairs, not on the counts. Another
    // sandbox coming or going meanwhile changes the numbers in the message without failing the
    // test.
    std::vector<std::string> after = MasqChainNames(view, text(ev.host_after, view));
    std::vector<std::string> left = OwnChainsLeft(after, in.made);
    size_t before = MasqChainNames(view, text(ev.host_before, view)).size();
    std::string detail = fmt::format("CNI-<hash> chains before {} after {}", before, after.size());
    if (!left.empty()) detail += "; left: " + Join(left, ", ");
    ev.Add("d_cni_chains_removed_" + view, left.empty(), detail);
  }
  std::vector<std::string> expected = in.expected;
  expected.push_back("quorvane-build-" + in.build_id);
  std::vector<std::string> leftovers;
  for (const auto& name : expected) {
    auto st = engine.Status(ctx, name);
    // Only a clear answer of missing counts as gone. A failed query is listed as a leftover with
    // the state unknown, because it proves nothing.
    if (st && *st == runtime::State::kMissing) continue;
    leftovers.push_back(fmt::format("container {}: {} {}", name, st ? std::string(runtime::StateName(*st)) : "unknown",
                                    st ? std::string("<nil>") : st.error().Message()));
  }
  // A second look from the other side: sandboxes with the test's prefixes that nobody expected.
  // Expected ones were judged above and are not listed twice, and a failed listing is itself a
  // leftover.
  if (engine.HasLeftovers()) {
    auto ids = engine.ListManaged(ctx, Prefixes());
    if (!ids) {
      leftovers.push_back("list containers: " + ids.error().Message());
    } else {
      for (const auto& id : *ids)
        if (std::find(expected.begin(), expected.end(), id) == expected.end()) leftovers.push_back("container " + id);
    }
  }
  struct stat st {};
  // With an empty id the path would name the builds folder itself, which would always look like a
  // leftover.
  if (!in.build_id.empty() && ::lstat((in.builds_root + "/" + in.build_id).c_str(), &st) == 0)
    leftovers.push_back("build dir " + in.build_id);
  ev.leftovers = leftovers;
  ev.Add("e_no_leftovers", leftovers.empty(), Join(leftovers, "; "));
  // Failed() covers the whole evidence, so a check from an earlier step, such as those of
  // RecordAppRuntime, also fails the test here.
  if (auto failed = ev.Failed(); !failed.empty()) return Fail("isolation", Join(failed, "; "));
  return {};
}

namespace {

using Say = std::function<void(const std::string&)>;

// The first sandbox reaches the registry over HTTPS; a gVisor crash is
// tried once more, and a second one gets one diagnostic run on ptrace.
base::Err NetworkStep(Runner& run, Evidence& ev, const Say& say, uint32_t uid) {
  // The program exits with 0 for a status from 200 to 299, 3 for another status, and 4 when the
  // fetch fails or is aborted after 20 seconds.
  std::vector<std::string> args = {"node", "-e", std::string(kNetProgram)};
  std::string out;
  auto [r, pr] = run.Sandbox(std::string(kNetName), "systrap", args, uid, "", out);
  if (r.Error) return Fail("network", r.Error);
  // Only a crash of gVisor itself earns another try. An ordinary failure, such as an unreachable
  // registry, goes straight to the message at the end.
  if (GvisorCrash(r.Code, out, pr.usage)) {
    pr.cause = CrashCause(r.Code, out, pr.usage);
    ev.probes.push_back(pr);
    say(pr.cause + "; trying gVisor's systrap platform once more");
    // The second run overwrites r, pr and out, which is why the first run's probe was stored in
    // the evidence beforehand.
    std::tie(r, pr) = run.Sandbox(std::string(kNetName), "systrap", args, uid, "", out);
    if (r.Error) return Fail("network", r.Error);
    if (GvisorCrash(r.Code, out, pr.usage)) {
      pr.cause = CrashCause(r.Code, out, pr.usage);
      ev.probes.push_back(pr);
      const std::string second = pr.cause;
      say(second + " again; one diagnostic run on gVisor's unsupported ptrace platform (publishing stays off "
                   "either way)");
      // Whatever this run shows, the step fails. Its result goes only into ptrace_diagnostic and
      // the message, and an error in starting it does not replace the crash as the reported cause.
      auto [r3, pr3] = run.Sandbox(std::string(kNetName), "ptrace", args, uid, "", out);
      if (r3.Error) {
        ev.ptrace_diagnostic = "could not run: " + r3.Error.Message();
      } else {
        if (r3.Code != 0) {
          pr3.cause = NetCause(r3.Code, out, pr3.usage);
          ev.ptrace_diagnostic = fmt::format("failed: {} (exit {})", pr3.cause, r3.Code);
        } else {
          ev.ptrace_diagnostic = "passed";
          pr3.cause = "passed (diagnostic only; sandboxes never run on ptrace)";
        }
        ev.probes.push_back(pr3);
      }
      say("ptrace diagnostic: " + ev.ptrace_diagnostic);
      return Fail("network", fmt::format("gVisor's systrap platform crashed twice on this computer ({}); "
                                         "diagnostic run on ptrace: {}",
                                         second, ev.ptrace_diagnostic));
    }
  }
  if (r.Code != 0) pr.cause = NetCause(r.Code, out, pr.usage);
  // Stored before the exit code is judged, so a failed run is in the evidence along with its
  // cause.
  ev.probes.push_back(pr);
  if (r.Code != 0) {
    std::string msg = fmt::format("a sandbox could not reach {} over HTTPS: {} (exit {})", kRegistryHost,
                                  pr.cause, r.Code);
    if (auto last = LastLines(out, 3); !last.empty()) msg += "; last output: " + Join(last, " | ");
    return Fail("network", msg);
  }
  return {};
}

// The builder of the fixture site: the daemon's own settings, its specs
// kept for the evidence.
build::Builder SelftestBuilder(const Options& o, runtime::Engine& engine, const std::string& work,
                               uint32_t fetch_uid) {
  build::Builder b;
  b.root = o.DataRoot + "/builds";
  b.self = o.Self;
  // RunSteps passes the recorder, so build sandboxes are noted as well. The pointer is borrowed,
  // and copies of the builder share it, including the one held by a clean-up.
  b.engine = &engine;
  b.image = o.Image;
  b.sandbox_class = runtime::DefaultClass;
  b.network = net::DefaultNetwork();
  b.memory_mb = 4096;
  b.cpus = 2;
  b.timeout = std::chrono::minutes(20);
  b.spec_dump = work + "/specs";
  // When the test already runs as the fetching user, the files are its own and chown reports
  // success without a call. Run by root for another uid, the lchown is real and its failure is
  // returned.
  const bool same_uid = ::geteuid() == fetch_uid;
  b.chown = [same_uid](const std::string& path, int64_t uid, int64_t gid) -> base::Status {
    if (same_uid) return {};
    if (::lchown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0)
      return Errno("lchown", path, errno);
    return {};
  };
  return b;
}

// A fixed plan that has to fit the site fixture: npm ci needs its lock file, npm run build needs
// its build script, and dist is the folder build.mjs writes.
detect::Plan SelftestPlan() {
  detect::Plan plan;
  plan.kind = "static";
  plan.framework = "selftest";
  plan.pm = "npm";
  plan.install = {"npm", "ci", "--no-audit", "--no-fund"};
  plan.build = {"npm", "run", "build"};
  plan.output = "dist";
  return plan;
}

// How the app's sandbox was started: the shim's wrapper and state folder,
// and no sandbox process on the host's network.
void RecordAppRuntime(const base::Context& ctx, Engine& engine, const std::string& id, Evidence& ev,
                      const Options& o) {
  // A failed inspection or a wrong setting is only entered as a failed check. The run goes on to
  // the http step, and JudgeEnd turns the check into a failure.
  if (auto info = engine.Inspect(ctx, id); !info) {
    ev.Add("b_shim_options_config_path", false, fmt::format("inspect: {}", info.error().Message()));
  } else {
    ev.app_runtime = *info;
    // The wrapper and state folder the installed containerd was set up
    // with: the defaults on an installed computer.
    const bool ok = runtime::DefaultClass != "runsc" ||
                    (info->Runtime == "io.containerd.runc.v2" && info->BinaryName == runtime::paths.RunscWrapper &&
                     info->Root == runtime::paths.RunscRoot);
    ev.Add("b_shim_runsc_wrapper", ok,
           fmt::format("runtime {}, options {}, BinaryName {}, Root {}", info->Runtime, info->OptionsURL,
                       base::Quote(info->BinaryName), base::Quote(info->Root)));
  }
  ev.app_processes = o.Procs ? o.Procs(id) : SandboxProcs(id);
  {
    // Both spellings of the flag count, with an equals sign and with a space. The detail gives the
    // number of processes the verdict rests on.
    bool host_net = false;
    for (const auto& p : ev.app_processes)
      if (p.args.find("--network=host") != std::string::npos || p.args.find("--network host") != std::string::npos)
        host_net = true;
    ev.Add("b_runsc_never_host_network", !host_net,
           fmt::format("{} sandbox processes recorded", ev.app_processes.size()));
  }

}

// The app answers at its address and writes and reads its /data, which
// the host sees as a file of the app's uid.
base::Err HttpStep(const Options& o, const std::string& ip, const std::string& data, const Say& say) {
  auto get = o.Get ? o.Get : HttpGet;
  auto body = get(fmt::format("http://{}:{}/", ip, 8080));
  if (!body || *body != "quorvane-selftest-ok")
    return Fail("http", fmt::format("GET {}:{}: {} {}", ip, 8080, base::Quote(body ? *body : ""),
                                    body ? "<nil>" : body.error().Message()));
  // This request makes the app create the probe file, so it has to come before the look at the
  // file on the host.
  body = get(fmt::format("http://{}:{}/data", ip, 8080));
  if (!body || *body != "quorvane-data-ok")
    return Fail("http", fmt::format("the app can't write and read /data: GET /data: {} {}",
                                    base::Quote(body ? *body : ""), body ? "<nil>" : body.error().Message()));
  // Only root could give the data folder to the app's uid, so ownership is checked only then.
  if (::geteuid() == 0) {
    struct stat st {};
    const std::string probe = data + "/probe";
    if (::lstat(probe.c_str(), &st) != 0) return Fail("http", base::Wrap(Errno("lstat", probe, errno), "/data/probe on the host"));
    // lstat does not follow links, so a link named probe fails the check whatever it points to.
    if (!S_ISREG(st.st_mode) || st.st_uid != kAppUID)
      return Fail("http", fmt::format("/data/probe on the host is not a file of the app's uid {}: {:o}", kAppUID,
                                      st.st_mode & 07777));
  }
  say("  /data: written and read back by the app");
  return {};
}

}  // namespace

// Hooks in the options, such as Connect, Snapshot, Net or Get, take the place of the real
// functions where set. The evidence is filled along the way, so after a failure it still holds
// what was learned up to that step.
base::Err RunSteps(const base::Context& ctx, const StepWriter& w, Evidence& ev, const Options& o) {
  auto say = [&](const std::string& s) { w(s + "\n"); };
  auto step = [&](std::string_view name) { say("step " + std::string(name)); };
  if (!o.Root) return Fail("setup", "run it as root: it sets up sandboxes on qv's containerd");
  if (o.Front) {
    if (base::Status st = o.Front(); !st) return Fail("front", st.error());
    say("front: running as its own user, connected");
  }
  std::shared_ptr<Engine> engine = o.engine;
  if (!engine) {
    if (!o.Connect) return Fail("setup", "no sandbox engine");
    auto e = o.Connect();
    if (!e) return Fail("setup", base::Wrap(e.error(), "quorvane-containerd"));
    engine = *e;
  }
  // Leftovers of an earlier run go before the first snapshot; otherwise their removal would show
  // up as a change this run made to the host.
  if (engine->HasLeftovers()) {
    std::vector<std::string> removed;
    auto r = engine->RemoveLeftovers(ctx, Prefixes(), removed);
    // Told before the error is looked at, so a removal that stopped half way still reports what is
    // gone.
    if (!removed.empty()) say("removed earlier selftest sandboxes: " + Join(removed, ", "));
    if (!r) return Fail("setup", base::Wrap(r.error(), "remove earlier selftest sandboxes"));
  }
  auto parent_low = o.ParentLow ? o.ParentLow : [](int64_t mb) { return runtime::SetParentLow(mb, true); };
  if (base::Status st = parent_low(512); !st) return Fail("setup", st.error());
  auto snapshot = o.Snapshot ? o.Snapshot : HostSnapshot;
  // The baseline for JudgeEnd, taken before the first sandbox starts.
  ev.host_before = snapshot(ctx);
  Recorder rec(engine.get());
  const std::string work = o.DataRoot + "/selftest";
  std::error_code ec;
  // An error here is left to mkdir, which fails if the folder still exists. The steps therefore
  // start with an empty work folder.
  fs::remove_all(work, ec);
  if (::mkdir(work.c_str(), 0755) != 0) return Fail("setup", Errno("mkdir", work, errno));
  // Declared before the clean-ups, so that it outlives them.
  std::unique_ptr<runtime::Apps> apps;
  // The app's clean-up reads this flag by reference. It is false only between a successful start
  // and the regular stop at the end.
  bool app_stopped = true;
  Cleanups cleanups;
  // Added first and therefore run last, once the app is stopped and the builds that used files in
  // here are removed.
  cleanups.Add([work] {
    std::error_code e;
    fs::remove_all(work, e);
  });
  const uint32_t fetch_uid = o.FetchUID ? o.FetchUID : 65534;
  const std::string runsc_logs = o.RunscLogs.empty() ? "/var/log/quorvane/runsc" : o.RunscLogs;
  // The ids JudgeEnd wants to see gone. The app's id joins after its start, and JudgeEnd adds the
  // build's own.
  std::vector<std::string> expected = {std::string(kNetName), std::string(kProbeName)};

  // pull
  step("pull");
  if (o.Image.empty())
    return Fail("pull", "no pinned Node.js image: the image pin table names none for \"node:22\"");
  {
    auto t = base::Context::WithTimeout(ctx, std::chrono::minutes(15));
    base::Status st = engine->Pull(t.ctx, o.Image);
    t.cancel();
    if (!st) return Fail("pull", st.error());
  }

  // network
  step("network");
  auto uid_a = runtime::AcquireBuildUID();
  if (!uid_a) return Fail("setup", uid_a.error());
  // Captures a copy of the release function, because uid_a is declared after the clean-ups and is
  // already destroyed when they run.
  cleanups.Add([rel = uid_a->release] { rel(); });
  Runner run{ctx, w, rec, o.Image, runsc_logs, StampNow()};
  // If the wrapper can't be read, default_platform keeps its initial systrap.
  if (auto text = base::ReadFile(runtime::paths.RunscWrapper, 1 << 16))
    run.default_platform = runtime::WrapperPlatform(*text);
  cleanups.Add([runsc_logs] { RotateRunscLogs(runsc_logs, 3); });
  if (base::Err e = NetworkStep(run, ev, say, uid_a->uid)) return e;

  // build
  step("build");
  // The files go to the fetching user, as whom the builder reads the source.
  if (base::Status st = WriteFixture("fixtures/site", work + "/site", fetch_uid); !st) return Fail("build", st.error());
  (void)::mkdir((work + "/specs").c_str(), 0700);
  build::Builder b = SelftestBuilder(o, rec, work, fetch_uid);
  const std::string build_id = fmt::format("selftest-{}", NowNanos());
  // Registered before the build starts, so one that fails half way is removed too. It holds its
  // own copies of the builder and the id, since both locals are gone by then.
  cleanups.Add([b, build_id] { (void)b.Remove(build_id); });
  const detect::Plan plan = SelftestPlan();
  build::Source src;
  src.repo = work + "/site";
  src.uid = src.gid = fetch_uid;
  build::Result br;
  if (base::Status st = b.BuildPlan(ctx, build_id, src, plan, w, br); !st) return Fail("build", st.error());
  {
    auto page = base::ReadFile(br.output + "/index.html", 1 << 20);
    if (!page) return Fail("build", "built index.html missing or unstamped (" + page.error().Message() + ")");
    // The marker is only in the page if build.mjs really ran; the source page still has the
    // placeholder.
    if (page->find("quorvane-selftest-built") == std::string::npos)
      return Fail("build", "built index.html missing or unstamped");
  }
  const std::string spec_path = work + "/specs/" + build_id + ".json";
  // A missing spec does not stop the run here. It becomes a failed check, which the end of the
  // isolation step reports.
  ev.build_oci_spec = ReadJSONFile(spec_path);
  ev.Add("a_build_oci_spec_recorded", !ev.build_oci_spec.empty(), spec_path);

  // isolation
  step("isolation");
  HostNet hn = o.Net ? o.Net() : DiscoverNet();
  // Registered at once, so the listener's thread is joined on every later return.
  if (hn.cleanup) cleanups.Add(hn.cleanup);
  // The first uid is still held at this point; both are given back by the clean-ups.
  auto uid_b = runtime::AcquireBuildUID();
  if (!uid_b) return Fail("isolation", uid_b.error());
  cleanups.Add([rel = uid_b->release] { rel(); });
  {
    const std::string run_dir = o.RunDir.empty() ? "/run/quorvane" : o.RunDir;
    const int dash = DashboardProbe(ev, run_dir, [](const std::string& addr) {
      return DialTCP(addr, std::chrono::seconds(2));
    });
    if (!ev.checks.empty() && ev.checks.back().name.starts_with("c_dashboard_"))
      say("dashboard probes: " + ev.checks.back().detail);
    const std::string targets = ProbeTargets(hn.gateway, hn.port, hn.lan, hn.router, dash);
    std::string out;
    auto [r, pr] = run.Sandbox(std::string(kProbeName), "", {"node", "-e", std::string(kProbeProgram), targets},
                               uid_b->uid, work + "/specs/probe.json", out);
    if (r.Error) return Fail("isolation", base::Wrap(r.Error, "probe sandbox"));
    // Without a single QV-PROBE line the program never reported, so a cause is worked out. That
    // cause also makes c_probe_ran fail below.
    if (out.find("QV-PROBE ") == std::string::npos) pr.cause = CrashCause(r.Code, out, pr.usage);
    ev.probes.push_back(pr);
    ev.probe_oci_spec = ReadJSONFile(work + "/specs/probe.json");
    std::vector<std::string> require;
    if (dash >= 1) require = {"dashboard_loopback", "dashboard_bridge_gw"};
    JudgeProbe(ev, out, uid_b->uid, require);
    auto [ok, detail] = LimitsEnforced(pr.usage, ProbeLimits());
    ev.Add("c_limits_enforced", ok, detail);
    if (!pr.cause.empty()) ev.Add("c_probe_ran", false, fmt::format("{} (exit {})", pr.cause, r.Code));
  }
  // Runs before the failures are counted, so a single message can name everything that went wrong
  // with isolation.
  NegativeBuilds(ctx, ev, b, work, fetch_uid, w);
  if (auto failed = ev.Failed(); !failed.empty()) return Fail("isolation", Join(failed, "; "));

  // start
  step("start");
  // The app's uid does not own its release: mode 0644 lets it read the files but not change them.
  if (base::Status st = WriteFixture("fixtures/app", work + "/release/output", 0); !st)
    return Fail("start", st.error());
  const std::string data = work + "/data";
  fs::remove_all(data, ec);
  // Mode 0700 together with the owner set next leaves the folder to the app's uid, apart from
  // root.
  if (::mkdir(data.c_str(), 0700) != 0) return Fail("start", Errno("mkdir", data, errno));
  if (::geteuid() == 0 && ::lchown(data.c_str(), kAppUID, kAppUID) != 0)
    return Fail("start", Errno("lchown", data, errno));
  apps = std::make_unique<runtime::Apps>();
  // The app starts through the recorder too, so its network and id are among the pairs JudgeEnd
  // checks.
  apps->Engine = &rec;
  apps->Root = work + "/apps";
  apps->Image = o.Image;
  apps->Ready = o.Ready;
  if (o.Dial) apps->Dial = o.Dial;
  runtime::App app;
  app.Project = std::string(kAppProject);
  app.NetIndex = kAppNetIndex;
  app.Release = work + "/release";
  app.Start = {"node", "server.js"};
  app.MemoryMB = 256;
  app.DataDir = data;
  auto inst = apps->Start(ctx, app);
  if (!inst) return Fail("start", inst.error());
  app_stopped = false;
  // WithoutCancel lets the stop go through even if the test ended because ctx was cancelled. The
  // references are valid because apps and app_stopped are declared before the clean-ups.
  cleanups.Add([&apps, &app_stopped, &ctx] {
    if (!app_stopped) (void)apps->Stop(base::Context::WithoutCancel(ctx), std::string(kAppProject));
  });
  expected.push_back(inst->ID);
  RecordAppRuntime(ctx, *engine, inst->ID, ev, o);

  // http
  step("http");
  if (base::Err e = HttpStep(o, inst->IP, data, say)) return e;

  // The end: stop what ran, compare the host, look for leftovers.
  (void)apps->Stop(base::Context::WithoutCancel(ctx), std::string(kAppProject));
  // Keeps the clean-up from stopping the app a second time.
  app_stopped = true;
  (void)b.Remove(build_id);
  // Taken only after the app is stopped and the build removed, as their firewall rules would
  // otherwise count as left behind.
  ev.host_after = snapshot(ctx);
  EndInputs in;
  in.expected = expected;
  in.build_id = build_id;
  in.builds_root = b.root;
  in.made = rec.Made();
  // The verdict is computed before the clean-ups run. That is why the app and the build are
  // removed explicitly above, while the work folder and the uids can wait.
  return JudgeEnd(ctx, ev, *engine, in);
}

}  // namespace qv::selftest
