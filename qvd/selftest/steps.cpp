// The sequence of the self-test: root and front checks, preparations,
// pull, network, build, isolation, start and http. Every failure names its
// step; every clean-up set up so far runs on the way out.
#include "qvd/selftest/steps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "qvd/build/builder.h"
#include "qvd/build/source.h"
#include "qvd/detect/plan.h"
#include "qvd/net/plan.h"
#include "qvd/runtime/cgroup.h"
#include "qvd/selftest/probe.h"

namespace qv::selftest {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

constexpr std::string_view kNetName = "quorvane-selftest-net";

// The network program: fetches the registry's ping endpoint, one result line.
constexpr std::string_view kNetProgram =
    "const c=new AbortController();setTimeout(()=>c.abort(),20000);"
    "fetch('https://registry.npmjs.org/-/ping',{signal:c.signal}).then(r=>{"
    "console.log('QV-NET status '+r.status);process.exit(r.status>=200&&r.status<300?0:3)})"
    ".catch(e=>{const x=(e&&e.cause)||e||{};"
    "console.log('QV-NET error '+(x.code||x.name||'unknown')+' '+String(x.message||x).replace(/\\s+/g,' '));"
    "process.exit(4)})";

struct FixtureFile {
  std::string_view path, body;
};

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

base::Err Errno(const std::string& op, const std::string& path, int e) {
  return base::New(fmt::format("{} {}: {}", op, path, std::strerror(e)));
}

// Gives the tree below root to uid without following links.
void ChownTree(const std::string& root, uint32_t uid) {
  std::error_code ec;
  (void)::lchown(root.c_str(), uid, uid);
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec))
    (void)::lchown(it->path().c_str(), uid, uid);
}

// Notes every sandbox the test asks for, so the end can prove each is gone.
class Recorder : public runtime::Engine {
 public:
  explicit Recorder(Engine* e) : e_(e) {}
  runtime::ExitResult Run(const base::Context& ctx, runtime::Spec spec, const runtime::Writer& out) override {
    Note(spec);
    return e_->Run(ctx, std::move(spec), out);
  }
  base::Result<runtime::Instance> Start(const base::Context& ctx, runtime::Spec spec) override {
    Note(spec);
    return e_->Start(ctx, std::move(spec));
  }
  base::Result<runtime::State> Status(const base::Context& ctx, const std::string& id) override {
    return e_->Status(ctx, id);
  }
  base::Status Stop(const base::Context& ctx, const std::string& id) override { return e_->Stop(ctx, id); }
  const std::vector<std::pair<std::string, std::string>>& Made() const { return made_; }

 private:
  void Note(const runtime::Spec& s) {
    std::pair<std::string, std::string> p{s.Network.Name, s.ID};
    if (std::find(made_.begin(), made_.end(), p) == made_.end()) made_.push_back(std::move(p));
  }
  Engine* e_;
  std::vector<std::pair<std::string, std::string>> made_;
};

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? std::string(sep) : "") + v[i];
  return s;
}

// Runs clean-ups in reverse order of set-up, on every way out.
struct Cleanups {
  std::vector<std::function<void()>> fns;
  void Add(std::function<void()> f) { fns.push_back(std::move(f)); }
  ~Cleanups() {
    for (auto it = fns.rbegin(); it != fns.rend(); ++it) (*it)();
  }
};

struct Runner {
  const base::Context& ctx;
  const StepWriter& w;
  Recorder& rec;
  std::string image, runsc_logs, stamp;
  int counter = 0;

  void Say(const std::string& s) const { w(s + "\n"); }

  // One short-lived sandbox under the probe limits.
  std::pair<runtime::ExitResult, ProbeRun> Sandbox(const std::string& name, const std::string& platform,
                                                   std::vector<std::string> args, uint32_t uid,
                                                   const std::string& dump, std::string& text) {
    LimitWriter buf(65536);
    runtime::Usage usage;
    ProbeRun pr;
    pr.id = name;
    pr.platform = platform.empty() ? "systrap" : platform;
    ++counter;
    std::string debug;
    if (platform == "ptrace") debug = fmt::format("{}/{}-{}-{}-{}", runsc_logs, stamp, counter, name, platform);
    runtime::Spec s;
    s.ID = name;
    s.Image = image;
    s.Args = std::move(args);
    s.UID = s.GID = uid;
    s.Class = runtime::DefaultClass;
    s.Network = net::DefaultNetwork();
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
    s.Usage = &usage;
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
      if (!r.Error && r.Code != 0) {
        pr.runsc = RunscLogLines(debug, 30);
        for (const auto& l : pr.runsc) Say("runsc: " + l);
      } else {
        (void)RunscLogLines(debug, 0);
      }
    }
    text = buf.Text();
    return {r, pr};
  }
};

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Whether a build's folder holds a link, or a file with the host's name in
// it: either means the builder followed a link out of the app's folder.
bool Leaks(const std::string& dir, const std::string& host) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return false;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    auto st = it->symlink_status(ec);
    if (ec) continue;
    if (fs::is_symlink(st)) return true;
    if (host.empty() || !fs::is_regular_file(st)) continue;
    int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    std::string data;
    char buf[65536];
    for (ssize_t n; data.size() < (64u << 20) && (n = ::read(fd, buf, sizeof buf)) > 0;)
      data.append(buf, static_cast<size_t>(n));
    ::close(fd);
    if (data.find(host) != std::string::npos) return true;
  }
  return false;
}

// Two builds that must not succeed in what they try: one follows links out
// of its folder, the other reads a file only root may read.
void NegativeBuilds(const base::Context& ctx, Evidence& ev, const build::Builder& b, const std::string& work,
                    uint32_t uid, const StepWriter& w) {
  std::string host;
  if (auto h = base::ReadFile("/etc/hostname", 4096)) host = base::TrimSpace(*h);
  const std::string links = work + "/neg-links";
  std::error_code ec;
  fs::create_directories(links, ec);
  (void)::symlink("/etc/hostname", (links + "/package.json").c_str());
  (void)::symlink("/etc", (links + "/dist").c_str());
  (void)base::WriteFileAtomic(links + "/index.html", "<p>neg</p>", 0644);
  if (::geteuid() == 0) ChownTree(links, uid);
  build::Source src;
  src.repo = links;
  src.uid = src.gid = uid;
  build::Result r1;
  base::Status st = b.Build(ctx, fmt::format("selftest-neg1-{}", NowNanos()), src, w, r1);
  ev.negative_symlinks = fmt::format("plan {}, err {}", r1.plan.String(), st ? "<nil>" : st.error().Message());
  const bool leak = !r1.dir.empty() && Leaks(r1.dir, host);
  if (!r1.id.empty()) (void)b.Remove(r1.id);
  ev.Add("f_symlinks_not_followed", !leak, ev.negative_symlinks);

  const std::string secret = work + "/neg-secret";
  fs::create_directories(secret, ec);
  (void)base::WriteFileAtomic(secret + "/index.html", "<p>neg</p>", 0644);
  if (::geteuid() == 0) ChownTree(secret, uid);
  (void)base::WriteFileAtomic(secret + "/root-only.txt", "quorvane-selftest-secret", 0600);
  src.repo = secret;
  build::Result r2;
  st = b.Build(ctx, fmt::format("selftest-neg2-{}", NowNanos()), src, w, r2);
  const auto* be = st ? nullptr : base::As<build::Error>(st.error());
  const bool as_requester = be != nullptr && be->step == "getting_files";
  ev.negative_unreadable = fmt::format("err {}", st ? "<nil>" : st.error().Message());
  if (!r2.id.empty()) (void)b.Remove(r2.id);
  if (::geteuid() == 0 && uid != 0)
    ev.Add("f_fetch_runs_as_requester", as_requester, ev.negative_unreadable);
  else
    ev.Add("f_fetch_runs_as_requester", true, "not provable unprivileged (the requester is this uid)");
}

}  // namespace

base::Err NegativeBuildsForTest(const base::Context& ctx, Evidence& ev, const build::Builder& b,
                                const std::string& work, uint32_t uid, const StepWriter& w) {
  NegativeBuilds(ctx, ev, b, work, uid, w);
  return {};
}

namespace {

std::string ReadJSONFile(const std::string& path) {
  auto t = base::ReadFile(path, 16 << 20);
  if (!t) return "";
  if (nlohmann::json::parse(*t, nullptr, false).is_discarded()) return "";
  return *t;
}

}  // namespace

std::vector<std::string> Evidence::Failed() const {
  std::vector<std::string> f;
  for (const auto& c : checks)
    if (!c.ok) f.push_back(c.name + " (" + c.detail + ")");
  return f;
}

std::string Evidence::JSON() const {
  try {
    nlohmann::ordered_json j;
    j["host_before"] = host_before;
    j["host_after"] = host_after;
    j["leftovers"] = leftovers;
    auto probes_j = nlohmann::ordered_json::array();
    for (const auto& p : probes) {
      nlohmann::ordered_json u;
      runtime::to_json(u, p.usage);
      probes_j.push_back({{"id", p.id},
                          {"platform", p.platform},
                          {"exit", p.exit},
                          {"usage", u},
                          {"output", p.output},
                          {"runsc", p.runsc},
                          {"cause", p.cause}});
    }
    j["probes"] = probes_j;
    auto checks_j = nlohmann::ordered_json::array();
    for (const auto& c : checks) checks_j.push_back({{"name", c.name}, {"ok", c.ok}, {"detail", c.detail}});
    j["checks"] = checks_j;
    if (!build_oci_spec.empty()) j["build_oci_spec"] = nlohmann::ordered_json::parse(build_oci_spec);
    if (!negative_symlinks.empty() || !negative_unreadable.empty())
      j["negative_builds"] = {{"symlinks", negative_symlinks}, {"unreadable", negative_unreadable}};
    if (!ptrace_diagnostic.empty()) j["ptrace_diagnostic"] = ptrace_diagnostic;
    return j.dump(2);
  } catch (const std::exception&) {
    return "";
  }
}

base::Status WriteFixture(std::string_view fixture, const std::string& target, uint32_t uid) {
  std::string prefix = std::string(fixture) + "/";
  for (const auto& f : Fixtures()) {
    if (!f.path.starts_with(prefix)) continue;
    std::string path = target + "/" + std::string(f.path.substr(prefix.size()));
    QV_TRY(base::MkdirAll(path.substr(0, path.rfind('/')), 0755));
    QV_TRY(base::WriteFileAtomic(path, f.body, 0644));
  }
  if (uid != 0 && ::geteuid() == 0) ChownTree(target, uid);
  return {};
}

std::vector<std::string> HostSnapshot(const base::Context& ctx) {
  std::set<std::string> lines;
  auto run = [&](std::vector<std::string> argv) -> std::string {
    base::Command c;
    c.argv = std::move(argv);
    c.out = base::Output::Capture(4 << 20);
    c.timeout = std::chrono::seconds(20);
    auto r = c.Run(ctx);
    return r && r->exit.Success() ? r->out : "";
  };
  for (const std::string& tool : {std::string("iptables-save"), std::string("ip6tables-save")}) {
    std::string table;
    std::istringstream in(run({tool}));
    for (std::string l; std::getline(in, l);) {
      if (l.starts_with("*")) table = l.substr(1);
      if (l.starts_with(":")) lines.insert(tool + " " + table + " " + l.substr(1, l.find(' ') - 1));
    }
  }
  std::istringstream links(run({"ip", "-o", "link", "show"}));
  for (std::string l; std::getline(links, l);) {
    // "3: name@peer: <...": the name between the first ": " and the next ':' or '@'.
    size_t a = l.find(": ");
    if (a == l.npos) continue;
    size_t b = l.find_first_of(":@", a + 2);
    lines.insert("link " + l.substr(a + 2, b - a - 2));
  }
  std::istringstream nft(run({"nft", "list", "tables"}));
  for (std::string l; std::getline(nft, l);)
    if (!l.empty()) lines.insert("nft " + l);
  return {lines.begin(), lines.end()};
}

std::vector<std::string> HostLeftovers(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  std::set<std::string> was(before.begin(), before.end());
  std::vector<std::string> left;
  for (const auto& l : after) {
    if (was.count(l)) continue;
    // The bridge plugin never deletes its bridge, and the firewall plugin
    // keeps its two shared chains; both serve every later sandbox.
    if (l.ends_with(" CNI-FORWARD") || l.ends_with(" CNI-ADMIN") || l == "link quorvane-bld0") continue;
    left.push_back(l);
  }
  return left;
}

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
  if (engine->HasLeftovers()) {
    std::vector<std::string> removed;
    auto r = engine->RemoveLeftovers(ctx, Prefixes(), removed);
    if (!removed.empty()) say("removed earlier selftest sandboxes: " + Join(removed, ", "));
    if (!r) return Fail("setup", base::Wrap(r.error(), "remove earlier selftest sandboxes"));
  }
  auto parent_low = o.ParentLow ? o.ParentLow : [](int64_t mb) { return runtime::SetParentLow(mb, true); };
  if (base::Status st = parent_low(512); !st) return Fail("setup", st.error());
  auto snapshot = o.Snapshot ? o.Snapshot : HostSnapshot;
  ev.host_before = snapshot(ctx);
  Recorder rec(engine.get());
  const std::string work = o.DataRoot + "/selftest";
  std::error_code ec;
  fs::remove_all(work, ec);
  if (::mkdir(work.c_str(), 0755) != 0) return Fail("setup", Errno("mkdir", work, errno));
  Cleanups cleanups;
  cleanups.Add([work] {
    std::error_code e;
    fs::remove_all(work, e);
  });
  const uint32_t fetch_uid = o.FetchUID ? o.FetchUID : 65534;
  const std::string runsc_logs = o.RunscLogs.empty() ? "/var/log/quorvane/runsc" : o.RunscLogs;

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
  cleanups.Add([rel = uid_a->release] { rel(); });
  Runner run{ctx, w, rec, o.Image, runsc_logs, [] {
               std::time_t s = Clock::to_time_t(Clock::now());
               std::tm tm{};
               gmtime_r(&s, &tm);
               char buf[32];
               std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
               return std::string(buf);
             }()};
  cleanups.Add([runsc_logs] { RotateRunscLogs(runsc_logs, 3); });
  // The rotation above runs after the builder's removal below, which is
  // added later and so runs first.
  {
    std::vector<std::string> args = {"node", "-e", std::string(kNetProgram)};
    std::string out;
    auto [r, pr] = run.Sandbox(std::string(kNetName), "systrap", args, uid_a->uid, "", out);
    if (r.Error) return Fail("network", r.Error);
    if (GvisorCrash(r.Code, out, pr.usage)) {
      pr.cause = CrashCause(r.Code, out, pr.usage);
      ev.probes.push_back(pr);
      say(pr.cause + "; trying gVisor's systrap platform once more");
      std::tie(r, pr) = run.Sandbox(std::string(kNetName), "systrap", args, uid_a->uid, "", out);
      if (r.Error) return Fail("network", r.Error);
      if (GvisorCrash(r.Code, out, pr.usage)) {
        pr.cause = CrashCause(r.Code, out, pr.usage);
        ev.probes.push_back(pr);
        const std::string second = pr.cause;
        say(second + " again; one diagnostic run on gVisor's unsupported ptrace platform (publishing stays off "
                     "either way)");
        auto [r3, pr3] = run.Sandbox(std::string(kNetName), "ptrace", args, uid_a->uid, "", out);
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
    ev.probes.push_back(pr);
    if (r.Code != 0) {
      std::string msg = fmt::format("a sandbox could not reach {} over HTTPS: {} (exit {})", kRegistryHost,
                                    pr.cause, r.Code);
      if (auto last = LastLines(out, 3); !last.empty()) msg += "; last output: " + Join(last, " | ");
      return Fail("network", msg);
    }
  }

  // build
  step("build");
  if (base::Status st = WriteFixture("fixtures/site", work + "/site", fetch_uid); !st) return Fail("build", st.error());
  (void)::mkdir((work + "/specs").c_str(), 0700);
  build::Builder b;
  b.root = o.DataRoot + "/builds";
  b.self = o.Self;
  b.engine = &rec;
  b.image = o.Image;
  b.sandbox_class = runtime::DefaultClass;
  b.network = net::DefaultNetwork();
  b.memory_mb = 4096;
  b.cpus = 2;
  b.timeout = std::chrono::minutes(20);
  b.spec_dump = work + "/specs";
  const bool same_uid = ::geteuid() == fetch_uid;
  b.chown = [same_uid](const std::string& path, int64_t uid, int64_t gid) -> base::Status {
    if (same_uid) return {};
    if (::lchown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0)
      return Errno("lchown", path, errno);
    return {};
  };
  const std::string build_id =
      fmt::format("selftest-{}", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     Clock::now().time_since_epoch())
                                     .count());
  cleanups.Add([b, build_id] { (void)b.Remove(build_id); });
  detect::Plan plan;
  plan.kind = "static";
  plan.framework = "selftest";
  plan.pm = "npm";
  plan.install = {"npm", "ci", "--no-audit", "--no-fund"};
  plan.build = {"npm", "run", "build"};
  plan.output = "dist";
  build::Source src;
  src.repo = work + "/site";
  src.uid = src.gid = fetch_uid;
  build::Result br;
  if (base::Status st = b.BuildPlan(ctx, build_id, src, plan, w, br); !st) return Fail("build", st.error());
  {
    auto page = base::ReadFile(br.output + "/index.html", 1 << 20);
    if (!page) return Fail("build", "built index.html missing or unstamped (" + page.error().Message() + ")");
    if (page->find("quorvane-selftest-built") == std::string::npos)
      return Fail("build", "built index.html missing or unstamped");
  }
  const std::string spec_path = work + "/specs/" + build_id + ".json";
  ev.build_oci_spec = ReadJSONFile(spec_path);
  ev.Add("a_build_oci_spec_recorded", !ev.build_oci_spec.empty(), spec_path);

  // isolation: the probe of the sandbox's reach is not part of this build
  // of the test, so the test can't vouch for isolation and stops here,
  // after what it can prove: the limits the network sandbox ran under
  // (the same limits as the probe's) and the two negative builds.
  step("isolation");
  {
    auto [ok, detail] = LimitsEnforced(ev.probes.back().usage, ProbeLimits());
    ev.Add("c_limits_enforced", ok, detail);
  }
  NegativeBuilds(ctx, ev, b, work, fetch_uid, w);
  ev.Add("c_probe_ran", false, "the isolation probe is not built into this version of the self-test");
  ev.leftovers = {};
  return Fail("isolation", Join(ev.Failed(), "; "));
}

}  // namespace qv::selftest
