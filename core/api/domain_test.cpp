/*
 * Checks how typed names are shown and normalized, then runs the domain and name-moving routes
 * against a backend that records its calls. The first two tests call the functions directly with
 * boundary values. The route test covers who may act, which input is refused, and which changes
 * wait as an ask; a 202 must leave no backend call behind. Its last two requests look at the JSON
 * bodies of empty results.
 */
#include "core/api/domain.h"

#include <gtest/gtest.h>

#include "core/api/server_fixture_test.h"

namespace qv::api {
namespace {

using testing::MemExchange;

// What a refusal shows of the typed text: never a control character, never
// more than 80 characters, never half of one.
TEST(ShownDomain, DropsControlsAndCutsWholeCharacters) {
  // Two bytes for one character, so the text of eighty is 160 bytes long. A limit counted in bytes
  // would cut it after 40 characters, and an odd limit would split one.
  const std::string e_acute = "\xc3\xa9";
  std::string eighty;
  for (int i = 0; i < 80; i++) eighty += e_acute;
  // The literals are split after some hex escapes because an escape takes in every hex digit that
  // follows: "\x01d" would be one character, not a control and a "d". In the last case the dropped
  // newline must not count, so all eighty characters still fit and just the "y" goes.
  const struct {
    std::string typed, shown;
  } cases[] = {
      {"shop.example", "shop.example"},
      {"a\nb\tc\x7f\x01" "d", "abcd"},
      {"a\xc2\x85" "b\xc2\xa0", "ab\xc2\xa0"},  // C1 controls go, a no-break space stays
      {std::string(81, 'x'), std::string(80, 'x')},
      {eighty + "x", eighty},
      {"\n" + eighty + "y", eighty},
  };
  for (const auto& c : cases) EXPECT_EQ(ShownDomain(c.typed), c.shown) << c.typed;
}

TEST(NormalizeDomain, NormalFormAndRefusals) {
  std::string label63(63, 'a'), label64(64, 'a');
  // 63 + 1 + 63 + 1 + 63 + 1 + 57 + 1 + 3 = 253 bytes.
  std::string long253 = label63 + "." + label63 + "." + label63 + "." + std::string(57, 'b') + ".com";
  // Each limit is tried from both sides. A label of 63 bytes passes and one of 64 fails. Adding
  // "m" to long253 makes 254 bytes with the top label "comm", which is valid by itself, so the
  // total length alone must refuse it.
  struct {
    std::string typed;
    std::string want;  // empty: refused
  } cases[] = {
      {"  Shop.Example.COM. ", "shop.example.com"},
      {"café.example.fr", "xn--caf-dma.example.fr"},
      {"example.xn--p1ai", "example.xn--p1ai"},
      {label63 + ".com", label63 + ".com"},
      {long253, long253},
      {long253 + "m", ""},
      {label64 + ".com", ""},
      {"", ""},
      {"https://example.com", ""},
      {"example.com/x", ""},
      {"example.com:443", ""},
      {"me@example.com", ""},
      {"*.example.com", ""},
      {"exa mple.com", ""},
      {"localhost", ""},
      {"example.c", ""},
      {"example.c0m", ""},
      {"-a.example.com", ""},
      {"a-.example.com", ""},
      {"a..example.com", ""},
      {"exam\u00a0ple.com", ""},
      {"ex\x01" "ample.com", ""},
  };
  for (const auto& c : cases) {
    auto got = NormalizeDomain(c.typed);
    // An empty want stands for a refusal, which loses nothing, since a successful result is never
    // empty.
    if (c.want.empty()) {
      // The value is read for the message only when the assertion fails, which is just when there
      // is one. ASSERT is needed, as error() below requires a failed result.
      ASSERT_FALSE(got) << c.typed << " -> " << *got;
      EXPECT_EQ(got.error().Message(), "not a domain name");
    } else {
      ASSERT_TRUE(got) << c.typed;
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Joins the families that the domain routes look up one by one. The methods that a route calls to
// list or change something record their arguments as received, so a case can tell a typed name
// from a normalized one.
class DomainBackend : public testing::FakeBackend,
                      public DomainRemoveBackend,
                      public TailscaleAddressBackend,
                      public DomainMover {
 public:
  // Every project holds the one name shop.example.com, which decides between an immediate change
  // and an ask. The lookup is not recorded, so the expected calls show only the action itself.
  R<Project> GetProject(const Ctx&, const std::string& id) override {
    return Project{.id = id, .domains = {Domain{.name = "shop.example.com"}}};
  }
  R<std::vector<Domain>> Domains(const Ctx&, const std::string& id) override {
    calls.push_back("Domains " + id);
    // Empty on purpose for the body check at the end, which wants "domains":[].
    return std::vector<Domain>{};
  }
  R<Json> AddDomain(const Ctx&, const std::string& id, const std::string& name) override {
    calls.push_back("AddDomain " + id + " " + name);
    return Json{{"name", name}};
  }
  R<Domain> SaveDomain(const Ctx&, const std::string& id, const std::string& name) override {
    calls.push_back("SaveDomain " + id + " " + name);
    return Domain{.name = name};
  }
  R<Domain> ApproveDomain(const Ctx&, const std::string& id, const std::string& name) override {
    calls.push_back("ApproveDomain " + id + " " + name);
    return Domain{.name = name};
  }
  R<Project> RemoveDomain(const Ctx&, const std::string& id, const std::string& name) override {
    calls.push_back("RemoveDomain " + id + " " + name);
    return Project{.id = id};
  }
  R<Project> SetTailscaleAddress(const Ctx&, const std::string& id, bool on) override {
    calls.push_back("SetTailscaleAddress " + id + (on ? " on" : " off"));
    return Project{.id = id};
  }
  R<Json> ListDomainMove(const Ctx&, const std::string& tunnel) override {
    calls.push_back("ListDomainMove " + tunnel);
    // Leaves out "names" so that the last check can show the route adding it as an empty list.
    return Json{{"tunnel", tunnel}};
  }
  R<Json> ApplyDomainMove(const Ctx&, const std::string& move) override {
    calls.push_back("ApplyDomainMove " + move);
    return Json::object();
  }
};

using DomainRoutesTest = testing::ServerTest;

TEST_F(DomainRoutesTest, ChecksInOrder) {
  DomainBackend b;
  StartWith(BaseConfig(&b));
  // An app token limited to p1: a name outside the project's list has to wait for approval.
  auto app = WithGrant(As(1000, "token:site"), Grant{.scope = "full", .kind = "app", .apps = {"p1"}});
  // Has the admin scope but sets no kind, so the move routes must refuse it: they look for a
  // master grant, not for a scope.
  auto server_token = WithGrant(As(1000, "token:ci"), Grant{.scope = "admin"});
  // Thirty-two times "a" is a valid id of hex digits; the cases drop one, add one or use capitals
  // to miss the pattern by a single rule.
  const std::string move(32, 'a');
  http::Headers ask;
  // Marks the caller as one that must ask first. The same user 1000 removes a name at once without
  // it, gets a 202 for a held name with it, and is refused a move.
  ask.Set("X-Quorvane-Ask-First", "1");
  // The held name typed as "SHOP.example.com." must match in normal form yet reach SaveDomain as
  // typed. "a b" reaches it too, because only a valid new name becomes an ask. For the moves, user
  // 1001 differs from 1000 just in not being the admin, and gets a code of its own,
  // QV-MACHINE-030.
  const testing::RouteCase cases[] = {
      {"list", "GET", "/v1/projects/p1/domains", As(1000), "", 200, "", "Domains p1"},
      {"add without a name", "POST", "/v1/projects/p1/domains", As(1000), R"({"name":""})", 400, "QV-MACHINE-003", ""},
      {"add", "POST", "/v1/projects/p1/domains", As(1000), R"({"name":"a.example.com"})", 200, "",
       "AddDomain p1 a.example.com"},
      {"put: bad body", "PUT", "/v1/projects/p1/domain", As(1000), "[", 400, "QV-MACHINE-003", ""},
      {"put by a local user", "PUT", "/v1/projects/p1/domain", As(1000), R"({"name":"New.example.com"})", 200, "",
       "SaveDomain p1 New.example.com"},
      {"put by an app token: a name the app holds", "PUT", "/v1/projects/p1/domain", app,
       R"({"name":"SHOP.example.com."})", 200, "", "SaveDomain p1 SHOP.example.com."},
      {"put by an app token: no domain name", "PUT", "/v1/projects/p1/domain", app, R"({"name":"a b"})", 200, "",
       "SaveDomain p1 a b"},
      {"put by an app token: a new name waits for the user's OK", "PUT", "/v1/projects/p1/domain", app,
       R"({"name":"new.example.com"})", 202, "", ""},
      {"remove by an agent: a name the app holds waits", "DELETE", "/v1/projects/p1/domains/Shop.example.com",
       As(1000), "", 202, "", "", ask},
      {"remove by an agent: a name the app does not hold goes at once", "DELETE",
       "/v1/projects/p1/domains/old.example.com", As(1000), "", 200, "p1", "RemoveDomain p1 old.example.com", ask},
      {"approve without a name", "POST", "/v1/projects/p1/domain/approve", As(1000), "{}", 400, "QV-MACHINE-003", ""},
      {"approve", "POST", "/v1/projects/p1/domain/approve", As(1000), R"({"name":"a.example.com"})", 200, "",
       "ApproveDomain p1 a.example.com"},
      {"remove", "DELETE", "/v1/projects/p1/domains/a.example.com", As(1000), "", 200, "p1",
       "RemoveDomain p1 a.example.com"},
      {"tailscale: on missing", "PUT", "/v1/projects/p1/tailscale", As(1000), "{}", 400, "QV-MACHINE-003", ""},
      {"tailscale: on null", "PUT", "/v1/projects/p1/tailscale", As(1000), R"({"on":null})", 400, "QV-MACHINE-003",
       ""},
      {"tailscale off", "PUT", "/v1/projects/p1/tailscale", As(1000), R"({"on":false})", 200, "p1",
       "SetTailscaleAddress p1 off"},
      {"move from the dashboard", "POST", "/v1/domains/move", As(1000, "ui:s"), R"({"tunnel":"t"})", 403,
       "QV-MACHINE-003", ""},
      {"move from a server token", "POST", "/v1/domains/move", server_token, R"({"tunnel":"t"})", 403,
       "QV-MACHINE-003", ""},
      {"move by an agent", "POST", "/v1/domains/move", As(1000), R"({"tunnel":"t"})", 403, "QV-MACHINE-003", "",
       ask},
      {"move by a member who is not the admin", "POST", "/v1/domains/move", As(1001), R"({"tunnel":"t"})", 403,
       "QV-MACHINE-030", ""},
      {"move: tunnel with a space", "POST", "/v1/domains/move", As(1000), R"({"tunnel":"a b"})", 400,
       "QV-MACHINE-003", ""},
      {"move from the socket", "POST", "/v1/domains/move", As(1000), R"({"tunnel":"old-box"})", 200, "",
       "ListDomainMove old-box"},
      {"apply: 31 digits", "POST", "/v1/domains/move/" + move.substr(1), As(1000), "", 400, "QV-MACHINE-003", ""},
      {"apply: 33 digits", "POST", "/v1/domains/move/" + move + "a", As(1000), "", 400, "QV-MACHINE-003", ""},
      {"apply: capitals", "POST", "/v1/domains/move/" + std::string(32, 'A'), As(1000), "", 400, "QV-MACHINE-003",
       ""},
      {"apply", "POST", "/v1/domains/move/" + move, As(1000), "", 200, "", "ApplyDomainMove " + move},
  };
  CheckRoutes(b.calls, cases);
  // The table checks statuses and calls; these two compare whole bodies, where an empty list must
  // appear as [] and not as null or be left out.
  EXPECT_EQ(Call("GET", "/v1/projects/p1/domains", As(1000)).json(), (Json{{"domains", Json::array()}}));
  EXPECT_EQ(Call("POST", "/v1/domains/move", As(1000), R"({"tunnel":"t"})").json(),
            (Json{{"tunnel", "t"}, {"names", Json::array()}}));
}

}  // namespace
}  // namespace qv::api
