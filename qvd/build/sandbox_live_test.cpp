// Site builds through the real engine, against a containerd of the test's
// own: a busybox image made on the spot runs the build script under gVisor
// (and runc where it can), and, when the stand-in images are served, the Node.js image
// builds an npm site with its own npm. The containers get a namespace with
// only a loopback device: none of these builds needs a network.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "base/random.h"
#include "base/text.h"
#include "qvd/build/builder.h"
#include "qvd/registry/pins.h"
#include "qvd/runtime/private_containerd_test.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::build {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using runtime::livetest::PrivateContainerd;
using runtime::livetest::ReadAll;

constexpr int64_t kRequester = 61234;

bool BuildUIDsFree() {
  auto u = runtime::AcquireBuildUID();
  if (!u) return false;
  u->release();
  return u->uid == runtime::kBuildUIDBase;
}

// What a build printed for its user, with the moment each piece came.
struct Said {
  std::mutex mu;
  std::string text;
  std::chrono::steady_clock::time_point written{};  // when "written" showed

  Journal Writer() {
    return [this](std::string_view s) {
      std::lock_guard l(mu);
      text += s;
      if (s.find("written") != std::string_view::npos) written = std::chrono::steady_clock::now();
    };
  }
};

class SandboxBuildLive : public ::testing::Test {
 protected:
  static inline PrivateContainerd cd_;
  static inline std::string skip_, image_, tag_ = base::RandomHex(3);
  static inline std::unique_ptr<runtime::ContainerdEngine> engine_;
  static inline bool gvisor_ = false;
  static inline std::vector<std::string> ids_;

  static void SetUpTestSuite() {
    skip_ = PrivateContainerd::Missing({});
    if (!skip_.empty()) return;
    ASSERT_NO_FATAL_FAILURE(cd_.Start("/tmp/qv-bld-XXXXXX"));
    // The requester copies into the work folders below it.
    ::chmod(cd_.dir.c_str(), 0711);
    cd_.UseRunc("runsc-root");
    if (::access("/usr/bin/runsc", X_OK) == 0) {
      ASSERT_NO_FATAL_FAILURE(PrivateContainerd::WriteGvisorWrapper(cd_.dir + "/runsc-wrapper"));
      gvisor_ = true;
    }
    ASSERT_NO_FATAL_FAILURE(cd_.MakeLayer({"sh", "mkdir", "cp", "test", "[", "echo", "cat", "dd", "sleep", "rm", "ls"}));
    const std::string at = std::string(runtime::kLocalImagePrefix) + "/build/busybox@";
    image_ = at + cd_.ImportImage(runtime::paths.Namespace, at + "DIGEST", cd_.Config().dump());
    auto e = runtime::ContainerdEngine::Connect(cd_.sock, {cd_.dir + "/builds"});
    ASSERT_TRUE(IsOk(e)) << ReadAll(cd_.dir + "/containerd.log");
    engine_ = std::move(*e);
  }

  static void TearDownTestSuite() {
    engine_.reset();
    cd_.Stop(ids_);
    cd_.Remove();
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(engine_) << "containerd did not start";
    ::chmod(sites_.path().c_str(), 0755);
  }
  void TearDown() override {
    if (engine_) runtime::paths.RunscWrapper = cd_.dir + "/runc-wrapper";
  }

  // The class's sandbox: gVisor's wrapper or runc behind its path.
  void Use(bool gvisor) { runtime::paths.RunscWrapper = cd_.dir + (gvisor ? "/runsc-wrapper" : "/runc-wrapper"); }

  Builder MakeBuilder() {
    Builder b;
    b.root = cd_.dir + "/builds";
    b.self = QVD_BINARY;
    b.engine = engine_.get();
    b.image = image_;
    b.network = {"qv-test", "quorvane-t", "10.92.250.0/24", false, false, "", ""};
    b.memory_mb = 512;
    b.cpus = 1;
    return b;
  }

  Source SiteSource(const std::string& name) {
    Source s;
    s.repo = sites_ / name;
    s.uid = s.gid = kRequester;
    return s;
  }

  // Build ids carry a tag of this run: the cgroups are named by them, and
  // other build trees run these tests on this machine too.
  std::string Tagged(const std::string& id) {
    std::string t = id + "-" + tag_;
    ids_.push_back("quorvane-build-" + t);
    return t;
  }

  // What containerd and the engine still hold of a build.
  std::string Leftovers(const std::string& id) {
    std::string cid = "quorvane-build-" + id, out;
    for (auto args : {std::vector<std::string>{"container", "ls", "-q"}, {"task", "ls", "-q"}}) {
      auto r = cd_.Ctr(args);
      if (r.out.find(cid) != std::string::npos) out += args[0] + " " + cid + "\n";
    }
    auto st = engine_->Status(base::Context::Background(), cid);
    if (!st || *st != runtime::State::kMissing) out += "the engine still knows " + cid + "\n";
    return out;
  }

  testing::TempDir sites_{"qv-bld-sites"};
};

detect::Plan ShellPlan(std::vector<std::string> install, std::vector<std::string> build, std::string output) {
  detect::Plan p;
  p.kind = "static";
  p.pm = "npm";
  p.install = std::move(install);
  p.build = std::move(build);
  p.output = std::move(output);
  return p;
}

// The markers the caller reads, in this order, each a line of its own.
void ExpectLinesInOrder(const std::string& text, const std::vector<std::string>& want) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  size_t at = 0;
  for (const auto& w : want) {
    while (at < lines.size() && lines[at] != w) ++at;
    ASSERT_LT(at, lines.size()) << "no line " << base::Quote(w) << " where it belongs in:\n" << text;
    ++at;
  }
}

TEST_F(SandboxBuildLive, ABuildFillsItsOutputAndLeavesNothing) {
  sites_.Write("site/index.src", "<h1>built in a sandbox</h1>\n");
  sites_.Write("site/src/app.js", "console.log(1)\n");
  // Under runc too, where the computer lets a container's open-file limit
  // (65,536) past the hard limit containerd inherits; gVisor sets it
  // inside its own kernel.
  struct Case {
    std::string name;
    bool gvisor;
  };
  std::vector<Case> cases;
  if (gvisor_) cases.push_back({"gvisor", true});
  struct rlimit nofile {};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_max >= 65536) cases.push_back({"runc", false});
  if (cases.empty()) GTEST_SKIP() << "no sandbox runs a build here: runsc is missing and the open-file limit is too low for runc";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Use(c.gvisor);
    Builder b = MakeBuilder();
    detect::Plan plan = ShellPlan({"sh", "-c", "echo added 1 package"},
                                  {"sh", "-c", "mkdir -p dist/js && cat index.src > dist/index.html && cp src/app.js dist/js/"},
                                  "dist");
    Said said;
    Result r;
    std::string id = Tagged("ok-" + c.name);
    base::Status st = b.BuildPlan(base::Context::Background(), id, SiteSource("site"), plan, said.Writer(), r);
    ASSERT_TRUE(IsOk(st)) << said.text;
    ExpectLinesInOrder(said.text,
                         {"qv-say: reading", "qv-say: found static", "qv-step: installing", "added 1 package",
                          "qv-step: building", "qv-step: building"});
    EXPECT_EQ(ReadAll(r.output + "/index.html"), "<h1>built in a sandbox</h1>\n");
    EXPECT_EQ(ReadAll(r.output + "/js/app.js"), "console.log(1)\n");
    // The build log holds what the user read, with the journal's lines.
    std::string log = ReadAll(r.log);
    std::vector<std::string> read;
    std::istringstream in(said.text);
    for (std::string l; std::getline(in, l);) read.push_back(l);
    read.push_back("qv: build " + id + ": done");
    ExpectLinesInOrder(log, read);
    // Everything the sandbox wrote is the build uid's, nothing root's.
    struct stat out {};
    ASSERT_EQ(::stat((r.output + "/index.html").c_str(), &out), 0);
    EXPECT_GE(out.st_uid, runtime::kBuildUIDBase);
    EXPECT_EQ(Leftovers(id), "");
    EXPECT_TRUE(BuildUIDsFree());
    EXPECT_TRUE(b.Remove(id));
  }
}

// The failures a user meets, each through the real engine, with its step;
// none leaves a container or a uid behind.
TEST_F(SandboxBuildLive, FailuresAndTheirSteps) {
  if (!gvisor_) GTEST_SKIP() << "runsc is not installed";
  Use(true);
  sites_.Write("site/index.src", "hi\n");
  sites_.Write("locked/index.src", "hi\n");
  sites_.Write("locked/secret.key", "root's alone\n", 0600);
  struct Case {
    std::string name, site;
    detect::Plan plan;
    int64_t disk_limit;
    std::string step;
    int code;
    std::string error;  // the start of the error's text
  };
  detect::Plan ok = ShellPlan({"sh", "-c", "echo added"}, {"sh", "-c", "mkdir -p dist && cp index.src dist/"}, "dist");
  detect::Plan corepack = ok;
  corepack.pm_version = "pnpm@9.1.0";  // a busybox image has no corepack
  std::vector<Case> cases = {
      {"an unreadable file", "locked", ok, 0, "getting_files", 0, "build: getting_files: copy "},
      {"fails before its first marker", "site", corepack, 0, "installing", 127, "build: installing failed (exit 127):"},
      {"install fails", "site", ShellPlan({"sh", "-c", "echo npm ERR! 404 >&2; exit 1"}, {}, "dist"), 0, "installing", 1,
       "build: installing failed (exit 1):"},
      {"no output folder", "site", ShellPlan({}, {"sh", "-c", "echo built nothing"}, "dist"), 0, "building", 1,
       "build: building failed (exit 1):"},
      {"an empty output folder", "site", ShellPlan({}, {"mkdir", "-p", "dist"}, "dist"), 0, "building", 0,
       "build: building: the build produced nothing in dist"},
      {"over the disk limit", "site",
       ShellPlan({"sh", "-c", "dd if=/dev/zero of=big bs=1 count=1 seek=67108864 2>/dev/null; echo written; sleep 60"},
                 {}, "dist"),
       16 << 20, "building", 0, "build: building: the build's work dir use "},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b = MakeBuilder();
    Source src = SiteSource(c.site);
    src.disk_limit = c.disk_limit;
    Said said;
    Result r;
    std::string id = Tagged("fail-" + std::to_string(n++));
    base::Status st = b.BuildPlan(base::Context::Background(), id, src, c.plan, said.Writer(), r);
    auto ended = std::chrono::steady_clock::now();
    ASSERT_FALSE(st) << said.text;
    const auto* e = base::As<Error>(st.error());
    ASSERT_NE(e, nullptr) << st.error().Message();
    EXPECT_EQ(e->step, c.step) << st.error().Message();
    EXPECT_EQ(e->code, c.code) << st.error().Message();
    EXPECT_EQ(st.error().Message().rfind(c.error, 0), 0u) << st.error().Message();
    if (c.step == "getting_files") {
      EXPECT_NE(ReadAll(r.log).find("permission denied"), std::string::npos) << ReadAll(r.log);
    }
    if (c.code != 0) {
      EXPECT_FALSE(e->tail.empty());
    }
    if (c.name == "an empty output folder") {
      EXPECT_NE(base::As<OutputError>(st.error()), nullptr);
    }
    if (c.disk_limit > 0) {
      const auto* size = base::As<SizeError>(st.error());
      ASSERT_NE(size, nullptr);
      EXPECT_FALSE(size->files);
      // One period of the watch, then the container's end and its clean-up,
      // which under a loaded machine take seconds of their own. The bound
      // only has to tell the watch's stop from the script's own end, 60 s on.
      std::lock_guard l(said.mu);
      ASSERT_NE(said.written.time_since_epoch().count(), 0) << said.text;
      auto late = std::chrono::duration_cast<std::chrono::milliseconds>(ended - said.written);
      EXPECT_LT(late, 20s) << "stopped " << late.count() << " ms after passing the limit";
      std::cout << "[ note ] over the disk limit: stopped " << late.count() << " ms after the write\n";
    }
    EXPECT_EQ(Leftovers(id), "");
    EXPECT_TRUE(BuildUIDsFree());
    EXPECT_TRUE(b.Remove(id));
  }

  // Refused ids make nothing; a second build of an id whose work folder is
  // still there is refused before any container.
  Builder b = MakeBuilder();
  Result r;
  for (const std::string& bad : std::vector<std::string>{"Bad", "-x", std::string(42, 'a')}) {
    base::Status st = b.BuildPlan(base::Context::Background(), bad, SiteSource("site"), ok, nullptr, r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "build: bad id " + base::Quote(bad));
    EXPECT_FALSE(fs::exists(b.root + "/" + bad));
  }
  std::string id = Tagged("twice");
  ASSERT_TRUE(b.BuildPlan(base::Context::Background(), id, SiteSource("site"), ok, nullptr, r));
  base::Status again = b.BuildPlan(base::Context::Background(), id, SiteSource("site"), ok, nullptr, r);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message().rfind("build: work dir: ", 0), 0u) << again.error().Message();
  EXPECT_EQ(ReadAll(r.output + "/index.src"), "hi\n") << "the first build's output stays";
  EXPECT_EQ(Leftovers(id), "");
  EXPECT_TRUE(BuildUIDsFree());
  EXPECT_TRUE(b.Remove(id));
  EXPECT_EQ(cd_.Ctr({"container", "ls", "-q"}).out.find("quorvane-build-"), std::string::npos)
      << cd_.Ctr({"container", "ls", "-q"}).out;
}

// A site with an npm build script and a dependency beside it, built by the
// npm of the Node.js stand-in image, pulled by its pin from the local
// registry. Nothing is fetched from any package registry.
TEST_F(SandboxBuildLive, NpmBuildsASiteInTheNodeImage) {
  const char* images = std::getenv("QV_IMAGES_DIR");
  if (images == nullptr || *images == '\0')
    GTEST_SKIP() << "QV_IMAGES_DIR is not set: no stand-in images to build with (scripts/test sets it)";
  if (!gvisor_) GTEST_SKIP() << "runsc is not installed";
  const std::string dir = images;
  auto pins = registry::LoadPins(dir + "/pins.json");
  ASSERT_TRUE(IsOk(pins));
  auto pin = pins->pins.find("node:22");
  ASSERT_NE(pin, pins->pins.end()) << "no node:22 in " << dir << "/pins.json";

  runtime::PullSettings ps;
  ps.dir = cd_.dir + "/pulls";
  ps.registry.ca_file = dir + "/tls/ca.pem";
  ps.registry.mirror = pins->mirror;
  ps.registry.addrs = [](const base::Context&, std::string_view host) -> base::Result<std::vector<std::string>> {
    return base::New("no host but the mirror may be asked: " + std::string(host));
  };
  engine_->SetPulls(ps);
  // The registry is scripts/test's to run; one that does not answer fails.
  base::Status pulled = engine_->Pull(base::Context::Background(), pin->second);
  ASSERT_TRUE(IsOk(pulled));

  // The fixture as its owner has it.
  fs::copy("testdata/npm-site", sites_ / "npm", fs::copy_options::recursive);
  Use(true);
  Builder b = MakeBuilder();
  b.image = pin->second;
  b.memory_mb = 1024;
  detect::Plan plan;
  plan.kind = "static";
  plan.pm = "npm";
  plan.install = {"npm", "ci", "--no-audit", "--no-fund"};
  plan.build = {"npm", "run", "build"};
  plan.output = "dist";
  Said said;
  Result r;
  std::string id = Tagged("npm");
  base::Status st = b.BuildPlan(base::Context::Background(), id, SiteSource("npm"), plan, said.Writer(), r);
  engine_->SetPulls({});
  ASSERT_TRUE(IsOk(st)) << said.text;
  ExpectLinesInOrder(said.text, {"qv-say: reading", "qv-say: found static", "qv-step: installing",
                                   "qv-step: building", "wrote dist/index.html", "qv-step: building"});
  EXPECT_NE(ReadAll(r.output + "/index.html").find("<h1>Hello from the sandbox</h1>"), std::string::npos)
      << ReadAll(r.output + "/index.html");
  EXPECT_FALSE(fs::exists(r.source + "/node_modules")) << "the source mount was written";
  EXPECT_EQ(Leftovers(id), "");
  EXPECT_TRUE(BuildUIDsFree());
  EXPECT_TRUE(b.Remove(id));
}

}  // namespace
}  // namespace qv::build
