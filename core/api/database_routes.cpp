// An app's database services, read-only SQL, and the raw streams to its
// Postgres and its Backend Studio that take the request's connection over.

#include <re2/re2.h>

#include "base/json_value.h"
#include "base/text.h"
#include "core/api/handler_kit.h"

namespace qv::api {

// Upgrade must be "websocket" as a whole, while Connection may be repeated and hold a list: in
// "keep-alive, Upgrade" the second entry matches. Case and surrounding spaces don't count.
bool IsWebSocket(const http::Request& r) {
  auto lower = [](std::string s) {
    // tolower is undefined for negative values other than EOF, which a plain char above 0x7f can
    // be, hence the cast.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  if (lower(base::TrimSpace(r.headers.Get("Upgrade"))) != "websocket") return false;
  for (const auto& value : r.headers.Values("Connection")) {
    std::string_view rest = value;
    for (;;) {
      size_t comma = rest.find(',');
      if (lower(base::TrimSpace(rest.substr(0, comma))) == "upgrade") return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

namespace kit {
namespace {

struct DatabaseBody {
  std::string service;
  // Optional so that a missing "on" can be told from false: hSetDatabase refuses the first and
  // switches the service off for the second.
  std::optional<bool> on;
};
void DecodeFields(base::json::Decoder& d, DatabaseBody& b) { d.Field("service", b.service).Field("on", b.on); }

struct SQLBody {
  std::string query;
};
void DecodeFields(base::json::Decoder& d, SQLBody& b) { d.Field("query", b.query); }

constexpr size_t kMaxQuery = 16384;

bool PairedMachine(const Req& r) { return Classify(PeerFrom(r.ctx).session) == CallerKind::kMachine; }

// The line of a stream that opened: written once, when the WebSocket is up.
void AuditStream(const Req& r, const std::string& app, const std::string& action, const Route& route) {
  static const re2::RE2 app_re("^[A-Za-z0-9_-]{1,128}$");
  PeerInfo p = PeerFrom(r.ctx);
  AuditLine l;
  l.time = r.s.config().now();
  l.action = action;
  l.result = "ok";
  l.method = "GET";
  l.status = 101;
  l.route = std::string(route.path);
  // An id of any other form leaves the project unset, so arbitrary text from the path doesn't get
  // into the log.
  if (re2::RE2::FullMatch(app, app_re)) l.project = app;
  l.via = ViaWord(Classify(p.session));
  l.uid = p.cred.uid;
  l.pid = p.cred.pid;
  l.session = p.session;
  if (Classify(p.session) == CallerKind::kToken) l.token_name = p.session.substr(kSessionToken.size());
  l.agent = AgentName(r.Header("X-Quorvane-Agent"));
  l.master = MasterCall(r);
  r.s.WriteAudit(l);
}

// A stream that failed to open returns its error here and has no opened hook, so AuditStream
// writes no line for it. The hook holds r by reference but its own copies of the id, action and
// route.
Answer StreamAnswer(Req& r, const R<std::shared_ptr<DBStream>>& st, std::string action, Route route) {
  if (!st) return r.s.Fail(st.error());
  Answer a;
  a.status = 101;
  a.kind = Answer::Kind::kStream;
  a.stream = *st;
  // The stream is served before the request's frame ends (WriteAnswer).
  a.opened = [&r, app = r.Param("id"), action, route] { AuditStream(r, app, action, route); };
  return a;
}

}  // namespace

Answer hSetDatabase(Req& r) {
  auto* db = Want<DatabaseBackend>(r);
  if (!db) return NotFound();
  DatabaseBody in;
  if (!r.Decode(in) || !in.on) return BadRequest();
  if (in.service != "postgres" && in.service != "redis" && in.service != "postgis") return BadRequest();
  std::string id = r.Param("id");
  return Map(r, id, db->SetDatabase(r.ctx, id, in.service, *in.on));
}

Answer hSQL(Req& r) {
  auto* db = Want<DatabaseBackend>(r);
  if (!db) return NotFound();
  SQLBody in;
  // A query of just spaces is refused, and the limit counts bytes before trimming: 16384 pass,
  // 16385 don't.
  if (!r.Decode(in) || base::TrimSpace(in.query).empty() || in.query.size() > kMaxQuery) return BadRequest();
  std::string id = r.Param("id");
  return Map(r, id, db->SQL(r.ctx, id, in.query));
}

Answer hDBConnect(Req& r) {
  auto* db = Want<DBConnectBackend>(r);
  if (!db) return NotFound();
  // Comes before both branches, so a paired machine gets neither the stream nor the login.
  if (PairedMachine(r)) return Forbidden();
  std::string id = r.Param("id");
  // One route, two answers: a WebSocket request takes the connection over with status 101, and a
  // plain GET gets the login as JSON.
  if (IsWebSocket(r.http)) return StreamAnswer(r, db->DBConnect(r.ctx, id), "db_connect", DBConnectRoute);
  auto login = db->DBLogin(r.ctx, id);
  if (!login) return r.s.Fail(login.error());
  return Answer::Value(200, *login);
}

// Follows the same order as hDBConnect: backend support, then the caller, then stream or JSON.
Answer hStudio(Req& r) {
  auto* st = Want<StudioBackend>(r);
  if (!st) return NotFound();
  if (PairedMachine(r)) return Forbidden();
  std::string id = r.Param("id");
  if (IsWebSocket(r.http)) return StreamAnswer(r, st->StudioConnect(r.ctx, id), "studio_open", StudioRoute);
  auto v = st->BackendStudio(r.ctx, id);
  if (!v) return r.s.Fail(v.error());
  return Answer::Value(200, *v);
}

}  // namespace kit
}  // namespace qv::api
