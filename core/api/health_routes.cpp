// Alerts and health: the list of alerts and which kinds are e-mailed, a
// test alert, an alert a script sends, and the health history of the
// computer and of one app. The size, allocation and room texts those views
// carry are health_text.cpp, which the client shares.

#include "base/json_value.h"
#include "base/text.h"
#include "core/api/grants.h"
#include "core/api/identity.h"
#include "core/api/handler_kit.h"

namespace qv::api {

namespace kit {

// A request that carries a grant is judged by the grant alone, so an app's token is turned away
// here even when a person of this computer presents it. Only without a grant does the peer count,
// and then it has to be present.
bool AlertsCaller(const Req& r) {
  auto [g, has] = GrantFrom(r.ctx);
  if (has) return g.kind == kKindMaster;
  PeerInfo p = PeerFrom(r.ctx);
  return p.present && OwnPeople(Classify(p));
}

// Stricter than AlertsCaller for people: without a grant the caller must also pass MachineAdmin.
// With a grant, only a master call gets through. Handlers that change a setting of the computer
// ask this one, those that only read ask AlertsCaller.
bool MachineChanger(const Req& r) {
  if (HasGrant(r)) return MasterCall(r);
  return OwnPeople(Classify(PeerFrom(r.ctx))) && MachineAdmin(r);
}

namespace {

const std::vector<std::string> kKinds = {"crash", "start", "backup", "place", "disk", "key", "update"};
// The kinds that hAlerts lets through to an app-limited token or a member. Every entry is also in
// kKinds.
const std::vector<std::string> kAppKinds = {"crash", "backup", "start"};
const std::vector<std::string> kLevels = {"error", "warning", "info"};

bool In(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}


bool FromMachine(const Req& r) { return Classify(PeerFrom(r.ctx)) == CallerKind::kMachine; }

// Optional, so that a missing or null "on" can be told from false: hSetAlertKind answers 400 to
// the first two and switches off on the last.
struct SwitchBody {
  std::optional<bool> on;
};
void DecodeFields(base::json::Decoder& d, SwitchBody& b) { d.Field("on", b.on); }

struct SendBody {
  std::string level, line;
};
void DecodeFields(base::json::Decoder& d, SendBody& b) { d.Field("level", b.level).Field("line", b.line); }

// The range of the query: refused when given twice; "24h" when empty.
std::optional<std::string> Range(const Req& r) {
  int seen = 0;
  std::string_view q = r.http.query;
  // Names are unescaped before they are compared, so "r%61nge=7d&range=24h" counts as two ranges.
  // A bare "range" without "=" counts as well, because substr up to npos takes the whole pair.
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    if (base::PercentUnescapeLoose(pair.substr(0, pair.find('=')), base::Plus::kSpace) == "range") ++seen;
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  if (seen > 1) return std::nullopt;
  auto v = Query(r, "range");
  if (!v || v->empty()) return "24h";
  if (*v != "24h" && *v != "7d" && *v != "30d") return std::nullopt;
  return *v;
}

bool AlertKindOK(const std::string& kind) { return In(kKinds, kind); }

bool AlertSendOK(const std::string& level, const std::string& line) {
  if (!In(kLevels, level)) return false;
  if (base::TrimSpace(line).empty()) return false;
  size_t n = 0;
  std::string_view s = line;
  // The limit is in characters, not bytes: 500 two-byte letters, 1000 bytes, still pass, while 501
  // plain letters do not.
  while (!s.empty()) {
    base::Rune ru = base::DecodeRune(s);
    // Broken UTF-8 decodes to kRuneError with a size of at most 1. A replacement character really
    // written in the text is three bytes long and is accepted.
    if (ru.r == base::kRuneError && ru.size <= 1) return false;
    s.remove_prefix(static_cast<size_t>(ru.size));
    ++n;
  }
  return n <= 500;
}

}  // namespace

Answer hAlerts(Req& r) {
  auto* b = Want<AlertsBackend>(r);
  if (!b) return NotFound();
  auto [g, limited] = AppsOnly(r.ctx);
  // App-limited tokens fail AlertsCaller, so they are let past it here and get the filtered list
  // below instead of a refusal.
  if (!limited && !AlertsCaller(r)) return Forbidden();
  // A member who is not the admin reads the alerts of the apps they reach,
  // as an app-limited token does: the computer's own alerts are the admin's.
  auto* gate = Want<AppGate>(r);
  const bool member = !limited && !HasGrant(r) && gate && !gate->Admin(r.ctx);
  auto all = Query(r, "all");
  // Only the exact value "1" asks for all alerts; "all=true" gives the same list as no parameter.
  auto list = b->AlertList(r.ctx, all && *all == "1");
  if (!list) return r.s.Result("", nullptr, list.error());
  Json out = Json::array();
  for (const auto& a : *list) {
    if (limited || member) {
      // An entry that is not an object yields empty strings and so is dropped for limited callers
      // and members.
      const std::string kind = a.is_object() ? a.value("kind", "") : "";
      const std::string app = a.is_object() ? a.value("project", "") : "";
      // An alert needs both an app kind and an app: a "disk" alert with an empty project stops
      // here, before any question of reach.
      if (!In(kAppKinds, kind) || app.empty()) continue;
      if (limited ? !g.Reaches(app) : !r.s.LocalReaches(r.ctx, app)) continue;
    }
    out.push_back(a);
  }
  return Answer::Value(200, std::move(out));
}

Answer hSetAlertKind(Req& r) {
  auto* b = Want<AlertsBackend>(r);
  if (!b) return NotFound();
  if (!MachineChanger(r)) return AdminOnly(r);
  SwitchBody in;
  // The body is checked before the kind, so a bad body answers 400 even for a kind that does not
  // exist.
  if (!r.Decode(in) || !in.on) return BadRequest();
  const std::string kind = r.Param("kind");
  // The match is exact, so "Crash" answers 404.
  if (!AlertKindOK(kind)) return NotFound();
  if (auto st = b->SetAlertKind(r.ctx, kind, *in.on); !st) return r.s.Result("", nullptr, st.error());
  // The kind answered is the one from the path; a "kind" in the body changes nothing.
  return Answer::Value(200, Json{{"kind", kind}, {"on", *in.on}});
}

Answer hTestAlert(Req& r) {
  auto* b = Want<AlertsBackend>(r);
  if (!b) return NotFound();
  if (!MachineChanger(r)) return AdminOnly(r);
  return MapStatus(r, "", b->TestAlert(r.ctx));
}

Answer hSendAlert(Req& r) {
  auto* b = Want<AlertsBackend>(r);
  if (!b) return NotFound();
  if (!AlertsCaller(r)) return Forbidden();
  SendBody in;
  if (!r.Decode(in)) return BadRequest();
  if (!AlertSendOK(in.level, in.line)) return BadRequest();
  return MapStatus(r, "", b->SendAlert(r.ctx, in.level, in.line));
}

// The e-mail settings, which the alerts view shows beside the alerts.
Answer hEmail(Req& r) {
  auto* b = Want<EmailBackend>(r);
  if (!b) return NotFound();
  if (!AlertsCaller(r)) return Forbidden();
  return Map(r, "", b->Email(r.ctx));
}

// The outside watcher: the same callers as the e-mail settings it mails
// through.
Answer hWatch(Req& r) {
  auto* b = Want<WatchBackend>(r);
  if (!b) return NotFound();
  if (!AlertsCaller(r)) return Forbidden();
  return Map(r, "", b->Watch(r.ctx));
}

Answer hWatchOn(Req& r) {
  auto* b = Want<WatchBackend>(r);
  if (!b) return NotFound();
  if (!MachineChanger(r)) return AdminOnly(r);
  return Map(r, "", b->WatchOn(r.ctx));
}

Answer hWatchOff(Req& r) {
  auto* b = Want<WatchBackend>(r);
  if (!b) return NotFound();
  if (!MachineChanger(r)) return AdminOnly(r);
  return MapStatus(r, "", b->WatchOff(r.ctx));
}

Answer hHealth(Req& r) {
  auto* b = Want<HealthBackend>(r);
  if (!b) return NotFound();
  if (AppsOnly(r.ctx).second || FromMachine(r)) return Forbidden();
  auto range = Range(r);
  if (!range) return BadRequest();
  auto v = b->Health(r.ctx, *range);
  if (!v) return r.s.Result("", nullptr, v.error());
  Json j = *v;
  // The backend may give "apps" as null; clients get an empty array.
  ListIn(j, "apps");
  return Answer::Value(200, std::move(j));
}

Answer hProjectHealth(Req& r) {
  auto* b = Want<HealthBackend>(r);
  if (!b) return NotFound();
  if (FromMachine(r)) return Forbidden();
  const std::string id = r.Param("id");
  auto [g, has] = GrantFrom(r.ctx);
  // Answers 404 and not 403, so the refusal itself does not tell a token that the app is there.
  if (has && !g.Reaches(id)) return NotFound();
  auto range = Range(r);
  if (!range) return BadRequest();
  auto v = b->ProjectHealth(r.ctx, id, *range);
  if (!v) return r.s.Fail(v.error());
  return Answer::Value(200, *v);
}

}  // namespace kit
}  // namespace qv::api
