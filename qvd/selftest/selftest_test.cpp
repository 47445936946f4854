#include "qvd/selftest/selftest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/files.h"
#include "core/errors/errors.h"
#include "qvd/build/source.h"
#include "qvd/publish/publish.h"
#include "qvd/selftest/steps.h"
#include "testing/temp_dir.h"

namespace qv::selftest {
namespace {

// Answers everything with a failure unless told otherwise; notes the calls.
class FakeEngine : public Engine {
 public:
  std::vector<std::string> calls;
  std::vector<std::string> leftovers = {"quorvane-selftest-net"};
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
    calls.push_back("sweep " + std::to_string(p.size()));
    removed = leftovers;
    leftovers.clear();
    return removed;
  }
};

struct Fixture {
  testing::TempDir tmp;
  std::ostringstream term;
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  Options Opts() {
    Options o;
    o.DataRoot = tmp.path();
    o.Root = true;
    o.Out = &term;
    o.engine = engine;
    o.Image = "127.0.0.1:1/library/node:22@sha256:00";
    o.ParentLow = [](int64_t) { return base::Status{}; };
    o.Snapshot = [](const base::Context&) { return std::vector<std::string>{"link lo"}; };
    o.Now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1797268502)); };
    return o;
  }
  nlohmann::json ResultFile() { return nlohmann::json::parse(*base::ReadFile(tmp / "selftest.json", 1 << 20)); }
};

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
  EXPECT_EQ(f.term.str(), "LOG " + log +
                              "\nFAIL setup: run it as root: it sets up sandboxes on qv's containerd\n");
  EXPECT_TRUE(f.engine->calls.empty());
}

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
  EXPECT_EQ(f.engine->calls, (std::vector<std::string>{"sweep 3", "pull 127.0.0.1:1/library/node:22@sha256:00"}));
  auto j = f.ResultFile();
  EXPECT_EQ(j["step"], "pull");
  EXPECT_EQ(j["msg"], "registry: not found");
  EXPECT_FALSE(j.contains("ptrace_diagnostic"));
  const std::string term = f.term.str();
  EXPECT_NE(term.find("\n  | removed earlier selftest sandboxes: quorvane-selftest-net\n  | step pull\nFAIL pull: "
                      "registry: not found\n"),
            std::string::npos)
      << term;
  std::string log = *base::ReadFile(j["log"].get<std::string>(), 1 << 20);
  EXPECT_EQ(log, "removed earlier selftest sandboxes: quorvane-selftest-net\nstep pull\nFAIL pull: registry: not found\n");
  // The work folder went with the test; the evidence stayed.
  EXPECT_FALSE(std::filesystem::exists(f.tmp / "selftest"));
  auto ev = nlohmann::json::parse(*base::ReadFile(j["evidence"].get<std::string>(), 1 << 20));
  EXPECT_EQ(ev["host_before"], nlohmann::json::array({"link lo"}));
}

// The publish gate reads what a run writes: before any run, after a failed
// one, and after a passed one (written the way a passed run writes it).
TEST(Selftest, TheGateReadsTheResultFile) {
  Fixture f;
  publish::GateConfig cfg{std::nullopt, f.tmp / "selftest.json"};
  base::Err e = publish::SandboxGate(cfg);
  ASSERT_TRUE(e);
  EXPECT_NE(publish::Publishing(cfg).reason.find("hasn't finished yet"), std::string::npos);
  Result r;
  ASSERT_FALSE(selftest::Run(base::Context::Background(), f.Opts(), &r));
  e = publish::SandboxGate(cfg);
  ASSERT_TRUE(e);
  EXPECT_NE(publish::Publishing(cfg).reason.find("the sandbox check failed at pull"), std::string::npos)
      << publish::Publishing(cfg).reason;
  const auto* ce = base::As<errors::Error>(e);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->id, "QV-MACHINE-011");
  EXPECT_EQ(ce->evidence.log_lines, std::vector<std::string>{"registry: not found (log " + r.log + ")"});
  r.ok = true;
  r.step.clear();
  r.msg.clear();
  ASSERT_TRUE(base::WriteFileAtomic(cfg.selftest_file, EncodeResult(r), 0644));
  EXPECT_FALSE(publish::SandboxGate(cfg));
  EXPECT_TRUE(publish::Publishing(cfg).on);
}

TEST(Selftest, NoPinnedImageIsAPullFailureNotAPass) {
  Fixture f;
  Options o = f.Opts();
  o.Image.clear();
  f.engine->pull_err = {};
  base::Status st = selftest::Run(base::Context::Background(), o);
  ASSERT_FALSE(st);
  EXPECT_EQ(FailedStep(st.error()), "pull");
  EXPECT_EQ(f.ResultFile()["ok"], false);
}

TEST(Selftest, EngineFailures) {
  struct Case {
    const char* name;
    std::function<void(Options&)> set;
    std::string msg;
  } cases[] = {
      {"no engine", [](Options& o) { o.engine = nullptr; }, "no sandbox engine"},
      {"connect fails",
       [](Options& o) {
         o.engine = nullptr;
         o.Connect = []() -> base::Result<std::shared_ptr<Engine>> { return base::New("dial: refused"); };
       },
       "quorvane-containerd: dial: refused"},
      {"parent reserve", [](Options& o) { o.ParentLow = [](int64_t) { return base::Status(base::New("no cgroup")); }; },
       "no cgroup"},
  };
  for (const auto& c : cases) {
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
  f.tmp.Write("logs", "a file where the folder belongs");
  base::Status st = selftest::Run(base::Context::Background(), f.Opts());
  ASSERT_FALSE(st);
  EXPECT_EQ(FailedStep(st.error()), "setup");
  auto j = f.ResultFile();
  EXPECT_EQ(j["step"], "setup");
  EXPECT_EQ(j["log"], f.tmp / "logs/selftest-20261214T171502Z.log");
  EXPECT_TRUE(f.engine->calls.empty());
}

TEST(Selftest, OneLineAndPrefix) {
  std::string reason = std::string(250, 'a') + "\n" + std::string(250, 'b');
  std::string one = OneLine(reason);
  EXPECT_EQ(one.size(), 400 + std::string("\u2026").size());
  EXPECT_EQ(one.substr(248, 7), "aa | bb");
  EXPECT_TRUE(one.ends_with("b\u2026"));
  EXPECT_EQ(OneLine("short"), "short");

  std::ostringstream out;
  PrefixWriter w(out);
  w.Write("one\ntw");
  w.Write("o\n\nthree");
  EXPECT_EQ(out.str(), "  | one\n  | two\n  | \n  | three");
}

TEST(Selftest, ResultFileShapeAndLenientRead) {
  testing::TempDir tmp;
  auto missing = Read(tmp.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(base::ErrnoOf(missing.error()), ENOENT);

  Result passed;
  passed.ok = true;
  passed.log = "/d/logs/selftest-1.log";
  passed.evidence = "/d/logs/selftest-1.evidence.json";
  passed.time = "2026-12-14T17:15:02.5Z";
  auto j = nlohmann::ordered_json::parse(EncodeResult(passed));
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "log", "evidence", "time"}));

  tmp.Write("selftest.json", R"({"ok": false, "step": "network", "new_key": [1], "ptrace_diagnostic": "passed"})");
  auto r = Read(tmp.path());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->step, "network");
  EXPECT_EQ(r->ptrace_diagnostic, "passed");
}

TEST(Selftest, HostLeftoversLeaveThePluginsSharedState) {
  std::vector<std::string> before = {"iptables-save filter INPUT", "link lo"};
  std::vector<std::string> after = {"iptables-save filter CNI-FORWARD", "iptables-save filter INPUT",
                                    "iptables-save nat CNI-1234abcd", "link lo", "link quorvane-bld0",
                                    "link veth1234"};
  EXPECT_EQ(HostLeftovers(before, after),
            (std::vector<std::string>{"iptables-save nat CNI-1234abcd", "link veth1234"}));
}

TEST(Selftest, FixturesAreLaidOutAndOwned) {
  testing::TempDir tmp;
  ASSERT_TRUE(WriteFixture("fixtures/site", tmp / "site", 0));
  EXPECT_NE(tmp.Read("site/src/index.html").find("{{built}}"), std::string::npos);
  EXPECT_NE(tmp.Read("site/package.json").find("\"build\": \"node build.mjs\""), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(tmp / "site/server.js"));
  if (::geteuid() != 0) GTEST_SKIP() << "ownership needs root";
  ASSERT_TRUE(WriteFixture("fixtures/app", tmp / "app", 65534));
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

// The builder for real, without a sandbox: neither negative build needs
// one, since both must stop before anything would run.
TEST(NegativeBuilds, LinksAreNotFollowedAndTheFetchRunsAsTheRequester) {
  if (::geteuid() != 0) GTEST_SKIP() << "the fetch runs as another user only for root";
  testing::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  build::Builder b;
  b.root = tmp / "builds";
  b.self = QVD_BINARY;
  b.chown = [](const std::string& p, int64_t uid, int64_t gid) -> base::Status {
    if (::lchown(p.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0)
      return base::New("lchown " + p);
    return {};
  };
  std::filesystem::create_directories(tmp / "work");
  Evidence ev;
  std::string log;
  (void)NegativeBuildsForTest(base::Context::Background(), ev, b, tmp / "work", 65534,
                              [&](std::string_view p) { log += p; });
  ASSERT_EQ(ev.checks.size(), 2u);
  EXPECT_EQ(ev.checks[0].name, "f_symlinks_not_followed");
  EXPECT_TRUE(ev.checks[0].ok) << ev.checks[0].detail;
  EXPECT_TRUE(ev.checks[0].detail.starts_with("plan ")) << ev.checks[0].detail;
  EXPECT_EQ(ev.checks[1].name, "f_fetch_runs_as_requester");
  EXPECT_TRUE(ev.checks[1].ok) << ev.checks[1].detail << "\n" << log;
  EXPECT_NE(ev.negative_unreadable.find("getting_files"), std::string::npos) << ev.negative_unreadable;
  // Both builds were removed.
  EXPECT_TRUE(std::filesystem::is_empty(tmp / "builds")) << log;
  std::cout << ev.checks[0].detail << "\n" << ev.checks[1].detail << "\n";
}

}  // namespace
}  // namespace qv::selftest
