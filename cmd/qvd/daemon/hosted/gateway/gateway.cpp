/*
 * Receives HTTP calls for the apps' Backends, checks their keys and passes them on to the service
 * that answers for the path. Event loops accept the connections and ask Decide about each request:
 * it is answered there, forwarded by the loop, or its connection is handed to a blocking server
 * whose threads run Serve. Both routes share Begin, which finds the app and path, and Prepare,
 * which checks the key and builds the Hop to the service. On the blocking route Forward carries
 * out that hop, with Fail answering for errors and Splice joining the two sockets after a protocol
 * switch. Close has to stop the loops before the server, because they hold a pointer to it.
 */
#include "cmd/qvd/daemon/hosted/gateway/gateway.h"

#include <sys/socket.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <span>
#include <utility>

#include "base/hex.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/io.h"
#include "base/json_value.h"
#include "base/text.h"
#include "cmd/qvd/daemon/hosted/gateway/gateway_cache.h"
#include "cmd/qvd/daemon/hosted/gateway/gateway_call.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/hosted/storage/storage_hold.h"
#include "qvd/backend/tokens.h"
#include "qvd/gateway/upstream.h"
#include "qvd/runtime/services.h"

namespace qv::daemon {

// LimitedBody returns these from inside a transfer, and Fail recognises them with base::Is to tell
// the caller's doing from the service's.
const base::Err ErrGatewayOverLimit = base::New("gateway: body over its limit");
const base::Err ErrGatewayCallerGone = base::New("gateway: the caller went away");

namespace {

using namespace std::chrono_literals;

// The idle connections kept to one service and to all of them.
constexpr size_t kGwIdlePerService = 512;
// Smaller than one service's cap times the number of services, so two busy services can use it up:
// 2 x 512 = 1024.
constexpr size_t kGwIdleTotal = 1024;
constexpr std::string_view kTooLarge = "The request is too large: the limit is 100 MB.";
constexpr std::string_view kStorageStarting = "File storage is starting. Try again in a few seconds.";
// Allowed in a preflight answer when the caller's own list is missing or not usable.
constexpr std::string_view kPreflightHeaders =
    "authorization, x-client-info, apikey, content-type, prefer, accept-profile, content-profile, range, "
    "x-supabase-api-version";

// The sign-in and file storage paths reachable without a key.
constexpr std::string_view kAuthOpenPaths[] = {
    "/auth/v1/verify",
    "/auth/v1/callback",
    "/auth/v1/authorize",
    "/auth/v1/.well-known/jwks.json",
    "/auth/v1/.well-known/oauth-authorization-server",
    "/auth/v1/.well-known/openid-configuration",
    "/auth/v1/sso/saml/acs",
    "/auth/v1/sso/saml/metadata",
};
// These open a path only for a call without a key; Prepare checks the key whenever one is sent.
constexpr std::string_view kStorageOpenPaths[] = {
    "/storage/v1/object/public",     "/storage/v1/object/info/public", "/storage/v1/object/sign",
    "/storage/v1/object/upload/sign", "/storage/v1/render/image/public", "/storage/v1/render/image/sign",
    "/storage/v1/s3",
};

// What users are told of a service that doesn't run or doesn't answer.
struct Words {
  std::string_view down, silent;
};
// Anything but "auth" and "storage" gets the Data API's words, which suits the one other name
// Prepare passes, "rest".
Words WordsOf(std::string_view service) {
  if (service == "auth")
    return {"Sign-in isn't running right now. Try again in a moment.",
            "Sign-in isn't answering right now. Try again in a moment."};
  if (service == "storage")
    return {"File storage isn't running right now. Try again in a moment.",
            "File storage isn't answering right now. Try again in a moment."};
  return {"The Data API isn't running right now. Try again in a moment.",
          "The Data API isn't answering right now. Try again in a moment."};
}


// Matches whole segments: with "/storage/v1/s3" in the list, "/storage/v1/s3" and
// "/storage/v1/s3/a" match, but "/storage/v1/s3x" doesn't.
bool UnderOne(std::string_view path, std::span<const std::string_view> list) {
  for (auto p : list)
    if (path == p || (path.size() > p.size() && path.substr(0, p.size()) == p && path[p.size()] == '/')) return true;
  return false;
}

const RE2& HeaderList() {
  static const RE2 re(R"(^[A-Za-z0-9!#$%&'*+.^_|~-]+(\s*,\s*[A-Za-z0-9!#$%&'*+.^_|~-]+)*$)");
  return re;
}

// The tokens of every value of a comma-separated header, in lower case.
std::vector<std::string> Tokens(const http::Headers& h, std::string_view name) {
  std::vector<std::string> out;
  for (const std::string& v : h.Values(name)) {
    // "keep-alive, Upgrade" gives "keep-alive" and "upgrade". The <= lets i reach the end of the
    // value once, where an empty last piece is dropped; the next step is past the end and stops
    // the loop.
    size_t i = 0;
    while (i <= v.size()) {
      size_t j = v.find(',', i);
      if (j == std::string::npos) j = v.size();
      std::string t = base::Lower(base::Trim(std::string_view(v).substr(i, j - i), " \t"));
      if (!t.empty()) out.push_back(std::move(t));
      i = j + 1;
    }
  }
  return out;
}




}  // namespace

// ---- paths ------------------------------------------------------------------------------

std::string HopHost(const std::string& ip, int port) {
  // An IPv6 address needs brackets to keep its colons apart from the port's: "fd00::1" and 80 give
  // "[fd00::1]:80".
  return (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

// A declared length of 0 counts as a body too; a chunked one has no length to look at.
bool HasBody(const http::Request& r) { return r.content_length.has_value() || r.headers.Has("Transfer-Encoding"); }

// Both headers are needed: a value in Upgrade, and the word upgrade among the entries of
// Connection.
bool IsUpgrade(const http::Request& r) {
  if (r.headers.Get("Upgrade").empty()) return false;
  for (const auto& t : Tokens(r.headers, "Connection"))
    if (t == "upgrade") return true;
  return false;
}

// Accepts a path that cleaning leaves as it is, or from which it takes just a trailing slash. The
// open lists are matched only on such paths, so that "/auth/v1/verify/../admin" can't pass as
// something under "/auth/v1/verify".
bool CleanPath(std::string_view path) {
  std::string c = base::CleanSlashPath(path);
  return c == path || c + "/" == path;
}

// The view returned points to a constant, not into path, so it may outlive it. "/graphql/v1" is
// the one part without a trailing slash, because it is also a full path itself; "/auth/v1" alone
// belongs to no part.
std::string_view GatewayPartOf(std::string_view path) {
  static constexpr std::string_view kPrefixes[] = {"/auth/v1/", "/storage/v1/", "/realtime/v1/", "/functions/v1/"};
  if (path.starts_with("/rest/v1/")) return "/rest/v1/";
  if (path == "/graphql/v1" || path.starts_with("/graphql/v1/")) return "/graphql/v1";
  for (std::string_view p : kPrefixes)
    if (path.starts_with(p)) return p;
  return "";
}

// True when the path was written with escapes it didn't need: "/auth/v1/%76erify" decodes to
// "/auth/v1/verify", which escapes back to itself and not to what was sent.
bool HasRawPath(std::string_view escaped, std::string_view decoded) {
  return base::PercentEscape(decoded, base::Plus::kKept, "$&+,/:;=@") != escaped;
}

bool AuthOpen(std::string_view escaped, std::string_view decoded) {
  return !HasRawPath(escaped, decoded) && CleanPath(decoded) && UnderOne(decoded, kAuthOpenPaths);
}

// Object names may need escapes, so unlike AuthOpen this doesn't insist on the plain spelling. It
// refuses only the escapes for a dot, slash, backslash and NUL, with which the service could read
// other path segments than the ones matched here.
bool StorageOpen(std::string_view escaped, std::string_view decoded) {
  if (!CleanPath(decoded)) return false;
  std::string lower = base::Lower(escaped);
  for (std::string_view bad : {"%2e", "%2f", "%5c", "%00"})
    if (lower.find(bad) != std::string::npos) return false;
  return UnderOne(decoded, kStorageOpenPaths);
}

// "/rest/v1/items" becomes "/items" and "/graphql/v1" becomes "/rpc/graphql". The caller's own
// escapes are kept where possible; only if the part itself was written with escapes is the rest
// taken from the decoded path and escaped anew.
std::string GatewayRest(std::string_view escaped, std::string_view decoded, std::string_view part) {
  const std::string_view put = part == "/graphql/v1" ? "/rpc/graphql" : "/";
  if (escaped.starts_with(part)) return std::string(put) + std::string(escaped.substr(part.size()));
  return base::PercentEscape(std::string(put) + std::string(decoded.substr(part.size())), base::Plus::kKept,
                             "$&+,/:;=@");
}

// ---- answers ----------------------------------------------------------------------------

gateway::Answer GwMade(http::Headers extra, int status, std::string_view message, std::string_view hint) {
  // The headers set below replace any of the same name in extra.
  base::json::Value v = base::json::Value::object();
  v["message"] = std::string(message);
  if (!hint.empty()) v["hint"] = std::string(hint);
  gateway::Answer a{status, std::move(extra), base::json::Marshal(v) + "\n"};
  a.headers.Set("Content-Type", "application/json");
  a.headers.Set("Cache-Control", "no-store");
  a.headers.Set("Content-Length", std::to_string(a.body.size()));
  return a;
}

void GwAnswerWith(http::Exchange& x, http::Headers extra, int status, std::string_view message,
                  std::string_view hint) {
  gateway::Answer a = GwMade(std::move(extra), status, message, hint);
  // Head and body in one trip to the connection's thread.
  (void)x.WriteAnswer(a.status, a.headers, a.body);
}

void GwAnswer(http::Exchange& x, const http::Headers& extra, int status, std::string_view message,
              std::string_view hint) {
  GwAnswerWith(x, extra, status, message, hint);
}

// Shortens the client's message for the log: "http: GET /items: refused" becomes "refused". The
// request must have the method and target that were sent, or the longer prefix doesn't match.
std::string GatewayErr(const base::Err& err, const http::Request& out) {
  if (base::Is(err, http::ErrTimeout)) return "no answer in time";
  std::string m = err.Message();
  const std::string own = "http: " + out.method + " " + out.target + ": ";
  if (m.starts_with(own)) return m.substr(own.size());
  if (m.starts_with("http: ")) return m.substr(6);
  return m;
}

http::Headers ForwardHeaders(const http::Request& r, bool upgrade) {
  // Compared in any case where they stand: lowering each name first would
  // make a string per line of every request.
  static constexpr std::string_view kDropped[] = {
      "connection",       "proxy-connection", "keep-alive",      "proxy-authenticate", "proxy-authorization",
      "te",               "trailer",          "transfer-encoding", "upgrade",          "content-length",
      "host",             "expect",           "x-quorvane-backend-app", "apikey",      "cookie",
      "forwarded",        "x-forwarded-for",  "x-forwarded-host", "x-forwarded-proto"};
  // Headers the caller names in Connection are meant for this hop alone, so "Connection: close,
  // X-Trace" drops X-Trace as well.
  auto listed = Tokens(r.headers, "Connection");
  http::Headers h;
  // With room for the few lines the gateway adds after.
  h.Reserve(r.headers.All().size() + 4);
  for (const auto& f : r.headers.All()) {
    auto same = [&](std::string_view n) { return base::EqualFold(f.name, n); };
    if (std::any_of(std::begin(kDropped), std::end(kDropped), same) || std::any_of(listed.begin(), listed.end(), same))
      continue;
    h.Add(f.name, f.value);
  }
  // Put back after the general drop, with a Connection line that names only the upgrade.
  if (upgrade) {
    h.Set("Connection", "Upgrade");
    h.Set("Upgrade", r.headers.Get("Upgrade"));
  }
  return h;
}

// The reader holds a reference to the exchange and must not outlive it. The count is shared
// because a std::function may be copied, as Forward does, and all copies have to add to one total.
std::function<base::Result<size_t>(char*, size_t)> LimitedBody(http::Exchange& x, int64_t limit) {
  auto total = std::make_shared<int64_t>(0);
  return [&x, limit, total](char* buf, size_t n) -> base::Result<size_t> {
    auto got = x.Read(buf, n);
    if (!got) return base::Wrap(ErrGatewayCallerGone, got.error().Message());
    *total += static_cast<int64_t>(*got);
    // Counted before it is passed on, so the piece that crosses the limit never reaches the
    // service. A body of exactly the limit passes.
    if (*total > limit) return ErrGatewayOverLimit;
    return *got;
  };
}

// Refuses on the declared length alone, before a byte is read; a chunked body has none and passes.
// The connection is closed since the unread body still stands in it.
bool RefuseDeclared(Gateway::Call& c) {
  if (!c.r.content_length || *c.r.content_length <= static_cast<uint64_t>(kGatewayBodyLimit)) return false;
  http::Headers h = c.cors;
  h.Set("Connection", "close");
  GwAnswerWith(c.x, std::move(h), 413, kTooLarge);
  return true;
}

Gateway::Hop HopTo(Gateway::Call& c, const std::string& service, const std::string& ip, std::string target,
                   std::optional<int64_t> limit) {
  Gateway::Hop hop;
  hop.service = service;
  hop.ip = ip;
  hop.port = runtime::PortOf(service);
  hop.upgrade = IsUpgrade(c.r);
  hop.out.method = c.r.method;
  hop.out.target = std::move(target);
  hop.out.headers = ForwardHeaders(c.r, hop.upgrade);
  // Without a limit the body is left unset even when the request has one; Prepare then leaves it
  // to StorageBody.
  if (limit && HasBody(c.r)) {
    hop.body = LimitedBody(c.x, *limit);
    // Empty for a chunked body.
    hop.body_size = c.r.content_length;
  }
  return hop;
}

// ---- the gateway ------------------------------------------------------------------------

Gateway::Gateway(Uses u)
    : u_(std::move(u)),
      cache_(std::make_unique<GwCache>(kGwCacheBudget, u_.now)),
      tokens_(std::make_unique<backend::ExchangeTokens>()) {
  // The cache above is built from u_.now, because u has been moved from by then; u_ must therefore
  // stay declared before cache_ in the class.
  http::ClientOptions o;
  o.keep_alive = true;
  // Every call that ends gives its connection back, so as many stay as were
  // in use at once: a cap below the callers of one service would close
  // connections only for the next calls to dial anew. Idle ones go after
  // idle_timeout.
  o.max_idle = kGwIdlePerService;
  o.idle_timeout = 90s;
  o.dial_timeout = 10s;
  o.header_timeout = 100s;
  o.tcp_keepalive = 30s;
  tr_ = std::make_unique<http::Transport>(o, kGwIdleTotal);
  // Forward uses this one for calls without a body or upgrade and tr_ for the others, so both get
  // the same timeouts.
  up_ = std::make_unique<gateway::Upstream>(gateway::UpstreamOptions{
      .dial_timeout = o.dial_timeout,
      .header_timeout = o.header_timeout,
      .idle_timeout = o.idle_timeout,
      .tcp_keepalive = o.tcp_keepalive,
  });
}

Gateway::~Gateway() { Close(); }

base::Status Gateway::Start(std::optional<FrontSocket> front) {
  http::ServerOptions o;
  o.stream_handler = [this](const http::Request& r, http::Exchange& x) { Serve(r, x); };
  // Storage bodies are bounded by the app's disk, the others by the
  // handlers: the server itself sets no limit.
  o.max_body = -1;
  o.max_header_bytes = 65536;
  o.header_timeout = 10s;
  o.idle_timeout = 120s;
  o.request_timeout = 0ms;
  // Each request holds a handler thread for as long as it lasts (uploads,
  // streamed answers, WebSockets), so there are many.
  o.max_workers = 512;
  o.log = [log = u_.log](const std::string& line) { log.Logf("qvd: gateway: {}", line); };
  // Started before the loops, since their hand_off takes the server's bare pointer.
  QV_ASSIGN(srv_, http::Server::Start(std::move(o)));
  gateway::LoopOptions lo;
  lo.loops = u_.loops;
  lo.decide = [this](const http::Request& r) { return Decide(r); };
  lo.hand_off = [srv = srv_.get()](int fd) { return srv->ServeConn(fd); };
  lo.upstream = gateway::UpstreamOptions{
      .dial_timeout = 10s,
      .header_timeout = 100s,
      .idle_timeout = 90s,
      .tcp_keepalive = 30s,
  };
  // The same limits as the server's above, so a connection meets the same rules before and after
  // it is handed over.
  lo.max_header_bytes = 65536;
  lo.header_timeout = 10s;
  lo.idle_timeout = 120s;
  lo.log = [log = u_.log](const std::string& line) { log.Logf("qvd: gateway: {}", line); };
  std::optional<gateway::UnixListener> unix_listener;
  std::string front_path;
  if (front) {
    unix_listener = gateway::UnixListener{std::move(front->fd), front->uid};
    front_path = front->path;
  }
  // Port 0 lets the system pick a free one, read back below; until then port_ keeps URL() empty.
  auto loops = gateway::Loops::Start(std::move(lo), "127.0.0.1", 0, std::move(unix_listener));
  if (!loops) {
    (void)srv_->Close(base::Context::Background());
    // Without the loops nothing would hand the server a connection, so it isn't left running.
    srv_.reset();
    return base::Wrap(loops.error(), "start the backend gateway");
  }
  loops_ = std::move(*loops);
  port_ = loops_->Port();
  front_path_ = std::move(front_path);
  return base::Ok();
}

std::string Gateway::URL() const { return port_ == 0 ? "" : "http://127.0.0.1:" + std::to_string(port_); }

// The unix socket when there is one, else the TCP address.
std::string Gateway::FrontURL() const { return front_path_.empty() ? URL() : "unix:" + front_path_; }

void Gateway::Close() {
  {
    std::lock_guard lk(splice_mu_);
    // Set under the same lock that Splice registers its sockets with: a pair registered earlier is
    // shut down here, and a later one sees closing_ and shuts itself down. Without this, a handler
    // thread could sit in a spliced stream while the server closes.
    closing_ = true;
    for (int fd : splices_) ::shutdown(fd, SHUT_RDWR);
  }
  // The loops first: they hand connections to the server.
  if (loops_) loops_->Close();
  if (srv_) {
    // A context that is already over, so that the server's Close has no time to wait out running
    // calls.
    auto now = base::Context::WithCancel(base::Context::Background());
    now.cancel();
    (void)srv_->Close(now.ctx);
    srv_.reset();
  }
  tr_->CloseIdle();
  up_->CloseIdle();
}

// False means the call has been answered. On true, app, path, part, db, disk_mb, cors and apikey
// are set, and nothing has been written.
bool Gateway::Begin(Call& c) {
  const http::Request& r = c.r;
  c.app = r.headers.Get(kBackendAppHeader);
  // A path that can't be unescaped leaves part empty and ends in the same 404 as an unknown app or
  // one without a Backend.
  if (auto decoded = base::PercentUnescape(r.path)) {
    c.path = std::move(*decoded);
    c.part = GatewayPartOf(c.path);
  }
  bool found = false;
  if (!c.app.empty() && !c.part.empty()) {
    auto apps = u_.apps.Lock();
    if (const Project* p = apps.Find(c.app); p != nullptr && p->database && p->database->backend) {
      // Copied while the registry is locked, so the rest of the call works without that lock. It
      // is released before anything is sent to the caller.
      c.db = *p->database;
      c.disk_mb = p->resources.value_or(api::Resources{}).Filled().disk_mb;
      found = true;
    }
  }
  if (!found) {
    GwAnswer(c.x, {}, 404, "Not found");
    return false;
  }
  const std::string origin = r.headers.Get("Origin");
  if (!origin.empty()) c.cors.Set("Access-Control-Allow-Origin", "*");
  // Answered before any key is looked at, because browsers send none with a preflight.
  if (r.method == "OPTIONS" && !origin.empty() && !r.headers.Get("Access-Control-Request-Method").empty()) {
    Preflight(c);
    return false;
  }
  c.apikey = r.headers.Get("apikey");
  return true;
}

void Gateway::Serve(const http::Request& r, http::Exchange& x) {
  Call c(r, x);
  if (!Begin(c)) return;
  if (c.part == "/realtime/v1/") return ServeRealtime(c);
  if (c.part == "/functions/v1/") return ServeFunctions(c);
  ServeParts(c);
}

namespace {

// The exchange of a call decided on a loop: what the steps answer is kept
// to be sent from there. No body is read and no connection taken.
class Kept final : public http::Exchange {
 public:
  // Zero bytes means the end of the body.
  base::Result<size_t> Read(char*, size_t) override { return size_t{0}; }
  base::Status WriteHeader(int status, const http::Headers& headers) override {
    if (answered_) return base::New("gateway: answer header written twice");
    answered_ = true;
    a_.status = status;
    a_.headers = headers;
    return base::Ok();
  }
  base::Status Write(std::string_view data) override {
    // As with any exchange, writing a body without a head implies 200.
    if (!answered_) QV_TRY(WriteHeader(200, {}));
    a_.body.append(data);
    return base::Ok();
  }
  base::Result<http::Hijacked> Hijack() override { return base::New("gateway: no connection to take on a loop"); }
  bool Answered() const { return answered_; }
  // Leaves the exchange emptied, so it is for the end of the call. An answer given without a
  // length gets one from the collected body.
  gateway::Answer Take() {
    if (!answered_) (void)WriteHeader(200, {});
    if (!a_.headers.Has("Content-Length")) a_.headers.Set("Content-Length", std::to_string(a_.body.size()));
    return std::move(a_);
  }

 private:
  bool answered_ = false;
  gateway::Answer a_;
};

}  // namespace

gateway::Decision Gateway::Decide(const http::Request& r) {
  Kept kept;
  Call c(r, kept);
  // Begin returned false, so its answer is already in kept.
  if (!Begin(c)) return kept.Take();
  // File storage counts and holds on disk, live updates and functions
  // stream: they run on the blocking server.
  if (c.part == "/realtime/v1/" || c.part == "/functions/v1/" || c.part == "/storage/v1/") return gateway::HandOff{};
  // Only storage calls fill these guards, and those were handed off above. Nothing is therefore
  // let go when this returns, before the forward has even run.
  AtEnd hold, write_mark, settle;
  std::optional<Hop> hop = Prepare(c, hold, write_mark, settle);
  if (!hop) return kept.Take();
  // May put another address in place of the service's for dialling; the Host header set in Prepare
  // keeps the service's own.
  auto [host, port] = u_.reach ? u_.reach(hop->ip, hop->port) : std::pair<std::string, int>{hop->ip, hop->port};
  gateway::Forward f{
      .host = std::move(host),
      .port = port,
      .out = std::move(hop->out),
      .cors = c.cors,
      .failed = nullptr,
  };
  // Moved in rather than copied: neither the call nor the hop is read again.
  f.failed = [this, app = std::move(c.app), service = std::move(hop->service), method = f.out.method,
              target = f.out.target, cors = std::move(c.cors),
              words = std::move(hop->down_words)](const base::Err& err) {
    // Rebuilt with just the two fields GatewayErr reads. The function may run after the call is
    // gone, which is why it owns everything it uses except the gateway.
    http::Request out;
    out.method = method;
    out.target = target;
    u_.log.Logf("qvd: {} of {}: {}", runtime::ServiceLabel(service), app, GatewayErr(err, out));
    return GwMade(cors, 502, words);
  };
  return f;
}

void Gateway::Preflight(Call& c) {
  http::Headers h;
  h.Set("Access-Control-Allow-Origin", "*");
  h.Set("Access-Control-Allow-Methods", "GET,HEAD,PUT,PATCH,POST,DELETE,OPTIONS");
  // The caller's list is echoed when it has at most 1024 characters and reads as header names
  // separated by commas. An empty list doesn't match the pattern and so gets the fixed one.
  std::string asked = base::TrimSpace(c.r.headers.Get("Access-Control-Request-Headers"));
  bool echo = asked.size() <= 1024 && RE2::FullMatch(asked, HeaderList());
  h.Set("Access-Control-Allow-Headers", echo ? asked : std::string(kPreflightHeaders));
  h.Set("Access-Control-Max-Age", "3600");
  h.Set("Content-Length", "0");
  (void)c.x.WriteHeader(200, h);
}

bool Gateway::CheckKey(Call& c) {
  // If the keys can't be had, a null pointer goes on and backend::CheckKey decides what the caller
  // is told.
  auto keys = u_.keys(c.app);
  auto kc = backend::CheckKey(c.apikey, c.r.headers.Get("Authorization"), keys ? keys->get() : nullptr, u_.now());
  if (!kc.ok) {
    GwAnswer(c.x, c.cors, 401, kc.message, kc.hint);
    return false;
  }
  // Set only on this path, so jwt and role stay empty for a call let in as open.
  c.jwt = std::move(kc.jwt);
  c.role = std::move(kc.role);
  return true;
}

void Gateway::ServeParts(Call& c) {
  // Declared here rather than in Prepare so that they last until Forward is done. They end in
  // reverse order: settle, then write_mark, and hold last.
  AtEnd hold, write_mark, settle;
  if (auto hop = Prepare(c, hold, write_mark, settle)) Forward(c, *hop);
}

// An empty result means the caller has been answered. The order matters: the key is checked before
// anything is held, looked up or cached for the call.
std::optional<Gateway::Hop> Gateway::Prepare(Call& c, AtEnd& hold, AtEnd& write_mark, AtEnd& settle) {
  const http::Request& r = c.r;
  const bool storage = c.part == "/storage/v1/";
  const std::string authorization = r.headers.Get("Authorization");
  const bool keyed = !c.apikey.empty() || backend::BearerOf(authorization).starts_with(backend::kKeyPrefix);
  // A sign-in path on the open list skips the key check even when a key is sent. For storage, a
  // key in apikey or as a bearer token turns the open path off, so a wrong key is refused instead
  // of ignored.
  c.open = (c.part == "/auth/v1/" && AuthOpen(r.path, c.path)) || (storage && !keyed && StorageOpen(r.path, c.path));
  if (!c.open && !CheckKey(c)) return std::nullopt;

  // The hold lasts until the write has been passed on. While none can be had, the caller is asked
  // to come back in 5 seconds.
  if (storage && u_.storage_writes && u_.storage_write_begin && u_.storage_writes(r)) {
    auto done = u_.storage_write_begin(c.app);
    if (!done) {
      http::Headers h = c.cors;
      h.Set("Retry-After", "5");
      GwAnswerWith(c.x, std::move(h), 503, kStorageMoving);
      return std::nullopt;
    }
    hold.Set(std::move(*done));
  }

  // Only the bare root, which describes the schema, needs the service role; "/rest/v1/items" goes
  // on. No open path is under /rest/v1/, so role has been set by CheckKey here.
  if (c.path == "/rest/v1/" && c.role != "service_role") {
    GwAnswer(c.x, c.cors, 401, "Access to the schema is forbidden",
             "Accessing the schema via the Data API is only allowed using a secret API key.");
    return std::nullopt;
  }

  const std::string service = storage ? "storage" : c.part == "/auth/v1/" ? "auth" : "rest";
  const Words words = WordsOf(service);
  // Three outcomes: no value means try again shortly, an empty string means the service isn't
  // running, anything else is its address.
  auto ip = u_.service(c.app, service);
  if (ip && storage && !ip->empty()) {
    // Storage counts as not running unless imgproxy has an address too.
    auto img = u_.service(c.app, "imgproxy");
    if (!img || img->empty()) ip = std::string();
  }
  if (!ip) {
    http::Headers h = c.cors;
    h.Set("Retry-After", "5");
    GwAnswerWith(c.x, std::move(h), 503, storage ? kStorageStarting : words.down);
    return std::nullopt;
  }
  if (ip->empty()) {
    if (storage) StorageDown(c, c.open);
    else GwAnswer(c.x, c.cors, 503, words.down);
    return std::nullopt;
  }

  if (storage) {
    if (c.open && GwCacheable(r)) {
      if (cache_->Serve(r, c.x, c.cors, c.app)) return std::nullopt;
      // The generation is read before the service is asked. Forward hands it to Keep along with
      // the answer, and keeps nothing when it is unset.
      if (auto g = cache_->Gen(c.app); g.quiet) c.cache_gen = g.gen;
    }
    // Marks a write in the cache from before the service sees it until the guard ends after
    // Forward.
    if (r.method != "GET" && r.method != "HEAD" && r.method != "OPTIONS") write_mark.Set(cache_->Write(c.app));
  }

  if (!storage && RefuseDeclared(c)) return std::nullopt;
  // "/rest/v1/items" with the query "select=id" becomes "/items?select=id". Storage gets no limit
  // here, since StorageBody below deals with its body.
  Hop hop = HopTo(c, service, *ip, GatewayRest(r.path, c.path, c.part) + (r.query.empty() ? "" : "?" + r.query),
                  storage ? std::nullopt : std::optional<int64_t>(kGatewayBodyLimit));
  hop.too_large = kTooLarge;
  if (storage && !StorageBody(c, settle, hop)) return std::nullopt;
  http::Headers& out = hop.out.headers;
  // ForwardHeaders dropped the caller's Host, so the service's own is set.
  out.Set("Host", HopHost(hop.ip, hop.port));
  // When GatewayAuth returns nothing, the caller's own Authorization stays as ForwardHeaders
  // copied it; for an open call it does in any case.
  if (!c.open)
    if (auto a = backend::GatewayAuth(c.apikey, authorization, c.jwt, u_.now(), tokens_.get()))
      out.Set("Authorization", std::move(*a));
  // ForwardHeaders drops X-Forwarded-For for every service; only sign-in gets it back. The others
  // get the prefix that was cut from their path, "/rest/v1" for "/rest/v1/".
  if (c.part == "/auth/v1/") {
    if (std::string xff = r.headers.Get("X-Forwarded-For"); !xff.empty()) out.Set("X-Forwarded-For", xff);
  } else {
    std::string_view prefix = c.part;
    if (prefix.ends_with('/')) prefix.remove_suffix(1);
    out.Set("X-Forwarded-Prefix", std::string(prefix));
  }
  if (storage) StorageHeaders(c, out);
  if (c.part == "/graphql/v1" && !out.Has("Content-Profile")) out.Set("Content-Profile", "graphql_public");
  hop.down_words = words.silent;
  if (storage) StorageHop(c, hop);
  return hop;
}

void Gateway::Forward(Call& c, Hop& hop) {
  auto [host, port] = u_.reach ? u_.reach(hop.ip, hop.port) : std::pair<std::string, int>{hop.ip, hop.port};
  struct State {
    http::Response head;
    bool head_sent = false;
    bool holding = false;  // the first bytes are read before the head goes on
    // Never set together with holding: on_head returns as soon as it chooses one. Both collect
    // their bytes in held.
    std::optional<uint64_t> whole;  // a small answer sent with its head once it is all here
    std::string held;
    std::unique_ptr<GwCache::Tee> tee;
  } st;
  auto head_lines = [&] {
    http::Headers h = c.cors;
    for (const auto& f : st.head.headers.All()) h.Add(f.name, f.value);
    // Set before the write is tried, so a failed write counts as sent too and the call is then
    // aborted rather than answered twice.
    st.head_sent = true;
    return h;
  };
  auto send_head = [&]() -> base::Status { return c.x.WriteHeader(st.head.status, head_lines()); };
  auto send_body = [&](std::string_view piece) -> base::Status {
    // The copy is taken before the piece goes, so that a whole answer is
    // kept before its caller can ask again; a caller gone halfway leaves
    // a copy that never becomes whole.
    if (st.tee) st.tee->Add(piece);
    return c.x.Write(piece);
  };
  auto send_whole = [&]() -> base::Status {
    // Cleared so that the check after the transfer doesn't take the answer for one that ended
    // early.
    st.whole.reset();
    if (st.tee) st.tee->Add(st.held);
    return c.x.WriteAnswer(st.head.status, head_lines(), std::exchange(st.held, {}));
  };
  // Ends the holding: the hook sees at most hold_limit bytes, though the last piece may have
  // brought more, then the head goes out, then everything collected.
  auto release = [&]() -> base::Status {
    st.holding = false;
    if (hop.held) hop.held(st.head, std::string_view(st.held).substr(0, hop.hold_limit));
    QV_TRY(send_head());
    std::string held = std::move(st.held);
    return held.empty() ? base::Ok() : send_body(held);
  };

  http::Client::Streams s;
  s.body = hop.body;
  s.body_size = hop.body_size;
  s.on_head = [&](const http::Response& h) -> base::Status {
    st.head = h;
    gateway::AnswerHeaders(st.head);
    // The caller didn't ask to switch and couldn't follow the new protocol, so this becomes a 502.
    if (st.head.status == 101 && !hop.upgrade) return base::New("gateway: the service switched protocols unasked");
    // The service's own Access-Control-Allow-Origin is the only one sent.
    if (st.head.headers.Has("Access-Control-Allow-Origin")) c.cors.Del("Access-Control-Allow-Origin");
    if (hop.answer) QV_TRY(hop.answer(st.head));
    // No head is sent here: Splice writes it to the socket itself.
    if (st.head.status == 101) return base::Ok();
    // Returns before the cache is asked, so a held answer is not kept there.
    if (hop.hold && hop.hold(st.head)) {
      st.holding = true;
      return base::Ok();
    }
    if (c.cache_gen) st.tee = cache_->Keep(c.r, st.head, c.app, *c.cache_gen);
    // A small answer of a known length goes out in one piece with its head:
    // it is here in a moment, and one trip to the caller is half the cost.
    const bool bodiless = c.r.method == "HEAD" || st.head.status < 200 || st.head.status == 204 ||
                          st.head.status == 304;
    auto length = http::ParseLength(st.head.headers.Get("Content-Length"));
    if (!bodiless && length && *length > 0 && *length <= gateway::kWholeAnswer) {
      // With a Content-Length of 12 and pieces of 5 and 7 bytes, nothing is sent at 5 and
      // everything at 12. A length of 0 goes to send_head, since no piece would come to trigger
      // the sending.
      st.whole = *length;
      return base::Ok();
    }
    return send_head();
  };
  s.on_body = [&](std::string_view piece) -> base::Status {
    if (st.whole) {
      st.held.append(piece);
      return st.held.size() >= *st.whole ? send_whole() : base::Ok();
    }
    if (!st.holding) return send_body(piece);
    st.held.append(piece);
    return st.held.size() >= hop.hold_limit ? release() : base::Ok();
  };
  std::optional<http::Hijacked> up;
  // Filled only when the service did switch; an ordinary answer to an upgrade request goes out
  // through on_body.
  if (hop.upgrade) s.on_upgrade = [&](http::Hijacked h) { up = std::move(h); };

  // Every callback above refers to locals of this method, so it counts on Do returning only when
  // the transfer is over.
  auto res = hop.body || hop.upgrade ? tr_->Do(c.r.ctx, host, port, hop.out, s)
                                      : up_->Do(c.r.ctx, host, port, hop.out, s);
  if (res && up) return Splice(c, std::move(*up), st.head);
  base::Status done = res ? base::Ok() : base::Status(res.error());
  // The answer ended before reaching hold_limit, so what was collected goes out now.
  if (done && st.holding) done = release();
  // Still set means fewer bytes came than the head declared. Nothing has been sent yet, so Fail
  // can give a proper 502 instead of a cut answer.
  if (done && st.whole) done = base::New("gateway: the service's answer ended early");
  if (!done) {
    // An answer already under way can only be cut off.
    if (st.head_sent) return c.x.Abort();
    return Fail(c, hop, done.error());
  }
  // Reached only after a full transfer, so a broken answer's copy is never marked whole.
  if (st.tee) st.tee->End();
}

// For errors before any head was sent. The caller's own limits are looked at first, then a caller
// who has left, and what remains is blamed on the service and logged.
void Gateway::Fail(Call& c, Hop& hop, const base::Err& err) {
  if (auto* full = base::As<StorageFull>(err)) {
    return GwAnswer(c.x, c.cors, 413, "The file is too large: this app has " + LeftText(full->left) + " of disk left.");
  }
  if (base::Is(err, ErrGatewayOverLimit)) {
    http::Headers h = c.cors;
    // Part of the body is still unread, so the connection can't carry another request.
    h.Set("Connection", "close");
    return GwAnswerWith(c.x, std::move(h), 413, hop.too_large);
  }
  // Nobody is left to read an explanation, so there is no text and no log line.
  if (c.r.ctx.Done() || base::Is(err, ErrGatewayCallerGone)) {
    http::Headers h = c.cors;
    h.Set("Content-Length", "0");
    (void)c.x.WriteHeader(502, h);
    return;
  }
  u_.log.Logf("qvd: {} of {}: {}", runtime::ServiceLabel(hop.service), c.app, GatewayErr(err, hop.out));
  GwAnswer(c.x, c.cors, 502, hop.down_words);
}

// Takes over both sockets and closes them on every path; if the caller's can't be had, only the
// service's is there to close.
void Gateway::Splice(Call& c, http::Hijacked service, const http::Response& head) {
  auto caller = c.x.Hijack();
  if (!caller) {
    ::close(service.fd);
    return;
  }
  std::string line = "HTTP/1.1 101 Switching Protocols\r\n";
  for (const auto& f : c.cors.All()) line += f.name + ": " + f.value + "\r\n";
  for (const auto& f : head.headers.All()) line += f.name + ": " + f.value + "\r\n";
  line += "\r\n";
  const int a = caller->fd, b = service.fd;
  {
    std::lock_guard lk(splice_mu_);
    // Registered before the first byte is sent, so Close can end a stream that is blocked in
    // sending as well.
    splices_.insert(a);
    splices_.insert(b);
    if (closing_) {
      ::shutdown(a, SHUT_RDWR);
      ::shutdown(b, SHUT_RDWR);
    }
  }
  // Either side may have sent bytes right behind its head that were already read into a buffer.
  // They have to go ahead of the splice, or the stream would lose its beginning; the caller gets
  // the 101 head before the service's bytes.
  if (base::SendAll(a, line) && base::SendAll(a, service.buffered) && base::SendAll(b, caller->buffered))
    base::Splice(a, b);
  {
    // Taken out before the sockets are closed: a closed number can be given to a new connection,
    // which Close would then shut down by mistake.
    std::lock_guard lk(splice_mu_);
    splices_.erase(a);
    splices_.erase(b);
  }
  ::close(a);
  ::close(b);
}

}  // namespace qv::daemon
