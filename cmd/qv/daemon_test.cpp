// The client against a daemon socket. The daemon's own API server is not
// wired to a backend here, so a small server on a Unix socket answers the
// way the daemon's routes do.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/http/server.h"
#include "base/json.h"
#include "base/process.h"
#include "cmd/qv/daemon_client.h"
#include "cmd/qv/fake_daemon_test.h"
#include "cmd/qv/run.h"
#include "core/remotes/remotes.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::client {
namespace {

// Answers from a fixed table on a real Unix socket, so the client's own HTTP exchange is
// exercised. Keys are the method, a space and the path, as in "GET /v1/status". The handler holds
// a pointer to this object, which must therefore stay where it was built while the server runs;
// the destructor closes the server before the members go.
class FakeDaemon {
 public:
  explicit FakeDaemon(const std::string& path, std::map<std::string, http::Response> routes)
      : routes_(std::move(routes)) {
    http::ServerOptions o;
    o.handler = [this](const http::Request& r) {
      auto it = routes_.find(r.method + " " + r.path);
      // A route missing from the table gets a catalog error with an id, so the client reports
      // QV-MACHINE-003 and not a bare 404.
      if (it == routes_.end()) {
        http::Response nf;
        nf.status = 404;
        nf.body = base::json::Marshal(errors::ToJSON(remotes::CatalogErr("QV-MACHINE-003")));
        return nf;
      }
      return it->second;
    };
    auto s = http::Server::Start(std::move(o));
    EXPECT_TRUE(s);
    srv_ = std::move(*s);
    // Mode 0600 opens the socket to its owner alone, whatever its group. The test that runs the
    // client as nobody depends on that refusal.
    EXPECT_TRUE(srv_->ListenUnix(path, 0600));
  }
  ~FakeDaemon() { (void)srv_->Close(base::Context::Background()); }

 private:
  std::map<std::string, http::Response> routes_;
  std::unique_ptr<http::Server> srv_;
};

http::Response JSONAnswer(int status, std::string body) {
  http::Response r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

struct Ran {
  int status;
  std::string out, err;
};
// Runs a whole command line inside this process, with no standard input (-1) and both output
// streams caught.
Ran RunArgs(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int st = Run(args, -1, out, err);
  return {st, out.str(), err.str()};
}

// Points QV_SOCKET at a socket path in a folder of the test's own, where a DaemonClient built
// without a path finds it through APISocket. sock is built from tmp, so tmp must stay declared
// first. Nothing listens there until a test starts a FakeDaemon.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("QV_SOCKET", sock.c_str(), 1); }
  void TearDown() override { ::unsetenv("QV_SOCKET"); }
  qv::testing::TempDir tmp{"qv-client"};
  std::string sock = tmp / "daemon.sock";
};

// Two apps that differ where the overview does: shop is public, with usage and a memory limit,
// while draft is only added, with a preview address and no usage. The path of draft holds an
// escape byte before "[2J", together a terminal's clear-screen sequence, so the tests can see that
// the byte is dropped.
std::map<std::string, http::Response> StatusRoutes() {
  return {
      {"GET /v1/status",
       JSONAnswer(200, R"({"version":"1.0.15","projects":2,"publishing":{"on":true,"reason":""},
           "selftest":{"ok":true,"step":"http"},"host":{}})")},
      {"GET /v1/projects", JSONAnswer(200, R"({"projects":[
          {"id":"p1","name":"shop","state":"public","address":"https://shop.example.ts.net","path":"/home/u/shop",
           "usage":{"cpu_pct":3,"ram_mb":300,"requests_hour":1},"resources":{"ram_mb":512,"copies":0}},
          {"id":"p2","name":"draft","state":"added","path":"/home/u/dr\u001b[2Jaft",
           "preview_url":"http://127.0.0.1:47001"}]})")},
      {"GET /v1/machine", JSONAnswer(200, R"({"apps_fit":3,"free_addresses":2,"pairing":false})")},
      {"GET /v1/frontdoor", JSONAnswer(200, R"({"frontdoors":[{"provider":"tailscale","state":"ready"},
          {"provider":"cloudflare","state":"signed-out"}]})")},
      {"GET /v1/remote", JSONAnswer(200, R"({"enabled":false})")},
  };
}

TEST_F(DaemonTest, StatusPrintsTheOverview) {
  FakeDaemon d(sock, StatusRoutes());
  Ran r = RunArgs({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The signed-out Cloudflare door isn't mentioned, apps_fit 3 shows as room for about 3 more, and
  // the path of draft has lost its escape byte but keeps "[2J". Comparing the full text also
  // catches a line that is added or moved.
  EXPECT_EQ(r.out,
            "Quorvane 1.0.15: 2 apps · 1 online · room for about 3 more\n"
            "  Publishing is on: the sandbox check passed.\n"
            "  Pairing with other machines is off (turn it on: quorvane machines pairing on).\n"
            "  Public addresses: Tailscale, ready\n"
            "  To connect Claude on the web or phone, turn on the online dashboard with a password: `quorvane "
            "dashboard on`.\n"
            "  shop  public  https://shop.example.ts.net  /home/u/shop\n"
            "    CPU 3% · memory 300 MB of 512 MB · 1 request in the last hour\n"
            "  draft  Not published yet  http://127.0.0.1:47001 (on this computer only)  /home/u/dr[2Jaft\n");
}

// The publishing line says a pass only for a check that passed: a daemon
// that doesn't require the check publishes after a failed one or none.
TEST(PublishingLine, SaysWhatTheSandboxCheckDid) {
  using base::json::Value;
  const Value on = {{"on", true}, {"reason", ""}};
  const Value passed = {{"ok", true}, {"step", "http"}};
  const Value failed = {{"ok", false}, {"step", "network"}, {"msg", "no route\x1b[2J"}};
  const std::string off_reason =
      "Publishing is off: the sandbox check failed at network. Run `quorvane logs selftest` for the details; "
      "reinstall to try again. (QV-MACHINE-011)";
  // A null stands for a record that is absent. Without a publishing record the check alone decides
  // between on and off; with one, its "on" decides, and the reason given for off is printed word
  // for word. The escape byte in the failed check's msg must not reach the line.
  const struct {
    std::string name;
    Value publishing, selftest;
    std::string line;
  } cases[] = {
      {"on, passed", on, passed, "Publishing is on: the sandbox check passed."},
      {"on, failed", on, failed,
       "Publishing is on, though the sandbox check failed at network (no route[2J). Details: quorvane logs selftest"},
      {"on, never ran", on, nullptr, "Publishing is on, without a sandbox check: it hasn't run on this computer."},
      {"off, failed", {{"on", false}, {"reason", off_reason}}, failed, off_reason},
      {"no record, passed", nullptr, passed, "Publishing is on: the sandbox check passed."},
      {"no record, failed", nullptr, failed,
       "Publishing is off: the sandbox check failed at network (no route[2J). Details: quorvane logs selftest"},
      {"neither", nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PublishingLine(c.publishing, c.selftest), c.line);
  }
}

TEST_F(DaemonTest, StatusInJSONIsExactlyOneValue) {
  FakeDaemon d(sock, StatusRoutes());
  // The flag counts after the command as well as before it, and giving it twice changes nothing.
  for (const auto& args : std::vector<std::vector<std::string>>{{"status", "--json"}, {"--json", "status", "--json"}}) {
    Ran r = RunArgs(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(r.out.ends_with("}\n"));
    // The single line feed is the closing one checked above, so the value sits on one line with
    // nothing printed before or after it.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
    auto v = base::json::ParseStrict(r.out);
    ASSERT_TRUE(v) << r.out;
    EXPECT_EQ((*v)["version"], "1.0.15");
    // Two apps are served, but only shop has usage, so draft is left out and shop is at index 0.
    ASSERT_EQ((*v)["apps"].size(), 1u) << "only apps with usage, workers or services are listed";
    EXPECT_EQ((*v)["apps"][0]["usage"]["ram_mb"], 300);
  }
}

// An older copy of the client earlier on PATH than this one: the overview
// ends with the note naming both, also when the app list can't be read.
TEST_F(DaemonTest, StatusEndsWithTheNoteAboutAnOlderCopyOnPath) {
  namespace fs = std::filesystem;
  // The resolved path of the running test binary, which plays the newer client. The note names
  // this path, not the symlink in the self folder that leads to it.
  const std::string self = fs::canonical("/proc/self/exe");
  for (const char* dir : {"old", "self"}) fs::create_directories(tmp / dir);
  fs::create_symlink(self, tmp / "self/quorvane");
  const std::string old_copy = tmp / "old/quorvane";
  std::ofstream(old_copy) << "#!/bin/sh\necho 0.9.1\n";
  ::chmod(old_copy.c_str(), 0755);
  const char* saved = std::getenv("PATH");
  // Copied into a string before PATH is set, since setenv may invalidate what getenv returned.
  const std::string old_path = saved ? saved : "";
  ::setenv("PATH", (tmp / "old" + ":" + tmp / "self").c_str(), 1);
  const std::string note =
      "Note: " + old_copy + " is an older quorvane (0.9.1) that comes before " + self + " on your PATH; remove it.\n";

  // With this route gone FakeDaemon answers the app list with a 404; status must still exit with 0
  // and print the note.
  auto without_apps = StatusRoutes();
  without_apps.erase("GET /v1/projects");
  for (const auto& [what, routes] : {std::pair{"all routes", StatusRoutes()}, std::pair{"no app list", without_apps}}) {
    FakeDaemon d(sock, routes);
    Ran r = RunArgs({"status"});
    EXPECT_EQ(r.status, 0) << what << ": " << r.err;
    EXPECT_TRUE(r.out.ends_with(note)) << what << ":\n" << r.out;
    // The first match starts exactly one note's length from the end, so the note is printed once
    // and not also further up.
    EXPECT_EQ(r.out.find("Note: "), r.out.size() - note.size()) << what;
    r = RunArgs({"status", "--json"});
    EXPECT_EQ(r.out.find("Note: "), std::string::npos) << what << ": JSON carries no note";
  }
  ::setenv("PATH", old_path.c_str(), 1);
}

// No FakeDaemon is started, so the connection fails on a socket file that doesn't exist. As text
// the error goes to err and out stays empty; with --json it goes to out, and its one evidence line
// is the failure's own text, which names the socket path.
TEST_F(DaemonTest, MissingSocketIsNotRunning) {
  Ran r = RunArgs({"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, remotes::CatalogErr("QV-MACHINE-002").sentence + " (QV-MACHINE-002)\n");
  r = RunArgs({"--json", "status"});
  auto v = base::json::ParseStrict(r.out);
  ASSERT_TRUE(v) << r.out;
  EXPECT_EQ((*v)["id"], "QV-MACHINE-002");
  ASSERT_EQ((*v)["evidence"]["log_lines"].size(), 1u);
  EXPECT_NE((*v)["evidence"]["log_lines"][0].get<std::string>().find(sock), std::string::npos);
}

TEST_F(DaemonTest, SocketTheUserMayNotOpenNamesTheUserAndTheSocketsGroup) {
  // Root gets past the socket's mode, so the client has to run as another user, and switching to
  // nobody and changing the socket's group both take root.
  if (::geteuid() != 0) GTEST_SKIP() << "running the client as another user needs root";
  FakeDaemon d(sock, StatusRoutes());
  // nobody needs search permission on the folder for stat to reach the socket. Without it
  // SocketGroup would fall back to "quorvane" in every case and the other groups would never show.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  // The group is the socket's group owner, which the daemon sets from its
  // configuration; a socket left to root's group names the install's.
  const struct {
    gid_t gid;
    std::string group;
  } cases[] = {{0, "quorvane"}, {1, "daemon"}, {100, "users"}, {54321, "54321"}};
  for (const auto& c : cases) {
    // Gid 0 needs no lookup, because SocketGroup replaces it with the install's group, and 54321
    // is expected to have no group entry, so its number serves as the name. The other two depend
    // on this machine's group database; a mismatch is recorded as a failure and the case is passed
    // over.
    if (c.gid != 0 && c.gid != 54321) {
      struct group* g = ::getgrgid(c.gid);
      if (g == nullptr || c.group != g->gr_name) {
        ADD_FAILURE() << "this machine has no group " << c.group << " with gid " << c.gid;
        continue;
      }
    }
    ASSERT_EQ(::chown(sock.c_str(), 0, c.gid), 0);
    auto res = testfake::RunAsNobody({"status"}, {"QV_SOCKET=" + sock, "PATH=/usr/bin:/bin"});
    ASSERT_TRUE(IsOk(res));
    EXPECT_EQ(res->out, "");
    EXPECT_NE(res->err.find("(QV-MACHINE-023)"), std::string::npos) << res->err;
    EXPECT_NE(res->err.find("(the `" + c.group + "` group)"), std::string::npos) << res->err;
    EXPECT_NE(res->err.find("sudo usermod -aG " + c.group + " nobody`"), std::string::npos) << res->err;
  }
}

TEST_F(DaemonTest, AnswersBecomeErrorsTheCommandsPrint) {
  FakeDaemon d(sock, {
                         {"GET /v1/empty", JSONAnswer(200, "")},
                         {"GET /v1/html", JSONAnswer(500, "<html>oops</html>")},
                         {"GET /v1/noid", JSONAnswer(400, R"({"id":"","sentence":"x"})")},
                         {"POST /v1/both", JSONAnswer(409, R"({"notice_required":{"version":3,"text":"t"},
                            "id":"QV-MACHINE-020","sentence":"s","exists":{"project":"p"}})")},
                         {"POST /v1/exists", JSONAnswer(409, R"({"id":"QV-MACHINE-020","sentence":"s",
                            "exists":{"project":"p","name":"n"}})")},
                     });
  DaemonClient c;
  // Filled beforehand to show that an empty 200 answer doesn't clear the caller's value.
  base::json::Value out = {{"kept", 1}};
  ASSERT_TRUE(c.Do("GET", "empty", nullptr, &out));
  EXPECT_EQ(out["kept"], 1);

  auto st = c.Do("GET", "html", nullptr, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "qvd: 500 Internal Server Error");
  // The body is valid JSON, but its empty id keeps it from being taken as a catalog error, so its
  // sentence is dropped and the status is shown.
  st = c.Do("GET", "noid", nullptr, nullptr);
  EXPECT_EQ(st.error().Message(), "qvd: 400 Bad Request");
  // The body carries a notice, an id and an existing app at once; the notice has to win.
  st = c.Do("POST", "both", nullptr, nullptr);
  ASSERT_NE(base::As<remotes::NoticeRequired>(st.error()), nullptr);
  EXPECT_EQ(st.error().Message(), "risk notice v3 not accepted");
  st = c.Do("POST", "exists", nullptr, nullptr);
  // The same error answers to two types: ExistsError, and errors::Error for code that only needs
  // the id.
  ASSERT_NE(base::As<remotes::ExistsError>(st.error()), nullptr);
  EXPECT_EQ(base::As<errors::Error>(st.error())->id, "QV-MACHINE-020");
  st = c.Do("GET", "not-built", nullptr, nullptr);
  EXPECT_EQ(base::As<errors::Error>(st.error())->id, "QV-MACHINE-003");

}

// A daemon that isn't there is told apart from one that took the request
// and is slow to answer: only the first is "isn't running".
TEST_F(DaemonTest, ASlowAnswerIsATimeOutNotAStoppedDaemon) {
  // Returns an open descriptor that the caller must close. With listen false the socket is bound
  // but takes no connections, so a connect is refused. Closing the descriptor leaves the file in
  // place, since nothing unlinks it.
  auto listener = [](const std::string& path, bool listen) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (listen) {
      EXPECT_EQ(::listen(fd, 4), 0);
    }
    return fd;
  };
  struct Case {
    std::string name;
    std::function<void(const std::string& sock)> serve;  // none: no socket file at all
    std::string id;
  };
  // The listening descriptor a case leaves open for the loop to close, or -1 when there is none.
  int left = -1;
  std::jthread dropper;
  const Case cases[] = {
      {"no socket", nullptr, "QV-MACHINE-002"},
      // What a daemon that died leaves: the file, and nobody listening.
      {"nobody listening", [&](const std::string& p) { ::close(listener(p, false)); }, "QV-MACHINE-002"},
      {"the connection dropped unanswered",
       [&](const std::string& p) {
         left = listener(p, true);
         // Takes one connection and closes it, so the client sees the end of the stream where an
         // answer should begin. The descriptor is copied into the lambda, so the thread doesn't
         // share left with the loop.
         dropper = std::jthread([fd = left] {
           int c = ::accept(fd, nullptr, nullptr);
           if (c >= 0) ::close(c);
         });
       },
       "QV-MACHINE-002"},
      {"no answer in time",
       [&](const std::string& p) { left = listener(p, true); },  // the request waits in the backlog, unanswered
       "QV-MACHINE-029"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index names its socket, 0.sock to 3.sock, because bind fails on a path where an
    // earlier case left its file.
    const std::string path = tmp / (std::to_string(&c - cases) + ".sock");
    if (c.serve) c.serve(path);
    DaemonClient dc(path);
    // Keeps the unanswered case short and fixes the wait its sentence must name: 1000 ms reads as
    // "1 second". The other cases should fail before the time is up.
    dc.SetTimeout(std::chrono::seconds(1));
    auto st = dc.Do("GET", "status", nullptr, nullptr);
    ASSERT_FALSE(st);
    const auto* e = base::As<errors::Error>(st.error());
    ASSERT_NE(e, nullptr) << st.error().Message();
    EXPECT_EQ(e->id, c.id) << e->sentence;
    ASSERT_EQ(e->evidence.log_lines.size(), 1u);
    if (c.id == "QV-MACHINE-029") {
      EXPECT_EQ(e->sentence, remotes::CatalogErr("QV-MACHINE-029", {{"wait", "1 second"}}).sentence);
    }
    // The thread may still be using the descriptor in accept, so it is joined before left is
    // closed.
    if (dropper.joinable()) dropper.join();
    if (left >= 0) ::close(left);
    left = -1;
  }
}

TEST_F(DaemonTest, PlainFailureOfAStepIsShownAsSomethingWentWrong) {
  // The exchange itself succeeds with a 200, but the body doesn't parse, so Do returns a parse
  // error that has no catalog id. The command line then shows QV-MACHINE-004, and the JSON form
  // carries one evidence line.
  FakeDaemon d(sock, {{"GET /v1/status", JSONAnswer(200, "{not json")}});
  Ran r = RunArgs({"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, remotes::CatalogErr("QV-MACHINE-004", {{"action", "that"}}).sentence + " (QV-MACHINE-004)\n");
  r = RunArgs({"status", "--json"});
  auto v = base::json::ParseStrict(r.out);
  ASSERT_TRUE(v) << r.out;
  EXPECT_EQ((*v)["id"], "QV-MACHINE-004");
  EXPECT_EQ((*v)["evidence"]["log_lines"].size(), 1u);
}

}  // namespace
}  // namespace qv::client
