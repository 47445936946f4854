// Where backups go, the recovery key, each app's protection, its backups,
// and starting a backup, a check or an in-place restore now.

#include <re2/re2.h>

#include "base/json_fields.h"
#include "base/json_value.h"
#include "base/text.h"
#include "core/api/handler_kit.h"
#include "core/api/place_types.h"

namespace qv::api {

bool OnComputer(const base::Context& ctx) {
  PeerInfo p = PeerFrom(ctx);
  return AtComputer(Classify(p));
}

namespace kit {
namespace {

bool OnlineOwner(const Req& r) {
  PeerInfo p = PeerFrom(r.ctx);
  return Classify(p) == CallerKind::kRemote && !HasGrant(r);
}

// A line for an act on this computer's secrets; never the secret itself.
void AuditLocal(Req& r, std::string action) {
  AuditLine l = CallerLine(r, std::move(action));
  l.via = ViaWord(Classify(l.session));
  l.result = "ok";
  r.s.WriteAudit(l);
}

struct ProtectionBody {
  std::string level;
  std::optional<std::vector<std::string>> places;
};
void DecodeFields(base::json::Decoder& d, ProtectionBody& b) { d.Field("level", b.level).Field("places", b.places); }

struct RestoreBody {
  std::string backup;
};
void DecodeFields(base::json::Decoder& d, RestoreBody& b) { d.Field("backup", b.backup); }

Answer JobResult(Req& r, const std::string& app, const R<Job>& job) {
  if (!job) return r.s.Result(app, nullptr, job.error());
  return Answer::Value(202, ToJSON(*job));
}

}  // namespace

Answer hPlaces(Req& r) {
  auto* backups = Want<BackupsBackend>(r);
  if (!backups) return NotFound();
  auto list = backups->Places(r.ctx);
  if (!list) return r.s.Fail(list.error());
  bool here = OnComputer(r.ctx);
  Json places = Json::array();
  for (Json p : *list) {
    // No folder path of this computer reaches a token, the online
    // dashboard or a paired machine.
    if (!here && p.is_object()) p.erase("path");
    places.push_back(std::move(p));
  }
  bool saved = false;
  if (auto* flag = Want<RecoveryKeyFlag>(r)) saved = flag->RecoveryKeyIsSaved(r.ctx);
  return Answer::Value(200, Json{{"places", std::move(places)}, {"recovery_key_saved", saved}});
}

Answer hAddPlace(Req& r) {
  auto* backups = Want<BackupsBackend>(r);
  if (!backups) return NotFound();
  bool here = OnComputer(r.ctx);
  if (!here && !MasterCall(r) && !OnlineOwner(r)) return Forbidden();
  if (PeopleNotAdmin(r)) return AdminOnly(r);
  AddPlaceRequest in;
  if (!r.Decode(in) || !PlaceRequestOK(in)) return BadRequest();
  if (FindPlaceType(in.type)->here_only && !here) return Forbidden();
  return Map(r, "", backups->AddPlace(r.ctx, ToJSON(in)));
}

Answer hRemovePlace(Req& r) {
  auto* backups = Want<BackupsBackend>(r);
  if (!backups) return NotFound();
  if (!OnComputer(r.ctx) && !MasterOK(r)) return Forbidden();
  if (PeopleNotAdmin(r)) return AdminOnly(r);
  std::string id = r.Param("id");
  if (!PlaceIDOK(id)) return NotFound();
  return MapStatus(r, "", backups->RemovePlace(r.ctx, id));
}

Answer hRecoveryKey(Req& r) {
  auto* backups = Want<BackupsBackend>(r);
  if (!backups) return NotFound();
  // The key opens every app's backups, keys included: the admin's only.
  if (!OnComputer(r.ctx) && !MasterOK(r)) return Forbidden();
  if (PeopleNotAdmin(r)) return AdminOnly(r);
  auto key = backups->RecoveryKey(r.ctx);
  if (!key) return r.s.Fail(key.error());
  AuditLocal(r, "recovery_key_shown");
  return Answer::Value(200, Json{{"key", *key}});
}

Answer hRecoveryKeySaved(Req& r) {
  auto* backups = Want<BackupsBackend>(r);
  if (!backups) return NotFound();
  // A full-control token can never confirm the key was written down.
  if (!OnComputer(r.ctx) || HasGrant(r)) return Forbidden();
  if (!MachineAdmin(r)) return AdminOnly(r);
  St st = backups->RecoveryKeySaved(r.ctx);
  if (st) AuditLocal(r, "recovery_key_saved");
  return MapStatus(r, "", st);
}

Answer hProtection(Req& r) {
  auto* backups = Want<BackupsBackend>(r);
  if (!backups) return NotFound();
  std::string id = r.Param("id");
  return Map(r, id, backups->Protection(r.ctx, id));
}

Answer hSetProtection(Req& r) {
  auto* backups = Want<BackupsBackend>(r);
  if (!backups) return NotFound();
  ProtectionBody in;
  if (!r.Decode(in)) return BadRequest();
  if (in.level != "backed_up" && in.level != "off") return BadRequest();
  Json req = Json{{"level", in.level}};
  if (in.places) {
    if (in.places->empty() || in.places->size() > 20) return BadRequest();
    if (!std::all_of(in.places->begin(), in.places->end(), [](const std::string& p) { return PlaceIDOK(p); }))
      return BadRequest();
    req["places"] = *in.places;
  }
  std::string id = r.Param("id");
  return Map(r, id, backups->SetProtection(r.ctx, id, req));
}

Answer hBackups(Req& r) {
  auto* backups = Want<BackupsBackend>(r);
  if (!backups) return NotFound();
  std::string id = r.Param("id");
  auto list = backups->Backups(r.ctx, id);
  if (!list) return r.s.Fail(list.error());
  return Answer::Value(200, Json{{"backups", List(*list)}});
}

Answer hBackUpNow(Req& r) {
  auto* backups = Want<BackupsBackend>(r);
  if (!backups) return NotFound();
  std::string id = r.Param("id");
  return JobResult(r, id, backups->BackUpNow(r.ctx, id));
}

Answer hCheckBackups(Req& r) {
  auto* backups = Want<BackupsBackend>(r);
  if (!backups) return NotFound();
  std::string id = r.Param("id");
  return JobResult(r, id, backups->CheckBackups(r.ctx, id));
}

Answer hRestore(Req& r) {
  auto* backups = Want<BackupsBackend>(r);
  if (!backups) return NotFound();
  RestoreBody in;
  if (!r.Decode(in) || !BackupIDOK(in.backup)) return BadRequest();
  std::string id = r.Param("id");
  return JobResult(r, id, backups->Restore(r.ctx, id, in.backup));
}

}  // namespace kit
}  // namespace qv::api

// Restores that are not tied to a living app here: the recovery key of the
// computer that made the backups, what the places hold, a restore as a new
// app, and removing a gone app's backups.
namespace qv::api::kit {
namespace {

bool ValidText(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    base::Rune ru = base::DecodeRune(s.substr(i));
    if (ru.r == base::kRuneError && ru.size <= 1) return false;
    i += static_cast<size_t>(ru.size);
  }
  return true;
}

bool ProjectIDOK(std::string_view id) {
  static const re2::RE2 re("^[A-Za-z0-9_-]{1,128}$");
  return re2::RE2::FullMatch(id, re);
}

struct KeyBody {
  std::string key;
};
void DecodeFields(base::json::Decoder& d, KeyBody& b) { d.Field("key", b.key); }

struct RestoreNewBody {
  std::string place, backup, name;
};
void DecodeFields(base::json::Decoder& d, RestoreNewBody& b) {
  d.Field("place", b.place).Field("backup", b.backup).Field("name", b.name);
}

// A member whom a found backup names as its app's owner: theirs as much
// as the admin's.
bool OwnsFound(const Req& r, std::optional<int64_t> owner) {
  PeerInfo p = PeerFrom(r.ctx);
  return owner && p.present && !HasGrant(r) && p.cred.uid == *owner;
}

}  // namespace

Answer hEnterRecoveryKey(Req& r) {
  auto* fresh = Want<FreshRestoreBackend>(r);
  if (!fresh) return NotFound();
  if (!OnComputer(r.ctx) && !MasterOK(r)) return Forbidden();
  if (PeopleNotAdmin(r)) return AdminOnly(r);
  KeyBody in;
  // A wrong key is told as one, so that the owner reads where to find it.
  if (!r.Decode(in) || in.key.empty() || in.key.size() > 512 || !ValidText(in.key))
    return Refuse(422, "QV-BACKUP-014");
  if (St st = fresh->EnterRecoveryKey(r.ctx, in.key); !st) return r.s.Fail(st.error());
  AuditLocal(r, "recovery_key_entered");
  return Answer::None(204);
}

Answer hFoundBackups(Req& r) {
  auto* fresh = Want<FreshRestoreBackend>(r);
  if (!fresh) return NotFound();
  auto v = fresh->FoundBackups(r.ctx);
  if (!v) return r.s.Fail(v.error());
  Json j = *v;
  ListIn(j, "apps");
  // Backups of apps that are gone hold other users' apps and keys: a
  // member sees only those that name them as the app's owner, and nothing
  // of the places or of the backups no key opens.
  const bool member = PeopleNotAdmin(r);
  Json apps = Json::array();
  for (Json& a : j["apps"]) {
    if (member && !OwnsFound(r, a.contains("owner_uid") && a["owner_uid"].is_number_integer()
                                    ? std::optional<int64_t>(a["owner_uid"].get<int64_t>())
                                    : std::nullopt))
      continue;
    a.erase("owner_uid");
    apps.push_back(std::move(a));
  }
  j["apps"] = std::move(apps);
  if (member) {
    j["unopened"] = 0;
    j.erase("places");
  }
  return Answer::Value(200, std::move(j));
}

Answer hRestoreNew(Req& r) {
  auto* fresh = Want<FreshRestoreBackend>(r);
  if (!fresh) return NotFound();
  if (!OnComputer(r.ctx) && !MasterCall(r)) return Forbidden();
  RestoreNewBody in;
  const bool decoded = static_cast<bool>(r.Decode(in));
  if (PeopleNotAdmin(r) && !(decoded && BackupIDOK(in.backup) && OwnsFound(r, fresh->FoundOwner(r.ctx, in.backup))))
    return AdminOnly(r);
  if (!decoded || !BackupIDOK(in.backup) || in.backup == "latest") return BadRequest();
  if (!in.place.empty() && !PlaceIDOK(in.place)) return BadRequest();
  if (in.name.size() > 200 || !PathTextOK(in.name)) return BadRequest();
  Json req = Json::object();
  base::json::SetIf(req, "place", in.place);
  req["backup"] = in.backup;
  base::json::SetIf(req, "name", in.name);
  return JobResult(r, "", fresh->RestoreNew(r.ctx, req));
}

Answer hRemoveFoundBackups(Req& r) {
  auto* rm = Want<RemoveBackupsBackend>(r);
  if (!rm) return NotFound();
  if (!OnComputer(r.ctx) && !MasterOK(r)) return Forbidden();
  std::string id = r.Param("project_id");
  if (PeopleNotAdmin(r) && !(ProjectIDOK(id) && OwnsFound(r, rm->FoundAppOwner(r.ctx, id)))) return AdminOnly(r);
  if (!ProjectIDOK(id)) return NotFound();
  auto v = rm->RemoveFoundBackups(r.ctx, id);
  if (!v) return r.s.Fail(v.error());
  AuditLine l = CallerLine(r, "backups_removed");
  l.project = id;
  l.via = ViaWord(Classify(l.session));
  bool partial = v->is_object() && v->contains("places") && (*v)["places"].is_array() && !(*v)["places"].empty();
  l.result = partial ? "partial" : "ok";
  r.s.WriteAudit(l);
  return Answer::Value(200, *v);
}

}  // namespace qv::api::kit
