/*
 * Runs the publish package against real temporary folders: a copy release from source to live
 * website, the hooks around it, going back a release, route pushes, the sandbox gate, and the
 * turning of errors into catalogue messages. Fixture joins a Builder, a Store and a Copier on one
 * folder; FlowFixture adds a CopyFlow whose hooks record their calls, so a test can compare the
 * order of calls with what the store says is live. The remaining tests use a bare Store or tables
 * of cases. Sources are handed to kUser before a publish, because the owner of a folder decides
 * whether it may be read for a root caller.
 */
#include "qvd/publish/publish.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "core/api/identity.h"
#include "core/api/records.h"
#include "base/json.h"
#include "qvd/build/builder.h"
#include "qvd/build/gitnet.h"
#include "qvd/detect/plan.h"
#include "qvd/publish/routes.h"
#include "qvd/releases/store.h"
#include "qvd/runtime/description.h"
#include "qvd/uploads/uploads.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::publish {
namespace {

namespace fs = std::filesystem;

// As root, sources belong to a uid the test makes up, with no rights on
// anything but what the test gives it; otherwise to the test's own user.
const int64_t kUser = ::geteuid() == 0 ? 61234 : ::geteuid();

// A file that can't be opened gives an empty string, so a missing output shows up as a mismatch
// with the expected text.
std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A context with credentials as if a process of this uid had asked. Caller(0) asks as root even
// when the test runs as another user; a bare Background() context is the case without credentials.
base::Context Caller(int64_t uid) {
  return api::WithPeer(base::Context::Background(), api::Cred{uid, uid, 1, 1}, "");
}

// The state of one copy release: releases go under `apps`, work folders under `builds`. The copier
// points at the builder and store beside it and its hooks capture `this`, so a Fixture must stay
// where it was constructed. The temporary folder is declared first and so is destroyed last, after
// the members that hold paths into it.
struct Fixture {
  testing::TempDir t{"qv-publish"};
  build::Builder builder;
  releases::Store store{t / "apps"};
  Copier copier;
  // One "app=kind" entry for each set_kind call, in call order. Tests that expect a refusal check
  // that it stays empty.
  std::vector<std::string> kinds;
  std::vector<std::string> logged;

  // The folder is opened to other users because, as root, the sources belong to a different uid,
  // which has to pass through this folder to reach them.
  Fixture() {
    ::chmod(t.path().c_str(), 0755);
    builder.root = t / "builds";
    builder.self = QVD_BINARY;
    copier.builder = &builder;
    copier.store = &store;
    copier.log = [this](std::string_view s) { logged.emplace_back(s); };
    copier.set_kind = [this](const std::string& app, const std::string& kind) {
      kinds.push_back(app + "=" + kind);
      return base::Ok();
    };
  }
  // A folder of the user's, made from files.
  std::string Folder(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    fs::create_directories(t / name);
    for (const auto& [rel, data] : files) t.Write(name + "/" + rel, data);
    // Comes after the writes, as files made by root would otherwise stay root's. lchown changes a
    // link itself and not its target. kUser serves as uid and gid alike.
    for (auto& e : fs::recursive_directory_iterator(t / name))
      EXPECT_EQ(::lchown(e.path().c_str(), kUser, kUser), 0);
    // The iterator yields what is inside the folder but not the folder itself, whose owner is the
    // one looked up when root asks.
    EXPECT_EQ(::lchown((t / name).c_str(), kUser, kUser), 0);
    return t / name;
  }
  // The id is fixed, so apps from several calls share one release history. The refusal tests
  // depend on this: a bad source published under the same id must leave the earlier live release
  // in place.
  App Site(const std::string& path) {
    App a;
    a.id = "abcdefgh2345";
    a.name = "My site";
    // In order: the source's type, its path, the git URL, the git ref and the recorded owner. A
    // folder source leaves the URL and the ref empty.
    a.source = {"folder", path, "", "", kUser};
    return a;
  }
  // A root that doesn't exist counts as well as an empty one, since the fixture doesn't create it
  // and a publish may be refused before the builder does.
  bool WorkFoldersGone() const { return !fs::exists(builder.root) || fs::is_empty(builder.root); }
};

// Null when the error carries no catalogue error. The table tests assert on that first, so a plain
// error fails with its message instead of a null read.
const errors::Error* Catalogued(const base::Err& e) { return base::As<errors::Error>(e); }

// Publishes the same folder twice. The release the copier returns and the record read back from
// disk must agree on id and kind, and the files must lie under `output` with their subfolders
// kept.
TEST(CopyRelease, PublishesAWebsiteAsItsOwner) {
  Fixture f;
  App app = f.Site(f.Folder("my-site", {{"index.html", "<h1>hello</h1>"}, {"about/index.html", "about"}}));
  // Root asks: the folder's owner reads it.
  auto rel = f.copier.CopyRelease(Caller(0), app);
  ASSERT_TRUE(IsOk(rel));
  EXPECT_EQ(rel->kind, "static");
  EXPECT_EQ(f.store.CurrentID(app.id), rel->id);
  std::string dir = f.store.Dir(app.id, rel->id);
  EXPECT_EQ(Slurp(dir + "/output/index.html"), "<h1>hello</h1>");
  EXPECT_EQ(Slurp(dir + "/output/about/index.html"), "about");
  releases::ReadResult back = releases::Store::Read(dir);
  ASSERT_FALSE(back.err) << back.err.Message();
  EXPECT_EQ(back.release.kind, "static");
  EXPECT_EQ(back.release.id, rel->id);
  // Checked before the second publish, so exactly one call is expected here.
  EXPECT_EQ(f.kinds, std::vector<std::string>{app.id + "=static"});
  EXPECT_TRUE(f.WorkFoldersGone());

  // A second publish is a new live release; the first stays to go back to.
  auto again = f.copier.CopyRelease(Caller(kUser), app);
  ASSERT_TRUE(IsOk(again));
  EXPECT_EQ(f.store.CurrentID(app.id), again->id);
  EXPECT_EQ(EarlierRelease(f.store, app.id).value(), rel->id);
}

// A good publish first gives the table something to protect: the refused sources use the same app
// id, so a refusal that reached the store would change the live release.
TEST(CopyRelease, RefusesWhatIsNoReadyWebsite) {
  Fixture f;
  App live = f.Site(f.Folder("first", {{"index.html", "live"}}));
  auto first = f.copier.CopyRelease(Caller(kUser), live);
  ASSERT_TRUE(IsOk(first));
  // Drops the entry of the good publish, so that the check for an empty list after the loop speaks
  // for the refusals alone.
  f.kinds.clear();

  struct Case {
    std::string name;
    std::string path;
    base::Context ctx;
    std::string id;
    std::string sentence_has;
    std::string evidence_has;  // "" : no evidence line
  };
  // The fixture gives the builder no engine, so a project with a build script is recognised, gets
  // as far as installing and stops there.
  std::string app_dir = f.Folder("vite-app", {{"package.json", R"({"scripts":{"build":"vite build"},"devDependencies":{"vite":"5"}})"},
                                              {"index.html", "<div id=app>"}});
  std::string server = f.Folder("server", {{"package.json", R"({"scripts":{"start":"node server.js"}})"}, {"server.js", ""}});
  std::string empty = f.Folder("nothing-here", {{"notes.md", "# notes"}});
  f.t.Write("notes.txt", "");
  ::lchown((f.t / "notes.txt").c_str(), kUser, kUser);
  std::vector<Case> cases = {
      {"needs a build", app_dir, Caller(kUser), "QV-MACHINE-012", "`vite-app` needs a build or a server first",
       "build: installing: no build sandbox on this computer to run"},
      {"a server", server, Caller(kUser), "QV-MACHINE-012", "`server` needs a build or a server first", ""},
      {"nothing to publish", empty, Caller(kUser), "QV-MACHINE-012", "`nothing-here` needs a build",
       "build: detecting: detect: unsupported project"},
      {"a file that is no page", f.t / "notes.txt", Caller(kUser), "QV-BUILD-012", "can't tell which page", ""},
      {"a folder that is gone", f.t / "gone", Caller(kUser), "QV-MACHINE-004", "getting the project's files",
       "build: getting_files: "},
      {"no credentials", app_dir, base::Context::Background(), "QV-MACHINE-004", "while doing publish",
       "no caller credentials: qvd fetches a project only as the user who asked"},
      {"root's folder", f.t.path(), Caller(0), "QV-MACHINE-004", "while doing publish",
       "the project folder belongs to root: qvd never reads a project as root"},
  };
  // The case for root's folder must stay last in the table, because pop_back removes whatever is
  // last. Without root the temporary folder belongs to the test's own user, and the expected error
  // could not come up.
  if (::geteuid() != 0) cases.pop_back();
  for (const Case& c : cases) {
    App app = f.Site(c.path);
    auto r = f.copier.CopyRelease(c.ctx, app);
    ASSERT_FALSE(r) << c.name;
    const errors::Error* e = Catalogued(r.error());
    ASSERT_NE(e, nullptr) << c.name << ": " << r.error().Message();
    EXPECT_EQ(e->id, c.id) << c.name;
    EXPECT_NE(e->sentence.find(c.sentence_has), std::string::npos) << c.name << ": " << e->sentence;
    // An empty evidence_has demands an error without log lines just for QV-BUILD-012. For "a
    // server", which has QV-MACHINE-012 and no evidence_has, the log lines are not looked at;
    // where a text is given, there must be exactly one line and it must contain the text.
    if (c.evidence_has.empty() && c.id == "QV-BUILD-012") {
      EXPECT_TRUE(e->evidence.log_lines.empty()) << c.name;
    } else if (!c.evidence_has.empty()) {
      ASSERT_EQ(e->evidence.log_lines.size(), 1u) << c.name;
      EXPECT_NE(e->evidence.log_lines[0].find(c.evidence_has), std::string::npos) << c.name << ": "
                                                                                  << e->evidence.log_lines[0];
    }
    EXPECT_EQ(f.store.CurrentID(live.id), first->id) << c.name << ": the live release stays";
    EXPECT_TRUE(f.WorkFoldersGone()) << c.name;
  }
  EXPECT_TRUE(f.kinds.empty());
  // An app built elsewhere (an image) is refused after its build, with no
  // evidence to show.
  std::string image = f.Folder("image-app", {{"Dockerfile", "FROM scratch\n"}});
  auto r = f.copier.CopyRelease(Caller(kUser), f.Site(image));
  ASSERT_FALSE(r);
  EXPECT_EQ(Catalogued(r.error())->id, "QV-MACHINE-012");
  EXPECT_TRUE(Catalogued(r.error())->evidence.log_lines.empty());
  // Every unexpected failure was logged with its action.
  bool logged = false;
  // rfind with position 0 can match at the start alone, so this is a prefix test. One matching
  // line is enough; it comes from the folder that is gone.
  for (const auto& l : f.logged) logged = logged || l.rfind("qvd: getting the project's files: ", 0) == 0;
  EXPECT_TRUE(logged);
}

// Fails one publish on each side of the switch to the new release: check_databases refuses before
// it, so nothing is live, and set_kind fails after it, so the release stays live although the
// caller gets an error.
TEST(CopyRelease, HooksCanRefuseAndCommitsAreCleaned) {
  Fixture f;
  App app = f.Site(f.Folder("site", {{"index.html", "x"}}));
  // The hook's error reaches the caller with its own message, not turned into a catalogue error.
  f.copier.check_databases = [](const App&, int64_t) { return base::Status(base::New("db refused")); };
  auto r = f.copier.CopyRelease(Caller(kUser), app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "db refused");
  // An empty id means that the app has no live release.
  EXPECT_EQ(f.store.CurrentID(app.id), "");
  // An unset hook is skipped, which lets the next publish get as far as set_kind.
  f.copier.check_databases = nullptr;

  // A failure to record the kind comes after the switch: the release is
  // live and the caller gets the unexpected-failure error.
  f.copier.set_kind = [](const std::string&, const std::string&) { return base::Status(base::New("disk full")); };
  r = f.copier.CopyRelease(Caller(kUser), app);
  ASSERT_FALSE(r);
  EXPECT_EQ(Catalogued(r.error())->id, "QV-MACHINE-004");
  EXPECT_NE(f.store.CurrentID(app.id), "");
}

// A sandbox that runs a build as told: it records what it was asked to
// run, prints the script's markers and writes the page into the output
// mount, or fails.
class BuildEngine final : public runtime::Engine {
 public:
  // The spec is recorded before anything else, so a run that fails is counted too. The page is
  // written whatever the exit code is: in the "a failing build" case the output folder has a page,
  // and the code alone makes the build fail.
  runtime::ExitResult Run(const base::Context&, runtime::Spec spec, const runtime::Writer& out) override {
    ran.push_back(spec);
    // `said` follows the building marker, so a failing run is reported as a failed build and not
    // as a failed install.
    if (out) out("qv-step: installing\nqv-step: building\n" + said);
    // Writes to Source, the host side of the mount, as there is no container in which /out would
    // exist.
    for (const runtime::Mount& m : spec.Mounts)
      if (m.Dest == "/out" && !page.empty()) std::ofstream(m.Source + "/index.html") << page;
    return {code, {}};
  }
  // A website build needs Run alone. An error from these shows up as a failed publish if the
  // copier starts to use a long-lived instance.
  base::Result<runtime::Instance> Start(const base::Context&, runtime::Spec) override { return base::New("no"); }
  base::Result<runtime::State> Status(const base::Context&, const std::string&) override { return base::New("no"); }
  base::Status Stop(const base::Context&, const std::string&) override { return base::New("no"); }

  // The specs passed to Run, oldest first. The table clears it before each case, so its size is
  // the number of containers that case asked for.
  std::vector<runtime::Spec> ran;
  // When empty, nothing is written and the build ends with an empty output folder.
  std::string page = "<h1>built</h1>";
  std::string said;
  int code = 0;
};

// One good build, then a table of refusals under the same app id, which must leave that build
// live. The number of runs tells a project refused before a container was asked for from one whose
// build ran and failed.
TEST(CopyRelease, WithASandboxAWebsiteIsBuiltAndNothingElseRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "a build gives its folders to a build uid: needs root";
  Fixture f;
  BuildEngine engine;
  f.builder.engine = &engine;
  // The image is pinned by digest. A sha256 digest has 64 hex digits, so 64 times the letter a is
  // well formed; BuildEngine records the reference and does nothing else with it.
  f.builder.image = "127.0.0.1:5043/library/node:22@sha256:" + std::string(64, 'a');
  f.builder.network.Name = "quorvane-build";
  const std::string vite = f.Folder("vite-app", {{"package.json", R"({"scripts":{"build":"vite build"},"devDependencies":{"vite":"5"}})"},
                                                 {"index.html", "<div id=app>"}});
  App app = f.Site(vite);

  auto rel = f.copier.CopyRelease(Caller(kUser), app);
  ASSERT_TRUE(IsOk(rel));
  EXPECT_EQ(rel->kind, "static");
  EXPECT_EQ(f.store.CurrentID(app.id), rel->id);
  EXPECT_EQ(Slurp(f.store.Dir(app.id, rel->id) + "/output/index.html"), "<h1>built</h1>");
  // Installing and building share one container: one Run call prints both step markers.
  ASSERT_EQ(engine.ran.size(), 1u);
  EXPECT_EQ(engine.ran[0].Image, f.builder.image);
  EXPECT_EQ(engine.ran[0].Network.Name, "quorvane-build");
  // The test can't know the end of the id, so it compares the prefix with the app's id and prints
  // the whole on failure.
  EXPECT_EQ(engine.ran[0].ID.rfind("quorvane-build-copy-" + app.id + "-", 0), 0u) << engine.ran[0].ID;
  EXPECT_TRUE(f.WorkFoldersGone());
  const std::string live = rel->id;

  struct Case {
    std::string name;
    std::string folder;  // under the fixture's folder; made by the case
    std::vector<std::pair<std::string, std::string>> files;
    // Changes the shared engine or builder just before the case runs. Nothing puts the old values
    // back afterwards.
    std::function<void()> set;
    std::string id;
    std::string sentence_has;
    size_t runs;  // containers asked for
  };
  // The order matters, because what a case sets stays for the ones after it. The failing build
  // sets code 1 and the next case has to set it back to 0; clearing the image comes last, since no
  // website can be built after that.
  const std::vector<Case> cases = {
      {"a Node.js server is not built for nothing", "server",
       {{"package.json", R"({"scripts":{"build":"tsc","start":"node dist/server.js"}})"}}, [] {}, "QV-MACHINE-012",
       "`server` needs a build or a server first", 0},
      {"a Python app waits for image builds", "api", {{"requirements.txt", "flask\n"}, {"app.py", "print(1)\n"}}, [] {},
       "QV-BUILD-030", "`api` is a Python app, which runs from an app image", 0},
      {"a Go app too", "tool", {{"go.mod", "module x\n"}, {"main.go", "package main\nfunc main() {}\n"}}, [] {},
       "QV-BUILD-030", "`tool` is a Go app", 0},
      {"a failing build", "fails", {}, [&] { engine.code = 1, engine.said = "vite: boom\n"; }, "QV-BUILD-017",
       "Building the app failed", 1},
      {"a build that made nothing", "empty", {}, [&] { engine.code = 0, engine.said = "", engine.page = ""; },
       "QV-BUILD-015", "made nothing in `dist`", 1},
      {"no pinned build image", "unpinned", {}, [&] { f.builder.image.clear(); }, "QV-MACHINE-004",
       "while doing get the build image", 0},
  };
  for (const Case& c : cases) {
    engine.ran.clear();
    c.set();
    // An empty list means the default Vite project, so the last three cases depend on what `set`
    // did and not on their files. The two arms have different value categories, so the result is a
    // temporary vector, and the const reference keeps it alive to the end of the loop body.
    const auto& files = c.files.empty() ? std::vector<std::pair<std::string, std::string>>{{"package.json", R"({"scripts":{"build":"vite build"},"devDependencies":{"vite":"5"}})"}, {"index.html", "x"}} : c.files;
    auto r = f.copier.CopyRelease(Caller(kUser), f.Site(f.Folder(c.folder, files)));
    ASSERT_FALSE(r) << c.name;
    const errors::Error* e = Catalogued(r.error());
    ASSERT_NE(e, nullptr) << c.name << ": " << r.error().Message();
    EXPECT_EQ(e->id, c.id) << c.name;
    EXPECT_NE(e->sentence.find(c.sentence_has), std::string::npos) << c.name << ": " << e->sentence;
    // Zero runs shows that the refusal came from looking at the project or the image setting,
    // before a container was asked for.
    EXPECT_EQ(engine.ran.size(), c.runs) << c.name;
    EXPECT_EQ(f.store.CurrentID(app.id), live) << c.name;
    EXPECT_TRUE(f.WorkFoldersGone()) << c.name;
  }
  bool logged = false;
  // The line is compared at both ends, the failed action and the final cause, so that the wrapping
  // between them is free to change.
  for (const auto& l : f.logged)
    logged = logged || (l.starts_with("qvd: get the build image: ") &&
                        l.ends_with("no pinned image for \"node:22\""));
  EXPECT_TRUE(logged) << ::testing::PrintToString(f.logged);
}

// The flow around the release when the sandbox is off, hook by hook.
struct FlowFixture : Fixture {
  CopyFlow flow;
  // One log for the hooks, in call order. Tests compare the whole list, which shows the order and
  // also that no other recording hook ran.
  std::vector<std::string> calls;
  bool notice = false;
  // Starts with an error in it, so an empty value means that record_result was called to clear it.
  std::optional<errors::Error> last{errors::New("QV-MACHINE-004").value()};

  FlowFixture() {
    flow.copier = &copier;
    // Called after a good copy too, then without an error, which clears what an earlier failure
    // left. That is why the lists for good runs start with "last_error cleared".
    flow.record_result = [this](const std::string&, const std::optional<errors::Error>& e) {
      calls.push_back(e ? "last_error " + e->id : "last_error cleared");
      last = e;
    };
    // Reads the member at the time of the call, so a test can flip `notice` between two runs of
    // the same flow.
    flow.notice_required = [this] { return notice; };
    flow.ensure_preview = [this](const std::string&) -> base::Result<std::string> {
      calls.push_back("preview");
      return std::string("http://127.0.0.1:47001/");
    };
    flow.update_record = [this](const std::string&, const releases::Release& rel) {
      calls.push_back("update " + rel.kind);
      return base::Ok();
    };
    flow.refresh_routes = [this] { calls.push_back("routes"); };
    flow.hold = [this](const std::string&) {
      calls.push_back("hold");
      return base::Ok();
    };
    flow.ask_public = [this](const base::Context&, const App& a) -> base::Result<nlohmann::ordered_json> {
      calls.push_back("ask");
      return nlohmann::ordered_json{{"id", "ask1"}, {"summary", "Make the new app " + a.name + " public"}};
    };
    flow.expose = [this](const std::string&) { calls.push_back("expose"); };
    // Fails on purpose. By this point the release is live and exposed, so the flow must log the
    // error and still report success.
    flow.edge_project = [this](const std::string&) {
      calls.push_back("edge");
      return base::Status(base::New("relay down"));
    };
  }
};

// Runs one app through three outcomes in turn: stopped at the notice, fully online, and held for
// the owner's approval. The list of calls shows how far each run went.
TEST(CopyFlow, NoticeThenLiveThenAgent) {
  FlowFixture f;
  App app = f.Site(f.Folder("site", {{"index.html", "x"}}));
  using V = std::vector<std::string>;

  // Until the notice is accepted: the release is made and previewed only.
  f.notice = true;
  auto r = f.flow.Run(Caller(kUser), app);
  ASSERT_FALSE(r);
  // The notice comes back as an error of its own type, whose record carries what a client needs to
  // show it: the text, the app's name and the preview address.
  auto* n = base::As<api::NoticeRequired>(r.error());
  ASSERT_NE(n, nullptr) << r.error().Message();
  EXPECT_EQ(n->record()["version"], 3);
  EXPECT_EQ(n->record()["name"], "My site");
  EXPECT_EQ(n->record()["preview_url"], "http://127.0.0.1:47001/");
  EXPECT_EQ(n->record()["text"], api::NoticeText());
  // No update, routes or expose: the release is in the store and can be looked at through the
  // preview, but the flow stops before it changes the app's record or its routes.
  EXPECT_EQ(f.calls, (V{"last_error cleared", "preview"}));
  EXPECT_NE(f.store.CurrentID(app.id), "");

  // Accepted: the next publish goes live and online.
  f.notice = false;
  f.calls.clear();
  r = f.flow.Run(Caller(kUser), app);
  ASSERT_TRUE(IsOk(r));
  // The record is updated and the preview is up before the routes are refreshed, and the app is
  // exposed after that. The edge comes last, where its failure can't undo the steps before it.
  EXPECT_EQ(f.calls, (V{"last_error cleared", "update static", "preview", "routes", "expose", "edge"}));
  EXPECT_NE(std::find(f.logged.begin(), f.logged.end(), "qvd: edge project " + app.id + ": relay down"),
            f.logged.end());

  // An agent that asks first, on an app never online: held for the owner.
  f.calls.clear();
  // The same uid as in the runs before, so the ask-first mark alone makes the difference.
  auto agent = api::WithAskFirst(Caller(kUser), "helper");
  r = f.flow.Run(agent, app);
  ASSERT_FALSE(r);
  auto* a = base::As<api::ApprovalRequired>(r.error());
  ASSERT_NE(a, nullptr) << r.error().Message();
  EXPECT_EQ(a->record()["summary"], "Make the new app My site public");
  // The run is the same up to the routes, then hold and ask take the place of expose and edge.
  // Hold comes before ask, so the app is already held when the question is put.
  EXPECT_EQ(f.calls, (V{"last_error cleared", "update static", "preview", "routes", "hold", "ask"}));
  // For an app that was public before, the agent's publish goes through without a question. The
  // last call is then "edge"; it would be "ask" if the run had been held again.
  app.was_public = true;
  f.calls.clear();
  EXPECT_TRUE(f.flow.Run(agent, app));
  EXPECT_EQ(f.calls.back(), "edge");
}

// One failure goes two ways: to the caller with its log lines, and to record_result without them.
TEST(CopyFlow, RefusalBecomesTheLastError) {
  FlowFixture f;
  App app = f.Site(f.Folder("vite-app", {{"package.json", R"({"scripts":{"build":"vite build"}})"}}));
  auto r = f.flow.Run(Caller(kUser), app);
  ASSERT_FALSE(r);
  EXPECT_EQ(Catalogued(r.error())->id, "QV-MACHINE-012");
  EXPECT_FALSE(Catalogued(r.error())->evidence.log_lines.empty()) << "the answer keeps its evidence";
  // A refusal ends the run: after the error is recorded no preview, update or route call follows.
  EXPECT_EQ(f.calls, std::vector<std::string>{"last_error QV-MACHINE-012"});
  ASSERT_TRUE(f.last.has_value());
  EXPECT_TRUE(f.last->evidence.log_lines.empty()) << "the record keeps no log lines";
}

// Releases are made straight through the store, since undo needs no builder or copier. Publishing
// the same folder again still makes a new release with its own id.
TEST(UndoFlow, GoesBackOneReleaseAtATime) {
  testing::TempDir t("qv-undo");
  t.Write("site/index.html", "x");
  releases::Store store(t / "apps");
  UndoFlow undo;
  undo.store = &store;
  std::vector<std::string> calls;
  undo.hold_left = [&](const std::string&, const std::string& commit) { calls.push_back("left " + commit); };
  undo.refresh_routes = [&] { calls.push_back("routes"); };

  auto one = store.Publish("app", t / "site");
  ASSERT_TRUE(one);
  // With a single release there is nothing to go back to: the run is refused, the live release
  // stays and no hook is called.
  auto r = undo.Run("app");
  ASSERT_FALSE(r);
  EXPECT_EQ(Catalogued(r.error())->id, "QV-MACHINE-005");
  EXPECT_EQ(store.CurrentID("app"), one->id);
  EXPECT_TRUE(calls.empty());

  auto two = store.Publish("app", t / "site");
  auto three = store.Publish("app", t / "site");
  ASSERT_TRUE(two && three);
  // Gives the live release a commit for hold_left to report. Going back from the third release
  // must pass c3, the commit that is left, not one of the release returned to.
  ASSERT_TRUE(store.SetCommit("app", three->id, "c3", "third"));
  // Asked about the release to return to, and before the switch, so that a refusal leaves the live
  // release alone.
  undo.workers_fit = [&](const std::string&, const std::string& rel) {
    calls.push_back("fit " + rel);
    return base::Ok();
  };
  r = undo.Run("app");
  ASSERT_TRUE(IsOk(r));
  EXPECT_EQ(r->id, two->id);
  EXPECT_EQ(store.CurrentID("app"), two->id);
  // The store keeps only the release before the live one once a newer one
  // went live, so there is nothing further back.
  r = undo.Run("app");
  ASSERT_FALSE(r);
  EXPECT_EQ(Catalogued(r.error())->id, "QV-MACHINE-005");
  EXPECT_EQ(store.CurrentID("app"), two->id);
  // Two runs but one set of calls: the second run found no earlier release and stopped before its
  // first hook.
  EXPECT_EQ(calls, (std::vector<std::string>{"fit " + two->id, "left c3", "routes"}));

  // The earlier release's workers don't fit: nothing moves.
  ASSERT_TRUE(store.Switch("app", three->id));
  // With the third release live again, the second is once more the one before it, so the run gets
  // as far as this hook.
  undo.workers_fit = [](const std::string&, const std::string&) { return base::Status(base::New("too many")); };
  r = undo.Run("app");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "too many");
  EXPECT_EQ(store.CurrentID("app"), three->id);
}

// The daemon stops in the middle of going back: the live release is the
// one before or the one after, never neither.
TEST(UndoFlow, StopInTheMiddleLeavesOneLiveRelease) {
  // Each step gets its own folder and store, so what the first stop leaves on disk can't affect
  // the second.
  for (std::string step : {"link", "renamed"}) {
    testing::TempDir t("qv-undo-crash");
    t.Write("site/index.html", "x");
    releases::Store store(t / "apps");
    auto one = store.Publish("app", t / "site");
    auto two = store.Publish("app", t / "site");
    ASSERT_TRUE(one && two);
    // The child has its own copy of memory but shares the files on disk, so the parent sees just
    // what a stopped daemon would leave behind. The child must leave through _exit, which runs no
    // destructors or exit handlers, so it doesn't clean up the objects it shares with the parent's
    // test.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Set in the child after the fork, so the parent's own calls on the store run without the
      // hook.
      releases::testing::SetSwitchHook([step](std::string_view at) {
        if (at == step) ::_exit(7);
      });
      UndoFlow undo;
      undo.store = &store;
      (void)undo.Run("app");
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // Code 7 proves that the hook fired at the wanted step. Code 0 would mean that the undo ran to
    // its end without passing it.
    EXPECT_EQ(WEXITSTATUS(status), 7) << step << ": the switch never reached that step";
    std::string live = store.CurrentID("app");
    EXPECT_TRUE(live == one->id || live == two->id) << step << ": live " << live;
    // At "link" the new link exists but has not yet replaced the old one, so the second release is
    // still live. At "renamed" it has, so the first release is live.
    EXPECT_EQ(live, step == "link" ? two->id : one->id) << step;
    // An id alone isn't enough: the live link must also lead to a folder that still has its page.
    auto dir = store.Current("app");
    ASSERT_TRUE(dir) << step;
    EXPECT_TRUE(fs::exists(*dir + "/output/index.html")) << step;
  }
}

// Two apps publish at once, each pushing the routes when it is live: the
// front ends with both, whatever the interleaving.
TEST(CopyFlow, ConcurrentPublishesLeaveTheFrontCurrent) {
  Fixture f;
  // Keeps the map from the latest SetProjects call and ignores the other pushes.
  struct Front : publish::Front {
    void SetUpstreams(const std::string&, const std::vector<std::string>&) override {}
    void SetShielded(const std::vector<std::string>&) override {}
    void SetBackend(const std::vector<std::string>&, const std::string&) override {}
    // The whole map is replaced, so a push computed earlier but delivered last would drop the app
    // that went live in between. Both publish threads can end up here, hence the lock.
    void SetProjects(const std::map<std::string, Route>& p) override {
      std::lock_guard g(mu);
      projects = p;
    }
    void SetRoutes(const std::map<std::string, Route>&) override {}
    std::mutex mu;
    std::map<std::string, Route> projects;
  } front;
  RouteHooks hooks;
  hooks.store = &f.store;
  hooks.front = &front;
  // Gives the same two public apps on each call, so what changes between pushes is the store.
  hooks.snapshot = [] {
    RouteState s;
    s.apps = {{"aaaaaaaaaaaa", "static", "public", false, false, false, "", {}},
              {"bbbbbbbbbbbb", "static", "public", false, false, false, "", {}}};
    return s;
  };
  RoutePusher pusher(hooks);
  CopyFlow flow;
  flow.copier = &f.copier;
  // The flow's other hooks stay unset, and the runs must succeed without them.
  flow.refresh_routes = [&] { pusher.Refresh(); };

  std::vector<App> apps;
  for (std::string id : {"aaaaaaaaaaaa", "bbbbbbbbbbbb"}) {
    App a = f.Site(f.Folder("site-" + id, {{"index.html", id}}));
    // Replaces the fixed id from Site, so the two apps have separate release histories.
    a.id = id;
    apps.push_back(a);
  }
  // Filled with an error first, so a thread that stored no result fails the check. Each thread
  // writes to its own element, and the vector doesn't grow while they run.
  std::vector<base::Result<releases::Release>> results(2, base::New("not run"));
  std::thread one([&] { results[0] = flow.Run(Caller(kUser), apps[0]); });
  std::thread two([&] { results[1] = flow.Run(Caller(kUser), apps[1]); });
  // Both threads must be done before the results and front.projects are read; after the joins
  // these reads need no lock.
  one.join();
  two.join();
  for (auto& r : results) ASSERT_TRUE(IsOk(r));
  EXPECT_EQ(front.projects.size(), 2u);
  EXPECT_TRUE(f.WorkFoldersGone());
}

// RequesterOf picks the uid that reads a source. A caller other than root is taken as it is; for
// root it is the folder's owner or, for git, the uid recorded with the app. If that leads to root,
// the request is refused.
TEST(Requester, WhoReadsTheSource) {
  testing::TempDir t("qv-req");
  t.Write("mine/index.html", "");
  ASSERT_EQ(::lchown((t / "mine").c_str(), kUser, kUser), 0);
  // Stays with whoever runs the test, so it is root's folder just when the test runs as root. The
  // case that needs this is added further down under that condition.
  t.Write("roots/index.html", "");
  bool root = ::geteuid() == 0;
  struct Case {
    std::string name;
    base::Context ctx;
    AppSource src;
    int64_t uid;  // 0: refused
    std::string error;
  };
  // The folder cases for root record 0 as owner and still expect kUser: the owner on disk counts,
  // not the record. Git has no folder to look at, so the recorded 5 is used. A missing folder has
  // no owner to take and gets the same refusal as root's own folder.
  std::vector<Case> cases = {
      {"the caller", Caller(kUser), {"folder", t / "roots", "", "", 0}, kUser, ""},
      {"root: the folder's owner", Caller(0), {"folder", t / "mine", "", "", 0}, kUser, ""},
      {"root: a missing folder", Caller(0), {"folder", t / "gone", "", "", 0}, 0,
       "the project folder belongs to root: qvd never reads a project as root"},
      {"git: the caller", Caller(77), {"git", "", "https://example.com/a.git", "", 5}, 77, ""},
      {"git, root: the recorded owner", Caller(0), {"git", "", "https://example.com/a.git", "", 5}, 5, ""},
      {"git, root, root's app", Caller(0), {"git", "", "https://example.com/a.git", "", 0}, 0,
       "the project folder belongs to root: qvd never reads a project as root"},
      {"no credentials", base::Context::Background(), {"folder", t / "mine", "", "", 5}, 0,
       "no caller credentials: qvd fetches a project only as the user who asked"},
  };
  if (root)
    cases.push_back({"root: root's folder", Caller(0), {"folder", t / "roots", "", "", 0}, 0,
                     "the project folder belongs to root: qvd never reads a project as root"});
  for (const Case& c : cases) {
    App app;
    app.source = c.src;
    auto r = RequesterOf(c.ctx, app);
    if (c.uid == 0) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(IsOk(r)) << c.name;
      EXPECT_EQ(r->uid, c.uid) << c.name;
      EXPECT_EQ(r->gid, GidOf(c.uid)) << c.name;
    }
  }
  // The user database decides the group; a uid it doesn't know is its own.
  if (struct passwd* pw = ::getpwnam("nobody")) {
    EXPECT_EQ(GidOf(pw->pw_uid), static_cast<int64_t>(pw->pw_gid));
  }
  // Holds as long as the machine has no user with this uid, the number kUser also takes when the
  // test is root.
  EXPECT_EQ(GidOf(61234), 61234);
}

// An app's source becomes either a git source or a folder source: when git is set, repo is empty
// even though the app has a path, and for a folder git is null.
TEST(Requester, BuildSourceOfAnApp) {
  App app;
  app.source = {"git", "/ignored", "https://example.com/a.git", "main", 5};
  app.git_token = "tok";
  app.build_env = {"NEXT_PUBLIC_A=1"};
  app.site_env = {"VITE_SUPABASE_URL=u"};
  app.keys = {"k=v"};
  build::Source s = BuildSource(app, 5, 6);
  EXPECT_EQ(s.repo, "");
  ASSERT_NE(s.git, nullptr);
  EXPECT_EQ(s.git->url, "https://example.com/a.git");
  EXPECT_EQ(s.git->ref, "main");
  EXPECT_EQ(s.git->token, "tok");
  // disk_mb isn't set yet, so the default limit applies: 4096 * 1048576 = 4294967296 bytes. That
  // doesn't fit a 32-bit int, so the product has to be computed in int64_t.
  EXPECT_EQ(s.disk_limit, int64_t{4096} * 1048576);
  // The three lists stay apart: none is merged into another on the way to the builder.
  EXPECT_EQ(s.env, app.build_env);
  EXPECT_EQ(s.site_env, app.site_env);
  EXPECT_EQ(s.keys, app.keys);
  app.source = {"folder", "/srv/site", "", "", 5};
  app.disk_mb = 10;
  s = BuildSource(app, 5, 6);
  EXPECT_EQ(s.repo, "/srv/site");
  EXPECT_EQ(s.git, nullptr);
  // 10 MB set on the app replaces the default: 10 * 1048576 = 10485760 bytes.
  EXPECT_EQ(s.disk_limit, 10 * 1048576);
  EXPECT_EQ(s.uid, 5);
  // The gid 6 appears nowhere in the app, so it must come from the argument.
  EXPECT_EQ(s.gid, 6);
}

// One result file gives three views that must agree: the gate's error, the line shown about
// publishing, and whether the check is still pending.
TEST(SandboxGate, ReasonsFromTheCheckResult) {
  testing::TempDir t("qv-gate");
  struct Case {
    std::string name;
    // Unset behaves like true in the case without a result file. False turns the gate off, and
    // publishing is then on even though no check has run.
    std::optional<bool> require;
    std::optional<std::string> file;  // absent: no result file
    std::string reason;               // "": publishing is on
    std::string evidence;
  };
  // The last two cases differ just in ptrace_diagnostic, whose presence replaces the reason that
  // names the step. The isolation step has its own wording, while another step is named as it
  // stands in the file.
  std::vector<Case> cases = {
      {"not required", false, std::nullopt, "", ""},
      {"not run yet", std::nullopt, std::nullopt, "the sandbox check hasn't run yet", ""},
      {"required, not run", true, std::nullopt, "the sandbox check hasn't run yet", ""},
      {"passed", std::nullopt, R"({"ok":true})", "", ""},
      {"unreadable", std::nullopt, "{nope", "the sandbox check's result can't be read", "json: "},
      {"isolation", std::nullopt, R"({"ok":false,"step":"isolation","msg":"reached the host","log":"/l"})",
       "the sandbox check found a safety problem (isolation)", "reached the host (log /l)"},
      {"other step", std::nullopt, R"({"ok":false,"step":"network","msg":"m","log":"/l"})",
       "the sandbox check failed at network", "m (log /l)"},
      {"ptrace", std::nullopt, R"({"ok":false,"step":"network","msg":"m","log":"/l","ptrace_diagnostic":"x"})",
       "this computer can't run Quorvane's app sandbox yet (gVisor crashes here); we're working on support for "
       "this setup",
       "m (log /l)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new file name for each case, so one that expects no result can't pick up the file of an
    // earlier case.
    GateConfig cfg{c.require, t / ("selftest-" + std::to_string(n++) + ".json")};
    // The configuration holds the full path but Write takes a name within the temporary folder,
    // hence the filename part.
    if (c.file) t.Write(fs::path(cfg.selftest_file).filename().string(), *c.file);
    base::Err e = SandboxGate(cfg);
    if (c.reason.empty()) {
      EXPECT_FALSE(e) << c.name << ": " << e.Message();
      EXPECT_TRUE(Publishing(cfg).on) << c.name;
      EXPECT_FALSE(SelftestPending(cfg)) << c.name;
      continue;
    }
    PublishingState line = Publishing(cfg);
    // Past the `continue` above the reason is not empty, so this expects publishing to be off.
    EXPECT_EQ(line.on, c.reason.empty()) << c.name;
    // A missing file alone means pending. A file that can't be parsed counts as a finished check
    // that failed, so the user is told to look at the logs and not to wait.
    if (!c.file) {
      EXPECT_TRUE(SelftestPending(cfg)) << c.name;
      EXPECT_EQ(line.reason,
                "Publishing: checking\u2026 the first sandbox check hasn't finished yet (it takes a few minutes).");
    } else {
      EXPECT_FALSE(SelftestPending(cfg)) << c.name;
      // The line is plain text, so it carries the error's id in brackets. The catalogue error
      // below has the same sentence without it, as its id is a field of its own.
      EXPECT_EQ(line.reason, "Publishing is off: " + c.reason +
                                 ". Run `quorvane logs selftest` for the details; reinstall to try again. (QV-MACHINE-011)");
    }
    const errors::Error* ce = Catalogued(e);
    ASSERT_NE(ce, nullptr) << c.name;
    EXPECT_EQ(ce->id, "QV-MACHINE-011");
    EXPECT_EQ(ce->sentence, "Publishing is off: " + c.reason +
                                ". Run `quorvane logs selftest` for the details; reinstall to try again.")
        << c.name;
    if (c.evidence.empty()) {
      EXPECT_TRUE(ce->evidence.log_lines.empty()) << c.name;
    } else {
      ASSERT_EQ(ce->evidence.log_lines.size(), 1u) << c.name;
      EXPECT_NE(ce->evidence.log_lines[0].find(c.evidence), std::string::npos) << ce->evidence.log_lines[0];
    }
  }
}

TEST(Outcome, UploadRefusalsAndLastError) {
  struct Case {
    base::Err err;
    std::string id;  // "": none
    std::string sentence_has;
  };
  // The low-disk error is wrapped to show that the lookup goes through outer layers. An error of
  // no known type must give nothing, which leaves the choice of message to the caller.
  for (const Case& c : std::vector<Case>{
           {uploads::TooBigBytes(5), "QV-BUILD-005", "(5 bytes)"},
           {uploads::Reject("a link", "x/y"), "QV-BUILD-006", "(a link: `x/y`)"},
           {base::Wrap(uploads::ErrLowDisk(), "copy"), "QV-BUILD-007", "low on disk"},
           {base::Err::Make<uploads::QuotaError>(11), "QV-BUILD-008", "(11)"},
           {uploads::ErrStalled(), "QV-BUILD-009", "stopped arriving"},
           {uploads::ErrNoPage(), "QV-BUILD-012", "which page"},
           {base::New("other"), "", ""},
       }) {
    auto e = UploadCatalogErr(c.err);
    if (c.id.empty()) {
      EXPECT_FALSE(e.has_value());
      continue;
    }
    ASSERT_TRUE(e.has_value()) << c.id;
    EXPECT_EQ(e->id, c.id);
    EXPECT_NE(e->sentence.find(c.sentence_has), std::string::npos) << e->sentence;
  }

  // The five evidence fields are filled, so the checks below can show that LastError takes away
  // the log lines alone and keeps the file, line, command and exit code.
  auto made = errors::New("QV-MACHINE-004", errors::Evidence{{"secret line"}, "f.js", 3, "npm ci", 1});
  ASSERT_TRUE(made);
  base::Err err = base::Wrap(base::Err(std::make_shared<const errors::Error>(*made)), "outer");
  auto last = LastError(err);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->id, "QV-MACHINE-004");
  EXPECT_TRUE(last->evidence.log_lines.empty());
  EXPECT_EQ(last->evidence.file, "f.js");
  EXPECT_EQ(last->evidence.line, 3);
  EXPECT_EQ(last->evidence.command, "npm ci");
  EXPECT_EQ(last->evidence.exit_code, 1);
  // A plain error and no error at all both give nothing to record.
  EXPECT_FALSE(LastError(base::New("plain")).has_value());
  EXPECT_FALSE(LastError({}).has_value());
}

// What a failed site build tells the user: its sizes, its empty or too
// large output, or the step that failed, with the last 50 lines of the
// step's output as evidence.
TEST(Outcome, BuildFailuresAsCatalogueErrors) {
  // Makes the error of a failed build step from its name, exit code and last output. Without a
  // cause it gets a general one, so the cases that pass a cause are those where the cause decides
  // the message.
  auto step = [](std::string_view name, int code, std::string tail, base::Err cause = {}) {
    return base::Err::Make<build::Error>(std::string(name), code, std::move(tail),
                                         cause ? cause : base::New("build: script failed"));
  };
  std::string sixty;
  for (int i = 1; i <= 60; ++i) sixty += "line " + std::to_string(i) + "\n";
  const std::string fifty = sixty.substr(sixty.find("line 11\n"), sixty.size() - sixty.find("line 11\n") - 1);
  // Used with two exit codes: with 137 the import error in the text is ignored and the answer is
  // out of memory, with 1 the file and the import are read from it.
  const std::string unresolved = "qv-step: building\nsrc/main.js:3:7: ERROR: Could not resolve \"./nav\"\n";
  struct Case {
    std::string name;
    base::Err err;
    std::string id;  // "": nothing
    std::vector<std::string> sentence_has;
    std::string evidence;  // the evidence line; "": the error's text; "-": not checked
  };
  // The cases show what wins when several signs are present. A size or output cause comes before
  // the exit code: "the build's disk" has code 137 and a size cause, and gets QV-BUILD-011, not
  // the out-of-memory QV-BUILD-003. Code 137 in turn comes before the text. After that the output
  // is searched for a known pattern, and what matches none gets the general message for its step,
  // QV-BUILD-016 or QV-BUILD-017.
  const std::vector<Case> cases = {
      {"the app's releases over their limit", base::Err::Make<releases::TooBigError>(3221225472, 1 << 30),
       "QV-BUILD-010", {"(3.0 GB)"}, ""},
      {"files over the limit", step("getting_files", 0, "", base::Err::Make<build::SizeError>(true, 1610612736, 1 << 30)),
       "QV-BUILD-010", {"(1.5 GB)"}, ""},
      {"the build's disk", step("building", 137, "x", base::Err::Make<build::SizeError>(false, 5 << 20, 4 << 20)),
       "QV-BUILD-011", {"more than its 4 GB of disk"}, ""},
      {"an empty output", step("building", 0, "qv-step: building\n", base::Err::Make<build::OutputError>("dist", 0, 0)),
       "QV-BUILD-015", {"made nothing in `dist`"}, "qv-step: building"},
      {"too many files", step("building", 0, "", base::Err::Make<build::OutputError>("dist", 1048577, 20001)),
       "QV-BUILD-014", {"20,001 files, 2 MB"}, "-"},
      {"too many bytes", step("building", 0, "", base::Err::Make<build::OutputError>(".", 2147483649, 12)),
       "QV-BUILD-014", {"12 files, 2.0 GB"}, "-"},
      {"a package npm can't find", step("installing", 1, "npm error notarget No matching version found for left-pad@^9.9.9.\n"),
       "QV-BUILD-001", {"`install` failed: package `left-pad@^9.9.9.` not found"}, "npm error notarget No matching version found for left-pad@^9.9.9."},
      {"a package the registry lacks", step("installing", 1, "npm error 404 Not Found - GET https://registry.npmjs.org/left-padx - Not found\n"),
       "QV-BUILD-001", {"package `left-padx@any`"}, "-"},
      {"an install that fails otherwise", step("installing", 1, sixty), "QV-BUILD-016", {"Installing the app's packages failed", "logs My site"}, fifty},
      {"out of memory, whatever its log says", step("building", 137, unresolved), "QV-BUILD-003", {"(4 GB limit)"}, "-"},
      {"an import esbuild can't resolve", step("building", 1, unresolved), "QV-BUILD-002", {"`src/main.js:3` imports `./nav`"}, "-"},
      {"an import Vite can't resolve", step("building", 1, "[vite]: Rollup failed: Could not resolve \"./App.vue\" from \"src/main.ts\"\n"),
       "QV-BUILD-002", {"`src/main.ts` imports `./App.vue`"}, "-"},
      {"a module node can't find", step("building", 1, "Error: Cannot find module '/home/quorvane/app/lib/x.js' imported from /home/quorvane/app/build.mjs:12\n"),
       "QV-BUILD-002", {"`/home/quorvane/app/build.mjs:12` imports `/home/quorvane/app/lib/x.js`"}, "-"},
      {"a build that fails otherwise", step("building", 2, "qv-step: building\nboom\n\n"), "QV-BUILD-017", {"Building the app failed"}, "qv-step: building\nboom"},
      {"a build that ends without output to show", step("building", 1, ""), "QV-BUILD-017", {}, "-"},
      {"another step", step("detecting", 0, "", base::New("detect: unsupported project: x")), "", {}, ""},
      {"no build failure", base::New("releases: disk full"), "", {}, ""},
  };
  for (const Case& c : cases) {
    // Wrapped as a caller up the line would do it, so a match must look below the outermost error.
    auto e = BuildCatalogErr(base::Wrap(c.err, "publish"), "My site");
    if (c.id.empty()) {
      EXPECT_FALSE(e.has_value()) << c.name << ": " << e->id;
      continue;
    }
    ASSERT_TRUE(e.has_value()) << c.name;
    EXPECT_EQ(e->id, c.id) << c.name;
    for (const std::string& part : c.sentence_has)
      EXPECT_NE(e->sentence.find(part), std::string::npos) << c.name << ": " << e->sentence;
    if (c.evidence == "-") continue;
    // The size errors show the error's own text; the step failures the
    // last lines of their output.
    const std::string want = c.evidence.empty() ? base::Wrap(c.err, "publish").Message() : c.evidence;
    // Exactly one entry is expected, even for 50 lines of output: they are kept as a single string
    // with line breaks in it.
    EXPECT_EQ(e->evidence.log_lines, std::vector<std::string>{want}) << c.name;
  }
  EXPECT_FALSE(BuildCatalogErr({}, "x").has_value());
}

// Fixes the edges of the number formats that the catalogue sentences above are built from.
TEST(Outcome, CountsAndSizesAsMessagesPrintThem) {
  for (const auto& [n, want] : std::vector<std::pair<int64_t, std::string>>{
           {0, "0"}, {999, "999"}, {1000, "1,000"}, {20000, "20,000"}, {1234567, "1,234,567"}})
    EXPECT_EQ(Thousands(n), want) << n;
  // Below 1 GB, bytes are rounded up to whole MB: 1 byte gives 1 MB, 1048577 gives 2 MB, and one
  // byte short of 1 GB gives 1024 MB. From 1073741824 on the unit is GB with one decimal:
  // 1610612736 / 1073741824 = 1.5.
  for (const auto& [n, want] : std::vector<std::pair<int64_t, std::string>>{{0, "0 MB"},
                                                                            {1, "1 MB"},
                                                                            {1048576, "1 MB"},
                                                                            {1048577, "2 MB"},
                                                                            {1073741823, "1024 MB"},
                                                                            {1073741824, "1.0 GB"},
                                                                            {1610612736, "1.5 GB"}})
    EXPECT_EQ(SizeText(n), want) << n;
  // Line breaks at the end don't count as lines, so the last two of this text are b and c. Asking
  // for more lines than there are gives the whole text.
  EXPECT_EQ(LastLines("a\nb\nc\n\n", 2), "b\nc");
  EXPECT_EQ(LastLines("a\nb", 5), "a\nb");
}

TEST(Outcome, GitFailuresByTheirCode) {
  // Fills in the host, ref and sizes whatever the failure is, so a case shows which of them its
  // sentence uses.
  auto git = [](std::string failure) {
    build::GitError e;
    e.failure = std::move(failure);
    e.host = "github.com";
    // Holds a right-to-left override and a control byte, which could change how the message looks
    // on a screen; the no_ref case expects both gone, leaving `mainx`. The hex escape ends before
    // the last x, as x is no hex digit.
    e.ref = "main\u202e\x01x";
    e.files = 25000;
    e.size = 3221225472;
    return e;
  };
  struct Case {
    std::string failure;
    std::string id;
    std::string sentence_has;
  };
  // A failure code that isn't known falls back to QV-GIT-003, the same answer as for "unreadable",
  // so a new code still gives the user a message.
  for (const Case& c : std::vector<Case>{
           {"no_ref", "QV-GIT-004", "no branch or tag named mainx."},
           {"timeout", "QV-GIT-006", "more than 10 minutes"},
           {"too_big", "QV-GIT-005", "too large to publish: 25,000 files, 3.0 GB."},
           {"bad_link", "QV-GIT-001", "https://"},
           {"redirect", "QV-GIT-009", "redirects"},
           {"token_refused", "QV-GIT-008", "token for github.com was refused"},
           {"private_address", "QV-GIT-002", "private network"},
           {"unreadable", "QV-GIT-003", "access token for github.com"},
           {"something new", "QV-GIT-003", "--app my-app"},
       }) {
    errors::Error e = GitCatalogErr(git(c.failure), "my-app");
    EXPECT_EQ(e.id, c.id) << c.failure;
    EXPECT_NE(e.sentence.find(c.sentence_has), std::string::npos) << c.failure << ": " << e.sentence;
    EXPECT_TRUE(e.evidence.log_lines.empty()) << c.failure;
  }
  // The refused token's message must also name the app, besides the host checked in the table.
  EXPECT_NE(GitCatalogErr(git("token_refused"), "my-app").sentence.find("--app my-app"), std::string::npos);
}

TEST(Outcome, NoClearStartOfAProject) {
  struct Case {
    std::string name;
    detect::StartError err;
    std::vector<std::string> has;
    std::string evidence;
  };
  // The kind picks the sentence: go has its own, and ruby shows that another kind gets the Python
  // one while the evidence keeps the real kind. For go the number of main packages decides: with
  // none or one the sentence says there is no main package, with two or more it lists them. Six
  // give four names and an ellipsis.
  const std::vector<Case> cases = {
      {"python", detect::StartError("python"),
       {"start this Python app: it has no Procfile `web:` line and no app.py or main.py. Add a file named `Procfile`"},
       "detect: no clear start for this python project"},
      {"another kind reads as python", detect::StartError("ruby"), {"this Python app"},
       "detect: no clear start for this ruby project"},
      {"go without a main", detect::StartError("go"),
       {"start this Go app: it has no main package. Add a `main.go` with `package main` at the top of the folder, or"},
       "detect: no clear start for this go project"},
      {"go with one main", detect::StartError("go", {"cmd/a"}), {"it has no main package."},
       "detect: no clear start: go main packages cmd/a"},
      {"go with two mains", detect::StartError("go", {"cmd/a", "cmd/b"}),
       {"more than one main package (`cmd/a`, `cmd/b`)", "folder that starts the web server"},
       "detect: no clear start: go main packages cmd/a, cmd/b"},
      {"go with six mains", detect::StartError("go", {"a", "b", "c", "d", "e", "f\x01"}),
       {"(`a`, `b`, `c`, `d`, \u2026)"}, "detect: no clear start: go main packages a, b, c, d, e, f\x01"},
      {"a main's name is cleaned", detect::StartError("go", {"x\u202ey", "z"}), {"(`xy`, `z`)"}, "-"},
  };
  for (const Case& c : cases) {
    errors::Error e = StartCatalogErr(c.err);
    EXPECT_EQ(e.id, "QV-DETECT-004") << c.name;
    for (const std::string& h : c.has) EXPECT_NE(e.sentence.find(h), std::string::npos) << c.name << ": " << e.sentence;
    // The dash leaves the evidence unchecked. Unlike the sentence, the evidence lists all the
    // names and as they were given, so the sixth one keeps its control byte there.
    if (c.evidence != "-") {
      EXPECT_EQ(e.evidence.log_lines, std::vector<std::string>{c.evidence}) << c.name;
    }
  }
}

// FilesIn describes the top of a folder for a message: known project files first, then other names
// in order, with a slash after a folder. The list stops at eight names, the known files included:
// with Dockerfile and requirements.txt in front there is room for a to f, and g, h and i are left
// out.
TEST(Outcome, WhatAFolderHolds) {
  testing::TempDir t{"qv-files-in"};
  struct Case {
    std::string name;
    std::vector<std::string> files;  // "dir/" makes a folder
    std::string want;
  };
  const std::vector<Case> cases = {
      {"go.mod first", {"main.go", "web/", "go.mod"}, "go.mod, main.go, web/"},
      {"empty", {}, "an empty folder"},
      {"markers in their order, then eight names",
       {"a", "b/", "c", "d", "e", "f", "g", "h", "i", "Dockerfile", "requirements.txt", "b/inner"},
       "Dockerfile, requirements.txt, a, b/, c, d, e, f"},
      {"a folder named like a marker is no marker", {"go.mod/", "x"}, "go.mod/, x"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string dir = "case" + std::to_string(n++);
    fs::create_directories(t / dir);
    for (const std::string& f : c.files) {
      // Folders have to be made explicitly, since Write is used for files. `b/inner` shows that
      // what lies inside a folder isn't listed.
      if (f.ends_with("/")) {
        fs::create_directories(t / (dir + "/" + f));
      } else {
        t.Write(dir + "/" + f, "x");
      }
    }
    EXPECT_EQ(FilesIn(t / dir), c.want) << c.name;
  }
  // A link to a marker is not one, and a link to a folder is not followed.
  fs::create_directories(t / "links");
  t.Write("elsewhere/go.mod", "module x");
  fs::create_symlink(t / "elsewhere/go.mod", t / "links/go.mod");
  fs::create_directory_symlink(t / "elsewhere", t / "links/sub");
  // Both links appear under their bare names: `sub` has no slash although it points to a folder.
  EXPECT_EQ(FilesIn(t / "links"), "go.mod, sub");
  EXPECT_EQ(FilesIn(t / "missing"), "nothing readable");
  // Given a link as the folder itself, FilesIn doesn't go through it and answers as it does for a
  // missing folder.
  EXPECT_EQ(FilesIn(t / "links/sub"), "nothing readable");
}

// An earlier release exists here just between the second publish and the undo. After the undo the
// first release is live and has nothing before it, so the answer is ErrNoRelease again, as it was
// after the first publish.
TEST(Outcome, EarlierReleaseAndPreviewAddress) {
  testing::TempDir t("qv-earlier");
  t.Write("site/index.html", "x");
  releases::Store store(t / "apps");
  EXPECT_TRUE(base::Is(EarlierRelease(store, "app").error(), releases::ErrNoRelease()));
  auto one = store.Publish("app", t / "site");
  ASSERT_TRUE(IsOk(one));
  EXPECT_TRUE(base::Is(EarlierRelease(store, "app").error(), releases::ErrNoRelease()));
  auto two = store.Publish("app", t / "site");
  ASSERT_TRUE(two);
  EXPECT_EQ(EarlierRelease(store, "app").value(), one->id);
  ASSERT_TRUE(store.Undo("app"));
  EXPECT_TRUE(base::Is(EarlierRelease(store, "app").error(), releases::ErrNoRelease()));

  // An address that is already known wins over the port: 47003 stays although 47001 is passed.
  // Without one the port makes a loopback address, and port 0 means there is no preview to show.
  EXPECT_EQ(PreviewURL("http://127.0.0.1:47003/", 47001), "http://127.0.0.1:47003/");
  EXPECT_EQ(PreviewURL("", 47001), "http://127.0.0.1:47001/");
  EXPECT_EQ(PreviewURL("", 0), "");
}

}  // namespace
}  // namespace qv::publish
