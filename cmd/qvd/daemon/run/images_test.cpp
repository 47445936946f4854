// App images against an image store kept in memory and a fake Solver: the
// variables a build is given, the copy under the app's local name and the
// release's record, the rebuild of an image this computer lacks, the
// sweeps, and what the owner reads of each kind of failed build.
#include "cmd/qvd/daemon/run/images.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "qvd/applog/applog.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "qvd/build/base_image.h"
#include "qvd/build/builder.h"
#include "qvd/build/testing/fake_solver.h"
#include "qvd/detect/compose.h"
#include "qvd/detect/plan.h"
#include "qvd/releases/store.h"
#include "qvd/runtime/containerd.h"
#include "qvd/runtime/image_store.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::daemon {
namespace {

namespace fs = std::filesystem;
using build::testing::FakeSolver;

// The engine's two namespaces as names to facts.
class MemStore : public runtime::ImageStore {
 public:
  // Held by the methods below and by the fixture's import hook. It isn't recursive, so none of
  // them may call another while holding it.
  std::mutex mu;
  // Namespace, then image name, then facts. Looking up a namespace nobody has used creates it
  // empty, so the methods need no case for an unknown one.
  std::map<std::string, std::map<std::string, runtime::ImageFacts>> ns;

  // The source entry is erased after the copy, so this is really a move. The target goes into
  // runtime::kNamespace whatever from_ns is.
  base::Result<runtime::CopiedImage> CopyImage(const base::Context&, const std::string& from_ns,
                                               const std::string& from, const std::string& to) override {
    std::lock_guard l(mu);
    auto it = ns[from_ns].find(from);
    if (it == ns[from_ns].end()) return base::New("no image " + from);
    // A target name that KeptImageDigest finds no digest in is refused before anything changes, so
    // a caller that forgets to pin the digest fails its test.
    if (!runtime::KeptImageDigest(to)) return base::New("bad name " + to);
    // Taken by value because the erase below invalidates the iterator.
    runtime::ImageFacts f = it->second;
    ns[std::string(runtime::kNamespace)][to] = f;
    ns[from_ns].erase(it);
    return runtime::CopiedImage{f, {}};
  }
  // Looks only in runtime::kNamespace: an image still waiting in the build namespace counts as
  // missing here.
  base::Result<runtime::ImageFacts> ImageInfo(const base::Context&, const std::string& ref) override {
    std::lock_guard l(mu);
    auto& m = ns[std::string(runtime::kNamespace)];
    auto it = m.find(ref);
    if (it == m.end()) return runtime::ErrImageMissing;
    return it->second;
  }
  base::Result<std::vector<std::string>> ListImages(const base::Context&, const std::string& n,
                                                    const std::string& prefix) override {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    // rfind at position 0 is a starts-with test. An empty prefix matches all names, which the
    // first test uses to show that a namespace is empty.
    for (const auto& [name, f] : ns[n])
      if (name.rfind(prefix, 0) == 0) out.push_back(name);
    return out;
  }
  // Removing a name that isn't there succeeds too, since erase then does nothing.
  base::Status RemoveImage(const base::Context&, const std::string& n, const std::string& ref) override {
    std::lock_guard l(mu);
    ns[n].erase(ref);
    return base::Ok();
  }
  bool Has(const std::string& n, const std::string& ref) {
    std::lock_guard l(mu);
    return ns[n].count(ref) > 0;
  }
};

const std::string kApp = "abcdefgh";
const std::string kOther = "zyxwvuts";
// The shape of a real sha256 digest, 64 hex digits, made from one character. Tests must pass a hex
// digit, and different ones give different images.
std::string Digest(char c) { return "sha256:" + std::string(64, c); }

// Real registry, release store and builder over a temporary directory; only the solver and the
// engine's image store are fakes.
class AppImagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "projects");
    solver_ = std::make_shared<FakeSolver>();
    // What the solver builds shows up in the build namespace under the
    // name it was asked for.
    solver_->import = [this](const base::Context&, const std::string& name) -> base::Result<std::string> {
      // The lock is needed because this writes the store's map from outside its methods.
      std::lock_guard l(images_.mu);
      // The exposed port and the size are arbitrary, but the first test expects exactly these on
      // the recorded image.
      images_.ns[std::string(runtime::kBuildkitNamespace)][name] = {{"8080/tcp"}, 12345};
      return digest_;
    };
    builder_.root = dir_ / "builds";
    builder_.buildkit = build::testing::Lend(solver_, nullptr);
    // Both ids must be registered: kApp is the one built, kOther owns the foreign image in the
    // rebuild test. Only kApp gets a display name.
    for (const std::string& id : {kApp, kOther}) {
      Project p;
      p.id = id;
      p.name = id == kApp ? "shop" : "";
      ASSERT_TRUE(apps_.Lock().Insert(p));
    }
    // The hooks capture the fixture and read its fields when called, so a test can set up_ to
    // false after this point and the engine is down from the next call on.
    images_for_ = std::make_unique<AppImages>(AppImages::Uses{
        .log = base::Logger(),
        .now = nullptr,
        .data_root = dir_.path(),
        .apps = apps_,
        .store = [this] { return &store_; },
        .builder = &builder_,
        .images = [this]() -> runtime::ImageStore* { return up_ ? &images_ : nullptr; },
        .engine_down = [](base::Err cause) { return base::Wrap(cause, "sandbox engine unavailable"); },
        .build_vars = [](const Project&) {
          // The first two are builder settings, one in capitals and one in small letters, and must
          // be dropped in either case. The last two are the app's own and must reach the solver
          // unchanged.
          return std::vector<std::string>{"BUILDKIT_SYNTAX=x", "buildkit_foo=y", "GREETING=hi", "Mixed_Case=1"};
        },
    });
  }

  // An image release of the app whose source is this Dockerfile.
  std::string Release(const std::string& app, const std::string& dockerfile = "FROM scratch\nCOPY . /\n") {
    // One source directory per app: a second call for the same app writes its Dockerfile to the
    // same path.
    const std::string src = dir_ / ("src-" + app);
    dir_.Write("src-" + app + "/Dockerfile", dockerfile);
    fs::create_directories(dir_ / "out");
    auto rel = store_.Stage(app, src, dir_ / "out", "image");
    // EXPECT and not ASSERT, because gtest's fatal assertions need a function that returns void.
    // After a failure the caller gets an empty id.
    EXPECT_TRUE(IsOk(rel));
    return rel ? rel->id : "";
  }

  // The order of these fields matters. dir_ comes first because the registry and the store are
  // built from its path, and images_for_ comes last so that it is destroyed before the things it
  // refers to.
  qv::testing::TempDir dir_{"qv-appimages"};
  AppRegistry apps_{dir_ / "projects", base::Logger()};
  releases::Store store_{dir_ / "projects"};
  build::Builder builder_;
  std::shared_ptr<FakeSolver> solver_;
  MemStore images_;
  std::string digest_ = Digest('1');
  bool up_ = true;
  std::unique_ptr<AppImages> images_for_;
};

TEST_F(AppImagesTest, ABuiltImageIsCopiedUnderTheAppsNameAndRecorded) {
  const std::string rel = Release(kApp);
  // The solver's label "[2/2] COPY . /" has to arrive as step 2 of 2 with the instruction alone,
  // without the bracketed counter.
  solver_->progress = {{{{"v1", "[2/2] COPY . /", true, ""}}, {}}};
  std::vector<build::BuildStep> steps;
  auto img = images_for_->BuildImage(base::Context::Background(), kApp, rel, {}, nullptr,
                                     [&](const build::BuildStep& s) { steps.push_back(s); });
  ASSERT_TRUE(IsOk(img));
  // The build's steps reach whoever the publish gave.
  EXPECT_EQ(steps, (std::vector<build::BuildStep>{{2, 2, "", "COPY . /"}}));
  // The digest is the one the import hook reported, so the name follows from what was built and
  // not from what the solver was asked for.
  const std::string name = "quorvane.local/app/" + kApp + "@" + digest_;
  EXPECT_EQ(img->ref, name);
  EXPECT_EQ(img->exposed, std::vector<std::string>{"8080/tcp"});
  EXPECT_EQ(img->size, 12345);
  EXPECT_TRUE(images_.Has(std::string(runtime::kNamespace), name));
  // Nothing may stay behind in the build namespace once the image has been copied.
  EXPECT_TRUE(images_.ListImages(base::Context::Background(), std::string(runtime::kBuildkitNamespace), "")->empty());
  auto read = releases::Store::Read(store_.Dir(kApp, rel));
  ASSERT_FALSE(read.err);
  ASSERT_TRUE(read.release.image.has_value());
  // Read back from the release's directory, so this shows the record was written and not just
  // returned.
  EXPECT_EQ(*read.release.image, *img);

  // The builder's own settings never come from the app; the rest pass with
  // their case.
  ASSERT_EQ(solver_->asked.size(), 1u);
  std::vector<std::string> args;
  // "build-arg:" is 10 characters long, hence substr(10). Other attributes of the solve are
  // ignored.
  for (const auto& [k, v] : solver_->asked[0].attrs)
    if (k.rfind("build-arg:", 0) == 0) args.push_back(k.substr(10) + "=" + v);
  // BUILDKIT_CACHE_MOUNT_NS isn't among the fixture's build_vars: the build adds it with the app's
  // id, which keeps one app's cache mounts apart from another's.
  EXPECT_EQ(args, (std::vector<std::string>{"BUILDKIT_CACHE_MOUNT_NS=" + kApp, "GREETING=hi", "Mixed_Case=1"}));

  // Without an engine there is no store to build into.
  up_ = false;
  auto down = images_for_->BuildImage(base::Context::Background(), kApp, rel, {}, nullptr);
  ASSERT_FALSE(down.has_value());
  // Searched for and not compared whole, since engine_down wraps the cause in words of its own.
  EXPECT_NE(down.error().Message().find("no image store"), std::string::npos);
}

TEST_F(AppImagesTest, AnImageThisComputerLacksIsRebuiltKeepingItsPort) {
  const std::string rel = Release(kApp);
  // A record naming another app's image counts as none.
  releases::Image foreign;
  // The release belongs to kApp but its record names an image of kOther.
  foreign.ref = "quorvane.local/app/" + kOther + "@" + Digest('9');
  foreign.port = 3000;
  foreign.bases = std::map<std::string, std::string>{{"node:22", "example.org/node@" + Digest('7')}};
  ASSERT_TRUE(store_.SetImage(kApp, rel, foreign));
  // The foreign image is present in the engine's store, so a rebuild can only come from its name
  // belonging to another app, not from its absence.
  images_.ns[std::string(runtime::kNamespace)][foreign.ref] = {};

  auto img = images_for_->ImageFor(base::Context::Background(), kApp, rel);
  ASSERT_TRUE(IsOk(img));
  EXPECT_EQ(img->ref, "quorvane.local/app/" + kApp + "@" + digest_);
  // The solver's image exposes 8080, so 3000 can only have been carried over from the old record.
  EXPECT_EQ(img->port, 3000);
  auto read = releases::Store::Read(store_.Dir(kApp, rel));
  ASSERT_TRUE(read.release.image.has_value());
  EXPECT_EQ(read.release.image->port, 3000);
  bool rebuild_log = false;
  // The "x" is a throwaway build id: only the directory of the resulting path is used. The log is
  // found by its prefix because the rest of its name isn't known here.
  for (const auto& e : fs::directory_iterator(fs::path(applog::BuildPath(dir_.path(), kApp, "x")).parent_path()))
    rebuild_log = rebuild_log || e.path().filename().string().starts_with("build-rebuild-");
  EXPECT_TRUE(rebuild_log);

  // Once it is here, nothing is built again.
  ASSERT_EQ(solver_->asked.size(), 1u);
  // The record now names the app's own image and the store has it, so the solver's count must stay
  // at one.
  auto again = images_for_->ImageFor(base::Context::Background(), kApp, rel);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(solver_->asked.size(), 1u);
}

TEST_F(AppImagesTest, SweepsKeepWhatReleasesNameAndNothingElse) {
  const std::string ns(runtime::kNamespace), bns(runtime::kBuildkitNamespace);
  // Two releases, the first live before the second.
  const std::string old_rel = Release(kApp);
  ASSERT_TRUE(store_.Switch(kApp, old_rel));
  const std::string live_rel = Release(kApp, "FROM scratch\n");
  // With equal ids the second SetImage would replace the first record, and the check on the older
  // release would prove nothing.
  ASSERT_NE(old_rel, live_rel);
  const std::string kept_old = "quorvane.local/app/" + kApp + "@" + Digest('a');
  const std::string kept_live = "quorvane.local/app/" + kApp + "@" + Digest('b');
  const std::string unused = "quorvane.local/app/" + kApp + "@" + Digest('c');
  const std::string gone_app = "quorvane.local/app/qqqqqqqq@" + Digest('d');
  // Under the same prefix and named by no release, yet Sweep must leave it, unlike the image of
  // the app that is gone.
  const std::string not_ours = "quorvane.local/app/UPPER@" + Digest('e');
  for (const auto& [r, ref] : {std::pair{old_rel, kept_old}, std::pair{live_rel, kept_live}}) {
    releases::Image img;
    img.ref = ref;
    ASSERT_TRUE(store_.SetImage(kApp, r, img));
  }
  ASSERT_TRUE(store_.Switch(kApp, live_rel));
  for (const std::string& n : {kept_old, kept_live, unused, gone_app, not_ours}) images_.ns[ns][n] = {};
  // Build images are removed without regard to any release's record.
  images_.ns[bns]["quorvane.local/build/img-1"] = {};

  // The fixture sets no sweep_services, so this also covers a sweep with that hook empty.
  images_for_->Sweep();
  EXPECT_TRUE(images_.Has(ns, kept_old));  // a release that isn't live still names it
  EXPECT_TRUE(images_.Has(ns, kept_live));
  EXPECT_FALSE(images_.Has(ns, unused));
  EXPECT_FALSE(images_.Has(ns, gone_app));
  EXPECT_TRUE(images_.Has(ns, not_ours));
  EXPECT_FALSE(images_.Has(bns, "quorvane.local/build/img-1"));

  // An app whose releases are gone keeps none.
  fs::remove_all(dir_ / ("projects/" + kApp + "/releases"));
  // GC has to go by what is on disk now: a missing releases directory means no references, so both
  // images that Sweep kept are removed.
  images_for_->GC(kApp);
  EXPECT_FALSE(images_.Has(ns, kept_old));
  EXPECT_FALSE(images_.Has(ns, kept_live));
}

TEST(AppImageErrors, EachFailureHasItsCatalogueError) {
  auto err = [](std::string failure, int line = 0) {
    build::ImageError e;
    e.failure = std::move(failure);
    e.line = line;
    return e;
  };
  struct Case {
    build::ImageError e;
    std::string id;
    std::string sentence_part;
    // Whether the end of the build's output is expected as evidence. It is for a timeout or a
    // failed step, where the output tells the owner more than the sentence.
    bool tail;
  };
  build::ImageError host = err("dockerfile", 7);
  host.reason = "RUN --network=host isn't allowed";
  build::ImageError host0 = host;
  host0.line = 0;
  build::ImageError add = err("add_link", 4);
  add.src = "https://example.com/repo.git#main";
  build::ImageError base = err("base_image", 1);
  base.image = "node:22";
  base.base = "weird";
  build::ImageError login = base;
  // The base field picks the words after the colon; "login" becomes "it needs a login".
  login.base = "login";
  build::ImageError step = err("step_failed");
  // A failed step that is known is quoted and gives QV-BUILD-022. The same failure without a step
  // gives QV-BUILD-017, which points to the logs instead.
  step.step = "RUN npm ci";
  const std::vector<Case> cases = {
      {err("syntax", 1), "QV-BUILD-019", "on line 1", false},
      {err("timeout"), "QV-BUILD-023", "longer than 30 minutes", true},
      {add, "QV-BUILD-020", "`RUN git clone --branch main https://example.com/repo.git`", false},
      {base, "QV-BUILD-021", "can't be used: .", false},
      {login, "QV-BUILD-021", "can't be used: it needs a login.", false},
      {host, "QV-BUILD-018", "RUN --network=host isn't allowed (line 7).", false},
      {host0, "QV-BUILD-018", "can't be used: RUN --network=host isn't allowed.", false},
      {err("no_builder"), "QV-BUILD-024", "image builder couldn't start", false},
      {step, "QV-BUILD-022", "`RUN npm ci`", true},
      {err("step_failed"), "QV-BUILD-017", "run `quorvane logs shop`", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + c.sentence_part);
    errors::Error e = AppImages::CatalogErr("shop", c.e, "line one\nline two");
    EXPECT_EQ(e.id, c.id);
    EXPECT_NE(e.sentence.find(c.sentence_part), std::string::npos) << e.sentence;
    // The two-line tail must be split at the newline into separate log lines, or be left out
    // entirely.
    const std::vector<std::string> want =
        c.tail ? std::vector<std::string>{"line one", "line two"} : std::vector<std::string>{};
    EXPECT_EQ(e.evidence.log_lines, want);
  }
}

TEST(AppImageErrors, DownloadSteps) {
  // The rows in turn: ".GIT" counts in any case and the part after # becomes the branch; a git@
  // address is a repository without the suffix; any other link is fetched with curl; a trailing
  // slash doesn't hide ".git" and stays in the command.
  const std::pair<std::string, std::string> steps[] = {
      {"https://example.com/x.GIT#main", "RUN git clone --branch main https://example.com/x.GIT"},
      {"git@example.com:o/r", "RUN git clone git@example.com:o/r"},
      {"https://example.com/a.tgz", "RUN curl -fsSLO https://example.com/a.tgz"},
      {"https://example.com/r.git/", "RUN git clone https://example.com/r.git/"},
  };
  for (const auto& [src, want] : steps) EXPECT_EQ(DownloadStep(src), want) << src;
}

}  // namespace
}  // namespace qv::daemon
