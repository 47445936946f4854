// Image builds through a fake Solver, with bases pulled from a real
// docker-registry on loopback: what is refused before anything runs, what
// the Solver is asked, where progress goes, how a failed solve is told,
// and that the work folder never outlives the build.
#include "qvd/build/image_build.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "qvd/build/base_image.h"
#include "qvd/build/buildah.h"
#include "qvd/build/builder.h"
#include "qvd/build/source.h"
#include "qvd/build/testing/fake_solver.h"
#include "qvd/registry/testing/local_registry.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::build {
namespace {

using registry::testing::LocalRegistry;
using testing::FakeSolver;

// lstat doesn't follow a link, so a dangling symlink in the work folder's place still counts as
// there. Every lstat failure, not just a missing path, reads as false.
bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

const ImageError* AsImageError(const base::Err& e) { return base::As<ImageError>(e); }

// One registry serves the whole suite, while gtest makes a new fixture object for each test, so
// the solver, the release count and the captured text start fresh there. Inside a test they add
// up; a table test that needs them clean for each row resets them itself.
class ImageBuildTest : public ::testing::Test {
 protected:
  static inline std::unique_ptr<LocalRegistry> reg_;
  static inline std::string skip_, digest_;

  static void SetUpTestSuite() {
    // A non-empty skip_ is the reason the registry can't run here. Returning leaves reg_ null, and
    // SetUp then skips each test before its body could dereference it.
    skip_ = LocalRegistry::Missing();
    if (!skip_.empty()) return;
    auto r = LocalRegistry::Start({});
    ASSERT_TRUE(IsOk(r));
    reg_ = std::move(*r);
    auto img = registry::testing::BusyboxImage(R"({"architecture":"amd64","os":"linux","config":{"Cmd":["sh"]}})");
    ASSERT_TRUE(img.has_value());
    ASSERT_TRUE(reg_->PushImage("library/node", "22", *img));
    digest_ = img->manifest.digest;
  }
  static void TearDownTestSuite() { reg_.reset(); }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    solver_ = std::make_shared<FakeSolver>();
  }

  // Callers append instructions straight after the closing newline, and their COPY --from=build
  // refers to this stage name.
  std::string From() const { return "FROM " + reg_->Host() + "/library/node:22 AS build\n"; }

  // The journal callback holds this fixture and the lent solver counts into released_, so a
  // Builder must not outlive the test. Tests that swap solver_ do so before calling this, because
  // the loan is made here.
  Builder MakeBuilder() {
    Builder b;
    b.root = dir_ / "builds";
    b.mirror = reg_->Host();
    b.git_net.ca_file = reg_->CAFile();
    b.journal = [this](std::string_view s) { journal_ += s; };
    b.buildkit = testing::Lend(solver_, &released_);
    return b;
  }

  // A project folder holding this Dockerfile.
  std::string Project(const std::string& dockerfile) {
    dir_.Write("app/Dockerfile", dockerfile);
    dir_.Write("app/package.json", "{}\n");
    return dir_ / "app";
  }

  base::Result<ImageResult> Build(const ImageBuild& in) {
    Builder b = MakeBuilder();
    return b.BuildImage(base::Context::Background(), in, [this](std::string_view s) { out_ += s; });
  }

  qv::testing::TempDir dir_{"qv-imgbuild"};
  std::shared_ptr<FakeSolver> solver_;
  int released_ = 0;
  std::string journal_, out_;
};

// Each row breaks a single rule. Besides the message, the loop checks that nothing was started:
// the solver wasn't asked, no work folder exists and no lent builder came back.
TEST_F(ImageBuildTest, RefusalsComeBeforeAnythingRuns) {
  struct Case {
    const char* name;
    std::string id;
    std::string dockerfile;  // the project's own
    std::optional<std::string> given;
    std::map<std::string, std::string> args;
    std::string failure;  // ImageError code, or "" for a plain error
    std::string text;     // part of the message
  };
  const std::string from = From();
  const std::vector<Case> cases = {
      {"upper-case id", "Img-1", from, {}, {}, "", "build: bad id \"Img-1\""},
      {"id of 42 characters", std::string(42, 'a'), from, {}, {}, "", "build: bad id"},
      {"builder argument", "img-a", from, {}, {{"BUILDKIT_SYNTAX", "x"}}, "syntax", "(line 0)"},
      {"builder argument in lower case", "img-b", from, {}, {{"buildkit_foo", "y"}}, "syntax", "(line 0)"},
      {"secret in an argument", "img-c", from, {}, {{"KEY", "qv_secret_abc"}}, "", "\"KEY\" isn't a public build arg"},
      {"argument that is no name", "img-d", from, {}, {{"1X", "v"}}, "", "\"1X\" isn't a public build arg"},
      {"host network", "img-e", from + "RUN --network=host echo hi\n", {}, {}, "dockerfile",
       "RUN --network=host isn't allowed"},
      {"insecure step", "img-f", from + "RUN --security=insecure echo hi\n", {}, {}, "dockerfile",
       "RUN --security=insecure isn't allowed"},
      {"own builder", "img-g", "# syntax=docker/dockerfile:1\n" + from, {}, {}, "syntax", "(line 1)"},
      {"project Dockerfile over 1 MiB", "img-h", from + std::string(1 << 20, '#'), {}, {}, "dockerfile",
       "it can't be read"},
      {"given Dockerfile over 1 MiB", "img-i", "", from + "#" + std::string(1 << 20, 'x') + "\n", {}, "dockerfile",
       "it is bigger than 1 MB"},
      {"download by ADD", "img-j", from + "ADD https://example.com/x.tgz /x\n", {}, {}, "add_link",
       "https://example.com/x.tgz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageBuild in;
    in.id = c.id;
    in.dockerfile = c.given;
    if (!c.given) in.context = Project(c.dockerfile);
    in.args = c.args;
    auto got = Build(in);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().Message().find(c.text), std::string::npos) << got.error().Message();
    const ImageError* ie = AsImageError(got.error());
    if (c.failure.empty()) {
      EXPECT_EQ(ie, nullptr) << got.error().Message();
    } else {
      ASSERT_NE(ie, nullptr) << got.error().Message();
      EXPECT_EQ(ie->failure, c.failure);
    }
    EXPECT_TRUE(solver_->asked.empty());
    EXPECT_FALSE(Exists(dir_ / ("builds/" + c.id)));
  }
  // Checked after the loop because released_ counts over all rows: a single row that took the
  // builder and gave it back would make it 1.
  EXPECT_EQ(released_, 0);
}

TEST_F(ImageBuildTest, TheSolverGetsPinnedBasesAndTheAuthorsStepsReachTheLog) {
  ImageBuild in;
  in.id = "img-ok";
  in.context = Project(From() + "RUN npm ci\nFROM " + reg_->Host() + "/library/node:22\nCOPY --from=build /a /a\n");
  in.args = {{"GREETING", "hello"}};
  in.project = "abcdefgh";
  std::vector<BuildStep> steps;
  in.steps = [&](const BuildStep& s) { steps.push_back(s); };
  // Two status updates for the fake to play. Vertex v2 comes in both, as when a running step is
  // reported again, and must still give one line and one step.
  solver_->progress = {
      {{{"v1", "[internal] load build definition from Dockerfile", true, ""},
        {"v2", "[build 2/3] RUN npm ci", true, ""}},
       {{"v2", "added 1 package\n"}, {"v1", "transferring dockerfile\n"}}},
      {{{"v2", "[build 2/3] RUN npm ci", true, ""}, {"v3", "[stage-1 2/2] COPY --from=build /a /a", true, ""}}, {}},
  };
  auto got = Build(in);
  ASSERT_TRUE(IsOk(got));
  EXPECT_EQ(got->name, "quorvane.local/build/img-ok");
  EXPECT_EQ(got->digest, solver_->digest);
  // The key is the base as the Dockerfile writes it, tag included. The recorded value drops the
  // tag and carries the digest, so it keeps naming the same image if the tag moves.
  const std::string key = reg_->Host() + "/library/node:22";
  ASSERT_EQ(got->bases.size(), 1u);  // named twice, pulled once
  EXPECT_EQ(got->bases[key], reg_->Host() + "/library/node@" + digest_);
  EXPECT_EQ(got->stack, "");
  EXPECT_EQ(got->port, 0);

  ASSERT_EQ(solver_->asked.size(), 1u);
  const SolveOptions& o = solver_->asked[0];
  EXPECT_EQ(o.attrs.at("filename"), "Dockerfile");
  EXPECT_EQ(o.attrs.at("build-arg:GREETING"), "hello");
  EXPECT_EQ(o.attrs.at("build-arg:BUILDKIT_CACHE_MOUNT_NS"), "abcdefgh");
  // A named context under the FROM line's own spelling makes BuildKit take the base from the local
  // OCI layout at this digest instead of resolving the tag itself.
  EXPECT_EQ(o.attrs.at("context:" + key), "oci-layout://bases@" + digest_);
  EXPECT_EQ(o.attrs.size(), 4u);
  EXPECT_EQ(o.locals.at("context"), in.context);
  EXPECT_EQ(o.locals.at("dockerfile"), in.context);
  EXPECT_EQ(o.exports.at("name"), got->name);
  EXPECT_FALSE(solver_->context_empty);

  // The author's steps, each once, and their output; the rest is the
  // daemon's.
  EXPECT_EQ(out_,
            "qv-step: building\n[build 2/3] RUN npm ci\nadded 1 package\n[stage-1 2/2] COPY --from=build /a /a\n");
  EXPECT_NE(journal_.find("qv: buildkit: [internal] load build definition from Dockerfile\n"), std::string::npos);
  EXPECT_NE(journal_.find("transferring dockerfile\n"), std::string::npos);
  EXPECT_NE(journal_.find("qv: image build img-ok: done " + solver_->digest), std::string::npos);
  // Every numbered step is told once as it begins; the builder's own work
  // is no step.
  EXPECT_EQ(steps, (std::vector<BuildStep>{{2, 3, "build", "RUN npm ci"}, {2, 2, "stage-1", "COPY --from=build /a /a"}}));
  // Exactly one: a lent builder that is not given back, or is given back twice, would change this
  // count.
  EXPECT_EQ(released_, 1);
  EXPECT_FALSE(Exists(dir_ / "builds/img-ok"));
}

// A re-publish doesn't pull the bases the builder holds; one a trim of
// another build dropped between the ask and the build is pulled after all.
TEST_F(ImageBuildTest, ABaseTheBuilderHoldsIsNotPulledAgain) {
  struct Case {
    const char* name;
    std::vector<bool> answers;  // has_base's, first before the builder is taken, then under it
    bool held;                  // the solver has the base loaded
    bool pulled;
  };
  // In the second row the first ask says yes, so no pull is made yet; the second, with the builder
  // taken, says no and the base is pulled after all. In the third row the first no settles it, so
  // there is no second ask.
  const std::vector<Case> cases = {
      {"held throughout", {true, true}, true, false},
      {"dropped before the builder was taken", {true, false}, false, true},
      {"not held", {false}, false, true},
  };
  const std::string key = reg_->Host() + "/library/node:22";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    solver_ = std::make_shared<FakeSolver>();
    if (c.held) solver_->held.insert(digest_);
    Builder b = MakeBuilder();
    std::vector<std::string> asked;
    b.has_base = [&](const base::Context&, std::string_view d) {
      asked.emplace_back(d);
      // The first call gets answers[0], the second answers[1]. A call past the list gets false
      // instead of reading out of range, and the comparison of asked below then fails on its
      // length.
      return asked.size() <= c.answers.size() && c.answers[asked.size() - 1];
    };
    ImageBuild in;
    in.id = "img-held-" + std::to_string(n++);
    in.context = Project(From());
    auto got = b.BuildImage(base::Context::Background(), in, nullptr);
    ASSERT_TRUE(IsOk(got));
    // The release records the pin either way.
    EXPECT_EQ(got->bases[key], reg_->Host() + "/library/node@" + digest_);
    EXPECT_EQ(solver_->loaded, c.pulled ? std::vector<std::string>{digest_} : std::vector<std::string>{});
    // Checks both how often the builder was asked and that each ask was by digest, not by tag.
    EXPECT_EQ(asked, std::vector<std::string>(c.answers.size(), digest_));
  }
}

// A pin's key is matched with the name in the FROM line, so node:22 resolves without a host. A
// file with one base that can't be found fails as a whole; without that base it builds.
TEST_F(ImageBuildTest, TheMirrorServesTheNamesUsersWriteAtThePinTablesPins) {
  Builder b = MakeBuilder();
  const std::string pin = reg_->Host() + "/library/node:22@" + digest_;
  b.pins.pins["node:22"] = pin;
  ImageBuild in;
  in.id = "img-mirror";
  in.context = Project("FROM node:22\nFROM busybox:1\n");
  auto got = b.BuildImage(base::Context::Background(), in, nullptr);
  // busybox has no pin and the mirror doesn't serve it; nothing is asked
  // of the public registry.
  ASSERT_FALSE(got.has_value());
  const ImageError* ie = AsImageError(got.error());
  ASSERT_NE(ie, nullptr) << got.error().Message();
  EXPECT_EQ(ie->failure, "base_image");
  EXPECT_EQ(ie->image, "busybox:1");
  EXPECT_EQ(ie->line, 2);
  EXPECT_EQ(ie->base, "not_found");

  in.context = Project("FROM node:22\n");
  got = b.BuildImage(base::Context::Background(), in, nullptr);
  ASSERT_TRUE(IsOk(got));
  // A pinned base is recorded exactly as the table has it, tag and digest both, whereas the
  // unpinned ones in the tests above are recorded without their tag.
  EXPECT_EQ(got->bases, (std::map<std::string, std::string>{{"node:22", pin}}));
  // One entry after two builds: the first ended at its missing base and never reached the solver.
  ASSERT_EQ(solver_->asked.size(), 1u);
  EXPECT_EQ(solver_->asked[0].attrs.at("context:node:22"), "oci-layout://bases@" + digest_);
}

TEST_F(ImageBuildTest, GivenDockerfileBuildsInAnEmptyContextWithoutArguments) {
  ImageBuild in;
  in.id = "img-given";
  in.context = Project("this is not read\n");
  in.dockerfile = From();
  // The refusal test has both of these arguments turned down for a project's own Dockerfile. Here
  // they are neither refused nor passed on, and the build succeeds.
  in.args = {{"BUILDKIT_SYNTAX", "x"}, {"KEY", "qv_secret_abc"}};
  auto got = Build(in);
  ASSERT_TRUE(IsOk(got));
  ASSERT_EQ(solver_->asked.size(), 1u);
  // rfind with position 0 can only match at the start, so it returns 0 just for keys that begin
  // with the prefix; other keys give npos.
  for (const auto& [k, v] : solver_->asked[0].attrs) EXPECT_NE(k.rfind("build-arg:", 0), 0u) << k;
  EXPECT_TRUE(solver_->context_empty);
  EXPECT_EQ(solver_->dockerfile, From());
  EXPECT_NE(journal_.find("Quorvane's Dockerfile\n" + From()), std::string::npos);
  EXPECT_FALSE(Exists(dir_ / "builds/img-given"));
}

// Every row plays the same progress, in which RUN npm ci fails, and varies how the solve itself
// ends: with an error, by hanging, or with a digest that can't be used. The failure code must
// therefore follow the solve's end, not the failed vertex.
TEST_F(ImageBuildTest, FailedSolvesAreToldApart) {
  struct Case {
    const char* name;
    base::Err fail;
    bool hang;
    std::string digest;
    std::string failure;  // "" for a plain error
    std::string step;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"failed step", base::New("process \"/bin/sh -c npm ci\" did not complete successfully: exit code: 1"), false,
       "", "step_failed", "RUN npm ci", "exit code: 1"},
      {"host network at solve time", base::New("network.host is not allowed"), false, "", "dockerfile", "",
       "RUN --network=host isn't allowed"},
      {"insecure at solve time", base::New("security.insecure is not allowed"), false, "", "dockerfile", "",
       "RUN --security=insecure isn't allowed"},
      {"past the time limit", {}, true, "", "timeout", "", "context deadline exceeded"},
      {"no digest", {}, false, "", "", "", "build: buildkitd returned no image digest for img-f"},
      {"not a sha256 digest", {}, false, "md5:abc", "", "", "no image digest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    solver_ = std::make_shared<FakeSolver>();
    released_ = 0;
    solver_->fail = c.fail;
    solver_->hang = c.hang;
    solver_->digest = c.digest;
    // A cancelled step is never the one that failed; the first real
    // failure is, and a later one doesn't replace it.
    solver_->progress = {{{{"v1", "[2/3] COPY . .", true, "context canceled"},
                           {"v2", "[3/3] RUN npm ci", true, "exit code: 1"},
                           {"v3", "[4/4] RUN npm test", true, "exit code: 2"}},
                          {{"v2", "npm ERR! missing lockfile\n"}}}};
    Builder b = MakeBuilder();
    // The hanging row ends by this limit alone, as its caller never cancels, and so must come out
    // as a timeout with the deadline's text.
    b.image_timeout = std::chrono::milliseconds(300);
    ImageBuild in;
    in.id = "img-f";
    in.context = Project(From());
    auto got = b.BuildImage(base::Context::Background(), in, nullptr);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().Message().find(c.text), std::string::npos) << got.error().Message();
    const ImageError* ie = AsImageError(got.error());
    if (c.failure.empty()) {
      EXPECT_EQ(ie, nullptr);
    } else {
      ASSERT_NE(ie, nullptr) << got.error().Message();
      EXPECT_EQ(ie->failure, c.failure);
      // Only step_failed names a step. The other coded rows expect it empty although the progress
      // they play holds a failed one.
      EXPECT_EQ(ie->step, c.step);
      if (c.failure == "step_failed" || c.failure == "timeout") {
        EXPECT_NE(ie->tail.find("npm ERR! missing lockfile"), std::string::npos) << ie->tail;
      }
    }
    EXPECT_EQ(released_, 1);
    EXPECT_FALSE(Exists(dir_ / "builds/img-f"));
  }
}

// Two ends that say nothing about the Dockerfile, told by different errors: a missing builder is
// an ImageError with its own code, while a caller's cancel must still match ErrCanceled.
TEST_F(ImageBuildTest, NoBuilderAndACancelledCaller) {
  Builder b = MakeBuilder();
  b.buildkit = nullptr;
  ImageBuild in;
  in.id = "img-nb";
  in.context = Project(From());
  auto got = b.BuildImage(base::Context::Background(), in, nullptr);
  ASSERT_FALSE(got.has_value());
  const ImageError* ie = AsImageError(got.error());
  ASSERT_NE(ie, nullptr);
  EXPECT_EQ(ie->failure, "no_builder");
  EXPECT_FALSE(Exists(dir_ / "builds/img-nb"));

  // A caller that gives up gets its own error, not a failed build.
  b = MakeBuilder();
  solver_->hang = true;
  auto c = base::Context::WithCancel(base::Context::Background());
  std::thread cancel([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c.cancel();
  });
  got = b.BuildImage(c.ctx, in, nullptr);
  // Joined before the ASSERT below, which returns from the test on failure: destroying a thread
  // that is still joinable calls std::terminate.
  cancel.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error().Message();
  EXPECT_FALSE(Exists(dir_ / "builds/img-nb"));
}

TEST_F(ImageBuildTest, ABaseThatFillsTheDiskEndsTheBuildAsFull) {
  Builder b = MakeBuilder();
  ImageBuild in;
  in.id = "img-full";
  in.context = Project(From());
  in.disk_limit = 1000;  // the busybox layer alone is far bigger
  auto got = b.BuildImage(base::Context::Background(), in, nullptr);
  ASSERT_FALSE(got.has_value());
  // The same error is read as two types: Error gives the step the build was in, SizeError the
  // cause. The limit acts before the solve, so the solver is never asked.
  const auto* be = base::As<Error>(got.error());
  ASSERT_NE(be, nullptr) << got.error().Message();
  EXPECT_EQ(be->step, kBuilding);
  EXPECT_NE(base::As<SizeError>(got.error()), nullptr);
  EXPECT_TRUE(solver_->asked.empty());
  EXPECT_FALSE(Exists(dir_ / "builds/img-full"));
}

// buildah's lines as the steps of the build's progress: its vertexes, and
// the steps told to whoever follows the build.
TEST(BuildahSteps, StepLinesBecomeTheProgressReadersVertexes) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<std::string> names;  // the started vertexes, in order
    std::vector<BuildStep> steps;
  };
  // That is 204 characters: the vertex name keeps them all, while the step told to a follower is
  // cut to 120 and ends in an ellipsis.
  const std::string long_run = "RUN " + std::string(200, 'x');
  // "STEP 2/3: RUN npm ci" turns into the vertex "[2/3] RUN npm ci"; the output line that starts
  // with [3/3] lacks STEP and stays output. COMMIT starts the export, told as an empty step. In
  // the staged row, AS Build is lowered to build, and the unnamed second stage, index 1, becomes
  // stage-1.
  const std::vector<Case> cases = {
      {{"STEP 1/3: FROM quorvane.local/base:1", "STEP 2/3: RUN npm ci", "added 3 packages",
        "[3/3] RUN output that looks like a step", "STEP 3/3: CMD x", "COMMIT quorvane.local/build/b"},
       {"[1/3] FROM quorvane.local/base:1", "[2/3] RUN npm ci", "[3/3] CMD x", "exporting to image"},
       {{1, 3, "", "FROM quorvane.local/base:1"}, {2, 3, "", "RUN npm ci"}, {3, 3, "", "CMD x"}, {}}},
      {{"[1/2] STEP 1/2: FROM golang AS Build", "[1/2] STEP 2/2: RUN go build", "[2/2] STEP 1/2: FROM static",
        "[2/2] STEP 2/2: COPY --from=build /a /a"},
       {"[build 1/2] FROM golang AS Build", "[build 2/2] RUN go build", "[stage-1 1/2] FROM static",
        "[stage-1 2/2] COPY --from=build /a /a"},
       {{1, 2, "build", "FROM golang AS Build"},
        {2, 2, "build", "RUN go build"},
        {1, 2, "stage-1", "FROM static"},
        {2, 2, "stage-1", "COPY --from=build /a /a"}}},
      // A long instruction is cut as error lines are.
      {{"STEP 1/1: " + long_run}, {"[1/1] " + long_run}, {{1, 1, "", long_run.substr(0, 120) + "\u2026"}}},
  };
  for (const Case& c : cases) {
    // What a line means depends on the lines before it, so each row needs a reader of its own.
    StepReader r;
    std::vector<std::string> names;
    std::vector<BuildStep> steps;
    std::string user;
    Progress p([&](std::string_view s) { user += s; }, [](std::string_view) {},
               [&](const BuildStep& s) { steps.push_back(s); });
    for (const std::string& l : c.lines) {
      SolveStatus s = r.Line(l);
      for (const Vertex& v : s.vertexes)
        if (v.started && v.name != "buildah") names.push_back(v.name);
      p.Status(s);
    }
    EXPECT_EQ(names, c.names);
    // Steps are compared only after the failure has been fed in, so the failure must not add a
    // step of its own.
    p.Status(r.Fail("exit status 1"));
    EXPECT_EQ(steps, c.steps) << c.lines.front();
  }
  // Output between steps belongs to the step; a failure marks it.
  StepReader r;
  std::string user;
  Progress p([&](std::string_view s) { user += s; }, [](std::string_view) {});
  for (const char* l : {"STEP 1/2: FROM x", "--> Using cache 0d07de3973d", "STEP 2/2: RUN npm ci", "npm ERR! nope"})
    p.Status(r.Line(l));
  p.Status(r.Fail("building at STEP \"RUN npm ci\": exit status 1"));
  // The FROM line and the cache notice are absent: the user sees the RUN step and its output. The
  // [2/2] stays in this text but is cut from what Failed returns.
  EXPECT_EQ(user, "[2/2] RUN npm ci\nnpm ERR! nope\n");
  EXPECT_EQ(p.Failed(), "RUN npm ci");
}

TEST(BuildahStore, OnlyAnImageNameCarriesACacheKey) {
  EXPECT_EQ(CacheName("abcdefgh"), "quorvane.local/cache/abcdefgh:last");
  // The key becomes part of an image name, where a slash or a colon would change the repository or
  // the tag. An empty result means the key gives no cache name.
  for (const char* bad : {"", "Upper", "a/b", "../x", "-lead", "a:b", "a b"}) EXPECT_EQ(CacheName(bad), "") << bad;
}

// After every build, a failed one too, buildah's storage goes back under
// its cap: the unnamed layer cache first, every image only when that is
// not enough, nothing while it fits.
TEST(BuildahStore, IsTrimmedToItsCapAfterABuild) {
  // A buildah that fails every build and keeps its cache and its bases as
  // two folders of its storage; it notes each command it was given.
  const std::string fake = R"(#!/bin/sh
root=$2
shift 6
echo "$*" >> "$root/../asked"
case "$1 $2" in
  "rmi --prune") rm -rf "$root/cache" ;;
  "rmi --all") rm -rf "$root/bases" ;;
  "build "*) echo "Error: no build here"; exit 1 ;;
esac
)";
  constexpr int64_t kKiB = 1024;
  // Against the cap of 256 KiB, 64 + 64 = 128 fits. 300 + 64 = 364 is over, and dropping the cache
  // leaves 64. 64 + 300 = 364 is over too, but dropping the cache leaves 300, so the images go as
  // well.
  const struct {
    std::string name;
    int64_t cache, bases;
    std::vector<std::string> trims;
  } cases[] = {
      {"it fits", 64, 64, {}},
      {"the cache goes", 300, 64, {"rmi --prune"}},
      {"the images go too", 64, 300, {"rmi --prune", "rmi --all --force"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::TempDir dir{"qv-buildah-trim"};
    dir.Write("buildah", fake, 0755);
    dir.Write("store/cache/layer", std::string(c.cache * kKiB, 'c'));
    dir.Write("store/bases/layer", std::string(c.bases * kKiB, 'b'));
    dir.Write("ctx/Dockerfile", "FROM scratch\n");
    BuildahConfig bc;
    bc.program = dir / "buildah";
    // The fake reads the storage path from its second argument and drops six before it looks at
    // the command, so it depends on the solver's leading options keeping that count and order. It
    // notes the commands beside the store, in dir's asked file.
    bc.storage = dir / "store";
    bc.runroot = dir / "run";
    bc.max_store = 256 * kKiB;
    // FROM scratch has no base to bring in, so this must not be called.
    bc.import = [](const base::Context&, const std::string&, const std::string&) -> base::Result<std::string> {
      return base::New("never imported");
    };
    BuildahSolver solver(std::move(bc));
    SolveOptions opts;
    opts.frontend = "dockerfile.v0";
    opts.export_type = "image";
    opts.exports["name"] = "quorvane.local/build/x";
    opts.locals["context"] = opts.locals["dockerfile"] = dir / "ctx";
    StatusQueue queue;
    // Solve reports into the queue while it runs, so a second thread empties it. The loop ends
    // when Pop yields nothing more, which has to happen after a failed build too, or the join
    // below would wait forever.
    std::thread drain([&] {
      while (queue.Pop()) {
      }
    });
    auto r = solver.Solve(base::Context::Background(), opts, queue);
    drain.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "no build here");
    std::vector<std::string> trims;
    // The asked file holds every command the fake was run with, the build among them; only the two
    // forms of trimming are picked out, in the order they came.
    std::istringstream asked(dir.Read("asked"));
    for (std::string line; std::getline(asked, line);)
      if (line.starts_with("rmi --prune") || line.starts_with("rmi --all")) trims.push_back(line);
    EXPECT_EQ(trims, c.trims);
    EXPECT_EQ(Exists(dir / "store/bases/layer"), c.trims.size() < 2);
  }
}

}  // namespace
}  // namespace qv::build
