/*
 * Serves the dashboard on a loopback port: the embedded files, a sign-in endpoint and a gate in
 * front of the API handler. Mint issues a short-lived ticket, a browser posts it to /ui/session,
 * and Redeem swaps it once for a session token that the tab then sends as a bearer token on /v1/
 * requests. Tickets and sessions live only in memory, in maps keyed by the SHA-256 of their text
 * and guarded by mu_; the plain text is handed out and not kept. ServeHTTP is the entry for each
 * request and wraps the reply so that the security headers go out with it.
 */
#include "cmd/qvd/daemon/online/ui_server.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/base64.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/json_value.h"
#include "base/random.h"
#include "base/text.h"
#include "core/api/server.h"
#include "core/api/route_list.h"

namespace qv::daemon {
namespace {

// A status with nothing after it.
void Bare(http::Exchange& w, int status, http::Headers h = {}) {
  // A 204 or 304 has no body by definition; for other statuses the explicit zero tells the client
  // that the reply is complete.
  if (status != 204 && status != 304) h.Set("Content-Length", "0");
  (void)w.WriteHeader(status, h);
}

void Body(http::Exchange& w, int status, std::string_view type, std::string_view body, http::Headers h = {}) {
  h.Set("Content-Type", std::string(type));
  h.Set("Content-Length", std::to_string(body.size()));
  if (w.WriteHeader(status, h) && !body.empty()) (void)w.Write(body);
}

// Moves the session token from the redemption page into the tab's session
// storage, then leaves for "/" so that the token is in neither the address
// bar nor the history.
constexpr std::string_view kSessionScript = R"((function () {
  var m = document.querySelector('meta[name="quorvane-session"]');
  if (!m) return;
  var t = m.getAttribute("content") || "";
  m.parentNode.removeChild(m);
  try { window.sessionStorage.setItem("quorvane-session", t); } catch (e) {}
  window.location.replace("/");
})();
)";

// The path made absolute and cleaned of dot segments and doubled slashes,
// without its leading "/". ".." never climbs above the root.
std::string CleanPath(std::string_view p) {
  // The segments work as a stack of views into p: "/a//b/../c" pushes a and b, drops b at "..",
  // pushes c and gives "a/c". "/" gives "".
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The test is <= so that a trailing slash still yields its last, empty segment, which is then
  // skipped; i ends at p.size() + 1.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : parts) {
    if (!out.empty()) out += '/';
    out += seg;
  }
  return out;
}

// The media type of a file by its extension; "" for one not in the table.
std::string_view TypeOf(std::string_view name) {
  size_t slash = name.rfind('/');
  // Only the last segment is searched for a dot, so "v1.2/readme" has no extension. "app.min.JS"
  // gives ".js".
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext = base::Lower(last.substr(dot));
  static const std::map<std::string, std::string_view, std::less<>> kTypes = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "" : it->second;
}

// A urlencoded form as field names and their values; none when it does not
// parse.
std::optional<std::map<std::string, std::vector<std::string>>> ParseForm(std::string_view body) {
  std::map<std::string, std::vector<std::string>> form;
  size_t i = 0;
  while (i < body.size()) {
    size_t j = body.find('&', i);
    if (j == std::string_view::npos) j = body.size();
    std::string_view pair = body.substr(i, j - i);
    // Moved on before the checks below, so that continue on an empty pair, as in "a=1&&b=2",
    // cannot loop forever.
    i = j + 1;
    if (pair.empty()) continue;
    // One raw semicolon rejects the whole form, not just its pair.
    if (pair.find(';') != std::string_view::npos) return std::nullopt;
    size_t eq = pair.find('=');
    // Without "=", eq is npos: the whole pair becomes the key and the value is empty.
    auto key = base::PercentUnescape(pair.substr(0, eq), base::Plus::kSpace);
    auto value = base::PercentUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1), base::Plus::kSpace);
    if (!key || !value) return std::nullopt;
    // Repeated names keep all their values in order, which lets Redeem tell a repeated ticket from
    // a single one.
    form[*key].push_back(*value);
  }
  return form;
}

// A declared length decides alone; without one, only Transfer-Encoding announces a body.
bool NoBody(const http::Request& r) {
  if (r.content_length) return *r.content_length == 0;
  return !r.headers.Has("Transfer-Encoding");
}

}  // namespace

// ---- files -----------------------------------------------------------------------

std::optional<std::string_view> UIFiles::Find(std::string_view path) const {
  auto it = files.find(path);
  if (it == files.end()) return std::nullopt;
  return it->second;
}

// Relies on the map being sorted: the first key not below "assets/" is either inside that folder
// or proof that nothing is. The added slash keeps "assets" from matching "assets2/a.js".
bool UIFiles::IsFolder(std::string_view path) const {
  std::string prefix = std::string(path) + "/";
  auto it = files.lower_bound(prefix);
  return it != files.end() && it->first.starts_with(prefix);
}

// Built once, on the first call. The prefix is cut off, so "app/index.html" is found as
// "index.html". The stub tree is used whole when the app tree has no index.html; the two are never
// mixed.
const UIFiles& FS() {
  static const UIFiles tree = [] {
    UIFiles app, stub;
    for (size_t i = 0; i < kEmbeddedUICount; ++i) {
      std::string_view path = kEmbeddedUI[i].path;
      std::string_view bytes(reinterpret_cast<const char*>(kEmbeddedUI[i].data), kEmbeddedUI[i].size);
      if (path.starts_with("app/")) app.files.emplace(std::string(path.substr(4)), bytes);
      if (path.starts_with("stub/")) stub.files.emplace(std::string(path.substr(5)), bytes);
    }
    return app.Find("index.html") ? app : stub;
  }();
  return tree;
}

// ---- shared pieces ---------------------------------------------------------------

bool BodyTypeOK(const http::Request& r) { return BodyTypeOK(r, r.path); }

bool BodyTypeOK(const http::Request& r, std::string_view path) {
  // A request without a body needs no Content-Type, so a bare POST passes.
  if (NoBody(r)) return true;
  auto fwd = api::ForwardPath(path);
  // Declared outside the if because path becomes a view into it and is read until the end of the
  // function.
  std::string inner;
  if (fwd) {
    inner = fwd->second;
    path = inner;
  }
  std::string want = "application/json";
  if (api::Route{r.method, path} == api::route::Upload) want = "application/x-tar";
  if (r.method == "PUT" && (path.starts_with("/v1/uploads/parts/") || path.starts_with("/v1/machine-backups/")))
    want = "application/octet-stream";
  std::string got = MediaType(r.headers.Get("Content-Type"));
  // A body with a missing type is refused like one with the wrong type.
  return !got.empty() && got == want;
}

void SecurityHeaders(http::Headers& h) {
  // "default-src 'self'" also bars inline scripts, so the redemption page has to load its script
  // from /session.js instead of carrying it.
  h.Set("Content-Security-Policy",
        "default-src 'self'; img-src 'self' data:; object-src 'none'; form-action 'self'; base-uri 'none'; "
        "frame-ancestors 'none'");
  h.Set("Cross-Origin-Resource-Policy", "same-origin");
  h.Set("Cross-Origin-Opener-Policy", "same-origin");
  // With nosniff, browsers refuse scripts and stylesheets served with an unfitting type, so TypeOf
  // has to know the extensions that pages load.
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("X-Frame-Options", "DENY");
  h.Set("Referrer-Policy", "no-referrer");
}

base::Status HeaderedExchange::WriteHeader(int status, const http::Headers& h) {
  wrote_ = true;
  http::Headers all = extra_;
  // The route's own fields win over the ones added before it ran.
  for (const auto& f : h.All()) all.Del(f.name);
  // A separate pass from the deletion above: in one loop, the second of two fields with the same
  // name would delete the first.
  for (const auto& f : h.All()) all.Add(f.name, f.value);
  return w_.WriteHeader(status, all);
}

base::Status HeaderedExchange::Write(std::string_view data) {
  // A body sent before any header implies status 200, and the extra headers must still go out
  // ahead of it.
  if (!wrote_) QV_TRY(WriteHeader(200, {}));
  return w_.Write(data);
}

base::Status HeaderedExchange::SendFile(int fd, uint64_t offset, uint64_t length) {
  if (!wrote_) QV_TRY(WriteHeader(200, {}));
  return w_.SendFile(fd, offset, length);
}

// The digest is taken over the encoded text, not the raw bytes, because lookups hash the string
// exactly as the client sends it.
base::Result<UIToken> NewUIToken() {
  QV_ASSIGN(std::string raw, base::TryRandomBytes(32));
  UIToken t;
  t.text = base::Base64URL(raw);
  // A plain memset on a buffer that is not read again may be optimized away; OPENSSL_cleanse is
  // not.
  OPENSSL_cleanse(raw.data(), raw.size());
  t.digest = online::Sha256(t.text);
  return t;
}

base::Status WritePortFile(const std::string& path, int port) {
  return base::WriteFileAtomic(path, std::to_string(port) + "\n", 0644);
}

// ---- the server ------------------------------------------------------------------

UIServer::UIServer(UIOptions opts, int port) : opts_(std::move(opts)) {
  if (!opts_.now) opts_.now = [] { return std::chrono::system_clock::now(); };
  if (!opts_.files) opts_.files = &FS();
  port_ = port;
  host_ = "127.0.0.1:" + std::to_string(port);
  origin_ = "http://" + host_;
}

UIServer::~UIServer() { Close(); }

namespace {

// A TCP socket listening on 127.0.0.1 at a port the kernel picks, and the
// port: known before anything is served on it.
base::Result<std::pair<base::Fd, int>> ListenLoopback() {
  // Close-on-exec keeps programs started by the daemon from inheriting the listener.
  base::Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return base::SysErr("socket", errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(s.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
    return base::SysErr("listen tcp 127.0.0.1:0", errno);
  if (::listen(s.Get(), SOMAXCONN) != 0) return base::SysErr("listen", errno);
  socklen_t len = sizeof a;
  // Overwrites the zero port in a with the one the kernel chose, in network byte order.
  if (::getsockname(s.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return base::SysErr("getsockname", errno);
  return std::pair<base::Fd, int>(std::move(s), ntohs(a.sin_port));
}

}  // namespace

// The socket comes first because the constructor builds host_ and origin_ from its port. On any
// later error the unique_ptr destroys the server, whose destructor runs Close.
base::Result<std::unique_ptr<UIServer>> UIServer::Start(UIOptions opts) {
  auto listening = ListenLoopback();
  if (!listening) return base::Wrap(listening.error(), "dashboard");
  std::unique_ptr<UIServer> s(new UIServer(std::move(opts), listening->second));
  http::ServerOptions o;
  // The callbacks keep this raw pointer. It stays valid when the unique_ptr is moved to the
  // caller, since the object itself does not move.
  UIServer* self = s.get();
  o.stream_handler = [self](const http::Request& r, http::Exchange& w) { self->ServeHTTP(r, w); };
  o.max_body = -1;  // the API applies each route's own limit
  o.header_timeout = std::chrono::seconds(10);
  o.log = [self](const std::string& line) { self->opts_.log.Log(line); };
  auto started = http::Server::Start(std::move(o));
  if (!started) return base::Wrap(started.error(), "dashboard");
  // Stored before serving begins, so that a failure in the next step leaves it for Close to shut
  // down.
  s->http_ = std::move(*started);
  if (base::Status st = s->http_->ServeListener(listening->first.Release()); !st)
    return base::Wrap(st.error(), "dashboard");
  return s;
}

// May be called again, as the destructor does after an explicit call: each part is cleared once it
// has been dealt with.
void UIServer::Close() {
  if (!port_file_.empty()) {
    ::unlink(port_file_.c_str());
    port_file_.clear();
  }
  if (!http_) return;
  // The context is already cancelled when it is passed on, so it grants no grace period to
  // requests still running.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  (void)http_->Close(ctx);
  http_.reset();
}

// The caller must hold mu_. A redeemed ticket stays until it expires, so that Redeemed can still
// report it.
void UIServer::Sweep(Time now) {
  for (auto it = tickets_.begin(); it != tickets_.end();)
    it = it->second.expires < now ? tickets_.erase(it) : std::next(it);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    const Session& s = it->second;
    // A zero until means no fixed end. The bounds differ: a session with until 12:00 is gone at
    // 12:00 sharp, while a ticket expiring at 12:00 is still good at that instant.
    const bool ended = now - s.last > kSessionIdle || (s.until != Time{} && !(now < s.until));
    it = ended ? sessions_.erase(it) : std::next(it);
  }
}

// Drops the session unused for longest, not the one created first. The caller must hold mu_; an
// empty map is left alone.
void UIServer::EvictOldest() {
  auto oldest = std::min_element(sessions_.begin(), sessions_.end(),
                                 [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
  if (oldest != sessions_.end()) sessions_.erase(oldest);
}

base::Result<api::UITicket> UIServer::Mint(const api::Cred& cred) {
  QV_ASSIGN(UIToken t, NewUIToken());
  {
    std::lock_guard lk(mu_);
    Time now = opts_.now();
    Sweep(now);
    // Only the digest is stored; the text leaves in the return value and cannot be recovered here.
    tickets_[t.digest] = Ticket{cred, now + kTicketLife, false};
  }
  return api::UITicket{origin_ + "/", t.text};
}

// False for an unknown ticket, an unused one, and also a used one that has since been swept after
// expiry.
bool UIServer::Redeemed(const std::string& ticket) {
  std::lock_guard lk(mu_);
  auto it = tickets_.find(online::Sha256(ticket));
  return it != tickets_.end() && it->second.redeemed;
}

base::Result<std::string> UIServer::Store(Session s, std::string* id8) {
  QV_ASSIGN(UIToken t, NewUIToken());
  // Four digest bytes make eight hex digits, such as "01234567". Being cut from the digest, the
  // label can be logged without revealing the token.
  s.id8 = base::Hex(std::string_view(t.digest).substr(0, 4));
  if (id8) *id8 = s.id8;
  std::lock_guard lk(mu_);
  Time now = opts_.now();
  Sweep(now);
  // Set before the session is stored; a zero time would make it look idle at the next sweep and
  // first in line for eviction.
  s.last = now;
  while (sessions_.size() >= kMaxSessions) EvictOldest();
  sessions_[t.digest] = std::move(s);
  return t.text;
}

// Sets no until, so the session ends by idleness, eviction or ClearSessions.
base::Result<std::string> UIServer::AddRemoteSession(const api::Cred& cred, std::string* id8) {
  Session s;
  s.cred = cred;
  return Store(std::move(s), id8);
}

// The request id must not be empty: ServeAPI takes an empty one to mean a session without path
// limits.
base::Result<std::string> UIServer::AddSession(const api::Cred& cred, const std::string& oauth_request, Time until) {
  Session s;
  s.cred = cred;
  s.oauth = oauth_request;
  s.until = until;
  return Store(std::move(s), nullptr);
}

// Tickets are left in place, so one that is still unused can open a new session afterwards.
void UIServer::ClearSessions() {
  std::lock_guard lk(mu_);
  sessions_.clear();
}

size_t UIServer::SessionCount() {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

// Counts what passes through Fail: malformed forms and bad tickets, not refusals over method,
// origin, type or size.
int UIServer::Failures() {
  std::lock_guard lk(mu_);
  return failures_;
}

void UIServer::ServeHTTP(const http::Request& r, http::Exchange& real) {
  HeaderedExchange w(real);
  SecurityHeaders(w.extra());
  const std::string got_host = r.headers.Get("Host");
  if (got_host == host_) {
    const std::string& path = r.path;
    if (path == "/ui/session") {
      // Set before dispatch so that error replies carry it as well.
      w.extra().Set("Cache-Control", "no-store");
      return Redeem(r, w);
    }
    if (path == "/session.js") {
      w.extra().Set("Cache-Control", "no-store");
      if (r.method != "GET" && r.method != "HEAD") return Bare(w, 405);
      http::Headers h;
      h.Set("Content-Type", "text/javascript; charset=utf-8");
      h.Set("Content-Length", std::to_string(kSessionScript.size()));
      if (w.WriteHeader(200, h) && r.method == "GET") (void)w.Write(kSessionScript);
      return;
    }
    if (path.starts_with("/v1/")) {
      w.extra().Set("Cache-Control", "no-store");
      return ServeAPI(r, w);
    }
    return ServeFile(r, w);
  }
  if ((r.method == "GET" || r.method == "HEAD") && got_host == "localhost:" + std::to_string(port_)) {
    http::Headers h;
    h.Set("Location", origin_ + r.target);
    return Bare(w, 308, h);
  }
  Bare(w, 421);
}

void UIServer::ServeAPI(const http::Request& r, http::Exchange& w) {
  if (r.method != "GET" && r.method != "HEAD") {
    // Browsers send Origin with cross-site writes, so a write from another site's page stops here.
    // Remote mode skips this check and relies on the bearer token.
    if (!opts_.remote && r.headers.Get("Origin") != origin_) return Bare(w, 403);
    if (!BodyTypeOK(r)) return Bare(w, 415);
  }
  const std::string auth = r.headers.Get("Authorization");
  // "Bearer " is 7 characters long, so a size of 7 means that no token follows.
  if (!auth.starts_with("Bearer ") || auth.size() == 7) return Bare(w, 401);
  Session s;
  {
    std::lock_guard lk(mu_);
    Time now = opts_.now();
    Sweep(now);
    auto it = sessions_.find(online::Sha256(std::string_view(auth).substr(7)));
    if (it == sessions_.end()) return Bare(w, 401);
    // Each accepted request restarts the idle period, even one that is refused further down.
    it->second.last = now;
    // Copied so that the lock is not held while the API runs; another request may erase the entry
    // meanwhile.
    s = it->second;
  }
  if (!s.oauth.empty()) {
    // A connect-page session reads and answers its own request only.
    const std::string base = "/v1/oauth/requests/" + s.oauth;
    // Whole paths are compared, not prefixes, so a session for request "ab" cannot reach "abc".
    if (r.path != base && r.path != base + "/approve" && r.path != base + "/refuse") return Bare(w, 403);
  }
  std::string label = std::string(opts_.remote ? api::kSessionRemote : api::kSessionUI) + s.id8;
  base::Context ctx = api::WithPeer(r.ctx, s.cred, std::move(label));
  http::Request in = r;
  // The API handler gets the identity through ctx; the session token and cookies stay behind. The
  // copy is needed because r is const.
  in.headers.Del("Authorization");
  in.headers.Del("Cookie");
  if (!opts_.api) return Bare(w, 404);
  opts_.api(in, ctx, w);
}

// Takes mu_ itself, so it must be called with the lock released. The count is copied out to keep
// logging outside the lock.
void UIServer::Fail(http::Exchange& w, std::string_view reason) {
  int n;
  {
    std::lock_guard lk(mu_);
    n = ++failures_;
  }
  opts_.log.Logf("qvd: dashboard: refused a sign-in ({}; {} so far)", reason, n);
  Bare(w, 403);
}

void UIServer::Redeem(const http::Request& r, http::Exchange& w) {
  if (r.method != "POST") return Bare(w, 405);
  const std::string origin = r.headers.Get("Origin");
  // Browsers send "null" from pages with an opaque origin, such as a local file that posts the
  // form. The ticket is what proves the right to sign in.
  if (origin != "null" && origin != origin_) return Bare(w, 403);
  if (MediaType(r.headers.Get("Content-Type")) != "application/x-www-form-urlencoded") return Bare(w, 415);
  std::string body;
  char buf[kMaxTicketBody + 1];
  // Reads until the end or just past the limit, so memory stays bounded whatever length was
  // declared. With a limit of 10, a 10-byte body passes and an 11th byte leads to 413.
  while (body.size() <= kMaxTicketBody) {
    auto n = w.Read(buf, sizeof buf);
    if (!n) return Bare(w, 413);
    if (*n == 0) break;
    body.append(buf, *n);
  }
  if (body.size() > kMaxTicketBody) return Bare(w, 413);
  auto form = ParseForm(body);
  // Exactly one field with one value: "ticket=a&ticket=b" and "ticket=a&x=1" both count as
  // malformed.
  if (!form || form->size() != 1 || !form->count("ticket") || form->at("ticket").size() != 1)
    return Fail(w, "malformed form");
  const std::string& ticket = form->at("ticket").front();
  api::Cred cred;
  UIToken t;
  std::string id8;
  {
    // A unique_lock, because the failure paths must release it early; Fail locks mu_ again.
    std::unique_lock lk(mu_);
    Time now = opts_.now();
    Sweep(now);
    auto it = tickets_.find(online::Sha256(ticket));
    if (it == tickets_.end() || it->second.redeemed || it->second.expires < now) {
      lk.unlock();
      return Fail(w, "unknown, used or expired ticket");
    }
    // Marked under the same lock as the lookup, so of two simultaneous posts only one wins. A 500
    // below still uses up the ticket.
    it->second.redeemed = true;
    cred = it->second.cred;
    auto made = NewUIToken();
    if (!made) {
      lk.unlock();
      return Bare(w, 500);
    }
    t = std::move(*made);
    // One eviction is enough, since every insertion first makes room and the map never exceeds
    // kMaxSessions.
    if (sessions_.size() >= kMaxSessions) EvictOldest();
    id8 = base::Hex(std::string_view(t.digest).substr(0, 4));
    sessions_[t.digest] = Session{id8, cred, now, "", Time{}};
  }
  opts_.log.Logf("qvd: dashboard: ui session {}, uid {}", id8, cred.uid);
  if (opts_.audit) opts_.audit(id8, cred);
  // Only a caller on the dashboard's own origin can get the token as JSON; a "null" origin gets
  // the page whatever it accepts.
  if (origin == origin_ && r.headers.Get("Accept").find("application/json") != std::string::npos) {
    base::json::Value v = {{"session", t.text}};
    return Body(w, 200, "application/json", base::json::Marshal(v));
  }
  // The meta name must match the one kSessionScript looks for, and the tag must precede the
  // script, which runs as soon as it is parsed.
  std::string page =
      "<!doctype html>\n<html><head><meta charset=\"utf-8\">"
      "<meta name=\"quorvane-session\" content=\"" +
      base::HTMLEscape(t.text) +
      "\"><meta name=\"referrer\" content=\"no-referrer\">"
      "<script src=\"/session.js\"></script></head><body></body></html>\n";
  Body(w, 200, "text/html; charset=utf-8", page);
}

void UIServer::ServeFile(const http::Request& r, http::Exchange& w) {
  if (r.method != "GET" && r.method != "HEAD") return Bare(w, 405);
  std::string name = CleanPath("/" + r.path);
  http::Headers h;
  if (name.empty()) {
    // Applies to "/" only; "/index.html" asked for by name goes out without this header.
    h.Set("Cache-Control", "no-store");
    name = "index.html";
  }
  auto got = opts_.files->Find(name);
  // With "assets/a.js" in the tree, "/assets" answers 500, while a name that matches nothing
  // answers 404.
  if (!got) return Bare(w, opts_.files->IsFolder(name) ? 500 : 404);
  if (auto type = TypeOf(name); !type.empty()) h.Set("Content-Type", std::string(type));
  h.Set("Content-Length", std::to_string(got->size()));
  if (!w.WriteHeader(200, h)) return;
  // HEAD gets the same headers as GET, including the real length, but no bytes.
  if (r.method != "HEAD" && !got->empty()) (void)w.Write(*got);
}

}  // namespace qv::daemon
