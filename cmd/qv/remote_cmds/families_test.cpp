// The domain, resources, tokens and new commands against another server: a
// real HTTPS server on loopback with its own certificate, answering from a
// table of routes, and the words each command line sends and prints.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/io.h"
#include "cmd/qv/remote_cmds/cli.h"
#include "cmd/qv/remote_cmds/tokens.h"
#include "core/remotes/catalogue.h"
#include "core/remotes/tls_test_server.h"
#include "testing/temp_dir.h"
#include "testing/terminal.h"

namespace qv::remotes {
namespace {

using testing::Reply;
using testing::Seen;
using testing::TLSServer;
namespace json = base::json;

using Routes = std::map<std::string, std::string>;  // "METHOD /v1/path" -> 200 answer

// Expected error text is made by the same ErrorLines that the commands print through, so a case
// checks which error appears and with which values, while its wording stays free to change in the
// catalogue.
std::string ErrorLinesText(const errors::Error& e) {
  std::ostringstream o;
  ErrorLines(o, e);
  return o.str();
}

// The body a server sends when it refuses. The id has to be in the catalogue, because the result
// of Find is unwrapped without a check.
std::string Refusal(const std::string& id) { return json::Marshal(errors::ToJSON(CatalogErr(errors::Id::Find(id).value()))); }

using Pty = qv::testing::Terminal;

// One command line and all that should come of it. The tables fill this in by position, so a field
// added or moved here shifts the meaning of the values in each of them.
struct Case {
  std::string name;
  std::vector<std::string> args;  // --to home is added
  // The whole server for this case. A request with no route here is refused, which is how the
  // "refused" cases get their error: they just leave the route out.
  Routes routes;
  std::optional<std::string> typed;  // at a terminal
  // 0 when the command did its work, 1 when it was refused or its answer couldn't be read, 2 when
  // the command line itself won't do. Saying no gives 1 for a removal but 0 for a move.
  int status;
  // Compared whole, blanks and line breaks included, so an unexpected extra line fails the case
  // too.
  std::string out, err;
  // What was sent besides GET /v1/projects: "METHOD target" and its body
  // (parsed, null for none).
  std::vector<std::pair<std::string, json::Value>> sent;
};

// Each test gets a fresh fixture with its own server, and the cases of one test share that server
// while Check swaps its routes. The environment and the current folder belong to the whole
// process, so two of these tests can't run at once in the same process.
class FamilyTest : public ::testing::Test {
 protected:
  // The environment comes before Save, so that settings found through XDG_CONFIG_HOME are those in
  // the temporary folder and not those of whoever runs the test. UTC keeps printed dates the same
  // on machines in other time zones.
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", tmp.path().c_str(), 1);
    // The app of the current folder is named like it, wherever the test runs.
    std::filesystem::create_directory(tmp / "remotes");
    // Commands without an app name depend on this: `domain y.example` reaches p2, the app called
    // remotes in kApps, and so sends PUT /v1/projects/p2/domain.
    std::filesystem::current_path(tmp / "remotes");
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // Answers by exact match on method and target. The target is compared as sent, still
    // percent-encoded, so a route for the token "old one" has to be written "DELETE
    // /v1/tokens/old%20one". A match is answered with 200 even when its body is empty, and
    // anything else gets 404 with QV-MACHINE-003.
    srv = std::make_unique<TLSServer>(cert, [this](const Seen& s) {
      // The handler reads the routes while the test's own thread may replace them, so both sides
      // take mu.
      std::lock_guard l(mu);
      auto it = routes.find(s.method + " " + s.target);
      if (it == routes.end()) return Reply{404, {{"Content-Type", "application/json"}}, Refusal("QV-MACHINE-003")};
      return Reply{200, {{"Content-Type", "application/json"}}, it->second};
    });
    // This has to follow the server's start, which is what settles the port. The name and token
    // must agree with Check, which adds "--to home" and expects "Bearer tok". If saving fails, the
    // ASSERT keeps the test body from running.
    ASSERT_TRUE(Save({Remote{"home", "https://127.0.0.1:" + std::to_string(srv->Port()), "tok"}}));
  }
  // Leaves the temporary folder before the fixture's members, tmp among them, are destroyed.
  void TearDown() override {
    std::filesystem::current_path(was);
    ::unsetenv("XDG_CONFIG_HOME");
  }

  // Runs one case from start to finish: sets the routes, runs the command line with captured
  // output and perhaps a terminal, then compares the status, both outputs and the requests that
  // reached the server. It uses EXPECT throughout, so a failing case doesn't stop the ones after
  // it.
  void Check(const Case& c) {
    SCOPED_TRACE(c.name);
    {
      // The inner block lets go of the lock before Dispatch. Held any longer, it would block the
      // handler, and the command would wait for an answer that can't come.
      std::lock_guard l(mu);
      routes = c.routes;
    }
    // The server's record of requests grows over the whole test, so only entries from this index
    // on belong to the case.
    const size_t before = srv->Requests().size();
    std::ostringstream out, err;
    // A new CLI for each case, so that nothing set by one command line, such as --json, reaches
    // the next.
    CLI cli;
    cli.out = &out;
    cli.err = &err;
    // The server's certificate is made by the test itself, so the client has to be handed it to
    // accept the connection.
    cli.http = NewHTTPSTransport({cert.cert_pem});
    // Declared outside the if so that the terminal lives until Dispatch has returned; inside, its
    // descriptor would be gone before the question is asked.
    std::unique_ptr<Pty> pty;
    if (c.typed) {
      pty = std::make_unique<Pty>(*c.typed);
      cli.stdin_fd = pty->fd();
    }
    // "--to home" goes at the very end. A case ending in an option that lacks its value, such as
    // "tokens create --name", is therefore really followed by --to, and must still be seen as
    // lacking it.
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--to", "home"});
    auto o = cli.Dispatch(args);
    // Dispatch has to claim the command line as its own; the status alone wouldn't show that.
    EXPECT_TRUE(o.handled);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
    std::vector<std::pair<std::string, json::Value>> sent;
    auto all = srv->Requests();
    for (size_t i = before; i < all.size(); ++i) {
      const Seen& s = all[i];
      // Checked before the skip below, so looking up the apps must carry the token as well. The
      // header is looked up by its lower-case name.
      EXPECT_EQ(s.headers.at("authorization"), "Bearer tok");
      // Commands that take an app may fetch the list to turn its name into an id. Cases don't
      // mention this, so an empty "sent" means that nothing was asked of the server beyond that
      // lookup.
      if (s.method == "GET" && s.target == "/v1/projects") continue;
      // Stays null for a request without a body, which is what json::Value() stands for in the
      // tables.
      json::Value body;
      if (!s.body.empty()) {
        // A body that doesn't parse fails here with its text shown, then is recorded as null.
        auto v = json::ParseStrict(s.body);
        EXPECT_TRUE(v) << s.body;
        if (v) body = *v;
      }
      sent.emplace_back(s.method + " " + s.target, body);
    }
    // Order and number count: a request sent twice, or two in the wrong order, fails. Numbers
    // compare by value, so 4.0 in a table matches 4 in a body.
    EXPECT_EQ(sent, c.sent);
  }

  qv::testing::TempDir tmp{"qv-families"};
  // Read when the fixture is built, before SetUp changes the folder, so TearDown knows where to
  // return.
  std::filesystem::path was = std::filesystem::current_path();
  // Shared by the server, which presents it, and by each case's client, which accepts it.
  testing::Cert cert = testing::MakeCert();
  std::unique_ptr<TLSServer> srv;
  std::mutex mu;
  // Replaced by Check for each case and read by the server's handler, under mu on both sides.
  Routes routes;
};

// Shop has two domains, the first its only address; the app named like this
// test's folder (remotes) has none.
const std::string kApps =
    R"({"projects":[{"id":"p1","name":"Shop","kind":"node","domains":[)"
    R"({"name":"Shop.Example.com","route_state":"live","address":"https://shop.example.com","only_address":true},)"
    R"({"name":"b.example","route_state":"clash"},{"name":"c.example","route_state":"odd"}]},)"
    R"({"id":"p2","name":"remotes","kind":"static"}]})";

// Bad domain command lines get this text alone, while those for resources put a sentence about the
// mistake in front of their usage.
const std::string kDomainUsage =
    "usage: quorvane domain <domain> [<app>] | domain list [<app>] | domain remove [--yes] <app> <domain> | domain "
    "approve --tunnel <tunnel>   (each with --to <name>)\n";

// Expected when the answer is 200 but lacks what the command needs: "{}" after a save, or
// {"address":"x"} without an id after a removal. The request has gone out by then, so the text
// can't say whether it worked, and the status is 1.
std::string Unread() {
  return "The server home answered in a way this quorvane command can't read, so it can't say whether that worked. "
         "Check with: quorvane domain list --to home. If this command is older than the server, update it: " +
         InstallLine() + "\n";
}

// Follows the domain commands through listing, saving, removing and moving. Apps are found by name
// whatever the case ("shop") or by id ("p5"), while a domain goes to the server just as typed:
// "X.Example" stays so in the body, and "shop.example.COM" in the path.
TEST_F(FamilyTest, Domain) {
  const Routes apps = {{"GET /v1/projects", kApps}};
  // Adds the list of apps to a case's own routes. map::insert keeps entries that are already
  // there, so a case that brings its own "GET /v1/projects" would keep it.
  auto with = [&](Routes extra) {
    extra.insert(apps.begin(), apps.end());
    return extra;
  };
  // The id "mv 1" has a blank on purpose: the second request must encode it as mv%201. A name
  // whose app is empty is shown as the online dashboard.
  const std::string move =
      R"({"tunnel":"old-box","move":"mv 1","names":[{"name":"a.example","app":"Shop"},{"name":"dash.example","app":""}]})";
  // Printed before the question, and also without a terminal, where the command then ends with
  // "Nothing changed."
  const std::string listed =
      "These names point at tunnel old-box, which has no live connection:\n  a.example (Shop)\n  dash.example "
      "(online dashboard)\n";
  // The double braces matter: a list of key and value pairs becomes an object, while {"tunnel",
  // "old-box"} alone would become an array of two strings. This body only asks which names would
  // move; the move itself is a second POST to the id in the answer, sent after a yes.
  const json::Value tunnel = {{"tunnel", "old-box"}};
  const Case cases[] = {
      {"list", {"domain", "list", "shop"}, apps, std::nullopt, 0,
       "Shop.Example.com is live at https://shop.example.com\nb.example: clash\nc.example: odd\n", "", {}},
      {"list cleans what the server sent",
       {"domain", "list", "p5"},
       {{"GET /v1/projects",
         R"({"projects":[{"id":"p5","name":"Evil\u001b[2J","domains":[)"
         R"({"name":"a\u001b]0;x\u0007.example","route_state":"live","address":"https://a\u009b.example"},)"
         R"({"name":"b.example","route_state":"nameservers","registrar":"R\r","nameservers":["ns1\u001b.x"]},)"
         R"({"name":"c.example","route_state":"clash","error":{"id":"QV-DOMAIN-009","sentence":"Taken\u001b."}}]}]})"}},
       std::nullopt, 0,
       "a]0;x.example is live at https://a.example\nb.example is waiting for one change where you bought it (R): set "
       "its nameservers to\n    ns1.x\n  If DNSSEC is on there, turn it off first. It goes live by itself once the "
       "change is seen (minutes, sometimes a few hours).\nTaken. (QV-DOMAIN-009)\n  To move it here: quorvane domain "
       "approve c.example Evil[2J\n",
       "", {}},
      {"list without domains", {"domain", "list"}, apps, std::nullopt, 0,
       "remotes has no domain of its own. Add one with: quorvane domain <domain> remotes --to home\n", "", {}},
      {"list json", {"--json", "domain", "list"}, apps, std::nullopt, 0, "{\"domains\":[]}\n", "", {}},
      {"save", {"domain", "x.example", "Shop"}, with({{"PUT /v1/projects/p1/domain", R"({"name":"x.example","route_state":"connecting","extra":1})"}}),
       std::nullopt, 0, "Putting Shop on x.example. Check how it goes with: quorvane domain list Shop --to home\n", "",
       {{"PUT /v1/projects/p1/domain", {{"name", "x.example"}}}}},
      {"save json", {"--json", "domain", "add", "X.Example", "Shop"},
       with({{"PUT /v1/projects/p1/domain", R"({"name":"x.example","route_state":"waiting","extra":1})"}}),
       std::nullopt, 0, "{\"name\":\"x.example\",\"route_state\":\"waiting\",\"cert\":false}\n", "",
       {{"PUT /v1/projects/p1/domain", {{"name", "X.Example"}}}}},
      {"save waits for approval", {"domain", "add", "y.example"},
       with({{"PUT /v1/projects/p2/domain", R"({"approval_required":{"id":"ask_1","approve_url":"https://d/#/a"}})"}}),
       std::nullopt, 0, "Waiting for your OK before remotes goes on y.example. Approve or refuse it at https://d/#/a\n",
       "", {{"PUT /v1/projects/p2/domain", {{"name", "y.example"}}}}},
      {"save answer unread", {"domain", "y.example"}, with({{"PUT /v1/projects/p2/domain", "{}"}}), std::nullopt, 1,
       "", Unread(), {{"PUT /v1/projects/p2/domain", {{"name", "y.example"}}}}},
      {"save refused", {"domain", "y.example", "Nope"}, apps, std::nullopt, 1, "",
       "There's no app \"Nope\" on home; `quorvane status --to home` lists them.\n", {}},
      {"remove yes json", {"--json", "domain", "remove", "--yes", "Shop", "b.example"},
       with({{"DELETE /v1/projects/p1/domains/b.example",
              R"({"id":"p1","address":"","error":{"id":"QV-X-1","sentence":"Gone."}})"}}),
       std::nullopt, 0,
       "{\"removed\":\"b.example\",\"project\":\"p1\",\"address\":\"\",\"error\":{\"id\":\"QV-X-1\",\"sentence\":"
       "\"Gone.\"}}\n",
       "", {{"DELETE /v1/projects/p1/domains/b.example", json::Value()}}},
      {"remove without a terminal", {"domain", "remove", "Shop", "b.example"}, apps, std::nullopt, 2, "",
       "To take b.example off Shop, run this in a terminal to confirm, or add --yes.\n", {}},
      {"remove asked, last address", {"domain", "remove", "Shop", "shop.example.COM"},
       with({{"DELETE /v1/projects/p1/domains/shop.example.COM", R"({"id":"p1"})"}}), " YES \n", 0,
       "Take shop.example.COM off Shop? It stops answering there; Shop will have no public address after this. "
       "[y/N] shop.example.COM is off Shop. Its .ts.net address is coming back; `quorvane status` shows it once it "
       "answers.\n",
       "", {{"DELETE /v1/projects/p1/domains/shop.example.COM", json::Value()}}},
      {"remove declined", {"domain", "remove", "Shop", "z.example"}, apps, "n\n", 1,
       "Take z.example off Shop? It stops answering there; Shop keeps its other addresses. [y/N] Not removed.\n", "",
       {}},
      {"remove waits for approval", {"domain", "remove", "--yes", "Shop", "b.example"},
       with({{"DELETE /v1/projects/p1/domains/b.example", R"({"approval_required":{"id":"ask_2"}})"}}), std::nullopt,
       0,
       "Waiting for your OK before b.example is taken off Shop. On the computer, run `quorvane approve ask_2` (or "
       "`quorvane refuse ask_2`).\n",
       "", {{"DELETE /v1/projects/p1/domains/b.example", json::Value()}}},
      {"remove answer unread", {"domain", "remove", "--yes", "Shop", "b.example"},
       with({{"DELETE /v1/projects/p1/domains/b.example", R"({"address":"x"})"}}), std::nullopt, 1, "", Unread(),
       {{"DELETE /v1/projects/p1/domains/b.example", json::Value()}}},
      {"move without a terminal", {"domain", "approve", "--tunnel", "old-box"}, {{"POST /v1/domains/move", move}},
       std::nullopt, 0, listed + "Nothing changed.\n", "", {{"POST /v1/domains/move", tunnel}}},
      {"move json moves nothing", {"--json", "domain", "approve", "--tunnel", "old-box"},
       {{"POST /v1/domains/move", move}}, "y\n", 0, move + "\n", "", {{"POST /v1/domains/move", tunnel}}},
      {"move yes", {"domain", "approve", "--tunnel", "old-box"},
       {{"POST /v1/domains/move", move}, {"POST /v1/domains/move/mv%201", R"({"moved":[{"name":"a.example"}]})"}},
       "y\n", 0,
       listed + "Move them all to this machine? [y/N] Moved 1 name to this machine. `quorvane domain list` shows how "
                "it is going.\n",
       "", {{"POST /v1/domains/move", tunnel}, {"POST /v1/domains/move/mv%201", json::Value()}}},
      {"move yes, nothing moved", {"domain", "approve", "--tunnel", "old-box"},
       {{"POST /v1/domains/move", move}, {"POST /v1/domains/move/mv%201", R"({"moved":[]})"}}, "yes\n", 0,
       listed + "Move them all to this machine? [y/N] Nothing changed.\n", "",
       {{"POST /v1/domains/move", tunnel}, {"POST /v1/domains/move/mv%201", json::Value()}}},
      {"move declined", {"domain", "approve", "--tunnel", "old-box"}, {{"POST /v1/domains/move", move}}, "\n", 0,
       listed + "Move them all to this machine? [y/N] Nothing changed.\n", "", {{"POST /v1/domains/move", tunnel}}},
      {"move, no names", {"domain", "approve", "--tunnel", "old-box"},
       {{"POST /v1/domains/move", R"({"tunnel":"old-box"})"}}, std::nullopt, 0,
       "No names here point at tunnel old-box. Nothing changed.\n", "", {{"POST /v1/domains/move", tunnel}}},
      {"move refused", {"domain", "approve", "--tunnel", "old-box"}, {}, std::nullopt, 1, "",
       ErrorLinesText(CatalogErr("QV-MACHINE-003")), {{"POST /v1/domains/move", tunnel}}},
  };
  for (const auto& c : cases) Check(c);
}

// Command lines that must fail before anything is changed: status 2, nothing on standard output
// and no request besides a possible lookup of the apps.
TEST_F(FamilyTest, UsageErrorsSendNothing) {
  const std::string resources_usage =
      "usage: quorvane resources [<app>] [small|standard|large] [--cpus N] [--memory 1g] [--disk 8g] [--copies N | "
      "--copies LEAST-MOST] --to <name>\n";
  const std::string tokens_usage =
      "usage: quorvane tokens | tokens create --name <name> --app <app> [--scope read|full] [--expires "
      "1d|7d|30d|90d] | tokens revoke <name>   (each with --to <name>)\n";
  // The apps are there to be found, so an error in these cases comes from the command line and not
  // from a failed lookup.
  const Routes apps = {{"GET /v1/projects", kApps}};
  // Only the words and the error differ between these cases. Some are close to valid ones: --yes
  // counts only before the app, "list" isn't taken as a domain to add, approve accepts only its
  // --tunnel form, and tokens create needs exactly one --name and at least one --app.
  struct Usage {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"domain"}, kDomainUsage},
      {{"domain", "add"}, kDomainUsage},
      {{"domain", "add", "list"}, kDomainUsage},
      {{"domain", "list", "a", "b"}, kDomainUsage},
      {{"domain", "-x"}, kDomainUsage},
      {{"domain", "a", "b", "c"}, kDomainUsage},
      {{"domain", "approve", "x.example", "Shop"}, kDomainUsage},
      {{"domain", "approve", "--tunnel"}, kDomainUsage},
      {{"domain", "remove", "Shop"}, kDomainUsage},
      {{"domain", "remove", "Shop", "b.example", "--yes"}, kDomainUsage},
      {{"domain", "remove", "--yes", "Shop"}, kDomainUsage},
      {{"resources", "default"}, "quorvane resources: the words after it don't fit any of its forms.\n" + resources_usage},
      {{"resources", "Shop", "Web"}, "quorvane resources: the words after it don't fit any of its forms.\n" + resources_usage},
      {{"resources", "--disk"},
       "quorvane resources: --disk needs a value (e.g. --cpus 1.5, --memory 1g, --disk 8g, --copies 2).\n" +
           resources_usage},
      {{"resources", "--memory", "0", "Shop"},
       "quorvane resources: \"0\" isn't a size (use --cpus 1.5, --memory 1g, --disk 8g, --copies 2).\n" +
           resources_usage},
      {{"resources", "--swap", "1g"},
       "quorvane resources: unknown option --swap (use --cpus 1.5, --memory 1g, --disk 8g, --copies 2).\n" +
           resources_usage},
      {{"tokens", "list", "x"}, tokens_usage},
      {{"tokens", "revoke"}, tokens_usage},
      {{"tokens", "revoke", "a", "b"}, tokens_usage},
      {{"tokens", "create", "--name"}, tokens_usage},
      {{"tokens", "create", "--name", "a"}, tokens_usage},
      {{"tokens", "create", "--name", "a", "--name", "b", "--app", "Shop"}, tokens_usage},
      {{"tokens", "create", "--name", "a", "--master", "x"}, tokens_usage},
      {{"tokens", "create", "--app", "Shop", "--scope", "read"}, tokens_usage},
  };
  // The entries have no names, so the printed arguments serve as the name shown when one fails.
  for (const auto& u : cases) Check({::testing::PrintToString(u.args), u.args, apps, std::nullopt, 2, "", u.err, {}});
}

// A change sends the full size, not just the options given: they are laid over what the app has
// now. For Shop, `--copies 1-4` alone still sends 1 CPU, 512 MB and 8192 MB, plus copies 1 and
// copies_max 4.
TEST_F(FamilyTest, Resources) {
  // Serves both as Shop's entry in the list and as the answer to some changes. That shows where
  // the printed size comes from: "copies then size" sends 4 CPU, yet prints the 1 CPU of this
  // answer.
  const std::string shop =
      R"({"id":"p1","name":"Shop","kind":"node","revalidate_s":30,"resources":{"cpus":1,"ram_mb":512,"disk_mb":8192}})";
  // Web has no resources of its own. It is shown with 2 CPU, 2 GB and 4 GB all the same, and
  // --json for all apps gives those numbers too, but --json for Web alone gives null.
  const Routes apps = {{"GET /v1/projects", R"({"projects":[)" + shop + R"(,{"id":"p3","name":"Web","kind":"static"}]})"}};
  auto with = [&](Routes extra) {
    extra.insert(apps.begin(), apps.end());
    return extra;
  };
  const std::string put = "PUT /v1/projects/p1/resources";
  // 5 copies is over the limit of 4 and is refused without a change being sent. It is a catalogue
  // error with status 1, unlike the usage errors with status 2.
  const std::string copies_refused = ErrorLinesText(CatalogErr("QV-RESOURCES-003", {{"what", "Copies"}, {"min", "1"}, {"max", "4"}}));
  // Order matters: "large --copies 2" sends the copies, while "--copies 2 LARGE" doesn't, because
  // a named size replaces what stood before it. In the zeros case "--cpus 0" keeps the 1 CPU and
  // "--disk 0.5" keeps 8192, while "--memory 1.5g" becomes 1.5 x 1024 = 1536. The warning about
  // separate caches takes its 30 s from revalidate_s and appears with the answer that has 2
  // copies.
  const Case cases[] = {
      {"size then copies", {"resources", "large", "--copies", "2", "Shop"},
       with({{put, R"({"id":"p1","name":"Shop","kind":"node","revalidate_s":30,"resources":{"cpus":4,"ram_mb":4096,"disk_mb":10240,"copies":2}})"}}),
       std::nullopt, 0,
       "Shop now has 4 CPU, 4 GB memory, 10 GB disk, 2 copies.\nEach copy keeps its own cache: a page refreshed by "
       "revalidate can differ between copies for up to 30 s.\n",
       "", {{put, {{"cpus", 4.0}, {"ram_mb", 4096}, {"disk_mb", 10240}, {"copies", 2}}}}},
      {"copies then size", {"resources", "--copies", "2", "LARGE", "Shop"}, with({{put, shop}}), std::nullopt, 0,
       "Shop now has 1 CPU, 512 MB memory, 8 GB disk.\n", "",
       {{put, {{"cpus", 4.0}, {"ram_mb", 4096}, {"disk_mb", 10240}}}}},
      {"zeros keep the current size", {"resources", "Shop", "--cpus", "0", "--memory", "1.5g", "--disk", "0.5"},
       with({{put, shop}}), std::nullopt, 0, "Shop now has 1 CPU, 512 MB memory, 8 GB disk.\n", "",
       {{put, {{"cpus", 1.0}, {"ram_mb", 1536}, {"disk_mb", 8192}}}}},
      {"automatic copies", {"--json", "resources", "Shop", "--copies", "1-4"}, with({{put, shop}}), std::nullopt, 0,
       "{\"cpus\":1,\"ram_mb\":512,\"disk_mb\":8192}\n", "",
       {{put, {{"cpus", 1.0}, {"ram_mb", 512}, {"disk_mb", 8192}, {"copies", 1}, {"copies_max", 4}}}}},
      {"show a website", {"resources", "web"}, apps, std::nullopt, 0,
       "Web has 2 CPU, 2 GB memory, 4 GB disk.\nIt's a website (plain files): only its disk applies.\n", "", {}},
      {"show json without a size", {"--json", "resources", "Web"}, apps, std::nullopt, 0, "null\n", "", {}},
      {"every app", {"resources"}, apps, std::nullopt, 0,
       "Shop has 1 CPU, 512 MB memory, 8 GB disk.\nWeb has 2 CPU, 2 GB memory, 4 GB disk.\n", "", {}},
      {"every app json", {"--json", "resources"}, apps, std::nullopt, 0,
       "{\"p1\":{\"cpus\":1,\"ram_mb\":512,\"disk_mb\":8192},\"p3\":{\"cpus\":2,\"ram_mb\":2048,\"disk_mb\":4096}}\n",
       "", {}},
      {"bad copies", {"resources", "Shop", "--copies", "5"}, apps, std::nullopt, 1, "", copies_refused, {}},
      {"no such app", {"resources", "Nope", "small"}, apps, std::nullopt, 1, "",
       "There's no app \"Nope\" on home; `quorvane status --to home` lists them.\n", {}},
      {"refused", {"resources", "Shop", "small"}, apps, std::nullopt, 1, "",
       ErrorLinesText(CatalogErr("QV-MACHINE-003")), {{put, {{"cpus", 0.5}, {"ram_mb", 512}, {"disk_mb", 2048}}}}},
  };
  // The answers are fixed text, so a size sent in one case isn't there in the next, and the cases
  // can be put in another order.
  for (const auto& c : cases) Check(c);
}

// Listing sorts tokens into server and app tables. Revoking sends the DELETE straight away,
// without fetching the list to see whether the name exists.
TEST_F(FamilyTest, TokensListAndRevoke) {
  // Each entry has its own wording. "dev" comes first here but is printed in the second table, its
  // scope "full" reads as "deploy", and p7, whose name is empty, is shown by its id as deleted.
  // "ci" has an empty kind and counts as a server token, with its end cut to the day. "agent"
  // belongs with the apps through "via", though its kind is "oauth".
  const std::string list =
      R"({"tokens":[)"
      R"({"name":"dev","kind":"app","scope":"full","apps":[{"id":"p1","name":"Shop"},{"id":"p7","name":""}],"made_by":"laptop-owner"},)"
      R"({"name":"laptop","kind":"master"},)"
      R"({"name":"ci","kind":"","scope":"admin","expires":"2026-01-31T12:00:00Z"},)"
      R"({"name":"agent","kind":"oauth","via":"app","scope":"deploy","apps":[{"id":"p1","name":"Shop"}]},)"
      R"({"name":"helper","kind":"app","scope":"read","apps":[{"id":"p1","name":"Shop"}]}],"address":"https://h.example"})";
  // The two tables are aligned separately. The "made by" line is a row of its own in the first
  // column: its 22 characters plus 2 blanks put ACCESS at column 24, and the blanks after it are
  // part of the expected text. --json prints the server's list unchanged and is accepted before or
  // after the command. An empty 200 answer is enough for a revoke.
  const Case cases[] = {
      {"list",
       {"tokens"},
       {{"GET /v1/tokens", list}},
       std::nullopt,
       0,
       "Server\n"
       "NAME    ACCESS                    CAN                       ENDS\n"
       "laptop  Server, full control      Everything but approvals  Never\n"
       "ci      Server, limited to admin  Everything but approvals  2026-01-31\n"
       "\n"
       "App\n"
       "NAME                    ACCESS                           CAN                     ENDS\n"
       "dev                     App: Shop, p7 (deleted), deploy  Everything on its apps  Never\n"
       "  made by laptop-owner                                                           \n"
       "agent                   App: Shop, deploy                Publish and change      Never\n"
       "helper                  App: Shop, read                  See only                Never\n",
       "",
       {{"GET /v1/tokens", json::Value()}}},
      {"list json", {"--json", "tokens", "list"}, {{"GET /v1/tokens", list}}, std::nullopt, 0, list + "\n", "",
       {{"GET /v1/tokens", json::Value()}}},
      {"no tokens", {"tokens"}, {{"GET /v1/tokens", R"({"tokens":[]})"}}, std::nullopt, 0,
       "No tokens yet on home. Make one for another dev with: quorvane tokens create --name <name> --app <app> --to "
       "home\n",
       "", {{"GET /v1/tokens", json::Value()}}},
      {"revoke", {"tokens", "revoke", "old one"}, {{"DELETE /v1/tokens/old%20one", ""}}, std::nullopt, 0,
       "Token \"old one\" is revoked: it no longer works anywhere.\n", "", {{"DELETE /v1/tokens/old%20one", json::Value()}}},
      {"revoke json", {"tokens", "revoke", "x", "--json"}, {{"DELETE /v1/tokens/x", ""}}, std::nullopt, 0,
       "{\"revoked\":\"x\"}\n", "", {{"DELETE /v1/tokens/x", json::Value()}}},
      {"revoke refused", {"tokens", "revoke", "x"}, {}, std::nullopt, 1, "",
       ErrorLinesText(CatalogErr("QV-MACHINE-003")), {{"DELETE /v1/tokens/x", json::Value()}}},
  };
  for (const auto& c : cases) Check(c);
}

// Creating a token turns app names into ids, posts them, and then words instructions for the other
// computer. What is printed follows the answer and not the request: a token asked for as "full"
// but answered as "read" is shown as "See only".
TEST_F(FamilyTest, TokensCreate) {
  const Routes apps = {{"GET /v1/projects", kApps}};
  auto with = [&](Routes extra) {
    extra.insert(apps.begin(), apps.end());
    return extra;
  };
  const std::string token = "qvt_" + std::string(43, 'A');
  // Has two addresses with different uses: `remote add` gets "address", and the direct claude
  // command gets "mcp_address" with /mcp added. Without the second, as in the next case, /mcp is
  // added to "address".
  const std::string made = R"({"name":"dev","token":")" + token +
                           R"(","scope":"full","kind":"app","apps":[{"id":"p1","name":"Shop"},{"id":"p2","name":"remotes"}],)"
                           R"("address":"https://h.example","mcp_address":"https://mcp.h.example"})";
  // The apps are ids in the order given, p1 for "shop" and p2 for "remotes". {"p1", "p2"} becomes
  // an array because its elements are plain strings and not pairs. Without --scope the member is
  // left out altogether, as the "no online address" case shows.
  const json::Value body = {{"kind", "app"}, {"name", "dev"}, {"scope", "full"}, {"apps", {"p1", "p2"}}};
  // A blank in the name and a length of 41 lead to the same error, and in both cases nothing is
  // posted.
  const std::string bad_name = ErrorLinesText(CatalogErr("QV-TOKENS-005"));
  // GET /v1/machines is asked only after the token is made, for a name to use in the instructions.
  // "my box" can't be used there, so "home" takes its place, while "box-1" is used as it is.
  // Without an address there are no instructions to word, so that request isn't sent, and with
  // --json the answer is printed as it came. No "expires" reads as "Never".
  const Case cases[] = {
      {"create, machine name unfit",
       {"tokens", "create", "--app", "shop", "--name", "dev", "--scope", "full", "--app", "remotes"},
       with({{"POST /v1/tokens", made}, {"GET /v1/machines", R"({"this":{"name":"my box"}})"}}),
       std::nullopt,
       0,
       "App: Shop, remotes, deploy. Can: Everything on its apps. Ends: Never.\n\nAccess token \"dev\" (shown only "
       "now: copy it somewhere safe):\n\n  " +
           token +
           "\n\nOn the other computer, run this and paste the token when it asks:\n\n  quorvane remote add home "
           "https://h.example\n\nThen, for Claude Code on that computer:\n\n  claude mcp add --scope user home -- "
           "quorvane mcp --remote home\n\nFor a computer without quorvane (this puts the token in your shell "
           "history):\n\n  claude mcp add --transport http home https://mcp.h.example/mcp --header \"Authorization: "
           "Bearer " +
           token + "\"\n\nRevoke it any time with: quorvane tokens revoke dev --to home\n",
       "",
       {{"POST /v1/tokens", body}, {"GET /v1/machines", json::Value()}}},
      {"create, named server, no agent address",
       {"tokens", "create", "--app", "shop", "--name", "dev", "--scope", "full", "--app", "remotes"},
       with({{"POST /v1/tokens", R"({"name":"dev","token":"t","scope":"read","kind":"app","apps":[],"address":"https://h.example","expires":"2026-02-01T00:00:00Z"})"},
             {"GET /v1/machines", R"({"this":{"name":"box-1"}})"}}),
       std::nullopt,
       0,
       "App: , read. Can: See only. Ends: 2026-02-01.\n\nAccess token \"dev\" (shown only now: copy it somewhere "
       "safe):\n\n  t\n\nOn the other computer, run this and paste the token when it asks:\n\n  quorvane remote add "
       "box-1 https://h.example\n\nThen, for Claude Code on that computer:\n\n  claude mcp add --scope user box-1 -- "
       "quorvane mcp --remote box-1\n\nFor a computer without quorvane (this puts the token in your shell "
       "history):\n\n  claude mcp add --transport http box-1 https://h.example/mcp --header \"Authorization: Bearer "
       "t\"\n\nRevoke it any time with: quorvane tokens revoke dev --to home\n",
       "",
       {{"POST /v1/tokens", body}, {"GET /v1/machines", json::Value()}}},
      {"create, no online address",
       {"tokens", "create", "--name", "dev", "--app", "shop"},
       with({{"POST /v1/tokens", R"({"name":"dev","token":"t","scope":"deploy","kind":"app","apps":[{"id":"p1","name":"Shop"}]})"}}),
       std::nullopt,
       0,
       "App: Shop, deploy. Can: Everything on its apps. Ends: Never.\n\nAccess token \"dev\" (shown only now: copy "
       "it somewhere safe):\n\n  t\n\nRevoke it any time with: quorvane tokens revoke dev --to home\n",
       "",
       {{"POST /v1/tokens", {{"kind", "app"}, {"name", "dev"}, {"apps", {"p1"}}}}}},
      {"create json carries the token",
       {"--json", "tokens", "create", "--app", "shop", "--name", "dev", "--scope", "full", "--app", "remotes"},
       with({{"POST /v1/tokens", made}}), std::nullopt, 0, made + "\n", "", {{"POST /v1/tokens", body}}},
      {"name with a blank", {"tokens", "create", "--app", "Shop", "--name", "a b"}, apps, std::nullopt, 1, "",
       bad_name, {}},
      {"name too long", {"tokens", "create", "--name", std::string(41, 'a'), "--app", "Shop"}, apps, std::nullopt, 1,
       "", bad_name, {}},
      {"app not found", {"tokens", "create", "--name", "a", "--app", "Nope"}, apps, std::nullopt, 1, "",
       "There's no app \"Nope\" on home; `quorvane status --to home` lists them.\n", {}},
      {"refused", {"tokens", "create", "--name", "a", "--app", "Shop"}, apps, std::nullopt, 1, "",
       ErrorLinesText(CatalogErr("QV-MACHINE-003")), {{"POST /v1/tokens", {{"kind", "app"}, {"name", "a"}, {"apps", {"p1"}}}}}},
  };
  for (const auto& c : cases) Check(c);
}

// `new` creates an app without code by sending "empty": true, then prints commands that are ready
// to copy for setting it up.
TEST_F(FamilyTest, NewMakesAnEmptyApp) {
  // Those commands name the app by its name if that fits in a command line, as shop-2 does, and
  // otherwise by its id: "my app 2" has blanks, so p9 is used. When the server had to choose
  // another name, name_taken holds the one asked for and the text says so first. With --json the
  // same member is passed on.
  const Case cases[] = {
      {"name with a blank", {"new", "my app"},
       {{"POST /v1/projects", R"({"id":"p9","name":"my app 2","name_taken":"my app"})"}}, std::nullopt, 0,
       "An app called my app is already here, so this one is called my app 2.\nMade my app 2 on home. Nothing is "
       "public yet: it gets its address when you first publish it.\n"
       "  quorvane database p9 postgres|redis on --to home   (its own database)\n"
       "  quorvane keys set <NAME> --app p9 --to home   (a key in its environment)\n"
       "  quorvane git-token add <host> --app p9 --to home   (its own git token, for a private repository)\n"
       "  quorvane tokens create --name <name> --app p9 --to home   (a token that reaches only this app)\n"
       "Publish its code into it: `quorvane publish <folder> --app p9 --to home`\n",
       "", {{"POST /v1/projects", {{"name", "my app"}, {"empty", true}}}}},
      {"plain name", {"new", "shop-2"}, {{"POST /v1/projects", R"({"id":"p9","name":"shop-2"})"}}, std::nullopt, 0,
       "Made shop-2 on home. Nothing is public yet: it gets its address when you first publish it.\n"
       "  quorvane database shop-2 postgres|redis on --to home   (its own database)\n"
       "  quorvane keys set <NAME> --app shop-2 --to home   (a key in its environment)\n"
       "  quorvane git-token add <host> --app shop-2 --to home   (its own git token, for a private repository)\n"
       "  quorvane tokens create --name <name> --app shop-2 --to home   (a token that reaches only this app)\n"
       "Publish its code into it: `quorvane publish <folder> --app shop-2 --to home`\n",
       "", {{"POST /v1/projects", {{"name", "shop-2"}, {"empty", true}}}}},
      {"json", {"--json", "new", "shop-2"}, {{"POST /v1/projects", R"({"id":"p9","name":"shop-2","name_taken":"x"})"}},
       std::nullopt, 0, "{\"id\":\"p9\",\"name\":\"shop-2\",\"name_taken\":\"x\"}\n", "",
       {{"POST /v1/projects", {{"name", "shop-2"}, {"empty", true}}}}},
  };
  for (const auto& c : cases) Check(c);
}

// Needs no server, hence TEST and not TEST_F. In the last check the first column is 2 wide plus 2
// blanks, so "é", two bytes in UTF-8 but one character, is followed by 3 blanks.
TEST(TokenWording, ServerNamesAndColumns) {
  EXPECT_EQ(ServerName("box_1-a"), "box_1-a");
  // 40 characters is the longest name that is kept; the list below has one of 41.
  EXPECT_EQ(ServerName(std::string(40, 'a')), std::string(40, 'a'));
  // These names would end up in printed commands, where a blank would split the name in two and a
  // leading "-" could be read as an option. A dot is turned down as well.
  for (std::string bad : std::vector<std::string>{"", "my box", "-box", "box.lan", std::string(41, 'a')}) {
    // The replacement is the fixed word "home", whatever was wrong with the name.
    EXPECT_EQ(ServerName(bad), "home") << bad;
  }
  // Widths count characters, not bytes.
  EXPECT_EQ(AlignColumns({"é\tx", "ab\ty"}), "é   x\nab  y\n");
}

}  // namespace
}  // namespace qv::remotes
