/*
 * Runs the update, host-service, priority and make-room routes against fake backends that log each
 * call as a string. A table row names a caller and a request, then the expected status, error id
 * or answer text, and logged backend call. An empty last column means the request must be turned
 * away before the backend is reached. The second test also reads the audit lines, to check which
 * changes were recorded.
 */
#include <gtest/gtest.h>

#include "core/api/server_fixture_test.h"

namespace qv::api {
namespace {

using testing::MemExchange;

class HostBackend : public testing::FakeBackend, public Updater, public HostServiceBackend {
 public:
  R<Json> UpdateStatus(const Ctx&) override {
    calls.push_back("UpdateStatus");
    return Json{{"state", "current"}};
  }
  // The call is logged before the refusal, so the "older" row can expect both a 422 and "UpdateTo
  // 0.9.0". An empty version leaves a trailing space, "UpdateTo ", which is how the rows without a
  // version recognise a request for the newest.
  R<Json> UpdateTo(const Ctx&, const std::string& version) override {
    calls.push_back("UpdateTo " + version);
    if (version == "0.9.0") return base::Err::Make<errors::Error>(*errors::New("QV-UPDATE-003"));
    return Json{{"state", "checking"}, {"to", version}};
  }
  // The brackets make blanks visible: two spaces are logged as "[  ]", which shows that the route
  // hands the text on untrimmed. One error comes back wrapped and the other bare, so the rows also
  // check that a wrapped error is still mapped to its own status and id.
  R<Project> SetHostService(const Ctx&, const std::string& id, const std::string& to) override {
    calls.push_back("SetHostService " + id + " [" + to + "]");
    if (to == "nowhere") return base::Wrap(ErrHostServiceAddr, "daemon");
    if (to == "10.0.0.5:80") return ErrHostServiceOwner;
    return Project{.id = id};
  }
};

using HostRoutesTest = testing::ServerTest;

TEST_F(HostRoutesTest, ChecksInOrder) {
  HostBackend b;
  StartWith(BaseConfig(&b));
  // Both tokens use the same 1000 as the callers that succeed below, so their 403 rows depend on
  // the token session and its grant. Even the "admin" scope is expected to be refused here.
  auto server_token = WithGrant(As(1000, "token:ci"), Grant{.scope = "admin"});
  auto app_token = WithGrant(As(1000, "token:site"), Grant{.scope = "full", .kind = "app", .apps = {"p1"}});
  const testing::RouteCase cases[] = {
      {"state for a server token", "GET", "/v1/update", server_token, "", 403, "QV-MACHINE-003", ""},
      {"start for an app token", "POST", "/v1/update", app_token, "", 403, "QV-MACHINE-003", ""},
      {"state", "GET", "/v1/update", As(1000, "ui:s"), "", 200, "", "UpdateStatus"},
      {"no body: the newest", "POST", "/v1/update", As(1000), "", 202, "", "UpdateTo "},
      {"blank body: the newest", "POST", "/v1/update", As(1000), " \n\t", 202, "", "UpdateTo "},
      {"empty object", "POST", "/v1/update", As(1000), "{}", 202, "", "UpdateTo "},
      {"a version", "POST", "/v1/update", As(1000), R"({"version":"1.0.15"})", 202, "", "UpdateTo 1.0.15"},
      {"a number", "POST", "/v1/update", As(1000), R"({"version":5})", 400, "QV-MACHINE-003", ""},
      {"older", "POST", "/v1/update", As(1000), R"({"version":"0.9.0"})", 422, "QV-UPDATE-003", "UpdateTo 0.9.0"},
      {"host service: to missing", "PUT", "/v1/projects/p1/host-service", As(1000), "{}", 400, "QV-MACHINE-003", ""},
      {"host service: to null", "PUT", "/v1/projects/p1/host-service", As(1000), R"({"to":null})", 400,
       "QV-MACHINE-003", ""},
      {"host service: spaces remove it", "PUT", "/v1/projects/p1/host-service", As(1000), R"({"to":"  "})", 200, "p1",
       "SetHostService p1 [  ]"},
      {"host service: not an address", "PUT", "/v1/projects/p1/host-service", As(1000), R"({"to":"nowhere"})", 400,
       "QV-MACHINE-022", "SetHostService p1 [nowhere]"},
      {"host service: not the owner", "PUT", "/v1/projects/p1/host-service", As(1000), R"({"to":"10.0.0.5:80"})",
       403, "QV-MACHINE-021", "SetHostService p1 [10.0.0.5:80]"},
  };
  CheckRoutes(b.calls, cases);
}

class RoomBackend : public testing::FakeBackend, public PriorityBackend {
 public:
  R<Project> EndMakeRoom(const Ctx&, const std::string& id) override {
    calls.push_back("EndMakeRoom " + id);
    return Project{.id = id};
  }
  // For p2 the error carries the name of the app that already has room made for it. The test looks
  // for that name in the answer.
  R<Project> MakeRoom(const Ctx&, const std::string& id, int64_t hours) override {
    calls.push_back("MakeRoom " + id + " " + std::to_string(hours));
    if (id == "p2") return base::Err::Make<RoomOnError>("Shop");
    return Project{.id = id};
  }
  R<Project> SetPriority(const Ctx&, const std::string& id, const std::string& rank) override {
    calls.push_back("SetPriority " + id + " " + rank);
    return Project{.id = id};
  }
};

TEST_F(HostRoutesTest, PriorityAndMakeRoom) {
  RoomBackend b;
  StartWith(BaseConfig(&b));
  auto token = WithGrant(As(1000, "token:ci"), Grant{.scope = "admin"});
  // Rank is matched with its case: "Normal" gives 422 with no backend call. Hours of 12, " 6 " as
  // text and a missing value are likewise refused before the backend, while the numbers 6 and 1
  // reach it.
  const testing::RouteCase cases[] = {
      {"a token", "PUT", "/v1/projects/p1/priority", token, R"({"rank":"normal"})", 403, "QV-TOKENS-020", ""},
      {"rank in capitals", "PUT", "/v1/projects/p1/priority", As(1000), R"({"rank":"Normal"})", 422,
       "QV-RESOURCES-009", ""},
      {"bad body", "PUT", "/v1/projects/p1/priority", As(1000), "[", 400, "QV-MACHINE-003", ""},
      {"rank", "PUT", "/v1/projects/p1/priority", As(1000, "ui:s"), R"({"rank":"background"})", 200, "p1",
       "SetPriority p1 background"},
      {"12 hours", "PUT", "/v1/projects/p1/make-room", As(1000), R"({"hours":12})", 422, "QV-RESOURCES-007", ""},
      {"hours as text", "PUT", "/v1/projects/p1/make-room", As(1000), R"({"hours":" 6 "})", 422, "QV-RESOURCES-007",
       ""},
      {"no hours", "PUT", "/v1/projects/p1/make-room", As(1000), "{}", 422, "QV-RESOURCES-007", ""},
      {"6 hours", "PUT", "/v1/projects/p1/make-room", As(1000), R"({"hours":6})", 200, "p1", "MakeRoom p1 6"},
      {"on for another app", "PUT", "/v1/projects/p2/make-room", As(1000), R"({"hours":1})", 409, "QV-RESOURCES-008",
       "MakeRoom p2 1"},
      {"end", "DELETE", "/v1/projects/p1/make-room", As(1000), "", 200, "p1", "EndMakeRoom p1"},
  };
  CheckRoutes(b.calls, cases);
  // Sends the p2 request once more to read the answer's sentence, which must contain the "Shop"
  // that the backend put into its error.
  EXPECT_NE(Call("PUT", "/v1/projects/p2/make-room", As(1000), R"({"hours":1})").json()["sentence"].dump().find("Shop"),
            std::string::npos);
  std::vector<std::string> got;
  // Keeps the lines of three actions in log order and ignores the rest. The p2 request failed
  // twice by now, once in the table and once just above, so a line written for a failed change
  // would add "make_room_on 1" and break the comparison. The priority line names "dashboard"
  // because that row's session is "ui:s".
  for (const Json& l : AuditLines()) {
    std::string a = l["action"];
    if (a == "priority") got.push_back(a + " " + l["rank"].get<std::string>() + " " + l["via"].get<std::string>());
    if (a == "make_room_on") got.push_back(a + " " + std::to_string(l["hours"].get<int64_t>()));
    if (a == "make_room_off") got.push_back(a);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"priority background dashboard", "make_room_on 6", "make_room_off"}));
}

}  // namespace
}  // namespace qv::api
