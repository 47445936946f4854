// Whose is each route: every row of the API's route table, called by a
// member of the socket's group who is neither the admin nor root, against
// another user's app and against the computer as a whole. The computer's
// settings are the admin's, an app's routes its owner's, and a few routes
// anyone's; every change the admin makes to the computer leaves an audit
// line. The table below must name every route, so a route added without
// saying whose it is fails here.

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "cmd/qvd/daemon/backups/backups.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "core/api/mem_exchange_test.h"
#include "core/api/route_table.h"
#include "qvd/backup/names.h"
#include "qvd/backup/place.h"

namespace qv::daemon {
namespace {

constexpr int64_t kAdmin = 4321;   // the recorded owner of the computer
constexpr int64_t kMember = 5001;  // any other member of the group
constexpr int64_t kOther = 5002;   // the user whose app the member tries
const std::string kApp = "app_other";

enum class Whose {
  kAdmin,    // the computer's: the admin's only
  kOwner,    // one app's: its owner's (and the admin's)
  kAnyone,   // any member's, each reading or acting on their own
  kElsewhere,  // a call from elsewhere (a paired machine, the connect page's
               // session, a client at another computer): nobody's at the socket
};

struct Row {
  const char* method;
  const char* pattern;
  Whose whose;
  // The body of both calls. For a change to the computer the admin calls
  // too, and the audit line is checked after; `lined_on_success` rows write
  // their own line only when the change is made, which here it is not.
  const char* admin_body = nullptr;
  bool lined_on_success = false;
  // The member's refusal, where it is not 403 QV-MACHINE-030 (admin's),
  // 404 QV-MACHINE-024 (owner's) or 403 QV-MACHINE-003 (elsewhere).
  int refused = 0;
  const char* refused_id = "";
};

const Row kRows[] = {
    {"GET", "/v1/status", Whose::kAnyone},
    {"POST", "/v1/ui/ticket", Whose::kAnyone},
    {"POST", "/v1/ui/ticket/state", Whose::kAnyone},
    {"GET", "/v1/notice", Whose::kAnyone},
    {"GET", "/v1/selftest", Whose::kAnyone},
    {"GET", "/v1/alerts", Whose::kAnyone},
    {"POST", "/v1/notice", Whose::kAdmin, R"({"version":3,"via":"terminal"})"},
    {"POST", "/v1/projects", Whose::kAnyone},
    {"POST", "/v1/uploads", Whose::kAnyone},
    {"DELETE", "/v1/uploads/{id}", Whose::kAnyone},
    {"POST", "/v1/uploads/parts", Whose::kElsewhere},
    {"PUT", "/v1/uploads/parts/{id}/{n}", Whose::kAnyone},
    {"GET", "/v1/uploads/parts/{id}", Whose::kAnyone},
    {"POST", "/v1/uploads/parts/{id}/done", Whose::kAnyone},
    {"DELETE", "/v1/uploads/parts/{id}", Whose::kAnyone},
    {"GET", "/v1/projects", Whose::kAnyone},
    {"GET", "/v1/projects/{id}", Whose::kOwner},
    {"GET", "/v1/projects/{id}/password", Whose::kOwner},
    // The publish operation itself checks its caller.
    {"POST", "/v1/projects/{id}/publish", Whose::kOwner, nullptr, false, 422, "QV-MACHINE-019"},
    {"POST", "/v1/projects/{id}/undo", Whose::kOwner, nullptr, false, 422, "QV-MACHINE-019"},
    {"GET", "/v1/projects/{id}/preview", Whose::kOwner},
    {"GET", "/v1/projects/{id}/releases", Whose::kOwner},
    {"GET", "/v1/projects/{id}/logs", Whose::kOwner},
    {"GET", "/v1/projects/{id}/jobs", Whose::kOwner},
    {"GET", "/v1/projects/{id}/health", Whose::kOwner},
    {"GET", "/v1/projects/{id}/visitors", Whose::kOwner},
    {"GET", "/v1/projects/{id}/blocked", Whose::kOwner},
    {"DELETE", "/v1/projects/{id}/blocked/{address...}", Whose::kOwner},
    {"PUT", "/v1/projects/{id}/shield", Whose::kOwner},
    {"POST", "/v1/projects/{id}/domains", Whose::kOwner},
    {"GET", "/v1/projects/{id}/domains", Whose::kOwner},
    {"PUT", "/v1/projects/{id}/domain", Whose::kOwner},
    {"POST", "/v1/projects/{id}/domain/approve", Whose::kOwner},
    {"DELETE", "/v1/projects/{id}/domains/{name}", Whose::kOwner},
    {"PUT", "/v1/projects/{id}/tailscale", Whose::kOwner},
    {"POST", "/v1/domains/move", Whose::kAdmin},
    {"POST", "/v1/domains/move/{id}", Whose::kAdmin, ""},
    {"PUT", "/v1/projects/{id}/visibility", Whose::kOwner},
    {"POST", "/v1/projects/{id}/offline", Whose::kOwner},
    {"POST", "/v1/projects/{id}/online", Whose::kOwner},
    {"DELETE", "/v1/projects/{id}", Whose::kOwner},
    {"PUT", "/v1/projects/{id}/keys/{name}", Whose::kOwner},
    {"GET", "/v1/projects/{id}/keys", Whose::kOwner},
    {"DELETE", "/v1/projects/{id}/keys/{name}", Whose::kOwner},
    {"GET", "/v1/jobs/{id}", Whose::kOwner},
    {"POST", "/v1/jobs/{id}/cancel", Whose::kOwner},
    {"GET", "/v1/activity", Whose::kAnyone},
    {"GET", "/v1/approvals", Whose::kAnyone},
    {"GET", "/v1/approvals/{id}", Whose::kAnyone},
    {"POST", "/v1/approvals/{id}/approve", Whose::kAnyone},
    {"POST", "/v1/approvals/{id}/refuse", Whose::kAnyone},
    {"GET", "/v1/events", Whose::kAnyone},
    {"GET", "/v1/frontdoor", Whose::kAnyone},
    {"GET", "/v1/agents/prompt", Whose::kAnyone},
    {"PUT", "/v1/projects/{id}/resources", Whose::kOwner},
    {"PUT", "/v1/projects/{id}/priority", Whose::kOwner},
    {"PUT", "/v1/projects/{id}/host-service", Whose::kOwner, R"({"to":""})", false, 403, "QV-MACHINE-021"},
    {"GET", "/v1/lan", Whose::kAnyone},
    {"PUT", "/v1/lan", Whose::kAdmin, "{"},
    {"DELETE", "/v1/lan", Whose::kAdmin, ""},
    {"GET", "/v1/lan/ca", Whose::kAnyone},
    {"POST", "/v1/lan/mount", Whose::kAdmin, "{"},
    {"POST", "/v1/lan/unmount", Whose::kAdmin, "{"},
    {"PUT", "/v1/projects/{id}/make-room", Whose::kOwner},
    {"DELETE", "/v1/projects/{id}/make-room", Whose::kOwner},
    {"PUT", "/v1/resources/default", Whose::kAdmin, "{"},
    {"PUT", "/v1/projects/{id}/database", Whose::kOwner},
    {"POST", "/v1/projects/{id}/sql", Whose::kOwner},
    {"GET", "/v1/projects/{id}/db/connect", Whose::kOwner},
    {"GET", "/v1/projects/{id}/backend", Whose::kOwner},
    {"PUT", "/v1/projects/{id}/backend", Whose::kOwner},
    {"GET", "/v1/projects/{id}/backend/keys", Whose::kOwner},
    {"POST", "/v1/projects/{id}/backend/keys/rotate", Whose::kOwner},
    {"GET", "/v1/projects/{id}/backend/auth", Whose::kOwner},
    {"PUT", "/v1/projects/{id}/backend/auth", Whose::kOwner},
    {"PUT", "/v1/projects/{id}/backend/auth/{provider}", Whose::kOwner},
    {"DELETE", "/v1/projects/{id}/backend/auth/{provider}", Whose::kOwner},
    {"GET", "/v1/projects/{id}/backend/storage", Whose::kOwner},
    {"PUT", "/v1/projects/{id}/backend/storage", Whose::kOwner},
    {"GET", "/v1/projects/{id}/backend/realtime", Whose::kOwner},
    {"PUT", "/v1/projects/{id}/backend/realtime", Whose::kOwner},
    {"GET", "/v1/projects/{id}/backend/functions", Whose::kOwner},
    {"PUT", "/v1/projects/{id}/backend/functions", Whose::kOwner},
    {"GET", "/v1/projects/{id}/backend/studio", Whose::kOwner},
    {"POST", "/v1/projects/{id}/backend/import", Whose::kOwner},
    {"GET", "/v1/projects/{id}/backend/import", Whose::kOwner},
    {"PUT", "/v1/projects/{id}/updates", Whose::kOwner},
    {"GET", "/v1/remote", Whose::kAnyone},
    {"PUT", "/v1/remote", Whose::kAdmin, R"({"username":"","password":""})"},
    {"DELETE", "/v1/remote", Whose::kAdmin, ""},
    {"PUT", "/v1/remote/domain", Whose::kAdmin, "{"},
    {"DELETE", "/v1/remote/domain", Whose::kAdmin, ""},
    {"POST", "/v1/remote/domain/approve", Whose::kAdmin, "{"},
    {"GET", "/v1/tokens", Whose::kAnyone},
    {"POST", "/v1/tokens", Whose::kAnyone},
    {"DELETE", "/v1/tokens/{name}", Whose::kAnyone},
    {"DELETE", "/v1/tokens", Whose::kAnyone},
    // Answered as if there were no such route.
    {"GET", "/v1/tokens/revoked", Whose::kAdmin, nullptr, false, 404, "QV-MACHINE-003"},
    {"POST", "/v1/tokens/revoked/dismiss", Whose::kAdmin, nullptr, false, 404, "QV-MACHINE-003"},
    {"GET", "/v1/oauth/requests/{id}", Whose::kElsewhere},
    {"POST", "/v1/oauth/requests/{id}/approve", Whose::kElsewhere},
    {"POST", "/v1/oauth/requests/{id}/refuse", Whose::kElsewhere},
    {"GET", "/v1/projects/{id}/git-token", Whose::kOwner},
    {"PUT", "/v1/projects/{id}/git-token", Whose::kOwner},
    {"DELETE", "/v1/projects/{id}/git-token", Whose::kOwner},
    {"GET", "/v1/places", Whose::kAnyone},
    {"POST", "/v1/places", Whose::kAdmin, "{"},
    {"DELETE", "/v1/places/{id}", Whose::kAdmin, ""},
    {"GET", "/v1/recovery-key", Whose::kAdmin},
    {"POST", "/v1/recovery-key/saved", Whose::kAdmin, ""},
    {"GET", "/v1/projects/{id}/protection", Whose::kOwner},
    {"PUT", "/v1/projects/{id}/protection", Whose::kOwner},
    {"GET", "/v1/projects/{id}/backups", Whose::kOwner},
    {"POST", "/v1/projects/{id}/backups", Whose::kOwner},
    {"POST", "/v1/projects/{id}/backups/check", Whose::kOwner},
    {"POST", "/v1/projects/{id}/restore", Whose::kOwner},
    {"GET", "/v1/machines", Whose::kAnyone},
    {"GET", "/v1/health", Whose::kAnyone},
    {"POST", "/v1/machines/code", Whose::kAdmin, "", true},
    {"POST", "/v1/machines/join", Whose::kAdmin, R"({"address":"box.example:7000","code":"ABCD-EFGH"})", true},
    {"PUT", "/v1/machines/{name}", Whose::kAdmin, "{"},
    {"DELETE", "/v1/machines/{name}", Whose::kAdmin, "", true},
    {"DELETE", "/v1/machines", Whose::kAdmin, "", true},
    {"GET", "/v1/machine", Whose::kAnyone},
    {"PUT", "/v1/pairing", Whose::kAdmin, R"({"on":false})"},
    {"POST", "/v1/machines/update", Whose::kAdmin, ""},
    {"POST", "/v1/machine/update", Whose::kElsewhere},
    {"DELETE", "/v1/machine/pair", Whose::kElsewhere},
    {"PUT", "/v1/machine-backups/{name...}", Whose::kElsewhere},
    {"GET", "/v1/machine-backups/{name...}", Whose::kElsewhere},
    {"DELETE", "/v1/machine-backups/{name...}", Whose::kElsewhere},
    {"GET", "/v1/machine-backups", Whose::kElsewhere},
    {"GET", "/v1/machine-backups-free", Whose::kElsewhere},
    {"DELETE", "/v1/stored-backups/{host_id}", Whose::kAdmin, "", true},
    {"POST", "/v1/recovery-key", Whose::kAdmin, R"({"key":"not a key"})", true},
    {"GET", "/v1/backups/found", Whose::kAnyone},
    {"DELETE", "/v1/backups/found/{project_id}", Whose::kAdmin, ""},
    {"POST", "/v1/restores", Whose::kAdmin, "{"},
    // The admin's sign-in would reach the relay service itself: not called.
    {"POST", "/v1/frontdoor/edge/login", Whose::kAdmin},
    {"GET", "/v1/frontdoor/edge/login", Whose::kAnyone},
    {"PUT", "/v1/frontdoor/cloudflare/key", Whose::kAdmin, "{"},
    {"PUT", "/v1/frontdoor/tailscale/key", Whose::kAdmin, "{"},
    {"POST", "/v1/frontdoor/{provider}/setup", Whose::kAdmin, ""},
    {"DELETE", "/v1/frontdoor/{provider}", Whose::kAdmin, ""},
    {"GET", "/v1/update", Whose::kAnyone},
    {"POST", "/v1/update", Whose::kAdmin, "{"},
    {"GET", "/v1/email", Whose::kAnyone},
    {"PUT", "/v1/email", Whose::kAdmin, "{"},
    {"POST", "/v1/email/test", Whose::kAdmin},
    {"DELETE", "/v1/email", Whose::kAdmin, ""},
    {"GET", "/v1/email/domains", Whose::kAnyone},
    {"POST", "/v1/email/domains", Whose::kAdmin, "{"},
    {"POST", "/v1/email/domains/{name}/check", Whose::kAdmin},
    {"DELETE", "/v1/email/domains/{name}", Whose::kAdmin, ""},
    {"GET", "/v1/projects/{id}/email-domain", Whose::kOwner},
    {"PUT", "/v1/projects/{id}/email-domain", Whose::kOwner},
    {"PUT", "/v1/alerts/{kind}", Whose::kAdmin, "{"},
    {"POST", "/v1/alerts/test", Whose::kAdmin},
    {"POST", "/v1/alerts/send", Whose::kAnyone},
    {"GET", "/v1/watch", Whose::kAnyone},
    {"PUT", "/v1/watch", Whose::kAdmin, ""},
    {"DELETE", "/v1/watch", Whose::kAdmin, ""},
};

class WhoseRoutesTest : public fixture::DaemonFixture {
 protected:
  // The daemon's own doors, so that every route of theirs is there to
  // refuse its caller.
  WhoseRoutesTest() { parts.doors.reset(); }
  api::testing::MemExchange Call(const std::string& method, const std::string& target, int64_t uid,
                                 const std::string& body = "") {
    return ServeAPI(method, target, fixture::As(uid, uid), body);
  }

  // The request path of a pattern, each parameter filled for its route.
  std::string PathOf(std::string_view pattern, const std::string& job) {
    auto fill = [&](std::string_view name) -> std::string {
      if (name == "id") {
        if (pattern.starts_with("/v1/projects/")) return kApp;
        if (pattern.starts_with("/v1/jobs/")) return job;
        if (pattern.starts_with("/v1/approvals/")) return "ask_" + std::string(20, '0');
        if (pattern.starts_with("/v1/oauth/")) return "oar_" + std::string(32, '0');
        return "x1";
      }
      if (name == "name") return pattern.starts_with("/v1/email/") ? "mail.example.com" : "box";
      if (name == "n") return "1";
      if (name == "provider") return "cloudflare";
      if (name == "kind") return "crash";
      if (name == "address...") return "10.0.0.9";
      if (name == "name...") return "a/b";
      if (name == "host_id") return "h1";
      if (name == "project_id") return "gone1";
      ADD_FAILURE() << "no value for {" << name << "} in " << pattern;
      return "x";
    };
    std::string out;
    for (size_t i = 0; i < pattern.size();) {
      if (pattern[i] == '{') {
        size_t e = pattern.find('}', i);
        out += fill(pattern.substr(i + 1, e - i - 1));
        i = e + 1;
      } else {
        out += pattern[i++];
      }
    }
    return out;
  }

  // The audit lines written so far.
  std::vector<nlohmann::ordered_json> AuditLines() {
    std::vector<nlohmann::ordered_json> out;
    std::ifstream f(cfg.data_root + "/audit.log");
    for (std::string line; std::getline(f, line);)
      if (auto v = base::json::ParseStrict(line)) out.push_back(*v);
    return out;
  }
};

TEST_F(WhoseRoutesTest, EveryRouteIsTheAdminsTheOwnersOrAnyones) {
  cfg.api_user_uid = kAdmin;
  // The admin's changes reach no outside service: Cloudflare and the mail
  // service are a closed loopback port.
  more_hooks = [](Hooks& h) {
    h.cloudflare_api = "https://127.0.0.1:9";
    h.resend_api = "https://127.0.0.1:9";
  };
  Project other = App(kApp, "theirs", kOther);
  WriteRecord(other);
  Start();

  // A job of the other user's app, for the job routes.
  auto made = Call("POST", "/v1/projects/" + kApp + "/backups", kAdmin);
  ASSERT_EQ(made.status(), 202) << made.body();
  const std::string job = made.json().value("job_id", "");
  ASSERT_FALSE(job.empty()) << made.body();

  std::map<std::pair<std::string, std::string>, const Row*> rows;
  for (const Row& row : kRows) {
    bool fresh = rows.emplace(std::make_pair(row.method, row.pattern), &row).second;
    EXPECT_TRUE(fresh) << "twice: " << row.method << " " << row.pattern;
  }
  std::set<std::pair<std::string, std::string>> seen;
  for (const api::RouteRow& route : api::Table()) {
    const std::string method(route.route.method), pattern(route.route.path);
    seen.emplace(method, pattern);
    auto it = rows.find({method, pattern});
    if (it == rows.end()) {
      ADD_FAILURE() << "whose is " << method << " " << pattern << "? Give it a row.";
      continue;
    }
    const Row& row = *it->second;
    const std::string path = PathOf(pattern, job);
    SCOPED_TRACE(method + " " + path);

    auto w = Call(method, path, kMember, row.admin_body ? row.admin_body : "");
    switch (row.whose) {
      case Whose::kAdmin:
        EXPECT_EQ(w.status(), row.refused ? row.refused : 403) << w.body();
        EXPECT_EQ(w.id(), row.refused ? row.refused_id : "QV-MACHINE-030") << w.body();
        break;
      case Whose::kElsewhere:
        EXPECT_EQ(w.status(), row.refused ? row.refused : 403) << w.body();
        EXPECT_EQ(w.id(), row.refused ? row.refused_id : "QV-MACHINE-003") << w.body();
        break;
      case Whose::kOwner:
        EXPECT_EQ(w.status(), row.refused ? row.refused : 404) << w.body();
        EXPECT_EQ(w.id(), row.refused ? row.refused_id : "QV-MACHINE-024") << w.body();
        break;
      case Whose::kAnyone:
        EXPECT_NE(w.status(), 403) << w.body();
        EXPECT_NE(w.id(), "QV-MACHINE-024") << w.body();
        break;
    }

    if (row.whose != Whose::kAdmin || row.admin_body == nullptr) continue;
    // The admin's change leaves a line naming the admin.
    const size_t before = AuditLines().size();
    auto a = Call(method, path, kAdmin, row.admin_body);
    EXPECT_NE(a.status(), 403) << a.body();
    std::vector<nlohmann::ordered_json> lines = AuditLines();
    bool lined = false;
    for (size_t i = before; i < lines.size(); i++)
      lined = lined || (lines[i].value("uid", int64_t{-1}) == kAdmin);
    if (row.lined_on_success && a.status() >= 400) {
      EXPECT_FALSE(lined) << "a change that was not made left a line";
    } else {
      EXPECT_TRUE(lined) << "the admin's change left no audit line (" << a.status() << " " << a.body() << ")";
    }
  }
  for (const Row& row : kRows)
    EXPECT_TRUE(seen.count({row.method, row.pattern})) << "no such route: " << row.method << " " << row.pattern;
}

// A deleted app's found backups are its owner's as well as the admin's:
// a member lists, restores and removes the one that names them and none
// that names another user; one that names nobody (made before backups
// recorded their owner) stays the admin's.
TEST_F(WhoseRoutesTest, FoundBackupsAreTheirOwnersAndTheAdmins) {
  cfg.api_user_uid = kAdmin;
  Start();
  auto host = d->backups().HostID(true);
  auto key = d->backups().BackupKey(true);
  auto place = backup::NewComputer(cfg.data_root);
  ASSERT_TRUE(host && key && place);
  struct Made {
    std::string app;
    std::optional<int64_t> owner;
    bool members = false;  // the member's to list, restore and remove
    std::string ref;
  };
  std::vector<Made> made = {{"gonemine", kMember, true, ""}, {"gonetheirs", kOther, false, ""}, {"goneold", std::nullopt, false, ""}};
  for (Made& m : made) {
    backup::Input in;
    in.app = in.name = m.app;
    in.created = std::chrono::system_clock::now();
    in.reason = "nightly";
    in.release = "1-aa";
    in.owner_uid = m.owner;
    const std::string name = backup::ObjectName(*host, m.app, in.created, in.reason);
    ASSERT_TRUE(base::IsOk(backup::Save(base::Context::Background(), **place, name, *key, in)));
    m.ref = "computer:" + name;
  }
  auto listed = [&](int64_t uid) {
    auto w = Call("GET", "/v1/backups/found", uid);
    EXPECT_EQ(w.status(), 200) << w.body();
    std::set<std::string> apps;
    const auto found = w.json();
    for (const auto& a : found["apps"]) {
      EXPECT_FALSE(a.contains("owner_uid")) << a.dump();
      apps.insert(a.value("project_id", ""));
    }
    return apps;
  };
  EXPECT_EQ(listed(kMember), (std::set<std::string>{"gonemine"}));
  EXPECT_EQ(listed(kAdmin), (std::set<std::string>{"gonemine", "gonetheirs", "goneold"}));

  for (const Made& m : made) {
    SCOPED_TRACE(m.app);
    auto restore = Call("POST", "/v1/restores", kMember, nlohmann::json{{"backup", m.ref}}.dump());
    auto remove = Call("DELETE", "/v1/backups/found/" + m.app, kMember);
    if (!m.members) {
      EXPECT_EQ(restore.status(), 403) << restore.body();
      EXPECT_EQ(restore.id(), "QV-MACHINE-030") << restore.body();
      EXPECT_EQ(remove.status(), 403) << remove.body();
      EXPECT_EQ(remove.id(), "QV-MACHINE-030") << remove.body();
      continue;
    }
    // Past the owner's check, the restore meets the computer's own rules:
    // here the risk notice no one has accepted yet.
    EXPECT_EQ(restore.status(), 409) << restore.body();
    EXPECT_TRUE(restore.json().contains("notice_required")) << restore.body();
    EXPECT_EQ(remove.status(), 200) << remove.body();
    EXPECT_EQ(remove.json().value("removed", 0), 1) << remove.body();
  }
  EXPECT_EQ(listed(kAdmin), (std::set<std::string>{"gonetheirs", "goneold"}));
}

}  // namespace
}  // namespace qv::daemon
