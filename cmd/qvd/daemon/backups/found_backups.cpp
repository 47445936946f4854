// Backups at the places whose apps this computer doesn't have: apps deleted
// here, and apps of another computer whose recovery key the owner entered.
// The scan lists every place once, keeps the newest backup of each app and
// reads only that backup's manifest (through a bounded cache); such a
// backup is restored as a new app, which is removed again when its restore
// fails before it is in place. Removing a deleted app's backups is here too.
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <thread>

#include "base/fd.h"
#include "base/files.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/text.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/model/app_lock.h"
#include "cmd/qvd/daemon/backups/backups.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/backups/restore_work.h"
#include "cmd/qvd/daemon/hosted/services/services.h"
#include "core/api/events.h"
#include "core/pagetext/pagetext.h"
#include "qvd/backup/errors.h"
#include "qvd/backup/format.h"
#include "qvd/jobs/jobs.h"
#include "qvd/keys/keys.h"
#include "qvd/releases/store.h"

namespace qv::daemon {

namespace json = base::json;

namespace {

// Lists backups of apps that aren't on this computer, restores one as a new app and deletes those
// of removed apps. FoundBackups lets callers who come at the same time share one ScanFound, which
// fills the manifest cache and the names RestoreNew falls back on. RestoreNew checks the request
// and makes the app, and RunRestoreNew then fills it inside a job, partly under the app's lock.
// found_mu_ guards the cache and the names, flight_mu_ the scan under way.
constexpr const char* kHost = "host";
constexpr const char* kBackupKey = "BACKUP_KEY";
constexpr const char* kRecoveryPrefix = "RECOVERY_KEY_";
// Counted in entries: with the 2001st, ReadFoundManifest drops the one that was added first.
constexpr size_t kManifestCache = 2000;

std::string HostPrefix(const std::string& host) { return std::string(backup::kRoot) + "/" + host + "/"; }

// Checks the place part of a reference that came with a request: 1 to 40 characters, so
// "other_disk" passes while "My Disk" and an empty id don't.
bool PlaceIDOK(const std::string& id) {
  if (id.empty() || id.size() > 40) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  return true;
}

// One answer for a malformed reference, an unknown place and a backup that isn't listed.
errors::Error Refused016() { return CatalogErr("QV-BACKUP-016", {}, ""); }

}  // namespace

// The result of one scan, shared by its callers. The caller who made it writes v and err and then
// sets done, under mu; the others wait on cv and copy the result. Each holds a shared_ptr, so it
// outlives the reset of flight_.
struct AppBackups::Flight {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Json v;
  base::Err err;
};

// The name is the prefix and the first 8 bytes of the recipient's SHA-256 in hex, so the same key
// entered twice lands on the same entry.
std::string RecoveryKeyName(const backup::Identity& id) {
  const std::string rcp = id.Recipient();
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(rcp.data(), rcp.size(), md, &n, EVP_sha256(), nullptr);
  return kRecoveryPrefix + base::Hex(std::string_view(reinterpret_cast<const char*>(md), 8));
}

// Gathers the keys a backup may open with, this computer's own first. An empty ring is not an
// error here, so callers that need a key test for it themselves.
base::Result<std::vector<backup::Identity>> AppBackups::Keyring() {
  keys::Store* store = u_.secrets ? u_.secrets() : nullptr;
  if (store == nullptr) return base::New("read the backup keys");
  auto values = store->Values(kHost, keys::kPrivate);
  if (!values) return base::New("read the backup keys");
  std::vector<std::string> texts;
  if (auto it = values->find(kBackupKey); it != values->end() && !it->second.empty()) texts.push_back(it->second);
  for (const auto& [name, value] : *values)  // a map: in name order
    if (name.starts_with(kRecoveryPrefix)) texts.push_back(value);
  std::vector<backup::Identity> ring;
  std::vector<std::string> seen;
  for (const auto& t : texts) {
    auto id = backup::ParseKey(t);
    // A stored value that doesn't parse is passed over, so that it doesn't keep the other keys
    // from being used.
    if (!id) continue;
    // Compared by recipient, because an adopted key is stored twice: as BACKUP_KEY and under its
    // recovery name.
    const std::string rcp = id->Recipient();
    if (std::find(seen.begin(), seen.end(), rcp) != seen.end()) continue;
    seen.push_back(rcp);
    ring.push_back(*id);
  }
  return ring;
}

// An error the catalog knows keeps its own entry; the rest become QV-BACKUP-001 with a general
// reason.
errors::Error AppBackups::FoundErr(const backup::Place& place, const base::Err& err) {
  if (auto e = backup::CatalogError(err, LabelOf(&place), "")) return *e;
  return CatalogErr("QV-BACKUP-001", {{"place", LabelOf(&place)}, {"reason", "it can't be read"}}, "");
}

// Tells whether backups may already depend on this computer's key. Doubt counts as yes: without
// host ids, or with a place that can't be listed, it answers true, since a false lets
// EnterRecoveryKey replace that key. The app records are asked first, which can spare listing the
// places.
bool AppBackups::MadeBackup(const base::Context& ctx) {
  for (const Project& p : u_.apps.All())
    if (p.backup_status && p.backup_status->last_backup) return true;
  auto all = Places();
  const std::vector<std::string> hosts = OwnHostIDs();
  if (!all || hosts.empty()) return true;
  for (auto& pl : all->places) {
    for (const auto& host : hosts) {
      auto objs = pl->List(ctx, HostPrefix(host));
      if (!objs || !objs->empty()) return true;
    }
  }
  return false;
}

api::St AppBackups::EnterRecoveryKey(const Ctx& ctx, const std::string& text) {
  auto key = backup::ParseKey(text);
  if (!key) return Catalogued(CatalogErr("QV-BACKUP-014", {}, ""));
  // This may list every place, so it is done before mu_ is taken.
  const bool made = MadeBackup(ctx);
  bool adopt = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    keys::Store* store = u_.secrets ? u_.secrets() : nullptr;
    if (store == nullptr) return Internal("read the backup keys", base::New("secrets store"));
    auto values = store->Values(kHost, keys::kPrivate);
    if (!values) return Internal("read the backup keys", base::New("secrets store"));
    std::string own;
    if (auto it = values->find(kBackupKey); it != values->end()) own = it->second;
    const std::string name = RecoveryKeyName(*key), form = key->String();
    // Say the own key is K1 and K2 is entered. If no backup was made yet, K2 becomes the own key
    // too; if one was, K1 stays and K2 only joins the ring. With no own key at all, K2 is adopted
    // either way.
    adopt = own.empty() || (!made && own != form);
    // The recovery entry is written before the own key is replaced, so if that second write fails,
    // the entered key is still in the ring. A key that already is the own one needs no entry.
    if (form != own) {
      auto it = values->find(name);
      if (it == values->end() || it->second.empty()) {
        if (!store->Set(kHost, name, keys::kPrivate, form)) return Internal("store the recovery key", base::New("secrets store"));
      }
    }
    if (adopt && !store->Set(kHost, kBackupKey, keys::kPrivate, form))
      return Internal("store the recovery key", base::New("secrets store"));
  }
  {
    std::lock_guard<std::mutex> l(found_mu_);
    // An entry saying that no key opens was made with the ring as it was before, so it is dropped
    // and the next scan tries again. The key leaves manifest_order_ as well: both must hold the
    // same keys, and the erase relies on finding it there.
    for (auto it = manifests_.begin(); it != manifests_.end();) {
      if (!it->second.opens) {
        manifest_order_.erase(std::find(manifest_order_.begin(), manifest_order_.end(), it->first));
        it = manifests_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (adopt) {
    // The key is stored by now, so a failure to note it as saved is logged and the call still
    // succeeds.
    if (auto st = UpdateHostBackups([](HostBackups& h) { h.recovery_key_saved = true; }); !st)
      u_.log.Log("qvd: backups: " + st.error().Message());
    u_.log.Log("qvd: a recovery key was entered; this computer's backups use it from now on");
  } else {
    u_.log.Log("qvd: a recovery key was entered");
  }
  return base::Ok();
}

// Answers from the cache or reads the manifest from the place. That no key opens it is a result
// too, cached with opens false; other errors are returned and not cached, so the next call tries
// the place again.
base::Result<AppBackups::CachedManifest> AppBackups::ReadFoundManifest(const base::Context& ctx, backup::Place& place,
                                                                      const std::vector<backup::Identity>& ids,
                                                                      const backup::Object& o) {
  // The zero bytes keep the parts apart, so "a" with "bc" and "ab" with "c" give different keys.
  // With the size in the key, an object rewritten under the same name at another size is read
  // afresh.
  const std::string key = place.ID() + std::string(1, '\0') + o.name + std::string(1, '\0') + std::to_string(o.size);
  {
    std::lock_guard<std::mutex> l(found_mu_);
    if (auto it = manifests_.find(key); it != manifests_.end()) return it->second;
  }
  CachedManifest e;
  {
    // The place is read without found_mu_, so a slow one doesn't hold up other users of the cache.
    QV_ASSIGN(auto r, place.Get(ctx, o.name));
    auto m = backup::ReadManifest(*r, {o.size > 0 ? o.size : 0, 0}, ids);
    if (!m) {
      if (!base::Is(m.error(), backup::ErrNoKeyOpens())) return m.error();
      e.opens = false;
    } else {
      e.opens = true;
      // The name is text out of the backup, so it goes through Clean before it is cached, listed
      // or offered as an app's name.
      e.name = pagetext::Clean(m->name);
      e.project = m->app;
      e.created = m->created;
      e.reason = m->reason;
      e.owner_uid = m->owner_uid;
    }
  }
  std::lock_guard<std::mutex> l(found_mu_);
  // Another caller may have stored the same manifest during the read. Its key must enter the order
  // only once, or the older position would later evict an entry still counted by the newer one.
  if (!manifests_.count(key)) manifest_order_.push_back(key);
  manifests_[key] = e;
  while (manifest_order_.size() > kManifestCache) {
    manifests_.erase(manifest_order_.front());
    manifest_order_.pop_front();
  }
  return e;
}

// Works in two passes: the first picks the newest backup of each app from object names alone,
// across the places, and the second reads one manifest for each pick. A place that can't be listed
// is reported under "places" and the others are still scanned.
api::Json AppBackups::ScanFound(const base::Context& ctx, std::vector<std::unique_ptr<backup::Place>>& places,
                                const std::vector<backup::Identity>& ids) {
  struct Candidate {
    backup::Place* place;
    backup::Object obj;
    backup::BackupName n;
  };
  // A backup named by this computer's old name (its backup key's digest,
  // from before it had a machine identity) is as much its own as one named
  // by its host id: a live app's older backups are not another computer's.
  const std::vector<std::string> hosts = OwnHostIDs();
  const auto own = [&](const std::string& h) { return std::find(hosts.begin(), hosts.end(), h) != hosts.end(); };
  std::map<std::string, Candidate> best;
  Json failed = Json::array();
  for (auto& pl : places) {
    auto objs = pl->List(ctx, std::string(backup::kRoot) + "/");
    if (!objs) {
      failed.push_back(Json{{"place", pl->ID()}, {"label", TitleOf(pl.get())}, {"error", errors::ToJSON(FoundErr(*pl, objs.error()))}});
      continue;
    }
    std::vector<std::string> names;
    names.reserve(objs->size());
    for (const auto& o : *objs) names.push_back(o.name);
    // Both tests are needed to tell a live app of this computer: another host's project may carry
    // the same id as an app here and is still a different app.
    const auto newest = backup::NewestOfEachApp(
        names, [&](const backup::BackupName& n) { return own(n.host) && u_.apps.Get(n.project).has_value(); });
    for (auto& [k, n] : newest) {
      auto it = best.find(k);
      // With a backup from 10:00 in the drawer and one from 12:00 on the USB drive, the second
      // wins; at equal times the place listed first keeps it.
      if (it == best.end() || n.name.time > it->second.n.time) best[k] = {pl.get(), (*objs)[n.index], n.name};
    }
  }
  Json apps = Json::array();
  int64_t unopened = 0;
  for (auto& [k, c] : best) {
    // Without keys no manifest is fetched: three apps found give an empty list and unopened 3.
    if (ids.empty()) {
      unopened++;
      continue;
    }
    const std::string ref = c.place->ID() + ":" + c.obj.name;
    Json a{{"host_id", c.n.host},
           {"made_by", own(c.n.host) ? "this computer" : "another computer"},
           {"project_id", c.n.project}};
    auto m = ReadFoundManifest(ctx, *c.place, ids, c.obj);
    // There are three outcomes: a manifest that opens gives a full entry, one that no key opens is
    // only counted, and one that can't be read is listed with opens false and its error.
    if (m && !m->opens) {
      unopened++;
      continue;
    }
    if (m && !m->name.empty()) a["name"] = m->name;
    a["newest"] = base::FormatRFC3339(c.n.time);
    a["reason"] = c.n.reason;
    a["place"] = c.place->ID();
    a["place_label"] = TitleOf(c.place);
    a["backup"] = ref;
    a["opens"] = static_cast<bool>(m);
    if (!m) a["error"] = errors::ToJSON(FoundErr(*c.place, m.error()));
    if (own(c.n.host)) a["this"] = true;
    if (m && m->owner_uid) a["owner_uid"] = *m->owner_uid;
    if (m) {
      std::lock_guard<std::mutex> l(found_mu_);
      // Kept for RestoreNew, which gets only the reference and may be given no name.
      found_names_[ref] = m->name;
    }
    apps.push_back(std::move(a));
  }
  // An entry without a name counts as an empty one and comes first; equal names keep the order of
  // best.
  std::stable_sort(apps.begin(), apps.end(), [](const Json& x, const Json& y) {
    return x.value("name", "") < y.value("name", "");
  });
  Json out{{"apps", std::move(apps)}, {"unopened", unopened}};
  if (!failed.empty()) out["places"] = std::move(failed);
  return out;
}

// The first caller runs the scan and those who come meanwhile get its result; a call after that
// starts a new scan.
api::R<api::Json> AppBackups::FoundBackups(const Ctx& ctx) {
  std::shared_ptr<Flight> f;
  bool mine = false;
  {
    std::lock_guard<std::mutex> l(flight_mu_);
    if (flight_) {
      f = flight_;
    } else {
      f = flight_ = std::make_shared<Flight>();
      mine = true;
    }
  }
  if (!mine) {
    std::unique_lock<std::mutex> l(f->mu);
    // Nothing shown here wakes cv when ctx is cancelled, so the wait is cut into 50 ms pieces and
    // ctx is asked between them. A caller who leaves gets its own error and the scan goes on.
    while (!f->done) {
      if (ctx.Done()) return ctx.Error();
      f->cv.wait_for(l, std::chrono::milliseconds(50));
    }
    if (f->err) return f->err;
    return f->v;
  }
  // The scan finishes for everyone who waits for it, whoever leaves.
  const base::Context bg = base::Context::WithoutCancel(ctx);
  base::Err err;
  Json v;
  auto ring = Keyring();
  if (!ring) {
    err = Internal("read the backup keys", ring.error());
  } else if (auto all = FoundPlaces(); !all) {
    err = Internal("open the backup places", all.error());
  } else {
    v = ScanFound(bg, all->places, *ring);
  }
  {
    // The scan is taken down before its result is handed out, so a caller arriving from now on
    // starts a fresh one. Those waiting keep theirs through f.
    std::lock_guard<std::mutex> l(flight_mu_);
    flight_.reset();
  }
  {
    // done changes under the mutex the waiters test it with, so none can miss the wake-up between
    // its test and its wait.
    std::lock_guard<std::mutex> l(f->mu);
    f->v = v;
    f->err = err;
    f->done = true;
  }
  f->cv.notify_all();
  if (err) return err;
  return v;
}

// Compares without regard to case and counts from 2: with "Blog" and "blog 2" here, "blog" becomes
// "blog 3". The app whose id is except doesn't count as holding a name.
std::string AppBackups::FreeName(const std::string& name, const std::string& except) {
  auto taken = [&](const std::string& n) {
    for (const Project& p : u_.apps.All()) {
      if (p.id == except) continue;
      if (base::EqualFold(p.name, n)) return true;
    }
    return false;
  };
  if (!taken(name)) return name;
  for (int i = 2;; i++) {
    std::string n = name + " " + std::to_string(i);
    if (!taken(n)) return n;
  }
}

// Checks everything it can before NewApp, as nothing has to be undone until then; from there on, a
// failure must remove the app. The backup is named as place id, colon, object name.
api::R<api::Job> AppBackups::RestoreNew(const Ctx& ctx, const Json& req) {
  const std::string want_place = req.value("place", ""), ref = req.value("backup", "");
  const std::string asked = pagetext::Clean(req.value("name", ""));
  // Splitting at the first colon is enough, since PlaceIDOK allows none in a place id; later ones
  // belong to the object name.
  const size_t colon = ref.find(':');
  if (colon == std::string::npos) return Catalogued(Refused016());
  const std::string place_id = ref.substr(0, colon), name = ref.substr(colon + 1);
  backup::BackupName n;
  if (!PlaceIDOK(place_id) || (!want_place.empty() && want_place != place_id) || !backup::ParseName(name, n))
    return Catalogued(Refused016());
  // Only an app living here under one of this computer's own host ids is refused. The same project
  // id from another host goes on and becomes a new app.
  if (auto hosts = OwnHostIDs(); std::find(hosts.begin(), hosts.end(), n.host) != hosts.end()) {
    if (auto p = u_.apps.Get(n.project)) return Catalogued(CatalogErr("QV-BACKUP-017", {{"name", p->name}}, ""));
  }
  auto all = FoundPlaces();
  if (!all) return Internal("open the backup places", all.error());
  backup::Place* place = nullptr;
  for (auto& pl : all->places)
    if (pl->ID() == place_id) place = pl.get();
  if (place == nullptr) return Catalogued(Refused016());
  // The exact object must still be listed, so that no app is made for a backup that is gone.
  auto objs = place->List(ctx, backup::Prefix(n.host, n.project));
  if (!objs) return Catalogued(FoundErr(*place, objs.error()));
  if (std::none_of(objs->begin(), objs->end(), [&](const backup::Object& o) { return o.name == name; }))
    return Catalogued(Refused016());
  auto ring = Keyring();
  if (!ring || ring->empty()) return Catalogued(CatalogErr("QV-BACKUP-015", {}, ""));
  if (u_.restore_apps) QV_TRY(u_.restore_apps->MayPublish(ctx));
  // The name asked for comes first, then the one the last scan saw, then "Restored app"; FreeName
  // numbers whichever it is if it's taken.
  std::string use = asked;
  if (use.empty()) {
    std::lock_guard<std::mutex> l(found_mu_);
    if (auto it = found_names_.find(ref); it != found_names_.end()) use = it->second;
  }
  if (use.empty()) use = "Restored app";
  use = FreeName(use);
  if (!u_.restore_apps) return Internal("restore", base::New("qvd: apps can't be made here"));
  QV_ASSIGN(std::string id, u_.restore_apps->NewApp(ctx, use, FoundOwner(ctx, ref)));
  const bool named = !asked.empty();
  auto job = BackupJob(id, "restore", [this, id, place_id, named, name, use](const base::Context& jctx,
                                                                         jobs::Run& run) -> base::Status {
    run.EndAt("restored");
    // The job can outlive the call that made it, and the places opened there end with that call,
    // so they are opened again here.
    auto all = FoundPlaces();
    backup::Place* at = nullptr;
    if (all)
      for (auto& pl : all->places)
        if (pl->ID() == place_id) at = pl.get();
    std::pair<bool, base::Status> r{false, base::Status(Catalogued(Refused016()))};
    if (at != nullptr) r = RunRestoreNew(jctx, run, id, *at, named, name, use);
    // r.first says whether the app is in place. With {false, error} it is removed again; with
    // {true, error}, as when going online fails, the job fails but the app stays.
    if (!r.second && !r.first) {
      PutKeys(id, {});
      // The half-made app goes on a task of its own: the job that made it
      // must end first, and the daemon's stop waits for it.
      removals_->Go([this, id](const base::Context&) { RemoveNewApp(id); });
    }
    return r.second;
  });
  // Without a job its callback never runs, so the app made above has to be removed here.
  if (!job) {
    RemoveNewApp(id);
    return job.error();
  }
  return job;
}

// Uses a context of its own, so that the end of the job or request doesn't cut the removal short;
// a failure is only logged.
void AppBackups::RemoveNewApp(const std::string& id) {
  if (!u_.restore_apps) return;
  if (auto st = u_.restore_apps->DeleteApp(base::Context::Background(), id); !st)
    u_.log.Log("qvd: remove " + id + " after a failed restore: " + st.error().Message());
}

// Reads the owner from the manifest of one backup. It answers nullopt when it can't tell, be it
// for a bad reference, no key or an unreadable place, and also when the manifest names no owner.
// The listing is needed even for a cached manifest, because the object's size is part of the cache
// key.
std::optional<int64_t> AppBackups::FoundOwner(const Ctx& ctx, const std::string& ref) {
  const size_t colon = ref.find(':');
  backup::BackupName n;
  if (colon == std::string::npos || !backup::ParseName(ref.substr(colon + 1), n)) return std::nullopt;
  auto ring = Keyring();
  auto all = FoundPlaces();
  if (!ring || ring->empty() || !all) return std::nullopt;
  for (auto& pl : all->places) {
    if (pl->ID() != ref.substr(0, colon)) continue;
    auto objs = pl->List(ctx, backup::Prefix(n.host, n.project));
    if (!objs) return std::nullopt;
    for (const auto& o : *objs) {
      if (o.name != ref.substr(colon + 1)) continue;
      auto m = ReadFoundManifest(ctx, *pl, *ring, o);
      if (!m || !m->opens) return std::nullopt;
      return m->owner_uid;
    }
  }
  return std::nullopt;
}

std::optional<int64_t> AppBackups::FoundAppOwner(const Ctx& ctx, const std::string& id) {
  // A live app's backups are not found ones; its owner is asked elsewhere.
  if (u_.apps.Get(id)) return std::nullopt;
  auto all = Places();
  if (!all) return std::nullopt;
  // The newest backup says whose the app was last: that is the one the
  // found list shows.
  backup::Place* at = nullptr;
  backup::Object newest;
  backup::BackupName best;
  for (auto& pl : all->places) {
    // Looks under each of this computer's host ids, as the app's backups may be spread over them.
    // A place that can't be listed is passed over, so the answer rests on those that can.
    for (const auto& h : OwnHostIDs()) {
      auto objs = pl->List(ctx, backup::Prefix(h, id));
      if (!objs) continue;
      for (const auto& o : *objs) {
        backup::BackupName n;
        if (!backup::ParseName(o.name, n)) continue;
        // The three change together; a null at means nothing was found yet, when best has no time
        // to compare with.
        if (at == nullptr || n.time > best.time) at = pl.get(), newest = o, best = n;
      }
    }
  }
  if (at == nullptr) return std::nullopt;
  auto ring = Keyring();
  if (!ring || ring->empty()) return std::nullopt;
  auto m = ReadFoundManifest(ctx, *at, *ring, newest);
  if (!m || !m->opens) return std::nullopt;
  return m->owner_uid;
}

// Deletes an app's backups under this computer's host ids, so another computer's backups are left
// alone even where the project id is the same. The app's lock is taken before the test for a live
// app and held to the end.
api::R<api::Json> AppBackups::RemoveFoundBackups(const Ctx& ctx, const std::string& id) {
  AppUnlock unlock = u_.locks.LockApp(id);
  struct Unlock {
    AppUnlock& u;
    ~Unlock() { u(); }
  } release{unlock};
  if (auto p = u_.apps.Get(id)) return Catalogued(CatalogErr("QV-BACKUP-019", {{"name", p->name}}, ""));
  auto all = Places();
  if (!all) return Internal("remove the backups", all.error());
  // Without a host id the call fails here, instead of going on to report that zero backups were
  // removed.
  auto host = HostID(false);
  if (!host) return Internal("remove the backups", host.error());
  const std::vector<std::string> hosts = OwnHostIDs();
  int64_t removed = 0;
  Json failed = Json::array();
  for (auto& pl : all->places) {
    // Each place gets 120 seconds of its own, so a slow one doesn't use up the time of the next.
    auto limited = base::Context::WithTimeout(ctx, std::chrono::seconds(120));
    base::Err err;
    for (const auto& h : hosts) {
      // The first error ends the work at this place and the next place is still tried. If the
      // third of five deletions fails, two count as removed and the place is reported.
      if (err) break;
      if (auto objs = pl->List(limited.ctx, backup::Prefix(h, id)); !objs) {
        err = objs.error();
      } else {
        for (const auto& o : *objs) {
          if (auto st = pl->Delete(limited.ctx, o.name); !st) {
            err = st.error();
            break;
          }
          removed++;
        }
      }
    }
    limited.cancel();
    if (err) failed.push_back(Json{{"place", pl->ID()}, {"label", TitleOf(pl.get())}, {"error", errors::ToJSON(FoundErr(*pl, err))}});
  }
  u_.log.Log("qvd: removed " + std::to_string(removed) + " backups of deleted app " + id + " (" +
             std::to_string(failed.size()) + " places not reached)");
  Emit("found", "");
  Json out{{"removed", removed}};
  if (!failed.empty()) out["places"] = std::move(failed);
  return out;
}

}  // namespace qv::daemon

namespace qv::daemon {

// Fills the app RestoreNew made. The first value returned stays false until the app is in place,
// which makes the caller remove it. The backup is unpacked in a work folder before the lock is
// taken; only then are the release, data, settings and services put in place and started, in that
// order.
std::pair<bool, base::Status> AppBackups::RunRestoreNew(const base::Context& ctx, jobs::Run& run, const std::string& id,
                                                        backup::Place& place, bool named, const std::string& name,
                                                        const std::string& use) {
  auto fail = [](base::Err e) { return std::pair<bool, base::Status>{false, base::Status(std::move(e))}; };
  auto rec = u_.apps.Get(id);
  if (!rec) return fail(rec.error());
  auto ring = Keyring();
  if (!ring || ring->empty()) return fail(Catalogued(CatalogErr("QV-BACKUP-015", {}, "")));
  auto dir = MakeRestoreWork(u_.apps.Dir(id));
  if (!dir) return fail(Internal("restore", dir.error()));
  // Removes the work folder on every way out, after the parts that were needed have been moved
  // away.
  struct Gone {
    std::string dir;
    ~Gone() { (void)base::RemoveTree(dir); }
  } gone{*dir};
  // A stop of the daemon before this app is in place removes it at the
  // next start; the mark goes once it is.
  RestoreWork w;
  w.dir = *dir;
  w.j.app = id;
  w.j.stage = "new";
  if (auto st = w.Save(); !st) return fail(Internal("restore", st.error()));
  auto parts = OpenRestore(ctx, run, *rec, place, name, *dir, true, *ring);
  if (!parts) {
    if (base::Is(parts.error(), backup::ErrNoKeyOpens())) return fail(Catalogued(CatalogErr("QV-BACKUP-015", {}, "")));
    return fail(RestoreErr(*rec, &place, parts.error()));
  }
  const std::string kind = releases::Store::Read(parts->dest.release_dir).release.kind;
  // node and image apps run and have a data folder; a static app whose database record has backend
  // true only has services to load and start; other static apps are just files.
  const bool runs = kind == "node" || kind == "image";
  const bool site = kind == "static" && parts->database && parts->database->value("backend", false);
  if (ctx.Done()) return fail(ctx.Error());
  AppUnlock unlock = u_.locks.LockApp(id);
  // Unlocks on the early returns through the destructor and on success by hand; done keeps the
  // second call from unlocking again.
  struct Unlock {
    AppUnlock& u;
    bool done = false;
    void operator()() {
      if (!done) u();
      done = true;
    }
    ~Unlock() { (*this)(); }
  } release{unlock};
  run.Step("restoring", "Putting the backup in place");
  const std::string rel_dir = u_.releases->ReleaseDir(id, parts->rel_id);
  if (rel_dir.empty()) return fail(Internal("restore the release", base::New("qvd: no release store")));
  // Makes the parent folder only: the last part of the path must come from the rename itself.
  if (auto st = base::MkdirAll(rel_dir.substr(0, rel_dir.rfind('/')), 0755); !st)
    return fail(Internal("restore the release", st.error()));
  if (::rename(parts->dest.release_dir.c_str(), rel_dir.c_str()) != 0)
    return fail(Internal("restore the release", base::SysErr("rename " + parts->dest.release_dir, errno)));
  if (runs) {
    const std::string data = u_.data_dir(id);
    (void)::rmdir(data.c_str());  // a new app's empty data folder makes room
    // rmdir takes away only an empty folder. If the data folder has anything in it, it stays, and
    // this rename fails instead of replacing it.
    if (::rename(parts->dest.data_dir.c_str(), data.c_str()) != 0)
      return fail(Internal("restore the data", base::SysErr("rename " + parts->dest.data_dir, errno)));
  }
  if (auto st = u_.releases->Switch(id, parts->rel_id);
      !st)
    return fail(Internal("restore the release", st.error()));
  PutKeys(id, parts->keys);
  std::string final_name = use;
  if (!named) {
    const std::string own = pagetext::Clean(parts->name);
    // The app's own name is not taken from itself: "blog 2" made for a
    // backup of "blog" stays "blog 2", not "blog 3".
    if (!own.empty() && own != use) final_name = FreeName(own, id);
  }
  // Gathered before Update, so the callback doesn't have to ask the registry for its apps while
  // the registry is running it.
  std::vector<std::string> others;
  for (const Project& o : u_.apps.All())
    if (o.id != id) others.push_back(o.slug);
  auto updated = u_.apps.Update(id, [&](Project& p) {
    if (!kind.empty()) p.kind = kind;
    if (!runs && !site) p.net_index.reset();
    p.name = final_name;
    p.slug = SlugFor(final_name, [&](const std::string& s) {
      return std::find(others.begin(), others.end(), s) != others.end();
    });
    // Other values are not taken over, and the app keeps the visibility it was made with.
    if (parts->visibility == "public" || parts->visibility == "password") p.visibility = parts->visibility;
    // The backup holds resources and database as JSON, so they are set into a copy of the whole
    // record and decoded with it. Only these two fields are taken back, and if the copy doesn't
    // decode, both stay as they were.
    json::Value recj = ToJSON(p);
    bool decode = false;
    if (parts->resources) {
      recj["resources"] = *parts->resources;
      decode = true;
    }
    if (parts->database && (runs || site)) {
      recj["database"] = *parts->database;
      decode = true;
    }
    if (decode) {
      if (auto back = DecodeProject(json::Marshal(recj))) {
        p.resources = back->resources;
        p.database = back->database;
      }
    }
  });
  if (!updated) return fail(Internal("restore the settings", updated.error()));
  // From here on a cancelled job no longer interrupts loading the services and starting the app.
  const base::Context bg = base::Context::WithoutCancel(ctx);
  if (!runs && !site) {
    if (std::string notes = RestoreNotesText(parts->notes, {}); !notes.empty()) run.Detail(notes);
  } else {
    keys::Store* secrets = u_.secrets ? u_.secrets() : nullptr;
    // The passwords are stored before LoadServices and the start below; one that can't be kept
    // ends the restore.
    for (const auto& [k, v] : parts->pw) {
      if (secrets == nullptr || !secrets->Set(id, k, keys::kPrivate, v))
        return fail(Internal("restore the app's database", base::New("keep the service's password")));
    }
    auto cur = u_.apps.Get(id);
    std::optional<DatabaseConf> backup_db = cur ? BackupDatabase(*cur, *parts) : std::nullopt;
    auto loaded = LoadServices(bg, w, id, parts->dest.services_dir, parts->got.manifest,
                               backup_db ? &*backup_db : nullptr);
    // The notes are shown before the load's error is returned, so they reach the owner in either
    // case.
    std::string notes = RestoreNotesText(parts->notes, loaded ? *loaded : std::vector<std::string>{});
    if (!notes.empty()) run.Detail(notes);
    if (!loaded) return fail(LoadErr(id, final_name, loaded.error()));
  }
  if (runs) {
    run.Step("starting", "");
    if (auto st = StartLocked(bg, id); !st) {
      base::Err e = st.error();
      if (u_.job_error) {
        if (auto c = u_.job_error(id, st.error())) e = Catalogued(*c);
      }
      return fail(e);
    }
  } else if (site && u_.runtime.start_service_as) {
    // A site has no process of its own to start, only the services its restored record lists.
    auto cur = u_.apps.Get(id);
    for (const std::string& s : ServiceList(cur && cur->database ? &*cur->database : nullptr)) {
      if (auto st = u_.runtime.start_service_as(bg, id, s, false); !st) return fail(st.error());
    }
  }
  // Reached only when the services and the app have started, so a failure in either still returns
  // false and has the app removed.
  w.j.stage = "done";
  if (auto st = w.Save(); !st) u_.log.Log("qvd: restore " + id + ": " + st.error().Message());
  if (u_.restore_apps) u_.restore_apps->Restored(id);
  Emit("restored", id);
  // The lock is let go before GoOnline runs. The app is in place by now, so a failure there
  // returns true with the error and the app stays.
  release();
  if (u_.restore_apps) {
    if (auto st = u_.restore_apps->GoOnline(bg, run, id); !st) return {true, st};
  }
  return {true, base::Ok()};
}

}  // namespace qv::daemon
