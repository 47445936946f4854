#include "cmd/qvd/daemon/publish/job_errors.h"

#include <gtest/gtest.h>

#include <mutex>

#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/model/app_keys.h"
#include "cmd/qvd/daemon/run/app_start.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/sandbox.h"
#include "qvd/applog/applog.h"
#include "qvd/build/base_image.h"
#include "qvd/build/builder.h"
#include "qvd/build/gitnet.h"
#include "qvd/detect/plan.h"
#include "qvd/net/hostfacts.h"
#include "qvd/publish/publish.h"
#include "qvd/runtime/apps.h"
#include "qvd/uploads/uploads.h"
#include "testing/status.h"

namespace qv::daemon {
namespace {

constexpr std::string_view kSecret = "s3cr3t-value-123";
// What the mask puts in place of kSecret. The name in the brackets is the key the value is
// registered under, so it has to match the API_TOKEN entry given to MaskValues and SetKey below.
constexpr std::string_view kHidden = "[hidden: API_TOKEN]";

// A mapping over two apps ("a1" named "My Shop", "a2" named "shop"), one
// private key, an app log whose crash lines name the key, and a log the
// test reads.
class JobErrorsTest : public ::testing::Test {
 protected:
  // The sink is global and its lambda holds this fixture, so TearDown has to clear it; otherwise a
  // later log line would write into a destroyed log_.
  void SetUp() override {
    base::SetLogSink([this](std::string_view l) {
      std::lock_guard lk(mu_);
      log_.emplace_back(l);
    });
  }
  void TearDown() override { base::SetLogSink(nullptr); }

  // Builds a fresh set on each call, so a test can null one entry without touching another's. The
  // image_err lambda holds this fixture and must not outlive it.
  JobErrors::Uses Uses() {
    JobErrors::Uses u;
    u.log = base::Logger();
    u.record = [](const std::string& app) -> base::Result<Project> {
      Project p;
      p.id = app;
      // The space in "My Shop" matters: a shell would split it, so git commands show the id a1,
      // while build sentences still say My Shop. "shop" needs no quoting and is used as it is. Any
      // other id yields an error, which makes the mapping fall back to the id.
      if (app == "a1") p.name = "My Shop";
      else if (app == "a2") p.name = "shop";
      else return base::New("registry: no such app");
      return p;
    };
    u.mask = [](const std::string&) { return MaskValues({{"API_TOKEN", std::string(kSecret)}}); };
    // Returns the secret in the clear, unlike the daemon's own crash tail, so a hidden value in
    // the evidence proves that As masks the lines itself.
    u.crash_tail = [](const std::string& app) {
      return std::vector<std::string>{"listening as " + app, "panic: token " + std::string(kSecret)};
    };
    u.upload_err = publish::UploadCatalogErr;
    // Keeps the tail it was handed, so a test can see how the output was cut and whether this was
    // called at all.
    u.image_err = [this](const std::string& app, const build::ImageError& e, const std::string& tail) {
      image_tail_ = tail;
      errors::Error out = CatalogErr("QV-BUILD-022", {{"step", e.step}, {"name", app}}, "");
      out.evidence.log_lines = {tail};
      return out;
    };
    return u;
  }
  // Returns a copy made under the lock, so a caller can walk it while the sink goes on appending.
  std::vector<std::string> Logged() {
    std::lock_guard lk(mu_);
    return log_;
  }
  void ClearLog() {
    std::lock_guard lk(mu_);
    log_.clear();
  }

  std::string image_tail_;

 private:
  std::mutex mu_;
  std::vector<std::string> log_;
};

// A failed build step: the script's exit code, or the engine's error.
base::Err Step(std::string_view name, int code, std::string tail, base::Err engine = {}) {
  // A non-empty engine error marks a step that failed outside the script. Raw then logs the error
  // even when the step has a catalogue entry, since the tail may not mention it.
  return base::Err::Make<build::Error>(std::string(name), code, std::move(tail), std::move(engine));
}

// The host is fixed because the refused-token sentence quotes it. Raw logs these failures as "qvd:
// publish <app>", whatever action it was given.
base::Err Git(std::string failure, std::string cause) {
  build::GitError g;
  g.failure = std::move(failure);
  g.host = "github.com";
  g.err = base::New(std::move(cause));
  return build::MakeGitError(std::move(g));
}

TEST_F(JobErrorsTest, EveryKindOfFailureInTheTableOrder) {
  const std::string secret(kSecret);
  const std::vector<std::string> crash = {"listening as a1", "panic: token " + std::string(kHidden)};
  // Has the secret in both sentence and evidence, under one wrapping. Raw returns a catalogued
  // error as found, without logging, so only the masking in As can hide it.
  const base::Err wrapped_catalogued = base::Wrap(
      Catalogued(CatalogErr("QV-BUILD-016", {{"name", secret}}, "npm ERR! " + secret)), "publish");
  // Shared by two cases that differ only in exit code: with 137 the answer is out of memory, with
  // 1 it is the missing import. This pins that the exit code wins over what the log says.
  const std::string unresolved = "qv-step: building\nsrc/main.js:3:7: ERROR: Could not resolve \"./nav\"\n";
  // An empty evidence list is a real expectation, that there are no lines; only {"*"} skips the
  // comparison.
  struct Case {
    std::string name;
    std::string app;
    base::Err err;
    std::string id;
    std::vector<std::string> sentence_has;
    std::vector<std::string> evidence;  // {"*"}: not checked
    std::string logged;                 // a line that holds this is logged; "": nothing is
  };
  // Several rows pin precedence or a computed value. Joining not-ready with stopped must give
  // QV-START-010, because Raw tests for the stop first. 1610612736 bytes over 1073741824 is the
  // 1.5 GB in the sentence. A NotAnswering status of 502 is quoted, while 0 reads as no answer.
  // The getting_files step has no build entry, so it ends in QV-MACHINE-004 with the action's
  // name.
  const std::vector<Case> cases = {
      {"a catalogued error inside another", "a1", wrapped_catalogued, "QV-BUILD-016", {"logs " + std::string(kHidden)},
       {"npm ERR! " + std::string(kHidden)}, ""},
      {"a git failure", "a1", base::Wrap(Git("token_refused", "git fetch: fatal: " + secret), "build"), "QV-GIT-008",
       {"token for github.com was refused", "--app a1`"}, {},
       "qvd: publish a1: build: git fetch: token_refused: git fetch: fatal: " + std::string(kHidden)},
      {"a git failure of an app whose name a shell takes", "a2", Git("unreadable", "git: not found"), "QV-GIT-003",
       {"--app shop`"}, {}, "qvd: publish a2: "},
      {"a git failure of an app without a record", "zz", Git("no_ref", ""), "QV-GIT-004", {}, {}, "qvd: publish zz: "},
      {"an upload refusal", "a1", base::Wrap(uploads::ErrStalled(), "upload"), "QV-BUILD-009", {}, {}, ""},
      {"a refused Procfile line", "a1",
       base::Wrap(base::Err::Make<detect::WorkerError>("queue", "its command is empty", "a command after `queue:`"),
                  "build"),
       "QV-DETECT-004", {"start this app's worker `queue`: its command is empty. Add a command after `queue:`"}, {},
       "detect: Procfile workers: its command is empty"},
      {"the engine down", "a1", base::Err::Make<EngineDown>(base::New("dial " + secret)), "QV-MACHINE-011",
       {"sandbox service isn't running"}, {"sandbox engine unavailable: dial " + std::string(kHidden)}, ""},
      {"route_localnet on", "a1", base::Err::Make<net::RouteLocalnetError>("eth0", "1"), "QV-NETWORK-003",
       {"(`net.ipv4.conf.eth0.route_localnet=1`)"}, {}, ""},
      // The runtime's not-ready error carries why; a stop wins.
      {"an app that stopped", "a1", base::Join({runtime::ErrNotReady, runtime::ErrAppStopped}), "QV-START-010", {},
       crash, ""},
      {"an app listening on nothing", "a1", base::Wrap(runtime::ErrNotReady, "start copy 1"), "QV-START-001",
       {"`PORT=8080`"}, {"start copy 1: runtime: app is not listening"}, ""},
      {"a copy answering 502", "a1", base::Err::Make<NotAnswering>(3000, 502, base::New("timed out")),
       "QV-START-007", {"port 3000", "(it answered with a server error, 502)"}, crash, ""},
      {"a copy answering nothing", "a1", base::Err::Make<NotAnswering>(3000, 0, base::New("timed out")),
       "QV-START-007", {"(it gave no answer)"}, crash, ""},
      {"the app's files too big", "a1", base::Err::Make<build::SizeError>(true, 1610612736, 1 << 30), "QV-BUILD-010",
       {"(1.5 GB)"}, {"*"}, ""},
      {"out of memory with a missing import in the log", "a1", Step("building", 137, unresolved), "QV-BUILD-003",
       {"(4 GB limit)"}, {"qv-step: building\nsrc/main.js:3:7: ERROR: Could not resolve \"./nav\""}, ""},
      {"an import esbuild can't resolve", "a1", Step("building", 1, unresolved), "QV-BUILD-002",
       {"`src/main.js:3` imports `./nav`"}, {"*"}, ""},
      {"a version npm can't find", "a1",
       Step("installing", 1, "npm error notarget No matching version found for @acme/ui@^9.9.9\n"), "QV-BUILD-001",
       {"package `@acme/ui@^9.9.9` not found"}, {"*"}, ""},
      {"a package the registry lacks", "a1",
       Step("installing", 1, "npm error 404 Not Found - GET https://registry.npmjs.org/left-padx - Not found\n"),
       "QV-BUILD-001", {"package `left-padx@any`"}, {"*"}, ""},
      {"an install failing otherwise names the app", "a1", Step("installing", 1, "boom\n"), "QV-BUILD-016",
       {"logs My Shop`"}, {"boom"}, ""},
      {"an app without a record is named by its id", "zz", Step("building", 2, "boom\n"), "QV-BUILD-017",
       {"logs zz`"}, {"boom"}, ""},
      {"the engine failing before the script's first step", "a1",
       Step("installing", 0, "qv-say: reading\nqv-say: found node\n",
            base::New("runtime: start quorvane-build-b1: token " + secret)),
       "QV-BUILD-016", {"logs My Shop`"}, {"qv-say: reading\nqv-say: found node"},
       "qvd: getting there (a1): build: installing: runtime: start quorvane-build-b1: token " + std::string(kHidden)},
      {"another step's failure", "a1",
       Step("getting_files", 0, "fetching " + secret, base::New("build: script failed")), "QV-MACHINE-004",
       {"while doing getting there"}, {"*"}, "qvd: getting there (a1): build: getting_files: build: script failed"},
      {"anything else", "a1", base::New("releases: write " + secret + ": disk full"), "QV-MACHINE-004",
       {"while doing getting there."}, {"releases: write " + std::string(kHidden) + ": disk full"},
       "qvd: getting there (a1): releases: write " + std::string(kHidden) + ": disk full"},
  };
  const JobErrors mapping(Uses());
  for (const Case& c : cases) {
    // Without this, a line from an earlier case could satisfy this one's expectation or break one
    // that expects silence.
    ClearLog();
    auto e = mapping.As(c.app, c.err, "getting there");
    ASSERT_TRUE(e.has_value()) << c.name;
    EXPECT_EQ(e->id, c.id) << c.name << ": " << e->sentence;
    for (const std::string& h : c.sentence_has)
      EXPECT_NE(e->sentence.find(h), std::string::npos) << c.name << ": " << e->sentence;
    if (c.evidence != std::vector<std::string>{"*"}) {
      EXPECT_EQ(e->evidence.log_lines, c.evidence) << c.name;
    }
    // Runs for the {"*"} cases too, so unchecked evidence still may not leak the secret.
    for (const std::string& l : e->evidence.log_lines) EXPECT_EQ(l.find(secret), std::string::npos) << c.name;
    EXPECT_EQ(e->sentence.find(secret), std::string::npos) << c.name;
    const std::vector<std::string> logged = Logged();
    bool found = false;
    for (const std::string& l : logged) {
      EXPECT_EQ(l.find(secret), std::string::npos) << c.name << ": " << l;
      // The empty check is needed because find("") matches at position 0 of any line.
      found = found || (!c.logged.empty() && l.find(c.logged) != std::string::npos);
    }
    if (c.logged.empty()) {
      EXPECT_TRUE(logged.empty()) << c.name << ": " << ::testing::PrintToString(logged);
    } else {
      EXPECT_TRUE(found) << c.name << ": " << ::testing::PrintToString(logged);
    }
  }
  // An empty Err means nothing failed, so no error comes back.
  EXPECT_FALSE(mapping.As("a1", {}, "x").has_value());
}

TEST_F(JobErrorsTest, ImageFailuresAreLoggedThenGivenTheirTail) {
  std::string sixty;
  for (int i = 1; i <= 60; ++i) sixty += "line " + std::to_string(i) + "\n";
  build::ImageError img;
  img.failure = "step_failed";
  img.step = "RUN make";
  img.tail = sixty;
  img.err = base::New("exit code 2, token " + std::string(kSecret));
  const base::Err err = base::Wrap(base::Err::Make<build::ImageError>(img), "image build");

  const JobErrors mapping(Uses());
  auto e = mapping.Hook()("a1", err);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->id, "QV-BUILD-022");
  EXPECT_EQ(image_tail_, publish::LastLines(sixty, 50));
  EXPECT_TRUE(image_tail_.starts_with("line 11\n")) << image_tail_;
  const std::vector<std::string> logged = Logged();
  // Exactly one line, because the image branch logs and returns before the general logging further
  // down.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("qvd: publishing (a1): image build: "), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find(kHidden), std::string::npos) << logged[0];

  // Without an image mapping the failure is one the mapping does not know.
  JobErrors::Uses u = Uses();
  u.image_err = nullptr;
  ClearLog();
  // Hook's function points back at its JobErrors. The temporary lives until the end of this
  // statement, so calling it here is fine, but storing the function would leave it dangling.
  auto plain = JobErrors(u).Hook()("a1", err);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->id, "QV-MACHINE-004");
  EXPECT_NE(plain->sentence.find("while doing publishing."), std::string::npos) << plain->sentence;
  // Again one line, this time from the fallback, as the image branch is skipped whole when
  // image_err is empty.
  EXPECT_EQ(Logged().size(), 1u);
}

// A refused Dockerfile is told by its own entry, whether or not an image
// mapping is set, and the source it quotes is masked like any sentence.
TEST_F(JobErrorsTest, RefusedDockerfilesHaveTheirOwnEntries) {
  build::ImageError img;
  img.failure = "add_link";
  img.line = 3;
  img.src = "https://example.com/a.tar?token=" + std::string(kSecret);
  const base::Err err = base::Wrap(base::Err::Make<build::ImageError>(img), "image build");
  JobErrors::Uses without = Uses();
  without.image_err = nullptr;
  for (const JobErrors::Uses& u : {Uses(), without}) {
    auto e = JobErrors(u).Hook()("a1", err);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->id, "QV-BUILD-020");
    EXPECT_NE(e->sentence.find("Line 3 of the Dockerfile downloads `https://example.com/a.tar?token=" +
                               std::string(kHidden)),
              std::string::npos)
        << e->sentence;
    EXPECT_EQ(e->sentence.find(kSecret), std::string::npos) << e->sentence;
  }
  EXPECT_TRUE(image_tail_.empty());  // the image mapping was never asked
}

// Raw leaves the result as it is and uses the mask only for what it logs.
TEST_F(JobErrorsTest, RawMasksOnlyItsLogLines) {
  const JobErrors mapping(Uses());
  // Raw uses the mask it is passed and does not ask the one in Uses.
  const Mask mask = MaskValues({{"API_TOKEN", std::string(kSecret)}});
  auto e = mapping.Raw("a1", base::New("boom " + std::string(kSecret)), mask, "restarting");
  ASSERT_TRUE(e.has_value());
  // The secret is still there: whoever calls Raw directly has to mask the sentence and evidence
  // before showing them.
  EXPECT_EQ(e->evidence.log_lines, std::vector<std::string>{"boom " + std::string(kSecret)});
  const std::vector<std::string> logged = Logged();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("qvd: restarting (a1): boom " + std::string(kHidden)), std::string::npos) << logged[0];
}

// The daemon's own mapping reads the app's record, its private keys and
// its log.
class DaemonJobErrors : public fixture::DaemonFixture {};

TEST_F(DaemonJobErrors, NamesTheAppAndHidesItsKeysInItsCrashLines) {
  const std::string id = "aaaaaaaaaaaa";
  const std::string secret(kSecret);
  WriteRecord(App(id, "shop"));
  Start();
  // Stored after the daemon has started, and still hidden below, because the mask is built from
  // the key store at each call.
  ASSERT_TRUE(d->app_keys().SetKey(fixture::As(0), id, "API_TOKEN", "private", secret));
  // Writes under the same data root and id that the daemon's crash tail reads from.
  auto w = applog::AppendApp(cfg.data_root, id, [] { return std::chrono::system_clock::now(); });
  ASSERT_TRUE(IsOk(w));
  ASSERT_TRUE((*w)->Write("listening on 3000\npanic: bad token " + secret + "\n"));
  ASSERT_TRUE((*w)->Close());

  const JobErrors& mapping = d->job_errors();
  auto na = mapping.As(id, base::Err::Make<NotAnswering>(3000, 0, base::New("timed out")), "publishing");
  ASSERT_TRUE(na.has_value());
  EXPECT_EQ(na->id, "QV-START-007");
  // These lines are masked twice, once by the crash tail and once by As. The marker does not
  // contain the secret, so the second pass leaves it alone.
  EXPECT_EQ(na->evidence.log_lines,
            (std::vector<std::string>{"listening on 3000", "panic: bad token " + std::string(kHidden)}));

  auto step = mapping.Hook()(id, Step("building", 1, "token " + secret + "\n"));
  ASSERT_TRUE(step.has_value());
  EXPECT_EQ(step->id, "QV-BUILD-017");
  EXPECT_NE(step->sentence.find("logs shop`"), std::string::npos) << step->sentence;
  EXPECT_EQ(step->evidence.log_lines, std::vector<std::string>{"token " + std::string(kHidden)});

  auto git = mapping.As(id, Git("token_refused", "denied"), "publishing");
  ASSERT_TRUE(git.has_value());
  EXPECT_NE(git->sentence.find("--app shop`"), std::string::npos) << git->sentence;
  // The log line carries the id, while the command in the sentence carries the name.
  EXPECT_TRUE(log.Contains("qvd: publish " + id + ": git fetch: token_refused: denied"));
}

}  // namespace
}  // namespace qv::daemon
