#include "core/api/server.h"

#include "core/api/master.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "base/files.h"
#include "base/http/http.h"
#include "base/http/server.h"
#include "base/json.h"
#include "base/text.h"
#include "core/api/approvals.h"
#include "core/api/uploads.h"

namespace qv::api {

const base::Err ErrBadRequest = base::New("bad request");
const base::Err ErrNotFound = base::New("not found");

namespace {

base::Err SysErr(const std::string& what, int e) { return base::New(what + ": " + std::strerror(e)); }

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoded path; nothing for a malformed escape.
std::optional<std::string> Unescape(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    if (i + 2 >= raw.size()) return std::nullopt;
    int a = Hex(raw[i + 1]), b = Hex(raw[i + 2]);
    if (a < 0 || b < 0) return std::nullopt;
    out += static_cast<char>(a * 16 + b);
    i += 2;
  }
  return out;
}

bool Unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// Whether the path was sent the way the standard encoding writes its decoded
// form: escapes only where one is needed, in upper-case hexadecimal. An
// escaped "/" would let a name smuggle a path.
bool CanonicalEscapes(std::string_view raw) {
  static constexpr std::string_view kPlain = "$&+,/:;=@!'()*[]";
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c == '%') {
      if (i + 2 >= raw.size()) return false;
      int a = Hex(raw[i + 1]), b = Hex(raw[i + 2]);
      if (a < 0 || b < 0 || std::islower(static_cast<unsigned char>(raw[i + 1])) ||
          std::islower(static_cast<unsigned char>(raw[i + 2])))
        return false;
      unsigned char d = static_cast<unsigned char>(a * 16 + b);
      if (Unreserved(d) || std::string_view("$&+,/:;=@").find(static_cast<char>(d)) != std::string_view::npos)
        return false;
      i += 2;
      continue;
    }
    if (!Unreserved(c) && kPlain.find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

// No "." or ".." segment, doubled "/" or final "/".
bool IsClean(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  if (p.size() > 1 && p.back() == '/') return false;
  size_t i = 1;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() && p.size() > 1) return false;
    if (seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return true;
}

// Whether a NUL is in any text of v, its keys included. JSON carries one
// only as an escape, and no text of this API may hold it: paths, names, keys
// and values all end up as C strings, file names or environment lines,
// which a NUL cuts short.
bool HoldsNul(const Json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().find('\0') != std::string::npos;
  if (v.is_array()) return std::any_of(v.begin(), v.end(), [](const Json& e) { return HoldsNul(e); });
  if (v.is_object()) {
    for (const auto& [k, e] : v.items())
      if (k.find('\0') != std::string::npos || HoldsNul(e)) return true;
  }
  return false;
}

// Whether a request path, decoded, holds a control character: no route
// names anything with one, and what it names ends up in paths and log lines.
bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

std::string Hex64(const unsigned char* d, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += fmt::format("{:02x}", d[i]);
  return s;
}

}  // namespace

// ---- answers ----------------------------------------------------------------

Answer Answer::None(int status) {
  Answer a;
  a.status = status;
  return a;
}

Answer Answer::Value(int status, Json v) {
  Answer a;
  a.status = status;
  a.kind = Kind::kJson;
  a.value = std::move(v);
  return a;
}

Json Server::Catalog(std::string_view id, const std::map<std::string, std::string>& fill) {
  auto e = errors::New(id);
  if (!e) e = errors::New("QV-MACHINE-004");
  e->Fill(fill);
  return errors::ToJSON(*e);
}

Answer Server::Refuse(int status, std::string_view id, const std::map<std::string, std::string>& fill) {
  return Answer::Value(status, Catalog(id, fill));
}

Answer Server::Fail(const base::Err& err) {
  if (const auto* ex = base::As<ExistsError>(err)) {
    Json j = errors::ToJSON(ex->error());
    j["exists"] = ToJSON(ex->exists());
    return Answer::Value(409, std::move(j));
  }
  if (const auto* ce = base::As<errors::Error>(err)) return Answer::Value(422, errors::ToJSON(*ce));
  if (base::Is(err, ErrBadRequest)) return Refuse(400, "QV-MACHINE-003");
  if (base::Is(err, ErrNotFound)) return Refuse(404, "QV-MACHINE-003");
  log_.Logf("api: {}", err.Message());
  return Refuse(500, "QV-MACHINE-004", {{"action", "that"}});
}

Answer Server::Result(std::string_view app_id, Json value, const base::Err& err) {
  if (!err) {
    if (value.is_null()) return Answer::None(204);
    return Answer::Value(200, std::move(value));
  }
  if (const auto* g = base::As<Gated>(err)) return Gate(nullptr, app_id, *g);
  if (const auto* ar = base::As<ApprovalRequired>(err))
    return Answer::Value(202, Json{{"approval_required", ar->record()}});
  if (const auto* nr = base::As<NoticeRequired>(err))
    return Answer::Value(409, Json{{"notice_required", nr->record()}});
  return Fail(err);
}

Answer Server::ResultFor(const Req& r, std::string_view app_id, Json value, const base::Err& err) {
  if (const auto* g = base::As<Gated>(err)) return Gate(&r, app_id, *g);
  return Result(app_id, std::move(value), err);
}

Answer Server::Gate(const Req* r, std::string_view app_id, const Gated& g) {
  std::string key = RequestKey(r, g.action, app_id, g.key);
  auto p = approvals_->Request(key, g.action, std::string(app_id), g.summary, g.run);
  if (!p) return Fail(p.error());
  return Answer::Value(202, Json{{"pending_approval", ToJSON(*p)}});
}

std::string Server::RequestKey(const Req* r, std::string_view action, std::string_view app_id,
                               std::string_view key) {
  if (!r) return "";
  PeerInfo p = PeerFrom(r->ctx);
  auto [g, has] = GrantFrom(r->ctx);
  std::string text;
  auto add = [&](std::string_view v, bool last = false) {
    text += v;
    if (!last) text += '\0';
  };
  add(std::to_string(p.present ? p.cred.uid : 0));
  add(p.present ? p.session : "");
  add(has ? "true" : "false");
  add(g.kind);
  add(g.name);
  add(g.codev);
  add(action);
  add(app_id);
  add(key, true);
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return Hex64(d, sizeof d);
}

void WriteJSON(http::Exchange& w, int status, const Json& value) {
  std::string body = base::json::Marshal(value) + "\n";
  http::Headers h;
  h.Set("Content-Type", "application/json");
  h.Set("Content-Length", std::to_string(body.size()));
  if (!w.WriteHeader(status, h)) return;
  (void)w.Write(body);
}

// ---- request bodies ---------------------------------------------------------

R<size_t> Body::Read(char* buf, size_t n) {
  if (!back_.empty()) {
    size_t k = std::min(n, back_.size());
    std::memcpy(buf, back_.data(), k);
    back_.erase(0, k);
    return k;
  }
  if (n == 0) return size_t{0};
  // One byte past the limit tells a body that is too large from one that
  // ends exactly at it.
  int64_t room = limit_ - read_ + 1;
  if (room <= 0) return base::WrapWith(ErrBadRequest, "api: request body over the limit");
  size_t want = std::min<size_t>(n, static_cast<size_t>(room));
  auto got = w_->Read(buf, want);
  if (!got) return got;
  read_ += static_cast<int64_t>(*got);
  if (read_ > limit_) return base::WrapWith(ErrBadRequest, "api: request body over the limit");
  return got;
}

R<std::string> Body::ReadAll() {
  std::string out;
  char buf[64 << 10];
  for (;;) {
    auto n = Read(buf, sizeof buf);
    if (!n) return ErrBadRequest;
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

void Body::Unread(std::string bytes) { back_ = std::move(bytes) + back_; }

std::string Req::Param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

std::string Req::Header(std::string_view name) const { return http.headers.Get(name); }

R<Json> Req::DecodeValue() {
  auto text = body.ReadAll();
  if (!text) return ErrBadRequest;
  auto v = base::json::ParseLenient(*text);
  if (!v) return ErrBadRequest;
  if (HoldsNul(*v)) return ErrBadRequest;
  return *v;
}

bool PathTextOK(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    base::Rune ru = base::DecodeRune(s.substr(i));
    if (ru.r == base::kRuneError && ru.size <= 1) return false;
    if (ru.r < 0x20 || (ru.r >= 0x7f && ru.r < 0xa0)) return false;
    i += static_cast<size_t>(ru.size);
  }
  return true;
}

int64_t BodyLimit(const Config& cfg, std::string_view method, std::string_view path) {
  if (path == "/v1/uploads" && cfg.upload_max_body > 0) return cfg.upload_max_body;
  if (method == "PUT" && path.starts_with("/v1/machine-backups/")) return int64_t{64} << 30;
  if (method == "PUT" && path.starts_with("/v1/uploads/parts/"))
    return cfg.upload_part_size > 0 ? cfg.upload_part_size : int64_t{16} << 20;
  return int64_t{1} << 20;
}

std::optional<std::pair<std::string, std::string>> ForwardPath(std::string_view path) {
  constexpr std::string_view kPrefix = "/v1/machines/";
  if (!path.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = path.substr(kPrefix.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view name = rest.substr(0, slash), inner = rest.substr(slash + 1);
  if (name.empty() || name.size() > 40) return std::nullopt;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return std::nullopt;
  if (!inner.starts_with("v1/")) return std::nullopt;
  return std::pair{std::string(name), "/" + std::string(inner)};
}

// ---- sockets ----------------------------------------------------------------

R<base::Fd> Listen(const std::string& path, gid_t group) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    // Made folders get 0755 whatever the umask.
    std::vector<std::filesystem::path> made;
    for (auto p = dir; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
      made.push_back(p);
      if (p == p.parent_path()) break;
    }
    std::filesystem::create_directories(dir, ec);
    if (ec) return SysErr("api: make " + dir.string(), ec.value());
    for (const auto& p : made) ::chmod(p.c_str(), 0755);
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return base::New(fmt::format("api: {} exists and is not a socket", path));
    // A socket someone still answers on is theirs; one nobody answers on is
    // what a killed daemon left.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return SysErr("api: socket", errno);
    timeval tv{1, 0};
    ::setsockopt(probe, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    int rc = ::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(probe);
    if (rc == 0) return base::New(fmt::format("api: {} is in use by another process", path));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SysErr("api: remove " + path, errno);
  } else if (errno != ENOENT) {
    return SysErr("api: " + path, errno);
  }
  sockaddr_un a{};
  if (path.size() >= sizeof a.sun_path) return base::New(fmt::format("api: socket path {} is too long", path));
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size());
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0) return SysErr("api: socket", errno);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return SysErr("api: bind " + path, errno);
  // Group and mode are set before listen, so no one connects to a socket
  // with the umask's mode; a link put in its place is not followed.
  int rc;
  do {
    rc = ::fchownat(AT_FDCWD, path.c_str(), static_cast<uid_t>(-1), group, AT_SYMLINK_NOFOLLOW);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return SysErr("api: chown " + path, errno);
  if (::fchmodat(AT_FDCWD, path.c_str(), 0660, AT_SYMLINK_NOFOLLOW) != 0) return SysErr("api: chmod " + path, errno);
  if (::listen(fd.Get(), 128) != 0) return SysErr("api: listen " + path, errno);
  return fd;
}

St AllowUser(const std::string& path, uid_t uid) {
  struct Entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  constexpr uint32_t kNone = 0xFFFFFFFF;
  const Entry entries[] = {{1, 6, kNone}, {2, 6, static_cast<uint32_t>(uid)}, {4, 6, kNone}, {0x10, 6, kNone},
                           {0x20, 0, kNone}};
  std::string buf;
  auto put16 = [&](uint16_t v) {
    buf += static_cast<char>(v & 0xff);
    buf += static_cast<char>(v >> 8);
  };
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) buf += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put32(2);
  for (const auto& e : entries) {
    put16(e.tag);
    put16(e.perm);
    put32(e.id);
  }
  if (::lsetxattr(path.c_str(), "system.posix_acl_access", buf.data(), buf.size(), 0) != 0)
    return SysErr("setxattr " + path, errno);
  return base::Ok();
}

// ---- the server -------------------------------------------------------------

Server::Server(Config cfg) : cfg_(std::move(cfg)), log_(cfg_.log ? *cfg_.log : base::Logger::Discard()) {}

Server::~Server() { (void)Close(); }

R<std::unique_ptr<Server>> Server::Start(Config cfg) {
  if (cfg.families.Empty() || !cfg.authority) return base::New("api: Backend and Authority are required");
  if (cfg.api_sock.empty()) cfg.api_sock = std::string(DefaultAPISock);
  if (cfg.approve_sock.empty()) cfg.approve_sock = std::string(DefaultApproveSock);
  if (cfg.approvals_dir.empty()) cfg.approvals_dir = std::string(DefaultApprovalsDir);
  if (cfg.audit_log.empty()) cfg.audit_log = std::string(DefaultAuditLog);
  if (!cfg.peer) cfg.peer = DefaultPeer;
  if (!cfg.now) cfg.now = [] { return std::chrono::system_clock::now(); };
  if (cfg.auth_timeout.count() == 0) cfg.auth_timeout = std::chrono::minutes(5);
  std::unique_ptr<Server> s(new Server(std::move(cfg)));
  Config& c = s->cfg_;
  if (!c.events) {
    s->own_events_ = std::make_unique<Events>(c.now);
    c.events = s->own_events_.get();
  }
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  s->ctx_ = ctx;
  s->cancel_ = cancel;
  s->tasks_ = std::make_unique<base::TaskGroup>(ctx);
  s->parts_ = std::make_unique<PartsStore>(*s);
  QV_ASSIGN(s->approvals_, Approvals::Open(c.approvals_dir, c.now));
  s->asks_ = std::make_unique<Asks>(c.now);

  if (!c.upload_parts_dir.empty()) {
    // Parts of uploads a crash interrupted: nobody can finish them now.
    if (auto st = base::RemoveTree(c.upload_parts_dir); !st) return base::Wrap(st.error(), "api");
    if (::mkdir(c.upload_parts_dir.c_str(), 0700) != 0 && errno != EEXIST)
      return SysErr("api: " + c.upload_parts_dir, errno);
    ::chmod(c.upload_parts_dir.c_str(), 0700);
  }

  QV_ASSIGN(base::Fd api_fd, Listen(c.api_sock, c.gid));
  if (c.user_uid > 0) {
    if (auto st = AllowUser(c.api_sock, c.user_uid); !st)
      s->log_.Logf("api: ACL for uid {} on {}: {} (group access needs a new login)", c.user_uid, c.api_sock,
                   st.error().Message());
  }
  auto approve = Listen(c.approve_sock, c.gid);
  if (!approve) return approve.error();
  s->approve_fd_ = std::move(*approve);

  http::ServerOptions o;
  Server* self = s.get();
  o.stream_handler = [self](const http::Request& r, http::Exchange& w) {
    base::Context rctx = r.ctx;
    // The connection step: a socket caller is who the kernel says it is;
    // without readable credentials the request has no identity at all.
    if (r.peer.kind == http::Peer::Kind::kUnix) {
      if (auto cred = self->cfg_.peer(r.peer)) rctx = WithPeer(rctx, *cred, "");
    }
    self->ServeHTTP(r, rctx, w);
  };
  o.max_body = -1;  // each route's limit is applied by ServeHTTP
  // What the HTTP layer refuses by itself (a header too large, a request it
  // can't read) is answered like every other refusal of this API: the
  // catalogued error as JSON, which the client shows as it shows the rest.
  o.refusal = [](int status) {
    http::Response resp;
    resp.status = status;
    resp.headers.Set("Content-Type", "application/json");
    resp.body = base::json::Marshal(Catalog("QV-MACHINE-003")) + "\n";
    return resp;
  };
  o.header_timeout = std::chrono::seconds(10);
  o.request_timeout = std::chrono::milliseconds(0);
  o.log = [self](const std::string& line) { self->log_.Log(line); };
  QV_ASSIGN(s->http_, http::Server::Start(std::move(o)));
  QV_TRY(s->http_->ServeListener(api_fd.Release()));

  s->approve_thread_ = std::thread([self] { self->AcceptApprovals(); });
  s->tasks_->Go([self](const base::Context& tctx) {
    while (!tctx.WaitFor(std::chrono::seconds(60))) self->SweepAsks();
  });
  return s;
}

St Server::Close() {
  if (closing_.exchange(true)) return base::Ok();
  if (cancel_) cancel_();
  St st = base::Ok();
  if (http_) {
    auto [done, stop] = base::Context::WithCancel(base::Context::Background());
    stop();  // connections are closed at once, requests are not waited for
    st = http_->Close(done);
    if (!st && base::Is(st.error(), base::ErrCanceled)) st = base::Ok();
  }
  if (approve_thread_.joinable()) approve_thread_.join();
  approve_fd_.Reset();
  if (tasks_) tasks_->Close();
  return st;
}

bool Server::LocalReaches(const base::Context& ctx, const std::string& app_id) {
  auto* gate = cfg_.families.Get<AppGate>();
  if (!gate || gate->Admin(ctx)) return true;
  return gate->ReachApp(ctx, app_id);
}

bool Server::GateApp(Req& r) {
  auto* gate = cfg_.families.Get<AppGate>();
  if (!gate) return true;
  if (GrantFrom(r.ctx).second) return true;
  static const Route kOwnChecked[] = {{"POST", "/v1/projects/{id}/publish"},
                                      {"POST", "/v1/projects/{id}/undo"},
                                      {"PUT", "/v1/projects/{id}/host-service"}};
  for (const auto& oc : kOwnChecked)
    if (oc == r.route) return true;
  std::string app;
  if (r.route.path.starts_with("/v1/projects/{id}")) {
    app = r.Param("id");
  } else if (r.route.path.starts_with("/v1/jobs/{id}")) {
    app = gate->JobProject(r.Param("id"));
    if (app.empty()) return true;
  } else {
    return true;
  }
  if (gate->Admin(r.ctx)) return true;
  if (gate->ReachApp(r.ctx, app)) return true;
  PeerInfo p = PeerFrom(r.ctx);
  log_.Logf("api: {} {} refused: uid {} doesn't reach app {}", r.route.method, r.route.path,
            p.present ? p.cred.uid : 0, base::Quote(app));
  WriteJSON(r.w, 404, Catalog("QV-MACHINE-024"));
  return false;
}

void Server::ServeHTTP(const http::Request& r, http::Exchange& w) { ServeHTTP(r, r.ctx, w); }

void Server::ServeHTTP(const http::Request& r, const base::Context& ctx, http::Exchange& w) {
  auto path = Unescape(r.path);
  if (!path || HasControl(*path)) return WriteJSON(w, 400, Catalog("QV-MACHINE-003"));

  // 1. Calls for a paired machine.
  if (path->starts_with("/v1/machines/") && std::count(path->begin(), path->end(), '/') > 3) {
    auto fp = ForwardPath(*path);
    if (!fp || !CanonicalEscapes(r.path) || !IsClean(fp->second))
      return WriteJSON(w, 400, Catalog("QV-MACHINE-003"));
    return ServeForward(r, ctx, w, fp->first, fp->second);
  }

  // 2. The route.
  auto m = MatchRoute(r.method, *path);
  if (!m) return WriteJSON(w, 404, Catalog("QV-MACHINE-003"));
  Handler h = Table()[m->index].handler;

  // 3. The body limit.
  Body body(&w, BodyLimit(cfg_, r.method, *path));
  Req req{*this, r, ctx, m->route, std::move(m->params), body, w};

  // 4. Each local user's reach of apps.
  if (!GateApp(req)) return;

  // 5. Agents' calls that must ask first.
  if (!r.headers.Get("X-Quorvane-Ask-First").empty())
    req.ctx = WithAskFirst(req.ctx, AgentName(r.headers.Get("X-Quorvane-Agent")));

  // 6. Full-control tokens, under their own rules.
  if (auto [g, master] = IsMaster(req.ctx); master && !MasterApproved(req.ctx)) {
    switch (MasterRuleOf(req.route)) {
      case MasterRule::kAllow:
        break;
      case MasterRule::kDeny:
        return WriteAnswer(req, Refuse(403, "QV-MACHINE-003"));
      case MasterRule::kAsk:
        if (MasterAskOptional(req.route) && !g.ask_first) {
          req.ctx = WithMasterOK(req.ctx);
          break;
        }
        return WriteAnswer(req, MasterAskFirst(req, h, g));
    }
  }

  // 7 and 8.
  WriteAnswer(req, ServeAudited(req, h));
}

void Server::ServeForward(const http::Request& r, const base::Context& ctx, http::Exchange& w,
                          const std::string& machine, std::string inner) {
  if (!cfg_.forward) return WriteJSON(w, 404, Catalog("QV-MACHINE-003"));
  PeerInfo p = PeerFrom(ctx);
  bool online = p.present && (p.session.empty() || p.session.starts_with(kSessionUI) ||
                              p.session.starts_with(kSessionRemote));
  if (!online) return WriteJSON(w, 403, Catalog("QV-MACHINE-003"));
  if (inner == "/v1/machine" || inner.starts_with("/v1/machine/") || inner.starts_with("/v1/machine-backups") ||
      inner == "/v1/pair" || inner.starts_with("/v1/pair/"))
    return WriteJSON(w, 403, Catalog("QV-MACHINE-003"));
  if (!r.query.empty()) inner += "?" + r.query;
  cfg_.forward(w, r, ctx, machine, inner);
}

void Server::WriteAnswer(Req& r, Answer a) {
  switch (a.kind) {
    case Answer::Kind::kNone: {
      http::Headers h;
      if (a.status != 204 && a.status != 304 && a.status >= 200) h.Set("Content-Length", "0");
      (void)r.w.WriteHeader(a.status, h);
      return;
    }
    case Answer::Kind::kJson:
      return WriteJSON(r.w, a.status, a.value);
    case Answer::Kind::kStream:
      a.stream->Serve(r.w, r.http, a.opened ? a.opened : [] {});
      return;
    case Answer::Kind::kRaw: {
      http::Headers h;
      h.Set("Content-Type", "application/octet-stream");
      if (a.raw_size >= 0) h.Set("Content-Length", std::to_string(a.raw_size));
      if (r.w.WriteHeader(a.status, h)) {
        char buf[64 << 10];
        for (;;) {
          auto n = a.raw->Read(buf, sizeof buf);
          if (!n || *n == 0) break;
          if (!r.w.Write(std::string_view(buf, *n))) break;
        }
      }
      a.raw->Close();
      return;
    }
  }
}

}  // namespace qv::api
