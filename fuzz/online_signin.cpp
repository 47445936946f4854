// The online address as a visitor meets it: requests one after another,
// with the sign-in's body, the sessions it gives, the guard that counts
// each visitor's failures, and the dashboard's API calls behind a session.
//
// A session is given only for a sign-in the password check passed. The
// API is reached only with a session given here, as that session, and
// never sees the session's bearer or a cookie. A visitor with ten wrong
// passwords gets no session however right the next one is.
//
// Input: requests, NUL between them, each "METHOD PATH", a line end, its
// header lines, an empty line and its body. "@S" stands for the session
// last given, "@O" for the dashboard's origin and "@P" for the right
// password.
#include <map>
#include <set>

#include "base/http/http.h"
#include "base/http/server.h"
#include "base/json.h"
#include "cmd/qvd/daemon/online/online.h"
#include "core/api/identity.h"
#include "core/api/mem_exchange_test.h"
#include "fuzz/fuzz.h"

namespace {

namespace d = qv::daemon;
using qv::api::testing::MemExchange;
using namespace std::chrono_literals;

constexpr std::string_view kPassword = "right horse";

struct Run {
  std::vector<std::string> issued;  // session tokens given
  std::set<std::string> labels;     // their sessions as the API sees them
  int checks_passed = 0;
  int api_calls = 0;
};

std::string Replace(std::string_view in, const Run& run) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '@' && i + 1 < in.size()) {
      char c = in[i + 1];
      if (c == 'S' || c == 'O' || c == 'P') {
        out += c == 'S' ? (run.issued.empty() ? "" : run.issued.back()) : c == 'O' ? "https://dash.example" : std::string(kPassword);
        ++i;
        continue;
      }
    }
    out += in[i];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  qv::fuzz::LeakCheckAtEndOnly(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run run;
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  d::OnlineOptions o;
  o.now = [&] { return now; };
  o.fail_delay = 0ms;
  o.slow_wait = 5ms;
  o.slow_hold = 0ms;
  const qv::http::Request* current = nullptr;
  o.handler = [&](const qv::http::Request& r, const qv::base::Context& ctx, qv::http::Exchange& w) {
    run.api_calls++;
    // As a session given here, and without its bearer or cookies.
    if (!run.labels.contains(qv::api::PeerFrom(ctx).session)) std::abort();
    if (r.headers.Has("Authorization") || r.headers.Has("Cookie")) std::abort();
    bool bearer = false;
    for (const auto& t : run.issued) bearer = bearer || current->headers.Get("Authorization") == "Bearer " + t;
    if (!bearer) std::abort();
    char buf[4096];
    for (auto n = w.Read(buf, sizeof buf); n && *n > 0; n = w.Read(buf, sizeof buf)) {
    }
    qv::http::Headers h;
    h.Set("Content-Type", "application/json");
    (void)w.WriteHeader(200, h);
    (void)w.Write(R"({"projects":[{"id":"p1","path":"/home/o/shop"}]})");
  };
  o.login = [&](const std::string& user, const std::string& password) -> std::optional<qv::api::Cred> {
    if (user != "owner" || password != kPassword) return std::nullopt;
    run.checks_passed++;
    return qv::api::Cred{1000, 1000, 0, 0};
  };
  o.audit_session = [&](const std::string& id, const qv::api::Cred&) {
    // "remote-" and the session's id, which the API sees as "remote:" and it.
    run.labels.insert("remote:" + id.substr(7));
  };
  d::OnlineServer s(std::move(o));
  s.guard().SetHost("https://dash.example");
  s.guard().pages = true;

  int given = 0, wrong = 0;
  qv::fuzz::Fields f(data, size);
  while (!f.Empty()) {
    const std::string text = Replace(f.Next(), run);
    qv::http::Request r;
    size_t eol = text.find('\n');
    std::string_view first = std::string_view(text).substr(0, eol);
    size_t sp = first.find(' ');
    r.method = std::string(first.substr(0, sp));
    r.target = sp == std::string_view::npos ? "/" : std::string(first.substr(sp + 1));
    auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    size_t at = eol == std::string::npos ? text.size() : eol + 1;
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      std::string_view line = std::string_view(text).substr(at, nl - at);
      at = nl + 1;
      if (line.empty()) break;
      size_t colon = line.find(':');
      std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers.Add(std::string(line.substr(0, colon)), std::string(value));
    }
    std::string body = at < text.size() ? text.substr(at) : "";
    if (!r.headers.Has("Host")) r.headers.Set("Host", "dash.example");
    r.content_length = body.size();
    r.peer.kind = qv::http::Peer::Kind::kTcp;
    r.peer.address = "198.51.100.20:40000";
    r.ctx = qv::base::Context::Background();
    MemExchange w(body);
    current = &r;
    s.Serve(r, w);
    current = nullptr;

    if (r.path != "/ui/login") continue;
    const bool same_visitor = !r.headers.Has("X-Forwarded-For");
    if (w.status() == 401 && same_visitor) ++wrong;
    if (w.status() != 200) continue;
    // A session only for a check that passed, and none after ten wrong
    // passwords.
    if (++given > run.checks_passed) std::abort();
    if (same_visitor && wrong >= 10) std::abort();
    auto v = qv::base::json::ParseLenient(w.body());
    if (!v || !v->is_object()) std::abort();
    run.issued.push_back(v->value("session", ""));
  }
  return 0;
}
