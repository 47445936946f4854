/*
 * Takes HTTP requests on a loopback port, decides which may reach the API and filters what goes
 * back. Serve compares the Host header with the address held by RemoteGuard, then splits calls by
 * path and by the kind of credential. A token call passes TokenCheck, then the scope, reach and
 * body checks of ServeToken, runs in the API behind a Filtered writer and ends in an audit line.
 * RemoteGuard keeps the state that requests share, the failed tries per visitor and the host
 * names, under one mutex. Until SetHost has given it an address, each request is answered 503.
 */
#include "cmd/qvd/daemon/online.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <thread>

#include "base/http/http.h"
#include "base/http/server.h"
#include "base/json.h"
#include "base/json_value.h"
#include "base/text.h"
#include "cmd/qvd/daemon/app_limits.h"
#include "cmd/qvd/daemon/app_net.h"
#include "cmd/qvd/daemon/backend.h"
#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/dbconnect.h"
#include "cmd/qvd/daemon/serving.h"
#include "core/api/grants.h"
#include "core/api/identity.h"
#include "core/api/master.h"
#include "core/api/records.h"
#include "core/api/routes.h"
#include "core/api/server.h"
#include "qvd/front/front.h"
#include "qvd/tokens/tokens.h"

namespace qv::daemon {
namespace {

using Json = base::json::Value;

// The scope each route needs of a token; a route missing here is not
// open to Server tokens.
struct TokenRoute {
  api::Route route;
  std::string_view scope;
};
constexpr TokenRoute kTokenRoutes[] = {
    {{"GET", "/v1/projects"}, "read"},
    {{"GET", "/v1/projects/{id}"}, "read"},
    {{"GET", "/v1/projects/{id}/password"}, "read"},
    {{"POST", "/v1/uploads"}, "deploy"},
    {{"DELETE", "/v1/uploads/{id}"}, "deploy"},
    {{"POST", "/v1/uploads/parts"}, "deploy"},
    {{"PUT", "/v1/uploads/parts/{id}/{n}"}, "deploy"},
    {{"GET", "/v1/uploads/parts/{id}"}, "deploy"},
    {{"POST", "/v1/uploads/parts/{id}/done"}, "deploy"},
    {{"DELETE", "/v1/uploads/parts/{id}"}, "deploy"},
    {{"POST", "/v1/projects"}, "deploy"},
    {{"POST", "/v1/projects/{id}/publish"}, "deploy"},
    {{"POST", "/v1/projects/{id}/undo"}, "deploy"},
    {{"GET", "/v1/projects/{id}/releases"}, "read"},
    {{"GET", "/v1/projects/{id}/logs"}, "deploy"},
    {{"GET", "/v1/projects/{id}/jobs"}, "read"},
    {{"GET", "/v1/projects/{id}/visitors"}, "deploy"},
    {{"GET", "/v1/projects/{id}/blocked"}, "deploy"},
    {{"GET", "/v1/jobs/{id}"}, "read"},
    {{"POST", "/v1/jobs/{id}/cancel"}, "deploy"},
    {{"GET", "/v1/events"}, "read"},
    {{"POST", "/v1/projects/{id}/offline"}, "deploy"},
    {{"POST", "/v1/projects/{id}/online"}, "admin"},
    {{"DELETE", "/v1/projects/{id}"}, "deploy"},
    {{"GET", "/v1/projects/{id}/keys"}, "read"},
    {{"PUT", "/v1/projects/{id}/keys/{name}"}, "deploy"},
    {{"DELETE", "/v1/projects/{id}/keys/{name}"}, "deploy"},
    {{"PUT", "/v1/projects/{id}/database"}, "deploy"},
    {{"POST", "/v1/projects/{id}/sql"}, "deploy"},
    {{"GET", "/v1/projects/{id}/git-token"}, "read"},
    {{"PUT", "/v1/projects/{id}/git-token"}, "deploy"},
    {{"DELETE", "/v1/projects/{id}/git-token"}, "deploy"},
    {{"GET", "/v1/places"}, "read"},
    {{"GET", "/v1/projects/{id}/protection"}, "read"},
    {{"PUT", "/v1/projects/{id}/protection"}, "deploy"},
    {{"GET", "/v1/projects/{id}/backups"}, "read"},
    {{"POST", "/v1/projects/{id}/backups"}, "deploy"},
    {{"POST", "/v1/projects/{id}/backups/check"}, "deploy"},
    {{"POST", "/v1/projects/{id}/restore"}, "deploy"},
    {{"GET", "/v1/machines"}, "read"},
    {{"GET", "/v1/health"}, "read"},
    {{"GET", "/v1/projects/{id}/health"}, "read"},
    {{"GET", "/v1/approvals"}, "read"},
    {{"GET", "/v1/approvals/{id}"}, "read"},
    {{"GET", "/v1/activity"}, "read"},
    {{"GET", "/v1/projects/{id}/backend/keys"}, "read"},
};

// Changing an app's git token needs admin of every token that is not
// limited to apps.
constexpr api::Route kAppGitAdmin[] = {{"PUT", "/v1/projects/{id}/git-token"},
                                       {"DELETE", "/v1/projects/{id}/git-token"}};
// Routes only the owner may call.
constexpr api::Route kAdminRoutes[] = {{"PUT", "/v1/projects/{id}/priority"},
                                       {"PUT", "/v1/projects/{id}/make-room"},
                                       {"DELETE", "/v1/projects/{id}/make-room"}};

constexpr std::string_view kComputerOnly = R"({"id":"","sentence":"This can only be done on the computer itself."})";
constexpr std::string_view kStarting =
    R"({"id":"","sentence":"This server is starting its online address. Try again in a minute."})";
constexpr size_t kPeekBytes = 65536;

template <class T, size_t N>
bool Holds(const T (&table)[N], const api::Route& r) {
  return std::any_of(std::begin(table), std::end(table), [&](const T& x) { return x == r; });
}

// No value means the route is not in the table. ServeToken then asks ReachScopeOf for tokens
// limited to apps, and refuses the other kinds except master tokens, which have a rule of their
// own.
std::optional<std::string_view> ScopeOf(const api::Route& r) {
  for (const auto& t : kTokenRoutes)
    if (t.route == r) return t.scope;
  return std::nullopt;
}

using online::Answer;
using online::VisitorIP;
using online::WriteErr;

// Drops the parameters and the case: "Application/JSON; charset=utf-8" becomes "application/json".
// Without a semicolon find gives npos, and substr then keeps the whole text.
std::string MediaType(std::string_view ct) {
  size_t semi = ct.find(';');
  return base::Lower(base::TrimSpace(ct.substr(0, semi)));
}

// A Content-Length settles it when there is one. Without it, only a Transfer-Encoding header says
// that a body follows.
bool NoBody(const http::Request& r) {
  if (r.content_length) return *r.content_length == 0;
  return !r.headers.Has("Transfer-Encoding");
}

// Whether the body has the type the dashboard takes for that call.
bool BodyTypeOK(const http::Request& r) {
  if (NoBody(r)) return true;
  std::string want = "application/json";
  if (r.method == "POST" && r.path == "/v1/uploads") want = "application/x-tar";
  if (r.method == "PUT" && (r.path.starts_with("/v1/uploads/parts/") || r.path.starts_with("/v1/machine-backups/")))
    want = "application/octet-stream";
  // A body sent without a Content-Type is refused, since an empty type never matches.
  std::string got = MediaType(r.headers.Get("Content-Type"));
  return !got.empty() && got == want;
}

// Removes what remote callers never see: this computer's paths and the
// loopback addresses of previews.
void Scrub(Json& v) {
  // The two fields go before the children are visited, so nothing below them is walked. Objects
  // and arrays are followed to any depth, and other values are left alone.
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
class Filtered final : public http::Exchange {
 public:
  // With a null real, reads end at once after the unread bytes, and Flush sends nothing. AppPeek
  // uses it that way and takes the answer from status() and body().
  Filtered(http::Exchange* real, std::string unread) : real_(real), unread_(std::move(unread)) {}

  // Cuts a 200 answer down to what belongs to apps, by the route pattern
  // path; an answer that can't be cut is never passed on.
  void LimitTo(std::vector<std::string> apps, std::string path) {
    apps_ = std::move(apps);
    app_path_ = std::move(path);
  }

  base::Result<size_t> Read(char* buf, size_t n) override {
    // The peeked bytes have already left the connection, so they are replayed first, in as many
    // reads as the caller's buffer needs. Only then does reading go on from the real body.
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
    // A body write without a header fixes the status at 200, so a header that comes after it is
    // refused here too.
    if (status_ != 0) return base::New("online: the answer's header was written already");
    status_ = status;
    headers_ = h;
    return base::Ok();
  }
  base::Status Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_.append(data);
    return base::Ok();
  }
  base::Result<http::Hijacked> Hijack() override {
    // A connection taken over would carry bytes past the filter. ServeToken therefore hands
    // WebSocket calls the real exchange instead of this one.
    return base::New("online: a filtered answer can't take the connection over");
  }

  int status() const { return status_ == 0 ? 200 : status_; }
  const std::string& body() const { return body_; }

  // Sends the held answer and returns the status really sent, which may differ from the API's and
  // goes into the audit line. The extra headers replace the API's fields of the same name. With
  // no_actions set, events of type frontdoor_action are left out.
  int Flush(const http::Headers& extra, bool no_actions) {
    int status = this->status();
    http::Headers h = headers_;
    for (const auto& f : extra.All()) h.Set(f.name, f.value);
    // Only 200 answers are cut down to the token's apps. Other statuses keep their content, though
    // JSON among them is still scrubbed.
    const bool limit = !app_path_.empty() && status == 200;
    std::string held = std::move(body_);
    body_.clear();
    // The status starts as a failure and returns to 200 only after AppFilter has run. If a limited
    // answer is not JSON or can't be parsed, the caller gets a 500 with an empty body.
    if (limit) status = 500;
    std::optional<Json> v;
    if (MediaType(h.Get("Content-Type")) == "application/json")
      if (auto parsed = base::json::ParseLenient(held); parsed) v = std::move(*parsed);
    if (v) {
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
    // The body is sent in one piece and its size may have changed, so the API's framing headers no
    // longer fit. The length is set anew from the filtered body; 204 and 304 carry none.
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
};

// Reads at most kPeekBytes of the body; the bytes and whether that was all.
std::pair<std::string, bool> Peek(http::Exchange& w) {
  std::string got;
  char buf[8192];
  // The test allows equality so that a body of exactly 65536 bytes gets one more read, the one
  // that finds its end. That last read can add up to 8192 bytes, so the text can reach 73728. A
  // longer body or a failed read gives false, and what was read is still returned.
  while (got.size() <= kPeekBytes) {
    auto n = w.Read(buf, sizeof buf);
    if (!n) return {got, false};
    if (*n == 0) return {got, true};
    got.append(buf, *n);
  }
  return {got, false};
}

// Only the field that decides whether a new app comes from a folder is decoded; the API reads the
// full body itself later.
struct AddBody {
  std::string path;
};
void DecodeFields(base::json::Decoder& d, AddBody& b) { d.Field("path", b.path); }

}  // namespace

namespace online {

void WriteErr(http::Exchange& w, int status, std::string_view id) { WriteErr(w, status, id, http::Headers{}); }

// One whole answer: status, the extra header fields, then the body.
void Answer(http::Exchange& w, int status, http::Headers h, std::string_view body,
            std::string_view type) {
  if (!body.empty()) h.Set("Content-Type", std::string(type));
  if (status != 204 && status != 304) h.Set("Content-Length", std::to_string(body.size()));
  // Once the header could not be written there is nobody to send a body to, so the answer ends
  // here.
  if (!w.WriteHeader(status, h)) return;
  if (!body.empty()) (void)w.Write(body);
}

void WriteErr(http::Exchange& w, int status, std::string_view id, http::Headers h,
              const std::map<std::string, std::string>& fill) {
  Answer(w, status, std::move(h), base::json::Marshal(api::Server::Catalog(id, fill)) + "\n");
}

std::string VisitorIP(const http::Request& r) {
  std::string fwd = base::TrimSpace(r.headers.Get("X-Forwarded-For"));
  // A single forwarded value is taken as it stands. A list with commas is not used, and the
  // address of the connection itself counts instead.
  if (!fwd.empty() && fwd.find(',') == std::string::npos) return fwd;
  const std::string& a = r.peer.address;
  // The port follows the last colon, and an IPv6 address has colons of its own, so the search runs
  // from the end. The brackets around such an address are removed below, to give the bare form
  // that VisitorKey can parse.
  size_t colon = a.rfind(':');
  if (colon == std::string::npos) return "";
  std::string host = a.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

}  // namespace online

// ---- the guard ------------------------------------------------------------------

std::string RemoteGuard::VisitorKey(const std::string& ip) {
  // Tries are counted per network for IPv6, because one visitor can usually change address freely
  // within a /64. Text that is not IPv6, plain IPv4 included, is its own key.
  in6_addr a6{};
  if (::inet_pton(AF_INET6, ip.c_str(), &a6) != 1) return ip;
  char text[INET6_ADDRSTRLEN];
  // An IPv4 address written in IPv6 form is turned back into IPv4, from the last 4 of its 16
  // bytes. Both spellings then share one count, and such visitors don't all fall into the same
  // /64.
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    in_addr a4{};
    std::memcpy(&a4, a6.s6_addr + 12, 4);
    if (::inet_ntop(AF_INET, &a4, text, sizeof text) == nullptr) return ip;
    return text;
  }
  // Keeps the first 8 bytes, which are the 64 bits of the network, and clears the other 8.
  std::memset(a6.s6_addr + 8, 0, 8);
  if (::inet_ntop(AF_INET6, &a6, text, sizeof text) == nullptr) return ip;
  return std::string(text) + "/64";
}

// The window runs from the first failure and later ones do not extend it. An entry past its window
// is dropped here, so the visitor starts again from nothing.
bool RemoteGuard::Locked(const std::string& visitor, Time now) {
  const std::string ip = VisitorKey(visitor);
  std::lock_guard lk(mu_);
  auto it = tries_.find(ip);
  if (it == tries_.end()) return false;
  if (now - it->second.first > kWindow) {
    tries_.erase(it);
    return false;
  }
  return it->second.n >= kLockAt;
}

// Counts one failure. A new visitor, or one whose window has passed, starts at 0 with the window
// opening now, and the increment at the end makes that 1.
void RemoteGuard::Fail(const std::string& visitor, Time now) {
  const std::string ip = VisitorKey(visitor);
  std::lock_guard lk(mu_);
  auto it = tries_.find(ip);
  if (it == tries_.end() || now - it->second.first > kWindow) {
    // Room is needed only for a key that is not in the map yet; renewing an old entry does not
    // make the map grow.
    if (it == tries_.end() && tries_.size() >= kMaxVisitors) Evict(now);
    tries_[ip] = Attempts{0, now};
  }
  ++tries_[ip].n;
}

// Called with mu_ held, so it must not lock. Entries past their window go first. If the map is
// still full, the one with the oldest first failure goes too, even if that visitor is locked at
// the time, which keeps the map within kMaxVisitors.
void RemoteGuard::Evict(Time now) {
  for (auto it = tries_.begin(); it != tries_.end();) {
    it = now - it->second.first > kWindow ? tries_.erase(it) : std::next(it);
  }
  if (tries_.size() >= kMaxVisitors) {
    auto oldest = std::min_element(tries_.begin(), tries_.end(),
                                   [](const auto& a, const auto& b) { return a.second.first < b.second.first; });
    tries_.erase(oldest);
  }
}

void RemoteGuard::SetHost(std::string_view address) {
  // Removes the 8 characters of the scheme. What is left must be the bare host, with its port if
  // it has one, because Serve compares it whole with the Host header.
  if (address.starts_with("https://")) address.remove_prefix(8);
  std::lock_guard lk(mu_);
  host_ = std::string(address);
}

std::string RemoteGuard::Host() {
  std::lock_guard lk(mu_);
  return host_;
}

void RemoteGuard::SetMCPHost(std::string_view address) {
  if (address.starts_with("https://")) address.remove_prefix(8);
  std::lock_guard lk(mu_);
  mcp_host_ = std::string(address);
}

void RemoteGuard::SetDomain(std::string_view domain, bool live) {
  std::lock_guard lk(mu_);
  domain_ = base::Lower(domain);
  domain_live_ = live;
}

// Copies the three names under one lock, so they belong to the same moment. Separate getters could
// mix values from before and after a change.
RemoteGuard::Hosts RemoteGuard::AllHosts() {
  std::lock_guard lk(mu_);
  return Hosts{host_, mcp_host_, domain_};
}

void RemoteGuard::SetWhy(std::optional<Why> why) {
  std::lock_guard lk(mu_);
  why_ = std::move(why);
}

std::optional<RemoteGuard::Why> RemoteGuard::GetWhy() {
  std::lock_guard lk(mu_);
  return why_;
}

// ---- the server -----------------------------------------------------------------

struct OnlineServer::Checked {
  // True once the token is known, even if it is then refused for its expiry or its origin.
  // ServeToken audits those refusals too, since it can name the token.
  bool accepted = false;
  // 0 means the request may go on. Any other value is the status of an answer that TokenCheck has
  // already written, so the caller must not write another.
  int status = 0;
  tokens::Grant grant;
  http::Headers headers;  // to add to the answer
};

OnlineServer::OnlineServer(OnlineOptions opts) : opts_(std::move(opts)) {
  if (!opts_.now) opts_.now = [] { return std::chrono::system_clock::now(); };
}

OnlineServer::~OnlineServer() { Close(); }

base::Result<std::unique_ptr<OnlineServer>> OnlineServer::Start(OnlineOptions opts) {
  std::unique_ptr<OnlineServer> s(new OnlineServer(std::move(opts)));
  http::ServerOptions o;
  // The handlers keep this plain pointer. The object lives on the heap, so it stays valid when the
  // unique_ptr is moved out to the caller, and the destructor closes the HTTP server before the
  // object goes.
  OnlineServer* self = s.get();
  o.stream_handler = [self](const http::Request& r, http::Exchange& w) { self->Serve(r, w); };
  o.max_body = -1;  // the API applies each route's own limit
  o.log = [self](const std::string& line) { self->opts_.log.Log(line); };
  QV_ASSIGN(s->http_, http::Server::Start(std::move(o)));
  // Port 0 lets the system choose a free port, and port_ keeps the one it chose. If this or the
  // start fails, s is destroyed on the way out, which closes whatever was opened.
  QV_ASSIGN(s->port_, s->http_->ListenTcp("127.0.0.1", 0));
  return s;
}

void OnlineServer::Close() {
  // Makes a second call harmless, such as the destructor's after an explicit Close, and covers a
  // server whose start failed.
  if (!http_) return;
  // Requests still running get at most two seconds to end.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
  (void)http_->Close(ctx);
  cancel();
  http_.reset();
}

// The order of the checks matters. The host comes first, so even the alive path answers only under
// the right name. /mcp comes before the refusal of qvo_ and qvr_ tokens, which lets such tokens
// reach TokenCheck there and nowhere else.
void OnlineServer::Serve(const http::Request& r, http::Exchange& w) {
  std::string host = guard_.Host();
  if (host.empty()) {
    http::Headers h;
    h.Set("Retry-After", "30");
    return Answer(w, 503, h, kStarting);
  }
  // Host names ignore case, so both sides are lowered. A request meant for another name gets 421,
  // the status for a misdirected request.
  if (base::Lower(r.headers.Get("Host")) != base::Lower(host)) return Answer(w, 421, {}, "");

  const std::string& path = r.path;
  if (path == "/.quorvane/alive") {
    http::Headers h;
    h.Set("Cache-Control", "no-store");
    if (r.method != "GET") {
      h.Set("Allow", "GET");
      return Answer(w, 405, h, "");
    }
    return Answer(w, 200, h, "ok", "text/plain; charset=utf-8");
  }
  if (path == "/mcp") return ServeMCP(r, w, host);

  std::string auth = r.headers.Get("Authorization");
  std::string bearer = auth.starts_with("Bearer ") ? auth.substr(7) : "";
  http::Headers no_store;
  no_store.Set("Cache-Control", "no-store");
  if (bearer.starts_with("qvo_") || bearer.starts_with("qvr_")) return WriteErr(w, 401, "QV-OAUTH-007", no_store);
  const bool api = path.starts_with("/v1/");
  // Browsers send a preflight without the Authorization header, so it has to be answered before a
  // token is asked for.
  if (r.method == "OPTIONS" && api && !r.headers.Get("Origin").empty()) return ServePreflight(r, w);
  if (api && (path == "/v1/pair" || auth.starts_with("Quorvane-Machine ")))
    // Pairing with other computers is not part of this build.
    return WriteErr(w, 404, "QV-MACHINE-003", no_store);
  if (api && bearer.starts_with("qvt_")) return ServeToken(r, w, bearer);
  // No dashboard sign-in is kept on this computer, so the pages are off and
  // nothing but the token API answers.
  if (!api) return Answer(w, 404, {}, "");
  // An API call without a qvt_ token ends here. It is not counted as a failed try, because no
  // token was tested.
  return WriteErr(w, 401, "QV-TOKENS-001", no_store);
}

// Tests the token text and writes the answer itself when it refuses. The order is lockout, token,
// expiry, then origin. On success the headers to add to the final answer come back in the result.
OnlineServer::Checked OnlineServer::TokenCheck(const http::Request& r, http::Exchange& w, const std::string& text,
                                               const std::string& challenge) {
  Checked c;
  std::string ip = VisitorIP(r);
  auto now = opts_.now();
  http::Headers h;
  h.Set("Cache-Control", "no-store");
  // Comes before the token is looked at, so a locked visitor is refused even with a right one.
  // These refusals don't call Fail and so don't add to the count.
  if (guard_.Locked(ip, now)) {
    WriteErr(w, 429, "QV-TOKENS-002", h);
    c.status = 429;
    return c;
  }
  // Without a token store no text is accepted, and each try counts as a failure.
  auto g = opts_.tokens ? opts_.tokens->Auth(text) : std::nullopt;
  if (!challenge.empty()) h.Set("WWW-Authenticate", challenge);
  if (!g) {
    guard_.Fail(ip, now);
    opts_.log.Log("qvd: token API: refused a request with a wrong or revoked token");
    // The failure is counted before the wait, so other requests of the same visitor see it while
    // this one is held back.
    std::this_thread::sleep_for(opts_.fail_delay);
    WriteErr(w, 401, "QV-TOKENS-001", h);
    c.status = 401;
    return c;
  }
  c.accepted = true;
  c.grant = *g;
  // The default time stands for a token that doesn't expire. An expiry equal to now already counts
  // as passed.
  if (g->expires != tokens::Time{} && !(g->expires > now)) {
    if (g->oauth) {
      WriteErr(w, 401, "QV-OAUTH-006", h);
      c.status = 401;
      return c;
    }
    // The first ten characters of the timestamp are the year, month and day, which is all the
    // message shows.
    std::string date = base::FormatRFC3339Seconds(g->expires).substr(0, 10);
    WriteErr(w, 401, "QV-TOKENS-007", h, {{"date", date}});
    c.status = 401;
    return c;
  }
  // The challenge belongs to the 401 answers only. The token has passed by now, so it must not go
  // out with the answers that follow.
  h.Del("WWW-Authenticate");
  std::string origin = r.headers.Get("Origin");
  // Requests from outside a browser usually carry no Origin and skip this. One that is sent must
  // match an entry of this token's list exactly, and the refusal names no allowed origin, so the
  // browser keeps it from the page.
  if (!origin.empty()) {
    if (std::find(g->origins.begin(), g->origins.end(), origin) == g->origins.end()) {
      Answer(w, 403, h, "");
      c.status = 403;
      return c;
    }
    h.Set("Access-Control-Allow-Origin", origin);
    // The answer now depends on the Origin header, so a cache must not hand it to a page of
    // another origin.
    h.Add("Vary", "Origin");
  }
  c.headers = h;
  return c;
}

void OnlineServer::ServePreflight(const http::Request& r, http::Exchange& w) {
  std::string origin = r.headers.Get("Origin");
  // No token comes with a preflight, so the store is asked about the origin alone. The real call
  // that follows is still held to the list of its own token in TokenCheck.
  if (!opts_.tokens || !opts_.tokens->OriginListed(origin)) return Answer(w, 403, {}, "");
  http::Headers h;
  h.Set("Access-Control-Allow-Origin", origin);
  h.Set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE");
  h.Set("Access-Control-Allow-Headers", "Authorization, Content-Type");
  // Browsers may reuse this answer for 600 seconds, ten minutes, so an origin taken off the list
  // can still pass the preflight for that long.
  h.Set("Access-Control-Max-Age", "600");
  h.Add("Vary", "Origin");
  Answer(w, 204, h, "");
}

void OnlineServer::ServeMCP(const http::Request& r, http::Exchange& w, const std::string& host) {
  std::string challenge = "Bearer resource_metadata=" + base::Quote("https://" + host + "/.well-known/oauth-protected-resource");
  http::Headers h;
  h.Set("Cache-Control", "no-store");
  std::string auth = r.headers.Get("Authorization");
  std::string bearer = auth.starts_with("Bearer ") ? auth.substr(7) : "";
  // A call without a token is how a client learns where to sign in: the challenge names the
  // address of the metadata. It is not counted as a failure, but a visitor already locked still
  // gets 429.
  if (bearer.empty()) {
    if (guard_.Locked(VisitorIP(r), opts_.now())) return WriteErr(w, 429, "QV-TOKENS-002", h);
    h.Set("WWW-Authenticate", challenge);
    return WriteErr(w, 401, "QV-TOKENS-001", h);
  }
  Checked c = TokenCheck(r, w, bearer, challenge);
  // The answer has been written by TokenCheck, so nothing may follow it.
  if (c.status != 0) return;
  // The MCP server is not part of this build: the token passed, and the
  // agent is told plainly that nothing serves MCP here.
  WriteErr(w, 404, "QV-MACHINE-003", c.headers);
}

// ---- limited tokens -------------------------------------------------------------

int OnlineServer::ComputerOnly(http::Exchange& w, const http::Headers& h) {
  Answer(w, 403, h, kComputerOnly);
  return 403;
}

// Writes the refusal and returns its status, as ComputerOnly does, so that ServeToken can put the
// number into the audit line.
int OnlineServer::RefuseReach(http::Exchange& w, const tokens::Grant& g, const http::Headers& h) {
  // A co-developer is not told that a route exists beyond its reach.
  if (g.kind == api::kKindCodev) {
    WriteErr(w, 404, "QV-MACHINE-003", h);
    return 404;
  }
  return ComputerOnly(w, h);
}

std::vector<std::string> OnlineServer::CodevApps(const std::string& codev) {
  // Without an id or a lookup the list is empty, so no app matches in AppCheck.
  if (codev.empty() || !opts_.codev_apps) return {};
  return opts_.codev_apps(codev);
}

// Finds the app a job or an approval belongs to by asking the API inside the process, under the
// token's own identity and grant. No value comes back for a status other than 200, for an answer
// that is not a JSON object, or for a project field that is missing, empty or not a string.
std::optional<std::string> OnlineServer::AppPeek(const http::Request& r, const std::string& path,
                                                 const tokens::Grant& g) {
  base::Context ctx = api::WithPeer(r.ctx, g.cred, std::string(api::kSessionToken) + g.name);
  ctx = api::WithGrant(ctx, g.ApiGrant(""));
  // The request is copied and turned into a plain GET. The caller's query, body and body headers
  // belong to the original call and would mislead the API here.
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
  Filtered rec(nullptr, "");
  opts_.api->ServeHTTP(in, ctx, rec);
  if (rec.status() != 200) return std::nullopt;
  auto v = base::json::ParseLenient(rec.body());
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find("project");
  if (it == v->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// Returns 0 when the call may go on, or else the status of the refusal it has already written.
// Which app is compared depends on the route's rule: the id in the path, or the app behind a job
// or an approval.
int OnlineServer::AppCheck(const http::Request& r, http::Exchange& w, const api::Route& route,
                           const tokens::Grant& g, const http::Headers& h) {
  std::string id;
  if (auto m = api::MatchPath(route.path, r.path); m)
    if (auto it = m->find("id"); it != m->end()) id = it->second;
  // No value never matches, so a failed lookup by AppPeek is refused just like an app outside the
  // token's list.
  auto mine = [&](const std::optional<std::string>& app) {
    return app && std::find(g.apps.begin(), g.apps.end(), *app) != g.apps.end();
  };
  auto missing = [&](std::string_view catalogue_id) {
    WriteErr(w, 404, catalogue_id, h);
    return 404;
  };
  switch (AppRuleOf(route)) {
    case AppRule::kApp:
      // The answer is the same 404 whether the app belongs to someone else or doesn't exist, so
      // the caller can't tell the two apart.
      return mine(id) ? 0 : missing("QV-MACHINE-003");
    case AppRule::kJob:
      // Looked up as the token itself, so the API's own reach applies too.
      return mine(AppPeek(r, "/v1/jobs/" + id, g)) ? 0 : missing("QV-MACHINE-003");
    case AppRule::kApproval:
      return mine(AppPeek(r, "/v1/approvals/" + id, g)) ? 0 : missing("QV-APPROVAL-005");
    // These rules compare no single app at this point. Where FiltersAnswer says so, ServeToken
    // cuts the answer down to the token's apps afterwards.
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

void OnlineServer::ServeToken(const http::Request& r, http::Exchange& w, const std::string& text) {
  Checked c = TokenCheck(r, w, text, "");
  // An unknown token or a locked visitor has had its answer and leaves no audit line, since there
  // is no token to name.
  if (!c.accepted) return;
  tokens::Grant g = c.grant;
  auto route = api::RouteOf(r.method, r.path);
  int status = c.status;
  if (status == 0) {
    c.headers.Set("X-Quorvane-Version", std::string(kDaemonVersion));
    // The checks run in a lambda so that each early return still hands its status to the audit
    // line below.
    status = [&]() -> int {
      const bool reach = g.kind == api::kKindApp || g.kind == api::kKindCodev;
      // Minimum client version.
      if (route) {
        if (auto min = api::MinClient(*route)) {
          std::string client = r.headers.Get("X-Quorvane-Client");
          if (api::OlderThan(client, *min)) {
            WriteErr(w, 426, "QV-REMOTE-004", c.headers,
                     {{"command", opts_.install_command}, {"version", client}, {"needed", std::string(*min)}});
            return 426;
          }
        }
      }
      std::optional<std::string_view> need = route ? ScopeOf(*route) : std::nullopt;
      // The table asks "deploy" for changing a git token. A token for the whole server needs
      // "admin" instead, while one limited to apps keeps "deploy".
      if (need && route && Holds(kAppGitAdmin, *route) && !reach) need = "admin";
      // Master tokens are refused here as well. Tokens limited to apps pass on to ReachScopeOf,
      // which decides about these routes for them.
      if (route && Holds(kAdminRoutes, *route) && !reach) {
        WriteErr(w, 403, "QV-TOKENS-020", c.headers);
        return 403;
      }
      bool open = false;
      if (g.kind == api::kKindMaster) {
        open = route && api::MasterRuleOf(*route) != api::MasterRule::kDeny;
        // A master token is judged by the route's rule alone, and clearing need skips the scope
        // check below.
        need.reset();
      } else if (reach) {
        // A route missing from the token table can still be open to tokens limited to apps, with
        // the scope ReachScopeOf gives it.
        if (!need && route) need = ReachScopeOf(*route);
        open = need.has_value();
      } else {
        open = need.has_value();
      }
      // A co-developer's apps are the ones it made, as they stand now.
      if (g.kind == api::kKindCodev) g.apps = CodevApps(g.codev);
      // Comes before AppCheck, so a token whose scope is too small is told so without a lookup of
      // the app. The scope and what was needed go out as fields besides the sentence, so a client
      // needn't read them from the text.
      if (open && need && !(reach ? api::AppScopeCovers(g.scope, *need) : api::TokenScopeCovers(g.scope, *need))) {
        std::string needed = reach ? "full" : std::string(*need);
        Json e = api::Server::Catalog("QV-TOKENS-009", {{"scope", g.scope}, {"needed", needed}});
        e["scope"] = g.scope;
        e["needed"] = needed;
        Answer(w, 403, c.headers, base::json::Marshal(e) + "\n");
        return 403;
      }
      if (open && reach) {
        if (int refused = AppCheck(r, w, *route, g, c.headers); refused != 0) return refused;
      }
      std::string unread;
      if (open && route && *route == api::Route{"POST", "/v1/projects"} && g.kind != api::kKindMaster) {
        // Tokens add apps from uploads, git links or as empty apps, never
        // from a folder of this computer.
        auto [peek, whole] = Peek(w);
        // The call stays open only if the whole body was read, it parses, and its path is empty. A
        // body beyond the peek limit is refused because its path can't be ruled out. The bytes
        // read are kept for Filtered to replay to the API.
        AddBody b;
        open = whole && base::json::Unmarshal(peek, b, base::json::Mode::kLenient) && b.path.empty();
        unread = std::move(peek);
      }
      if (!open) return reach ? RefuseReach(w, g, c.headers) : ComputerOnly(w, c.headers);
      if (r.method != "GET" && !BodyTypeOK(r)) {
        Answer(w, 415, c.headers, "");
        return 415;
      }
      http::Request in = r;
      // The API takes the caller's identity from the context built below, so the credentials
      // themselves are not passed on.
      in.headers.Del("Authorization");
      in.headers.Del("Cookie");
      base::Context ctx = api::WithPeer(r.ctx, g.cred, std::string(api::kSessionToken) + g.name);
      ctx = api::WithGrant(ctx, g.ApiGrant(api::AgentName(r.headers.Get("X-Quorvane-Agent"))));
      // These calls take over the connection, which Filtered refuses, so they get the real
      // exchange and their answer is not filtered. The audit line records them as 101, the status
      // of a switch of protocol.
      if (route && (*route == api::DBConnectRoute || *route == api::StudioRoute) && api::IsWebSocket(r)) {
        opts_.api->ServeHTTP(in, ctx, w);
        return 101;
      }
      Filtered f(&w, std::move(unread));
      // route is set whenever reach gets this far: the call is open only with a scope, and a scope
      // is only found for a known route. The list is the one AppCheck used, for a co-developer the
      // apps just looked up.
      if (reach && FiltersAnswer(AppRuleOf(*route))) f.LimitTo(g.apps, std::string(route->path));
      opts_.api->ServeHTTP(in, ctx, f);
      return f.Flush(c.headers, route && route->path == "/v1/events");
    }();
  }
  // Every accepted call is audited, refusals included.
  api::AuditLine l;
  l.time = opts_.now();
  l.action = "token_request";
  l.via = "token";
  l.uid = g.cred.uid;
  l.session = std::string(api::kSessionToken) + g.name;
  l.token_name = g.name;
  l.method = r.method;
  // The status the caller was sent, so a limited answer that could not be filtered appears as 500
  // even if the API said 200.
  l.status = status;
  l.agent = api::AgentName(r.headers.Get("X-Quorvane-Agent"));
  l.tool = api::AgentName(r.headers.Get("X-Quorvane-Tool"));
  l.master = g.kind == api::kKindMaster;
  l.result = status == 403 ? "refused" : "ok";
  // The pattern is recorded and not the path itself, so ids and key names from the path stay out
  // of this field.
  l.route = route ? std::string(route->path) : "(none)";
  if (route && route->path.starts_with("/v1/projects/{id}")) {
    if (auto m = api::MatchPath(route->path, r.path); m && m->count("id")) {
      const std::string& id = m->at("id");
      // The id is text from the caller, so it enters the log only with 1 to 128 letters, digits,
      // underscores or hyphens. Otherwise the line is written without a project.
      if (!id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char ch) {
            return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-';
          }))
        l.project = id;
    }
  }
  if (opts_.api) opts_.api->WriteAudit(l);
}

}  // namespace qv::daemon
