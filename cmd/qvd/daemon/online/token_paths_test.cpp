// Access tokens through the online address against the real API server
// (its router, policies and handlers, over a fake backend): every row of
// the route table as each kind and scope of token calls it, with escapes in
// its path parameters, and the online dashboard's and the address's own
// answers beside them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>

#include "base/hex.h"
#include "base/json.h"
#include "base/json_value.h"
#include "cmd/qvd/daemon/online/online.h"
#include "core/api/activity.h"
#include "core/api/fake_backend_test.h"
#include "core/api/mem_exchange_test.h"
#include "core/api/route_table.h"
#include "core/api/server.h"
#include "qvd/keys/keys.h"
#include "qvd/tokens/tokens.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;
using api::testing::MemExchange;
using Json = nlohmann::ordered_json;

const api::Cred kOwner{1000, 1000, 0, 0};
constexpr std::string_view kComputerOnly = R"({"id":"","sentence":"This can only be done on the computer itself."})";

class Nobody : public api::Authority {
 public:
  api::R<bool> CheckAuthorization(const api::Ctx&, const api::Subject&, const std::string&, bool) override {
    return false;
  }
};

// The fake backend, which can also be made to know the app p1 (the other
// apps are not there) and to delete it.
class Apps : public api::testing::FakeBackend {
 public:
  bool knows = false;
  std::vector<std::string> deleted;
  api::R<api::Project> GetProject(const api::Ctx& ctx, const std::string& id) override {
    if (!knows) return FakeBackend::GetProject(ctx, id);
    if (id != "p1") return api::ErrNotFound;
    api::Project p;
    p.id = "p1";
    p.name = "shop";
    return p;
  }
  api::R<std::string> DeleteProject(const api::Ctx& ctx, const std::string& id) override {
    if (!knows) return FakeBackend::DeleteProject(ctx, id);
    deleted.push_back(id);
    return std::string();
  }
};

class TokenPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    auto keys = keys::Open(dir / "secrets");
    ASSERT_TRUE(IsOk(keys));
    secrets = std::move(*keys);
    tokens::Options to;
    to.secrets = secrets.get();
    to.now = [] { return std::chrono::system_clock::now(); };
    to.log = base::Logger::Discard();
    to.app_name = [](const std::string& id) -> std::optional<std::string> {
      if (id == "p1") return "shop";
      return std::nullopt;
    };
    store = std::make_unique<tokens::Store>(std::move(to));

    api::Config c;
    c.api_sock = dir / "run/daemon.sock";
    c.approve_sock = dir / "run/approve.sock";
    c.approvals_dir = dir / "run/approvals";
    c.audit_log = dir / "data/audit.log";
    c.gid = getgid();
    c.families.Offer(&backend);
    c.authority = &authority;
    c.log = base::Logger::Discard();
    c.tokens = store.get();
    c.disk_size = [](const std::string&) -> api::R<std::pair<uint64_t, uint64_t>> {
      return std::pair<uint64_t, uint64_t>{uint64_t{1} << 40, uint64_t{1} << 39};
    };
    auto started = api::Server::Start(std::move(c));
    ASSERT_TRUE(IsOk(started));
    api = std::move(*started);

    OnlineOptions o;
    o.api = api.get();
    o.tokens = store.get();
    o.fail_delay = 0ms;
    o.codev_apps = [](const std::string&) { return std::vector<std::string>{"p1"}; };
    o.login = [](const std::string& user, const std::string& password) -> std::optional<api::Cred> {
      if (user == "owner" && password == "right horse") return kOwner;
      return std::nullopt;
    };
    online = std::make_unique<OnlineServer>(std::move(o));
    online->guard().SetHost("https://dash.example");
    online->guard().pages = true;
  }
  void TearDown() override {
    online.reset();
    if (api) (void)api->Close();
  }

  std::string Make(const std::string& name, const std::string& kind, const std::string& scope) {
    api::TokenSpec s;
    s.name = name;
    s.kind = kind;
    s.scope = scope;
    if (kind != "master") s.life = 24h;
    if (kind == "app") s.apps = {"p1"};
    auto made = store->Create(base::Context::Background(), s, kOwner);
    EXPECT_TRUE(IsOk(made)) << name;
    return made ? (*made)["token"].get<std::string>() : "";
  }

  MemExchange Do(const std::string& method, const std::string& path,
                 std::vector<std::pair<std::string, std::string>> headers = {}, const std::string& body = "") {
    http::Request r;
    r.method = method;
    r.target = r.path = path;
    r.headers.Set("Host", "dash.example");
    for (auto& [k, v] : headers) r.headers.Add(k, v);
    r.content_length = body.size();
    r.peer.kind = http::Peer::Kind::kTcp;
    r.peer.address = "198.51.100.20:40000";
    r.ctx = base::Context::Background();
    MemExchange w(body);
    online->Serve(r, w);
    return w;
  }

  // The audit lines of token calls written since the last look.
  std::vector<Json> NewTokenLines() {
    std::vector<Json> out;
    std::ifstream f(dir / "data/audit.log");
    f.seekg(audit_at);
    for (std::string line; std::getline(f, line);) {
      audit_at += static_cast<std::streamoff>(line.size() + 1);
      Json v = Json::parse(line, nullptr, false);
      if (v.is_object() && v.value("action", "") == "token_request") out.push_back(std::move(v));
    }
    return out;
  }

  qv::testing::TempDir dir{"qv-token-paths"};
  std::unique_ptr<keys::Store> secrets;
  std::unique_ptr<tokens::Store> store;
  Apps backend;
  Nobody authority;
  std::unique_ptr<api::Server> api;
  std::unique_ptr<OnlineServer> online;
  std::streamoff audit_at = 0;
};

// A value for each parameter name the patterns use.
std::string ValueOf(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> kValues = {
      {"id", "p1"},           {"name", "n1"},      {"n", "1"},       {"provider", "tailscale"},
      {"address", "203.0.113.9"}, {"kind", "crash"}, {"project_id", "p1"},
      {"host_id", std::string(64, 'a')}};
  auto it = kValues.find(name);
  return it == kValues.end() ? "x1" : it->second;
}

bool IsParam(std::string_view seg) { return seg.starts_with("{"); }
std::string_view ParamName(std::string_view seg) {
  while (!seg.empty() && (seg.front() == '{')) seg.remove_prefix(1);
  while (!seg.empty() && (seg.back() == '}' || seg.back() == '.')) seg.remove_suffix(1);
  return seg;
}

// The pattern's segments, each parameter given its value.
std::vector<std::string> Filled(std::string_view pattern) {
  std::vector<std::string> segs;
  for (size_t i = 1; i <= pattern.size();) {
    size_t j = pattern.find('/', i);
    if (j == std::string_view::npos) j = pattern.size();
    std::string_view seg = pattern.substr(i, j - i);
    segs.push_back(IsParam(seg) ? ValueOf(ParamName(seg)) : std::string(seg));
    i = j + 1;
  }
  return segs;
}

// The path with the separator after segment k written as sep; after the
// last segment, sep and one more segment follow.
std::string Joined(const std::vector<std::string>& segs, size_t k, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < segs.size(); ++i) {
    out += (i == 0 ? "/" : (i == k + 1 ? sep : "/")) + segs[i];
  }
  if (k + 1 == segs.size()) out += sep + "x";
  return out;
}

std::string RouteText(const std::string& method, const std::string& decoded) {
  auto route = api::RouteOf(method, decoded);
  return route ? std::string(route->path) : "(none)";
}

// The catalogue id of an answer, "" for none.
std::string IdOf(const std::string& body) {
  Json v = Json::parse(body, nullptr, false);
  return v.is_object() && v.contains("id") && v["id"].is_string() ? v["id"].get<std::string>() : "";
}

// An answer's body without what differs from one call to the next: the
// time a catalogued error was made, and the id and end of an ask filed.
std::string Lasting(const std::string& body) {
  Json v = Json::parse(body, nullptr, false);
  if (!v.is_object()) return body;
  v.erase("time");
  if (auto it = v.find("approval_required"); it != v.end() && it->is_object()) {
    it->erase("id");
    it->erase("expires_at");
  }
  return v.dump();
}

// The answer and what it reached, for comparing two calls.
struct Seen {
  int status = 0;
  std::string body;
  std::vector<std::string> calls;
  std::vector<std::string> routes;  // of the token audit lines written
  bool operator==(const Seen&) const = default;
};

TEST_F(TokenPaths, AnEscapedSlashInAnyParameterIsTheCallItDecodesTo) {
  struct Token {
    std::string kind, scope, text = "";
  };
  std::vector<Token> grants = {{"", "read"}, {"", "deploy"}, {"", "admin"}, {"app", "read"},
                               {"app", "full"}, {"codev", "read"}, {"codev", "full"}, {"master", ""}};
  for (size_t i = 0; i < grants.size(); ++i)
    grants[i].text = Make("t" + std::to_string(i), grants[i].kind, grants[i].scope);

  auto call = [&](const Token& t, const std::string& method, const std::string& path) {
    backend.calls.clear();
    MemExchange w = Do(method, path, {{"Authorization", "Bearer " + t.text}});
    Seen s{w.status(), Lasting(w.body()), backend.calls, {}};
    for (const Json& l : NewTokenLines()) s.routes.push_back(l.value("route", ""));
    return s;
  };

  int compared = 0, differ_from_raw = 0;
  for (const api::RouteRow& row : api::Table()) {
    const std::string method(row.route.method);
    const std::vector<std::string> segs = Filled(row.route.path);
    std::vector<size_t> params;
    {
      std::vector<std::string_view> pat;
      std::string_view p = row.route.path;
      for (size_t i = 1; i <= p.size();) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        pat.push_back(p.substr(i, j - i));
        i = j + 1;
      }
      for (size_t k = 0; k < pat.size(); ++k)
        if (IsParam(pat[k])) params.push_back(k);
    }
    for (size_t k : params) {
      const std::string plain = Joined(segs, k, "/");
      for (const std::string esc : {"%2F", "%2f"}) {
        const std::string escaped = Joined(segs, k, esc);
        // What a reading of the raw path would take it for.
        if (RouteText(method, escaped) != RouteText(method, plain)) differ_from_raw++;
        for (const Token& t : grants) {
          SCOPED_TRACE(method + " " + escaped + " with " + (t.kind.empty() ? "server" : t.kind) + "/" + t.scope);
          Seen want = call(t, method, plain);
          Seen got = call(t, method, escaped);
          EXPECT_EQ(got.status, want.status) << got.body;
          EXPECT_EQ(got.body, want.body);
          EXPECT_EQ(got.calls, want.calls) << "the backend is reached for the same call";
          EXPECT_EQ(got.routes, std::vector<std::string>{RouteText(method, plain)}) << "the audit names the route served";
          EXPECT_EQ(want.routes, got.routes);
          compared++;
        }
      }
      // A doubled escape is decoded once: it stays inside its parameter,
      // and the call is the one of the route that parameter belongs to, as
      // the same parameter without any "/" would be.
      const std::string doubled = Joined(segs, k, "%252F");
      const std::string once = *base::PercentUnescape(doubled);
      const std::string alike = Joined(segs, k, "%2525");
      for (const Token& t : grants) {
        SCOPED_TRACE(method + " " + doubled + " with " + (t.kind.empty() ? "server" : t.kind) + "/" + t.scope);
        Seen want = call(t, method, alike);
        Seen got = call(t, method, doubled);
        EXPECT_EQ(got.status, want.status) << got.body << "\n" << want.body;
        EXPECT_EQ(IdOf(got.body), IdOf(want.body));
        EXPECT_EQ(got.routes, std::vector<std::string>{RouteText(method, once)});
      }
    }
  }
  EXPECT_GT(compared, 1000);
  // The table holds calls that a second reading of the raw path would
  // have taken for another route: the ones this catches.
  EXPECT_GT(differ_from_raw, 50);
}


// The online dashboard, signed in: a path that no route has is answered as
// the API answers it; the rows kept to this computer stay refused however
// the path is written. A token is still given the computer-only answer for
// a path it may not call, known or not.
TEST_F(TokenPaths, TheDashboardGetsTheAPIsAnswerForAPathNoRouteHas) {
  MemExchange in = Do("POST", "/ui/login", {{"Origin", "https://dash.example"}, {"Content-Type", "application/json"}},
                      R"({"username":"owner","password":"right horse"})");
  ASSERT_EQ(in.status(), 200) << in.body();
  const std::string session = in.json().value("session", "");
  const std::string server = Make("ci", "", "deploy");
  struct Case {
    std::string what, method, path;
    bool token;
    int status;
    std::string id, exact;
  } cases[] = {
      {"no such path", "GET", "/v1/nothing", false, 404, "QV-MACHINE-003", ""},
      {"no such path under an app", "GET", "/v1/projects/p1/nothing", false, 404, "QV-MACHINE-003", ""},
      {"a method the path has no row for", "DELETE", "/v1/status", false, 404, "QV-MACHINE-003", ""},
      {"a trailing slash", "GET", "/v1/projects/", false, 404, "QV-MACHINE-003", ""},
      {"a dot segment", "GET", "/v1/projects/%2E%2E/logs", false, 400, "QV-MACHINE-003", ""},
      {"a route the address serves", "GET", "/v1/projects", false, 200, "", ""},
      {"the LAN door stays here", "GET", "/v1/lan", false, 403, "", std::string(kComputerOnly)},
      {"written with an escape", "GET", "/v1/%6Can", false, 403, "", std::string(kComputerOnly)},
      {"an app's domains", "GET", "/v1/projects/p1/domains", false, 403, "", std::string(kComputerOnly)},
      {"reached through an escaped slash", "GET", "/v1/projects/p1%2Fdomains", false, 403, "",
       std::string(kComputerOnly)},
      {"a paired machine's own routes", "GET", "/v1/machines/box/v1/machine-backups", false, 403, "",
       std::string(kComputerOnly)},
      {"a token, no such path", "GET", "/v1/nothing", true, 403, "", std::string(kComputerOnly)},
      {"a token, a route kept here", "GET", "/v1/lan", true, 403, "", std::string(kComputerOnly)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The dashboard's changes come from its own page; a token's call here
    // from no page at all.
    std::vector<std::pair<std::string, std::string>> h = {{"Authorization", "Bearer " + (c.token ? server : session)}};
    if (!c.token) h.push_back({"Origin", "https://dash.example"});
    MemExchange w = Do(c.method, c.path, h);
    EXPECT_EQ(w.status(), c.status) << w.body();
    EXPECT_EQ(w.id(), c.id) << w.body();
    if (!c.exact.empty()) {
      EXPECT_EQ(w.body(), c.exact);
    }
  }
}

// A token's call reads in the activity feed as what it came to: a delete
// that only filed an ask for the owner's OK as asked (the app still
// there), one of an app that isn't there as failed.
TEST_F(TokenPaths, ACallThatOnlyAskedReadsAsAskedInTheFeed) {
  backend.knows = true;
  const std::string token = Make("d2", "", "deploy");
  for (const std::string app : {"p1", "p9"})
    (void)Do("DELETE", "/v1/projects/" + app,
             {{"Authorization", "Bearer " + token}, {"X-Quorvane-Agent", "agent"}, {"X-Quorvane-Tool", "delete"}});
  EXPECT_TRUE(backend.deleted.empty());
  auto lines = api::ReadAuditTail(dir / "data/audit.log", 1 << 20);
  ASSERT_TRUE(IsOk(lines));
  std::vector<std::string> feed;
  for (const api::AuditLine& l : *lines)
    if (l.action == "token_request")
      if (auto item = api::ActivityItemOf(l))
        feed.push_back(item->value.value("route", "") + " " + std::to_string(item->value.value("status", 0)) + " " +
                       item->value.value("result", ""));
  EXPECT_EQ(feed, (std::vector<std::string>{"/v1/projects/p1 202 asked", "/v1/projects/p9 404 error"}));
}

// Every answer of the online address tells the browser to come back over
// HTTPS only, the sign-in's first of all (the local dashboard, on plain
// HTTP at 127.0.0.1, does not: ui_server_test.cpp).
TEST_F(TokenPaths, OnlineAnswersCarryStrictTransportSecurity) {
  const std::string token = Make("ci", "", "read");
  struct Case {
    std::string what, method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
  } cases[] = {
      {"a sign-in", "POST", "/ui/login", {{"Origin", "https://dash.example"}, {"Content-Type", "application/json"}},
       R"({"username":"owner","password":"right horse"})", 200},
      {"a wrong password", "POST", "/ui/login",
       {{"Origin", "https://dash.example"}, {"Content-Type", "application/json"}},
       R"({"username":"owner","password":"wrong"})", 401},
      {"the sign-in page", "GET", "/", {}, "", 200},
      {"a token's call", "GET", "/v1/projects", {{"Authorization", "Bearer " + token}}, "", 200},
      {"a token refused", "POST", "/v1/projects/p1/online", {{"Authorization", "Bearer " + token}}, "", 403},
      {"the alive probe", "GET", "/.quorvane/alive", {}, "", 200},
  };
  for (const Case& c : cases) {
    MemExchange w = Do(c.method, c.path, c.headers, c.body);
    EXPECT_EQ(w.status(), c.status) << c.what << ": " << w.body();
    EXPECT_EQ(w.headers().Get("Strict-Transport-Security"), "max-age=31536000") << c.what;
  }

}

}  // namespace
}  // namespace qv::daemon
