// What of the alerts holds no state: mail texts, the alerts
// file's form, the detection of one app's alerts and of the key, the disk
// reading, retries, pruning, and the switched-off kinds of email.json.
#include "cmd/qvd/daemon/health/alerts.h"

#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>

#include "base/fd.h"
#include "base/files.h"
#include "base/text.h"
#include "cmd/qvd/daemon/health/healthring.h"
#include "qvd/runtime/services.h"

namespace qv::daemon {

using Json = base::json::Value;
using namespace std::chrono_literals;

namespace {

// The epoch, which is what a default AlertTime holds, stands for "not set" in each time field of a
// stored alert.
bool Zero(AlertTime t) { return t == AlertTime{}; }

std::string Time3339(AlertTime t) { return base::FormatRFC3339(t); }

// Leaves an unset time out of the object; GetTime reads the absent key back as the same unset
// value, so a round trip keeps it.
void SetTime(Json& j, const char* k, AlertTime t) {
  if (!Zero(t)) j[k] = Time3339(t);
}

// A missing key, a value that isn't a string and a text that doesn't parse all read as unset, so
// one bad time doesn't cost the rest of the entry.
AlertTime GetTime(const Json& j, const char* k) {
  if (!j.contains(k) || !j[k].is_string()) return {};
  auto t = base::ParseRFC3339(j[k].get<std::string>());
  return t ? *t : AlertTime{};
}

std::string GetStr(const Json& j, const char* k) {
  return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string();
}

// Unicode white space, as the mail line splits at it.
bool IsSpaceRune(char32_t r) {
  switch (r) {
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return (r >= 0x09 && r <= 0x0D) || (r >= 0x2000 && r <= 0x200A);
  }
}

// Covers U+0000 to U+001F, DEL and U+0080 to U+009F, so newline and tab count as control
// characters too.
bool IsControl(char32_t r) { return r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F); }

std::string Backquoted(const std::string& s) { return "`" + s + "`"; }

// Starts with a blank because the caller puts the subject in front: "It" for the app itself, or
// "Its" and a service label for a database.
std::string CrashTail(const Project& p, const SuperviseConfig& cfg) {
  return " stopped 5 times in " + WaitWords(cfg.Window) + ". Quorvane tries again every " + WaitWords(cfg.Retry) +
         ". See why: " + Backquoted("quorvane logs " + p.name) + ".";
}

std::string LocalDate(AlertTime t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

// The footer and the switch functions check names against this list, so a kind missing here has no
// switch and no hint on how to turn it off. The list is built once, and the reference stays valid
// while the daemon runs.
const std::vector<std::string>& AlertKindList() {
  static const std::vector<std::string> kinds = {"crash", "start", "backup", "place", "disk", "key", "update"};
  return kinds;
}

// The first mail is owed only while the condition holds and the mail was neither sent nor skipped.
bool StoredAlert::NewDue() const { return Zero(sent) && skipped.empty() && Zero(cleared); }
// A fixed note needs a first mail that went out: an alert that ended before its mail was sent gets
// neither.
bool StoredAlert::ClearDue() const {
  return !Zero(sent) && !Zero(cleared) && Zero(clear_sent) && clear_skipped.empty();
}

// ---- the file -------------------------------------------------------------------

std::string EncodeAlertFile(const AlertFile& f) {
  // The identifying fields, the texts and first_seen are always written. The other fields appear
  // only when they hold something, and DecodeAlertFile gives an absent one its empty default.
  Json list = Json::array();
  for (const auto& a : f.alerts) {
    Json j = Json::object();
    j["id"] = a.id;
    j["kind"] = a.kind;
    if (!a.app.empty()) j["app"] = a.app;
    j["match"] = a.match;
    j["title"] = a.title;
    j["body"] = a.body;
    j["first_seen"] = Time3339(a.first_seen);
    SetTime(j, "sent", a.sent);
    SetTime(j, "cleared", a.cleared);
    SetTime(j, "clear_sent", a.clear_sent);
    if (!a.skipped.empty()) j["skipped"] = a.skipped;
    if (!a.clear_skipped.empty()) j["clear_skipped"] = a.clear_skipped;
    SetTime(j, "trying", a.trying);
    if (a.tries != 0) j["tries"] = a.tries;
    if (!a.failed.empty()) j["failed"] = a.failed;
    SetTime(j, "next_try", a.next_try);
    list.push_back(std::move(j));
  }
  Json out = Json::object();
  out["alerts"] = std::move(list);
  if (f.update) out["update"] = Json{{"version", f.update->version}, {"checked", Time3339(f.update->checked)}};
  return out.dump(2);
}

base::Result<AlertFile> DecodeAlertFile(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  // Only a text that isn't a JSON object fails the whole read; below this, odd entries are skipped
  // and odd fields fall back to their defaults.
  if (j.is_discarded() || !j.is_object()) return base::New("not a JSON object");
  AlertFile f;
  if (j.contains("alerts") && j["alerts"].is_array()) {
    for (const auto& a : j["alerts"]) {
      if (!a.is_object()) continue;
      StoredAlert s;
      s.id = GetStr(a, "id");
      s.kind = GetStr(a, "kind");
      s.app = GetStr(a, "app");
      s.match = GetStr(a, "match");
      s.title = GetStr(a, "title");
      s.body = GetStr(a, "body");
      s.first_seen = GetTime(a, "first_seen");
      s.sent = GetTime(a, "sent");
      s.cleared = GetTime(a, "cleared");
      s.clear_sent = GetTime(a, "clear_sent");
      s.skipped = GetStr(a, "skipped");
      s.clear_skipped = GetStr(a, "clear_skipped");
      s.trying = GetTime(a, "trying");
      // A fraction or a string here leaves tries at 0.
      if (a.contains("tries") && a["tries"].is_number_integer()) s.tries = a["tries"].get<int64_t>();
      s.failed = GetStr(a, "failed");
      s.next_try = GetTime(a, "next_try");
      f.alerts.push_back(std::move(s));
    }
  }
  if (j.contains("update") && j["update"].is_object()) {
    f.update = UpdateFound{GetStr(j["update"], "version"), GetTime(j["update"], "checked")};
  }
  return f;
}

// ---- mail texts -----------------------------------------------------------------

std::string MailLine(std::string_view s) {
  // A blank is written only when a kept character follows the gap. Leading gaps find out empty and
  // trailing ones are never written, so "\r\n a\t\tb " becomes "a b".
  std::string out;
  bool gap = false;
  while (!s.empty()) {
    base::Rune r = base::DecodeRune(s);
    std::string_view raw = s.substr(0, static_cast<size_t>(r.size));
    s.remove_prefix(static_cast<size_t>(r.size));
    if (IsControl(r.r) || IsSpaceRune(r.r)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += raw;
  }
  return out;
}

std::string MailText(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    // The pair must be matched before single characters are looked at: a CR on its own is a
    // control character and is dropped below.
    if (s.size() >= 2 && s[0] == '\r' && s[1] == '\n') {
      out += '\n';
      s.remove_prefix(2);
      continue;
    }
    base::Rune r = base::DecodeRune(s);
    std::string_view raw = s.substr(0, static_cast<size_t>(r.size));
    s.remove_prefix(static_cast<size_t>(r.size));
    // Newline is itself a control character, so it has to be let through before the IsControl
    // test. Tab gets no such exception and disappears.
    if (r.r == '\n') {
      out += '\n';
    } else if (!IsControl(r.r) && r.r != 0x2028 && r.r != 0x2029) {
      out += raw;
    }
  }
  return out;
}

std::string DashboardLine(const std::string& approve_base) {
  if (!approve_base.empty()) return "Open the dashboard: " + approve_base;
  return "Open the dashboard on this computer: quorvane open";
}

// The way to switch the mail off is added only for a listed kind, since the command it names takes
// one; for another kind the first sentence stands alone.
std::string AlertMailFooter(const std::string& machine, const std::string& kind) {
  std::string s = "You get this email because Quorvane on " + machine + " sends its alerts to this address.";
  const auto& kinds = AlertKindList();
  if (std::find(kinds.begin(), kinds.end(), kind) != kinds.end()) {
    s += " To stop these, switch them off in the dashboard's Settings, Alerts, or run: quorvane alerts " + kind +
         " off";
  }
  return s;
}

std::string LocalMinute(AlertTime t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

std::pair<std::string, std::string> AlertMail(const StoredAlert& a, bool fixed, const std::string& machine_name,
                                              const std::string& approve_base) {
  // Machine name and title both go through MailLine, which keeps the subject on a single line
  // whatever they contain.
  const std::string machine = MailLine(machine_name);
  std::string title = MailLine(a.title);
  if (fixed) title += ": fixed";
  std::string subject = "Quorvane on " + machine + ": " + title;
  // At most 200 code points.
  size_t n = 0, cut = 0;
  for (std::string_view s = subject; !s.empty(); ++n) {
    base::Rune r = base::DecodeRune(s);
    // At index 199, s starts at the 200th code point, so cut is the byte length of the first 199.
    // Cutting there never splits a UTF-8 sequence.
    if (n == 199) cut = subject.size() - s.size();
    s.remove_prefix(static_cast<size_t>(r.size));
  }
  // A subject of exactly 200 code points stays whole; one of 201 becomes its first 199 and the
  // ellipsis, 200 again. The title in the text is not shortened.
  if (n > 200) subject = subject.substr(0, cut) + "\u2026";
  std::string text = title + "\n\n";
  if (fixed) {
    text += "It began " + LocalMinute(a.first_seen) + " and was over at " + LocalMinute(a.cleared) + ".\n\n";
  } else {
    text += MailText(a.body) + "\n\n";
  }
  text += DashboardLine(approve_base) + "\n\n";
  text += AlertMailFooter(machine, a.kind) + "\n";
  return {subject, text};
}

// The key depends only on the alert's id and which of the two mails it is, so each retry of a mail
// carries the same key, while the first mail and the fixed note never share one.
std::string AlertMailKey(const std::string& id, bool fixed) { return id + (fixed ? "/clear" : "/new"); }

// ---- detection helpers ------------------------------------------------------------

std::optional<FoundAlert> CrashAlert(const Project& p, const SuperviseConfig& cfg) {
  // An app that is offline raises no crash alert, even if its record still holds a crash.
  if (!p.crash || p.offline) return std::nullopt;
  // Both crash forms use the same match, so an app has at most one crash condition at a time,
  // whichever of the two is recorded.
  FoundAlert a{"crash", p.id, "", "", "crash/" + p.id};
  if (p.crash->id == errors::Id("QV-START-003")) {
    a.title = p.name + " keeps crashing";
    a.body = "It" + CrashTail(p, cfg);
  } else if (p.crash->id == errors::Id("QV-DATABASE-006")) {
    a.title = p.name + "'s database keeps crashing";
    std::string service;
    if (const auto& set = p.crash->context.settings; set) {
      if (auto it = set->find("service"); it != set->end()) service = it->second;
    }
    a.body = "Its " + runtime::ServiceLabel(service) + CrashTail(p, cfg);
  } else {
    return std::nullopt;
  }
  return a;
}

std::optional<FoundAlert> BackupAlert(const Project& p) {
  if (!p.backup_status) return std::nullopt;
  const BackupStatus& b = *p.backup_status;
  const errors::Error* e = nullptr;
  // A warning wins over the last check. A failed check counts only if it carries an error, and
  // QV-BACKUP-013 is left out on purpose by the test. The pointer refers into p and is used before
  // the function returns.
  if (b.warning) {
    e = &*b.warning;
  } else if (b.last_check && !b.last_check->ok && b.last_check->error && b.last_check->error->id != errors::Id("QV-BACKUP-013")) {
    e = &*b.last_check->error;
  }
  if (e == nullptr) return std::nullopt;
  return FoundAlert{"backup", p.id, p.name + "'s backup failed", e->sentence + " (" + e->id + ")", "backup/" + p.id};
}

std::string KeyAlertTitle(const std::string& date) { return "Your free address needs a Tailscale sign-in by " + date; }
std::string PlaceAlertTitle(const std::string& title) { return "A backup place can't be reached: " + title; }
std::string UpdateAlertTitle(const std::string& version) { return "Quorvane " + version + " is ready"; }

std::optional<FoundAlert> KeyAlert(const KeyReading& k, AlertTime now) {
  if (!k.on || !k.expires) return std::nullopt;
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(*k.expires - now);
  // Exactly seven days left already raises the alert; one second more does not.
  if (left > 604800s) return std::nullopt;
  std::string when, stage;
  if (left > 86400s) {
    // Rounds up to whole days: 216000 seconds (two and a half days) gives "in 3 days". As this
    // branch needs more than 86400 seconds, the smallest result is 2 and the plural always fits.
    when = "in " + std::to_string((left.count() + 86399) / 86400) + " days";
    stage = "7";
  } else {
    when = "within a day";
    stage = "1";
  }
  const std::string date = LocalDate(*k.expires);
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(k.expires->time_since_epoch()).count();
  // The match holds the expiry second and the stage, so a renewed key, or the step from the
  // seven-day to the one-day stage, yields a different match from the earlier one.
  return FoundAlert{"key", "", KeyAlertTitle(date),
                    "Tailscale asks this computer to sign in again " + when + ", on " + date +
                        ". Turn off key expiry for this computer in Tailscale's admin console "
                        "(https://login.tailscale.com/admin/machines), or sign in again when asked: until you do, "
                        "your apps are offline.",
                    "key/" + std::to_string(secs) + "/" + stage};
}

base::Result<uint64_t> DiskUsedPct(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return base::SysErr("statfs " + path, errno);
  // Used blocks are measured against used plus f_bavail, what unprivileged processes may still
  // fill. Blocks reserved for root are in neither, so the result can reach 100 while root still
  // has room.
  const uint64_t used = st.f_blocks - st.f_bfree;
  const uint64_t bs = st.f_frsize;
  const uint64_t div = (used + st.f_bavail) * bs;
  if (div == 0) return uint64_t{0};
  const uint64_t num = used * bs * 100;
  // Integer division rounded up: with 1 block used and 2 available the share is 33.3 percent and
  // the result 34.
  return (num + div - 1) / div;
}

// The first failure may be retried at once. From the second on the wait doubles from a minute: n =
// 2 gives 60 seconds, n = 3 gives 120, n = 7 gives 1920, and n = 8 would give 3840 but is held at
// 3600.
std::chrono::seconds RetryDelay(int64_t n) {
  if (n <= 1) return 0s;
  // Capping the doublings keeps the shift small for a large n; the hour's limit is reached well
  // before the cap.
  int64_t doublings = std::min<int64_t>(n - 2, 10);
  auto d = std::chrono::seconds(60LL << doublings);
  return std::min<std::chrono::seconds>(d, 3600s);
}

std::vector<StoredAlert> PruneAlerts(std::vector<StoredAlert> list, AlertTime now) {
  // An alert with trying set is kept however old it is, here and in the loop below, and so is one
  // that hasn't ended.
  std::erase_if(list, [&](const StoredAlert& a) {
    return !Zero(a.cleared) && Zero(a.trying) && now - a.cleared > std::chrono::hours(24 * 30);
  });
  while (list.size() > 500) {
    auto oldest = list.end();
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (Zero(it->cleared) || !Zero(it->trying)) continue;
      if (oldest == list.end() || it->cleared < oldest->cleared) oldest = it;
    }
    // When everything left is still open or being tried, nothing may be dropped and the list stays
    // above 500; without this break the loop would never end.
    if (oldest == list.end()) break;
    list.erase(oldest);
  }
  return list;
}

// ---- switched-off kinds ---------------------------------------------------------------

namespace {

// A missing or unreadable file, one that doesn't parse and one that isn't an object all read as an
// empty object, so callers need no error path.
Json ReadEmailFile(const std::string& data_root) {
  auto text = base::ReadFile(data_root + "/email.json", 1 << 20);
  if (!text) return Json::object();
  Json j = Json::parse(*text, nullptr, false);
  return j.is_object() ? j : Json::object();
}

}  // namespace

std::map<std::string, bool> AlertKindsOn(const std::string& data_root) {
  std::map<std::string, bool> out;
  // Every kind starts as on, and the file can only turn known ones off: a name that isn't already
  // a key of the map is ignored rather than added.
  for (const auto& k : AlertKindList()) out[k] = true;
  Json f = ReadEmailFile(data_root);
  if (f.contains("alerts_off") && f["alerts_off"].is_array()) {
    for (const auto& k : f["alerts_off"])
      if (k.is_string() && out.count(k.get<std::string>())) out[k.get<std::string>()] = false;
  }
  return out;
}

base::Status SetAlertKindOn(const std::string& data_root, const std::string& kind, bool on) {
  Json f = ReadEmailFile(data_root);
  std::vector<std::string> off;
  const auto& kinds = AlertKindList();
  if (f.contains("alerts_off") && f["alerts_off"].is_array()) {
    for (const auto& k : f["alerts_off"]) {
      if (!k.is_string()) continue;
      std::string s = k.get<std::string>();
      // The chosen kind is taken out whatever its new state and added back below only when it is
      // switched off, so repeating a call changes nothing. Unknown names and duplicates are
      // dropped as well: ["disk", "disk", "x"] with crash switched off becomes ["crash", "disk"].
      if (s == kind || std::find(kinds.begin(), kinds.end(), s) == kinds.end()) continue;
      if (std::find(off.begin(), off.end(), s) == off.end()) off.push_back(s);
    }
  }
  if (!on) off.push_back(kind);
  std::sort(off.begin(), off.end());
  Json out = Json::object();
  // The file is rebuilt from these two keys alone; last_test is carried over unchanged.
  if (f.contains("last_test")) out["last_test"] = f["last_test"];
  if (!off.empty()) out["alerts_off"] = off;
  const std::string path = data_root + "/email.json";
  if (out.empty()) {
    // With nothing left to store the file is removed, and one that was already absent counts as
    // success.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::SysErr("remove " + path, errno);
    return base::Ok();
  }
  return WriteFileQuick(path, out.dump(2), 0600);
}

}  // namespace qv::daemon
