// What every route handler shares: the refusals, the operation calls and
// their outcome mapping, the kinds of caller, and query values. Handlers of
// one family live in a file of their own; handlers.h declares them all for
// the route table.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/hex.h"
#include "base/http/http.h"
#include "base/text.h"
#include "core/api/handlers.h"
#include "core/api/master.h"
#include "core/api/server.h"

namespace qv::api::kit {

inline Answer Refuse(int status, errors::Id id = "QV-MACHINE-003") { return Server::Refuse(status, id); }
inline Answer NotFound() { return Refuse(404); }
inline Answer Forbidden() { return Refuse(403); }
inline Answer BadRequest() { return Refuse(400); }

// The family I of the server, or nullptr when it is absent.
template <class I>
inline I* Want(Req& r) {
  return r.s.config().families.Get<I>();
}

// An operation's failure as its answer; what Map and MapStatus give for one.
// (Out of line, as the ones below that build a Json: this header leaves the
// JSON type incomplete, and the files that fill one include it.)
Answer MapError(Req& r, std::string_view app, const base::Err& err);
template <class T>
inline Answer Map(Req& r, std::string_view app, const base::Result<T>& res) {
  if (!res) return MapError(r, app, res.error());
  if constexpr (std::is_same_v<T, Json>) {
    return r.s.Result(app, *res, {});
  } else {
    return r.s.Result(app, ToJSON(*res), {});
  }
}
Answer MapStatus(Req& r, std::string_view app, const base::Status& st);

// The name of a path value, as a template argument.
template <size_t N>
struct ParamName {
  constexpr ParamName(const char (&name)[N]) { std::copy_n(name, N, text); }
  constexpr std::string_view View() const { return {text, N - 1}; }
  char text[N];
};

template <class M>
struct MethodOf;
template <class I, class T, class... A>
struct MethodOf<R<T> (I::*)(const Ctx&, A...)> {
  using Family = I;
};

// The handler of a route that hands its path's values, in order, to one
// method of its family and answers what that returns, for the app the first
// value names: its row names the method, Calls<&ShieldBackend::UnblockVisitor,
// "id", "address">, and no handler is written for it. The family's refusals
// say their own answers (Refusal).
template <auto Method, ParamName... Names>
Answer Calls(Req& r) {
  using Family = typename MethodOf<decltype(Method)>::Family;
  Family* family = Want<Family>(r);
  if (!family) return NotFound();
  const std::string values[] = {r.Param(Names.View())...};
  return [&]<size_t... K>(std::index_sequence<K...>) {
    return Map(r, values[0], (family->*Method)(r.ctx, values[K]...));
  }(std::make_index_sequence<sizeof...(Names)>{});
}

// ---- callers ----------------------------------------------------------------

inline bool HasGrant(const Req& r) { return GrantFrom(r.ctx).second; }
// A full-control grant, or a local user or the owner online without one:
// who reads alerts and e-mail settings and sends a script's alert.
bool AlertsCaller(const Req& r);
// Who changes what the whole computer does (its e-mail, alert kinds,
// backup places, default sizes, watcher, LAN door, ...): a full-control
// grant, or one of the computer's own people whom the daemon counts as its
// admin. Any other member of the socket's group is refused: the setting is
// the owner's, not every user's who may publish.
bool MachineChanger(const Req& r);
inline bool MasterCall(const Req& r) {
  auto [g, has] = GrantFrom(r.ctx);
  return has && g.kind == kKindMaster;
}
// A full-control call the server let through its rules: the owner approved
// it, or the route runs without asking. The mark is the server's, set before
// the handler runs; handlers read it here only.
inline bool MasterOK(const Req& r) { return MasterApproved(r.ctx); }
// A caller at this computer: the socket or the local dashboard.
inline bool TokenCaller(const Req& r, Cred* cred = nullptr) {
  PeerInfo p = PeerFrom(r.ctx);
  if (!AtComputer(Classify(p))) return false;
  if (cred) *cred = p.cred;
  return true;
}

// The computer's admin: root or the configured API user (the daemon's app
// gate says so when it is offered). Host-wide settings that decide who can
// sign in or act as the owner are kept to the admin, so that any member of
// the socket's group cannot take the owner's place.
inline bool MachineAdmin(const Req& r) {
  PeerInfo p = PeerFrom(r.ctx);
  if (!p.present || HasGrant(r)) return false;
  if (auto* gate = r.s.config().families.Get<AppGate>()) return gate->Admin(r.ctx);
  uid_t api_user = r.s.config().user_uid;
  return p.cred.uid == 0 || (api_user > 0 && p.cred.uid == static_cast<int64_t>(api_user));
}

// A caller without a grant who is not the admin: refused a machine-wide
// power. Grants meet the route's own rules for tokens instead.
inline bool PeopleNotAdmin(const Req& r) { return !HasGrant(r) && !MachineAdmin(r); }

// The refusal of a machine-wide power. One of the computer's own people who
// is not its admin is told whose the power is, so they know to ask the
// owner; a token, a paired machine or a caller without identity is refused
// as any caller of the wrong kind is, because for them it is not a question
// of who they are.
inline Answer AdminOnly(const Req& r) {
  if (PeopleNotAdmin(r) && OwnPeople(Classify(PeerFrom(r.ctx)))) return Refuse(403, "QV-MACHINE-030");
  return Forbidden();
}

// Whether the caller reads what every user of the computer did and asked:
// the admin, a caller with a grant (which its grant limits), and every
// caller of a server that has no app gate. Any other member reads only
// their own.
inline bool ReadsAll(const Req& r) {
  if (HasGrant(r)) return true;
  auto* gate = r.s.config().families.Get<AppGate>();
  return !gate || gate->Admin(r.ctx);
}

// ---- query values -----------------------------------------------------------

// The first value of a query parameter, or nothing.
inline std::optional<std::string> Query(const Req& r, std::string_view name) {
  std::string_view q = r.http.query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    size_t eq = pair.find('=');
    if (base::PercentUnescapeLoose(pair.substr(0, eq), base::Plus::kSpace) == name)
      return eq == std::string_view::npos ? "" : base::PercentUnescapeLoose(pair.substr(eq + 1), base::Plus::kSpace);
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// A count from the query: absent or empty gives dflt; else 1 to max.
inline std::optional<int64_t> Count(const Req& r, std::string_view name, int64_t dflt, int64_t max) {
  auto v = Query(r, name);
  if (!v || v->empty()) return dflt;
  if (v->size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > max) return std::nullopt;
  return n;
}

// The body's declared length: a body without Content-Length that is not
// sent in chunks is empty; one in chunks has none.
inline std::optional<int64_t> DeclaredLength(const Req& r) {
  if (r.http.content_length) {
    if (*r.http.content_length > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(*r.http.content_length);
  }
  if (!r.http.headers.Get("Transfer-Encoding").empty()) return std::nullopt;
  return 0;
}

// The items as an array: [] when there are none.
Json List(const std::vector<Json>& items);

// The caller's part of an audit line that names no channel.
inline AuditLine CallerLine(Req& r, std::string action) {
  PeerInfo p = PeerFrom(r.ctx);
  AuditLine l;
  l.time = r.s.config().now();
  l.action = std::move(action);
  l.uid = p.cred.uid;
  l.pid = p.cred.pid;
  l.session = p.session;
  return l;
}

inline std::string ResultWord(const base::Err& err) {
  if (!err) return "ok";
  if (const auto* ce = base::As<errors::Error>(err)) return ce->id;
  return "error";
}

// Whether the caller holds a permission: local callers do; a grant only
// when it lists it, and no grant the system makes lists any.
inline bool HasPerm(const Req& r, std::string_view perm) {
  auto [g, has] = GrantFrom(r.ctx);
  if (!has) return true;
  return std::find(g.perms.begin(), g.perms.end(), perm) != g.perms.end();
}

// Sets j[key] to [] where j is an object and key is absent or null.
void ListIn(Json& j, const char* key);


// Who may act on the tokens an update revoked: a full-control token, or
// the computer's admin as a local user or the owner online.
inline bool SweepAdmin(Req& r) {
  auto* tokens = r.s.config().tokens;
  if (!tokens || !dynamic_cast<TokenSweep*>(tokens)) return false;
  auto [g, has] = GrantFrom(r.ctx);
  if (has) return g.kind == kKindMaster;
  PeerInfo p = PeerFrom(r.ctx);
  if (!OwnPeople(Classify(p))) return false;
  auto* gate = Want<AppGate>(r);
  return !gate || gate->Admin(r.ctx);
}

}  // namespace qv::api::kit
