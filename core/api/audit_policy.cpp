// The audit of requests: the handler runs, and a local user's change (the
// routes below) or any call of an agent that asks first is written to the
// audit log with the status it got. Other callers' actions are written by
// their own handlers, or by the online address.

#include <algorithm>
#include <optional>
#include <string>

#include <re2/re2.h>

#include "base/http/http.h"
#include "base/json.h"
#include "base/json_value.h"
#include "core/api/asked.h"
#include "core/api/asks.h"
#include "core/api/policies.h"
#include "core/api/server.h"

namespace qv::api {
namespace {

struct DatabaseRequest {
  std::string service;
  std::optional<bool> on;
};
void DecodeFields(base::json::Decoder& d, DatabaseRequest& r) { d.Field("service", r.service).Field("on", r.on); }

bool Matches(const std::string& s, const char* pattern) {
  re2::RE2 re(pattern);
  return re2::RE2::FullMatch(s, re);
}

}  // namespace

Answer AuditPolicy(Server& s, Req& r, Handler h) {
  PeerInfo p = PeerFrom(r.ctx);
  bool has_grant = GrantFrom(r.ctx).second;
  std::string ask = r.Header("X-Quorvane-Ask-First");
  bool agent = !ask.empty() && r.http.method != "GET";
  CallerKind kind = Classify(p);
  bool local = kind != CallerKind::kNone && !has_grant && kind != CallerKind::kMachine && kind != CallerKind::kToken;
  if (!local) return h(r);
  // Every change to one of the user's apps or to what the whole computer
  // does leaves a line, the latter also when refused.
  bool change = RulesOf(r.route).audit != AuditRule::kNone;
  if (!change && !agent) return h(r);

  std::string database;
  if (r.route == route::SetDatabase) {
    std::string bytes;
    char buf[64 << 10];
    while (bytes.size() < (size_t{1} << 20)) {
      auto n = r.body.Read(buf, std::min(sizeof buf, (size_t{1} << 20) - bytes.size()));
      if (!n || *n == 0) break;
      bytes.append(buf, *n);
    }
    DatabaseRequest dr;
    if (base::json::Unmarshal(bytes, dr, base::json::Mode::kLenient) && dr.on &&
        (dr.service == "postgres" || dr.service == "redis" || dr.service == "postgis"))
      database = dr.service + (*dr.on ? " on" : " off");
    r.body.Unread(std::move(bytes));
  }

  Answer a = h(r);

  AuditLine l;
  l.time = s.config().now();
  l.action = "request";
  std::string id = r.Param("id");
  if (r.route.path.starts_with("/v1/projects/{id}") && Matches(id, "^[A-Za-z0-9_-]{1,128}$")) l.project = id;
  l.via = kind == CallerKind::kSocket ? "socket" : "dashboard";
  l.uid = p.cred.uid;
  l.pid = p.cred.pid;
  l.session = p.session;
  l.method = r.http.method;
  l.route = std::string(r.route.path);
  l.status = a.status;
  l.result = a.status >= 400 ? "error" : AnswerOnlyAsked(a.status, a.json()) ? kResultAsked : "ok";
  l.database = database;
  if (agent) {
    l.action = "agent_call";
    l.agent = AgentName(r.Header("X-Quorvane-Agent"));
    l.tool = AgentName(r.Header("X-Quorvane-Tool"));
    std::string name = r.Param("name");
    if (r.route.path.starts_with("/v1/projects/{id}/keys/") && Matches(name, "^[A-Za-z0-9_]{1,128}$"))
      l.key = name;
  }
  s.WriteAudit(l);
  return a;
}

}  // namespace qv::api
