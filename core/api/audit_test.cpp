/*
 * Sends requests to a real Server in memory and checks which of them leave a line in its audit log
 * and how each line reads. The fixture starts the server in a temporary folder with a fixed clock,
 * calls it under a chosen caller identity and then reads the log file back, so the tests can
 * compare whole lines as text. The notice tests close that server and start another over their own
 * backend; both use the same log path. One further test covers reading the end of a log, with no
 * server.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/text.h"
#include "core/api/fake_backend_test.h"
#include "core/api/mem_exchange_test.h"
#include "core/api/server.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qv::api {
namespace {

using testing::FakeBackend;
using testing::MemExchange;

// Fails each check with an error instead of a yes or no, so no result hangs on the polkit of the
// computer that runs the tests.
class NoAuthority : public Authority {
 public:
  R<bool> CheckAuthorization(const Ctx&, const Subject&, const std::string&, bool) override {
    return base::New("polkit unavailable");
  }
};

// Publish succeeds here, which gives the tests a change that ends well. The database and key calls
// are left to FakeBackend and come back as 500 below.
class Recorder : public FakeBackend {
 public:
  R<Json> Publish(const Ctx&, const std::string& id) override { return Json{{"job_id", "j_1"}, {"project", id}}; }
};

class AuditTest : public ::testing::Test {
 protected:
  // Every host path of the server in the test's folder, its sockets and
  // approvals under run: one left empty is an installed system's, and a
  // start there would remove that system's pending approvals.
  Config Own(const std::string& run) {
    Config c;
    c.api_sock = dir / (run + "/daemon.sock");
    c.approve_sock = dir / (run + "/approve.sock");
    c.approvals_dir = dir / (run + "/approvals");
    // Not under run: Lines() reads the same path after a restart in another run folder. Neither
    // "data" nor "deeper" exists beforehand, so the folder has to be made on the way, and its mode
    // can be checked.
    c.audit_log = dir / "data/deeper/audit.log";
    c.gid = getgid();
    return c;
  }
  void SetUp() override {
    Config c = Own("run");
    c.families.Offer(&backend);
    c.authority = &authority;
    // A fixed time lets whole lines be compared. The fraction .250 is written as .25, without its
    // last zero.
    c.now = [] { return *base::ParseRFC3339("2026-12-15T12:00:00.250Z"); };
    auto s = Server::Start(std::move(c));
    ASSERT_TRUE(IsOk(s));
    server = std::move(*s);
    // The approvals it keeps are the test's own.
    ASSERT_TRUE(std::filesystem::is_directory(dir / "run/approvals"));
  }
  void TearDown() override { (void)server->Close(); }

  // Hands one request straight to ServeHTTP, without a socket, and returns only the status. Who
  // calls is decided by ctx alone, so one path can be tried as different callers. The target and
  // the path get the same text; a query would not be split off.
  int Call(const std::string& method, const std::string& path, const base::Context& ctx, std::string body = "",
           http::Headers h = {}) {
    http::Request r;
    r.method = method;
    r.target = r.path = path;
    r.headers = std::move(h);
    MemExchange w(std::move(body));
    server->ServeHTTP(r, ctx, w);
    return w.status();
  }
  // The session text decides the kind of caller: empty is logged as "socket" and "ui:..." as
  // "dashboard", while "token:..." and "machine:..." keep a call out of AuditPolicy's lines. The
  // pid 77 returns in the expected lines.
  static base::Context As(int64_t uid, std::string session = "") {
    return WithPeer(base::Context::Background(), Cred{.uid = uid, .gid = uid, .pid = 77}, std::move(session));
  }
  // The log's lines in file order, without their newlines. A log that was never written gives an
  // empty list, not a failure.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    std::ifstream f(dir / "data/deeper/audit.log");
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }

  // Members are destroyed in reverse order, so the server goes before the authority and backend it
  // was given by pointer, and the folder goes last.
  qv::testing::TempDir dir{"qv-audit"};
  Recorder backend;
  NoAuthority authority;
  std::unique_ptr<Server> server;
};

TEST_F(AuditTest, LocalUsersChangesAndAgentsCalls) {
  http::Headers agent;
  agent.Set("X-Quorvane-Ask-First", "1");
  // The log is to hold "Claude": the blanks around the name and the control byte are dropped.
  agent.Set("X-Quorvane-Agent", "  Claude\x01 ");
  agent.Set("X-Quorvane-Tool", "set_key");
  // The headers stay the same; the method is what keeps the later call out of the log, since
  // AuditPolicy counts an ask-first request as an agent's only when it is not a GET.
  http::Headers agent_get = agent;

  EXPECT_EQ(Call("POST", "/v1/projects/app1/publish", As(1000)), 202);
  // The dot is outside the characters AuditPolicy accepts in an ID, so the line has an empty
  // project, though the call itself goes through.
  EXPECT_EQ(Call("POST", "/v1/projects/bad.id/publish", As(1000, "ui:ab12cd34")), 202);
  EXPECT_EQ(Call("POST", "/v1/update", As(1000)), 404);
  // The log gets "redis off" from the request body even though the change fails: the body is read
  // before the handler runs and then put back for it.
  EXPECT_EQ(Call("PUT", "/v1/projects/app1/database", As(1000), R"({"service":"redis","on":false})"), 500);
  // Neither this body nor the next yields a database field: "mysql" is not among the services
  // AuditPolicy names, and the next one lacks "on". The refusals are still logged.
  EXPECT_EQ(Call("PUT", "/v1/projects/app1/database", As(1000), R"({"service":"mysql","on":true})"), 400);
  EXPECT_EQ(Call("PUT", "/v1/projects/app1/database", As(1000), R"({"service":"redis"})"), 400);
  // The tool is logged as the header gives it, "set_key", although this call deletes; the key's
  // name comes from the path.
  EXPECT_EQ(Call("DELETE", "/v1/projects/app1/keys/API_KEY", As(1000), "", agent), 500);
  // Never written here: reads, tokens, machines, callers without identity.
  EXPECT_EQ(Call("GET", "/v1/projects", As(1000, "ui:ab12cd34")), 200);
  EXPECT_EQ(Call("GET", "/v1/projects", As(1000), "", agent_get), 200);
  EXPECT_EQ(Call("POST", "/v1/projects/app1/publish", As(1000, "token:ci")), 202);
  EXPECT_EQ(Call("POST", "/v1/projects/app1/publish", As(1000, "machine:box")), 202);
  // The grant is enough here: AuditPolicy passes a request that has one straight to the handler,
  // whatever its session.
  EXPECT_EQ(Call("POST", "/v1/projects/app1/publish",
                 WithGrant(As(1000, "remote:s"), Grant{.kind = "app", .apps = {"app1"}})), 202);
  EXPECT_EQ(Call("POST", "/v1/projects/app1/publish", base::Context::Background()), 202);
  // A local user's call outside the changes is not written either.
  EXPECT_EQ(Call("PUT", "/v1/projects/app1/updates", As(1000), R"({"git_push":true})"), 500);

  const char* t = R"("time":"2026-12-15T12:00:00.25Z","approval":"")";
  // The order of fields counts, as lines are compared as text. An empty project or approval is
  // still written as "", while an empty session, database, key, agent or tool is left out.
  std::vector<std::string> want = {
      std::string("{") + t +
          R"(,"action":"request","project":"app1","via":"socket","uid":1000,"pid":77,"result":"ok",)"
          R"("method":"POST","route":"/v1/projects/{id}/publish","status":202})",
      std::string("{") + t +
          R"(,"action":"request","project":"","via":"dashboard","uid":1000,"pid":77,"session":"ui:ab12cd34",)"
          R"("result":"ok","method":"POST","route":"/v1/projects/{id}/publish","status":202})",
      std::string("{") + t +
          R"(,"action":"request","project":"","via":"socket","uid":1000,"pid":77,"result":"error",)"
          R"("method":"POST","route":"/v1/update","status":404})",
      std::string("{") + t +
          R"(,"action":"request","project":"app1","via":"socket","uid":1000,"pid":77,"result":"error",)"
          R"("method":"PUT","route":"/v1/projects/{id}/database","status":500,"database":"redis off"})",
      std::string("{") + t +
          R"(,"action":"request","project":"app1","via":"socket","uid":1000,"pid":77,"result":"error",)"
          R"("method":"PUT","route":"/v1/projects/{id}/database","status":400})",
      std::string("{") + t +
          R"(,"action":"request","project":"app1","via":"socket","uid":1000,"pid":77,"result":"error",)"
          R"("method":"PUT","route":"/v1/projects/{id}/database","status":400})",
      std::string("{") + t +
          R"(,"action":"agent_call","project":"app1","via":"socket","uid":1000,"pid":77,"result":"error",)"
          R"("method":"DELETE","route":"/v1/projects/{id}/keys/{name}","status":500,"key":"API_KEY",)"
          R"("agent":"Claude","tool":"set_key"})",
  };
  // Comparing the whole log also proves that the later calls wrote nothing.
  EXPECT_EQ(Lines(), want);
  struct stat st {};
  ASSERT_EQ(stat((dir / "data/deeper").c_str(), &st), 0);
  // The mask drops the file type bits. Folder and file are open to their owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir / "data/deeper/audit.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// These lines come from direct calls, not from requests, so they carry no method, route or status.
// Those with via "code" have no caller either, hence uid and pid 0. The session ID is passed bare
// and logged with "ui:" before it.
TEST_F(AuditTest, NotesAndDashboardSessions) {
  server->AppNote("app1", "Added a copy <because> of load & more");
  server->AuditUISession("ab12cd34", Cred{.uid = 1000, .pid = 5});
  server->AuditMakeRoomEnded("app2");
  std::vector<std::string> want = {
      R"({"time":"2026-12-15T12:00:00.25Z","approval":"","action":"app_note","project":"app1","via":"code",)"
      R"("uid":0,"pid":0,"result":"ok","line":"Added a copy \u003cbecause\u003e of load \u0026 more"})",
      R"({"time":"2026-12-15T12:00:00.25Z","approval":"","action":"ui_session","project":"","via":"dashboard",)"
      R"("uid":1000,"pid":5,"session":"ui:ab12cd34","result":"ok"})",
      R"({"time":"2026-12-15T12:00:00.25Z","approval":"","action":"make_room_ended","project":"app2","via":"code",)"
      R"("uid":0,"pid":0,"result":"ok"})",
  };
  EXPECT_EQ(Lines(), want);
}

TEST(AuditTail, ReadsTheNewestPartAndSkipsWhatItCannotRead) {
  qv::testing::TempDir dir("qv-audit-tail");
  // A log that does not exist yet reads as an empty list, not as an error.
  EXPECT_TRUE(ReadAuditTail(dir / "missing.log", 1 << 20)->empty());

  std::string text;
  auto line = [](const std::string& action) {
    AuditLine l;
    l.action = action;
    l.result = "ok";
    return MarshalAuditLine(l) + "\n";
  };
  text += line("old");
  // Well-formed JSON, but with more than 70000 bytes in one line; the reader is to skip it and go
  // on with the next.
  text += "{\"action\":\"long\",\"line\":\"" + std::string(70000, 'x') + "\"}\n";
  text += line("a");
  text += "{broken\n";
  // Still readable: blanks around the object, a key in upper case and an unknown field do no harm.
  text += "  {\"ACTION\":\"b\",\"unknown\":1}  \n";
  text += line("c");
  dir.Write("audit.log", text);
  // The limit of 1048576 bytes exceeds the whole text, so reading starts at the first line and
  // "old" is found.
  auto all = ReadAuditTail(dir / "audit.log", 1 << 20);
  ASSERT_TRUE(all);
  std::vector<std::string> actions;
  for (const auto& l : *all) actions.push_back(l.action);
  EXPECT_EQ(actions, (std::vector<std::string>{"old", "a", "b", "c"}));

  // From inside a line: that cut line is dropped.
  auto tail = ReadAuditTail(dir / "audit.log", static_cast<int64_t>(line("c").size() + 5));
  ASSERT_TRUE(tail);
  // The limit is the last line plus 5 bytes, so reading starts at "1}", inside the line of "b".
  // That rest is dropped and only "c" remains.
  ASSERT_EQ(tail->size(), 1u);
  EXPECT_EQ((*tail)[0].action, "c");
}

}  // namespace
}  // namespace qv::api

namespace qv::api {
namespace {

// Keeps what the server passed on in accepted, deletions included, so a test can tell a call that
// reached the backend from one refused before it. The project IDs "held" and "broken" choose how
// SetOnline fails.
class NoticeBackend : public Recorder {
 public:
  std::vector<std::string> accepted;
  bool stale = false;
  St AcceptNotice(const Ctx&, int64_t version, const std::string& via) override {
    // Returns before recording, so a stale version leaves accepted as it was.
    if (stale) return ErrNoticeVersion;
    accepted.push_back(std::to_string(version) + " " + via);
    return base::Ok();
  }
  R<Json> Notice(const Ctx&) override { return Json{{"version", 3}, {"accepted", !accepted.empty()}}; }
  R<Project> SetOnline(const Ctx&, const std::string& id, bool online) override {
    if (id == "held") return base::Err::Make<NoticeRequired>(Json{{"version", 3}, {"text", NoticeText()}});
    if (id == "broken") return base::Err::Make<errors::Error>(*errors::New("QV-MACHINE-024"));
    return Project{.id = id, .state = online ? "live" : "offline"};
  }
  R<Project> GetProject(const Ctx&, const std::string& id) override { return Project{.id = id, .name = id}; }
  R<std::string> DeleteProject(const Ctx&, const std::string& id) override {
    accepted.push_back("deleted " + id);
    return std::string("kept its backups");
  }
};

class NoticeTest : public AuditTest {
 protected:
  // The server again over b, with admin (when not 0) as the computer's admin.
  void Restart(NoticeBackend& b, uid_t admin = 0) {
    (void)server->Close();
    // A second run folder gives this server its own sockets and approvals.
    Config c = Own("run2");
    c.families.Offer(&b);
    c.authority = &authority;
    c.now = [] { return *base::ParseRFC3339("2026-12-15T12:00:00Z"); };
    c.user_uid = admin;
    server = std::move(*Server::Start(c));
  }
};

TEST_F(NoticeTest, AcceptingTheNotice) {
  NoticeBackend b;
  Restart(b, 1000);
  auto master = WithGrant(As(1000, "token:ops"), Grant{.kind = "master"});
  auto app = WithGrant(As(1000, "token:site"), Grant{.kind = "app"});
  struct {
    const char* what;
    base::Context ctx;
    std::string body;
    int status;
    std::string stored;  // what the daemon was told, "" for nothing
  } cases[] = {
      {"no body", As(1000), "", 400, ""},
      {"unknown via", As(1000), R"({"version":3,"via":"email"})", 400, ""},
      {"install from a user", As(1000), R"({"version":3,"via":"install"})", 403, ""},
      {"install from root's dashboard", As(0, "ui:ab"), R"({"version":3,"via":"install"})", 403, ""},
      {"install with a token", master, R"({"version":3,"via":"install"})", 403, ""},
      {"an app token", app, R"({"version":3,"via":"desktop"})", 403, ""},
      {"an old version", As(1000), R"({"version":2,"via":"desktop"})", 409, ""},
      {"install from root on the socket", As(0), R"({"version":3,"via":"install"})", 200, "3 install"},
      // A full-control token may accept it; the audit names the token.
      {"full control", master, R"({"version":3,"via":"desktop"})", 200, "3 token"},
      // The notice lets every app of the computer go public.
      {"a member who is not the admin", As(1001), R"({"version":3,"via":"terminal"})", 403, ""},
      {"the admin", As(1000), R"({"version":3,"via":"terminal"})", 200, "3 terminal"},
  };
  // accepted is cleared for each case, so it shows that case alone. Version 2 is refused with
  // stale still false and nothing recorded: it never reached AcceptNotice.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    b.accepted.clear();
    EXPECT_EQ(Call("POST", "/v1/notice", k.ctx, k.body), k.status);
    EXPECT_EQ(b.accepted, k.stored.empty() ? std::vector<std::string>{} : std::vector<std::string>{k.stored});
  }
  // Now the version is the current one and the backend itself refuses it, which must give the same
  // 409.
  b.stale = true;
  EXPECT_EQ(Call("POST", "/v1/notice", As(1000), R"({"version":3,"via":"desktop"})"), 409);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);  // refusals and stale versions write nothing
  // The first accepted case in the table is root's install, hence uid 0. The version is part of
  // the action's name.
  EXPECT_EQ(lines[0],
            R"({"time":"2026-12-15T12:00:00Z","approval":"","action":"risk_notice_v3","project":"","via":"install",)"
            R"("uid":0,"pid":77,"result":"ok"})");
}

// The notice says whether the caller's acceptance would be taken, so that
// a client does not ask for "yes" and then refuse.
TEST_F(NoticeTest, TheNoticeSaysWhoMayAcceptIt) {
  NoticeBackend b;
  Restart(b, 1000);
  struct {
    const char* what;
    base::Context ctx;
    bool may;
  } cases[] = {
      {"root", As(0), true},
      {"the admin", As(1000), true},
      {"a member who is not the admin", As(1001), false},
      {"full control", WithGrant(As(1000, "token:ops"), Grant{.kind = "master"}), true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Built by hand because Call returns only the status and the body is needed here.
    http::Request r;
    r.method = "GET";
    r.target = r.path = "/v1/notice";
    MemExchange w;
    server->ServeHTTP(r, k.ctx, w);
    ASSERT_EQ(w.status(), 200) << w.body();
    Json v = Json::parse(w.body(), nullptr, false);
    ASSERT_TRUE(v.is_object()) << w.body();
    // The default is the opposite of what is expected, so a missing may_accept fails the case too.
    EXPECT_EQ(v.value("may_accept", !k.may), k.may) << w.body();
  }
}

TEST_F(NoticeTest, OnlineOfflineAndDeleteAreAudited) {
  NoticeBackend b;
  Restart(b);
  EXPECT_EQ(Call("POST", "/v1/projects/app1/online", As(1000, "ui:ab")), 200);
  EXPECT_EQ(Call("POST", "/v1/projects/held/online", As(1000)), 409);  // the notice answer
  EXPECT_EQ(Call("POST", "/v1/projects/broken/offline", As(1000)), 422);
  // Refused for its value; the expected list below has no line for it.
  EXPECT_EQ(Call("PUT", "/v1/projects/app1/visibility", As(1000), R"({"visibility":"secret"})"), 400);
  http::Headers agent;
  agent.Set("X-Quorvane-Ask-First", "1");
  EXPECT_EQ(Call("DELETE", "/v1/projects/app1", As(1000), "", agent), 202);  // nothing deleted on an agent's word
  EXPECT_EQ(b.accepted, std::vector<std::string>{});
  // The same path without the ask-first header does delete, so the header alone made the
  // difference.
  EXPECT_EQ(Call("DELETE", "/v1/projects/app1", As(1000)), 200);
  EXPECT_EQ(b.accepted, std::vector<std::string>{"deleted app1"});
  std::vector<std::string> got;
  for (const auto& l : Lines()) {
    auto j = *base::json::ParseStrict(l);
    // Each line becomes "action project via|result"; an empty via leaves a blank before the bar.
    // The handler's own line stands before the "request" or "agent_call" line, because AuditPolicy
    // writes after the handler has returned.
    got.push_back(j["action"].get<std::string>() + " " + j["project"].get<std::string>() + " " +
                  j["via"].get<std::string>() + "|" + j["result"].get<std::string>());
  }
  // The online route is also a user change, so it leaves its "request" line
  // too; the notice answer keeps its own result.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "online app1 |ok", "request app1 dashboard|ok", "online held |error", "request held socket|error",
                     "offline broken |QV-MACHINE-024", "request broken socket|error",
                     "agent_approval_requested app1 socket|ok", "agent_call app1 socket|asked",
                     "delete app1 |ok"}));
}

TEST(Notice, TextAndError) {
  EXPECT_EQ(NoticeText().find("{name}"), std::string::npos);
  EXPECT_TRUE(NoticeText().starts_with("Quorvane puts your apps on the public internet"));
  // The version in the message comes from the JSON; the notice's text is not needed for it.
  EXPECT_EQ(base::Err::Make<NoticeRequired>(Json{{"version", 3}}).Message(), "risk notice v3 not accepted");
}

}  // namespace
}  // namespace qv::api
