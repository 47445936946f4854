// publish --to and the app commands on another server: the source packed
// and sent in parts, the app added (asking when its name is taken), its
// publish followed, and what each step says.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cmd/qv/remote_cmds/cli.h"
#include "core/remotes/catalogue.h"
#include "core/remotes/tls_test_server.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::remotes {
namespace {

using testing::PartsServer;
using testing::Reply;
using testing::Seen;
using testing::Targets;
using testing::TLSServer;
namespace json = base::json;
using namespace std::chrono_literals;

class PublishToTest : public ::testing::Test {
 protected:
  // Remotes are saved below this directory, so the tests neither read nor change the configuration
  // of whoever runs them.
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", (tmp / "config").c_str(), 1); }
  void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }

  // Dispatch with stdin from a pipe holding input (none: no input at all).
  CLI::Outcome Run(const std::vector<std::string>& args) {
    // Emptied at the start of each run, so a test that calls Run several times compares the output
    // of the latest command alone. slept and clock aren't reset here.
    out.str("");
    err.str("");
    CLI cli;
    cli.out = &out;
    cli.err = &err;
    // The transport is given the fixture's certificate, the same one the test servers are started
    // with, so the HTTPS connection is accepted without touching the system's certificates.
    cli.http = NewHTTPSTransport({cert.cert_pem});
    // Returns at once, notes the requested pause and moves the fake clock. Both halves are needed:
    // without the clock step, a follow that ends by time would never reach its limit. With
    // pause_takes at one minute, a request for two seconds is noted as two seconds but moves the
    // clock by sixty.
    cli.sleep = [this](std::chrono::milliseconds d) {
      slept.push_back(d);
      clock += pause_takes.count() ? pause_takes : std::chrono::steady_clock::duration(d);
    };
    // Reads the same clock that sleep advances, so the two stay in step.
    cli.now = [this] { return clock; };
    return cli.Dispatch(args);
  }
  // Registers the server under the name "home" on whatever port it was given. Needed again for
  // each new TLSServer, since the port can differ. A failed ASSERT here leaves this helper, not
  // the test that called it.
  void Save(const TLSServer& srv) {
    ASSERT_TRUE(remotes::Save({Remote{"home", "https://127.0.0.1:" + std::to_string(srv.Port()), "tok"}}));
  }
  std::ostringstream out, err;
  qv::testing::TempDir tmp{"qv-upload"};
  testing::Cert cert = testing::MakeCert();
  std::vector<std::chrono::milliseconds> slept;
  // The follow's clock moves only in its pauses, each as long as it asks
  // for unless pause_takes says otherwise.
  std::chrono::steady_clock::time_point clock{};
  // Zero means that a pause takes as long as was asked for.
  std::chrono::steady_clock::duration pause_takes{};
};

// Builds a server on which a publish succeeds: upload, add, publish, a job that is done and an app
// with an address. An entry in extra, keyed by method and target, is looked up first, so a test
// replaces just the answer it cares about. Requests with no answer of their own go to the
// PartsServer handler, which plays the upload. The handler holds copies of both, so it outlives
// this call.
std::function<Reply(const Seen&)> PublishServer(std::map<std::string, std::string> extra = {}) {
  auto base = PartsServer(1 << 20, 1, {R"({"state":"ready","upload":{"upload_id":"up1"}})"});
  return [=](const Seen& s) -> Reply {
    auto key = s.method + " " + s.target;
    if (auto it = extra.find(key); it != extra.end()) {
      int status = 200;
      std::string body = it->second;
      // A body can carry a status in front: "409 {...}" is sent as status 409 with the first four
      // characters cut off. Bodies without that prefix are sent with status 200.
      if (body.starts_with("409 ")) {
        status = 409;
        body = body.substr(4);
      }
      return {status, {}, body};
    }
    // The add answers with p1, publishing p1 answers with j1, and the job and the app are read
    // under those ids. Changing one id here means changing the paths that follow from it.
    if (key == "POST /v1/projects") return {200, {}, R"({"id":"p1","name":"site","state":"added"})"};
    if (key == "POST /v1/projects/p1/publish") return {200, {}, R"({"id":"p1","job_id":"j1"})"};
    if (key == "GET /v1/jobs/j1") return {200, {}, R"({"state":"done","step":"going-online"})"};
    if (key == "GET /v1/projects/p1") {
      return {200, {}, R"({"id":"p1","name":"site","state":"public","address":"https://site.home.example"})"};
    }
    return base(s);
  };
}

// Covers the whole path with the default answers. The folder holds a single page yet the message
// says 2, since folders count as entries too. "Going online…" comes from the step in the job's
// answer, and the address from the app read after it.
TEST_F(PublishToTest, PacksUploadsAddsAndFollows) {
  tmp.Write("site/index.html", "<p>hi</p>");
  TLSServer srv(cert, PublishServer());
  Save(srv);
  auto o = Run({"publish", tmp / "site", "--to", "home"});
  EXPECT_EQ(o.status, 0) << err.str();
  EXPECT_EQ(out.str(), "Sending " + tmp / "site" + " (2 files and folders) to home…\nPublishing site…\nGoing online…\n"
                       "Live at https://site.home.example. Anyone with the link can open it.\n");
  // Empty until an add request is found, so the ASSERT below tells a request that was never sent
  // from one with the wrong content. A body that doesn't parse becomes a null value and fails the
  // comparison instead.
  std::optional<json::Value> add;
  for (const auto& s : srv.Requests())
    if (s.method == "POST" && s.target == "/v1/projects") add = json::ParseStrict(s.body).value_or(json::Value());
  ASSERT_TRUE(add);
  EXPECT_EQ((*add)["upload_id"], "up1");
}

// The 409 answer makes the add fail with the taken name. As there is no terminal, the question is
// printed but counts as refused, and the hint names both ways on: --app for an update and --new
// for a second app.
TEST_F(PublishToTest, ANameTakenWithoutATerminalReleasesTheUpload) {
  tmp.Write("site/index.html", "<p>hi</p>");
  TLSServer srv(cert, PublishServer({{"POST /v1/projects",
                                      R"(409 {"id":"QV-MACHINE-020","sentence":"taken","exists":{"project":"p9",
                                          "name":"site","source":"/x"}})"}}));
  Save(srv);
  auto o = Run({"publish", tmp / "site", "--to", "home"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(err.str(), "Update site from " + tmp / "site" +
                           "? It keeps its address, password, keys and database. [y/N]\n"
                           "Nothing was published. Run it again with `--app site --to home` to update site, or with "
                           "`--new` to publish it as a new app.\n");
  // The release must be the last request, after the add was turned down. A single POST shows that
  // no update was sent without a yes.
  auto t = Targets(srv);
  EXPECT_EQ(t.back(), "DELETE /v1/uploads/up1");
  EXPECT_EQ(std::count(t.begin(), t.end(), "POST /v1/projects"), 1);
}

// A publish whose app has no address yet, no error and is not offline is
// still on its way to an address: it is followed for 30 minutes and then
// ends with QV-FRONTDOOR-016, not a success without an address.
TEST_F(PublishToTest, APublishWithoutAnAddressYetIsFollowedForThirtyMinutes) {
  // A single page rather than a folder, which also checks the singular "(1 file)" in the message.
  tmp.Write("page.html", "<p>hi</p>");
  // Has a release but neither an address nor an error, so the follow can't tell success from
  // failure and has to go on reading.
  const std::string preview = R"({"id":"p1","name":"site","state":"preview","release":"r3"})";
  // With a job that ends, and with a server that publishes at once and
  // answers without a job (a ready-made site with the sandbox off).
  const std::vector<std::map<std::string, std::string>> servers = {
      {{"GET /v1/projects/p1", preview}},
      {{"GET /v1/projects/p1", preview}, {"POST /v1/projects/p1/publish", preview}},
  };
  // Each pause moves the clock by one minute, whatever length was asked for, so the 30 minute
  // limit is reached after exactly 30 pauses and the test needs no real waiting.
  pause_takes = std::chrono::minutes(1);
  for (const auto& extra : servers) {
    TLSServer srv(cert, PublishServer(extra));
    Save(srv);
    // Run keeps adding to slept, so without this the second server would be checked against 60
    // pauses instead of 30. The clock does run on from the first round, which is fine for a limit
    // measured from the start of a follow.
    slept.clear();
    auto o = Run({"publish", tmp / "page.html", "--to", "home"});
    EXPECT_EQ(o.status, 1) << out.str();
    EXPECT_NE(out.str().find("(1 file)"), std::string::npos) << out.str();
    EXPECT_EQ(out.str().find("no public address"), std::string::npos) << out.str();
    EXPECT_EQ(err.str(), CatalogErr("QV-FRONTDOOR-016").sentence + " (QV-FRONTDOOR-016)\n");
    EXPECT_EQ(slept.size(), 30u) << "a read a minute of the follow's clock, up to its 30 minutes";
  }
}

// Three paths that must stop the publish locally: a file of a kind that can't be published, a path
// that doesn't exist, and a path that runs through a file as if it were a folder.
TEST_F(PublishToTest, RefusedBeforeAnythingIsSent) {
  tmp.Write("notes.txt", "x");
  TLSServer srv(cert, PublishServer());
  // The remote has to exist, so that a refusal comes from the path and not from an unknown server
  // name.
  Save(srv);
  const struct {
    std::string path, err;
  } cases[] = {
      {tmp / "notes.txt", "Nothing was sent: can't publish \"notes.txt\": publish a folder, a page (.html) or a .zip.\n"},
      {tmp / "missing", CatalogErr("QV-BUILD-028", {{"path", tmp / "missing"}}).sentence + " (QV-BUILD-028)\n"},
      {tmp / "notes.txt/site",
       CatalogErr("QV-BUILD-028", {{"path", tmp / "notes.txt/site"}}).sentence + " (QV-BUILD-028)\n"},
  };
  for (const auto& c : cases) {
    auto o = Run({"publish", c.path, "--to", "home"});
    EXPECT_EQ(o.status, 1) << c.path;
    EXPECT_EQ(err.str(), c.err);
  }
  // Checked after all three runs, so none of them may have sent even a lookup. This relies on no
  // --app being given, as that would read the apps first.
  EXPECT_TRUE(srv.Requests().empty());
}

}  // namespace
}  // namespace qv::remotes

namespace qv::remotes {
namespace {

// Runs the commands against one server with two apps: shop, added but not published, and blog,
// public with automatic copies. Each case states the status and the exact text on both streams, so
// a change in wording, spacing or stream shows up.
TEST_F(PublishToTest, AppCommandsOnAnotherServer) {
  // The status text is worked out from these fields: copies 2 and copies_max 4 give "automatic
  // 2–4", copies_now gives "3 copies now", and postgis turns the database line into "Postgres with
  // PostGIS".
  const std::string apps = R"({"projects":[{"id":"p1","name":"shop","state":"added","domains":[{"route_state":"connecting"}],
      "database":{"postgres":true,"postgis":true}},
      {"id":"p2","name":"blog","state":"public","address":"https://blog.example","app_tokens":1,
       "resources":{"copies":2,"copies_max":4},"copies_now":3,"workers":[{"name":"q","state":"running"}]}]})";
  // A request without an answer here gets a 404, so a command that calls an unexpected path fails
  // its case. The handler refers to apps, which is declared first and so outlives the server.
  TLSServer srv(cert, [&](const Seen& s) -> Reply {
    const std::string key = s.method + " " + s.target;
    if (key == "GET /v1/projects") return {200, {}, apps};
    // The delete is answered with an approval request, so even a confirmed delete reports that it
    // is waiting, with status 0.
    if (key == "DELETE /v1/projects/p2") return {200, {}, R"({"approval_required":{"id":"appr_9"}})"};
    if (key == "POST /v1/projects/p2/offline") return {200, {}, R"({"id":"p2","name":"blog","state":"offline"})"};
    // No address in this answer, which leads to the advice to publish the app.
    if (key == "POST /v1/projects/p1/online") return {200, {}, R"({"id":"p1","name":"shop"})"};
    if (key == "POST /v1/projects/p2/undo") return {200, {}, R"({"pending_approval":{"id":"appr_8"}})"};
    // "runs" is false, which brings the closing note that no job will run. The second job has
    // neither next_run nor last_run and covers the "next —" and "never ran" texts.
    if (key == "GET /v1/projects/p2/jobs") {
      return {200, {}, R"({"runs":false,"jobs":[{"name":"nightly","schedule":"0 3 * * *",
          "next_run":"2026-01-02T03:00:00Z","last_run":"2026-01-01T03:00:00Z"},{"name":"x","schedule":"@hourly"}]})"};
    }
    return {404, {}, R"({"id":"QV-MACHINE-003","sentence":"no"})"};
  });
  Save(srv);
  const std::string addr = "https://127.0.0.1:" + std::to_string(srv.Port());
  // The cases also vary how an app is named: "blog" by name, "BLOG" in other letter case and "p2"
  // by id. A delete without --yes ends with status 2 and the request to confirm, while an unknown
  // app ends with status 1 and points to the status command.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"status", "--to", "home"}, 0,
       "home (" + addr + "): 2 app(s)\n  shop  Not published yet    p1\n"
       "    Postgres with PostGIS: on, starts with the app\n"
       "  blog  public  https://blog.example  p2  3 copies now (automatic 2–4)\n    Workers: q running\n", ""},
      {{"delete", "blog", "--to", "home"}, 2, "",
       "To delete blog, run this in a terminal to confirm, or add --yes.\n"},
      {{"delete", "--yes", "BLOG", "--to", "home"}, 0,
       "Waiting for your OK before blog is deleted. On the computer, run `quorvane approve appr_9` (or `quorvane "
       "refuse appr_9`).\n", ""},
      {{"offline", "blog", "--to", "home"}, 0,
       "blog is offline. Its address stays the same; `quorvane online blog --to home` puts it back.\n", ""},
      {{"online", "shop", "--to", "home"}, 0, "shop is back online; publish it to give it an address.\n", ""},
      {{"undo", "blog", "--to", "home"}, 0, "Going back needs approval: run `quorvane approve appr_8` on home.\n", ""},
      {{"jobs", "p2", "--to", "home"}, 0,
       "nightly  0 3 * * *  next 2026-01-02 03:00 UTC  last 2026-01-01 03:00 UTC\nx  @hourly  next —  never ran\n"
       "blog on home runs its jobs only while it is online; it isn't now, so none will run.\n", ""},
      {{"logs", "nothing", "--to", "home"}, 1, "",
       "There's no app \"nothing\" on home; `quorvane status --to home` lists them.\n"},
  };
  // The arguments are printed with each failure, since the checks share their lines and a failure
  // would otherwise not say which command it belongs to.
  for (const auto& c : cases) {
    auto o = Run(c.args);
    EXPECT_EQ(o.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(out.str(), c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(err.str(), c.err) << ::testing::PrintToString(c.args);
  }
  // The global flag stands before the command. The output must parse strictly as JSON, so a stray
  // line of text would fail it, and both apps must be in it.
  EXPECT_EQ(Run({"--json", "status", "--to", "home"}).status, 0);
  EXPECT_EQ(json::ParseStrict(out.str()).value_or(json::Value())["projects"].size(), 2u);
}

}  // namespace
}  // namespace qv::remotes
