#include "cmd/qvd/daemon/online/online.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "base/hex.h"
#include "base/http/http.h"
#include "base/http/server.h"
#include "base/json.h"
#include "base/json_value.h"
#include "base/text.h"
#include "base/version.h"
#include "cmd/qvd/daemon/online/app_limits.h"
#include "cmd/qvd/daemon/online/ui_server.h"
#include "core/mcp/mcp.h"
#include "core/remotes/remotes.h"
#include "qvd/proxy/gate.h"
#include "core/api/asked.h"
#include "core/api/door.h"
#include "core/api/grants.h"
#include "core/api/identity.h"
#include "core/api/master.h"
#include "core/api/online_rules.h"
#include "core/api/records.h"
#include "core/api/route_table.h"
#include "core/api/routes.h"
#include "core/api/server.h"
#include "qvd/front/front.h"
#include "qvd/tokens/tokens.h"

namespace qv::daemon {
namespace {

using Json = base::json::Value;

constexpr std::string_view kComputerOnly = R"({"id":"","sentence":"This can only be done on the computer itself."})";
constexpr std::string_view kStarting =
    R"({"id":"","sentence":"This server is starting its online address. Try again in a minute."})";
constexpr size_t kPeekBytes = 65536;

// The scope a Server token needs for the route; none when it is not open
// to them.
std::optional<std::string_view> ScopeOf(const api::Route& r) {
  std::string_view scope = api::RulesOf(r).token;
  if (scope.empty()) return std::nullopt;
  return scope;
}

using online::Answer;
using online::VisitorIP;
using online::WriteErr;

// Removes what remote callers never see: this computer's paths and the
// loopback addresses of previews.
void Scrub(Json& v) {
  if (v.is_object()) {
    v.erase("path");
    v.erase("preview_url");
    for (auto& [k, child] : v.items()) Scrub(child);
  } else if (v.is_array()) {
    for (auto& child : v) Scrub(child);
  }
}

// The answer writer between the API and a remote caller: it holds the whole
// answer, filters it, and sends it at the end. Bytes peeked from the
// request body are read again first. Without a real writer it only records,
// for calls the door makes of the API itself.
class ScrubWriter final : public http::Exchange {
 public:
  ScrubWriter(http::Exchange* real, std::string unread) : real_(real), unread_(std::move(unread)) {}

  // From now on everything goes to the real writer as it comes: a stream,
  // or a refusal written whole. Only the first status is kept.
  void Pass() { pass_ = true; }
  // Front-door actions are dropped from the events answered.
  void NoActions() { no_actions_ = true; }
  // An answer is passed on only once the token's rules were judged: one
  // that the API gave without asking them (a handler that is not the
  // router) is never passed on, unless it refuses the call.
  void NeedJudged() { need_judged_ = true; }
  void Judged() { judged_ = true; }

  // Cuts a 200 answer down to what belongs to apps, by the route pattern
  // path; an answer that can't be cut is never passed on.
  void LimitTo(std::vector<std::string> apps, std::string path) {
    apps_ = std::move(apps);
    app_path_ = std::move(path);
  }

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (off_ < unread_.size()) {
      size_t k = std::min(n, unread_.size() - off_);
      std::copy_n(unread_.data() + off_, k, buf);
      off_ += k;
      return k;
    }
    if (real_ == nullptr) return size_t{0};
    return real_->Read(buf, n);
  }
  base::Status WriteHeader(int status, const http::Headers& h) override {
    if (pass_) {
      if (status_ == 0) status_ = status;
      return real_->WriteHeader(status, h);
    }
    if (status_ != 0) return base::New("online: the answer's header was written already");
    status_ = status;
    headers_ = h;
    return base::Ok();
  }
  base::Status Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    if (pass_) return real_->Write(data);
    body_.append(data);
    return base::Ok();
  }
  base::Result<http::Hijacked> Hijack() override {
    if (pass_) return real_->Hijack();
    return base::New("online: a filtered answer can't take the connection over");
  }

  int status() const { return status_ == 0 ? 200 : status_; }
  const std::string& body() const { return body_; }
  // Whether the answer flushed only filed an ask for the owner's OK.
  bool asked() const { return asked_; }

  // Sends what was held; the status answered (for a passed answer, the
  // first one written, 0 when none was).
  int Flush(const http::Headers& extra, bool no_actions) {
    if (pass_) return status_;
    no_actions = no_actions || no_actions_;
    int status = this->status();
    if (need_judged_ && !judged_ && status < 400) {
      status = 500;
      body_.clear();
      headers_ = http::Headers();
    }
    http::Headers h = headers_;
    for (const auto& f : extra.All()) h.Set(f.name, f.value);
    const bool limit = !app_path_.empty() && status == 200;
    std::string held = std::move(body_);
    body_.clear();
    if (limit) status = 500;
    std::optional<Json> v;
    if (MediaType(h.Get("Content-Type")) == "application/json")
      if (auto parsed = base::json::ParseLenient(held); parsed) v = std::move(*parsed);
    if (v) {
      asked_ = api::AnswerOnlyAsked(status, *v);
      Scrub(*v);
      if (no_actions && v->is_object() && v->contains("events") && (*v)["events"].is_array()) {
        Json kept = Json::array();
        for (auto& e : (*v)["events"])
          if (!(e.is_object() && e.contains("type") && e["type"] == "frontdoor_action")) kept.push_back(e);
        (*v)["events"] = std::move(kept);
      }
      if (limit) {
        v = AppFilter(*v, app_path_, apps_);
        status = 200;
      }
      body_ = base::json::Marshal(*v) + "\n";
    } else if (!limit) {
      body_ = std::move(held);
    } else {
      h.Del("Content-Type");
    }
    h.Del("Transfer-Encoding");
    if (status != 204 && status != 304) h.Set("Content-Length", std::to_string(body_.size()));
    if (real_ && real_->WriteHeader(status, h) && !body_.empty()) (void)real_->Write(body_);
    return status;
  }

 private:
  http::Exchange* real_;
  std::string unread_;
  size_t off_ = 0;
  int status_ = 0;
  http::Headers headers_;
  std::string body_;
  std::vector<std::string> apps_;
  std::string app_path_;
  bool pass_ = false;
  bool no_actions_ = false;
  bool need_judged_ = false;
  bool judged_ = false;
  bool asked_ = false;
};

// An answer writer that passes everything on at once and keeps the first
// status, for the audit (0 while nothing was written). read, when given, is
// where the request body comes from; without hijack the connection can't be
// taken over.
class PassWriter final : public http::Exchange {
 public:
  using ReadFn = std::function<base::Result<size_t>(char*, size_t)>;
  explicit PassWriter(http::Exchange& w, ReadFn read = {}, bool hijack = true)
      : w_(w), read_(std::move(read)), hijack_(hijack) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return read_ ? read_(buf, n) : w_.Read(buf, n); }
  base::Status WriteHeader(int status, const http::Headers& h) override {
    if (status_ == 0) status_ = status;
    return w_.WriteHeader(status, h);
  }
  base::Status Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    return w_.Write(data);
  }
  base::Status SendFile(int fd, uint64_t offset, uint64_t length) override {
    if (status_ == 0) status_ = 200;
    return w_.SendFile(fd, offset, length);
  }
  base::Result<http::Hijacked> Hijack() override {
    if (!hijack_) return base::New("online: a machine call keeps its connection");
    return w_.Hijack();
  }
  int status() const { return status_; }

 private:
  http::Exchange& w_;
  ReadFn read_;
  bool hijack_;
  int status_ = 0;
};

// Reads at most kPeekBytes of the body; the bytes and whether that was all.
template <class Reader>
std::pair<std::string, bool> Peek(Reader& w) {
  std::string got;
  char buf[8192];
  while (got.size() < kPeekBytes) {
    auto n = w.Read(buf, std::min(sizeof buf, kPeekBytes - got.size()));
    if (!n) return {got, false};
    if (*n == 0) return {got, true};
    got.append(buf, *n);
  }
  // A body of exactly the peek's size ends here too; a longer one is judged
  // by its first bytes, which then don't decode.
  auto n = w.Read(buf, 1);
  if (n && *n == 0) return {got, true};
  if (n && *n == 1) got.push_back(buf[0]);
  return {got, false};
}

struct DatabaseBody {
  std::string service;
  std::optional<bool> on;
};
void DecodeFields(base::json::Decoder& d, DatabaseBody& b) { d.Field("service", b.service).Field("on", b.on); }

// The database switch a call asks for, for its audit line: "postgres on",
// "redis off"; empty for anything else, so that no text of the caller's
// own lands in the audit.
std::string DatabaseChange(const std::string& body) {
  DatabaseBody b;
  if (!base::json::Unmarshal(body, b, base::json::Mode::kLenient) || !b.on) return "";
  if (b.service != "postgres" && b.service != "redis" && b.service != "postgis") return "";
  return b.service + (*b.on ? " on" : " off");
}

constexpr std::string_view kLocked = R"({"error":"locked"})";
constexpr std::string_view kWrong = R"({"error":"wrong"})";
constexpr size_t kMaxSignInBody = 2048;

struct SignIn {
  std::string username, password;
};
void DecodeFields(base::json::Decoder& d, SignIn& s) { d.Field("username", s.username).Field("password", s.password); }

}  // namespace

namespace online {

bool AddsNoPathBody(const std::string& body) { return api::AddsNoPath(body); }

std::optional<int64_t> LoopbackOwner(const std::string& peer, int port) {
  const size_t colon = peer.rfind(':');
  if (colon == std::string::npos || port <= 0 || port > 0xffff) return std::nullopt;
  in_addr ip{};
  if (::inet_pton(AF_INET, peer.substr(0, colon).c_str(), &ip) != 1) return std::nullopt;
  char* end = nullptr;
  const unsigned long peer_port = std::strtoul(peer.c_str() + colon + 1, &end, 10);
  if (end == peer.c_str() + colon + 1 || *end != '\0' || peer_port > 0xffff) return std::nullopt;
  // The kernel writes each address as the hexadecimal of its four bytes
  // read as one native number, then the port in hexadecimal. The far end's
  // own socket is the one whose local address is the peer's and whose
  // remote address is this listener's.
  char local[32], remote[32];
  std::snprintf(local, sizeof local, "%08X:%04lX", ip.s_addr, peer_port);
  in_addr lo{};
  lo.s_addr = htonl(INADDR_LOOPBACK);
  std::snprintf(remote, sizeof remote, "%08X:%04X", lo.s_addr, unsigned(port));
  std::ifstream in("/proc/self/net/tcp");
  for (std::string line; std::getline(in, line);) {
    std::istringstream ss(line);
    std::string f[8];
    for (std::string& w : f) ss >> w;
    if (f[1] != local || f[2] != remote) continue;
    int64_t uid = 0;
    auto [p, ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
    if (ec != std::errc() || p != f[7].data() + f[7].size()) return std::nullopt;
    return uid;
  }
  return std::nullopt;
}

}  // namespace online

bool RemoteAllowed(const std::string& method, const std::string& path,
                   const std::function<std::optional<std::string>()>& body) {
  // Read as the API reads it, so that an escape can't pass a route of this
  // computer off as another path.
  api::PathRead read = api::ReadPath(method, path);
  switch (read.kind) {
    case api::PathRead::Kind::kBad:
    case api::PathRead::Kind::kNone:
      // The API refuses these itself, as it does for every caller.
      return true;
    case api::PathRead::Kind::kForward:
      // A call for a paired machine is judged by the call it carries, as
      // that machine's router reads it; the routes that paired computers
      // call of each other stay refused. One it would not read as its own
      // the API refuses.
      if (read.sent.empty()) return true;
      if (read.inner.starts_with("/v1/machine")) return false;
      return !read.served || api::OnlineAllows(api::Table()[read.served->index].rules, body);
    case api::PathRead::Kind::kRoute:
      return api::OnlineAllows(api::Table()[read.match->index].rules, body);
  }
  return false;
}

// ---- the server -----------------------------------------------------------------

struct OnlineServer::Checked {
  bool accepted = false;
  int status = 0;
  tokens::Grant grant;
  http::Headers headers;  // to add to the answer
};

// What one token call came to, for its audit line: the status answered,
// the route served (none when the call never reached a route) with its
// parameters, and the database switch it asked for.
struct OnlineServer::TokenTurn {
  int status = 0;
  bool asked = false;  // the answer only filed an ask for the owner's OK
  std::optional<api::Route> route;
  api::Params params;
  std::string database;
};

OnlineServer::OnlineServer(OnlineOptions opts) : opts_(std::move(opts)) {
  if (!opts_.now) opts_.now = [] { return std::chrono::system_clock::now(); };
  if (!opts_.handler && opts_.api) {
    api::Server* api = opts_.api;
    opts_.handler = [api](const http::Request& r, const base::Context& ctx, http::Exchange& w) {
      api->ServeHTTP(r, ctx, w);
    };
  }
  guard_.SetSlowLane(opts_.slow_wait, opts_.slow_hold);
  UIOptions u;
  u.api = opts_.handler;
  u.files = &FS();
  u.log = opts_.log;
  u.now = opts_.now;
  u.remote = true;
  ui_ = std::make_unique<UIServer>(std::move(u), 0);
}

OnlineServer::~OnlineServer() { Close(); }

base::Result<std::unique_ptr<OnlineServer>> OnlineServer::Start(OnlineOptions opts) {
  auto s = std::make_unique<OnlineServer>(std::move(opts));
  http::ServerOptions o;
  OnlineServer* self = s.get();
  o.stream_handler = [self](const http::Request& r, http::Exchange& w) {
    if (!r.headers.Has("X-Forwarded-For") || self->FromFront(r.peer)) return self->Serve(r, w);
    // Anyone else's forwarded-for is theirs to make up: the connection's
    // own address is the visitor.
    http::Request own = r;
    own.headers.Del("X-Forwarded-For");
    self->Serve(own, w);
  };
  o.max_body = -1;  // the API applies each route's own limit
  o.log = [self](const std::string& line) { self->opts_.log.Log(line); };
  QV_ASSIGN(s->http_, http::Server::Start(std::move(o)));
  QV_ASSIGN(s->port_, s->http_->ListenTcp("127.0.0.1", 0));
  return s;
}

bool OnlineServer::FromFront(const http::Peer& peer) const {
  if (peer.kind != http::Peer::Kind::kTcp || opts_.front_uids.empty()) return false;
  std::optional<int64_t> owner = online::LoopbackOwner(peer.address, port_);
  return owner && std::find(opts_.front_uids.begin(), opts_.front_uids.end(), *owner) != opts_.front_uids.end();
}

void OnlineServer::Close() {
  if (!http_) return;
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
  (void)http_->Close(ctx);
  cancel();
  http_.reset();
}

void OnlineServer::API(const http::Request& r, const base::Context& ctx, http::Exchange& w) {
  if (!opts_.handler) return Answer(w, 404, {}, "");
  opts_.handler(r, ctx, w);
}

void OnlineServer::Serve(const http::Request& r, http::Exchange& real) {
  HeaderedExchange w(real);
  SecurityHeaders(w.extra());
  // Every name the online address is published under is reached over
  // HTTPS only (the front's proxy says so to the daemon on each request):
  // a browser that saw it once never tries plain HTTP there again, and
  // the password typed into its sign-in never leaves in the clear. Only
  // the name itself: the owner's other names under an own domain are
  // theirs.
  w.extra().Set("Strict-Transport-Security", "max-age=31536000");
  Dispatch(r, w);
}

// The order below is the order in which the online address's services
// are tried; the first that applies answers.
void OnlineServer::Dispatch(const http::Request& r, http::Exchange& w) {
  const RemoteGuard::Hosts hosts = guard_.AllHosts();
  const std::string got_host = r.headers.Get("Host");
  const std::string& path = r.path;
  // The AI address serves MCP and the OAuth endpoints and nothing else.
  if (!hosts.mcp_host.empty() && got_host == hosts.mcp_host) {
    if (path == "/mcp") return ServeMCP(r, w, hosts.mcp_host);
    if (opts_.oauth && opts_.oauth(r, w, hosts.mcp_host, guard_)) return;
    return Answer(w, 404, {}, "");
  }
  std::string name;
  if (!hosts.domain.empty() && got_host == hosts.domain) {
    name = hosts.domain;
  } else if (hosts.host.empty()) {
    http::Headers h;
    std::optional<RemoteGuard::Why> why = guard_.GetWhy();
    if (!why && opts_.doorless) why = opts_.doorless();
    if (why) {
      h.Set("Retry-After", "60");
      base::json::Value v = {{"id", why->id}, {"sentence", why->sentence}};
      return Answer(w, 503, h, base::json::Marshal(v));
    }
    h.Set("Retry-After", "30");
    return Answer(w, 503, h, kStarting);
  } else if (got_host != hosts.host) {
    return Answer(w, 421, {}, "");
  } else {
    name = hosts.host;
  }

  if (path == "/.quorvane/alive") return ServeAlive(r, w);
  if (path == "/mcp") return ServeMCP(r, w, name);
  if (opts_.oauth && opts_.oauth(r, w, name, guard_)) return;

  const std::string auth = r.headers.Get("Authorization");
  const std::string bearer = auth.starts_with("Bearer ") ? auth.substr(7) : "";
  http::Headers no_store;
  no_store.Set("Cache-Control", "no-store");
  // OAuth sign-ins work only at /mcp.
  if (bearer.starts_with("qvo_") || bearer.starts_with("qvr_")) return WriteErr(w, 401, "QV-OAUTH-007", no_store);
  const std::string origin = "https://" + name;
  const bool api = path.starts_with("/v1/");
  if (r.method == "OPTIONS" && api && !r.headers.Get("Origin").empty()) return ServePreflight(r, w);
  if (api && (path == "/v1/pair" || auth.starts_with("Quorvane-Machine "))) {
    HeaderedExchange hw(w);
    hw.extra().Set("Cache-Control", "no-store");
    auto& serve = path == "/v1/pair" ? opts_.pair : opts_.machine;
    if (!serve) return WriteErr(hw, 404, "QV-MACHINE-003", no_store);
    return serve(r, hw, *this);
  }
  if (api && bearer.starts_with("qvt_")) return ServeToken(r, w, bearer);
  if (!guard_.pages && !api) return Answer(w, 404, {}, "");
  if (path == "/ui/login") {
    HeaderedExchange hw(w);
    hw.extra().Set("Cache-Control", "no-store");
    return Login(r, hw, origin);
  }
  if (path.starts_with("/ui/connect/")) {
    HeaderedExchange hw(w);
    hw.extra().Set("Cache-Control", "no-store");
    if (!opts_.connect) return Answer(hw, 404, {}, "");
    return opts_.connect(r, hw, origin, guard_, *ui_);
  }
  if (api) {
    if (r.method != "GET" && r.method != "HEAD" && r.headers.Get("Origin") != origin)
      return Answer(w, 403, no_store, "");
    // The two calls judged by their body read its first bytes, which the
    // API then reads again.
    bool peeked = false;
    std::string unread;
    std::optional<std::string> whole_body;
    auto body = [&]() -> std::optional<std::string> {
      if (!peeked) {
        peeked = true;
        auto [bytes, whole] = Peek(w);
        unread = bytes;
        if (whole) whole_body = std::move(bytes);
      }
      return whole_body;
    };
    if (!RemoteAllowed(r.method, path, body)) return Answer(w, 403, no_store, kComputerOnly);
    ScrubWriter f(&w, std::move(unread));
    ui_->ServeAPI(r, f);
    f.Flush(no_store, false);
    return;
  }
  if (path == "/ui/session" || path == "/session.js") return Answer(w, 404, {}, "");
  ui_->ServeFile(r, w);
}

int OnlineServer::ReplayMachine(const http::Request& in, const base::Context& ctx, http::Exchange& w,
                                std::function<base::Result<size_t>(char*, size_t)> read, bool through) {
  PassWriter b(w, std::move(read), false);
  if (through) {
    API(in, ctx, b);
    return b.status() == 0 ? 200 : b.status();
  }
  ScrubWriter f(&b, "");
  API(in, ctx, f);
  http::Headers none;
  return f.Flush(none, in.path == api::route::Events.path);
}

void OnlineServer::ServeAlive(const http::Request& r, http::Exchange& w) {
  http::Headers h;
  h.Set("Cache-Control", "no-store");
  if (r.method != "GET") {
    h.Set("Allow", "GET");
    return Answer(w, 405, h, "");
  }
  if (opts_.alive) opts_.alive(r.headers.Get("X-Quorvane-Watch"));
  Answer(w, 200, h, "ok", "text/plain; charset=utf-8");
}

void OnlineServer::Login(const http::Request& r, http::Exchange& w, const std::string& origin) {
  if (r.method != "POST") return Answer(w, 405, {}, "");
  if (r.headers.Get("Origin") != origin) return Answer(w, 403, {}, "");
  if (MediaType(r.headers.Get("Content-Type")) != "application/json") return Answer(w, 415, {}, "");
  const std::string ip = VisitorIP(r);
  if (guard_.Locked(ip, opts_.now())) return Answer(w, 429, {}, kLocked);
  std::string body;
  char buf[1024];
  while (body.size() <= kMaxSignInBody) {
    auto n = w.Read(buf, sizeof buf);
    if (!n) return Answer(w, 400, {}, "");
    if (*n == 0) break;
    body.append(buf, *n);
  }
  SignIn in;
  const bool decoded = body.size() <= kMaxSignInBody && base::json::Unmarshal(body, in, base::json::Mode::kLenient);
  OPENSSL_cleanse(body.data(), body.size());
  if (!decoded) return Answer(w, 400, {}, "");
  auto release = guard_.SlowSlot(ip, opts_.now());
  if (!release) return Answer(w, 429, {}, kLocked);
  std::optional<api::Cred> cred = opts_.login ? opts_.login(in.username, in.password) : std::nullopt;
  OPENSSL_cleanse(in.password.data(), in.password.size());
  (*release)();
  if (!cred) {
    guard_.FailSignIn(ip, opts_.now());
    opts_.log.Log("qvd: online dashboard: refused a sign-in");
    std::this_thread::sleep_for(opts_.fail_delay);
    return Answer(w, 401, {}, kWrong);
  }
  guard_.SignedIn(ip, opts_.now());
  std::string id8;
  auto token = ui_->AddRemoteSession(*cred, &id8);
  if (!token) return Answer(w, 500, {}, "");
  opts_.log.Logf("qvd: online dashboard: session {}", id8);
  if (opts_.audit_session) opts_.audit_session("remote-" + id8, *cred);
  base::json::Value v = {{"session", *token}};
  Answer(w, 200, {}, base::json::Marshal(v));
}

OnlineServer::Checked OnlineServer::TokenCheck(const http::Request& r, http::Exchange& w, const std::string& text,
                                               const std::string& challenge) {
  Checked c;
  std::string ip = VisitorIP(r);
  auto now = opts_.now();
  http::Headers h;
  h.Set("Cache-Control", "no-store");
  if (guard_.Locked(ip, now)) {
    WriteErr(w, 429, "QV-TOKENS-002", h);
    c.status = 429;
    return c;
  }
  auto g = opts_.tokens ? opts_.tokens->Auth(text) : std::nullopt;
  if (!challenge.empty()) h.Set("WWW-Authenticate", challenge);
  if (!g) {
    guard_.Fail(ip, now);
    opts_.log.Log("qvd: token API: refused a request with a wrong or revoked token");
    std::this_thread::sleep_for(opts_.fail_delay);
    WriteErr(w, 401, "QV-TOKENS-001", h);
    c.status = 401;
    return c;
  }
  c.accepted = true;
  c.grant = *g;
  if (g->expires != tokens::Time{} && !(g->expires > now)) {
    if (g->oauth) {
      WriteErr(w, 401, "QV-OAUTH-006", h);
      c.status = 401;
      return c;
    }
    std::string date = base::FormatRFC3339Seconds(g->expires).substr(0, 10);
    WriteErr(w, 401, "QV-TOKENS-007", h, {{"date", date}});
    c.status = 401;
    return c;
  }
  h.Del("WWW-Authenticate");
  std::string origin = r.headers.Get("Origin");
  if (!origin.empty()) {
    if (std::find(g->origins.begin(), g->origins.end(), origin) == g->origins.end()) {
      Answer(w, 403, h, "");
      c.status = 403;
      return c;
    }
    h.Set("Access-Control-Allow-Origin", origin);
    h.Add("Vary", "Origin");
  }
  c.headers = h;
  return c;
}

void OnlineServer::ServePreflight(const http::Request& r, http::Exchange& w) {
  std::string origin = r.headers.Get("Origin");
  if (!opts_.tokens || !opts_.tokens->OriginListed(origin)) return Answer(w, 403, {}, "");
  http::Headers h;
  h.Set("Access-Control-Allow-Origin", origin);
  h.Set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE");
  h.Set("Access-Control-Allow-Headers", "Authorization, Content-Type");
  h.Set("Access-Control-Max-Age", "600");
  h.Add("Vary", "Origin");
  Answer(w, 204, h, "");
}

// ---- MCP over HTTP ----------------------------------------------------------------

namespace {

// The answer of one in-process call.
class LoopRecorder final : public http::Exchange {
 public:
  explicit LoopRecorder(const std::string& body) : in_(body) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, in_.size() - at_);
    std::copy_n(in_.data() + at_, k, buf);
    at_ += k;
    return k;
  }
  base::Status WriteHeader(int status, const http::Headers& h) override {
    if (code_ == 0) {
      code_ = status;
      h_ = h;
    }
    return base::Ok();
  }
  base::Status Write(std::string_view data) override {
    if (code_ == 0) code_ = 200;
    buf_.append(data);
    return base::Ok();
  }
  base::Result<http::Hijacked> Hijack() override { return base::New("online: a tool call can't take a stream"); }
  int code() const { return code_ == 0 ? 200 : code_; }
  const http::Headers& headers() const { return h_; }
  std::string& body() { return buf_; }

 private:
  const std::string& in_;
  size_t at_ = 0;
  int code_ = 0;
  http::Headers h_;
  std::string buf_;
};

}  // namespace

// The MCP server's way into the API for one /mcp request: each tool call
// becomes a token API call made in process, under the grant checked for
// that request, and meets the very rules a token API call meets.
class OnlineServer::Loop final : public remotes::Transport, public mcp::API {
 public:
  Loop(OnlineServer& s, const http::Request& mcp_request, tokens::Grant g)
      : s_(s), req_(mcp_request), g_(std::move(g)) {}

  base::Status Do(const mcp::Headers& headers, std::string_view method, std::string_view path,
                  const base::json::Value* in, base::json::Value* out) override {
    std::shared_ptr<remotes::Transport> self(std::shared_ptr<remotes::Transport>{}, this);
    remotes::Client c = remotes::Client::NewForward("http://loopback", self, nullptr).WithHeaders(headers);
    c.SetTimeout(std::chrono::seconds(60));
    return c.Do(method, path, in, out);
  }

  base::Result<remotes::Answer> RoundTrip(const base::Context& call, std::string_view method, std::string_view url,
                                          const std::vector<std::pair<std::string, std::string>>& headers,
                                          const std::string& body, int64_t max_body) override {
    constexpr std::string_view kBase = "http://loopback";
    if (!url.starts_with(kBase)) return base::New("online: a tool call left the daemon");
    http::Request in;
    in.method = std::string(method);
    in.target = std::string(url.substr(kBase.size()));
    size_t q = in.target.find('?');
    in.path = in.target.substr(0, q);
    in.query = q == std::string::npos ? "" : in.target.substr(q + 1);
    for (const auto& [k, v] : headers) in.headers.Add(k, v);
    in.content_length = body.size();
    in.peer = req_.peer;
    // The tool's work ends with the /mcp request that asked for it, or
    // when the call's own time is up.
    auto [ctx, cancel] = base::Context::WithCancel(req_.ctx);
    auto ended = call.OnDone(cancel);
    in.ctx = ctx;
    LoopRecorder rec(body);
    TokenTurn turn = s_.TokenRequest(in, rec, g_, {});
    s_.AuditToken(in, g_, turn, true);
    cancel();
    remotes::Answer a;
    a.status = rec.code();
    a.version_header = rec.headers().Get("X-Quorvane-Version");
    a.body = std::move(rec.body());
    if (max_body >= 0 && a.body.size() > static_cast<size_t>(max_body)) {
      a.body.resize(static_cast<size_t>(max_body));
      a.truncated = true;
    }
    return a;
  }
  base::Result<remotes::Answer> RoundTripFrom(const base::Context&, std::string_view, std::string_view,
                                              const std::vector<std::pair<std::string, std::string>>&,
                                              const remotes::BodySource&, int64_t) override {
    return base::New("online: a tool call sends its body whole");
  }

 private:
  OnlineServer& s_;
  const http::Request& req_;
  tokens::Grant g_;
};

void OnlineServer::ServeMCP(const http::Request& r, http::Exchange& w, const std::string& host) {
  std::string challenge = "Bearer resource_metadata=" + base::Quote("https://" + host + "/.well-known/oauth-protected-resource");
  http::Headers h;
  h.Set("Cache-Control", "no-store");
  std::string auth = r.headers.Get("Authorization");
  std::string bearer = auth.starts_with("Bearer ") ? auth.substr(7) : "";
  if (bearer.empty()) {
    if (guard_.Locked(VisitorIP(r), opts_.now())) return WriteErr(w, 429, "QV-TOKENS-002", h);
    h.Set("WWW-Authenticate", challenge);
    return WriteErr(w, 401, "QV-TOKENS-001", h);
  }
  Checked c = TokenCheck(r, w, bearer, challenge);
  if (c.status != 0) {
    TokenTurn refused;
    refused.status = c.status;
    if (c.accepted) AuditToken(r, c.grant, refused, true);
    return;
  }
  mcp::HTTP::Request in;
  in.method = r.method;
  if (r.headers.Has("MCP-Protocol-Version")) in.protocol = r.headers.Get("MCP-Protocol-Version");
  if (r.headers.Has("Content-Type")) in.content_type = r.headers.Get("Content-Type");
  in.read = [&w](char* buf, size_t n) { return w.Read(buf, n); };
  const tokens::Grant grant = c.grant;
  in.make = [&] {
    auto srv = std::make_unique<mcp::Server>(std::make_shared<Loop>(*this, r, grant), "", std::string(base::ProgramVersion()));
    srv->AppToken = grant.kind == api::kKindApp || grant.kind == api::kKindCodev;
    srv->Master = grant.kind == api::kKindMaster;
    // Commands that tools tell the user to run name this server the way
    // the user's own client does.
    srv->Remote = "<server>";
    return mcp::HTTP::Made{std::move(srv), "token:" + grant.name};
  };
  in.initialized = [&](const std::string& protocol, const std::string& client) {
    AuditMCPInit(grant, protocol, client);
  };
  mcp::HTTP::Response out = mcp_.Serve(r.ctx, in);
  for (const auto& [k, v] : out.headers) c.headers.Set(k, v);
  if (!out.body.empty() && out.body.back() == '\n') out.body.pop_back();
  Answer(w, out.status, c.headers, out.body);
}

void OnlineServer::ForgetRevoked(const std::set<std::string>& names) {
  constexpr std::string_view kToken = "token:";
  for (const std::string& cred : mcp_.Credentials())
    if (cred.starts_with(kToken) && !names.contains(cred.substr(kToken.size()))) mcp_.Forget(cred);
}

// ---- limited tokens -------------------------------------------------------------

int OnlineServer::ComputerOnly(http::Exchange& w, const http::Headers& h) {
  Answer(w, 403, h, kComputerOnly);
  return 403;
}

int OnlineServer::RefuseReach(http::Exchange& w, const tokens::Grant& g, const http::Headers& h) {
  // A co-developer is not told that a route exists beyond its reach.
  if (g.kind == api::kKindCodev) {
    WriteErr(w, 404, "QV-MACHINE-003", h);
    return 404;
  }
  return ComputerOnly(w, h);
}

std::vector<std::string> OnlineServer::CodevApps(const std::string& codev) {
  if (codev.empty() || !opts_.codev_apps) return {};
  return opts_.codev_apps(codev);
}

std::optional<std::string> OnlineServer::AppPeek(const http::Request& r, const std::string& path,
                                                 const tokens::Grant& g) {
  base::Context ctx = api::WithPeer(r.ctx, g.cred, std::string(api::kSessionToken) + g.name);
  ctx = api::WithGrant(ctx, g.ApiGrant(""));
  http::Request in = r;
  in.method = "GET";
  in.target = path;
  in.path = path;
  in.query.clear();
  in.body.clear();
  in.content_length = 0;
  in.headers.Del("Authorization");
  in.headers.Del("Cookie");
  in.headers.Del("X-Quorvane-Ask-First");
  in.headers.Del("Content-Type");
  in.headers.Del("Transfer-Encoding");
  ScrubWriter rec(nullptr, "");
  API(in, ctx, rec);
  if (rec.status() != 200) return std::nullopt;
  auto v = base::json::ParseLenient(rec.body());
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find("project");
  if (it == v->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

int OnlineServer::AppCheck(const http::Request& r, http::Exchange& w, const api::Route& route,
                           const std::string& id, const tokens::Grant& g, const http::Headers& h) {
  // The id as routed is decoded already: it is written escaped again, so
  // that the look-up names the very job or approval the call does.
  const std::string escaped = base::PercentEscape(id);
  auto mine = [&](const std::optional<std::string>& app) {
    return app && std::find(g.apps.begin(), g.apps.end(), *app) != g.apps.end();
  };
  auto missing = [&](std::string_view catalogue_id) {
    WriteErr(w, 404, catalogue_id, h);
    return 404;
  };
  switch (AppRuleOf(route)) {
    case AppRule::kApp:
      return mine(id) ? 0 : missing("QV-MACHINE-003");
    case AppRule::kJob:
      // Looked up as the token itself, so the API's own reach applies too.
      return mine(AppPeek(r, "/v1/jobs/" + escaped, g)) ? 0 : missing("QV-MACHINE-003");
    case AppRule::kApproval:
      return mine(AppPeek(r, "/v1/approvals/" + escaped, g)) ? 0 : missing("QV-APPROVAL-005");
    case AppRule::kLists:
    case AppRule::kAdd:
    case AppRule::kUpload:
    case AppRule::kCard:
    case AppRule::kTokens:
      return 0;
    case AppRule::kNone:
      break;
  }
  return RefuseReach(w, g, h);
}

// The token's rules, judged by the API's router on the route it matched
// and is about to serve: the one reading of the path there is.
class OnlineServer::TokenJudge final : public api::DoorJudge {
 public:
  TokenJudge(OnlineServer& s, const tokens::Grant& g, const http::Headers& h, ScrubWriter& out)
      : s_(s), g_(g), h_(h), out_(out) {}

  int Judge(const api::DoorCall& c) override {
    out_.Judged();
    if (c.match) {
      turn.route = c.match->route;
      turn.params = c.match->params;
    }
    return Rules(c);
  }

  TokenTurn turn;

 private:
  // A refusal is written whole, past the filter, once one is written.
  class RefusalWriter final : public http::Exchange {
   public:
    explicit RefusalWriter(ScrubWriter& out) : out_(out) {}
    base::Result<size_t> Read(char* buf, size_t n) override { return out_.Read(buf, n); }
    base::Status WriteHeader(int status, const http::Headers& h) override {
      out_.Pass();
      return out_.WriteHeader(status, h);
    }
    base::Status Write(std::string_view data) override {
      out_.Pass();
      return out_.Write(data);
    }
    base::Result<http::Hijacked> Hijack() override { return base::New("online: a refusal keeps its connection"); }

   private:
    ScrubWriter& out_;
  };
  http::Exchange& Refuse() { return refuse_; }

  int Rules(const api::DoorCall& c) {
    const std::optional<api::Route>& route = turn.route;
    const http::Request& r = c.http;
    const bool reach = g_.kind == api::kKindApp || g_.kind == api::kKindCodev;
    if (route) {
      if (auto min = api::MinClient(*route)) {
        std::string client = r.headers.Get("X-Quorvane-Client");
        if (api::OlderThan(client, *min)) {
          WriteErr(Refuse(), 426, "QV-REMOTE-004", h_,
                   {{"command", s_.opts_.install_command}, {"version", client}, {"needed", std::string(*min)}});
          return 426;
        }
      }
    }
    std::optional<std::string_view> need = route ? ScopeOf(*route) : std::nullopt;
    if (need && route && api::RulesOf(*route).git_admin && !reach) need = "admin";
    if (route && api::RulesOf(*route).owner_only && !reach) {
      WriteErr(Refuse(), 403, "QV-TOKENS-020", h_);
      return 403;
    }
    bool open = false;
    if (g_.kind == api::kKindMaster) {
      open = route && api::MasterRuleOf(*route) != api::MasterRule::kDeny;
      need.reset();
    } else if (reach) {
      if (!need && route) need = ReachScopeOf(*route);
      open = need.has_value();
    } else {
      open = need.has_value();
    }
    if (open && need && !(reach ? api::AppScopeCovers(g_.scope, *need) : api::TokenScopeCovers(g_.scope, *need))) {
      std::string needed = reach ? "full" : std::string(*need);
      Json e = api::Server::Catalog("QV-TOKENS-009", {{"scope", g_.scope}, {"needed", needed}});
      e["scope"] = g_.scope;
      e["needed"] = needed;
      Answer(Refuse(), 403, h_, base::json::Marshal(e) + "\n");
      return 403;
    }
    if (open && reach) {
      auto id = turn.params.find("id");
      if (int refused = s_.AppCheck(r, refuse_, *route, id == turn.params.end() ? "" : id->second, g_, h_);
          refused != 0)
        return refused;
    }
    if (open && route && *route == api::route::AddProject && g_.kind != api::kKindMaster) {
      // Tokens add apps from uploads, git links or as empty apps, never
      // from a folder of this computer.
      auto [peek, whole] = Peek(*c.body);
      open = whole && api::AddsNoPath(peek);
      c.body->Unread(std::move(peek));
    }
    if (!open) return reach ? s_.RefuseReach(Refuse(), g_, h_) : s_.ComputerOnly(Refuse(), h_);
    if (r.method != "GET" && !BodyTypeOK(r, c.path)) {
      Answer(Refuse(), 415, h_, "");
      return 415;
    }
    if (route && *route == api::route::SetDatabase) {
      auto [peek, whole] = Peek(*c.body);
      turn.database = DatabaseChange(peek);
      c.body->Unread(std::move(peek));
    }
    if (route && (*route == api::DBConnectRoute || *route == api::StudioRoute) && api::IsWebSocket(r)) {
      // The stream passes unbuffered and unfiltered; only its first status
      // is kept, for the audit.
      out_.Pass();
      return 0;
    }
    if (reach && FiltersAnswer(AppRuleOf(*route))) out_.LimitTo(g_.apps, std::string(route->path));
    if (route && *route == api::route::Events) out_.NoActions();
    return 0;
  }

  OnlineServer& s_;
  const tokens::Grant& g_;
  const http::Headers& h_;
  ScrubWriter& out_;
  RefusalWriter refuse_{out_};
};

void OnlineServer::ServeToken(const http::Request& r, http::Exchange& w, const std::string& text) {
  Checked c = TokenCheck(r, w, text, "");
  if (!c.accepted) return;
  TokenTurn turn;
  if (c.status != 0) {
    // Refused before it reached the API: named by the route the API would
    // have served.
    turn.status = c.status;
    if (auto read = api::ReadPath(r.method, r.path); read.match) {
      turn.route = read.match->route;
      turn.params = std::move(read.match->params);
    }
  } else {
    c.headers.Set("X-Quorvane-Version", std::string(base::ProgramVersion()));
    turn = TokenRequest(r, w, c.grant, c.headers);
  }
  // Every accepted call is audited, refusals included.
  AuditToken(r, c.grant, turn, false);
}

OnlineServer::TokenTurn OnlineServer::TokenRequest(const http::Request& r, http::Exchange& w, tokens::Grant g,
                                                   const http::Headers& h) {
  // A co-developer's apps are the ones it made, as they stand now.
  if (g.kind == api::kKindCodev) g.apps = CodevApps(g.codev);
  http::Request in = r;
  in.headers.Del("Authorization");
  in.headers.Del("Cookie");
  ScrubWriter f(&w, "");
  f.NeedJudged();
  TokenJudge judge(*this, g, h, f);
  base::Context ctx = api::WithPeer(r.ctx, g.cred, std::string(api::kSessionToken) + g.name);
  ctx = api::WithGrant(ctx, g.ApiGrant(api::AgentName(r.headers.Get("X-Quorvane-Agent"))));
  ctx = api::WithDoorJudge(ctx, &judge);
  API(in, ctx, f);
  TokenTurn turn = std::move(judge.turn);
  turn.status = f.Flush(h, false);
  turn.asked = f.asked();
  return turn;
}

// The start of an agent's MCP session: the client it named and the
// protocol version agreed, once its initialize call succeeded.
void OnlineServer::AuditMCPInit(const tokens::Grant& g, const std::string& protocol, const std::string& client) {
  if (!opts_.api) return;
  api::AuditLine l;
  l.time = opts_.now();
  l.action = "mcp_initialize";
  l.via = "token";
  l.uid = g.cred.uid;
  l.session = std::string(api::kSessionToken) + g.name;
  l.token_name = g.name;
  l.client = api::AgentName(client);
  l.protocol = api::AgentName(protocol);
  l.auth = api::AgentName(g.oauth ? "oauth" : "token");
  l.parent = g.parent;
  l.tool = "initialize";
  l.result = "ok";
  opts_.api->WriteAudit(l);
}

void OnlineServer::AuditToken(const http::Request& r, const tokens::Grant& g, const TokenTurn& turn, bool mcp) {
  const std::optional<api::Route>& route = turn.route;
  const int status = turn.status;
  const std::string& database = turn.database;
  if (!opts_.api) return;
  api::AuditLine l;
  l.time = opts_.now();
  l.action = "token_request";
  l.via = "token";
  l.uid = g.cred.uid;
  l.session = std::string(api::kSessionToken) + g.name;
  l.token_name = g.name;
  l.method = r.method;
  l.status = status;
  l.agent = api::AgentName(r.headers.Get("X-Quorvane-Agent"));
  l.tool = api::AgentName(r.headers.Get("X-Quorvane-Tool"));
  l.master = g.kind == api::kKindMaster;
  l.database = database;
  // An agent's calls over MCP say how it signed in and under whose token.
  if (mcp) {
    l.auth = g.Auth();
    l.parent = g.parent;
  }
  l.result = status == 403 ? "refused" : turn.asked ? api::kResultAsked : "ok";
  l.route = route ? std::string(route->path) : "(none)";
  if (route && route->path.starts_with("/v1/projects/{id}")) {
    if (auto it = turn.params.find("id"); it != turn.params.end()) {
      const std::string& id = it->second;
      if (!id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char ch) {
            return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-';
          }))
        l.project = id;
    }
  }
  opts_.api->WriteAudit(l);
}

}  // namespace qv::daemon
