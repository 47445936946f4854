// Agent asks on the server: filing, the sweep and its audit lines, and the
// routes that list asks and let the user approve or refuse them.

#include <re2/re2.h>

#include "base/json_value.h"
#include "base/text.h"
#include "core/api/approvals.h"
#include "core/api/asks.h"
#include "core/api/handler_kit.h"
#include "core/api/server.h"

namespace qv::api {

// An ask with no target and no show function, so approving it answers with the ask itself and no
// result of the work.
R<Json> Server::AskAgent(const std::string& action, const std::string& app_id, const std::string& summary,
                         AskWork run, const Grant& g) {
  return FileAsk(action, app_id, "", summary, g, std::move(run), nullptr);
}

R<Json> Server::FileAsk(const std::string& action, const std::string& app_id, const std::string& target,
                        const std::string& summary, const Grant& g, AskWork run, AskShow show) {
  // Expired asks are cleared and audited first, so a new request is not matched with one that has
  // run out.
  SweepAsks();
  QV_ASSIGN(auto got, asks_->Request(action, app_id, target, summary, g, std::move(run), std::move(show)));
  auto& [view, fresh] = got;
  // A repeated request gets the ask already filed, with the same id and link, and adds no second
  // audit line.
  if (fresh) {
    Ask a;
    a.view = view;
    // A grant with a name came in by token, and its session is rebuilt from the prefix and that
    // name; one without a name came through the socket.
    std::string session = g.name.empty() ? "" : std::string(kSessionToken) + g.name;
    AuditAsk("agent_approval_requested", Cred{.uid = g.uid}, session, a, g.name.empty() ? "socket" : "token", "ok");
  }
  return Json{{"id", view.id},
              {"summary", view.summary},
              {"approve_url", ApproveURL(view.id)},
              {"expires_at", base::FormatRFC3339(view.expires_at)}};
}

// False for an unknown id as well as for an ask that is decided or expired.
bool Server::AskPending(const std::string& id) {
  SweepAsks();
  auto a = asks_->Get(id);
  return a && a->view.state == "pending";
}

// Empty when no base address is set or known yet, so callers must cope with an ask that has no
// link.
std::string Server::ApproveURL(const std::string& id) {
  if (!cfg_.approve_base) return "";
  std::string base = cfg_.approve_base();
  if (base.empty()) return "";
  return base + "/#/approve/" + id;
}

void Server::SweepAsks() {
  // Nobody acted on an expired ask, so its line carries a default caller, no session and no via.
  for (const Ask& a : asks_->Sweep()) AuditAsk("agent_approval_expired", Cred{}, "", a, "", "ok");
}

// Here action is the event in the life of the ask, while asked holds what the agent wanted to do.
void Server::AuditAsk(const std::string& action, const Cred& cred, const std::string& session, const Ask& a,
                      const std::string& via, const std::string& result) {
  AuditLine l;
  l.time = cfg_.now();
  l.approval = a.view.id;
  l.action = action;
  l.asked = a.view.action;
  l.project = a.view.project;
  l.via = via;
  l.uid = cred.uid;
  l.pid = cred.pid;
  l.session = session;
  l.token_name = a.view.token;
  l.agent = a.view.agent;
  l.result = result;
  WriteAudit(l);
}

namespace kit {
namespace {

Json View(Server& s, const AgentApproval& v) {
  AgentApproval out = v;
  // The link is given only while the ask can still be answered, and on a copy.
  out.approve_url = v.state == "pending" ? s.ApproveURL(v.id) : "";
  return ToJSON(out);
}

bool OwnerID(const std::string& id) {
  static const re2::RE2 re("^[0-9a-f]{20}$");
  return re2::RE2::FullMatch(id, re);
}

bool TokenSetRemote(Req& r, const std::string& session) {
  if (Classify(session) != CallerKind::kRemote) return false;
  auto* m = Want<RemoteMarker>(r);
  return m && m->RemoteSetByToken();
}

// What a replay's failing answer says in the audit line.
std::string AnsweredWord(int status, const Json& v) {
  // Only an id starting with QV- is taken over from the answer; anything else becomes the plain
  // word error, so free text from the work stays out of the audit log.
  if (status < 400) return "ok";
  if (v.is_object() && v.contains("id") && v["id"].is_string()) {
    std::string id = v["id"].get<std::string>();
    if (id.starts_with("QV-")) return id;
  }
  return "error";
}

// What a member who is not the admin reads of the pending approvals: those
// about the apps they reach, and their own agents' asks. Nothing that names
// no app is theirs.
bool SeesApp(Req& r, const std::string& app) { return !app.empty() && r.s.LocalReaches(r.ctx, app); }
bool SeesAsk(Req& r, const Ask& a) {
  PeerInfo p = PeerFrom(r.ctx);
  // Presence is checked first because an absent peer has only default credentials, whose uid must
  // not match an ask.
  return (p.present && a.uid == p.cred.uid) || SeesApp(r, a.view.project);
}
// The list holds views, but the uid check needs the whole ask, so it is looked up again. An ask
// that has left the store meanwhile is not shown.
bool SeesAsk(Req& r, const std::string& id) {
  auto a = r.s.asks().Get(id);
  return a && SeesAsk(r, *a);
}

Answer AnswerAsk(Req& r, bool approve) {
  PeerInfo p = PeerFrom(r.ctx);
  // A caller that comes with a grant is refused, so an agent cannot approve its own ask.
  if (!p.present || HasGrant(r)) return Forbidden();
  const std::string& session = p.session;
  CallerKind kind = Classify(session);
  bool remote = kind == CallerKind::kRemote;
  if (!OwnPeople(kind)) return Forbidden();
  if (remote && TokenSetRemote(r, session)) return Refuse(403, "QV-APPROVAL-008");

  std::string id = r.Param("id");
  r.s.SweepAsks();
  // A malformed id is answered like an unknown one.
  auto found = AskIDOK(id) ? r.s.asks().Get(id) : std::nullopt;
  if (!found) return Refuse(404, "QV-APPROVAL-005");
  // At the computer, only the user who asked answers; online, the owner
  // answers any ask.
  if (!remote && (found->uid != p.cred.uid || p.cred.uid == 0)) return Forbidden();

  // Get above only looked; Decide settles the ask. When two answers race, the later one gets 409
  // and its work does not run, so all checks on the caller must come before this.
  auto decided = r.s.asks().Decide(id, approve);
  if (!decided) {
    if (base::Is(decided.error(), ErrAskExpired)) return Refuse(410, "QV-APPROVAL-005");
    if (base::Is(decided.error(), ErrAskDecided)) return Refuse(409, "QV-APPROVAL-007");
    return Refuse(404, "QV-APPROVAL-005");
  }
  Ask a = std::move(*decided);
  std::string via = remote ? "online" : kind == CallerKind::kUI ? "dashboard" : "socket";
  a.view.approve_url = "";
  if (!approve) {
    r.s.AuditAsk("agent_approval_refused", p.cred, session, a, via, "ok");
    return Answer::Value(200, ToJSON(a.view));
  }
  // The work goes on when the approving caller hangs up.
  base::Context work = base::Context::WithoutCancel(r.ctx);
  // An ask with show answers with a status and a value of its own; one with only run gives just
  // success or an error.
  if (a.show) {
    auto [status, value] = a.show(work);
    // Written before the status is looked at, so approved work that fails is audited too. The ask
    // stays decided either way.
    r.s.AuditAsk("agent_approval_approved", p.cred, session, a, via, AnsweredWord(status, value));
    if (status >= 400) return Answer::Value(status, std::move(value));
    Json out = ToJSON(a.view);
    if (!value.is_null()) out["result"] = std::move(value);
    return Answer::Value(200, std::move(out));
  }
  // An ask without work counts as done once it is approved.
  base::Status st = a.run ? a.run(work) : base::Ok();
  base::Err err = st ? base::Err{} : st.error();
  r.s.AuditAsk("agent_approval_approved", p.cred, session, a, via, ResultWord(err));
  if (err) return r.s.Fail(err);
  return Answer::Value(200, ToJSON(a.view));
}

}  // namespace

// Joins two stores in one list, the approvals confirmed by code or polkit first and then the
// agents' asks, each filtered by what the caller may see.
Answer hApprovals(Req& r) {
  r.s.SweepAsks();
  const bool all = ReadsAll(r);
  Json out = Json::array();
  for (const auto& o : r.s.approvals().List())
    if (all || SeesApp(r, r.s.approvals().ProjectOf(o.id))) out.push_back(ToJSON(o));
  for (const auto& a : r.s.asks().List())
    if (all || SeesAsk(r, a.id)) out.push_back(View(r.s, a));
  return Answer::Value(200, std::move(out));
}

Answer hApproval(Req& r) {
  r.s.SweepAsks();
  std::string id = r.Param("id");
  const bool all = ReadsAll(r);
  if (AskIDOK(id)) {
    // An ask the caller may not see falls through to the same 404 as an unknown id, so the answer
    // does not give away that it exists.
    if (auto a = r.s.asks().Get(id); a && (all || SeesAsk(r, *a))) return Answer::Value(200, View(r.s, a->view));
  }
  if (OwnerID(id) && (all || SeesApp(r, r.s.approvals().ProjectOf(id)))) {
    if (auto o = r.s.approvals().Peek(id)) {
      Json v = ToJSON(*o);
      // Peek finds only open approvals, so the state is fixed here to match the field that asks
      // carry.
      v["state"] = "pending";
      return Answer::Value(200, std::move(v));
    }
  }
  return Refuse(404, "QV-APPROVAL-005");
}

Answer hApproveAsk(Req& r) { return AnswerAsk(r, true); }
Answer hRefuseAsk(Req& r) { return AnswerAsk(r, false); }

}  // namespace kit
}  // namespace qv::api
