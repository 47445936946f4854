// The route handlers of the families without a file of their own. Every
// handler checks in one order: the interface it needs
// is offered (else 404), the caller is of an allowed kind (else 403), the
// body decodes (else 400), the values are valid (else 400 or 422), then it
// calls one operation and maps the outcome.

#include <algorithm>
#include <cctype>
#include <map>

#include <re2/re2.h>

#include "base/http/http.h"
#include "base/json.h"
#include "base/json_value.h"
#include "base/text.h"
#include "core/api/backend_values.h"
#include "core/api/handler_kit.h"
#include "core/api/job_finished.h"
#include "core/api/handlers.h"
#include "core/api/server.h"

namespace qv::api {
namespace kit {

// ---- identity: dashboard tickets --------------------------------------------

Answer hUITicket(Req& r) {
  // An unset callback in the config plays the part that a missing interface plays in other
  // handlers: the route answers 404.
  if (!r.s.config().ui_ticket) return NotFound();
  Cred cred;
  if (!SocketPeer(r.ctx, &cred)) return Forbidden();
  // The uid means something only after SocketPeer has succeeded and filled cred, so the test for
  // root has to come after it.
  if (cred.uid == 0) return Refuse(403, "QV-MACHINE-017");
  auto t = r.s.config().ui_ticket(cred);
  if (!t) return r.s.Fail(t.error());
  return Answer::Value(200, Json{{"url", t->url}, {"ticket", t->ticket}});
}

struct TicketState {
  std::string ticket;
};
void DecodeFields(base::json::Decoder& d, TicketState& t) { d.Field("ticket", t.ticket); }

Answer hUITicketState(Req& r) {
  if (!r.s.config().ui_redeemed) return NotFound();
  if (!SocketPeer(r.ctx)) return Forbidden();
  TicketState in;
  // An empty ticket is refused together with a body that does not decode, so ui_redeemed is not
  // called with an empty string.
  if (!r.Decode(in) || in.ticket.empty()) return BadRequest();
  return Answer::Value(200, Json{{"redeemed", r.s.config().ui_redeemed(in.ticket)}});
}

// ---- host status and apps ----------------------------------------------------


Answer hDaemonStatus(Req& r) {
  auto* host = Want<HostBackend>(r);
  if (!host) return NotFound();
  auto st = host->Status(r.ctx);
  if (!st) return r.s.Fail(st.error());
  Json v = *st;
  // The key is left out for callers that SweepAdmin does not accept. Keys can be erased only from
  // an object, so a status of any other JSON type passes through as it is.
  if (v.is_object() && !SweepAdmin(r)) v.erase("tokens_revoked");
  return Answer::Value(200, std::move(v));
}

Answer hProjects(Req& r) {
  auto* projects = Want<ProjectsBackend>(r);
  if (!projects) return NotFound();
  auto list = projects->Projects(r.ctx);
  if (!list) return r.s.Fail(list.error());
  auto* gate = Want<AppGate>(r);
  // Entries are cut down only for a caller without a grant, when an AppGate is offered and does
  // not count the caller as admin. With no gate nobody is trimmed, and the order of the tests
  // keeps a null gate from being called.
  bool trims = !HasGrant(r) && gate && !gate->Admin(r.ctx);
  Json out = Json::array();
  for (const auto& p : *list) {
    // An app the caller does not reach stays in the list, but with its name and state alone. Even
    // its id is left out, so the length of the list is the same for every caller.
    if (trims && !r.s.LocalReaches(r.ctx, p.id)) {
      out.push_back(Json{{"name", p.name}, {"state", p.state}});
    } else {
      out.push_back(ToJSON(p));
    }
  }
  return Answer::Value(200, Json{{"projects", std::move(out)}});
}

Answer hProject(Req& r) {
  auto* projects = Want<ProjectsBackend>(r);
  if (!projects) return NotFound();
  std::string id = r.Param("id");
  return Map(r, id, projects->GetProject(r.ctx, id));
}

Answer hProjectPassword(Req& r) {
  auto* projects = Want<ProjectsBackend>(r);
  if (!projects) return NotFound();
  std::string id = r.Param("id");
  auto pw = projects->ProjectPassword(r.ctx, id);
  if (!pw) return r.s.Result(id, nullptr, pw.error());
  // The password comes back as a bare string, so it is wrapped in an object here instead of going
  // through Map.
  return Answer::Value(200, Json{{"password", *pw}});
}

Answer hPublish(Req& r) {
  auto* publish = Want<PublishBackend>(r);
  if (!publish) return NotFound();
  std::string id = r.Param("id");
  auto v = publish->Publish(r.ctx, id);
  // Publish has two good outcomes. An object with a job_id means the work goes on as a job and is
  // answered 202, for the client to follow through hJob; any other value, and every error, goes to
  // Map. The is_object test comes before contains.
  if (v && v->is_object() && v->contains("job_id")) return Answer::Value(202, *v);
  return Map(r, id, v);
}

Answer hUndo(Req& r) {
  auto* publish = Want<PublishBackend>(r);
  if (!publish) return NotFound();
  std::string id = r.Param("id");
  auto v = publish->Undo(r.ctx, id);
  // One call carries both outcomes: a success passes the value with an empty Err, a failure passes
  // null with the error. The conditionals see to it that the value and the error are each read
  // only when they exist.
  return r.s.ResultFor(r, id, v ? *v : Json(nullptr), v ? base::Err{} : v.error());
}

Answer hPreview(Req& r) {
  auto* publish = Want<PublishBackend>(r);
  if (!publish) return NotFound();
  std::string id = r.Param("id");
  return Map(r, id, publish->Preview(r.ctx, id));
}

struct UpdatesRequest {
  // Optional, so that false is told from a missing key: {"git_push": false} is a valid change,
  // while {} is answered 400.
  std::optional<bool> git_push;
};
void DecodeFields(base::json::Decoder& d, UpdatesRequest& u) { d.Field("git_push", u.git_push); }

Answer hSetUpdates(Req& r) {
  auto* projects = Want<ProjectsBackend>(r);
  if (!projects) return NotFound();
  UpdatesRequest in;
  if (!r.Decode(in) || !in.git_push) return BadRequest();
  std::string id = r.Param("id");
  return Map(r, id, projects->SetUpdates(r.ctx, id, *in.git_push));
}

// ---- reads and jobs ----------------------------------------------------------

Answer hReleases(Req& r) {
  auto* publish = Want<PublishBackend>(r);
  if (!publish) return NotFound();
  std::string id = r.Param("id");
  auto list = publish->Releases(r.ctx, id);
  if (!list) return r.s.Result(id, nullptr, list.error());
  // The backend's order is turned round for the answer: a list of r1, r2, r3 is sent as r3, r2,
  // r1. Clients see this order, so a change of order in the backend shows here too.
  std::vector<Json> rev(list->rbegin(), list->rend());
  return Answer::Value(200, Json{{"releases", List(rev)}});
}

Answer hLogs(Req& r) {
  auto* logs = Want<AppLogsBackend>(r);
  if (!logs) return NotFound();
  auto tail = Count(r, "tail", 200, 1000);
  // Count gives no value for a number it does not accept. That becomes a 400, so a client learns
  // of its mistake instead of getting a different number of lines than it asked for.
  if (!tail) return BadRequest();
  std::string job = Query(r, "job").value_or("");
  // Static, so the pattern is compiled once, on the first request that gets here, and then shared;
  // C++ makes that first initialization thread-safe. A missing job and an empty one both skip the
  // match and reach the backend as "". A job such as "build_12" passes, while "a/b" or one of 65
  // characters is answered 400.
  static const re2::RE2 job_re(R"(^[A-Za-z0-9_-]{1,64}$)");
  if (!job.empty() && !re2::RE2::FullMatch(job, job_re)) return BadRequest();
  std::string id = r.Param("id");
  auto lines = logs->Logs(r.ctx, id, *tail, job);
  if (!lines) return r.s.Result(id, nullptr, lines.error());
  return Answer::Value(200, Json{{"lines", List(*lines)}});
}

Answer hVisitors(Req& r) {
  auto* logs = Want<AppLogsBackend>(r);
  if (!logs) return NotFound();
  auto limit = Count(r, "limit", 100, 500);
  if (!limit) return BadRequest();
  std::string id = r.Param("id");
  auto v = logs->Visitors(r.ctx, id, *limit);
  if (!v) return r.s.Result(id, nullptr, v.error());
  return Answer::Value(200, Json{{"visitors", List(*v)}});
}

Answer hScheduledJobs(Req& r) {
  auto* logs = Want<AppLogsBackend>(r);
  if (!logs) return NotFound();
  std::string id = r.Param("id");
  auto v = logs->ScheduledJobs(r.ctx, id);
  if (!v) return r.s.Result(id, nullptr, v.error());
  // Clients may count on a "jobs" key that is not null. A value that is no object is replaced by
  // an empty one, and then a missing or null list becomes []: {"jobs": null} is sent as {"jobs":
  // []}, with other keys of the object kept.
  Json j = v->is_object() ? *v : Json::object();
  if (!j.contains("jobs") || j["jobs"].is_null()) j["jobs"] = Json::array();
  return Answer::Value(200, std::move(j));
}

Answer hJob(Req& r) {
  auto* jobs = Want<JobBackend>(r);
  if (!jobs) return NotFound();
  // A job is addressed by its own id and not through an app, so Map gets an empty app id.
  return Map(r, "", jobs->GetJob(r.ctx, r.Param("id")));
}

Answer hCancelJob(Req& r) {
  auto* jobs = Want<JobBackend>(r);
  if (!jobs) return NotFound();
  // There are three outcomes: the job with 202, the record of a job that had already ended with
  // 409, and the usual mapping for other errors. The JobFinished test must stay ahead of the
  // general error line, which would otherwise take that case and lose the record.
  auto j = jobs->CancelJob(r.ctx, r.Param("id"));
  // A job that had ended is answered with its record, not an error's.
  if (!j && base::As<JobFinished>(j.error()) != nullptr)
    return Answer::Value(409, ToJSON(base::As<JobFinished>(j.error())->job()));
  if (!j) return r.s.Result("", nullptr, j.error());
  return Answer::Value(202, ToJSON(*j));
}

Answer hSelftest(Req& r) {
  auto* st = Want<SelftestLogBackend>(r);
  if (!st) return NotFound();
  auto tail = Count(r, "tail", 400, 2000);
  if (!tail) return BadRequest();
  auto v = st->SelftestLog(r.ctx, *tail);
  if (!v) return r.s.Fail(v.error());
  // The same repair as in hScheduledJobs, here for "lines": the client gets an object whose list
  // is not null.
  Json j = v->is_object() ? *v : Json::object();
  if (!j.contains("lines") || j["lines"].is_null()) j["lines"] = Json::array();
  return Answer::Value(200, std::move(j));
}

// ---- online address and front doors ------------------------------------------

struct LoginBody {
  std::string username;
  std::string password;
};
void DecodeFields(base::json::Decoder& d, LoginBody& b) { d.Field("username", b.username).Field("password", b.password); }
struct NameBody {
  std::string name;
};
void DecodeFields(base::json::Decoder& d, NameBody& b) { d.Field("name", b.name); }
struct TokenBody {
  std::string token;
};
void DecodeFields(base::json::Decoder& d, TokenBody& b) { d.Field("token", b.token); }
struct KeyBody {
  std::string key;
};
void DecodeFields(base::json::Decoder& d, KeyBody& b) { d.Field("key", b.key); }

// Token callers never see a front door's sign-in address.
bool StripsActions(const Req& r) {
  // Either sign is enough: a grant on the request, or a session that classifies as a token's.
  return HasGrant(r) || Classify(PeerFrom(r.ctx).session) == CallerKind::kToken;
}

// The answer of a change that may come with a notice about the outside
// watcher: the notice is an answer, the change has been made.
Answer NoticeResult(Req& r, const base::Result<std::optional<errors::Error>>& res) {
  // There are two layers to unwrap. The Result tells whether the change was made; the optional
  // inside it tells whether there is a notice. A failure is mapped as an error, a success without
  // a notice is 204, and a success with one is 200 with the notice under "watch".
  if (!res) return r.s.Result("", nullptr, res.error());
  if (!*res) return Answer::None(204);
  return Answer::Value(200, Json{{"watch", errors::ToJSON(**res)}});
}

Answer hRemote(Req& r) {
  auto* remote = Want<RemoteBackend>(r);
  if (!remote) return NotFound();
  auto v = remote->Remote(r.ctx);
  // A caller with a grant does not see the username. The value is edited in place before Map takes
  // it, and a failed result is passed on untouched.
  if (v && HasGrant(r) && v->is_object()) v->erase("username");
  return Map(r, "", v);
}

Answer hSetRemote(Req& r) {
  auto* remote = Want<RemoteBackend>(r);
  if (!remote) return NotFound();
  LoginBody in;
  if (!r.Decode(in)) return BadRequest();
  // Callers fall into two groups with a rule each: one with a grant must be a MasterCall, one
  // without must be a MachineAdmin. The refusals differ too, a plain 403 for the first and the
  // AdminOnly answer for the second.
  if (HasGrant(r) && !MasterCall(r)) return Forbidden();
  if (!HasGrant(r) && !MachineAdmin(r)) return AdminOnly(r);
  // The username is trimmed, but the password is passed exactly as sent, since a space at either
  // end may belong to it.
  return Map(r, "", remote->SetRemote(r.ctx, base::TrimSpace(in.username), in.password));
}

Answer hDisableRemote(Req& r) {
  auto* remote = Want<RemoteBackend>(r);
  if (!remote) return NotFound();
  // Stricter than hSetRemote: any grant is refused here, a master one included.
  if (HasGrant(r)) return Forbidden();
  if (!MachineAdmin(r)) return AdminOnly(r);
  // Exactly one of the two calls runs. When a WatchNoticer is offered, its variant makes the
  // change and may return a notice with it; otherwise the plain operation gives only a status.
  // hFrontdoorSignOut chooses in the same way.
  if (auto* n = Want<WatchNoticer>(r)) return NoticeResult(r, n->DisableRemoteNotice(r.ctx));
  return MapStatus(r, "", remote->DisableRemote(r.ctx));
}

// The online address's own name: at this computer (or an approved
// full-control call), and by its admin. The refusal of any other caller.
std::optional<Answer> RemoteDomainRefusal(Req& r) {
  // An empty return means the caller may go on; otherwise the handler returns the refusal
  // unchanged. A MasterCall is let through first and so is not held to the two tests below, which
  // every other caller must pass both of.
  if (MasterCall(r)) return std::nullopt;
  if (!TokenCaller(r)) return Forbidden();
  if (!MachineAdmin(r)) return AdminOnly(r);
  return std::nullopt;
}

Answer hSetRemoteDomain(Req& r) {
  auto* rd = Want<RemoteDomainBackend>(r);
  if (!rd) return NotFound();
  if (auto refused = RemoteDomainRefusal(r)) return *refused;
  NameBody in;
  if (!r.Decode(in)) return BadRequest();
  return Map(r, "", rd->SetRemoteDomain(r.ctx, in.name));
}

Answer hRemoveRemoteDomain(Req& r) {
  auto* rd = Want<RemoteDomainBackend>(r);
  if (!rd) return NotFound();
  if (auto refused = RemoteDomainRefusal(r)) return *refused;
  return Map(r, "", rd->RemoveRemoteDomain(r.ctx));
}

Answer hApproveRemoteDomain(Req& r) {
  auto* rd = Want<RemoteDomainBackend>(r);
  if (!rd) return NotFound();
  if (auto refused = RemoteDomainRefusal(r)) return *refused;
  NameBody in;
  // Approval needs a name, so an empty one is a 400 here, while hSetRemoteDomain passes an empty
  // name on to the backend.
  if (!r.Decode(in) || in.name.empty()) return BadRequest();
  return Map(r, "", rd->ApproveRemoteDomain(r.ctx, in.name));
}

// Front-door keys, setup and sign-out decide how the computer is reached
// and under whose accounts: its admin's, or an owner-approved full-control
// call.
bool FrontdoorChanger(Req& r) { return MasterCall(r) || MachineAdmin(r); }

Answer hCloudflareKey(Req& r) {
  auto* doors = Want<FrontdoorBackend>(r);
  if (!doors) return NotFound();
  if (!FrontdoorChanger(r)) return AdminOnly(r);
  TokenBody in;
  if (!r.Decode(in)) return BadRequest();
  std::string token = base::TrimSpace(in.token);
  // Emptiness is judged after trimming, so a token of spaces alone is refused. The limit applies
  // to the text as sent: 510 characters with three spaces around them make 513 and are refused.
  if (token.empty() || in.token.size() > 512) return BadRequest();
  return Map(r, "", doors->ConnectCloudflare(r.ctx, token));
}

Answer hTailscaleKey(Req& r) {
  auto* doors = Want<FrontdoorBackend>(r);
  if (!doors) return NotFound();
  if (!FrontdoorChanger(r)) return AdminOnly(r);
  KeyBody in;
  if (!r.Decode(in)) return BadRequest();
  std::string key = base::TrimSpace(in.key);
  // The check runs on the trimmed key, which is also what the backend gets, so whitespace picked
  // up in pasting does not make a good key fail.
  if (!TailscaleKeyOK(key)) return BadRequest();
  return Map(r, "", doors->SetTailscaleKey(r.ctx, key));
}

Answer hLogin(Req& r) {
  auto* doors = Want<FrontdoorBackend>(r);
  if (!doors) return NotFound();
  if (!FrontdoorChanger(r)) return AdminOnly(r);
  return Map(r, "", doors->Login(r.ctx));
}

Answer hLoginState(Req& r) {
  auto* doors = Want<FrontdoorBackend>(r);
  if (!doors) return NotFound();
  return Map(r, "", doors->LoginState(r.ctx));
}

Answer hFrontdoors(Req& r) {
  auto* doors = Want<FrontdoorBackend>(r);
  if (!doors) return NotFound();
  auto list = doors->Frontdoors(r.ctx);
  if (!list) return r.s.Fail(list.error());
  Json out = Json::array();
  bool strip = StripsActions(r);
  // Each entry is taken by value, so the erase and the move below work on a copy that belongs to
  // this loop.
  for (Json d : *list) {
    if (strip && d.is_object()) d.erase("action");
    out.push_back(std::move(d));
  }
  return Answer::Value(200, Json{{"frontdoors", std::move(out)}});
}

Answer hFrontdoorSetup(Req& r) {
  auto* doors = Want<FrontdoorBackend>(r);
  if (!doors) return NotFound();
  if (!FrontdoorChanger(r)) return AdminOnly(r);
  auto v = doors->FrontdoorSetup(r.ctx, r.Param("provider"));
  if (!v) return r.s.Result("", nullptr, v.error());
  return Answer::Value(202, *v);
}

Answer hFrontdoorSignOut(Req& r) {
  auto* doors = Want<FrontdoorBackend>(r);
  if (!doors) return NotFound();
  if (!FrontdoorChanger(r)) return AdminOnly(r);
  std::string provider = r.Param("provider");
  if (auto* n = Want<WatchNoticer>(r)) return NoticeResult(r, n->FrontdoorSignOutNotice(r.ctx, provider));
  return MapStatus(r, "", doors->FrontdoorSignOut(r.ctx, provider));
}

// ---- the risk notice, online and offline, deleting ----------------------------

struct AcceptBody {
  // A body without a version leaves 0 here, which is then compared with kNoticeVersion like any
  // other number.
  int64_t version = 0;
  std::string via;
};
void DecodeFields(base::json::Decoder& d, AcceptBody& b) { d.Field("version", b.version).Field("via", b.via); }


Answer hNotice(Req& r) {
  auto* host = Want<HostBackend>(r);
  if (!host) return NotFound();
  R<Json> n = host->Notice(r.ctx);
  // Whether this caller's acceptance would be taken, as the POST below
  // decides it: a client asks its reader for "yes" only when it would.
  if (n && n->is_object()) (*n)["may_accept"] = HasGrant(r) ? MasterCall(r) : MachineAdmin(r);
  return Map(r, "", n);
}

Answer hAcceptNotice(Req& r) {
  auto* host = Want<HostBackend>(r);
  if (!host) return NotFound();
  AcceptBody in;
  if (!r.Decode(in)) return BadRequest();
  if (in.via != "desktop" && in.via != "terminal" && in.via != "install") return BadRequest();
  auto [g, has] = GrantFrom(r.ctx);
  Cred cred;
  // "install" is accepted only from root on the local socket and without a grant. SocketPeer
  // stands first in the condition because cred.uid may be read only once it has succeeded.
  if (in.via == "install" && !(SocketPeer(r.ctx, &cred) && cred.uid == 0 && !has)) return Forbidden();
  if (has && g.kind != kKindMaster) return Forbidden();
  // The notice lets every app of the computer go public: the admin's.
  if (PeopleNotAdmin(r)) return AdminOnly(r);
  // What a caller with a grant claims in its body is not recorded: a master call that sends
  // "desktop" is stored and audited as "token". Its word still had to be one of the three accepted
  // above.
  std::string via = has ? "token" : in.via;
  // The caller must name the version it showed its reader, so agreement to another text is not
  // taken for this one. The host may find the same conflict itself and report ErrNoticeVersion;
  // both cases answer 409, and neither writes an audit line.
  if (in.version != kNoticeVersion) return Refuse(409);
  St st = host->AcceptNotice(r.ctx, kNoticeVersion, via);
  if (!st && base::Is(st.error(), ErrNoticeVersion)) return Refuse(409);
  // The version is part of the action word: if kNoticeVersion were 3, the line would read
  // risk_notice_v3. The line is written before the error is returned, so a failed acceptance is
  // recorded too, with the result "error".
  AuditLine l = CallerLine(r, "risk_notice_v" + std::to_string(kNoticeVersion));
  l.via = via;
  l.result = st ? "ok" : "error";
  r.s.WriteAudit(l);
  if (!st) return r.s.Fail(st.error());
  // The notice is read again, so the answer shows the state after the acceptance. It does not
  // carry may_accept, which only hNotice adds.
  return Map(r, "", host->Notice(r.ctx));
}

Answer SetOnline(Req& r, bool online) {
  auto* projects = Want<ProjectsBackend>(r);
  if (!projects) return NotFound();
  std::string id = r.Param("id");
  auto p = projects->SetOnline(r.ctx, id, online);
  AuditLine l = CallerLine(r, online ? "online" : "offline");
  l.project = id;
  // Failed switches are audited as well, so the line is written before Map and whatever the
  // outcome. An empty Err stands for success, as in hUndo.
  l.result = ResultWord(p ? base::Err{} : p.error());
  r.s.WriteAudit(l);
  return Map(r, id, p);
}
Answer hOnline(Req& r) { return SetOnline(r, true); }
Answer hOffline(Req& r) { return SetOnline(r, false); }

struct VisibilityBody {
  std::string visibility;
};
void DecodeFields(base::json::Decoder& d, VisibilityBody& b) { d.Field("visibility", b.visibility); }

Answer hVisibility(Req& r) {
  auto* projects = Want<ProjectsBackend>(r);
  if (!projects) return NotFound();
  VisibilityBody in;
  if (!r.Decode(in) || (in.visibility != "public" && in.visibility != "password")) return BadRequest();
  std::string id = r.Param("id");
  return Map(r, id, projects->SetVisibility(r.ctx, id, in.visibility));
}

Answer hDeleteProject(Req& r) {
  auto* projects = Want<ProjectsBackend>(r);
  if (!projects) return NotFound();
  std::string id = r.Param("id");
  // There are two paths. A caller that AsksFirst picks out only files a request and gets 202, with
  // nothing deleted yet; any other caller deletes at once and gets 200. The grant g goes along
  // with the request.
  if (auto [g, ask] = AsksFirst(r.ctx); ask) {
    // Deleting on an agent's word waits for the user's OK.
    auto app = projects->GetProject(r.ctx, id);
    // The app is read before anything is asked. An unknown id then fails at once instead of
    // putting a pointless question to the user, and the record supplies the name for the summary
    // and the tokens stored below.
    if (!app) return r.s.Result(id, nullptr, app.error());
    // The closure runs after this handler has returned, so it takes copies of the pointer and the
    // id and nothing of r. The backend itself is not copied and must live as long as a request may
    // still be waiting.
    ProjectsBackend* b = projects;
    auto rec = r.s.AskAgent("delete", id, AskSummary("delete", AgentName(app->name)),
                            [b, id](const base::Context& ctx) -> base::Status {
                              // The context is the one given at the time of approval, not that of
                              // the request that asked, which is over by then. Only success or
                              // failure is reported; the note that the direct path returns is
                              // dropped here.
                              auto done = b->DeleteProject(ctx, id);
                              if (!done) return done.error();
                              return base::Ok();
                            },
                            g);
    if (!rec) return r.s.Fail(rec.error());
    // This has to come before the answer is built, because the move there takes the record away
    // and its id could no longer be read.
    r.s.asks().SetAppTokens((*rec)["id"].get<std::string>(), app->app_tokens);
    return Answer::Value(202, Json{{"approval_required", std::move(*rec)}});
  }
  auto note = projects->DeleteProject(r.ctx, id);
  AuditLine l = CallerLine(r, "delete");
  l.project = id;
  l.result = ResultWord(note ? base::Err{} : note.error());
  r.s.WriteAudit(l);
  if (!note) return r.s.Result(id, nullptr, note.error());
  Json j = Json{{"deleted", true}};
  // The note appears only when the backend had something to say; without one the answer is just
  // {"deleted": true}.
  if (!note->empty()) j["note"] = *note;
  return Answer::Value(200, std::move(j));
}

// ---- an app's Backend ------------------------------------------------------------

struct OnBody {
  std::optional<bool> on;
};
void DecodeFields(base::json::Decoder& d, OnBody& b) { d.Field("on", b.on); }

// The operation is a template argument, so one body serves every part of a Backend that can be
// switched, and each instance is an ordinary handler. A method fits only with exactly this
// signature. If it is virtual, the call through the pointer still reaches the override.
template <R<Json> (HostedBackend::*Op)(const Ctx&, const std::string&, bool)>
Answer SetPart(Req& r) {
  auto* hosted = Want<HostedBackend>(r);
  if (!hosted) return NotFound();
  OnBody in;
  if (!r.Decode(in) || !in.on) return BadRequest();
  std::string id = r.Param("id");
  return Map(r, id, (hosted->*Op)(r.ctx, id, *in.on));
}

// The reading twin of SetPart, for operations that need only the app's id.
template <R<Json> (HostedBackend::*Op)(const Ctx&, const std::string&)>
Answer GetPart(Req& r) {
  auto* hosted = Want<HostedBackend>(r);
  if (!hosted) return NotFound();
  std::string id = r.Param("id");
  return Map(r, id, (hosted->*Op)(r.ctx, id));
}

Answer hBackendKeys(Req& r) {
  auto* hosted = Want<HostedBackend>(r);
  if (!hosted) return NotFound();
  // Only the exact word "true" asks for the secret keys. With "1", "TRUE" or no parameter at all
  // the request counts as an ordinary one and skips the checks below.
  bool secret = Query(r, "secret").value_or("") == "true";
  if (secret) {
    auto [g, has] = GrantFrom(r.ctx);
    // A caller without a grant passes, as do the master, app and codev kinds; other kinds are
    // refused whatever their scope.
    bool may = !has || g.kind == kKindMaster || g.kind == kKindApp || g.kind == kKindCodev;
    if (!may) return Refuse(403, "QV-TOKENS-019");
    // The kind alone is not enough: an app grant with the scope "read" passes the test above and
    // is refused here, with the scope it needs and the one it has. A master grant is not held to
    // its scope.
    if (has && g.kind != kKindMaster && g.scope == "read")
      return Server::Refuse(403, "QV-TOKENS-009", {{"needed", "full"}, {"scope", g.scope}});
  }
  std::string id = r.Param("id");
  return Map(r, id, hosted->BackendKeys(r.ctx, id, secret));
}

struct RotateBody {
  std::string key;
};
void DecodeFields(base::json::Decoder& d, RotateBody& b) { d.Field("key", b.key); }

Answer hRotateBackendKey(Req& r) {
  auto* hosted = Want<HostedBackend>(r);
  if (!hosted) return NotFound();
  RotateBody in;
  if (!r.Decode(in) || (in.key != "publishable" && in.key != "secret" && in.key != "s3")) return BadRequest();
  std::string id = r.Param("id");
  return Map(r, id, hosted->RotateBackendKey(r.ctx, id, in.key));
}

struct AuthBody {
  // Optional, so that turning the confirmation off counts as a change and is not mistaken for a
  // missing key.
  std::optional<bool> confirm_email;
  std::string add_redirect;
  std::string remove_redirect;
};
void DecodeFields(base::json::Decoder& d, AuthBody& b) {
  d.Field("confirm_email", b.confirm_email).Field("add_redirect", b.add_redirect).Field("remove_redirect", b.remove_redirect);
}

Answer hSetBackendAuth(Req& r) {
  auto* hosted = Want<HostedBackend>(r);
  if (!hosted) return NotFound();
  AuthBody in;
  if (!r.Decode(in)) return BadRequest();
  // Exactly one change is taken per request. {"confirm_email": false} counts 1 and passes; the
  // same with an add_redirect counts 2, and {} counts 0, both answered 400. An empty string counts
  // as not sent.
  int changes = (in.confirm_email ? 1 : 0) + (in.add_redirect.empty() ? 0 : 1) + (in.remove_redirect.empty() ? 0 : 1);
  if (changes != 1) return BadRequest();
  // The request is built anew from the checked fields, so the backend gets an object with a single
  // key and nothing else the client may have sent.
  Json req = Json::object();
  if (in.confirm_email) req["confirm_email"] = *in.confirm_email;
  if (!in.add_redirect.empty()) req["add_redirect"] = in.add_redirect;
  if (!in.remove_redirect.empty()) req["remove_redirect"] = in.remove_redirect;
  std::string id = r.Param("id");
  return Map(r, id, hosted->SetBackendAuth(r.ctx, id, req));
}

}  // namespace kit

namespace kit {

struct ProviderBody {
  std::string client_id;
  std::string secret;
};
void DecodeFields(base::json::Decoder& d, ProviderBody& b) { d.Field("client_id", b.client_id).Field("secret", b.secret); }

Answer hSetBackendProvider(Req& r) {
  auto* hosted = Want<HostedBackend>(r);
  if (!hosted) return NotFound();
  std::string provider = r.Param("provider");
  if (provider != "google" && provider != "github") return BadRequest();
  std::string id = r.Param("id");
  // One handler serves both methods. DELETE is settled before the decoding because it needs no
  // body, and nullopt tells the backend to remove the provider. The provider's name has been
  // checked for both by then.
  if (r.http.method == "DELETE") return Map(r, id, hosted->SetBackendProvider(r.ctx, id, provider, std::nullopt));
  ProviderBody in;
  if (!r.Decode(in) || !ProviderValueOK(in.client_id) || !ProviderValueOK(in.secret)) return BadRequest();
  return Map(r, id,
             hosted->SetBackendProvider(r.ctx, id, provider, Json{{"client_id", in.client_id}, {"secret", in.secret}}));
}

// ---- sizes and priority -----------------------------------------------------------


Json CopiesError() { return Server::Catalog("QV-RESOURCES-003", {{"what", "Copies"}, {"min", "1"}, {"max", "4"}}); }

struct ResourcesBody {
  double cpus = 0;
  int64_t ram_mb = 0;
  int64_t disk_mb = 0;
  // Kept as raw JSON to hold three cases apart: a missing key leaves the optional empty and the
  // setting alone, while an explicit null is a value that WholeIn refuses, which gives 422.
  // copies_max works the same way.
  std::optional<Json> copies;
  std::optional<Json> copies_max;
};
void DecodeFields(base::json::Decoder& d, ResourcesBody& b) {
  d.Field("cpus", b.cpus).Field("ram_mb", b.ram_mb).Field("disk_mb", b.disk_mb);
  // Raw, so that a null that is there is told from a key that is not.
  if (const Json* v = d.Find("copies")) b.copies = *v;
  if (const Json* v = d.Find("copies_max")) b.copies_max = *v;
}

std::optional<int64_t> WholeIn(const Json& v, int64_t lo, int64_t hi) {
  // Only numbers written as whole ones pass: 2 does, while 2.0, "2" and null do not.
  if (!v.is_number_integer()) return std::nullopt;
  // Large unsigned values must be stopped before the conversion: 18446744073709551615 would turn
  // into -1, which a range with a negative lo would accept. The cast of hi needs hi to be zero or
  // more, and both callers pass 4.
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(hi)) return std::nullopt;
  int64_t n = v.get<int64_t>();
  if (n < lo || n > hi) return std::nullopt;
  return n;
}

Answer hSetResources(Req& r) {
  auto* sizes = Want<ResourcesBackend>(r);
  if (!sizes) return NotFound();
  ResourcesBody in;
  if (!r.Decode(in)) return BadRequest();
  Resources res{in.cpus, in.ram_mb, in.disk_mb};
  if (in.copies) {
    auto n = WholeIn(*in.copies, 1, 4);
    if (!n) return Answer::Value(422, CopiesError());
    res.copies = *n;
  }
  if (in.copies_max) {
    // The lower bound is 0 here, while copies itself starts at 1.
    auto n = WholeIn(*in.copies_max, 0, 4);
    if (!n) return Answer::Value(422, CopiesError());
    res.copies_max = *n;
  }
  std::string id = r.Param("id");
  return Map(r, id, sizes->SetResources(r.ctx, id, res));
}

Answer hDefaultResources(Req& r) {
  auto* sizes = Want<ResourcesBackend>(r);
  if (!sizes) return NotFound();
  if (!MachineChanger(r)) return AdminOnly(r);
  Resources in;
  if (!r.Decode(in)) return BadRequest();
  return Map(r, "", sizes->SetDefaultResources(r.ctx, in));
}

// Priority and make room: the permission comes before the interface.
struct RankBody {
  std::string rank;
};
void DecodeFields(base::json::Decoder& d, RankBody& b) { d.Field("rank", b.rank); }

// The caller part of a priority or make-room line.
AuditLine RoomLine(Req& r, std::string action, const std::string& app) {
  AuditLine l = CallerLine(r, std::move(action));
  l.project = app;
  // Only two words are used: a socket session is "socket", and every other kind is written as
  // "dashboard".
  l.via = Classify(l.session) == CallerKind::kSocket ? "socket" : "dashboard";
  // Preset, because the handlers write this line only after the operation has succeeded.
  l.result = "ok";
  return l;
}

Answer hSetPriority(Req& r) {
  if (!HasPerm(r, "admin")) return Refuse(403, "QV-TOKENS-020");
  auto* pb = Want<PriorityBackend>(r);
  if (!pb) return NotFound();
  RankBody in;
  if (!r.Decode(in)) return BadRequest();
  // A body that decodes but holds an unknown rank is a 422, not a 400. A missing rank stays empty
  // and ends here too.
  if (in.rank != "priority" && in.rank != "normal" && in.rank != "background") return Refuse(422, "QV-RESOURCES-009");
  std::string id = r.Param("id");
  auto p = pb->SetPriority(r.ctx, id, in.rank);
  if (p) {
    AuditLine l = RoomLine(r, "priority", id);
    l.rank = in.rank;
    r.s.WriteAudit(l);
  }
  return Map(r, id, p);
}

Answer hMakeRoom(Req& r) {
  if (!HasPerm(r, "admin")) return Refuse(403, "QV-TOKENS-020");
  auto* pb = Want<PriorityBackend>(r);
  if (!pb) return NotFound();
  // The body is read as a raw value and not into a struct, so the JSON type of hours can be
  // inspected below.
  auto v = r.DecodeValue();
  if (!v || !v->is_object()) return BadRequest();
  // Only a whole JSON number of 1, 6 or 24: "6" or 6.0 is no period.
  int64_t hours = 0;
  // A missing key or a wrong type leaves hours at 0. As 0 is no allowed period, the single test
  // that follows refuses those cases along with every other number.
  if (auto it = v->find("hours"); it != v->end() && it->is_number_integer()) hours = it->get<int64_t>();
  if (hours != 1 && hours != 6 && hours != 24) return Refuse(422, "QV-RESOURCES-007");
  std::string id = r.Param("id");
  auto p = pb->MakeRoom(r.ctx, id, hours);
  if (!p) {
    // Room that is already being made is a conflict the client can explain, so it gets 409 with
    // the name of the app concerned. Other errors take the usual mapping, and no failure reaches
    // the audit line below.
    if (const auto* on = base::As<RoomOnError>(p.error()))
      return Answer::Value(409, Server::Catalog("QV-RESOURCES-008", {{"app", on->name}}));
    return r.s.Result(id, nullptr, p.error());
  }
  AuditLine l = RoomLine(r, "make_room_on", id);
  l.hours = hours;
  r.s.WriteAudit(l);
  return Map(r, id, p);
}

Answer hEndMakeRoom(Req& r) {
  if (!HasPerm(r, "admin")) return Refuse(403, "QV-TOKENS-020");
  auto* pb = Want<PriorityBackend>(r);
  if (!pb) return NotFound();
  std::string id = r.Param("id");
  auto p = pb->EndMakeRoom(r.ctx, id);
  if (p) r.s.WriteAudit(RoomLine(r, "make_room_off", id));
  return Map(r, id, p);
}

// ---- paired machines ----------------------------------------------------------

std::string MachineCaller(const Req& r) {
  PeerInfo p = PeerFrom(r.ctx);
  // The name is what follows the kSessionMachine prefix in the session. An empty string means the
  // caller is no paired machine, so handlers use the result both as their permission check and as
  // the caller's identity.
  return Classify(p) == CallerKind::kMachine ? p.session.substr(kSessionMachine.size()) : "";
}
bool OnlineCaller(const Req& r) {
  PeerInfo p = PeerFrom(r.ctx);
  return OwnPeople(Classify(p));
}
bool PairCaller(const Req& r, Cred* cred) {
  // On success either branch leaves the caller's credentials in cred, which the handlers then test
  // for root. After a false return cred is not to be used.
  if (MasterOK(r)) {
    *cred = PeerFrom(r.ctx).cred;
    return true;
  }
  return TokenCaller(r, cred);
}
bool MachineNameOK(const std::string& n) {
  static const re2::RE2 re(R"(^[A-Za-z0-9._-]{1,40}$)");
  return re2::RE2::FullMatch(n, re);
}

void AuditMachineChange(Req& r, const std::string& action) {
  // The result is always written as "ok", so this may be called only once the change has
  // succeeded.
  PeerInfo p = PeerFrom(r.ctx);
  AuditLine l;
  l.time = r.s.config().now();
  l.action = action;
  l.via = ViaWord(Classify(p.session));
  l.uid = p.cred.uid;
  l.pid = p.cred.pid;
  l.session = p.session;
  l.result = "ok";
  r.s.WriteAudit(l);
}

Answer hMachines(Req& r) {
  auto* m = r.s.config().machines;
  if (!m) return NotFound();
  // A paired machine may not read this list: it would learn of the other machines paired with this
  // one.
  if (!MachineCaller(r).empty()) return Forbidden();
  auto v = m->List(r.ctx);
  if (!v) return r.s.Fail(v.error());
  Json j = *v;
  for (const char* k : {"machines", "stored"}) ListIn(j, k);
  // "this" is a nested object with a list of its own. It is looked up first because indexing a
  // missing key on a mutable JSON object would create it.
  if (j.is_object() && j.contains("this")) ListIn(j["this"], "apps");
  // The key is present only for a MasterCall; for others it is absent rather than false.
  if (MasterCall(r)) j["master_token"] = true;
  return Answer::Value(200, std::move(j));
}

// Pairing decides which other computers may call this one as its owner's:
// it is the admin's, as themselves (not root).
Answer hMachineCode(Req& r) {
  auto* m = r.s.config().machines;
  if (!m) return NotFound();
  Cred cred;
  if (!PairCaller(r, &cred)) return Forbidden();
  // Root is tested before the admin rule, so it gets the code made for this case and not the
  // general AdminOnly answer.
  if (cred.uid == 0) return Refuse(403, "QV-PAIR-011");
  if (!MasterOK(r) && !MachineAdmin(r)) return AdminOnly(r);
  auto v = m->Code(r.ctx, cred);
  if (!v) return r.s.Fail(v.error());
  AuditMachineChange(r, "machine_code");
  return Answer::Value(201, *v);
}

struct JoinBody {
  std::string address;
  std::string code;
};
void DecodeFields(base::json::Decoder& d, JoinBody& b) { d.Field("address", b.address).Field("code", b.code); }

Answer hJoinMachine(Req& r) {
  auto* m = r.s.config().machines;
  if (!m) return NotFound();
  Cred cred;
  if (!PairCaller(r, &cred)) return Forbidden();
  JoinBody in;
  // The sizes are counted in bytes, and an address of exactly 300 or a code of exactly 40 still
  // passes.
  if (!r.Decode(in) || in.address.empty() || in.address.size() > 300 || in.code.empty() || in.code.size() > 40)
    return BadRequest();
  if (cred.uid == 0) return Refuse(403, "QV-PAIR-011");
  if (!MasterOK(r) && !MachineAdmin(r)) return AdminOnly(r);
  return Map(r, "", m->Join(r.ctx, Json{{"address", in.address}, {"code", in.code}}, cred));
}

struct ElsewhereBody {
  std::optional<bool> elsewhere;
};
void DecodeFields(base::json::Decoder& d, ElsewhereBody& b) { d.Field("elsewhere", b.elsewhere); }

Answer hSetMachine(Req& r) {
  auto* m = r.s.config().machines;
  if (!m) return NotFound();
  if (!OnlineCaller(r) && !MasterCall(r)) return Forbidden();
  if (PeopleNotAdmin(r)) return AdminOnly(r);
  ElsewhereBody in;
  if (!r.Decode(in) || !in.elsewhere) return BadRequest();
  std::string name = r.Param("name");
  if (!MachineNameOK(name)) return BadRequest();
  return Map(r, "", m->SetElsewhere(r.ctx, name, *in.elsewhere));
}

// The path form names every paired machine but one called "." or "..",
// paired before such names were refused, which no path can carry: the
// query form names those alone.
Answer RemoveNamed(Req& r, const std::string& name, bool by_query) {
  auto* m = r.s.config().machines;
  if (!m) return NotFound();
  if (!OnlineCaller(r) && !MasterOK(r)) return Forbidden();
  if (!MasterOK(r) && !MachineAdmin(r)) return AdminOnly(r);
  // Each form accepts only its own names: an ordinary name in the query is a 404, as is a missing
  // one, which arrives as an empty string.
  if (by_query ? !DotName(name) : !MachineNameOK(name)) return NotFound();
  return Map(r, "", m->Remove(r.ctx, name));
}

Answer hRemoveMachine(Req& r) { return RemoveNamed(r, r.Param("name"), false); }

Answer hRemoveMachineNamed(Req& r) { return RemoveNamed(r, Query(r, "name").value_or(""), true); }

Answer hMachineCard(Req& r) {
  auto* m = r.s.config().machines;
  if (!m) return NotFound();
  auto v = m->Card(r.ctx);
  if (!v) return r.s.Fail(v.error());
  Json j = *v;
  ListIn(j, "apps");
  return Answer::Value(200, std::move(j));
}

struct PairingBody {
  std::optional<bool> on;
};
void DecodeFields(base::json::Decoder& d, PairingBody& b) { d.Field("on", b.on); }

Answer hSetPairing(Req& r) {
  auto* m = r.s.config().machines;
  // The config holds a single machines pointer, and extra abilities such as this one, FleetUpdater
  // and MachineBackupStore are found by its dynamic type. A null pointer casts to null, so the
  // handlers that test only the result of the cast cover both cases.
  auto* sw = dynamic_cast<PairingSwitch*>(m);
  if (!m || !sw) return NotFound();
  if (!SocketPeer(r.ctx) || HasGrant(r)) return Forbidden();
  if (!MachineAdmin(r)) return AdminOnly(r);
  PairingBody in;
  if (!r.Decode(in) || !in.on) return BadRequest();
  if (auto st = sw->SetPairing(r.ctx, *in.on); !st) return r.s.Fail(st.error());
  AuditMachineChange(r, *in.on ? "pairing_on" : "pairing_off");
  // The answer is the machine card, read after the change. An error from there concerns the
  // reading only: the switch has been changed and audited by then.
  return hMachineCard(r);
}

Answer hUpdateMachines(Req& r) {
  auto* fu = dynamic_cast<FleetUpdater*>(r.s.config().machines);
  if (!fu) return NotFound();
  if (!OnlineCaller(r) && !MasterCall(r)) return Forbidden();
  if (PeopleNotAdmin(r)) return AdminOnly(r);
  auto v = fu->UpdateAll(r.ctx);
  if (!v) return r.s.Fail(v.error());
  Json j = *v;
  ListIn(j, "machines");
  return Answer::Value(200, std::move(j));
}

struct UpdateBody {
  std::string version;
};
void DecodeFields(base::json::Decoder& d, UpdateBody& b) { d.Field("version", b.version); }

Answer hMachineUpdate(Req& r) {
  auto* fu = dynamic_cast<FleetUpdater*>(r.s.config().machines);
  if (!fu) return NotFound();
  // The machine is known by its session and not by anything in the body, so it cannot speak for
  // another one. hUnpaired and the backup handlers rely on the same thing.
  std::string from = MachineCaller(r);
  if (from.empty()) return Forbidden();
  UpdateBody in;
  // The version may be empty, which is left to the updater to interpret; only one longer than 64
  // bytes is refused.
  if (!r.Decode(in) || in.version.size() > 64) return BadRequest();
  auto v = fu->MachineUpdate(r.ctx, from, in.version);
  if (!v) return r.s.Fail(v.error());
  return Answer::Value(202, *v);
}

Answer hUnpaired(Req& r) {
  auto* m = r.s.config().machines;
  if (!m) return NotFound();
  std::string from = MachineCaller(r);
  if (from.empty()) return Forbidden();
  return MapStatus(r, "", m->Unpaired(r.ctx, from));
}

// These wrappers tie each route to one HostedBackend method. BackendAuth has only a reading one
// here, because its change takes several kinds of value and not a single switch, and so has a
// handler of its own above.
Answer hBackend(Req& r) { return GetPart<&HostedBackend::GetBackend>(r); }
Answer hSetBackend(Req& r) { return SetPart<&HostedBackend::SetBackend>(r); }
Answer hBackendAuth(Req& r) { return GetPart<&HostedBackend::BackendAuth>(r); }
Answer hBackendStorage(Req& r) { return GetPart<&HostedBackend::BackendStorage>(r); }
Answer hSetBackendStorage(Req& r) { return SetPart<&HostedBackend::SetBackendStorage>(r); }
Answer hBackendRealtime(Req& r) { return GetPart<&HostedBackend::BackendRealtime>(r); }
Answer hSetBackendRealtime(Req& r) { return SetPart<&HostedBackend::SetBackendRealtime>(r); }
Answer hBackendFunctions(Req& r) { return GetPart<&HostedBackend::BackendFunctions>(r); }
Answer hSetBackendFunctions(Req& r) { return SetPart<&HostedBackend::SetBackendFunctions>(r); }


// ---- backups kept for paired machines ------------------------------------------

MachineBackupStore* BackupStoreOf(Req& r) { return dynamic_cast<MachineBackupStore*>(r.s.config().machines); }

// An object name is used as the path gives it: a name with escaped
// characters could mean another object than the one the signed path shows.
bool PlainPath(const Req& r) {
  // The path passes only if unescaping changes nothing. "/a%2Fb" becomes "/a/b", differs and is
  // refused, as is a path that cannot be unescaped.
  auto un = base::PercentUnescape(r.http.path);
  return un && *un == r.http.path;
}

Answer hPutMachineBackup(Req& r) {
  auto* st = BackupStoreOf(r);
  if (!st) return NotFound();
  std::string from = MachineCaller(r);
  if (from.empty()) return Forbidden();
  if (!PlainPath(r)) return BadRequest();
  // The store is told the size together with the body, so an upload that does not state its length
  // is refused with 411 before any of it is read here.
  if (!r.http.content_length) return Refuse(411);
  // The limit is 64 shifted left by 30, which is 68719476736 bytes or 64 GiB, and a backup of
  // exactly that size passes. The 64-bit type is needed because the shift would overflow an int.
  // The check also makes the cast to int64_t below lossless.
  if (*r.http.content_length > (uint64_t{64} << 30)) return Refuse(413);
  return MapStatus(r, "", st->PutBackup(r.ctx, from, r.Param("name"), static_cast<int64_t>(*r.http.content_length),
                                        r.body));
}

Answer hGetMachineBackup(Req& r) {
  auto* st = BackupStoreOf(r);
  if (!st) return NotFound();
  std::string from = MachineCaller(r);
  if (from.empty()) return Forbidden();
  if (!PlainPath(r)) return BadRequest();
  auto got = st->GetBackup(r.ctx, from, r.Param("name"));
  if (!got) return MapError(r, "", got.error());
  Answer a;
  a.status = 200;
  a.kind = Answer::Kind::kRaw;
  // The reader is handed over to the answer, which keeps it alive while the body is being sent.
  // Only the body is moved out of got, so its size can still be read on the next line.
  a.raw = std::shared_ptr<BodyReader>(std::move(got->body));
  a.raw_size = got->size;
  return a;
}

Answer hDeleteMachineBackup(Req& r) {
  auto* st = BackupStoreOf(r);
  if (!st) return NotFound();
  std::string from = MachineCaller(r);
  if (from.empty()) return Forbidden();
  if (!PlainPath(r)) return BadRequest();
  return MapStatus(r, "", st->DeleteBackup(r.ctx, from, r.Param("name")));
}

Answer hListMachineBackups(Req& r) {
  auto* st = BackupStoreOf(r);
  if (!st) return NotFound();
  std::string from = MachineCaller(r);
  if (from.empty()) return Forbidden();
  if (!PlainPath(r)) return BadRequest();
  // A missing prefix and an empty one reach the store alike, as "".
  auto v = st->ListBackups(r.ctx, from, Query(r, "prefix").value_or(""));
  if (!v) return MapError(r, "", v.error());
  Json j = *v;
  ListIn(j, "objects");
  return Answer::Value(200, std::move(j));
}

Answer hMachineBackupsFree(Req& r) {
  auto* st = BackupStoreOf(r);
  if (!st) return NotFound();
  std::string from = MachineCaller(r);
  if (from.empty()) return Forbidden();
  if (!PlainPath(r)) return BadRequest();
  return Map(r, "", st->BackupsFree(r.ctx, from));
}

Answer hDeleteStored(Req& r) {
  auto* st = BackupStoreOf(r);
  if (!st) return NotFound();
  if (!OnlineCaller(r) && !MasterOK(r)) return Forbidden();
  if (PeopleNotAdmin(r)) return AdminOnly(r);
  static const re2::RE2 hex(R"(^[0-9a-f]{64}$)");
  const std::string host_id = r.Param("host_id");
  // Only 64 lowercase hex digits get through to the store, so a value with a slash or dots never
  // becomes part of a deletion. Anything else, uppercase digits included, is answered 404, as an
  // id that names nothing.
  if (!re2::RE2::FullMatch(host_id, hex)) return NotFound();
  base::Status done = st->DeleteStored(r.ctx, host_id);
  // Only a deletion that succeeded is audited. The status is kept in done so that the line can be
  // written before the same outcome is mapped to the answer.
  if (done) {
    AuditLine l = CallerLine(r, "machine_backups_deleted");
    l.via = ViaWord(Classify(PeerFrom(r.ctx).session));
    l.host_id = host_id;
    l.result = "ok";
    r.s.WriteAudit(l);
  }
  return MapStatus(r, "", done);
}

}  // namespace kit
}  // namespace qv::api
