// The server under test for the API's route tests: a temp folder with its
// sockets and audit log, the server's log lines, and in-process calls with
// an identity of the test's choosing.
#pragma once

#include <unistd.h>

#include <fstream>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/http/client.h"
#include "base/json.h"
#include "base/log.h"
#include "core/api/fake_backend_test.h"
#include "core/api/mem_exchange_test.h"
#include "core/api/server.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qv::api::testing {

class RefuseAll : public Authority {
 public:
  R<bool> CheckAuthorization(const Ctx&, const Subject&, const std::string&, bool) override {
    return base::New("polkit unavailable");
  }
};

// Logs of the server under test, one string per line.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  bool Has(const std::string& part) {
    std::lock_guard l(mu);
    for (const auto& s : lines)
      if (s.find(part) != std::string::npos) return true;
    return false;
  }
};

// One row of a route family's check-order table: a call, the answer it must
// get (status and error id, "" for none) and the operation it must reach
// ("" for none).
struct RouteCase {
  const char* what;
  const char* method;
  std::string target;
  base::Context ctx;
  std::string body;
  int status;
  std::string id;
  std::string call;
  http::Headers headers = {};
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard l(logs.mu);
      logs.lines.emplace_back(line);
    });
  }
  void TearDown() override {
    if (server) (void)server->Close();
    server.reset();
    base::SetLogSink(nullptr);
  }

  // A configuration whose families are those that b offers.
  template <class B>
  Config BaseConfig(B* b) {
    Config c;
    c.api_sock = dir / "run/daemon.sock";
    c.approve_sock = dir / "run/approve.sock";
    c.approvals_dir = dir / "run/approvals";
    c.audit_log = dir / "data/audit.log";
    c.gid = getgid();
    // Most rows call as uid 1000, the computer's admin here; a test of
    // another member picks another uid.
    c.user_uid = 1000;
    c.families.Offer(b);
    c.authority = &authority;
    c.log = base::Logger("");
    // A disk far from full, so the host's own disk use never decides a test.
    c.disk_size = [](const std::string&) -> R<std::pair<uint64_t, uint64_t>> {
      return std::pair<uint64_t, uint64_t>{uint64_t{1} << 40, uint64_t{1} << 39};
    };
    return c;
  }
  Config BaseConfig(std::nullptr_t) { return BaseConfig(static_cast<FakeBackend*>(nullptr)); }
  void StartWith(Config c) {
    auto s = Server::Start(std::move(c));
    ASSERT_TRUE(IsOk(s));
    server = std::move(*s);
  }

  // An in-process call with the identity in ctx.
  MemExchange Call(const std::string& method, const std::string& target, const base::Context& ctx,
                   std::string body = "", http::Headers headers = {}) {
    http::Request r;
    r.method = method;
    r.target = target;
    auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    r.headers = std::move(headers);
    // A body sent in chunks has no declared length.
    if (r.headers.Get("Transfer-Encoding").empty()) r.content_length = body.size();
    MemExchange w(std::move(body));
    server->ServeHTTP(r, ctx, w);
    return w;
  }
  // Each row of a route table in turn, with calls (the backend's record of
  // the operations it was asked for) emptied before each.
  void CheckRoutes(std::vector<std::string>& calls, std::span<const RouteCase> cases) {
    for (const RouteCase& k : cases) {
      SCOPED_TRACE(k.what);
      calls.clear();
      MemExchange w = Call(k.method, k.target, k.ctx, k.body, k.headers);
      EXPECT_EQ(w.status(), k.status) << w.body();
      EXPECT_EQ(w.id(), k.id) << w.body();
      EXPECT_EQ(calls, k.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{k.call});
    }
  }

  static base::Context As(int64_t uid, std::string session = "") {
    return WithPeer(base::Context::Background(), Cred{.uid = uid, .gid = uid, .pid = 4242, .start_time = 99},
                    std::move(session));
  }

  std::vector<Json> AuditLines() {
    std::vector<Json> out;
    std::ifstream f(dir / "data/audit.log");
    for (std::string line; std::getline(f, line);) out.push_back(*base::json::ParseStrict(line));
    return out;
  }

  qv::testing::TempDir dir{"qv-api"};
  RefuseAll authority;
  LogLines logs;
  std::unique_ptr<Server> server;
};

inline http::Response Get(const std::string& sock, const std::string& method, const std::string& target,
                   std::string body = "") {
  http::Client c(http::ClientOptions::Unix(sock));
  http::Request r;
  r.method = method;
  r.target = target;
  r.body = std::move(body);
  if (!r.body.empty()) r.headers.Set("Content-Type", "application/json");
  auto res = c.Do(base::Context::Background(), r);
  EXPECT_TRUE(IsOk(res));
  return res ? *res : http::Response{.status = -1};
}

inline std::string IdOf(const http::Response& r) {
  auto v = base::json::ParseStrict(r.body);
  return v && v->is_object() && v->contains("id") ? (*v)["id"].get<std::string>() : "";
}

}  // namespace qv::api::testing
