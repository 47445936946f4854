// What a member of the group who is not the admin reads of what others did
// and asked: the activity feed, the pending approvals and the alerts show
// their own calls and the apps they reach; the admin reads everything.

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_value.h"
#include "core/api/approvals.h"
#include "core/api/asks.h"
#include "core/api/server_fixture_test.h"

namespace qv::api {
namespace {

using testing::MemExchange;

constexpr int64_t kMember = 2000;  // reaches "mine"
constexpr int64_t kOther = 3000;   // owns "theirs"

class ReadsBackend : public testing::GatedBackend, public AlertsBackend {
 public:
  R<std::vector<Json>> AlertList(const Ctx&, bool) override {
    return std::vector<Json>{Json{{"kind", "crash"}, {"project", "mine"}},
                             Json{{"kind", "crash"}, {"project", "theirs"}},
                             Json{{"kind", "disk"}}};
  }
  St SendAlert(const Ctx&, const std::string&, const std::string&) override { return base::Ok(); }
  St SetAlertKind(const Ctx&, const std::string&, bool) override { return base::Ok(); }
  St TestAlert(const Ctx&) override { return base::Ok(); }
};

class MemberReads : public testing::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    backend.projects = {Project{.id = "mine", .name = "Mine"}, Project{.id = "theirs", .name = "Theirs"}};
    Config c = BaseConfig(&backend);
    c.user_uid = 0;  // the gate says who the admin is: root
    StartWith(c);
  }
  // The member reaches their own app only; root reaches every app.
  void Reach(int64_t uid) { backend.reached = uid == kMember ? std::vector<std::string>{"mine"} : std::vector<std::string>{}; }
  // What one caller reads at a route: each item's value of key.
  std::multiset<std::string> Read(const std::string& target, int64_t uid, const std::string& key,
                                  const char* list = nullptr) {
    Reach(uid);
    MemExchange w = Call("GET", target, As(uid));
    EXPECT_EQ(w.status(), 200) << w.body();
    Json items = list ? w.json()[list] : w.json();
    std::multiset<std::string> out;
    for (const auto& it : items) out.insert(it.value(key, "-"));
    return out;
  }
  ReadsBackend backend;
};

TEST_F(MemberReads, TheFeedShowsAMemberTheirOwnCallsAndTheirAppsOnly) {
  auto line = [&](int64_t uid, std::string project, std::string action) {
    AuditLine l;
    l.time = server->config().now();
    l.action = std::move(action);
    l.method = "POST";
    l.status = 200;
    l.project = std::move(project);
    l.uid = uid;
    l.via = "socket";
    l.result = "ok";
    server->WriteAudit(l);
  };
  line(kMember, "mine", "agent_call");    // the member's own call
  line(0, "mine", "app_note");            // the daemon's note on the member's app
  line(kOther, "theirs", "agent_call");   // another user's call on their app
  line(kOther, "", "agent_call");         // another user's call on no app
  line(kMember, "theirs", "agent_call");  // the member's own line stays theirs
  // Each item names its app by "project"; the lines of no app read "-".
  EXPECT_EQ(Read("/v1/activity", kMember, "project", "activity"),
            (std::multiset<std::string>{"mine", "mine", "theirs"}));
  EXPECT_EQ(Read("/v1/activity", 0, "project", "activity"),
            (std::multiset<std::string>{"mine", "mine", "theirs", "theirs", "-"}));
}

TEST_F(MemberReads, ApprovalsShowAMemberTheirOwnAgentsAndTheirApps) {
  auto ask = [&](const std::string& app, int64_t uid) {
    Grant g;
    g.name = "t-" + app;
    g.agent = "Claude";
    g.uid = uid;
    g.kind = "app";
    auto rec = server->AskAgent("delete", app, "Delete " + app, [](const base::Context&) { return base::Ok(); }, g);
    EXPECT_TRUE(rec);
    return rec ? (*rec)["id"].get<std::string>() : "";
  };
  const std::string own = ask("mine", kMember);
  const std::string theirs = ask("theirs", kOther);
  auto about_theirs = server->approvals().Request("", "key_public", "theirs", "Show a key", nullptr);
  auto about_mine = server->approvals().Request("", "key_public", "mine", "Show a key", nullptr);
  auto machine = server->approvals().Request("", "frontdoor", "", "Sign in", nullptr);
  ASSERT_TRUE(about_theirs && about_mine && machine);

  EXPECT_EQ(Read("/v1/approvals", kMember, "id"), (std::multiset<std::string>{own, about_mine->id}));
  EXPECT_EQ(Read("/v1/approvals", 0, "id"),
            (std::multiset<std::string>{own, theirs, about_theirs->id, about_mine->id, machine->id}));
  struct {
    std::string id;
    int status;
  } one[] = {{own, 200}, {about_mine->id, 200}, {theirs, 404}, {about_theirs->id, 404}, {machine->id, 404}};
  Reach(kMember);
  for (const auto& k : one) {
    SCOPED_TRACE(k.id);
    MemExchange w = Call("GET", "/v1/approvals/" + k.id, As(kMember));
    EXPECT_EQ(w.status(), k.status) << w.body();
    if (k.status == 404) {
      EXPECT_EQ(w.id(), "QV-APPROVAL-005");
    }
  }
}

TEST_F(MemberReads, AlertsShowAMemberTheirAppsOnly) {
  EXPECT_EQ(Read("/v1/alerts", kMember, "project"), (std::multiset<std::string>{"mine"}));
  EXPECT_EQ(Read("/v1/alerts", 0, "project"), (std::multiset<std::string>{"mine", "theirs", "-"}));
}

}  // namespace
}  // namespace qv::api
