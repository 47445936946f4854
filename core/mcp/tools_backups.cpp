// An app's backups: what they protect against, starting one, restoring.
#include <algorithm>

#include "core/api/client.h"
#include "core/api/records.h"
#include "core/mcp/tools.h"

namespace qv::mcp {

namespace {

// The caller runs the test and passes its result as plain. A value in the expected form goes out
// as a bare string, and one that fails the test still goes out, but wrapped as untrusted. So a
// level of "off" is answered as it is, while a level nobody listed is wrapped.
Json Shaped(bool plain, const std::string& v) { return plain ? Json(v) : Untrusted(v); }

// The reasons that go out bare. A backup with another reason is still listed, with the reason
// wrapped, so a new kind of backup needs its word added here to read plainly.
bool Reason(const std::string& r) {
  return r == "nightly" || r == "before-update" || r == "before-restore" || r == "now";
}

// The label is text somebody typed, so it is wrapped whatever it holds. A place with no entry in
// labels gets no name member at all, which leaves the agent the id to go by.
Json PlaceOut(const std::string& id, const std::map<std::string, std::string>& labels) {
  Json o = {{"id", Shaped(api::PlaceIDOK(id), id)}};
  if (auto it = labels.find(id); it != labels.end()) o["name"] = Untrusted(it->second);
  return o;
}

// Takes the covers object, not the whole protection record. With only mistake and disk set it
// reads: deleted by mitake ✓ · disk dies ✓ · machine dies ✗ · house fire or theft ✗.
std::string ProtectionLine(const Json& c) {
  auto mark = [&](const char* k) { return Flag(c, k) ? "✓" : "✗"; };
  return std::string("Protected against: deleted by mistake ") + mark("mistake") + " · disk dies " + mark("disk") +
         " · machine dies " + mark("machine") + " · house fire or theft " + mark("fire");
}

// What the agent learns of a job the call started answered got.
Outcome StartedJob(const Json& project, const base::Status& started, const Json& got) {
  // The status is tested before got is read, since a refused call has no job to shape.
  if (!started) return Failure(started.error());
  Json job = JobOut(got);
  Json o = {{"project", Str(project, "id")},
            {"name", Untrusted(Str(project, "name"))},
            {"job", job},
            {"next", "Poll status with job_id until the job is done, failed or cancelled."}};
  // Repeated beside the job because the next sentence tells the agent to poll with job_id. It is
  // left out when the shaped job carries no string id.
  if (At(job, "job_id").is_string()) o["job_id"] = job["job_id"];
  if (std::string ad = Str(project, "address"); !ad.empty()) o["address"] = ad;
  return OK(std::move(o));
}

}  // namespace

// Joins three calls into one answer. Protection and the backup list are required, so an error from
// either ends the call; the places serve only to put names to ids.
static Outcome ToolBackups(Server& s, const Json& raw) {
  Args a;
  Resolved r = ProjectArg(s, "backups", raw, &a, "backups takes {project}");
  if (!r.project) return r.outcome;
  const std::string id = Str(*r.project, "id");
  Json prot, list, places;
  if (auto st = api::call::Protection(s, id, &prot); !st) return Failure(st.error());
  if (auto st = api::call::Backups(s, id, &list); !st) return Failure(st.error());
  std::map<std::string, std::string> labels;
  // A failure here is not returned: labels stays empty and the places are answered by id alone.
  if (api::call::Places(s, &places)) {
    // Both a bare array and an object holding one under "places" are read; the backups below are
    // taken the same way.
    const Json& ps = places.is_object() ? At(places, "places") : places;
    if (ps.is_array())
      for (const Json& p : ps) labels[Str(p, "id")] = Str(p, "label");
  }
  const std::string level = Str(prot, "level");
  Json p = {{"level", Shaped(level == "backed_up" || level == "off", level)},
            {"covers", At(prot, "covers")},
            {"line", ProtectionLine(At(prot, "covers"))}};
  if (std::string n = Str(prot, "next_step"); !n.empty()) p["next_step"] = Untrusted(n);
  if (const Json& lb = At(prot, "last_backup"); lb.is_object())
    p["last_backup"] = {{"time", At(lb, "time")}, {"place", PlaceOut(Str(lb, "place"), labels)}};
  const Json& lc = At(prot, "last_check");
  // Three cases, in this order: no check on record, a check put off for lack of memory, and a
  // check with a result. The middle one must be caught before the last, or it would be told as a
  // failed check with ok false.
  if (!lc.is_object()) {
    p["last_check"] = "not checked yet";
  } else if (Str(At(lc, "error"), "id") == errors::Id("QV-BACKUP-013")) {
    p["last_check"] = "not checked yet: not enough free memory; checked again at the next run";
  } else {
    Json c = {{"ok", Flag(lc, "ok")},
              {"time", At(lc, "time")},
              {"backup_time", At(lc, "backup_time")},
              {"place", PlaceOut(Str(lc, "place"), labels)}};
    if (At(lc, "error").is_object()) c["error"] = ErrOut(lc["error"]);
    p["last_check"] = std::move(c);
  }
  // Copied into a vector of its own because list is only read through a const reference and the
  // sort has to move elements. Backups with the same time keep the order they came in.
  std::vector<Json> backups;
  const Json& bs = list.is_object() ? At(list, "backups") : list;
  if (bs.is_array())
    for (const Json& b : bs) backups.push_back(b);
  // Times are RFC 3339 in UTC, so their text sorts as the time does.
  std::stable_sort(backups.begin(), backups.end(),
                   [](const Json& x, const Json& y) { return Str(x, "time") > Str(y, "time"); });
  Json out = Json::array();
  for (const Json& b : backups) {
    const std::string bid = Str(b, "id"), reason = Str(b, "reason");
    out.push_back({{"id", Shaped(api::BackupIDOK(bid), bid)},
                   {"time", At(b, "time")},
                   {"reason", Shaped(Reason(reason), reason)},
                   {"place", PlaceOut(Str(b, "place"), labels)},
                   {"size", At(b, "size")}});
  }
  return OK({{"project", id}, {"name", Untrusted(Str(*r.project, "name"))}, {"protection", std::move(p)},
             {"backups", std::move(out)}});
}

static Outcome ToolBackup(Server& s, const Json& raw) {
  Args a;
  Resolved r = ProjectArg(s, "backup", raw, &a, "backup takes {project}");
  if (!r.project) return r.outcome;
  Json got;
  base::Status started = api::call::BackUpNow(s, Str(*r.project, "id"), nullptr, &got);
  return StartedJob(*r.project, started, got);
}

static Outcome ToolRestore(Server& s, const Json& raw) {
  Args a;
  Resolved r = ProjectArg(s, "restore", raw, &a, "restore takes {project, backup?}: backup is an id from the backups tool");
  if (!r.project) return r.outcome;
  std::string backup = a.S("backup");
  // Filled in before the check below, so the default and a given id pass through the same test,
  // and a malformed id is answered without starting a job.
  if (backup.empty()) backup = "latest";
  if (!api::BackupIDOK(backup)) return BadArgs("backup must be an id from the backups tool, or left out for the newest");
  Json body = {{"backup", backup}};
  Json got;
  base::Status started = api::call::Restore(s, Str(*r.project, "id"), &body, &got);
  return StartedJob(*r.project, started, got);
}

// The backup family's tools, in the catalogue's order.
std::vector<ToolEntry> BackupTools() {
  // ProjectArg in each handler decodes against these schemas by tool name, so a name here and the
  // one its handler passes must stay equal. Restore is marked D+ because it replaces the current
  // data; backup only adds a copy and is marked D-.
  return {
      Entry("backups", "A project's backups", "R+D-", {{"project", Prop("string", kProject)}}, {"project"},
            "What a project's backups protect it against (deleted by mistake, disk dies, machine dies, house fire or theft), "
            "the one next step, whether its newest backup was checked and works, and its backups (id, time, why, place, "
            "size). Place names and check errors are wrapped as untrusted.",
            ToolBackups),
      Entry("backup", "Back up a project now", "R-D-O-", {{"project", Prop("string", kProject)}}, {"project"},
            "Back up a project's data, keys and live release now, to every place it backs up to. Answers at once with a job; "
            "poll status with job_id until it is done or failed.",
            ToolBackup),
      Entry("restore", "Restore a project from a backup", "R-D+O-",
            {{"project", Prop("string", kProject)},
             {"backup", Prop("string", "A backup id from the backups tool (default: the newest)")}},
            {"project"},
            "Put back a project's data, keys and release from one of its backups (default the newest). Its current data is "
            "backed up first, so restoring that backup undoes it. The address stays. Only when the user asks. Answers at "
            "once with a job.",
            ToolRestore),
  };
}

}  // namespace qv::mcp
