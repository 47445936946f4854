/*
 * Turns the tail of the audit log into a JSON list of recent activity, newest first, with an undo
 * suggestion on entries that can still be reversed. hActivity checks the query and the caller,
 * walks the log lines backwards, drops those the caller may not see, and shapes the rest with
 * ActivityItemOf. NewestChanges then finds the latest change of each kind per project, using
 * ChangeKind, and UndoHints offers a reversal for those alone. The two passes are joined by a
 * line's index in the log vector, carried as pos, so both must work on the same unmodified vector.
 */
#include "core/api/activity.h"

#include <map>

#include <re2/re2.h>

#include "base/json_value.h"
#include "base/text.h"
#include "core/api/asked.h"
#include "core/api/grants.h"
#include "core/api/handler_kit.h"
#include "core/api/route_list.h"

namespace qv::api {
namespace {

// 5 << 20 is 5,242,880. A change outside this tail is neither listed nor considered when undo
// hints are chosen.
constexpr int64_t kActivityTail = 5 << 20;
constexpr int64_t kActivityMax = 200;

// The search resumes after the inserted text, so a replacement that itself contains the pattern
// cannot loop. The pattern must not be empty: an empty one matches at every position and the loop
// would not end.
void Replace(std::string& s, std::string_view from, std::string_view to) {
  for (size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size()))
    s.replace(i, from.size(), to);
}

// An empty value leaves the key out altogether, so readers must treat a missing key as empty, as
// Str does.
void SetText(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

std::string Str(const Json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}

}  // namespace

// The two optionals mean different things: an empty outer one is unreadable text, which hActivity
// answers as a bad request, while an empty inner one means no lower bound. "36h" gives now minus
// 36 hours and "7d" now minus 168. The pattern wants one to four digits without a leading zero, so
// "0h" and "07d" are refused and the hour count stays at most 239,976.
std::optional<std::optional<Time>> ActivitySince(std::string_view text, Time now) {
  if (text.empty()) return std::optional<Time>{};
  if (auto t = base::ParseRFC3339(text)) return std::optional<Time>{*t};
  static const re2::RE2 re("^([1-9][0-9]{0,3})([hd])$");
  int n = 0;
  std::string unit;
  if (!re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re, &n, &unit)) return std::nullopt;
  auto hours = std::chrono::hours(unit == "d" ? n * 24 : n);
  return std::optional<Time>{now - hours};
}

// Returns nothing for lines that are not shown as activity, such as reads made with GET through a
// token or agent. The caller must still fill in pos and the machine name.
std::optional<ActivityItem> ActivityItemOf(const AuditLine& l) {
  std::string result = l.result;
  std::string action, asked, key = l.key, line;
  const std::string& a = l.action;
  if (a == "mcp_initialize") return std::nullopt;
  if (a == "db_connect" || a == "studio_open") {
    result = "ok";
  } else if (a == "app_note") {
    result = "ok";
    line = l.line;
  } else if (a == "token_request" || a == "agent_call") {
    if (l.method == "GET") return std::nullopt;
    // A call that only filed an ask did nothing yet: it must not read as done.
    result = l.status >= 400 ? "error" : l.result == kResultAsked ? kResultAsked : "ok";
  } else if (a.starts_with("agent_approval_")) {
    // "agent_approval_approved" becomes the action "approved", which UndoHints compares against.
    action = a.substr(std::string_view("agent_approval_").size());
    asked = l.asked;
    key.clear();
  } else if (l.tool.empty()) {
    return std::nullopt;
  }
  std::string route = l.route;
  // The log holds route templates, while the item shows the concrete path:
  // "/v1/projects/{id}/undo" for project "shop" becomes "/v1/projects/shop/undo". UndoHints relies
  // on this expanded form. With no key, "{name}" stays as written.
  Replace(route, "{id}", l.project);
  if (!key.empty()) Replace(route, "{name}", key);

  Json j = Json::object();
  j["time"] = base::FormatRFC3339(l.time);
  // Filled by hActivity; setting it here reserves its place right after the time.
  j["machine"] = "";
  SetText(j, "token", l.token_name);
  SetText(j, "parent", l.parent);
  SetText(j, "auth", l.auth);
  // The agent name wins over the client name, and either is marked as self-declared.
  std::string who = !l.agent.empty() ? l.agent : l.client;
  if (!who.empty()) j["agent"] = Json{{"name", who}, {"self_declared", true}};
  SetText(j, "tool", l.tool);
  SetText(j, "action", action);
  SetText(j, "asked", asked);
  SetText(j, "method", l.method);
  SetText(j, "route", route);
  SetText(j, "project", l.project);
  SetText(j, "key", key);
  if (l.status != 0) j["status"] = l.status;
  j["result"] = result;
  SetText(j, "line", line);
  // The database text travels beside the JSON, not in it, because UndoHints needs it but the
  // answer does not show it.
  return ActivityItem{std::move(j), l.database, 0};
}

// Names the slot a change occupies, so that a later change in the same slot supersedes an earlier
// one; an empty string means the line takes no slot. Opposite operations share a slot on purpose:
// publish and undo are both "release", online and offline both "online". Unlike UndoHints, this
// works on the unexpanded route.
std::string ChangeKind(const AuditLine& l) {
  if (l.project.empty()) return "";
  const std::string& a = l.action;
  if (a == "delete") return l.result == "ok" ? "delete" : "";
  if (a == "key_set" || a == "key_remove") return "key " + l.key;
  if (a == "agent_approval_approved") return l.asked == "delete" && l.result == "ok" ? "delete" : "";
  if (a != "request" && a != "agent_call" && a != "machine_call" && a != "token_request") return "";
  if (l.status >= 300 || l.method == "GET") return "";
  std::string rest = l.route;
  if (rest.starts_with("/v1/projects/{id}")) rest = rest.substr(std::string_view("/v1/projects/{id}").size());
  std::string call = l.method + " " + rest;
  // Deleting the project itself leaves nothing after the prefix, hence the trailing space. Just a
  // 200 counts here, not other codes below 300.
  if (call == "DELETE ") return l.status == 200 ? "delete" : "";
  if (call == "POST /publish" || call == "POST /undo") return "release";
  if (call == "POST /online" || call == "POST /offline") return "online";
  // The text up to the first space is the service, so "redis off" gives "database redis" and
  // turning redis on or off lands in one slot. Without a space the whole text is used.
  if (call == "PUT /database") return "database " + l.database.substr(0, l.database.find(' '));
  if (call == "PUT /keys/{name}" || call == "DELETE /keys/{name}") return "key " + l.key;
  return "";
}

// Expects the oldest line first. Walking from the end, the first line met for a project and kind
// is the newest, and insert reports false for the older ones. With a publish at index 3 and an
// undo at index 7 of the same project, just 7 is kept.
std::set<size_t> NewestChanges(const std::vector<AuditLine>& lines) {
  std::set<std::pair<std::string, std::string>> seen;
  std::set<size_t> out;
  for (size_t i = lines.size(); i-- > 0;) {
    std::string kind = ChangeKind(lines[i]);
    if (kind.empty()) continue;
    if (seen.insert({lines[i].project, kind}).second) out.insert(i);
  }
  return out;
}

std::string UndoDatabaseLabel(std::string_view service) {
  if (service == "postgres") return "Postgres";
  if (service == "redis") return "Redis";
  // A service without a display name of its own is named as it is.
  return std::string(service);
}

// Accepts either a bare array or an object holding one under "apps"; anything else, including the
// empty object UndoHints passes after a failed lookup, gives no hint.
std::optional<Json> RestoreHint(const Json& found, std::string_view app_id) {
  const Json* apps = found.is_array() ? &found : (found.is_object() && found.contains("apps") ? &found["apps"] : nullptr);
  if (!apps || !apps->is_array()) return std::nullopt;
  const Json* best = nullptr;
  Time best_t{};
  for (const auto& a : *apps) {
    if (Str(a, "project_id") != app_id || Str(a, "backup").empty()) continue;
    if (!a.value("this", false) || !a.value("opens", false)) continue;
    auto t = base::ParseRFC3339(Str(a, "newest"));
    // A backup with an unreadable time counts as the default time, so it can still be chosen when
    // it is the sole candidate but loses to one with a later date. On a tie the first one stays.
    Time at = t ? *t : Time{};
    if (!best || at > best_t) {
      best = &a;
      best_t = at;
    }
  }
  if (!best) return std::nullopt;
  return Json{{"label", "Restore from the last backup"},
              {"method", route::RestoreNew.method},
              {"path", route::RestoreNew.path},
              {"body", Json{{"backup", Str(*best, "backup")}}}};
}

namespace kit {
namespace {

// True when more than one release is in state "ok", so there is another to go back to, and a live
// release is dated at or after the given time. A missing backend or a failed listing gives false,
// which merely withholds the hint.
bool LiveSince(Req& r, const std::string& app_id, Time at) {
  auto* publish = Want<PublishBackend>(r);
  if (!publish) return false;
  auto rel = publish->Releases(r.ctx, app_id);
  if (!rel) return false;
  int good = 0;
  bool live_after = false;
  for (const auto& x : *rel) {
    if (Str(x, "state") == "ok") ++good;
    if (x.value("live", false)) {
      auto t = base::ParseRFC3339(Str(x, "time"));
      if (t && !(*t < at)) live_after = true;
    }
  }
  return good > 1 && live_after;
}

void UndoHints(Req& r, std::vector<ActivityItem>& items, const std::map<std::string, Project>& apps,
               bool on_computer, const std::set<size_t>& newest) {
  // Backups are looked up at most once per request, and not until a deleted project needs them. A
  // failed lookup is remembered as an empty object, so it is not retried for each item.
  std::optional<Json> found;
  for (auto& it : items) {
    Json& j = it.value;
    std::string project = Str(j, "project");
    if (Str(j, "result") != "ok" || project.empty() || !newest.count(it.pos)) continue;
    std::string base = "/v1/projects/" + project;
    auto app = apps.find(project);
    bool exists = app != apps.end();
    std::string route = Str(j, "route"), method = Str(j, "method"), key = Str(j, "key");
    std::string rest = route.starts_with(base) ? route.substr(base.size()) : route;
    std::string call = method + " " + rest;
    auto at = base::ParseRFC3339(Str(j, "time"));
    std::optional<Json> hint;
    if (call == "POST /publish") {
      if (exists && at && LiveSince(r, project, *at))
        hint = Json{{"label", "Undo"}, {"method", "POST"}, {"path", base + "/undo"}};
    } else if (call == "POST /offline") {
      if (exists && app->second.taken_offline)
        hint = Json{{"label", "Put online"}, {"method", "POST"}, {"path", base + "/online"}};
    } else if (route == base + "/database" && method == "PUT") {
      std::string service = it.database.substr(0, it.database.find(' '));
      // For "redis off" the service is "redis" and the comparison holds; any other wording after
      // the service name gives no hint.
      bool off = it.database == service + " off";
      bool known = service == "postgres" || service == "redis" || service == "postgis";
      if (off && exists && known)
        hint = Json{{"label", "Turn " + UndoDatabaseLabel(service) + " back on"},
                    {"method", "PUT"},
                    {"path", base + "/database"},
                    {"body", Json{{"service", service}, {"on", true}}}};
    } else if (!key.empty() && route == base + "/keys/" + key) {
      if (method == "PUT" && exists) hint = Json{{"label", "Remove key"}, {"method", "DELETE"}, {"path", route}};
    } else if ((route == base && method == "DELETE" && j.value("status", 0) == 200) ||
               (Str(j, "action") == "approved" && Str(j, "asked") == "delete")) {
      // If a project with this id exists again, restoring is not offered for the old deletion.
      if (!exists && on_computer) {
        if (!found) {
          found = Json::object();
          if (auto* fr = Want<FreshRestoreBackend>(r)) {
            auto got = fr->FoundBackups(r.ctx);
            if (got) found = *got;
          }
        }
        hint = RestoreHint(*found, project);
      }
    }
    if (hint) j["undo"] = std::move(*hint);
  }
}

}  // namespace

Answer hActivity(Req& r) {
  auto* registry = Want<ProjectsBackend>(r);
  if (!registry) return NotFound();
  auto since = ActivitySince(Query(r, "since").value_or(""), r.s.config().now());
  if (!since) return BadRequest();
  int64_t limit = kActivityMax;
  if (auto v = Query(r, "limit")) {
    // Eighteen digits at most keep the sum below the int64_t limit, so the loop cannot overflow.
    if (v->empty() || v->size() > 18) return BadRequest();
    int64_t n = 0;
    for (char c : *v) {
      if (c < '0' || c > '9') return BadRequest();
      n = n * 10 + (c - '0');
    }
    if (n < 1) return BadRequest();
    // A larger request is capped, not refused: 500 gives 200, while 0 is a bad request.
    limit = std::min(n, kActivityMax);
  }
  auto token = Query(r, "token");
  if (token && !TokenNameOK(*token) && !DotName(*token)) return BadRequest();

  PeerInfo p = PeerFrom(r.ctx);
  if (CallerKind k = Classify(p); k == CallerKind::kNone || k == CallerKind::kMachine) return Forbidden();
  int64_t uid = p.cred.uid;
  // The admin reads every line; a member who is not the admin their own
  // calls and the lines about the apps they reach.
  const bool admin = uid == 0 || (!HasGrant(r) && ReadsAll(r) && Want<AppGate>(r));
  const bool member = !ReadsAll(r);

  auto projects = registry->Projects(r.ctx);
  if (!projects) return r.s.Fail(projects.error());
  std::map<std::string, Project> apps;
  for (auto& x : *projects) apps.emplace(x.id, x);
  std::string machine = r.s.config().machine_name ? r.s.config().machine_name() : "";

  auto lines = ReadAuditTail(r.s.config().audit_log, kActivityTail);
  if (!lines) return r.s.Fail(lines.error());

  std::vector<ActivityItem> items;
  // The limit counts items kept, not lines read, so filtered lines do not use it up.
  for (size_t i = lines->size(); i-- > 0 && static_cast<int64_t>(items.size()) < limit;) {
    const AuditLine& l = (*lines)[i];
    // Skips instead of stopping, so the result does not depend on the log times being in strict
    // order.
    if (*since && l.time < **since) continue;
    if (token && l.token_name != *token) continue;
    auto app = l.project.empty() ? apps.end() : apps.find(l.project);
    bool exists = app != apps.end();
    // Other users' lines reach a non-admin only for projects that still exist, and a member must
    // also reach the project. Lines without a project, or about a deleted one, stay with the admin
    // and the user who caused them.
    if (l.uid != uid && !admin) {
      if (!exists) continue;
      if (member && !r.s.LocalReaches(r.ctx, l.project)) continue;
    }
    auto item = ActivityItemOf(l);
    if (!item) continue;
    // Must be the index into the log vector, not into items, because NewestChanges returns such
    // indexes.
    item->pos = i;
    item->value["machine"] = machine;
    if (exists) {
      // The app's current name goes just before "key", where it belongs.
      Json ordered = Json::object();
      // The object is rebuilt to place the name before the first of these three keys. Since
      // "result" is set on each item, the name is placed even when key and status are absent.
      for (auto& [k, v] : item->value.items()) {
        if (k == "key" || k == "status" || k == "result") {
          if (!ordered.contains("name")) ordered["name"] = app->second.name;
        }
        ordered[k] = v;
      }
      item->value = std::move(ordered);
    }
    items.push_back(std::move(*item));
  }
  // NewestChanges gets the whole tail, not the filtered items, so a later change hidden by the
  // token filter or by access still stops an older one from being offered for undo.
  if (!HasGrant(r) && Classify(p.session) != CallerKind::kToken)
    UndoHints(r, items, apps, OnComputer(r.ctx), NewestChanges(*lines));

  Json out = Json::array();
  for (auto& it : items) out.push_back(std::move(it.value));
  return Answer::Value(200, Json{{"activity", std::move(out)}});
}

}  // namespace kit
}  // namespace qv::api
