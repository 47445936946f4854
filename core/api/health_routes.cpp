// Alerts and health: the list of alerts and which kinds are e-mailed, a
// test alert, an alert a script sends, and the health history of the
// computer and of one app; and the size, allocation and room texts those
// views carry.

#include <cmath>

#include <fmt/format.h>

#include "base/json_value.h"
#include "base/text.h"
#include "core/api/grants.h"
#include "core/api/identity.h"
#include "core/api/handler_kit.h"
#include "core/api/health_text.h"

namespace qv::api {

namespace sizes {

std::string Shortest(double v) { return fmt::format("{}", v); }

std::string SizeText(int64_t mb) {
  if (mb < 1024) return std::to_string(mb) + " MB";
  std::string s = fmt::format("{:.1f}", static_cast<double>(mb) / 1024);
  if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  return s + " GB";
}

namespace {
int64_t Int(const base::json::Value& j, const char* k) {
  if (!j.is_object() || !j.contains(k) || !j[k].is_number()) return 0;
  return j[k].is_number_integer() ? j[k].get<int64_t>() : static_cast<int64_t>(j[k].get<double>());
}
double Real(const base::json::Value& j, const char* k) {
  if (!j.is_object() || !j.contains(k) || !j[k].is_number()) return 0;
  return j[k].get<double>();
}
bool Flag(const base::json::Value& j, const char* k) {
  return j.is_object() && j.contains(k) && j[k].is_boolean() && j[k].get<bool>();
}
std::string GB1(int64_t mb) { return fmt::format("{:.1f}", static_cast<double>(mb) / 1024); }
constexpr const char* kDot = " \u00b7 ";
}  // namespace

std::string SizeLine(bool website, const base::json::Value& size) {
  std::vector<std::string> services;
  if (size.is_object() && size.contains("services") && size["services"].is_array()) {
    for (const auto& s : size["services"])
      if (s.is_string()) services.push_back(s.get<std::string>());
  }
  const std::string tail = Shortest(Real(size, "cpus")) + " CPU" + kDot + SizeText(Int(size, "memory_mb")) +
                           " memory (" + SizeText(Int(size, "reserved_mb")) + " reserved)" + kDot +
                           SizeText(Int(size, "disk_mb")) + " disk";
  if (website && !services.empty()) return "website, Backend: up to " + tail;
  if (website) return "website: " + SizeText(Int(size, "disk_mb")) + " disk";
  std::vector<std::string> head;
  head.push_back(size.is_object() ? size.value("name", "") : "");
  const int64_t copies = Int(size, "copies"), workers = Int(size, "workers");
  if (copies > 1) head.push_back(std::to_string(copies) + " copies");
  if (workers == 1) head.push_back("1 worker");
  if (workers > 1) head.push_back(std::to_string(workers) + " workers");
  for (const auto& s : services) head.push_back(s);
  std::string h;
  for (size_t i = 0; i < head.size(); ++i) h += (i ? ", " : "") + head[i];
  return h + ": up to " + tail;
}

std::string AllocatedLine(const base::json::Value& a) {
  auto gb_whole = [](int64_t mb) { return std::to_string(static_cast<int64_t>(std::round(static_cast<double>(mb) / 1024))); };
  return "Allocated: " + Shortest(Real(a, "cpus")) + " of " + std::to_string(Int(a, "machine_cpus")) + " CPUs" + kDot +
         GB1(Int(a, "memory_mb")) + " of " + GB1(Int(a, "machine_memory_mb")) + " GB memory (" +
         SizeText(Int(a, "reserved_mb")) + " reserved)" + kDot + gb_whole(Int(a, "disk_mb")) + " of " +
         gb_whole(Int(a, "machine_disk_mb")) + " GB disk";
}

std::string CapacityLine(const base::json::Value& card) {
  const int64_t kept = Int(card, "kept_free_mb");
  const std::string kept_part = kept > 0 ? "; " + GB1(kept) + " GB kept free for your own work" : "";
  const std::string mem = GB1(Int(card, "memory_free_mb")), disk = GB1(Int(card, "disk_free_mb"));
  const std::string short_tail = " (" + mem + " GB memory, " + disk + " GB disk free" + kept_part + ").";
  const std::string long_tail =
      " (" + mem + " GB memory, " + disk + " GB disk free on this computer" + kept_part + ").";
  const int64_t fit = Int(card, "apps_fit");
  const int64_t free_addresses = card.is_object() && card.contains("free_addresses") ? Int(card, "free_addresses") : -1;
  if (fit == 0 && free_addresses == 0) return "Room for no more apps: all 3 public addresses are in use" + short_tail;
  if (const int64_t over = Int(card, "over_budget_mb"); over > 0) {
    return "Room for no more apps: the apps reserve " + GB1(over) +
           " GB more than the memory set aside for apps; publishing another app or turning a part on is refused "
           "until one is taken offline" +
           long_tail;
  }
  if (fit == 0 && Flag(card, "reserves_full")) {
    return "Room for no more apps: the memory set aside for apps is all reserved (" + mem + " GB memory, " + disk +
           " GB disk free on this computer" + kept_part + ").";
  }
  if (fit == 1) return "Room for about 1 more app" + short_tail;
  return "Room for about " + std::to_string(fit) + " more apps" + short_tail;
}

}  // namespace sizes

namespace kit {

bool AlertsCaller(const Req& r) {
  auto [g, has] = GrantFrom(r.ctx);
  if (has) return g.kind == kKindMaster;
  PeerInfo p = PeerFrom(r.ctx);
  return p.present && OwnPeople(Classify(p));
}

bool MachineChanger(const Req& r) {
  if (HasGrant(r)) return MasterCall(r);
  return OwnPeople(Classify(PeerFrom(r.ctx))) && MachineAdmin(r);
}

namespace {

const std::vector<std::string> kKinds = {"crash", "start", "backup", "place", "disk", "key", "update"};
const std::vector<std::string> kAppKinds = {"crash", "backup", "start"};
const std::vector<std::string> kLevels = {"error", "warning", "info"};

bool In(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}


bool FromMachine(const Req& r) { return Classify(PeerFrom(r.ctx)) == CallerKind::kMachine; }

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
  while (!s.empty()) {
    base::Rune ru = base::DecodeRune(s);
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
  if (!limited && !AlertsCaller(r)) return Forbidden();
  // A member who is not the admin reads the alerts of the apps they reach,
  // as an app-limited token does: the computer's own alerts are the admin's.
  auto* gate = Want<AppGate>(r);
  const bool member = !limited && !HasGrant(r) && gate && !gate->Admin(r.ctx);
  auto all = Query(r, "all");
  auto list = b->AlertList(r.ctx, all && *all == "1");
  if (!list) return r.s.Result("", nullptr, list.error());
  Json out = Json::array();
  for (const auto& a : *list) {
    if (limited || member) {
      const std::string kind = a.is_object() ? a.value("kind", "") : "";
      const std::string app = a.is_object() ? a.value("project", "") : "";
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
  if (!r.Decode(in) || !in.on) return BadRequest();
  const std::string kind = r.Param("kind");
  if (!AlertKindOK(kind)) return NotFound();
  if (auto st = b->SetAlertKind(r.ctx, kind, *in.on); !st) return r.s.Result("", nullptr, st.error());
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
  ListIn(j, "apps");
  return Answer::Value(200, std::move(j));
}

Answer hProjectHealth(Req& r) {
  auto* b = Want<HealthBackend>(r);
  if (!b) return NotFound();
  if (FromMachine(r)) return Forbidden();
  const std::string id = r.Param("id");
  auto [g, has] = GrantFrom(r.ctx);
  if (has && !g.Reaches(id)) return NotFound();
  auto range = Range(r);
  if (!range) return BadRequest();
  auto v = b->ProjectHealth(r.ctx, id, *range);
  if (!v) return r.s.Fail(v.error());
  return Answer::Value(200, *v);
}

}  // namespace kit
}  // namespace qv::api
