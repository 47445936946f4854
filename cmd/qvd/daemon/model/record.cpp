/*
 * Turns an app's record into project.json text and back, and answers small questions about a
 * record. Each record type has one Fields template with its keys. Encoding goes from EncodeProject
 * through ToJSON and json::Encode to those templates; decoding goes from DecodeProject through
 * json::Unmarshal and the DecodeFields overloads to the same ones, so both directions share one
 * key list. The other functions make and check ids and derive sizes, copy counts, slugs and
 * display texts, and keep no state between calls.
 */
#include "cmd/qvd/daemon/model/record.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include <re2/re2.h>

#include "base/fd.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "cmd/qvd/daemon/model/patterns.h"

namespace qv::daemon {

namespace json = base::json;
using Value = json::Value;

namespace {

// Holds exactly 32 characters, which is what lets NewProjectID pick one with a five-bit mask.
// Another length would leave characters unused or index past the end.
constexpr std::string_view kIDAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
constexpr size_t kIDLen = 12;
constexpr size_t kSlugMax = 40;

std::string TimeText(Time t) { return base::FormatRFC3339(t); }

// Go's zero time, which a record's grant writes for "never".
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// A grant's "Expires": Go's zero time for "never", and a text that does not
// read as a time is taken as "never" rather than refusing the record.
struct GrantExpires {
  std::optional<Value> Write(const Time& t) const {
    return Value(t == Time{} ? std::string(kZeroTime) : TimeText(t));
  }
  // In the "never" cases out is left untouched, so the caller must hand in a fresh Time{}.
  // DecodeProject does so by decoding into a new Project.
  void Read(json::Decoder& /*d*/, const Value& v, Time& out) const {
    if (!v.is_string() || v.get_ref<const std::string&>() == kZeroTime) return;
    if (auto t = base::ParseRFC3339(v.get_ref<const std::string&>()); t) out = *t;
  }
};

// Protection's "places": a list of place ids, or any other value (written
// as "all") for every place. A list that does not read keeps what did.
struct ProtectionPlaces {
  std::optional<Value> Write(const std::optional<std::vector<std::string>>& places) const {
    return places ? json::Encoder::Write(*places) : Value("all");
  }
  // An absent list means every place, so a value that is no array clears it. An empty array is
  // different: it gives a list that is present and names no place.
  void Read(json::Decoder& d, const Value& v, std::optional<std::vector<std::string>>& out) const {
    if (!v.is_array()) {
      out.reset();
      return;
    }
    std::vector<std::string> ids;
    (void)json::Decoder::Decode(v, ids, d.mode());
    out = std::move(ids);
  }
};

constexpr json::Opt kOmit = json::kOmitEmpty;

}  // namespace

// Each record's fields, once, in the file's key order: the writer and the
// reader of project.json both go by these. (Outside the unnamed namespace,
// so that the encoder and the decoder find them by argument lookup.)
template <class V>
void Fields(V& v, Source& s) {
  // The order of the Field calls is the key order in the file, so moving a call changes the saved
  // text. kOmit drops a key whose value is empty.
  v.Field("kind", s.kind)
      .Field("path", s.path)
      .Field("name", s.name, kOmit)
      .Field("from_machine", s.from_machine, kOmit)
      .Field("from_path", s.from_path, kOmit)
      .Field("git_url", s.git_url, kOmit)
      .Field("ref", s.ref, kOmit)
      .Field("owner", s.owner, kOmit)
      .Field("owner_recorded", s.owner_recorded, kOmit);
}
template <class V>
void Fields(V& v, UpdatesConf& u) {
  v.Field("git_push", u.git_push).Field("set", u.set).Field("failed_commit", u.failed_commit, kOmit);
}
template <class V>
void Fields(V& v, DomainConf& d) {
  v.Field("name", d.name)
      .Field("main", d.main)
      .Field("www_redirect", d.www_redirect)
      .Field("route_state", d.route_state)
      .Field("frontdoor", d.frontdoor, kOmit)
      .Field("no_new_zone", d.no_new_zone, kOmit);
}
template <class V>
void Fields(V& v, KeyRef& k) {
  v.Field("name", k.name).Field("scope", k.scope);
}
template <class V>
void Fields(V& v, MachineConf& m) {
  v.Field("device_id", m.device_id, kOmit).Field("start_on_boot", m.start_on_boot);
}
template <class V>
void Fields(V& v, FdConf& f) {
  v.Field("tailscale", f.tailscale).Field("tailscale_address_off", f.tailscale_address_off, kOmit);
}
template <class V>
void Fields(V& v, EdgeP& e) {
  v.Field("project_id", e.project_id).Field("test_hostname", e.test_hostname);
}
template <class V>
void Fields(V& v, ProtectionConf& p) {
  v.Field("level", p.level).Field("places", p.places, ProtectionPlaces{}).Field("schedule", p.schedule);
}
template <class V>
void Fields(V& v, LastBackup& b) {
  v.Field("time", b.time).Field("place", b.place);
}
template <class V>
void Fields(V& v, LastCheck& c) {
  v.Field("ok", c.ok)
      .Field("time", c.time)
      .Field("backup_time", c.backup_time)
      .Field("place", c.place)
      .Field("error", c.error, kOmit);
}
template <class V>
void Fields(V& v, BackupStatus& b) {
  v.Field("last_backup", b.last_backup, kOmit).Field("last_check", b.last_check, kOmit).Field("warning", b.warning, kOmit);
}
template <class V>
void Fields(V& v, AuthConf& a) {
  v.Field("confirm_email_off", a.confirm_email_off, kOmit).Field("redirects", a.redirects, kOmit);
}
template <class V>
void Fields(V& v, DatabaseConf& d) {
  // auth uses kOmitZero, so a present AuthConf with nothing set is left out and reads back as
  // absent. Code must not give those two states different meanings.
  v.Field("postgres", d.postgres)
      .Field("redis", d.redis)
      .Field("user", d.user, kOmit)
      .Field("db", d.db, kOmit)
      .Field("postgis", d.postgis, kOmit)
      .Field("more", d.more, kOmit)
      .Field("supabase", d.supabase, kOmit)
      .Field("backend", d.backend, kOmit)
      .Field("auth", d.auth, json::kOmitZero)
      .Field("storage", d.storage, kOmit)
      .Field("storage_off", d.storage_off, kOmit)
      .Field("realtime", d.realtime, kOmit)
      .Field("functions", d.functions, kOmit);
}
// A grant under the token's own field names; its lists are null when empty.
template <class V>
void Fields(V& v, GrantRec& r) {
  api::Grant& g = r.g;
  // GrantRec belongs to this namespace, so argument lookup finds this list for it. Renaming a key
  // would lose that value from stored grants, since unknown keys are ignored on reading.
  v.Field("Scope", g.scope)
      .Field("Name", g.name)
      .Field("Agent", g.agent)
      .Field("UID", g.uid)
      .Field("Kind", g.kind)
      .Field("Apps", g.apps, json::kNullEmpty)
      .Field("Codev", g.codev)
      .Field("CodevName", g.codev_name)
      .Field("MaxApps", g.max_apps)
      .Field("MaxMemoryMB", g.max_memory_mb)
      .Field("Expires", g.expires, GrantExpires{})
      .Field("Root", g.root)
      .Field("AskFirst", g.ask_first)
      .Field("ID", g.id)
      .Field("Origins", g.origins, json::kNullEmpty)
      .Field("Perms", g.perms, json::kNullEmpty);
}
template <class V>
void Fields(V& v, KeysWait& k) {
  v.Field("required", k.required)
      .Field("missing", k.missing)
      .Field("stay_offline", k.stay_offline, kOmit)
      .Field("ask", k.ask, kOmit)
      .Field("job", k.job, kOmit)
      .Field("behind", k.behind, kOmit)
      .Field("uid", k.uid, kOmit)
      .Field("gid", k.gid, kOmit)
      .Field("codev", k.codev, kOmit);
}
template <class V>
void Fields(V& v, MadeBy& m) {
  v.Field("id", m.id).Field("name", m.name);
}
template <class V>
void Fields(V& v, JobRun& r) {
  v.Field("started_at", r.started_at).Field("exit", r.exit, kOmit);
}
template <class V>
void Fields(V& v, Project& p) {
  // A member of Project without a line here is neither written nor read, so its value is gone
  // after the next load.
  v.Field("id", p.id)
      .Field("name", p.name)
      .Field("slug", p.slug)
      .Field("source", p.source)
      .Field("kind", p.kind)
      .Field("visibility", p.visibility)
      .Field("updates", p.updates)
      .Field("domains", p.domains)
      .Field("keys", p.keys)
      .Field("machine", p.machine)
      .Field("frontdoor", p.frontdoor)
      .Field("preview_port", p.preview_port)
      // An edge with neither id nor test host is no edge.
      .Field("edge", p.edge, json::kOmitZero)
      .Field("net_index", p.net_index, kOmit)
      .Field("last_error", p.last_error, kOmit)
      .Field("offline", p.offline, kOmit)
      .Field("resources", p.resources, kOmit)
      .Field("disk_warning", p.disk_warning, kOmit)
      .Field("crash", p.crash, kOmit)
      .Field("protection", p.protection, kOmit)
      .Field("backup_status", p.backup_status, kOmit)
      .Field("database", p.database, kOmit)
      .Field("was_public", p.was_public, kOmit)
      .Field("keys_wait", p.keys_wait, kOmit)
      .Field("made_by", p.made_by, kOmit)
      .Field("job_runs", p.job_runs, kOmit)
      .Field("shield_off", p.shield_off, kOmit)
      .Field("address", p.address, kOmit)
      .Field("priority", p.priority, kOmit)
      .Field("make_room", p.make_room, kOmit)
      .Field("paused_by", p.paused_by, kOmit)
      .Field("host_service", p.host_service, kOmit);
}

Value ToJSON(const Project& p) { return json::Encode(p); }

std::string EncodeProject(const Project& p) { return json::MarshalIndent(ToJSON(p), "  "); }

// Starts from a default Project, so keys dropped by the omit rules come back as defaults. A failed
// decode returns the error and no partly filled record.
base::Result<Project> DecodeProject(std::string_view text) {
  Project p;
  QV_TRY(json::Unmarshal(text, p, json::Mode::kLenient));
  return p;
}

// These overloads hold no logic of their own; each leads the decoder to the Fields template of its
// type.
void DecodeFields(json::Decoder& d, Source& v) { json::ReadFields(d, v); }
void DecodeFields(json::Decoder& d, UpdatesConf& v) { json::ReadFields(d, v); }
void DecodeFields(json::Decoder& d, DomainConf& v) { json::ReadFields(d, v); }
void DecodeFields(json::Decoder& d, KeyRef& v) { json::ReadFields(d, v); }
void DecodeFields(json::Decoder& d, MachineConf& v) { json::ReadFields(d, v); }
void DecodeFields(json::Decoder& d, FdConf& v) { json::ReadFields(d, v); }
void DecodeFields(json::Decoder& d, EdgeP& v) { json::ReadFields(d, v); }
void DecodeFields(json::Decoder& d, ProtectionConf& v) { json::ReadFields(d, v); }
void DecodeFields(json::Decoder& d, LastBackup& v) { json::ReadFields(d, v); }
void DecodeFields(json::Decoder& d, LastCheck& v) { json::ReadFields(d, v); }
void DecodeFields(json::Decoder& d, BackupStatus& v) { json::ReadFields(d, v); }
void DecodeFields(json::Decoder& d, AuthConf& v) { json::ReadFields(d, v); }
void DecodeFields(json::Decoder& d, DatabaseConf& v) { json::ReadFields(d, v); }
void DecodeFields(json::Decoder& d, GrantRec& v) { json::ReadFields(d, v); }
void DecodeFields(json::Decoder& d, KeysWait& v) { json::ReadFields(d, v); }
void DecodeFields(json::Decoder& d, MadeBy& v) { json::ReadFields(d, v); }
void DecodeFields(json::Decoder& d, JobRun& v) { json::ReadFields(d, v); }
void DecodeFields(json::Decoder& d, Project& v) { json::ReadFields(d, v); }

base::Result<std::string> NewProjectID() {
  unsigned char raw[kIDLen];
  size_t got = 0;
  // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // from got until all 12 bytes are filled. Other errors return without an id.
  while (got < kIDLen) {
    ssize_t n = ::getrandom(raw + got, kIDLen - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SysErr("qvd: app id", errno);
    }
    got += static_cast<size_t>(n);
  }
  std::string id(kIDLen, 'a');
  // The low five bits give an index from 0 to 31: byte 37 gives 5, which is "f". As 256 is a
  // multiple of 32, each character is equally likely.
  for (size_t i = 0; i < kIDLen; ++i) id[i] = kIDAlphabet[raw[i] & 31];
  return id;
}

// Checks the form only, not whether such an app exists. Upper case, the digits 0, 1, 8 and 9, and
// path characters such as "/" and "." are refused.
bool ProjectIDOK(std::string_view id) {
  return id.size() == kIDLen &&
         std::all_of(id.begin(), id.end(), [](char c) { return kIDAlphabet.find(c) != std::string_view::npos; });
}

api::Resources ResourcesOf(const Project& p) {
  if (!p.resources) return api::SizeStandard;
  return p.resources->Filled();
}

// Reads the stored resources without the standard size filled in, so copies of 0 counts as 1.
// Copies 2 with copies_max 3 gives 3, and with copies_max 9 gives 4; a copies_max below copies has
// no effect.
int64_t CopiesTop(const Project& p) {
  api::Resources r = p.resources.value_or(api::Resources{});
  int64_t n = std::clamp<int64_t>(r.copies, 1, 4);
  if (r.copies_max > n) n = r.copies_max;
  return std::min<int64_t>(n, 4);
}

std::string MBText(int64_t mb) {
  if (mb < 1024) return std::to_string(mb) + " MB";
  char buf[64];
  // Rounds to one decimal: 2560 gives "2.5", and 2048 gives "2.0", from which the next lines cut
  // the ".0". Because of the rounding, 1030 also shows as "1 GB".
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(mb) / 1024.0);
  std::string s = buf;
  if (s.size() > 2 && s.ends_with(".0")) s.resize(s.size() - 2);
  return s + " GB";
}

bool WasPublic(const Project& p) { return p.was_public.value_or(false); }

// Only git sources can publish on a push. While updates.set is false the answer is yes, whatever
// git_push holds.
bool GitPushOn(const Project& p) {
  if (p.source.kind != kSourceGit) return false;
  return p.updates.set ? p.updates.git_push : true;
}

std::string SlugFor(const std::string& name, const std::function<bool(const std::string&)>& taken) {
  std::string base;
  bool run = false;
  for (char c : name) {
    char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    bool ok = (l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '-';
    if (ok) {
      base.push_back(l);
      run = false;
    } else if (!run) {
      // A run of other characters becomes one hyphen, so "My  Shop!" gives "my-shop-" before
      // trimming. Hyphens typed in the name are kept one by one. The bytes of a non-ASCII letter
      // form such a run too.
      base.push_back('-');
      run = true;
    }
  }
  auto trim = [](std::string& s) {
    size_t b = s.find_first_not_of('-');
    if (b == std::string::npos) {
      s.clear();
      return;
    }
    s = s.substr(b, s.find_last_not_of('-') - b + 1);
  };
  trim(base);
  // The cut can leave a hyphen at the end, so trailing ones are removed again after it.
  if (base.size() > kSlugMax) base.resize(kSlugMax);
  while (!base.empty() && base.back() == '-') base.pop_back();
  // A name without a usable character, such as "!!!", becomes "app".
  if (base.empty()) base = "app";
  auto busy = [&](const std::string& s) {
    return s == "quorvane-dashboard" || s == "quorvane-mcp" || (taken && taken(s));
  };
  if (!busy(base)) return base;
  for (int n = 2;; ++n) {
    std::string suffix = "-" + std::to_string(n);
    // Shortens the head so the whole slug stays within the limit: a base of 40 characters keeps 38
    // before "-2" and 37 before "-10". The loop ends only when taken lets a number through.
    std::string head = base.substr(0, std::min(base.size(), kSlugMax - suffix.size()));
    std::string s = head + suffix;
    if (!busy(s)) return s;
  }
}

bool IsApp(std::string_view kind) { return kind == "node" || kind == "image"; }

// The pattern must cover the whole name, so one unsuited character is enough to fall back to the
// id. Ids from NewProjectID hold only lower-case letters and digits.
std::string CmdName(const Project& p) { return re2::RE2::FullMatch(p.name, shellSafeName()) ? p.name : p.id; }

}  // namespace qv::daemon
