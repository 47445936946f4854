// The engine against a real containerd of its own: private config, root,
// state and socket under a temporary folder, started in a network
// namespace of its own and stopped by its process id. Images are packed
// here from the static busybox and imported, or pulled from a registry on
// loopback that the test starts.
#include "qvd/runtime/containerd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "base/random.h"
#include "gtest/gtest.h"
#include "qvd/runtime/harden.h"
#include "qvd/runtime/jobexec.h"
#include "qvd/runtime/private_containerd_test.h"
#include "qvd/registry/testing/local_registry.h"
#include "testing/status.h"

namespace qv::runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using livetest::PrivateContainerd;
using livetest::ReadAll;
using livetest::RunTool;
using livetest::Sha256Hex;
using livetest::WriteAll;

class RuntimeContainerd : public ::testing::Test {
 protected:
  static inline PrivateContainerd cd_;
  static inline std::string dir_, sock_, image_, skip_, jobrun_;
  static inline std::string tag_ = base::RandomHex(3);
  static inline std::unique_ptr<ContainerdEngine> engine_;
  static inline bool runsc_ok_ = false;
  static inline std::vector<std::string> ids_;

  static void SetUpTestSuite() {
    skip_ = PrivateContainerd::Missing({});
    if (!skip_.empty()) return;
    // A network namespace of its own: shims and sandboxes never see the
    // host's interfaces, bridges or tables.
    ASSERT_NO_FATAL_FAILURE(cd_.Start("/tmp/qv-ctd-XXXXXX"));
    dir_ = cd_.dir;
    sock_ = cd_.sock;
    cd_.UseRunc("runsc-root");
    // gVisor as it runs here: systrap, and its own network stack kept on
    // by hiding /proc/sys/net from this runsc's root-namespace test.
    if (::access("/usr/bin/runsc", X_OK) == 0) {
      ASSERT_NO_FATAL_FAILURE(PrivateContainerd::WriteGvisorWrapper(dir_ + "/runsc-wrapper"));
      runsc_ok_ = true;
    }
    ASSERT_NO_FATAL_FAILURE(buildImage());
    // The job runner as the daemon mounts it: a root-owned file only root
    // may write, outside every folder sandboxes write to.
    fs::create_directories(dir_ + "/libexec");
    jobrun_ = dir_ + "/libexec/quorvane-jobrun";
    fs::copy_file(QV_JOBRUN_BIN, jobrun_);
    ::chmod(jobrun_.c_str(), 0755);
  }

  // An OCI layout of one layer (busybox and a few links), imported under
  // the local app-image name that pins its manifest.
  static void buildImage() {
    ASSERT_NO_FATAL_FAILURE(
        cd_.MakeLayer({"sh", "echo", "sleep", "cat", "id", "ls", "ps", "grep", "env", "setsid"}));
    json cfg = {{"architecture", "amd64"},
                {"os", "linux"},
                {"config", {{"Env", {"PATH=/bin", "FROM_IMAGE=1"}}, {"Cmd", {"sh"}}, {"WorkingDir", "/"}}},
                {"rootfs", {{"type", "layers"}, {"diff_ids", {cd_.layer_digest}}}}};
    image_ = importImage("qvtestimg", cfg.dump());
  }

  // The one layer with the configuration cfgText, imported (not unpacked:
  // the engine unpacks it itself on first use) under a local app-image name
  // that pins its manifest; the name.
  static std::string importImage(const std::string& name, const std::string& cfgText) {
    const std::string at = std::string(kLocalImagePrefix) + "/app/" + name + "@";
    return at + cd_.ImportImage(paths.Namespace, at + "DIGEST", cfgText);
  }

  static base::RunResult ctr(std::vector<std::string> args) { return cd_.Ctr(std::move(args)); }

  static void TearDownTestSuite() {
    engine_.reset();
    cd_.Stop(ids_);
    // Leftover overlay mounts would make the removal fail.
    cd_.Remove();
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(cd_.daemon) << "containerd did not start";
    if (!engine_) {
      auto e = ContainerdEngine::Connect(sock_, {dir_ + "/builds"});
      ASSERT_TRUE(IsOk(e)) << ReadAll(dir_ + "/containerd.log");
      engine_ = std::move(*e);
    }
  }

  // Container ids carry a tag of this run: the cgroups are named by them,
  // and runs of this suite in other build trees share the machine's. With
  // one id for all, two gVisor sandboxes met in one pids cgroup, the Go
  // runtime of one found no thread to start ("newosproc") and its container
  // ended with status 2.
  static std::string tagged(const std::string& id) { return id + "-" + tag_; }

  Spec spec(const std::string& name, std::vector<std::string> args) {
    std::string id = tagged(name);
    ids_.push_back(id);
    Spec s;
    s.ID = std::move(id);
    s.Image = image_;
    s.Args = std::move(args);
    s.UID = s.GID = 200123;
    // A gVisor sandbox runs 60 or more host threads of its own, all inside
    // this limit.
    livetest::Sandboxed(s, 64, 0.5, 512);
    return s;
  }

  // What containerd still holds: containers, tasks and snapshots.
  std::string leftovers(const std::string& id) {
    std::string out;
    for (auto args : {std::vector<std::string>{"container", "ls", "-q"}, {"task", "ls", "-q"},
                      {"snapshot", "--snapshotter", "overlayfs", "ls"}}) {
      auto r = ctr(args);
      std::istringstream lines(r.out);
      for (std::string l; std::getline(lines, l);) {
        if (l.find(id) != std::string::npos) out += l + "\n";
      }
    }
    return out;
  }

  struct Output {
    std::mutex mu;
    std::string text;
    Writer writer() {
      return [this](std::string_view b) {
        std::lock_guard l(mu);
        text += b;
      };
    }
  };
};

TEST_F(RuntimeContainerd, ConnectReportsVersionAndRefusesADeadSocket) {
  EXPECT_NE(engine_->Version().find("1.6"), std::string::npos) << engine_->Version();
  std::string dead = dir_ + "/dead.sock";
  auto start = std::chrono::steady_clock::now();
  auto e = ContainerdEngine::Connect(dead, {});
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().Message().starts_with("runtime: " + dead + " doesn't answer: ")) << e.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "a dead socket must fail fast";
}

TEST_F(RuntimeContainerd, RunUnderRuncReturnsTheExitCodeAndOutputAndLeavesNothing) {
  Output out;
  Spec s = spec("quorvane-test-run", {"sh", "-c", "echo out-line; echo err-line >&2; id -u; exit 3"});
  s.Env = {"FROM_SPEC=2"};
  auto r = engine_->Run(base::Context::Background(), s, out.writer());
  EXPECT_EQ(r.Code, 3);
  EXPECT_TRUE(r.Error.IsNil()) << r.Error.Message();
  EXPECT_NE(out.text.find("out-line\n"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("err-line\n"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("200123\n"), std::string::npos) << out.text;
  EXPECT_EQ(leftovers(s.ID), "");
  EXPECT_EQ(engine_->Status(base::Context::Background(), s.ID).value(), State::kMissing);
}

TEST_F(RuntimeContainerd, RunSeesImageEnvironmentAndHardening) {
  Output out;
  Spec s = spec("quorvane-test-env",
                {"sh", "-c",
                 "echo env=$FROM_IMAGE$FROM_SPEC; grep -E '^(CapEff|NoNewPrivs|Seccomp):' /proc/self/status; "
                 "touch /x 2>/dev/null && echo rootrw || echo rootro; cat /etc/resolv.conf; hostname"});
  s.Env = {"FROM_SPEC=2"};
  s.ReadOnlyRoot = true;
  s.DumpSpec = dir_ + "/dump.json";
  auto r = engine_->Run(base::Context::Background(), s, out.writer());
  ASSERT_EQ(r.Code, 0) << r.Error.Message() << out.text;
  EXPECT_NE(out.text.find("env=12\n"), std::string::npos) << out.text;
  EXPECT_TRUE(std::regex_search(out.text, std::regex("CapEff:\\s+0000000000000000"))) << out.text;
  EXPECT_TRUE(std::regex_search(out.text, std::regex("NoNewPrivs:\\s+1"))) << out.text;
  EXPECT_TRUE(std::regex_search(out.text, std::regex("Seccomp:\\s+2"))) << out.text;
  EXPECT_NE(out.text.find("rootro\n"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("nameserver 127.0.0.1\n"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find(s.ID + "\n"), std::string::npos) << out.text;
  json dumped = json::parse(ReadAll(s.DumpSpec));
  EXPECT_EQ(dumped["process"]["noNewPrivileges"], true);
  EXPECT_EQ(dumped["hostname"], s.ID);
}

// The configured egress CA reaches every container read-only and is named
// to Node, though it lies outside the roots a spec may mount from.
TEST_F(RuntimeContainerd, AConfiguredEgressCAIsMountedReadOnlyAndNamedToNode) {
  const std::string ca = dir_ + "/egress-ca.pem", pem = "-----BEGIN CERTIFICATE-----\nqvt\n-----END CERTIFICATE-----\n";
  WriteAll(ca, pem);
  auto e = ContainerdEngine::Connect(sock_, {dir_ + "/builds"});
  ASSERT_TRUE(IsOk(e));
  (*e)->TrustEgressCA(ca);
  Output out;
  Spec s = spec("quorvane-test-ca", {"sh", "-c",
                                     "echo \"$NODE_EXTRA_CA_CERTS\"; cat \"$NODE_EXTRA_CA_CERTS\"; "
                                     "echo x 2>/dev/null >>\"$NODE_EXTRA_CA_CERTS\" && echo writable || echo read-only"});
  auto r = (*e)->Run(base::Context::Background(), s, out.writer());
  ASSERT_EQ(r.Code, 0) << r.Error.Message() << out.text;
  EXPECT_EQ(out.text, std::string(kEgressCAPath) + "\n" + pem + "read-only\n");
  EXPECT_EQ(ReadAll(ca), pem);
}

TEST_F(RuntimeContainerd, CancelledRunKillsAtOnce) {
  Output out;
  Spec s = spec("quorvane-test-cancel", {"sh", "-c", "echo started; trap '' TERM; sleep 60"});
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread t([&, cancel = cancel] {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard l(out.mu);
        if (out.text.find("started") != std::string::npos) break;
      }
      std::this_thread::sleep_for(25ms);
    }
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = engine_->Run(ctx, s, out.writer());
  t.join();
  EXPECT_EQ(r.Code, -1);
  EXPECT_TRUE(base::Is(r.Error, base::ErrCanceled)) << r.Error.Message();
  // Only the bound matters: killed, not waited out (the sleep runs 60 s).
  // Under a full machine the kill itself took 8 s once.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(leftovers(s.ID), "");
}

TEST_F(RuntimeContainerd, MissingLocalImageIsNeverPulled) {
  Spec s = spec("quorvane-test-noimg", {"true"});
  s.Image = std::string(kLocalImagePrefix) + "/app/nosuchimg@sha256:" + std::string(64, '0');
  auto r = engine_->Run(base::Context::Background(), s, {});
  EXPECT_EQ(r.Code, -1);
  EXPECT_TRUE(base::Is(r.Error, ErrImageMissing)) << r.Error.Message();
  EXPECT_EQ(r.Error.Message(), "runtime: the app's image is not on this computer: " + s.Image);
}

TEST_F(RuntimeContainerd, AnImageConfigOfTheWrongShapeIsAnErrorOfEveryEntry) {
  const struct {
    std::string name, config;
  } cases[] = {
      {"cfgtext", R"({"config":"sh","rootfs":{"diff_ids":["<layer>"]}})"},
      {"envnumber", R"({"config":{"Env":7},"rootfs":{"diff_ids":["<layer>"]}})"},
      {"entryobject", R"({"config":{"Entrypoint":{"sh":1}},"rootfs":{"diff_ids":["<layer>"]}})"},
      {"workdirnumber", R"({"config":{"WorkingDir":7},"rootfs":{"diff_ids":["<layer>"]}})"},
      {"diffidnumber", R"({"config":{},"rootfs":{"diff_ids":[7]}})"},
      {"notjson", R"({"config":{)"},
  };
  const auto bg = base::Context::Background();
  for (const auto& c : cases) {
    std::string cfg = c.config;
    if (auto at = cfg.find("<layer>"); at != std::string::npos) cfg.replace(at, 7, cd_.layer_digest);
    const std::string ref = importImage(c.name, cfg);
    const std::string want = "runtime: image " + ref + " config: json: ";

    base::Status pulled = engine_->Pull(bg, ref);
    ASSERT_FALSE(pulled) << c.name;
    EXPECT_TRUE(pulled.error().Message().starts_with(want)) << c.name << ": " << pulled.error().Message();

    Spec s = spec("quorvane-test-cfg-" + c.name, {"true"});
    s.Image = ref;
    ExitResult r = engine_->Run(bg, s, {});
    EXPECT_EQ(r.Code, -1) << c.name;
    EXPECT_TRUE(r.Error.Message().starts_with(want)) << c.name << ": " << r.Error.Message();

    s.LogPath = dir_ + "/cfg-" + c.name + ".log";
    auto started = engine_->Start(bg, s);
    ASSERT_FALSE(started) << c.name;
    EXPECT_TRUE(started.error().Message().starts_with(want)) << c.name << ": " << started.error().Message();
    EXPECT_EQ(leftovers(s.ID), "") << c.name;
  }
}

TEST_F(RuntimeContainerd, StartWritesStampedPrefixedLinesAndStopKillsAfterTheGrace) {
  base::Context bg;
  Spec s = spec("quorvane-test-start", {"sh", "-c", "echo hello; echo oops >&2; exec sleep 60"});
  s.LogPath = dir_ + "/start.log";
  s.LogPrefix = "[w] ";
  s.StopGrace = 1500ms;  // stored as 15/1
  auto noLog = spec("quorvane-test-nolog", {"true"});
  auto bad = engine_->Start(bg, noLog);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "runtime: Start needs a LogPath");

  auto inst = engine_->Start(bg, s);
  ASSERT_TRUE(IsOk(inst));
  EXPECT_EQ(inst->ID, s.ID);
  std::string log;
  for (int i = 0; i < 100; ++i) {
    log = ReadAll(s.LogPath);
    if (log.find("oops") != std::string::npos && log.find("hello") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  std::regex stamped("(^|\n)\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d+)?(Z|[+-]\\d\\d:\\d\\d) \\[w\\] hello\n");
  EXPECT_TRUE(std::regex_search(log, stamped)) << log;
  EXPECT_NE(log.find(" [w] oops\n"), std::string::npos) << log;

  EXPECT_EQ(engine_->Status(bg, s.ID).value(), State::kRunning);
  ASSERT_TRUE(engine_->Pause(bg, s.ID).has_value());
  EXPECT_EQ(engine_->Status(bg, s.ID).value(), State::kPaused);
  ASSERT_TRUE(engine_->Resume(bg, s.ID).has_value());
  EXPECT_EQ(engine_->Status(bg, s.ID).value(), State::kRunning);

  auto info = engine_->Inspect(bg, s.ID);
  ASSERT_TRUE(IsOk(info));
  EXPECT_EQ(info->Runtime, "io.containerd.runc.v2");
  EXPECT_EQ(info->OptionsURL, "containerd.runc.v1.Options");
  EXPECT_EQ(info->BinaryName, paths.RunscWrapper);
  EXPECT_EQ(info->Root, paths.RunscRoot);
  EXPECT_GT(info->TaskPID, 0u);
  auto labels = ctr({"container", "info", s.ID});
  EXPECT_NE(labels.out.find("\"qv.stop\": \"15/1\""), std::string::npos) << labels.out;
  EXPECT_NE(labels.out.find("\"qv.network\": \"qv-test|quorvane-t|10.92.250.0/24\""), std::string::npos);

  // sleep as PID 1 has no handler for SIGTERM and ignores it: only the
  // SIGKILL after the one-second grace ends it.
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(engine_->Stop(bg, s.ID).has_value());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 8s);
  EXPECT_EQ(engine_->Status(bg, s.ID).value(), State::kMissing);
  EXPECT_EQ(leftovers(s.ID), "");
  // A missing id is success.
  EXPECT_TRUE(engine_->Stop(bg, s.ID).has_value());
}

TEST_F(RuntimeContainerd, StartWithoutPrefixOrStampAppendsRawOutput) {
  base::Context bg;
  Spec s = spec("quorvane-test-raw", {"sh", "-c", "echo raw-line; exec sleep 60"});
  s.LogPath = dir_ + "/raw.log";
  WriteAll(s.LogPath, "before\n");
  auto inst = engine_->Start(bg, s);
  ASSERT_TRUE(IsOk(inst));
  std::string log;
  for (int i = 0; i < 100 && log.find("raw-line") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    log = ReadAll(s.LogPath);
  }
  EXPECT_EQ(log, "before\nraw-line\n");
  ASSERT_TRUE(engine_->StopWithGraceCap(bg, s.ID, 1s).has_value());
  EXPECT_EQ(leftovers(s.ID), "");
}

TEST_F(RuntimeContainerd, UnmanagedContainersAreRefusedAndUntaskedOnesAreStopped) {
  base::Context bg;
  // Unpacked by an earlier run or by this one.
  ASSERT_TRUE(engine_->Pull(bg, image_).has_value());
  std::string id = tagged("quorvane-test-foreign");
  ids_.push_back(id);
  auto made = ctr({"container", "create", image_, id});
  ASSERT_TRUE(made.exit.Success()) << made.err;
  EXPECT_EQ(engine_->Status(bg, id).value(), State::kStopped);
  auto st = engine_->Stop(bg, id);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "runtime: " + id + " is not managed by qvd");
  auto p = engine_->Pause(bg, id);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Message(), "runtime: " + id + " is not managed by qvd");
  Exec x;
  x.Args = {"true"};
  ExitResult r = engine_->Exec(bg, id, x);
  EXPECT_EQ(r.Code, -1);
  EXPECT_EQ(r.Error.Message(), "runtime: " + id + " is not managed by qvd");
  EXPECT_EQ(engine_->Status(bg, id).value(), State::kStopped) << "the foreign container was touched";
  auto gonePause = engine_->Pause(bg, "quorvane-test-none");
  ASSERT_FALSE(gonePause.has_value());
  EXPECT_TRUE(base::Is(gonePause.error(), ErrGone)) << gonePause.error().Message();
  ctr({"container", "rm", id});
}

TEST_F(RuntimeContainerd, CreateRunsHostStepsInOrderAndUndoesTheAttachment) {
  std::mutex mu;
  std::vector<std::string> calls;
  auto note = [&](std::string c) {
    std::lock_guard l(mu);
    calls.push_back(std::move(c));
  };
  int egress = 0;
  bool failSecondEgress = true;
  HostSeams seams;
  seams.checkRouteLocalnet = [&](const std::string& proc, const std::vector<std::string>& ifs) -> base::Status {
    std::string c = "route " + proc;
    for (const auto& i : ifs) c += " " + i;
    note(c);
    return base::Ok();
  };
  seams.applyEgress = [&](const base::Context&) -> base::Status {
    note("egress");
    if (failSecondEgress && ++egress == 2) return base::New("egress boom");
    return base::Ok();
  };
  seams.writeResolvConf = [&]() -> base::Status {
    note("resolv");
    return base::Ok();
  };
  seams.attach = [&](const base::Context&, const std::string& id, const Network&) -> base::Result<Attachment> {
    note("attach " + id);
    Attachment a;
    a.ContainerID = id;
    a.IP = "10.92.250.7";
    return a;
  };
  seams.detach = [&](const base::Context&, const Attachment& a) -> base::Status {
    note("detach " + a.ContainerID + " " + a.NetworkLabel);
    if (failSecondEgress) return base::New("detach boom");
    return base::Ok();
  };
  auto e = ContainerdEngine::Connect(sock_, {dir_ + "/builds"}, seams);
  ASSERT_TRUE(IsOk(e));
  auto& engine = **e;

  Spec s = spec("quorvane-test-seams", {"sh", "-c", "exec sleep 60"});
  auto r = engine.Run(base::Context::Background(), s, {});
  EXPECT_EQ(r.Code, -1);
  EXPECT_EQ(r.Error.Message(), "egress boom\ndetach boom");
  const std::string label = "qv-test|quorvane-t|10.92.250.0/24";
  EXPECT_EQ(calls, (std::vector<std::string>{"route /proc all default", "egress", "resolv",
                                             "attach " + s.ID, "route /proc quorvane-t", "egress",
                                             "detach " + s.ID + " " + label}));
  EXPECT_EQ(leftovers(s.ID), "");

  // Started for real: the address comes from the attachment, and the stop
  // rebuilds the attachment from the labels. An unwritable dump of the OCI document does
  // not fail the creation.
  failSecondEgress = false;
  calls.clear();
  s.LogPath = dir_ + "/seams.log";
  s.DumpSpec = dir_ + "/no/such/folder/spec.json";
  auto inst = engine.Start(base::Context::Background(), s);
  ASSERT_TRUE(IsOk(inst));
  EXPECT_EQ(inst->IP, "10.92.250.7");
  ASSERT_TRUE(engine.StopWithGraceCap(base::Context::Background(), s.ID, 1s).has_value());
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "detach " + s.ID + " " + label);
  EXPECT_EQ(leftovers(s.ID), "");
}

TEST_F(RuntimeContainerd, RunUnderGVisor) {
  if (!runsc_ok_) GTEST_SKIP() << "runsc is not installed";
  HostPaths keep = paths;
  paths.RunscWrapper = dir_ + "/runsc-wrapper";
  Output out;
  Spec s = spec("quorvane-test-gvisor", {"sh", "-c", "echo in-gvisor; dmesg 2>/dev/null | head -1; exit 3"});
  auto r = engine_->Run(base::Context::Background(), s, out.writer());
  paths = keep;
  EXPECT_EQ(r.Code, 3) << r.Error.Message() << "\n" << out.text;
  EXPECT_TRUE(r.Error.IsNil()) << r.Error.Message();
  EXPECT_NE(out.text.find("in-gvisor\n"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("gVisor"), std::string::npos) << "not running under gVisor: " << out.text;
  EXPECT_EQ(leftovers(s.ID), "");
}

// An image that is not here comes from a registry through the pull
// settings, is imported into the engine's namespace and runs under gVisor.
TEST_F(RuntimeContainerd, APulledImageRunsUnderGVisor) {
  if (!runsc_ok_) GTEST_SKIP() << "runsc is not installed";
  if (std::string m = registry::testing::LocalRegistry::Missing(); !m.empty()) GTEST_SKIP() << m;
  auto reg = registry::testing::LocalRegistry::Start({});
  ASSERT_TRUE(IsOk(reg));
  auto img = registry::testing::BusyboxImage(
      R"({"architecture":"amd64","os":"linux","config":{"Env":["PATH=/bin","PULLED=yes"],"Cmd":["sh"]}})");
  ASSERT_TRUE(IsOk(img));
  ASSERT_TRUE((*reg)->PushImage("test/pulled", "1", *img));
  std::vector<std::string> asked;
  PullSettings ps;
  ps.dir = dir_ + "/pulls";
  ps.registry.ca_file = (*reg)->CAFile();
  ps.registry.addrs = [&](const Context&, std::string_view host) -> Result<std::vector<std::string>> {
    asked.emplace_back(host);
    return std::vector<std::string>{"127.0.0.1"};
  };
  engine_->SetPulls(ps);
  const std::string name = (*reg)->Host() + "/test/pulled";

  // A tag alone is refused before the registry is asked anything.
  base::Status tagged = engine_->Pull(base::Context::Background(), name + ":1");
  ASSERT_FALSE(tagged.has_value());
  EXPECT_EQ(tagged.error().Message(), "runtime: image \"" + name + ":1\" is not pinned by digest");
  EXPECT_TRUE(asked.empty());

  HostPaths keep = paths;
  paths.RunscWrapper = dir_ + "/runsc-wrapper";
  Output out;
  Spec s = spec("quorvane-test-pulled", {"sh", "-c", "echo pulled=$PULLED; busybox dmesg 2>/dev/null | busybox head -1"});
  s.Image = name + "@" + img->manifest.digest;
  auto r = engine_->Run(base::Context::Background(), s, out.writer());
  paths = keep;
  EXPECT_EQ(r.Code, 0) << r.Error.Message() << "\n" << out.text;
  EXPECT_NE(out.text.find("pulled=yes\n"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("gVisor"), std::string::npos) << "not running under gVisor: " << out.text;
  EXPECT_FALSE(asked.empty());
  EXPECT_EQ(leftovers(s.ID), "");
  // It is in the engine's namespace now, under the name it was pulled by,
  // and the scratch layout is gone.
  EXPECT_NE(ctr({"image", "ls", "-q"}).out.find(s.Image), std::string::npos);
  EXPECT_TRUE(fs::is_empty(ps.dir));
  // Asked again, nothing is fetched.
  asked.clear();
  EXPECT_TRUE(engine_->Pull(base::Context::Background(), s.Image).has_value());
  EXPECT_TRUE(asked.empty());
  engine_->SetPulls({});
}

// Three builds of three apps that need one image not here yet: all three
// get it, from one pull. Before, the pulls ran side by side, wrote the same
// blobs under one ref, and containerd refused all writers but the first.
TEST_F(RuntimeContainerd, StartsThatNeedOneImageAtOnceShareOnePull) {
  if (std::string m = registry::testing::LocalRegistry::Missing(); !m.empty()) GTEST_SKIP() << m;
  auto reg = registry::testing::LocalRegistry::Start({});
  ASSERT_TRUE(IsOk(reg));
  auto img = registry::testing::BusyboxImage(
      R"({"architecture":"amd64","os":"linux","config":{"Env":["PATH=/bin"],"Cmd":["sh"]}})");
  ASSERT_TRUE(IsOk(img));
  ASSERT_TRUE((*reg)->PushImage("test/shared", "1", *img));
  std::mutex mu;
  std::set<std::thread::id> pullers;
  PullSettings ps;
  ps.dir = dir_ + "/pulls";
  ps.registry.ca_file = (*reg)->CAFile();
  ps.registry.addrs = [&](const Context&, std::string_view) -> Result<std::vector<std::string>> {
    {
      std::lock_guard l(mu);
      pullers.insert(std::this_thread::get_id());
    }
    // Long enough for every caller to be past its look for the image.
    std::this_thread::sleep_for(300ms);
    return std::vector<std::string>{"127.0.0.1"};
  };
  engine_->SetPulls(ps);
  const std::string ref = (*reg)->Host() + "/test/shared@" + img->manifest.digest;

  std::vector<base::Status> got(3);
  std::vector<std::thread> starts;
  for (auto& g : got) starts.emplace_back([&] { g = engine_->Pull(base::Context::Background(), ref); });
  for (auto& t : starts) t.join();
  for (const auto& g : got) EXPECT_TRUE(IsOk(g));
  EXPECT_EQ(pullers.size(), 1u);
  EXPECT_NE(ctr({"image", "ls", "-q"}).out.find(ref), std::string::npos);
  EXPECT_TRUE(fs::is_empty(ps.dir));
  engine_->SetPulls({});
}

// Runs e with ctx cancelled once the output shows "ready".
ExitResult execAndCancel(Execer& x, const std::string& id, Exec e, std::string* text) {
  auto mu = std::make_shared<std::mutex>();
  auto buf = std::make_shared<std::string>();
  Writer w = [mu, buf](std::string_view b) {
    std::lock_guard l(*mu);
    *buf += b;
  };
  e.Stdout = w;
  e.Stderr = w;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread t([&, cancel = cancel] {
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard l(*mu);
        if (buf->find("ready") != std::string::npos) break;
      }
      std::this_thread::sleep_for(25ms);
    }
    cancel();
  });
  ExitResult r = x.Exec(ctx, id, e);
  t.join();
  std::lock_guard l(*mu);
  *text = *buf;
  return r;
}

class RuntimeExec : public RuntimeContainerd {
 protected:
  void TearDown() override { paths.RunscWrapper = dir_ + "/runc-wrapper"; }

  // A long-running container with the job runner mounted, run by the
  // given wrapper (plain runc, or runsc). Its init collects the orphans
  // handed to it unless reaps is false.
  std::string startWithRunner(const std::string& id, const std::string& wrapper, bool reaps = true) {
    paths.RunscWrapper = wrapper;
    Spec s = spec(id, {"sh", "-c", reaps ? "while :; do sleep 7777; done" : "exec sleep 7777"});
    s.JobRunner = jobrun_;
    // gVisor's own threads count against the pids limit.
    s.Pids = 512;
    s.MemoryMB = 256;
    s.LogPath = dir_ + "/" + id + ".log";
    auto inst = engine_->Start(base::Context::Background(), s);
    EXPECT_TRUE(IsOk(inst)) << ReadAll(s.LogPath);
    return inst ? inst->ID : "";
  }

  ExitResult exec(const std::string& id, Exec e, std::string* text) {
    Output out;
    if (!e.Stdout) e.Stdout = out.writer();
    if (!e.Stderr) e.Stderr = out.writer();
    ExitResult r = engine_->Exec(base::Context::Background(), id, e);
    *text = out.text;
    return r;
  }

  // Every process in the container, one command line a line.
  std::string processes(const std::string& id) {
    std::string text;
    Exec e;
    e.Args = {"ps", "-o", "args"};
    ExitResult r = exec(id, e, &text);
    EXPECT_EQ(r.Code, 0) << r.Error.Message() << text;
    return text;
  }

  // The cases of the job runner's process tree behind Exec: a cancelled job
  // is ended whole by the runner's -end form in a second exec, a daemon
  // that left the run's session and group included.
  void cancelledJobsLeaveNothing(const std::string& id) {
    const std::vector<std::pair<std::string, std::string>> jobs = {
        {"background child", "sleep 101 & echo ready; sleep 102"},
        {"daemon in its own session", "(setsid sh -c 'sleep 103' &); echo ready; sleep 104"},
        {"ignores SIGTERM", "trap '' TERM; sleep 105 & echo ready; while :; do sleep 1; done"},
    };
    for (const auto& [name, command] : jobs) {
      std::string run = NewRunID();
      std::string text;
      ExitResult r = execAndCancel(*engine_, id, JobExec(command, run, 60s, {}, {}), &text);
      ASSERT_NE(text.find("ready"), std::string::npos) << name << ": the job never started: " << text
                                                       << r.Error.Message();
      EXPECT_EQ(r.Code, -1) << name;
      EXPECT_TRUE(base::Is(r.Error, base::ErrCanceled)) << name << ": " << r.Error.Message();
      EXPECT_EQ(r.Error.Message(), "context canceled") << name << ": the stop did not go cleanly";
      std::string ps = processes(id);
      EXPECT_EQ(ps.find("sleep 10"), std::string::npos) << name << ": left behind:\n" << ps;
      EXPECT_EQ(ps.find("jobrun"), std::string::npos) << name << ": left behind:\n" << ps;
      // And the runner's own check finds nothing of the run.
      Exec end;
      end.Args = {kJobRunnerPath, "-end", run};
      std::string endText;
      ExitResult e = exec(id, end, &endText);
      EXPECT_EQ(e.Code, 0) << name << ": " << endText << e.Error.Message();
    }
  }
};

TEST_F(RuntimeExec, RunsCommandsInARunningContainer) {
  base::Context bg;
  std::string id = startWithRunner("quorvane-test-exec", dir_ + "/runc-wrapper");
  ASSERT_FALSE(id.empty());
  std::string text;

  ExitResult r = exec(id, JobExec("echo out-line; echo err-line >&2; exit 3", NewRunID(), 30s, {}, {}), &text);
  EXPECT_EQ(r.Code, 3) << r.Error.Message();
  EXPECT_TRUE(r.Error.IsNil()) << r.Error.Message();
  EXPECT_NE(text.find("out-line\n"), std::string::npos) << text;
  EXPECT_NE(text.find("err-line\n"), std::string::npos) << text;

  // The code comes only once the output a background child still writes
  // has arrived.
  Exec late;
  late.Args = {"sh", "-c", "(sleep 0.3; echo late-line) & exit 3"};
  r = exec(id, late, &text);
  EXPECT_EQ(r.Code, 3) << r.Error.Message();
  EXPECT_EQ(text, "late-line\n");

  // The container's environment with the given entries merged over it.
  Exec env;
  env.Args = {"/bin/busybox", "env"};
  env.Env = {"PATH=/nowhere", "EXTRA=1", "PATH=/bin"};
  r = exec(id, env, &text);
  EXPECT_EQ(r.Code, 0) << r.Error.Message() << text;
  EXPECT_NE(text.find("FROM_IMAGE=1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("EXTRA=1\nPATH=/bin\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("PATH="), text.rfind("PATH=")) << "PATH twice:\n" << text;

  // An input that ends closes the process's standard input.
  Exec cat;
  cat.Args = {"cat"};
  auto input = std::make_shared<std::string>("line one\nline two\n");
  cat.Stdin = [input](char* buf, size_t len) -> base::Result<size_t> {
    size_t n = std::min(len, input->size());
    std::memcpy(buf, input->data(), n);
    input->erase(0, n);
    return n;
  };
  r = exec(id, cat, &text);
  EXPECT_EQ(r.Code, 0) << r.Error.Message();
  EXPECT_EQ(text, "line one\nline two\n");

  // A tool under the runner gets the caller's input.
  Exec tool;
  tool.Args = {"cat"};
  auto toolInput = std::make_shared<std::string>("to the tool\n");
  tool.Stdin = [toolInput](char* buf, size_t len) -> base::Result<size_t> {
    size_t n = std::min(len, toolInput->size());
    std::memcpy(buf, toolInput->data(), n);
    toolInput->erase(0, n);
    return n;
  };
  r = exec(id, ToolExec(tool), &text);
  EXPECT_EQ(r.Code, 0) << r.Error.Message() << text;
  EXPECT_EQ(text, "to the tool\n");

  // Execs at once in one container keep to their own streams and codes.
  {
    std::vector<std::thread> ts;
    std::vector<ExitResult> rs(4);
    std::vector<std::string> texts(4);
    for (int i = 0; i < 4; ++i) {
      ts.emplace_back([&, i] {
        std::string cmd = "echo job-" + std::to_string(i) + "; exit " + std::to_string(10 + i);
        rs[i] = exec(id, JobExec(cmd, NewRunID(), 30s, {}, {}), &texts[i]);
      });
    }
    for (auto& t : ts) t.join();
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(rs[i].Code, 10 + i) << rs[i].Error.Message();
      EXPECT_EQ(texts[i], "job-" + std::to_string(i) + "\n");
    }
  }

  // The runner is mounted read-only.
  Exec mounts;
  mounts.Args = {"grep", " /.quorvane/jobrun ", "/proc/self/mounts"};
  r = exec(id, mounts, &text);
  EXPECT_EQ(r.Code, 0) << r.Error.Message() << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(" /.quorvane/jobrun \\S+ ro[, ]"))) << text;

  // Without a stop command a cancelled exec kills its process.
  Exec sleeper;
  sleeper.Args = {"sh", "-c", "echo ready; exec sleep 200"};
  r = execAndCancel(*engine_, id, sleeper, &text);
  EXPECT_EQ(r.Code, -1);
  // Anything but a kill would have kept it past the wait after the stop.
  EXPECT_EQ(r.Error.Message(), "context canceled");
  EXPECT_EQ(processes(id).find("sleep 200"), std::string::npos);

  Exec none;
  r = engine_->Exec(bg, id, none);
  EXPECT_EQ(r.Code, -1);
  EXPECT_EQ(r.Error.Message(), "runtime: exec without a command");

  Exec missing;
  missing.Args = {"true"};
  r = engine_->Exec(bg, "quorvane-test-none", missing);
  EXPECT_EQ(r.Code, -1);
  EXPECT_TRUE(base::Is(r.Error, ErrGone)) << r.Error.Message();

  ASSERT_TRUE(engine_->StopWithGraceCap(bg, id, 1s).has_value());
  r = engine_->Exec(bg, id, missing);
  EXPECT_TRUE(base::Is(r.Error, ErrGone)) << "stopped: " << r.Error.Message();
  EXPECT_EQ(leftovers(id), "");
}

TEST_F(RuntimeExec, CancelledJobsLeaveNothingUnderRunc) {
  std::string id = startWithRunner("quorvane-test-jobs", dir_ + "/runc-wrapper");
  ASSERT_FALSE(id.empty());
  cancelledJobsLeaveNothing(id);
  ASSERT_TRUE(engine_->StopWithGraceCap(base::Context::Background(), id, 1s).has_value());
}

TEST_F(RuntimeExec, CancelledJobsLeaveNothingUnderGVisor) {
  if (!runsc_ok_) GTEST_SKIP() << "runsc is not installed";
  std::string id = startWithRunner("quorvane-test-gjobs", dir_ + "/runsc-wrapper");
  ASSERT_FALSE(id.empty());
  std::string text;
  ExitResult r = exec(id, JobExec("dmesg | head -1; exit 3", NewRunID(), 30s, {}, {}), &text);
  EXPECT_EQ(r.Code, 3) << r.Error.Message() << text;
  EXPECT_NE(text.find("gVisor"), std::string::npos) << "not running under gVisor: " << text;
  cancelledJobsLeaveNothing(id);
  ASSERT_TRUE(engine_->StopWithGraceCap(base::Context::Background(), id, 1s).has_value());

  // gVisor refuses the runner the sub-reaper, so what the job leaves goes
  // to the sandbox's init; an init that never collects it keeps its
  // zombie, which must not hold the runner.
  id = startWithRunner("quorvane-test-gnoreap", dir_ + "/runsc-wrapper", false);
  ASSERT_FALSE(id.empty());
  Output out;
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 40s);
  r = engine_->Exec(ctx, id, JobExec("sleep 106 & echo started; exit 4", NewRunID(), 30s, out.writer(), {}));
  cancel();
  EXPECT_EQ(r.Code, 4) << r.Error.Message();
  EXPECT_EQ(out.text, "started\n");
  std::string ps = processes(id);
  EXPECT_EQ(ps.find("sleep 106"), std::string::npos) << ps;
  ASSERT_TRUE(engine_->StopWithGraceCap(base::Context::Background(), id, 1s).has_value());
}

// The host processes whose command line holds every one of words.
std::vector<pid_t> HostProcesses(const std::vector<std::string>& words) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while it is read fails the read (ESRCH), which
    // the stream library throws.
    std::string cmd;
    try {
      std::ifstream f(e.path() / "cmdline");
      cmd.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
      continue;
    }
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (std::all_of(words.begin(), words.end(), [&](const std::string& w) { return cmd.find(w) != std::string::npos; }))
      out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// A container whose task ends while an exec runs in it ends that exec too,
// with an error. gVisor's exec has been seen outliving its stopped
// container, its end never reported, with a restore waiting on it for
// good; here its host side is held stopped to stand for that.
TEST_F(RuntimeExec, AnExecWhoseEndNeverComesEndsWithItsContainersTask) {
  if (!runsc_ok_) GTEST_SKIP() << "runsc is not installed";
  std::string id = startWithRunner("quorvane-test-orphan", dir_ + "/runsc-wrapper");
  ASSERT_FALSE(id.empty());
  Output out;
  std::vector<pid_t> held;
  std::atomic<bool> killed{false};
  std::thread killer([&] {
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard l(out.mu);
        if (out.text.find("ready") != std::string::npos) break;
      }
      std::this_thread::sleep_for(25ms);
    }
    held = HostProcesses({"runsc", " exec ", id});
    for (pid_t p : held) ::kill(p, SIGSTOP);
    killed = ctr({"task", "kill", "-s", "SIGKILL", id}).exit.Success();
  });
  Exec e;
  e.Args = {"sh", "-c", "echo ready; exec sleep 300"};
  e.Stdout = out.writer();
  // Only keeps a failing run from hanging the suite.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 120s);
  auto t0 = std::chrono::steady_clock::now();
  ExitResult r = engine_->Exec(ctx, id, e);
  auto took = std::chrono::steady_clock::now() - t0;
  cancel();
  killer.join();
  for (pid_t p : held) ::kill(p, SIGKILL);
  ASSERT_FALSE(held.empty()) << "no host process of the exec: " << out.text;
  ASSERT_TRUE(killed.load()) << out.text;
  EXPECT_EQ(r.Code, -1);
  EXPECT_FALSE(base::Is(r.Error, base::ErrDeadlineExceeded)) << r.Error.Message();
  // SIGKILL, as the test sent it.
  EXPECT_NE(r.Error.Message().find("ended (exit status 137) while"), std::string::npos) << r.Error.Message();
  // gVisor itself reports the killed task stopped some 15 s later.
  EXPECT_LT(took, 60s);
  (void)engine_->StopWithGraceCap(base::Context::Background(), id, 1s);
}

}  // namespace
}  // namespace qv::runtime
