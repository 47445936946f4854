/*
 * Turns an app's record into indented JSON text and back, and derives the small values that hang
 * on it: a new id, a slug, the copy limit, a size as text. Writing goes through ToJSON, which
 * builds the object by hand from one helper per nested type. Reading goes through DecodeProject,
 * where a DecodeFields overload per type names the same keys again. The two halves are tied by
 * nothing but those spellings, so a key changed on one side has to change on the other. No state
 * is kept between calls.
 */
#include "cmd/qvd/daemon/record.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.h"
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace qv::daemon {

namespace json = base::json;
using Value = json::Value;

namespace {

// Exactly 32 symbols, 26 letters and six digits, because NewProjectID picks one with the low five
// bits of a byte. A shorter alphabet would be indexed past its end, and a longer one would have
// symbols that never come up.
constexpr std::string_view kIDAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
// Counts both the symbols of an id and the random bytes drawn for it. Twelve symbols of five bits
// give 60 random bits. ProjectIDOK demands this exact length, so changing it makes ids already
// handed out fail that check.
constexpr size_t kIDLen = 12;
// Upper bound of a slug in bytes, with any number added to tell it from a taken one counted in.
constexpr size_t kSlugMax = 40;

std::string TimeText(Time t) { return base::FormatRFC3339(t); }

// Go's zero time, which a record's grant writes for "never".
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// An empty list comes out as [], not null. Callers that want null or no key at all test for empty
// before they call.
Value Strings(const std::vector<std::string>& v) {
  Value a = Value::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

Value ErrJSON(const errors::Error& e) { return errors::ToJSON(e); }

Value ResourcesJSON(const api::Resources& r) {
  Value o = Value::object();
  o["cpus"] = r.cpus;
  o["ram_mb"] = r.ram_mb;
  o["disk_mb"] = r.disk_mb;
  json::SetIf(o, "copies", r.copies);
  json::SetIf(o, "copies_max", r.copies_max);
  return o;
}

// The keys are capitalised, unlike those of the rest of the record, and the DecodeFields overload
// for GrantRec reads these same spellings. Empty Apps, Origins and Perms are written as null, the
// way Go writes a nil slice, rather than as [].
Value GrantJSON(const api::Grant& g) {
  Value o = Value::object();
  o["Scope"] = g.scope;
  o["Name"] = g.name;
  o["Agent"] = g.agent;
  o["UID"] = g.uid;
  o["Kind"] = g.kind;
  o["Apps"] = g.apps.empty() ? Value(nullptr) : Strings(g.apps);
  o["Codev"] = g.codev;
  o["CodevName"] = g.codev_name;
  o["MaxApps"] = g.max_apps;
  o["MaxMemoryMB"] = g.max_memory_mb;
  // A Time{} expiry becomes the year-1 text instead of being formatted as a real moment. The
  // reader skips that text, so a grant that never expires survives the round trip.
  o["Expires"] = g.expires == Time{} ? std::string(kZeroTime) : TimeText(g.expires);
  o["Root"] = g.root;
  o["AskFirst"] = g.ask_first;
  o["ID"] = g.id;
  o["Origins"] = g.origins.empty() ? Value(nullptr) : Strings(g.origins);
  o["Perms"] = g.perms.empty() ? Value(nullptr) : Strings(g.perms);
  return o;
}

Value SourceJSON(const Source& s) {
  Value o = Value::object();
  o["kind"] = s.kind;
  o["path"] = s.path;
  json::SetIf(o, "name", s.name);
  json::SetIf(o, "from_machine", s.from_machine);
  json::SetIf(o, "from_path", s.from_path);
  json::SetIf(o, "git_url", s.git_url);
  json::SetIf(o, "ref", s.ref);
  json::SetIf(o, "owner", s.owner);
  json::SetIf(o, "owner_recorded", s.owner_recorded);
  return o;
}

Value DomainJSON(const DomainConf& d) {
  Value o = Value::object();
  o["name"] = d.name;
  o["main"] = d.main;
  o["www_redirect"] = d.www_redirect;
  o["route_state"] = d.route_state;
  json::SetIf(o, "frontdoor", d.frontdoor);
  json::SetIf(o, "no_new_zone", d.no_new_zone);
  return o;
}

// Unset places and an empty list are different things: unset is written as the string "all", a set
// but empty list as []. The decoder keeps them apart too.
Value ProtectionJSON(const ProtectionConf& p) {
  Value o = Value::object();
  o["level"] = p.level;
  o["places"] = p.places ? Strings(*p.places) : Value("all");
  o["schedule"] = p.schedule;
  return o;
}

Value BackupStatusJSON(const BackupStatus& b) {
  Value o = Value::object();
  // In nlohmann's brace form, a list of pairs that each start with a string becomes an object, so
  // this gives {"time": ..., "place": ...} and not an array of arrays.
  if (b.last_backup) o["last_backup"] = Value{{"time", TimeText(b.last_backup->time)}, {"place", b.last_backup->place}};
  if (b.last_check) {
    const LastCheck& c = *b.last_check;
    Value lc = Value::object();
    lc["ok"] = c.ok;
    lc["time"] = TimeText(c.time);
    lc["backup_time"] = TimeText(c.backup_time);
    lc["place"] = c.place;
    if (c.error) lc["error"] = ErrJSON(*c.error);
    o["last_check"] = std::move(lc);
  }
  if (b.warning) o["warning"] = ErrJSON(*b.warning);
  return o;
}

Value DatabaseJSON(const DatabaseConf& d) {
  Value o = Value::object();
  o["postgres"] = d.postgres;
  o["redis"] = d.redis;
  json::SetIf(o, "user", d.user);
  json::SetIf(o, "db", d.db);
  json::SetIf(o, "postgis", d.postgis);
  if (!d.more.empty()) o["more"] = Strings(d.more);
  json::SetIf(o, "supabase", d.supabase);
  json::SetIf(o, "backend", d.backend);
  // An auth part that holds neither setting is left out, so it reads back the same as one that was
  // never there.
  if (d.auth && (d.auth->confirm_email_off || !d.auth->redirects.empty())) {
    Value a = Value::object();
    json::SetIf(a, "confirm_email_off", d.auth->confirm_email_off);
    if (!d.auth->redirects.empty()) a["redirects"] = Strings(d.auth->redirects);
    o["auth"] = std::move(a);
  }
  json::SetIf(o, "storage", d.storage);
  json::SetIf(o, "storage_off", d.storage_off);
  json::SetIf(o, "realtime", d.realtime);
  json::SetIf(o, "functions", d.functions);
  return o;
}

// Both key lists are written even when empty, while the grants in ask and codev appear only if
// set, each as a full grant in GrantJSON's form.
Value KeysWaitJSON(const KeysWait& k) {
  Value o = Value::object();
  o["required"] = Strings(k.required);
  o["missing"] = Strings(k.missing);
  json::SetIf(o, "stay_offline", k.stay_offline);
  if (k.ask) o["ask"] = GrantJSON(k.ask->g);
  json::SetIf(o, "job", k.job);
  json::SetIf(o, "behind", k.behind);
  json::SetIf(o, "uid", k.uid);
  json::SetIf(o, "gid", k.gid);
  if (k.codev) o["codev"] = GrantJSON(k.codev->g);
  return o;
}

// The changes keep their order and are written as [] when there are none.
Value MakeRoomJSON(const MakeRoomConf& m) {
  Value o = Value::object();
  o["by"] = m.by;
  o["since"] = TimeText(m.since);
  o["ends"] = TimeText(m.ends);
  o["hours"] = m.hours;
  Value ch = Value::array();
  for (const auto& c : m.changes) {
    Value x = Value::object();
    x["project"] = c.project;
    x["name"] = c.name;
    x["what"] = c.what;
    x["why"] = c.why;
    json::SetIf(x, "copies_before", c.copies_before);
    ch.push_back(std::move(x));
  }
  o["changes"] = std::move(ch);
  return o;
}

}  // namespace

// A field has to be written here and read in the Project overload of DecodeFields. One that is
// missing on either side is lost the next time a record is decoded and encoded again.
Value ToJSON(const Project& p) {
  Value o = Value::object();
  o["id"] = p.id;
  o["name"] = p.name;
  o["slug"] = p.slug;
  o["source"] = SourceJSON(p.source);
  o["kind"] = p.kind;
  o["visibility"] = p.visibility;
  {
    // Both flags are stored because git_push alone says nothing: GitPushOn looks at it only when
    // set is true.
    Value u = Value::object();
    u["git_push"] = p.updates.git_push;
    u["set"] = p.updates.set;
    json::SetIf(u, "failed_commit", p.updates.failed_commit);
    o["updates"] = std::move(u);
  }
  {
    Value a = Value::array();
    for (const auto& d : p.domains) a.push_back(DomainJSON(d));
    o["domains"] = std::move(a);
  }
  {
    Value a = Value::array();
    for (const auto& k : p.keys) a.push_back(Value{{"name", k.name}, {"scope", k.scope}});
    o["keys"] = std::move(a);
  }
  {
    Value m = Value::object();
    json::SetIf(m, "device_id", p.machine.device_id);
    m["start_on_boot"] = p.machine.start_on_boot;
    o["machine"] = std::move(m);
  }
  {
    Value f = Value::object();
    f["tailscale"] = p.frontdoor.tailscale;
    json::SetIf(f, "tailscale_address_off", p.frontdoor.tailscale_address_off);
    o["frontdoor"] = std::move(f);
  }
  o["preview_port"] = p.preview_port;
  // Either id is enough to keep the part; it is dropped only when both are empty.
  if (p.edge && !(p.edge->project_id.empty() && p.edge->test_hostname.empty()))
    o["edge"] = Value{{"project_id", p.edge->project_id}, {"test_hostname", p.edge->test_hostname}};
  // Tested for being set, not for being non-zero, so an index of 0 is written and stays distinct
  // from no index. The same goes for was_public below, where a stored false is kept.
  if (p.net_index) o["net_index"] = *p.net_index;
  if (p.last_error) o["last_error"] = ErrJSON(*p.last_error);
  json::SetIf(o, "offline", p.offline);
  if (p.resources) o["resources"] = ResourcesJSON(*p.resources);
  if (p.disk_warning) o["disk_warning"] = ErrJSON(*p.disk_warning);
  if (p.crash) o["crash"] = ErrJSON(*p.crash);
  if (p.protection) o["protection"] = ProtectionJSON(*p.protection);
  if (p.backup_status) o["backup_status"] = BackupStatusJSON(*p.backup_status);
  if (p.database) o["database"] = DatabaseJSON(*p.database);
  if (p.was_public) o["was_public"] = *p.was_public;
  if (p.keys_wait) o["keys_wait"] = KeysWaitJSON(*p.keys_wait);
  if (p.made_by) o["made_by"] = Value{{"id", p.made_by->id}, {"name", p.made_by->name}};
  if (!p.job_runs.empty()) {
    Value m = Value::object();
    // An object keyed by job name. A run with no exit recorded has no exit key, while an exit code
    // of 0 is written as 0, so the two can be told apart.
    for (const auto& [name, run] : p.job_runs) {
      Value r = Value::object();
      r["started_at"] = TimeText(run.started_at);
      if (run.exit) r["exit"] = *run.exit;
      m[name] = std::move(r);
    }
    o["job_runs"] = std::move(m);
  }
  json::SetIf(o, "shield_off", p.shield_off);
  json::SetIf(o, "address", p.address);
  json::SetIf(o, "priority", p.priority);
  if (p.make_room) o["make_room"] = MakeRoomJSON(*p.make_room);
  if (p.paused_by) o["paused_by"] = Value{{"project", p.paused_by->project}, {"name", p.paused_by->name}};
  json::SetIf(o, "host_service", p.host_service);
  return o;
}

std::string EncodeProject(const Project& p) { return json::MarshalIndent(ToJSON(p), "  "); }

// A failed parse returns its error, and the partly filled p goes no further.
base::Result<Project> DecodeProject(std::string_view text) {
  Project p;
  QV_TRY(json::Unmarshal(text, p, json::Mode::kLenient));
  return p;
}

// Each overload lists the keys of one type, and the struct members in the Project overload reach
// theirs by type. A new nested type therefore needs its own overload as well as a Field call in
// its parent.
void DecodeFields(json::Decoder& d, Source& v) {
  d.Field("kind", v.kind).Field("path", v.path).Field("name", v.name);
  d.Field("from_machine", v.from_machine).Field("from_path", v.from_path);
  d.Field("git_url", v.git_url).Field("ref", v.ref).Field("owner", v.owner).Field("owner_recorded", v.owner_recorded);
}
void DecodeFields(json::Decoder& d, UpdatesConf& v) {
  d.Field("git_push", v.git_push).Field("set", v.set).Field("failed_commit", v.failed_commit);
}
void DecodeFields(json::Decoder& d, DomainConf& v) {
  d.Field("name", v.name).Field("main", v.main).Field("www_redirect", v.www_redirect);
  d.Field("route_state", v.route_state).Field("frontdoor", v.frontdoor).Field("no_new_zone", v.no_new_zone);
}
void DecodeFields(json::Decoder& d, KeyRef& v) { d.Field("name", v.name).Field("scope", v.scope); }
void DecodeFields(json::Decoder& d, MachineConf& v) {
  d.Field("device_id", v.device_id).Field("start_on_boot", v.start_on_boot);
}
void DecodeFields(json::Decoder& d, FdConf& v) {
  d.Field("tailscale", v.tailscale).Field("tailscale_address_off", v.tailscale_address_off);
}
void DecodeFields(json::Decoder& d, EdgeP& v) {
  d.Field("project_id", v.project_id).Field("test_hostname", v.test_hostname);
}
// places is looked up by hand because one key holds either a string or a list. A value that is not
// a list resets it to unset, and a missing key leaves it as it was.
void DecodeFields(json::Decoder& d, ProtectionConf& v) {
  d.Field("level", v.level).Field("schedule", v.schedule);
  if (const Value* places = d.Find("places")) {
    // Any string means every place.
    if (places->is_array()) {
      // The list is read into a local and then assigned whatever the decode returned. An array
      // thus always leaves places set: [] means no places and does not widen to every place.
      std::vector<std::string> ids;
      (void)json::Decoder::Decode(*places, ids, d.mode());
      v.places = std::move(ids);
    } else {
      v.places.reset();
    }
  }
}
void DecodeFields(json::Decoder& d, LastBackup& v) { d.Field("time", v.time).Field("place", v.place); }
void DecodeFields(json::Decoder& d, LastCheck& v) {
  d.Field("ok", v.ok).Field("time", v.time).Field("backup_time", v.backup_time);
  d.Field("place", v.place).Field("error", v.error);
}
void DecodeFields(json::Decoder& d, BackupStatus& v) {
  d.Field("last_backup", v.last_backup).Field("last_check", v.last_check).Field("warning", v.warning);
}
void DecodeFields(json::Decoder& d, AuthConf& v) {
  d.Field("confirm_email_off", v.confirm_email_off).Field("redirects", v.redirects);
}
void DecodeFields(json::Decoder& d, DatabaseConf& v) {
  d.Field("postgres", v.postgres).Field("redis", v.redis).Field("user", v.user).Field("db", v.db);
  d.Field("postgis", v.postgis).Field("more", v.more).Field("supabase", v.supabase).Field("backend", v.backend);
  d.Field("auth", v.auth).Field("storage", v.storage).Field("storage_off", v.storage_off);
  d.Field("realtime", v.realtime).Field("functions", v.functions);
}
// Fills the api::Grant held inside the wrapper, using the capitalised keys that GrantJSON writes.
void DecodeFields(json::Decoder& d, GrantRec& v) {
  api::Grant& g = v.g;
  d.Field("Scope", g.scope).Field("Name", g.name).Field("Agent", g.agent).Field("UID", g.uid);
  d.Field("Kind", g.kind).Field("Apps", g.apps).Field("Codev", g.codev).Field("CodevName", g.codev_name);
  d.Field("MaxApps", g.max_apps).Field("MaxMemoryMB", g.max_memory_mb);
  // The year-1 text is not parsed: expires keeps its starting value, which GrantJSON turns back
  // into the same text when it is Time{}.
  if (const Value* e = d.Find("Expires"); e && e->is_string() && e->get<std::string>() != kZeroTime) {
    if (auto t = base::ParseRFC3339(e->get<std::string>()); t) g.expires = *t;
  }
  d.Field("Root", g.root).Field("AskFirst", g.ask_first).Field("ID", g.id);
  d.Field("Origins", g.origins).Field("Perms", g.perms);
}
void DecodeFields(json::Decoder& d, KeysWait& v) {
  d.Field("required", v.required).Field("missing", v.missing).Field("stay_offline", v.stay_offline);
  d.Field("ask", v.ask).Field("job", v.job).Field("behind", v.behind).Field("uid", v.uid).Field("gid", v.gid);
  d.Field("codev", v.codev);
}
void DecodeFields(json::Decoder& d, RoomChangeConf& v) {
  d.Field("project", v.project).Field("name", v.name).Field("what", v.what).Field("why", v.why);
  d.Field("copies_before", v.copies_before);
}
void DecodeFields(json::Decoder& d, MakeRoomConf& v) {
  d.Field("by", v.by).Field("since", v.since).Field("ends", v.ends).Field("hours", v.hours);
  d.Field("changes", v.changes);
}
void DecodeFields(json::Decoder& d, PausedByConf& v) { d.Field("project", v.project).Field("name", v.name); }
void DecodeFields(json::Decoder& d, MadeBy& v) { d.Field("id", v.id).Field("name", v.name); }
void DecodeFields(json::Decoder& d, JobRun& v) { d.Field("started_at", v.started_at).Field("exit", v.exit); }

// Mirrors the keys of ToJSON for a Project one for one.
void DecodeFields(json::Decoder& d, Project& v) {
  d.Field("id", v.id).Field("name", v.name).Field("slug", v.slug).Field("source", v.source);
  d.Field("kind", v.kind).Field("visibility", v.visibility).Field("updates", v.updates);
  d.Field("domains", v.domains).Field("keys", v.keys).Field("machine", v.machine).Field("frontdoor", v.frontdoor);
  d.Field("preview_port", v.preview_port).Field("edge", v.edge).Field("net_index", v.net_index);
  d.Field("last_error", v.last_error).Field("offline", v.offline).Field("resources", v.resources);
  d.Field("disk_warning", v.disk_warning).Field("crash", v.crash).Field("protection", v.protection);
  d.Field("backup_status", v.backup_status).Field("database", v.database).Field("was_public", v.was_public);
  d.Field("keys_wait", v.keys_wait).Field("made_by", v.made_by).Field("job_runs", v.job_runs);
  d.Field("shield_off", v.shield_off).Field("address", v.address).Field("priority", v.priority);
  d.Field("make_room", v.make_room).Field("paused_by", v.paused_by).Field("host_service", v.host_service);
}

// Draws a random id and does not compare it with ids already in use. It fails only when the
// system's random source does.
base::Result<std::string> NewProjectID() {
  unsigned char raw[kIDLen];
  size_t got = 0;
  while (got < kIDLen) {
    // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on from got
    // until all twelve are filled. A signal is retried; another error ends the call with its
    // errno.
    ssize_t n = ::getrandom(raw + got, kIDLen - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SysErr("qvd: app id", errno);
    }
    got += static_cast<size_t>(n);
  }
  std::string id(kIDLen, 'a');
  // The mask drops the top three bits. Byte 0x20 gives index 0, 'a', and 0xFF gives 31, '7'. As
  // 256 is a multiple of 32, each symbol comes from eight byte values and all are equally likely.
  for (size_t i = 0; i < kIDLen; ++i) id[i] = kIDAlphabet[raw[i] & 31];
  return id;
}

// Accepts just the form NewProjectID makes. An empty string fails on length; capitals, the digits
// 0, 1, 8 and 9, dots and slashes fail on the alphabet.
bool ProjectIDOK(std::string_view id) {
  return id.size() == kIDLen &&
         std::all_of(id.begin(), id.end(), [](char c) { return kIDAlphabet.find(c) != std::string_view::npos; });
}

// An app with no sizes of its own gets the standard size; otherwise Filled completes the stored
// ones.
api::Resources ResourcesOf(const Project& p) {
  if (!p.resources) return api::SizeStandard;
  return p.resources->Filled();
}

// The most copies the app may reach, always 1 to 4. copies_max counts only when it is above
// copies: copies 2 with max 3 gives 3, copies 3 with max 2 stays 3, copies 1 with max 9 is cut to
// 4, and zero for both gives 1.
int64_t CopiesTop(const Project& p) {
  api::Resources r = p.resources.value_or(api::Resources{});
  int64_t n = std::clamp<int64_t>(r.copies, 1, 4);
  if (r.copies_max > n) n = r.copies_max;
  return std::min<int64_t>(n, 4);
}

// Below 1024 the number is shown in MB as it is; from there in GB with one decimal, rounded, and a
// trailing ".0" removed. 1023 gives "1023 MB", 1024 "1 GB", 1536 "1.5 GB", and 2047 rounds up to
// "2 GB".
std::string MBText(int64_t mb) {
  if (mb < 1024) return std::to_string(mb) + " MB";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(mb) / 1024.0);
  std::string s = buf;
  if (s.size() > 2 && s.ends_with(".0")) s.resize(s.size() - 2);
  return s + " GB";
}

// A record that never stored the flag counts as not public.
bool WasPublic(const Project& p) { return p.was_public.value_or(false); }

// On by default for a git source: until set is true, the stored git_push is ignored, even when it
// is false. Other kinds of source are off whatever the flags say.
bool GitPushOn(const Project& p) {
  if (p.source.kind != kSourceGit) return false;
  return p.updates.set ? p.updates.git_push : true;
}

// Lowercases ASCII letters, keeps digits and hyphens, and folds each run of other bytes into one
// hyphen. "My  Café!" becomes "my-caf-" and, trimmed, "my-caf"; the two bytes of é and the "!" are
// one run. The answer is free only as of the moment taken was asked, since nothing is reserved
// here.
std::string SlugFor(const std::string& name, const std::function<bool(const std::string&)>& taken) {
  std::string base;
  // True while inside a run of replaced bytes, so that only the first adds a hyphen. A hyphen in
  // the name itself ends the run, so "a -b" keeps two: "a--b".
  bool run = false;
  for (char c : name) {
    char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    bool ok = (l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '-';
    if (ok) {
      base.push_back(l);
      run = false;
    } else if (!run) {
      base.push_back('-');
      run = true;
    }
  }
  // Cuts hyphens off both ends. A string of nothing but hyphens has no first other character and
  // is cleared before the positions are used.
  auto trim = [](std::string& s) {
    size_t b = s.find_first_not_of('-');
    if (b == std::string::npos) {
      s.clear();
      return;
    }
    s = s.substr(b, s.find_last_not_of('-') - b + 1);
  };
  trim(base);
  // The cut can land just after a hyphen, so the end is stripped once more: 39 letters, a hyphen
  // and a letter are cut to 40 bytes and end up as the 39 letters.
  if (base.size() > kSlugMax) base.resize(kSlugMax);
  while (!base.empty() && base.back() == '-') base.pop_back();
  // Names with nothing usable, such as "" or "!!!", still get a slug.
  if (base.empty()) base = "app";
  // Two fixed names count as busy even without a taken callback; with no callback, every other
  // name is free.
  auto busy = [&](const std::string& s) {
    return s == "quorvane-dashboard" || s == "quorvane-mcp" || (taken && taken(s));
  };
  if (!busy(base)) return base;
  // Numbering starts at 2, and the base is shortened to make room for the suffix. A 40-byte base
  // keeps 38 bytes before "-2" and 37 before "-10", so the limit holds. The loop ends only once
  // taken reports a candidate free.
  for (int n = 2;; ++n) {
    std::string suffix = "-" + std::to_string(n);
    std::string head = base.substr(0, std::min(base.size(), kSlugMax - suffix.size()));
    std::string s = head + suffix;
    if (!busy(s)) return s;
  }
}

}  // namespace qv::daemon
