// Image builds with buildah for real: a busybox base served by a
// docker-registry on loopback, RUN steps under gVisor through the build
// wrapper, the image read into the build namespace of a containerd of the
// test's own. A failing step and a build past its time limit end as the
// failures the owner is told about, and no build leaves its work folder,
// a working container or a sandbox behind.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/process.h"
#include "base/random.h"
#include "qvd/build/base_image.h"
#include "qvd/build/buildah.h"
#include "qvd/build/builder.h"
#include "qvd/build/source.h"
#include "qvd/registry/testing/local_registry.h"
#include "qvd/runtime/private_containerd_test.h"
#include "qvd/storage/mounts.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::build {
namespace {

namespace fs = std::filesystem;
using registry::testing::LocalRegistry;
using runtime::livetest::PrivateContainerd;

class BuildahLive : public ::testing::Test {
 protected:
  static inline PrivateContainerd cd_;
  static inline std::unique_ptr<LocalRegistry> reg_;
  static inline std::unique_ptr<runtime::ContainerdEngine> engine_;
  static inline std::string skip_;

  static void SetUpTestSuite() {
    skip_ = PrivateContainerd::Missing({"/usr/bin/runsc", "/usr/bin/buildah"});
    if (skip_.empty()) skip_ = LocalRegistry::Missing();
    if (!skip_.empty()) return;
    auto r = LocalRegistry::Start({});
    ASSERT_TRUE(IsOk(r));
    reg_ = std::move(*r);
    auto img = registry::testing::BusyboxImage(
        R"({"architecture":"amd64","os":"linux","config":{"Env":["PATH=/bin"],"Cmd":["sh"]},)"
        R"("history":[{"created_by":"busybox"}]})");
    ASSERT_TRUE(img.has_value());
    ASSERT_TRUE(reg_->PushImage("library/node", "22", *img));
    ASSERT_NO_FATAL_FAILURE(cd_.Start("/tmp/qv-bah-XXXXXX"));
    auto e = runtime::ContainerdEngine::Connect(cd_.sock, {cd_.dir});
    ASSERT_TRUE(IsOk(e));
    engine_ = std::move(*e);
  }
  static void TearDownTestSuite() {
    engine_.reset();
    if (!cd_.dir.empty()) {
      // The sandboxes' background deletes finish before their state goes.
      ::sleep(1);
      cd_.Stop({});
      cd_.Remove();
    }
    reg_.reset();
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(engine_);
    const std::string run = cd_.dir + "/buildah";
    ASSERT_TRUE(base::MkdirAll(run, 0700));
    ASSERT_TRUE(base::WriteFileAtomic(run + "/wrapper", BuildWrapperScript("/usr/bin/runsc", run + "/runsc", "systrap"),
                                      0700));
    ASSERT_TRUE(base::WriteFileAtomic(run + "/wrapper-net",
                                      BuildWrapperScript("/usr/bin/runsc", run + "/runsc", "systrap", true), 0700));
    solver_ = std::make_shared<BuildahSolver>(Config());
  }

  // With network, RUN steps run under the wrapper that gives them the
  // build's network.
  static BuildahConfig Config(bool network = false) {
    const std::string run = cd_.dir + "/buildah";
    BuildahConfig c;
    c.storage = cd_.dir + "/buildah-storage";
    c.runroot = run + "/state";
    c.runtime = run + (network ? "/wrapper-net" : "/wrapper");
    c.import = [](const base::Context& ctx, const std::string& dir, const std::string& name) {
      return engine_->ImportDir(ctx, std::string(runtime::kBuildkitNamespace), dir, name);
    };
    c.held = [](const base::Context& ctx, const std::string& digest) { return engine_->BlobSize(ctx, digest); };
    return c;
  }

  Builder MakeBuilder() {
    Builder b;
    b.root = cd_.dir + "/builds";
    b.mirror = reg_->Host();
    b.git_net.ca_file = reg_->CAFile();
    b.journal = [this](std::string_view s) { journal_ += s; };
    auto s = solver_;
    b.buildkit = [s](const base::Context&) -> base::Result<SolverLease> { return SolverLease{s, [] {}}; };
    return b;
  }

  base::Result<ImageResult> Build(const std::string& id, const std::string& dockerfile,
                                  std::chrono::seconds limit = std::chrono::seconds(0)) {
    dir_.Write(id + "/Dockerfile", "FROM " + reg_->Host() + "/library/node:22\n" + dockerfile);
    dir_.Write(id + "/hello.txt", "hello\n");
    Builder b = MakeBuilder();
    b.image_timeout = limit;
    ImageBuild in;
    in.id = id;
    in.context = dir_ / id;
    in.project = "abcdefgh";
    in.steps = [this](const BuildStep& s) { steps_.push_back(s); };
    out_.clear();
    steps_.clear();
    return b.BuildImage(base::Context::Background(), in, [this](std::string_view s) { out_ += s; });
  }

  // What the build left: its work folder, buildah's working containers
  // and gVisor sandboxes.
  void NothingLeft(const std::string& id) {
    EXPECT_FALSE(fs::exists(cd_.dir + "/builds/" + id));
    auto ctrs = runtime::livetest::RunTool({"/usr/bin/buildah", "--root", cd_.dir + "/buildah-storage", "--runroot",
                                            cd_.dir + "/buildah/state", "--storage-driver", Driver(), "containers", "-q"});
    EXPECT_EQ(ctrs.out, "") << ctrs.err;
    auto mounts = storage::MountPointsUnder(cd_.dir + "/buildah-storage");
    ASSERT_TRUE(IsOk(mounts));
    EXPECT_EQ(*mounts, std::vector<std::string>{});
  }

  // The driver the solver picks here, by the same probe.
  static std::string Driver() {
    static const std::string d = ProbeOverlay(cd_.dir + "/probe") ? "overlay" : "vfs";
    return d;
  }

  qv::testing::TempDir dir_{"qv-buildah"};
  std::shared_ptr<BuildahSolver> solver_;
  std::string journal_, out_;
  std::vector<BuildStep> steps_;
};

TEST_F(BuildahLive, BuildsInGVisorIntoTheBuildNamespace) {
  auto got = Build("img-live",
                   "RUN /bin/busybox uname -r; /bin/busybox cut -s -d: -f1 /proc/net/dev | /bin/busybox tr -d ' '\nCOPY hello.txt /hello.txt\n"
                   "CMD [\"cat\", \"/hello.txt\"]\n");
  ASSERT_TRUE(IsOk(got)) << journal_ << out_;
  EXPECT_TRUE(registry::DigestOK(got->digest)) << got->digest;
  // RUN ran in gVisor (its kernel's version) with only a loopback device
  // (newer runsc shows no /sys/class/net without a network stack: the
  // kernel's own list of devices tells).
  EXPECT_NE(out_.find("qv-step: building\n[2/4] RUN /bin/busybox uname -r; /bin/busybox cut -s -d: -f1 /proc/net/dev | /bin/busybox tr -d ' '\n4.4.0\nlo\n"
                      "[3/4] COPY hello.txt /hello.txt\n"),
            std::string::npos)
      << out_;
  // buildah's own lines tell each step once, then the writing of the image.
  ASSERT_EQ(steps_.size(), 5u);
  EXPECT_EQ(steps_[0].n, 1);
  EXPECT_EQ(steps_[0].of, 4);
  EXPECT_TRUE(steps_[0].instruction.starts_with("FROM ")) << steps_[0].instruction;
  EXPECT_EQ(steps_[1], (BuildStep{2, 4, "", "RUN /bin/busybox uname -r; /bin/busybox cut -s -d: -f1 /proc/net/dev | /bin/busybox tr -d ' '"}));
  EXPECT_EQ(steps_[2], (BuildStep{3, 4, "", "COPY hello.txt /hello.txt"}));
  EXPECT_EQ(steps_[3], (BuildStep{4, 4, "", "CMD [\"cat\", \"/hello.txt\"]"}));
  EXPECT_EQ(steps_[4], BuildStep{});
  auto names = engine_->ListImages(base::Context::Background(), std::string(runtime::kBuildkitNamespace),
                                   "quorvane.local/build/");
  ASSERT_TRUE(IsOk(names));
  EXPECT_EQ(*names, std::vector<std::string>{"quorvane.local/build/img-live"});
  NothingLeft("img-live");
}

// What a RUN step writes to its root is the step's result: the next step
// starts from it (runsc keeps a sandbox's root writes to itself unless told
// not to).
TEST_F(BuildahLive, ARunStepsWritesReachTheNextStep) {
  auto got = Build("img-writes", "RUN /bin/busybox mkdir /made && /bin/busybox printf 'kept\\n' >/made/file\n"
                                 "RUN /bin/busybox cat /made/file\n");
  ASSERT_TRUE(IsOk(got)) << journal_ << out_;
  EXPECT_NE(out_.find("RUN /bin/busybox cat /made/file\nkept\n"), std::string::npos) << out_;
  NothingLeft("img-writes");
}

TEST_F(BuildahLive, AnAppsNextBuildReusesTheStepsBeforeTheChangedOne) {
  const std::string steps = "RUN /bin/busybox printf 'made%s\\n' -here\nCOPY hello.txt /hello.txt\n";
  auto first = Build("img-cache-1", steps + "ENV QVT_CHANGE=1\n");
  ASSERT_TRUE(IsOk(first)) << journal_ << out_;
  ASSERT_NE(out_.find("\nmade-here\n"), std::string::npos) << out_;
  journal_.clear();
  auto second = Build("img-cache-2", steps + "ENV QVT_CHANGE=2\n");
  ASSERT_TRUE(IsOk(second)) << journal_ << out_;
  EXPECT_NE(first->digest, second->digest);
  // The RUN and COPY steps come from the cache (the RUN's output is not
  // seen again); the changed ENV and what follows are made anew.
  const std::string told = journal_ + out_;
  size_t hits = 0;
  for (size_t at = 0; (at = told.find("Using cache", at)) != std::string::npos; ++at) ++hits;
  EXPECT_EQ(hits, 2u) << told;
  EXPECT_EQ(out_.find("made-here"), std::string::npos) << out_;
  auto names = runtime::livetest::RunTool({"/usr/bin/buildah", "--root", cd_.dir + "/buildah-storage", "--runroot",
                                           cd_.dir + "/buildah/state", "--storage-driver", Driver(), "images",
                                           "--format", "{{.Name}}:{{.Tag}}"});
  EXPECT_NE(names.out.find("quorvane.local/cache/abcdefgh:last"), std::string::npos) << names.out;
  EXPECT_EQ(names.out.find("quorvane.local/build/"), std::string::npos) << names.out;
  NothingLeft("img-cache-2");
}

TEST_F(BuildahLive, ARebuildWritesOutOnlyTheLayersTheEngineLacks) {
  // What each import found in its folder: the manifest's layers, and those
  // whose files hold data (a layer not written out is a sparse stand-in).
  std::vector<std::string> layers, written;
  BuildahConfig c = Config();
  c.import = [&](const base::Context& ctx, const std::string& dir, const std::string& name) {
    layers.clear();
    written.clear();
    auto text = base::ReadFile(dir + "/manifest.json", 1 << 20);
    EXPECT_TRUE(IsOk(text));
    if (text) {
      const auto doc = nlohmann::json::parse(*text);
      for (const auto& l : doc["layers"]) {
        const std::string d = l["digest"].get<std::string>();
        layers.push_back(d);
        struct stat st {};
        if (::stat((dir + "/" + d.substr(7)).c_str(), &st) == 0 && st.st_blocks > 0) written.push_back(d);
      }
    }
    return engine_->ImportDir(ctx, std::string(runtime::kBuildkitNamespace), dir, name);
  };
  solver_ = std::make_shared<BuildahSolver>(std::move(c));
  auto first = Build("img-out-1", "COPY hello.txt /hello.txt\n");
  ASSERT_TRUE(IsOk(first)) << journal_ << out_;
  ASSERT_EQ(layers.size(), 2u) << journal_;
  // The next build adds one layer: the base's and the cached COPY's are in
  // the engine, and only the new one is written out and read in.
  auto second = Build("img-out-2", "COPY hello.txt /hello.txt\nCOPY hello.txt /again.txt\n");
  ASSERT_TRUE(IsOk(second)) << journal_ << out_;
  ASSERT_EQ(layers.size(), 3u);
  EXPECT_EQ(written, std::vector<std::string>{layers[2]});
  // The imported image is whole: the engine holds every layer it names.
  for (const std::string& l : layers) EXPECT_GT(engine_->BlobSize(base::Context::Background(), l), 0) << l;
  NothingLeft("img-out-2");
}

TEST_F(BuildahLive, AFailedStepAndATimeoutAreToldApart) {
  auto failed = Build("img-bad", "RUN echo the lockfile is gone >&2; exit 3\n");
  ASSERT_FALSE(failed.has_value());
  const auto* ie = base::As<ImageError>(failed.error());
  ASSERT_NE(ie, nullptr) << failed.error().Message();
  EXPECT_EQ(ie->failure, "step_failed");
  EXPECT_EQ(ie->step, "RUN echo the lockfile is gone >&2; exit 3");
  EXPECT_NE(ie->tail.find("the lockfile is gone"), std::string::npos) << ie->tail;
  NothingLeft("img-bad");

  auto slow = Build("img-slow", "RUN /bin/busybox sleep 60\n", std::chrono::seconds(8));
  ASSERT_FALSE(slow.has_value());
  ie = base::As<ImageError>(slow.error());
  ASSERT_NE(ie, nullptr) << slow.error().Message();
  EXPECT_EQ(ie->failure, "timeout");
  NothingLeft("img-slow");
}

// A build given a network: its RUN steps are in that namespace, with the
// resolvers it names, and reach what is on it; the namespace is given back
// once the build is over, failed or not. The test's two namespaces, joined
// by a veth pair: the build's, and one where a web server answers.
TEST_F(BuildahLive, RunStepsJoinTheNetworkTheBuildIsGiven) {
  const std::string nets = dir_.path() + "/netns";
  fs::create_directories(nets);
  const std::string build_ns = nets + "/build", web_ns = nets + "/web";
  auto run = [](std::vector<std::string> argv) {
    auto r = runtime::livetest::RunTool(std::move(argv));
    EXPECT_TRUE(r.exit.Success()) << r.out << r.err;
    return r.exit.Success();
  };
  struct Unmount {
    std::vector<std::string> files;
    ~Unmount() {
      for (const auto& f : files) (void)runtime::livetest::RunTool({"umount", f});
    }
  } unmount;
  for (const std::string& f : {build_ns, web_ns}) {
    std::ofstream{f};
    ASSERT_TRUE(run({"unshare", "--net=" + f, "true"}));
    unmount.files.push_back(f);
  }
  const std::string site = dir_.path() + "/site";
  fs::create_directories(site);
  std::ofstream(site + "/greeting.txt") << "hello over the build network\n";
  base::Command web;
  web.argv = {"nsenter", "--net=" + web_ns, "python3", "-m", "http.server", "--bind", "10.199.77.1",
              "--directory", site, "8099"};
  web.inherit_env = true;
  web.out = base::Output::Null();
  web.err = base::Output::Null();
  ASSERT_TRUE(run({"nsenter", "--net=" + build_ns, "ip", "link", "add", "qvt-b", "type", "veth", "peer", "name",
                   "qvt-w"}));
  auto server = web.Start(base::Context::Background());
  ASSERT_TRUE(IsOk(server));
  struct Stop {
    base::Process* p;
    ~Stop() {
      (void)p->Signal(SIGTERM);
      (void)p->Wait();
    }
  } stop{server->get()};
  const std::string web_pid = std::to_string((*server)->Pid());
  ASSERT_TRUE(run({"nsenter", "--net=" + build_ns, "ip", "link", "set", "qvt-w", "netns", web_pid}));
  ASSERT_TRUE(run({"nsenter", "--net=" + build_ns, "sh", "-c",
                   "ip addr add 10.199.77.2/24 dev qvt-b && ip link set qvt-b up && ip link set lo up"}));
  ASSERT_TRUE(run({"nsenter", "--net=" + web_ns, "sh", "-c",
                   "ip addr add 10.199.77.1/24 dev qvt-w && ip link set qvt-w up && ip link set lo up"}));

  int asked = 0, released = 0;
  BuildahConfig c = Config(true);
  c.network = [&](const base::Context&) -> base::Result<BuildNetwork> {
    ++asked;
    return BuildNetwork{build_ns, "qvt-b", "10.199.77.2/24", "10.199.77.1", {"192.0.2.53"}, [&] { ++released; }};
  };
  solver_ = std::make_shared<BuildahSolver>(std::move(c));

  // The server may take a moment to listen: the first step asks a few
  // times. The second is a sandbox of its own on the same network.
  auto got = Build("img-net",
                   "RUN /bin/busybox grep nameserver /etc/resolv.conf; "
                   "for i in 1 2 3 4 5 6 7 8 9 10; do /bin/busybox wget -q -O - http://10.199.77.1:8099/greeting.txt "
                   "&& exit 0; /bin/busybox sleep 1; done; exit 1\n"
                   "RUN /bin/busybox wget -q -O - http://10.199.77.1:8099/greeting.txt | /bin/busybox sed s/hello/again/\n");
  ASSERT_TRUE(IsOk(got)) << journal_ << out_;
  EXPECT_NE(out_.find("nameserver 192.0.2.53\n"), std::string::npos) << out_;
  EXPECT_NE(out_.find("hello over the build network\n"), std::string::npos) << out_;
  EXPECT_NE(out_.find("again over the build network\n"), std::string::npos) << out_;
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(released, 1);
  NothingLeft("img-net");

  auto failed = Build("img-net-bad", "RUN exit 3\n");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(released, 2) << "a failed build gives its network back too";

  // A network that can't be made fails the build before it starts; a
  // build whose steps run no command never asks for one.
  c = Config(true);
  asked = 0;
  c.network = [&](const base::Context&) -> base::Result<BuildNetwork> {
    ++asked;
    return base::New("no bridge today");
  };
  solver_ = std::make_shared<BuildahSolver>(std::move(c));
  auto refused = Build("img-net-none", "RUN true\n");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message().find("no bridge today"), std::string::npos) << refused.error().Message();
  NothingLeft("img-net-none");
  auto copied = Build("img-net-copy", "WORKDIR /app\nCOPY hello.txt ./\nENV GREETING=hello\nCMD [\"cat\", \"hello.txt\"]\n");
  ASSERT_TRUE(IsOk(copied)) << journal_ << out_;
  EXPECT_EQ(asked, 1) << "a COPY-only build asked for a network";
  NothingLeft("img-net-copy");
}

// What a daemon killed in the middle of a build leaves, made for real: a
// buildah build killed while its RUN step sleeps in gVisor (its sandbox
// running on, its working containers and bundle left), a built image that
// was never written out, an image folder half written and a base link whose
// store is gone. The removal before the first build takes all of it and
// keeps the loaded base; storage over its cap is trimmed then too.
TEST(BuildahLeftovers, WhatAKilledBuildLeftGoesAndTheBasesStay) {
  using namespace std::chrono_literals;
  using runtime::livetest::RunTool;
  for (const char* p : {"/usr/bin/buildah", "/usr/bin/runsc", "/bin/busybox"})
    if (::access(p, X_OK) != 0) GTEST_SKIP() << p << " is not on this machine";
  qv::testing::TempDir dir{"qv-bah-left"};
  const std::string run = dir / "run";
  ASSERT_TRUE(base::MkdirAll(run, 0700));
  ASSERT_TRUE(base::WriteFileAtomic(run + "/wrapper", BuildWrapperScript("/usr/bin/runsc", run + "/runsc", "systrap"),
                                    0700));
  BuildahConfig c;
  c.storage = dir / "store";
  c.runroot = run + "/state";
  c.runtime = run + "/wrapper";
  c.runsc = "/usr/bin/runsc";
  c.runsc_root = run + "/runsc";
  // Overlay where this kernel mounts one: its working containers stay
  // mounted when the build is killed.
  c.driver = ProbeOverlay(dir / "probe") ? "overlay" : "vfs";
  const std::vector<std::string> bah = {"/usr/bin/buildah", "--root", c.storage, "--runroot", c.runroot,
                                        "--storage-driver", c.driver};
  auto tool = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = bah;
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(argv);
  };
  auto runsc_list = [&] {
    auto l = RunTool({"/usr/bin/runsc", "--root", c.runsc_root, "list", "-format", "json"});
    nlohmann::json doc = nlohmann::json::parse(l.out, nullptr, false);
    return doc.is_array() ? doc : nlohmann::json::array();
  };

  // A loaded base, and a build's image that was never written out.
  fs::create_directories(dir / "ctx");
  ASSERT_TRUE(fs::copy_file("/bin/busybox", dir / "ctx/busybox"));
  dir.Write("ctx/Dockerfile", "FROM scratch\nCOPY busybox /bin/busybox\n");
  auto made = tool({"build", "--pull=never", "--network", "none", "--format", "oci", "--tag",
                    "quorvane.local/base:qvt", dir / "ctx"});
  ASSERT_TRUE(made.exit.Success()) << made.out << made.err;
  ASSERT_TRUE(tool({"tag", "quorvane.local/base:qvt", "quorvane.local/build/qvt-unwritten"}).exit.Success());

  // A build killed the way the daemon's death kills it, mid-step.
  dir.Write("ctx2/Dockerfile", "FROM quorvane.local/base:qvt\nRUN [\"/bin/busybox\", \"sleep\", \"120\"]\n");
  base::Command build;
  build.argv = bah;
  build.argv.insert(build.argv.end(), {"build", "--pull=never", "--network", "none", "--isolation", "oci", "--runtime",
                                       c.runtime, "--layers", "--format", "oci", "--tag",
                                       "quorvane.local/build/qvt-killed", dir / "ctx2"});
  build.env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root"};
  auto started = build.Start(base::Context::Background());
  ASSERT_TRUE(IsOk(started));
  nlohmann::json sandboxes;
  for (auto until = std::chrono::steady_clock::now() + 90s;
       (sandboxes = runsc_list()).empty() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(100ms);
  // The parent-death signal reaches buildah alone, not the sandbox it
  // started.
  ASSERT_EQ(::kill((*started)->Pid(), SIGKILL), 0);
  (void)(*started)->Wait();
  // Whatever the removal misses is not left on the host.
  struct Reap {
    std::function<void()> f;
    ~Reap() { f(); }
  } reap{[&] {
    for (const auto& s : runsc_list())
      RunTool({"/usr/bin/runsc", "--root", c.runsc_root, "delete", "--force", s.value("id", "")});
    (void)(*started)->Signal(SIGKILL);
  }};
  ASSERT_EQ(sandboxes.size(), 1u) << "the RUN step never started";
  const int pid = sandboxes[0].value("pid", 0);
  const std::string bundle = sandboxes[0].value("bundle", "");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(fs::exists(bundle)) << bundle;
  ASSERT_NE(tool({"containers", "-q"}).out, "");

  // Our own files: an image folder being written, a base link whose build store
  // is gone, and one whose store is still there (another daemon's build).
  dir.Write("store/tmp/out-0123456789abcdef/manifest.json", std::string(4096, 'x'));
  const std::string dangling = "/tmp/quorvane-base-qvt" + base::RandomHex(6);
  const std::string live = "/tmp/quorvane-base-qvt" + base::RandomHex(6);
  ASSERT_EQ(::symlink((dir / "gone").c_str(), dangling.c_str()), 0);
  ASSERT_EQ(::symlink(dir.path().c_str(), live.c_str()), 0);
  // A mount buildah no longer knows of (its run state lost with a reboot
  // of /run, the mount kept in a namespace that outlived it).
  const std::string stray = c.storage + "/overlay/qvt-stray/merged";
  ASSERT_TRUE(base::MkdirAll(stray, 0700));
  ASSERT_EQ(::mount("tmpfs", stray.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{stray};
  ASSERT_FALSE(storage::MountPointsUnder(c.storage)->empty());

  BuildahSolver solver(c);
  EXPECT_TRUE(IsOk(solver.Leftovers(base::Context::Background())));

  EXPECT_EQ(runsc_list().size(), 0u);
  bool ended = false;
  for (auto until = std::chrono::steady_clock::now() + 10s; !ended && std::chrono::steady_clock::now() < until;) {
    ended = ::kill(pid, 0) != 0 && errno == ESRCH;
    if (!ended) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(ended) << "the killed build's sandbox " << pid << " runs on";
  EXPECT_FALSE(fs::exists(bundle)) << bundle;
  auto ctrs = tool({"containers", "-q"});
  EXPECT_EQ(ctrs.out, "") << ctrs.err;
  EXPECT_TRUE(fs::is_empty(dir / "store/tmp"));
  EXPECT_EQ(*storage::MountPointsUnder(c.storage), std::vector<std::string>{});
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dangling)));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(live)));
  ::unlink(live.c_str());
  auto names = tool({"images", "--format", "{{.Name}}:{{.Tag}}"});
  EXPECT_EQ(names.out.find("quorvane.local/build/"), std::string::npos) << names.out;
  EXPECT_NE(names.out.find("quorvane.local/base:qvt"), std::string::npos) << names.out;

  // Storage over its cap at start is trimmed before a build comes.
  c.max_store = 1 << 20;  // under the base's busybox, over an empty store
  BuildahSolver capped(c);
  EXPECT_TRUE(IsOk(capped.Leftovers(base::Context::Background())));
  EXPECT_EQ(tool({"images", "-q"}).out, "");
}

}  // namespace
}  // namespace qv::build
