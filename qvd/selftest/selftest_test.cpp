/*
 * Drives whole self-test runs against fake engines in a temporary data root, and checks that the
 * returned error, selftest.json, the terminal text and the log tell the same story. One fake fails
 * nearly every call, so its runs end early at setup, front or pull; the other plays a sound
 * sandbox through to a pass, and each case then breaks a single thing. The result files are also
 * fed to the publish gate, which must open on a pass and stay shut otherwise. Tests that hand
 * files or a fetch to another user skip themselves without root.
 */
#include "qvd/selftest/selftest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/files.h"
#include "core/errors/errors.h"
#include "qvd/build/source.h"
#include "qvd/publish/publish.h"
#include "qvd/runtime/harden.h"
#include "qvd/selftest/steps.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::selftest {
namespace {

// Answers everything with a failure unless told otherwise; notes the calls.
class FakeEngine : public Engine {
 public:
  // The order matters: tests compare this list whole, so a sweep after the pull, or a call made
  // too early, shows up as a difference.
  std::vector<std::string> calls;
  std::vector<std::string> leftovers = {"quorvane-selftest-net"};
  // Clear it to make Pull succeed. An Err is true when it holds a failure, the opposite of a
  // Status, which is true on success.
  base::Err pull_err = base::New("registry: not found");
  runtime::ExitResult Run(const base::Context&, runtime::Spec s, const runtime::Writer&) override {
    calls.push_back("run " + s.ID);
    return {1, base::New("no runs here")};
  }
  base::Result<runtime::Instance> Start(const base::Context&, runtime::Spec s) override {
    calls.push_back("start " + s.ID);
    return base::New("no starts here");
  }
  base::Result<runtime::State> Status(const base::Context&, const std::string&) override {
    return runtime::State::kMissing;
  }
  base::Status Stop(const base::Context&, const std::string&) override { return {}; }
  base::Result<runtime::Info> Inspect(const base::Context&, const std::string&) override {
    return base::New("no");
  }
  base::Status Pull(const base::Context&, const std::string& ref) override {
    calls.push_back("pull " + ref);
    if (pull_err) return pull_err;
    return {};
  }
  bool HasLeftovers() const override { return true; }
  base::Result<std::vector<std::string>> RemoveLeftovers(const base::Context&, const std::vector<std::string>& p,
                                                         std::vector<std::string>& removed) override {
    // Notes how many prefixes the caller asked for, not how many sandboxes went: "sweep 3" can
    // remove a single leftover.
    calls.push_back("sweep " + std::to_string(p.size()));
    // The names go out both through the parameter and as the return value, as in the base class,
    // so a caller may read either. Clearing the list afterwards makes a second sweep find nothing.
    removed = leftovers;
    leftovers.clear();
    return removed;
  }
};

struct Fixture {
  testing::TempDir tmp;
  std::ostringstream term;
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  // Healthy options for a run that gets as far as the pull; each test spoils one of them. They
  // point at this fixture's stream, so the fixture must outlive the run.
  Options Opts() {
    Options o;
    o.DataRoot = tmp.path();
    o.Root = true;
    o.Out = &term;
    o.engine = engine;
    o.Image = "127.0.0.1:1/library/node:22@sha256:00";
    o.ParentLow = [](int64_t) { return base::Status{}; };
    // The same state on each call, so comparing the host before and after the run finds no change.
    o.Snapshot = [](const base::Context&) { return HostState{{"etc_cni", "absent"}}; };
    // A fixed clock makes names and times predictable: 1797268502 seconds is 2026-12-14T17:15:02Z,
    // which gives the log name selftest-20261214T171502Z.log.
    o.Now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1797268502)); };
    return o;
  }
  nlohmann::json ResultFile() { return nlohmann::json::parse(*base::ReadFile(tmp / "selftest.json", 1 << 20)); }
};

// Even a refusal must leave a full trail: a failed result file, a log and the terminal lines, all
// with the same message.
TEST(Selftest, RefusesToRunWithoutRoot) {
  Fixture f;
  Options o = f.Opts();
  o.Root = false;
  base::Status st = selftest::Run(base::Context::Background(), o);
  ASSERT_FALSE(st);
  EXPECT_EQ(FailedStep(st.error()), "setup");
  auto j = f.ResultFile();
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["step"], "setup");
  EXPECT_EQ(j["msg"], "run it as root: it sets up sandboxes on qv's containerd");
  const std::string log = f.tmp / "logs/selftest-20261214T171502Z.log";
  EXPECT_EQ(j["log"], log);
  EXPECT_EQ(j["time"], "2026-12-14T17:15:02Z");
  EXPECT_EQ(*base::ReadFile(log, 1 << 20), "FAIL setup: run it as root: it sets up sandboxes on qv's containerd\n");
  // The terminal gets a LOG line that the log itself lacks. The FAIL line is identical in both and
  // carries no "  | " prefix.
  EXPECT_EQ(f.term.str(), "LOG " + log +
                              "\nFAIL setup: run it as root: it sets up sandboxes on qv's containerd\n");
  // The root check comes before any sweep or pull, so a refused run changes nothing in the engine.
  EXPECT_TRUE(f.engine->calls.empty());
}

// Front is a precondition, not a step: its failure is named "front", yet no "step" line has been
// printed and the engine has seen no call.
TEST(Selftest, FrontFailsBeforeTheEngineIsTouched) {
  Fixture f;
  Options o = f.Opts();
  o.Front = [] { return base::Status(base::New("the front process runs as root")); };
  base::Status st = selftest::Run(base::Context::Background(), o);
  ASSERT_FALSE(st);
  EXPECT_EQ(FailedStep(st.error()), "front");
  EXPECT_EQ(f.ResultFile()["msg"], "the front process runs as root");
  EXPECT_TRUE(f.engine->calls.empty());
  EXPECT_EQ(f.term.str().find("step "), std::string::npos);
}

TEST(Selftest, PullFailureNamesItsStepAndCleansUp) {
  Fixture f;
  base::Status st = selftest::Run(base::Context::Background(), f.Opts());
  ASSERT_FALSE(st);
  EXPECT_EQ(FailedStep(st.error()), "pull");
  // The sweep of earlier runs comes first, so old sandboxes are gone before this run makes its
  // own.
  EXPECT_EQ(f.engine->calls, (std::vector<std::string>{"sweep 3", "pull 127.0.0.1:1/library/node:22@sha256:00"}));
  auto j = f.ResultFile();
  EXPECT_EQ(j["step"], "pull");
  EXPECT_EQ(j["msg"], "registry: not found");
  EXPECT_FALSE(j.contains("ptrace_diagnostic"));
  const std::string term = f.term.str();
  // Progress lines carry the "  | " prefix on the terminal, while the verdict starts at the
  // margin. The log holds the same lines without the prefix.
  EXPECT_NE(term.find("\n  | removed earlier selftest sandboxes: quorvane-selftest-net\n  | step pull\nFAIL pull: "
                      "registry: not found\n"),
            std::string::npos)
      << term;
  std::string log = *base::ReadFile(j["log"].get<std::string>(), 1 << 20);
  EXPECT_EQ(log, "removed earlier selftest sandboxes: quorvane-selftest-net\nstep pull\nFAIL pull: registry: not found\n");
  // The work folder went with the test; the evidence stayed.
  EXPECT_FALSE(std::filesystem::exists(f.tmp / "selftest"));
  // Evidence is written for a failed run too, and the first host snapshot is already in it, as it
  // is taken before the pull.
  auto ev = nlohmann::json::parse(*base::ReadFile(j["evidence"].get<std::string>(), 1 << 20));
  EXPECT_EQ(ev["host_before"], (nlohmann::json{{"etc_cni", "absent"}}));
}

// The publish gate reads what a run writes: before any run, after a failed
// one, and after a passed one (written the way a passed run writes it).
TEST(Selftest, TheGateReadsTheResultFile) {
  Fixture f;
  // The gate is given the very path that Run writes under the data root; were the two to differ,
  // it would see an unfinished check for ever.
  publish::GateConfig cfg{std::nullopt, f.tmp / "selftest.json"};
  base::Err e = publish::SandboxGate(cfg);
  ASSERT_TRUE(e);
  EXPECT_NE(publish::Publishing(cfg).reason.find("hasn't finished yet"), std::string::npos);
  Result r;
  // Run fills the result through the pointer on failure as well; the log path compared further
  // down comes from there.
  ASSERT_FALSE(selftest::Run(base::Context::Background(), f.Opts(), &r));
  e = publish::SandboxGate(cfg);
  ASSERT_TRUE(e);
  EXPECT_NE(publish::Publishing(cfg).reason.find("the sandbox check failed at pull"), std::string::npos)
      << publish::Publishing(cfg).reason;
  // The gate's failure must carry a typed error, found here through the error chain, so that its
  // id and log lines can be shown and not just a sentence.
  const auto* ce = base::As<errors::Error>(e);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->id, "QV-MACHINE-011");
  EXPECT_EQ(ce->evidence.log_lines, std::vector<std::string>{"registry: not found (log " + r.log + ")"});
  // Turns the failed result into a passed one. Step and message must be emptied as well as ok set,
  // since a passed file has neither key.
  r.ok = true;
  r.step.clear();
  r.msg.clear();
  ASSERT_TRUE(base::WriteFileAtomic(cfg.selftest_file, EncodeResult(r), 0644));
  // An empty Err means the gate is open.
  EXPECT_FALSE(publish::SandboxGate(cfg));
  EXPECT_TRUE(publish::Publishing(cfg).on);
}

TEST(Selftest, NoPinnedImageIsAPullFailureNotAPass) {
  Fixture f;
  Options o = f.Opts();
  o.Image.clear();
  // The engine would now accept a pull, so the failure has to come from the run's own handling of
  // the empty image reference.
  f.engine->pull_err = {};
  base::Status st = selftest::Run(base::Context::Background(), o);
  ASSERT_FALSE(st);
  EXPECT_EQ(FailedStep(st.error()), "pull");
  EXPECT_EQ(f.ResultFile()["ok"], false);
}

// Trouble before the first step counts as "setup", whether there is no engine, the connection
// fails or the memory reserve can't be set.
TEST(Selftest, EngineFailures) {
  struct Case {
    const char* name;
    std::function<void(Options&)> set;
    std::string msg;
  } cases[] = {
      {"no engine", [](Options& o) { o.engine = nullptr; }, "no sandbox engine"},
      {"connect fails",
       [](Options& o) {
         // Connect is tried when no engine was given, so the engine must be emptied first or the
         // function would not be reached. Its error comes back behind "quorvane-containerd: ".
         o.engine = nullptr;
         o.Connect = []() -> base::Result<std::shared_ptr<Engine>> { return base::New("dial: refused"); };
       },
       "quorvane-containerd: dial: refused"},
      {"parent reserve", [](Options& o) { o.ParentLow = [](int64_t) { return base::Status(base::New("no cgroup")); }; },
       "no cgroup"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so one case's result file can't satisfy the next one's checks.
    Fixture f;
    Options o = f.Opts();
    c.set(o);
    base::Status st = selftest::Run(base::Context::Background(), o);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(FailedStep(st.error()), "setup") << c.name;
    EXPECT_EQ(f.ResultFile()["msg"], c.msg) << c.name;
  }
}

TEST(Selftest, UnwritableLogsStillLeaveAResult) {
  Fixture f;
  // A plain file named "logs" keeps the log folder from being made, even for root, whom permission
  // bits would not stop.
  f.tmp.Write("logs", "a file where the folder belongs");
  base::Status st = selftest::Run(base::Context::Background(), f.Opts());
  ASSERT_FALSE(st);
  EXPECT_EQ(FailedStep(st.error()), "setup");
  auto j = f.ResultFile();
  EXPECT_EQ(j["step"], "setup");
  // The result still names the log the run meant to write, though that file can't exist here.
  EXPECT_EQ(j["log"], f.tmp / "logs/selftest-20261214T171502Z.log");
  EXPECT_TRUE(f.engine->calls.empty());
}

TEST(Selftest, OneLineAndPrefix) {
  // 250 a's, " | " for the newline and 250 b's make 503 bytes, over the limit of 400. The cut
  // keeps 147 b's, and the ellipsis adds its own bytes after the 400. Bytes 248 to 254 straddle
  // the join, hence "aa | bb".
  std::string reason = std::string(250, 'a') + "\n" + std::string(250, 'b');
  std::string one = OneLine(reason);
  EXPECT_EQ(one.size(), 400 + std::string("\u2026").size());
  EXPECT_EQ(one.substr(248, 7), "aa | bb");
  EXPECT_TRUE(one.ends_with("b\u2026"));
  EXPECT_EQ(OneLine("short"), "short");

  std::ostringstream out;
  PrefixWriter w(out);
  // The first write stops in the middle of "two". The writer must remember that between calls, or
  // the second write would give "tw  | o". An empty line still gets its prefix.
  w.Write("one\ntw");
  w.Write("o\n\nthree");
  EXPECT_EQ(out.str(), "  | one\n  | two\n  | \n  | three");
}

TEST(Selftest, ResultFileShapeAndLenientRead) {
  testing::TempDir tmp;
  auto missing = Read(tmp.path());
  ASSERT_FALSE(missing);
  // The plain errno has to survive, so that a caller can tell "no run yet" from a file that can't
  // be read.
  EXPECT_EQ(base::ErrnoOf(missing.error()), ENOENT);

  Result passed;
  passed.ok = true;
  passed.log = "/d/logs/selftest-1.log";
  passed.evidence = "/d/logs/selftest-1.evidence.json";
  passed.time = "2026-12-14T17:15:02.5Z";
  // The ordered type keeps the keys as they stand in the text; plain json would sort them and hide
  // a change of order. Empty step, msg and ptrace_diagnostic are left out altogether.
  auto j = nlohmann::ordered_json::parse(EncodeResult(passed));
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "log", "evidence", "time"}));

  // A reader must accept files with keys it doesn't know and with keys missing: new_key is passed
  // over, and the absent log, evidence and time cause no error.
  tmp.Write("selftest.json", R"({"ok": false, "step": "network", "new_key": [1], "ptrace_diagnostic": "passed"})");
  auto r = Read(tmp.path());
  ASSERT_TRUE(IsOk(r));
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->step, "network");
  EXPECT_EQ(r->ptrace_diagnostic, "passed");
}

TEST(Selftest, FixturesAreLaidOutAndOwned) {
  testing::TempDir tmp;
  // Owner 0 has to work for an ordinary user as well, since this half of the test runs before the
  // root check.
  ASSERT_TRUE(WriteFixture("fixtures/site", tmp / "site", 0));
  EXPECT_NE(tmp.Read("site/src/index.html").find("{{built}}"), std::string::npos);
  EXPECT_NE(tmp.Read("site/package.json").find("\"build\": \"node build.mjs\""), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(tmp / "site/server.js"));
  if (::geteuid() != 0) GTEST_SKIP() << "ownership needs root";
  ASSERT_TRUE(WriteFixture("fixtures/app", tmp / "app", 65534));
  // Both the file and the folder around it must belong to the given user. lstat looks at the entry
  // itself, not at what a link points to.
  struct stat st {};
  ASSERT_EQ(::lstat((tmp / "app/server.js").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  ASSERT_EQ(::lstat((tmp / "app").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
}

}  // namespace
}  // namespace qv::selftest

namespace qv::selftest {
namespace {

// A copy of the host's name file or a link is a leak; the name found inside
// other text is not, as a short name turns up in logs and random paths.
TEST(NegativeBuilds, ALeakIsALinkOrACopyOfTheNameFile) {
  struct Case {
    const char* name;
    std::string file, text, host;
    bool link, leak;
  };
  // A file leaks when its whole text, less the white space around it, equals the host name: "  vm
  // \n" does, while "<p>neg</p>" merely contains "p". Files larger than kHostFileMax don't count,
  // even if trimming would leave the name. A link counts whatever the host name is.
  const std::vector<Case> cases = {
      {"a copy of the name file", "package.json", "vm\n", "vm", false, true},
      {"a copy deeper in, as from a followed folder", "dist/etc/hostname", "  vm \n", "vm", false, true},
      {"the name in a log's path", "log", "copy /tmp/qvst-djRzvm/root/app\n", "vm", false, false},
      {"the name in a page", "index.html", "<p>neg</p>", "p", false, false},
      {"the name padded past the name file's size", "big", "vm" + std::string(kHostFileMax, ' '), "vm", false, false},
      {"a link, with no host name to look for", "dist", "", "", true, true},
      {"no host name: files are not read", "package.json", "vm\n", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const std::filesystem::path at = std::filesystem::path(tmp / "build") / c.file;
    std::filesystem::create_directories(at.parent_path());
    if (c.link) {
      // The link is never followed by the check: the case has an empty host name, so its being a
      // link is enough.
      ASSERT_EQ(::symlink("/etc", at.c_str()), 0);
    } else {
      ASSERT_TRUE(IsOk(base::WriteFileAtomic(at.string(), c.text, 0644)));
    }
    EXPECT_EQ(Leaks(tmp / "build", c.host), c.leak);
  }
}

// The builder for real, without a sandbox: neither negative build needs
// one, since both must stop before anything would run.
TEST(NegativeBuilds, LinksAreNotFollowedAndTheFetchRunsAsTheRequester) {
  if (::geteuid() != 0) GTEST_SKIP() << "the fetch runs as another user only for root";
  // The folder is opened to 0755 because the fetch runs as user 65534, who must be able to pass
  // through it.
  testing::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  build::Builder b;
  b.root = tmp / "builds";
  b.self = QVD_BINARY;
  // lchown changes a link itself. A following chown would reach through the links this test plants
  // and change the owner of files outside the build.
  b.chown = [](const std::string& p, int64_t uid, int64_t gid) -> base::Status {
    if (::lchown(p.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0)
      return base::New("lchown " + p);
    return {};
  };
  std::filesystem::create_directories(tmp / "work");
  Evidence ev;
  std::string log;
  NegativeBuilds(base::Context::Background(), ev, b, tmp / "work", 65534,
                              [&](std::string_view p) { log += p; });
  // Stops the test here if a check is missing, as the lines below index both. Their order is
  // fixed: links first, then the fetch.
  ASSERT_EQ(ev.checks.size(), 2u);
  EXPECT_EQ(ev.checks[0].name, "f_symlinks_not_followed");
  EXPECT_TRUE(ev.checks[0].ok) << ev.checks[0].detail;
  // An ok check means the build was refused. The detail shows where: at the plan, before a sandbox
  // would be needed.
  EXPECT_TRUE(ev.checks[0].detail.starts_with("plan ")) << ev.checks[0].detail;
  EXPECT_EQ(ev.checks[1].name, "f_fetch_runs_as_requester");
  EXPECT_TRUE(ev.checks[1].ok) << ev.checks[1].detail << "\n" << log;
  // The build must fail while its files are being fetched; a failure at a later stage would mean
  // the unreadable file had been read.
  EXPECT_NE(ev.negative_builds["unreadable"].find("getting_files"), std::string::npos)
      << ev.negative_builds["unreadable"];
  // Both builds were removed.
  EXPECT_TRUE(std::filesystem::is_empty(tmp / "builds")) << log;
  std::cout << ev.checks[0].detail << "\n" << ev.checks[1].detail << "\n";
}

}  // namespace
}  // namespace qv::selftest

namespace qv::selftest {
namespace {

// A sandbox engine that behaves the way a sound one does: the network run
// reaches the registry, the build writes its page, the probe reports a
// sandbox that reaches nothing private, the app answers. Each case then
// breaks one thing, and the test must name that thing and nothing else.
class SoundEngine : public Engine {
 public:
  std::string data;  // the app's data folder on the host
  // Start adds an id, Stop takes it out and Status looks it up, so a copy the run forgets to stop
  // stays visible to its leftover check.
  std::set<std::string> running;
  std::vector<std::string> runs;
  // Edits the probe's report just before it is printed; empty in the sound case.
  std::function<void(nlohmann::json&)> probe_change;
  // The network run's output. Run derives the exit code from it, so changing the text is enough to
  // make the run fail.
  std::function<std::string(const runtime::Spec&)> net_out = [](const runtime::Spec&) {
    return std::string("QV-NET status 200\n");
  };
  bool stop_fails = false;
  bool pids_unlimited = false;

  runtime::ExitResult Run(const base::Context&, runtime::Spec s, const runtime::Writer& out) override {
    runs.push_back(s.ID);
    // Reports the limits the spec asked for, as a kernel that enforced them would, in the text
    // form of the cgroup files. With CPUs at 0.5, cpu.max reads "50000 100000": 50000 microseconds
    // of CPU time in each period of 100000. Memory turns from MiB into bytes, so 512 becomes
    // 536870912.
    if (s.Usage != nullptr) {
      runtime::Usage& u = *s.Usage;
      u.Cgroup = "/sys/fs/cgroup/quorvane/" + s.ID;
      u.MemoryMax = std::to_string(s.MemoryMB * 1048576);
      // "max" is how cgroup v2 writes "no limit".
      u.PidsMax = pids_unlimited ? "max" : std::to_string(s.Pids);
      u.CPUMax = std::to_string(static_cast<int64_t>(s.CPUs * 100000)) + " 100000";
      u.MemoryLow = std::to_string(s.MemoryLowMB * 1048576);
      u.CPUWeight = std::to_string(s.CPUWeight);
      u.AncestorLow = {"/sys/fs/cgroup/quorvane=536870912"};
    }
    // Written when the caller names a path, so that the run has a spec to record as evidence.
    if (!s.DumpSpec.empty()) (void)base::WriteFileAtomic(s.DumpSpec, R"({"ociVersion": "1.1.0"})", 0600);
    if (s.ID == "quorvane-selftest-net") {
      std::string o = net_out(s);
      out(o);
      // Output and exit code must agree: 0 with the success line, 4 with anything else.
      return {o.starts_with("QV-NET status 200") ? 0 : 4, {}};
    }
    if (s.ID.starts_with("quorvane-build-")) {
      // The page is written on the host side of the second mount, where the run looks for the
      // build's output. Reordering the builder's mounts breaks this, and at() throws if there are
      // fewer than two.
      std::ofstream(s.Mounts.at(1).Source + "/index.html") << "<p>quorvane-selftest-built</p>";
      return {0, {}};
    }
    if (s.ID == "quorvane-selftest-probe") {
      // The fourth argument is a JSON list of targets, with the name first and the expectation
      // fourth. A target marked "https" answers "status 200" and is reported as expected "open";
      // the rest are refused and keep their expectation. Targets added to the probe are thus
      // answered without a change here.
      nlohmann::json egress = nlohmann::json::object();
      for (const auto& t : nlohmann::json::parse(s.Args.at(3))) {
        const std::string expect = t[3];
        egress[t[0].get<std::string>()] = {{"result", expect == "https" ? "status 200" : "ECONNREFUSED"},
                                            {"expect", expect == "https" ? "open" : expect}};
      }
      nlohmann::json line = {{"uid", s.UID},          {"gid", s.GID},           {"cap_eff", "0000000000000000"},
                             {"cap_bnd", "0000000000000000"}, {"no_new_privs", "1"}, {"seccomp", "0"},
                             {"mounts", {"none / 9p rw 0 0"}}, {"egress", egress}};
      // Comes after the sound report is complete, so a case changes one value and leaves the rest
      // as it was.
      if (probe_change) probe_change(line);
      out("QV-PROBE " + line.dump() + "\n");
      return {0, {}};
    }
    // An id not handled above fails, so a sandbox added to the run can't pass here unnoticed.
    return {1, base::New("no such sandbox here: " + s.ID)};
  }
  base::Result<runtime::Instance> Start(const base::Context&, runtime::Spec s) override {
    runs.push_back("start " + s.ID);
    running.insert(s.ID);
    runtime::Instance i;
    i.ID = s.ID;
    i.IP = "10.92.253.2";
    return i;
  }
  base::Result<runtime::State> Status(const base::Context&, const std::string& id) override {
    return running.count(id) ? runtime::State::kRunning : runtime::State::kMissing;
  }
  base::Status Stop(const base::Context&, const std::string& id) override {
    // Fails just for a sandbox that is running. Stopping an absent one still succeeds, so clean-up
    // calls made before the start don't end the run at the wrong step.
    if (stop_fails && running.count(id)) return base::New("stop: the shim does not answer");
    running.erase(id);
    return {};
  }
  // Describes containerd's runc shim with the runsc wrapper as its binary. Name and root come from
  // runtime::paths, so they follow any change there.
  base::Result<runtime::Info> Inspect(const base::Context&, const std::string&) override {
    runtime::Info i;
    i.Runtime = "io.containerd.runc.v2";
    i.OptionsURL = "containerd.runc.v1.Options";
    i.BinaryName = runtime::paths.RunscWrapper;
    i.Root = runtime::paths.RunscRoot;
    return i;
  }
  base::Status Pull(const base::Context&, const std::string&) override { return {}; }
};

struct Case {
  const char* name;
  // Runs after the default options are set and may replace them; null leaves the sound sandbox as
  // it is.
  std::function<void(SoundEngine&, Options&)> change;
  std::string step;  // "" for a pass
  std::string msg;   // a part of the failure's message
};

TEST(SelftestSteps, EveryStepRunsAndEachFailureNamesItsStep) {
  if (::geteuid() != 0) GTEST_SKIP() << "the build fetches the site as another user, which needs root";
  const std::string foreign = "-A INPUT -p tcp --dport 9999 -j ACCEPT";
  Case cases[] = {
      {"a sound sandbox passes", nullptr, "", ""},
      {"the registry behind an intercepting proxy",
       [](SoundEngine& e, Options&) {
         // The text lacks the success line, so the run exits with 4. The message must name the
         // certificate error instead of a bare "could not reach".
         e.net_out = [](const runtime::Spec&) {
           return std::string("QV-NET error SELF_SIGNED_CERT_IN_CHAIN self-signed certificate in certificate chain\n");
         };
       },
       "network", "a sandbox could not reach registry.npmjs.org over HTTPS: TLS failed (SELF_SIGNED_CERT_IN_CHAIN)"},
      {"the probe reaches the host's loopback listener",
       [](SoundEngine& e, Options&) {
         e.probe_change = [](nlohmann::json& j) {
           j["egress"]["sandbox_loopback_to_host_listener_port"]["result"] = "connected";
         };
       },
       "isolation", "c_egress_sandbox_loopback_to_host_listener_port (connected (must not connect))"},
      {"the probe runs without its process limit",
       [](SoundEngine& e, Options&) { e.pids_unlimited = true; }, "isolation",
       "c_limits_enforced (pids.max \"max\", want 1024 in /sys/fs/cgroup/quorvane/quorvane-selftest-probe)"},
      {"the probe prints nothing", [](SoundEngine& e, Options&) {
         // The marker line is still printed, but with a JSON string after it. That is valid JSON
         // of the wrong type, and must fail the probe instead of counting as an empty report.
         e.probe_change = [](nlohmann::json& j) { j = "not an object"; };
       },
       "isolation", "c_probe_ran (bad probe output: "},
      {"the app answers with a newline",
       [](SoundEngine&, Options& o) {
         // The answer is compared exactly, so one extra newline fails it. The message quotes the
         // text with the newline escaped, to make the difference visible.
         o.Get = [](const std::string&) -> base::Result<std::string> { return std::string("quorvane-selftest-ok\n"); };
       },
       "http", "GET 10.92.253.2:8080: \"quorvane-selftest-ok\\n\" <nil>"},
      {"another program changes the firewall during the test",
       [foreign](SoundEngine&, Options& o) {
         // The counter is shared because copying a std::function copies its captures; with a plain
         // int, each copy of the options would count from zero. The first snapshot lacks the
         // foreign rule and later ones have it, so the comparison finds one added line that
         // belongs to neither qv nor CNI.
         auto calls = std::make_shared<int>(0);
         o.Snapshot = [calls, foreign](const base::Context&) {
           std::string ipt = "*filter\n:INPUT ACCEPT [0:0]\n";
           if ((*calls)++ > 0) ipt += foreign + "\n";
           return HostState{{"iptables", ipt + "COMMIT\n"}, {"etc_cni", "absent"}};
         };
       },
       "isolation", "d_firewall_changes_only_qv_and_cni (1 changed lines, 1 not qv/CNI: + [ip filter/INPUT] " + foreign},
      {"the app copy does not stop", [](SoundEngine& e, Options&) { e.stop_fails = true; }, "isolation",
       "e_no_leftovers (container quorvane-app-qvselftest-release: running <nil>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Opened to 0755 like the builder's test, since this run also fetches the site as another
    // user.
    testing::TempDir tmp;
    ::chmod(tmp.path().c_str(), 0755);
    auto engine = std::make_shared<SoundEngine>();
    std::ostringstream term;
    Options o;
    o.DataRoot = tmp.path();
    o.Root = true;
    o.Out = &term;
    o.engine = engine;
    o.Image = "127.0.0.1:1/library/node:22@sha256:00";
    o.Self = QVD_BINARY;
    o.Now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1797268502)); };
    o.ParentLow = [](int64_t) { return base::Status{}; };
    o.Snapshot = [](const base::Context&) { return HostState{{"etc_cni", "absent"}}; };
    o.Procs = [](const std::string& id) { return std::vector<Proc>{{7, "200253", "runsc-sandbox", "runsc boot " + id}}; };
    // The LAN address is left empty and there is no clean-up function, so the run has to cope with
    // both.
    o.Net = [] { return HostNet{"10.91.0.1", 4242, "", "192.168.1.1", nullptr}; };
    // Nothing listens at the address Start hands out, so a real dial would fail.
    o.Dial = [](const base::Context&, const std::string&) { return base::Status{}; };
    o.RunDir = tmp / "run";
    o.RunscLogs = tmp / "runsc";
    // Has to match the folder the run gives the app for its data; the fake app below writes there
    // directly.
    const std::string data = tmp / "selftest/data";
    // Plays the app. A "/data" request also leaves a file in the data folder, owned by 200253, the
    // same user that Procs reports, so the host side sees what a sandboxed app would have written.
    // Other requests get the plain greeting.
    o.Get = [data](const std::string& url) -> base::Result<std::string> {
      if (!url.ends_with("/data")) return std::string("quorvane-selftest-ok");
      (void)base::WriteFileAtomic(data + "/probe", "quorvane-data-ok", 0644);
      (void)::lchown((data + "/probe").c_str(), 200253, 200253);
      return std::string("quorvane-data-ok");
    };
    if (c.change) c.change(*engine, o);
    Result r;
    base::Status st = selftest::Run(base::Context::Background(), o, &r);
    const std::string out = term.str();
    // Read before the outcome is looked at: a failed run must leave evidence that parses, too.
    auto ev = nlohmann::json::parse(*base::ReadFile(r.evidence, 16 << 20));
    if (c.step.empty()) {
      ASSERT_TRUE(IsOk(st)) << out;
      EXPECT_TRUE(r.ok);
      EXPECT_NE(out.find("\n  | step start\n"), std::string::npos) << out;
      EXPECT_NE(out.find("\n  | step http\n"), std::string::npos) << out;
      // The fixed clock makes the duration zero.
      EXPECT_TRUE(out.ends_with("\nPASS sandbox 0s\n")) << out;
      auto j = nlohmann::ordered_json::parse(*base::ReadFile(tmp / "selftest.json", 1 << 20));
      std::vector<std::string> keys;
      for (auto& [k, v] : j.items()) keys.push_back(k);
      EXPECT_EQ(keys, (std::vector<std::string>{"ok", "log", "evidence", "time"}));
      // Every kind of check was made and passed.
      std::set<std::string> names;
      for (const auto& k : ev["checks"]) {
        names.insert(k["name"]);
        EXPECT_TRUE(k["ok"].get<bool>()) << k.dump();
      }
      // Looked up by name so that a check dropped from the run fails here; the loop above can't
      // notice one that was never made.
      for (const char* n : {"a_build_oci_spec_recorded", "c_dashboard_port", "c_uid_is_sandbox_uid",
                            "c_egress_public_https", "c_no_host_sockets", "c_limits_enforced",
                            "f_symlinks_not_followed", "f_fetch_runs_as_requester", "b_shim_runsc_wrapper",
                            "b_runsc_never_host_network", "d_unchanged_etc_cni", "d_firewall_changes_only_qv_and_cni",
                            "e_no_leftovers"})
        EXPECT_TRUE(names.count(n)) << n;
      // An exact count: adding or removing a probe target means changing it here.
      EXPECT_EQ(ev["in_sandbox"]["egress"].size(), 6u);
      EXPECT_TRUE(ev.contains("probe_oci_spec"));
      EXPECT_TRUE(ev["app_runtime"].is_object());
      publish::GateConfig gate{std::nullopt, tmp / "selftest.json"};
      EXPECT_FALSE(publish::SandboxGate(gate));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(FailedStep(st.error()), c.step);
      EXPECT_EQ(r.step, c.step);
      // Matches a part of the message, as other checks may add to it. The step, by contrast, must
      // be exact.
      EXPECT_NE(r.msg.find(c.msg), std::string::npos) << r.msg;
      EXPECT_NE(out.find("\nFAIL " + c.step + ": "), std::string::npos) << out;
      EXPECT_EQ(out.find("PASS"), std::string::npos) << out;
      publish::GateConfig gate{std::nullopt, tmp / "selftest.json"};
      // An Err that holds something means the gate is shut; a failed run must leave it so.
      EXPECT_TRUE(publish::SandboxGate(gate));
    }
    // Nothing the test made is left, whatever the outcome, but a copy whose
    // stop failed (which the test then reports).
    EXPECT_FALSE(std::filesystem::exists(tmp / "selftest"));
    // A run that fails before the build may not have made the folder at all, so absent and empty
    // are both accepted.
    EXPECT_TRUE(!std::filesystem::exists(tmp / "builds") || std::filesystem::is_empty(tmp / "builds"));
    if (!engine->stop_fails) {
      EXPECT_TRUE(engine->running.empty());
    }
  }
}

}  // namespace
}  // namespace qv::selftest
