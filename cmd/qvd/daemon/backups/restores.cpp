// Restoring an app in place from one of its backups. The backup is opened
// into a work folder inside the app's own folder, a safety backup of what
// is there now is made, and only then is anything replaced, by renames on
// the same file system: the release, the data folder, the keys, part of the
// settings and the services' data. A failure from the release switch on
// puts everything back.
//
// The work folder also holds the restore's record of what it changed
// (restore.json, written before each change), the app's record as it was
// and its keys sealed to the backup key. A daemon stopped in the middle of
// a restore (a crash, kill -9, a power cut) finds that record at its next
// start, before any app runs, and puts the app back as it was; a restore
// that had finished only loses its work folder. So an app is always wholly
// as before or wholly restored.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <tuple>

#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/random.h"
#include "base/text.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/model/app_lock.h"
#include "cmd/qvd/daemon/backups/backups.h"
#include "cmd/qvd/daemon/hosted/roles/service_roles.h"
#include "cmd/qvd/daemon/publish/publish_jobs.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/backups/restore_work.h"
#include "cmd/qvd/daemon/hosted/services/services.h"
#include "core/api/events.h"
#include "core/api/server.h"
#include "qvd/backup/dump.h"
#include "qvd/backup/errors.h"
#include "qvd/backup/format.h"
#include "qvd/jobs/jobs.h"
#include "qvd/keys/keys.h"
#include "qvd/runtime/services.h"

namespace qv::daemon {

namespace json = base::json;
using base::Err;

namespace {

// The app's record and its sealed keys as they were, beside restore.json in the work folder.
// RunRestore writes both and SettleRestores reads them back under the same names.
constexpr const char* kOldRecord = "record.json";
constexpr const char* kOldKeys = "keys.age";
// Added to the app's network index to make the user and group id that own the restored data: index
// 7 gives 200007 for both.
constexpr uint32_t kSandboxIDs = 200000;

// lstat doesn't follow links, so a link whose target is gone still counts as there and a rename
// over that name is not taken for a free one.
bool Exists(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

base::Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return base::SysErr("rename " + from, errno);
  return base::Ok();
}

// "/a/b/c" gives "/a/b". A path without a slash comes back whole, so callers pass full paths.
std::string Parent(const std::string& p) { return p.substr(0, p.rfind('/')); }

// A rename changes folder entries and not the file, so it is the folder that has to be synced.
// This is done as well as it can be: a folder that doesn't open or sync is passed over, and the
// rename itself still counts.
void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// A rename that is on disk when it returns: the restore's record may say
// it happened.
base::Status RenameSynced(const std::string& from, const std::string& to) {
  // The sync comes after the rename. A move between two folders changes both, so both are synced;
  // a rename inside one folder needs one sync.
  QV_TRY(Rename(from, to));
  SyncDir(Parent(from));
  if (Parent(from) != Parent(to)) SyncDir(Parent(to));
  return base::Ok();
}

// These kinds have processes and a data folder that a restore swaps. A static site has neither,
// but with a Backend it still has services whose data is loaded.
bool RunsCopies(const Project& p) { return p.kind == "node" || p.kind == "image"; }
bool SiteBackend(const Project& p) { return p.kind == "static" && p.database && p.database->backend; }

// The services whose data a backup carries as a file of its own, in the
// services table's order.
std::vector<const runtime::Kind*> LoadableKinds() {
  // The table is static because the returned pointers point into it and have to outlive this call.
  static const std::vector<runtime::Kind> kinds = runtime::Kinds();
  std::vector<const runtime::Kind*> out;
  for (const runtime::Kind& k : kinds)
    if (k.Backup != runtime::BackupMethod::kNone && !k.BackupFile.empty()) out.push_back(&k);
  return out;
}

std::string JoinText(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

// Puts the backup's settings into a JSON copy of p's record and decodes the whole, so they go
// through the same reading as a saved record. p itself isn't changed, and settings that don't
// decode give none, like a backup without them.
std::optional<DatabaseConf> BackupDatabase(const Project& p, const RestoreParts& parts) {
  if (!parts.database) return std::nullopt;
  json::Value rec = ToJSON(p);
  rec["database"] = *parts.database;
  auto back = DecodeProject(json::Marshal(rec));
  return back ? back->database : std::nullopt;
}

namespace {

// One answer for a malformed reference, a backup of another computer or app, and a place that
// isn't among the opened ones: the caller isn't told which it was.
const base::Err& NoSuchBackup() {
  static const base::Err e = base::Wrap(api::ErrNotFound, "no such backup");
  return e;
}

}  // namespace

// Splits the backup's keys into those that may be stored and notes on those left out. The tests
// run in order, name and scope, then reserved names, then length, and the first that fails writes
// the key's one note. A key left out doesn't fail the restore.
std::pair<std::vector<backup::Key>, std::vector<std::string>> UsableKeys(const std::vector<backup::Key>& keys,
                                                                          const std::vector<std::string>& service_keys) {
  static const std::vector<std::string> reserved = {"PORT", "HOST", "DATA_DIR", "HOME", "PATH"};
  std::vector<backup::Key> put;
  std::vector<std::string> notes;
  for (const backup::Key& k : keys) {
    // The first character is a letter or "_", the rest letters, digits or "_": "_KEY2" passes,
    // "2KEY", "MY-KEY" and "" don't. The casts are needed because isalpha and isalnum are
    // undefined for negative char values.
    bool name_ok = !k.name.empty() && (std::isalpha(static_cast<unsigned char>(k.name[0])) || k.name[0] == '_');
    for (char c : k.name)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') name_ok = false;
    if (!name_ok || (k.scope != "private" && k.scope != "public")) {
      notes.push_back(k.name + " (not a key name)");
      continue;
    }
    if (std::find(reserved.begin(), reserved.end(), k.name) != reserved.end() ||
        std::find(service_keys.begin(), service_keys.end(), k.name) != service_keys.end()) {
      notes.push_back(k.name + " (set by Quorvane itself)");
      continue;
    }
    size_t chars = 0;
    // Counts characters and not bytes: four "é" are 8 bytes in UTF-8 but 4 characters. A step is
    // at least one byte, so the loop ends even when the decoder reports a size of 0.
    for (size_t i = 0; i < k.value.size();) {
      auto r = base::DecodeRune(std::string_view(k.value).substr(i));
      i += r.size > 0 ? size_t(r.size) : 1;
      chars++;
    }
    // With 7 characters a private key is left out, with 8 it is kept. Public keys have no least
    // length.
    if (k.scope == "private" && chars < 8) {
      notes.push_back(k.name + " (too short to hide in logs)");
      continue;
    }
    put.push_back(k);
  }
  return {put, notes};
}

// Key notes A and B with one service note N give "Keys left out: A, B. N". With no notes the text
// is empty, which RunRestore takes as nothing to show.
std::string RestoreNotesText(const std::vector<std::string>& key_notes, const std::vector<std::string>& service_notes) {
  std::vector<std::string> parts;
  if (!key_notes.empty()) parts.push_back("Keys left out: " + JoinText(key_notes, ", "));
  for (const auto& n : service_notes) parts.push_back(n);
  return JoinText(parts, ". ");
}

namespace {

// Goes by the services that are on in p, the app as it is now, and not by the backup's settings.
// UsableKeys leaves out backup keys with these names, since the services set them.
std::vector<std::string> ServiceKeyNames(const Project& p) {
  std::vector<std::string> out;
  const DatabaseConf* db = p.database ? &*p.database : nullptr;
  for (const runtime::Kind& k : runtime::Kinds())
    if (!k.URLKey.empty() && ServiceOn(db, k.Service)) out.push_back(k.URLKey);
  return out;
}

}  // namespace

// Makes the folder inside the app's own, so that later moves between the two are plain renames on
// one file system. The ".restore-" prefix is what SettleRestores looks for at the daemon's start;
// changing it here alone would leave cut-short restores unsettled.
base::Result<std::string> MakeRestoreWork(const std::string& app_dir) {
  for (int i = 0; i < 8; i++) {
    std::string d = app_dir + "/.restore-" + base::RandomHex(6);
    // mkdir tests and claims the name in one step, so two restores can't end up with the same
    // folder. A name already taken is tried again with a new one, up to 8 times; another error
    // ends it at once.
    if (::mkdir(d.c_str(), 0700) == 0) return d;
    if (errno != EEXIST) return base::SysErr("mkdir " + d, errno);
  }
  return base::New("qvd: no free name for the restore's work folder");
}

namespace {

// Collects the sealed bytes in memory, so that SealKeys can write the file atomically in one go.
class StringSink final : public backup::Writer {
 public:
  base::Status Write(std::string_view data) override {
    s.append(data);
    return base::Ok();
  }
  std::string s;
};

// The app's keys as they were, sealed to the backup key: the key store
// keeps them encrypted, and so does the restore's copy.
base::Status SealKeys(const std::string& path, const backup::Identity& key, const std::vector<backup::Key>& keys) {
  json::Value list = json::Value::array();
  for (const auto& k : keys) list.push_back(json::Value{{"name", k.name}, {"scope", k.scope}, {"value", k.value}});
  StringSink sink;
  backup::Encrypter enc(sink, key.Public());
  QV_TRY(enc.Write(json::Marshal(list)));
  // The file is written only once Close has succeeded, so a seal that failed leaves no file
  // behind.
  QV_TRY(enc.Close());
  return base::WriteFileAtomic(path, sink.s, 0600);
}

// The reverse of SealKeys. The decrypted text has to be a JSON list, or the copy counts as
// damaged; entries that aren't objects are skipped and a missing field reads as "".
base::Result<std::vector<backup::Key>> OpenKeys(const std::string& path, const backup::Identity& key) {
  QV_ASSIGN(std::string sealed, base::ReadFile(path, 64 << 20));
  base::StringReader in(std::move(sealed));
  QV_ASSIGN(auto dec, backup::Decrypter::Open(in, {key}));
  std::string text;
  char buf[65536];
  for (;;) {
    QV_ASSIGN(size_t n, dec->Read(buf, sizeof buf));
    // A read of 0 bytes is the end of the text.
    if (n == 0) break;
    text.append(buf, n);
  }
  auto list = json::ParseStrict(text);
  if (!list || !list->is_array()) return base::New("qvd: the restore's copy of the keys is damaged");
  std::vector<backup::Key> out;
  for (const auto& k : *list) {
    if (!k.is_object()) continue;
    out.push_back({k.value("name", ""), k.value("scope", ""), k.value("value", "")});
  }
  return out;
}

}  // namespace

// ---- the pieces every restore shares ------------------------------------------

base::Result<std::pair<std::unique_ptr<backup::Place>, std::string>> AppBackups::ResolveBackup(
    const base::Context& ctx, const std::string& app, const std::string& ref) {
  // Turns a reference into an opened place and a backup name. The reference is "latest" or "<place
  // id>:<backup name>"; the second form is checked in full before any place is opened.
  std::string place_id, name;
  if (ref == "latest") {
    // Takes the first entry, so "latest" depends on ListBackups putting the newest one first.
    std::vector<Listed> list = ListBackups(ctx, app);
    if (list.empty()) {
      auto p = u_.apps.Get(app);
      return Catalogued(CatalogErr("QV-BACKUP-006", {{"name", p ? p->name : ""}}, ""));
    }
    place_id = list.front().place;
    name = list.front().name;
  } else {
    // Split at the first colon: "computer:NAME" gives the place "computer" and the backup NAME. A
    // place id can't hold a colon, so one further on belongs to the name.
    size_t colon = ref.find(':');
    if (colon == std::string::npos) return NoSuchBackup();
    place_id = ref.substr(0, colon);
    name = ref.substr(colon + 1);
    bool id_ok = !place_id.empty() && place_id.size() <= 40;
    for (char c : place_id)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) id_ok = false;
    backup::BackupName n;
    // The name has to carry one of this computer's own host ids and this very app's id, so a
    // reference passed for one app can't bring in another app's backup.
    const std::vector<std::string> hosts = OwnHostIDs();
    if (!id_ok || !backup::ParseName(name, n) || std::find(hosts.begin(), hosts.end(), n.host) == hosts.end() ||
        n.project != app)
      return NoSuchBackup();
    // The computer's own folder isn't in places.json, so it isn't looked up there. For other ids,
    // a list that can't be loaded counts as a place that isn't known.
    if (place_id != "computer") {
      auto f = LoadPlaces();
      bool known = false;
      if (f)
        for (const auto& r : f->places) known = known || r.id == place_id;
      if (!known) return Catalogued(CatalogErr("QV-BACKUP-011", {}, ""));
    }
  }
  // The matching place is moved out to the caller; the others close when this list goes.
  auto all = Places();
  if (!all) return Internal("open the backup places", all.error());
  for (auto& pl : all->places)
    if (pl->ID() == place_id) return std::make_pair(std::move(pl), name);
  return NoSuchBackup();
}

// Works out how much the backup may unpack to and checks that this computer has room for it,
// before anything is fetched.
base::Result<backup::Limits> AppBackups::ExtractLimits(const base::Context& ctx, const Project& p, backup::Place& place,
                                                       const std::string& name) {
  // An app without a disk limit of its own counts as having 4096 MB.
  int64_t disk_mb = p.resources && p.resources->disk_mb > 0 ? p.resources->disk_mb : 4096;
  // Stays 0 when the name can't be read, the listing fails or the backup isn't in it. The limit is
  // then the app's disk size alone.
  int64_t listed = 0;
  backup::BackupName n;
  if (backup::ParseName(name, n)) {
    if (auto objs = place.List(ctx, backup::Prefix(n.host, n.project))) {
      for (const auto& o : *objs)
        if (o.name == name) listed = o.size;
    }
  }
  // The larger of the two, in bytes: 4096 MB is 4294967296, and a backup listed at 6442450944
  // raises the limit to that. A backup bigger than the app's present limit can thus still be
  // unpacked.
  backup::Limits lim{std::max<int64_t>(disk_mb << 20, listed), 0};
  auto computer = backup::NewComputer(u_.data_root);
  if (!computer) return Internal("check the free space", computer.error());
  if (auto st = backup::HasRoom(ctx, **computer, listed); !st) {
    auto e = CatalogBackupErr(p.id, p.name, nullptr, st.error());
    return e ? Catalogued(*e) : st.error();
  }
  return lim;
}

// Fetches the backup, unpacks it into the work folder and sorts out its keys and settings. It
// writes nothing outside that folder, which is why RunRestore can call it before taking the app's
// lock.
base::Result<RestoreParts> AppBackups::OpenRestore(const base::Context& ctx, jobs::Run& run, const Project& p,
                                                   backup::Place& place, const std::string& name,
                                                   const std::string& work, bool with_data,
                                                   const std::vector<backup::Identity>& keys) {
  run.Step("restoring", "Opening the backup");
  RestoreParts parts;
  parts.dest.release_dir = work + "/release";
  // Without data, the destinations for the data folder and the services' files stay unset and only
  // the release gets one.
  if (with_data) {
    if (!u_.net_index) return base::New("qvd: the app has no network here");
    QV_ASSIGN(int index, u_.net_index(p.id));
    parts.dest.data_dir = work + "/data";
    // The files are given to the app's sandbox user as they are unpacked, so the finished folder
    // can be moved into place by one rename without a walk over it afterwards.
    if (!u_.keep_data_owner) {
      const uint32_t id = kSandboxIDs + uint32_t(index);
      parts.dest.data_owner = backup::Owner{id, id};
    }
    parts.dest.services_dir = work + "/services";
  }
  QV_ASSIGN(backup::Limits lim, ExtractLimits(ctx, p, place, name));
  {
    QV_ASSIGN(auto r, place.Get(ctx, name));
    auto got = backup::Extract(*r, parts.dest, lim, keys);
    // The reader is let go before the result is looked at, so a failed unpacking doesn't hold on
    // to it either.
    r.reset();
    if (!got) return got.error();
    parts.got = std::move(*got);
  }
  // The release name comes out of the backup and later names a folder in the release store. An
  // empty name, one with a slash and one that starts with a dot (".." among them) are refused, so
  // it can't lead elsewhere.
  const std::string& rel = parts.got.manifest.release;
  if (rel.empty() || rel.find('/') != std::string::npos || rel.starts_with(".")) {
    return backup::Mismatch("manifest.json", "its release can't be used");
  }
  parts.rel_id = rel;
  std::vector<backup::Key> app_keys;
  for (const auto& k : parts.got.keys) {
    // Service passwords travel in the same list as the app's keys. They are taken out here;
    // UsableKeys would otherwise leave them out with a note, since it accepts only the scopes
    // private and public.
    if (k.scope == "service") {
      parts.pw[k.name] = k.value;
    } else {
      app_keys.push_back(k);
    }
  }
  std::tie(parts.keys, parts.notes) = UsableKeys(app_keys, ServiceKeyNames(p));
  // Each setting is taken only when it is there and of the expected type; otherwise it stays unset
  // and the app keeps what it has. Settings that don't parse don't stop the restore.
  if (auto set = json::ParseStrict(parts.got.settings); set && set->is_object()) {
    if (auto it = set->find("name"); it != set->end() && it->is_string()) parts.name = it->get<std::string>();
    if (auto it = set->find("visibility"); it != set->end() && it->is_string())
      parts.visibility = it->get<std::string>();
    if (auto it = set->find("resources"); it != set->end() && it->is_object()) parts.resources = *it;
    if (auto it = set->find("database"); it != set->end() && it->is_object()) parts.database = *it;
  }
  return parts;
}

// An error that is catalogued already passes through as it is. Others are looked up in the
// catalogue, and one without an entry there is returned unchanged.
base::Err AppBackups::RestoreErr(const Project& p, const backup::Place* place, const base::Err& err) {
  if (base::As<errors::Error>(err)) return err;
  auto e = CatalogBackupErr(p.id, p.name, place, err);
  return e ? Catalogued(*e) : err;
}

// Only a ServiceLoadError, made when a service's data was set aside but the backup's didn't load,
// names the service and its cause to the owner. Failures before that point are answered as
// internal errors.
base::Err AppBackups::LoadErr(const std::string& app, const std::string& name, const base::Err& err) {
  if (const auto* l = base::As<ServiceLoadError>(err)) {
    std::string detail = Mask(app, base::CutCodePoints(l->Message(), 500));
    // The cause is often a catalogued sentence with its own full stop; the
    // sentence it goes into ends with one already.
    if (detail.ends_with('.')) detail.pop_back();
    errors::Error e = CatalogErr("QV-BACKUP-004", {{"name", name}, {"detail", detail}}, "");
    // A service that didn't start says its last log lines are below: they
    // come along, or the owner is promised lines that never follow.
    if (const auto* cause = base::As<errors::Error>(l->Unwrap().front()))
      for (const std::string& line : cause->evidence.log_lines) e.evidence.log_lines.push_back(Mask(app, line));
    return Catalogued(e);
  }
  return Internal("restore the app's database", err);
}

// Makes the key store hold what the list holds: keys not listed are deleted, the rest are set, and
// the app's record then gets the matching names. An empty list removes them all. Failures are
// logged and not returned, as both a restore and its undoing go on after this step.
void AppBackups::PutKeys(const std::string& app, const std::vector<backup::Key>& list) {
  keys::Store* store = u_.keys ? u_.keys() : nullptr;
  if (store == nullptr) {
    u_.log.Log("qvd: restore " + app + "'s keys: no key store");
    return;
  }
  // What the store held is needed both to find the keys to delete and to correct the record, so
  // when it can't be listed nothing is changed.
  auto had = store->List(app);
  if (!had) {
    u_.log.Log("qvd: restore " + app + "'s keys: " + had.error().Message());
    return;
  }
  auto listed = [&](const std::string& n) {
    return std::any_of(list.begin(), list.end(), [&](const backup::Key& k) { return k.name == n; });
  };
  for (const auto& k : *had) {
    if (listed(k.name)) continue;
    if (auto st = store->Delete(app, k.name); !st)
      u_.log.Log("qvd: restore " + app + "'s keys: remove " + k.name + ": " + st.error().Message());
  }
  std::vector<KeyRef> stored;
  for (const auto& k : list) {
    if (auto st = store->Set(app, k.name, k.scope, k.value); !st) {
      u_.log.Log("qvd: restore " + app + "'s keys: set " + k.name + " failed");
      continue;
    }
    stored.push_back({k.name, k.scope});
  }
  // Names the record has but the store never had are kept. With A and B in the store, B and C in
  // the list and A, B and D in the record, the record ends with B, C and D: A was deleted, D was
  // never a stored key.
  auto st = u_.apps.Update(app, [&](Project& p) {
    std::vector<KeyRef> next = stored;
    for (const auto& r : p.keys) {
      bool in_stored = std::any_of(stored.begin(), stored.end(), [&](const KeyRef& s) { return s.name == r.name; });
      bool was_stored = std::any_of(had->begin(), had->end(), [&](const keys::Info& i) { return i.name == r.name; });
      if (!in_stored && !was_stored) next.push_back(r);
    }
    p.keys = std::move(next);
  });
  if (!st) u_.log.Log("qvd: restore " + app + "'s key names: " + st.error().Message());
}

// RunRestore calls this, and StartAgain through its failure paths, while it holds the app's lock.
// No start function means there is no sandbox to start in.
base::Status AppBackups::StartLocked(const base::Context& ctx, const std::string& app) {
  if (!u_.runtime.start_again) return base::New("qvd: the sandbox is down");
  return u_.runtime.start_again(ctx, app);
}

// Used once a restore has already failed, so a second failure here is logged and reported to
// restore_apps and not returned: the job's answer stays the first error.
void AppBackups::StartAgain(const base::Context& ctx, const std::string& app, bool flag) {
  if (!flag) return;
  base::Status st = StartLocked(ctx, app);
  if (st) return;
  u_.log.Log("qvd: ERROR starting " + app + " again after a failed restore: " + Mask(app, st.error().Message()));
  if (u_.restore_apps) u_.restore_apps->StartFailed(app, st.error());
}

// ---- service loads ---------------------------------------------------------------

ServiceLoadError::ServiceLoadError(std::string label, base::Err cause)
    : label_(std::move(label)), cause_(std::move(cause)) {}
// Starts in lower case because LoadErr puts it inside a catalogued sentence. The causes that
// LoadService gives, such as "it isn't running", are worded to follow the colon.
std::string ServiceLoadError::Message() const {
  return "its database (" + label_ + ") didn't load from the backup: " + cause_.Message();
}

// Moves file storage's image into the work folder and returns true; false means there was no image
// to move. The order is stop, unmount, rename, so that the file set aside isn't a mounted one
// still being written to. An error from the stop or the unmount leaves the image under its own
// name.
base::Result<bool> AppBackups::StorageImageAside(const base::Context& ctx, const std::string& app,
                                                 const std::string& work) {
  const std::string img = u_.storage.image ? u_.storage.image(app) : "";
  if (img.empty() || !Exists(img)) return false;
  if (u_.runtime.stop_services) QV_TRY(u_.runtime.stop_services(ctx, app, {"imgproxy"}));
  QV_TRY(u_.storage.unmount(app));
  QV_TRY(RenameSynced(img, work + "/storage.img"));
  return true;
}

// The loaded image is unmounted and removed before the one set aside takes its name again. An
// image that was never made (ENOENT) is no error.
base::Status AppBackups::StorageImageBack(const std::string& app, const std::string& work) {
  if (!u_.storage.image) return base::Ok();
  const std::string img = u_.storage.image(app), aside = work + "/storage.img";
  QV_TRY(u_.storage.unmount(app));
  if (::unlink(img.c_str()) != 0 && errno != ENOENT) return base::SysErr("remove " + img, errno);
  if (Exists(aside)) return RenameSynced(aside, img);
  return base::Ok();
}

// Undoes one journal entry: the service stops, its image and folder go back, the image flags are
// cleared and, with start, the service and its readers start again. A failure is logged and ends
// the work there. Data not yet moved back then stays in the work folder, where callers look for it
// to decide whether to keep the folder.
void AppBackups::PutServiceBack(const base::Context& ctx, const std::string& app, const std::string& work,
                                const JournalService& s, bool start) {
  const std::string& service = s.service;
  const bool existed = s.existed;
  const std::string data = ServiceDataDir(u_.data_root, app, service);
  const std::string aside = work + "/service-" + service;
  // A service still running would go on writing into a folder that is being renamed, so a failed
  // stop leaves everything where it is.
  if (u_.runtime.stop_services) {
    if (auto st = u_.runtime.stop_services(ctx, app, {service}); !st) {
      u_.log.Log("qvd: ERROR stopping " + app + "'s " + service + " to put its data back: " + st.error().Message());
      return;
    }
  }
  // File storage's image: the restored one goes, the one set aside comes
  // back; its folder is then a mount point with nothing mounted on it.
  if (service == "storage") {
    if (auto st = StorageImageBack(app, work); !st) {
      u_.log.Log("qvd: ERROR putting " + app + "'s " + service + " data back: " + st.error().Message());
      return;
    }
  }
  const bool have_aside = Exists(aside);
  // Three cases. Old data set aside: the loaded folder goes out and the old one comes back.
  // Nothing aside and none before: the loaded folder only goes out. Nothing aside although there
  // was data: it was never moved, so the folder in place is the old one and must not be touched.
  if (have_aside || !existed) {
    // The loaded data goes into the work folder first: a stop from here on
    // still finds the old data beside it, never a half-removed folder.
    const std::string loaded = work + "/loaded-" + service;
    // A folder left under this name by an earlier try is removed first, since a rename onto a
    // folder with files in it fails.
    if (Exists(data)) {
      (void)base::RemoveTree(loaded);
      if (auto st = RenameSynced(data, loaded); !st) {
        u_.log.Log("qvd: ERROR putting " + app + "'s " + service + " data back: " + st.error().Message());
        return;
      }
    }
    if (have_aside) {
      if (auto st = RenameSynced(aside, data); !st) {
        u_.log.Log("qvd: ERROR putting " + app + "'s " + service + " data back: " + st.error().Message());
        return;
      }
    }
  }
  // The old data is on the image it was made on.
  if (u_.runtime.variant_back) u_.runtime.variant_back(app, s.postgis, s.supabase);
  // At the daemon's start only files and records go back; no service is started from here.
  if (!start) return;
  auto p = u_.apps.Get(app);
  // The record is read again because the settings may have changed since the load; a service that
  // is off in them now is not started.
  if (!p || !ServiceOn(p->database ? &*p->database : nullptr, service) || !u_.runtime.start_service_as) return;
  if (auto st = u_.runtime.start_service_as(ctx, app, service, false); !st) {
    u_.log.Log("qvd: ERROR starting " + app + "'s " + service + " again with its earlier data: " +
               Mask(app, st.error().Message()));
    return;
  }
  if (auto st = ReadersAgain(ctx, app, service); !st) {
    u_.log.Log("qvd: ERROR starting " + app + "'s " + service + " again with its earlier data: " +
               Mask(app, st.error().Message()));
  }
}

// Starts the services that read from this one and are on, and stops at the first that fails. It
// calls start_service_as without testing for it, so callers make sure it is set.
base::Status AppBackups::ReadersAgain(const base::Context& ctx, const std::string& app, const std::string& service) {
  auto p = u_.apps.Get(app);
  const DatabaseConf* db = p && p->database ? &*p->database : nullptr;
  for (const runtime::Kind& k : runtime::Kinds()) {
    if (k.ReadsFrom != service || !ServiceOn(db, k.Service)) continue;
    QV_TRY(u_.runtime.start_service_as(ctx, app, k.Service, false));
  }
  return base::Ok();
}

// Works in two stages. First the old data is set aside; a failure there clears this load's image
// flags and returns the plain error. Then the backup's data is placed and the service started; a
// failure there puts the old data back and returns a ServiceLoadError. Either way the caller has
// only the services loaded before this one left to undo.
base::Status AppBackups::LoadService(const base::Context& ctx, RestoreWork& w, const std::string& app,
                                     const runtime::Kind& k, const std::string& file, const JournalService& load,
                                     bool backend_dump) {
  const std::string data = ServiceDataDir(u_.data_root, app, k.Service);
  const std::string aside = w.Path("service-" + k.Service);
  // Setting aside: written down first, so that a stop of the daemon from
  // here on puts this service's data back too. Until the old data is set
  // aside, a failure only turns the image flags of this load back.
  JournalService entry = load;
  // Noted before anything moves; PutServiceBack needs it to tell old data from loaded data when
  // nothing was set aside.
  entry.existed = Exists(data);
  w.j.services.push_back(entry);
  // Run as a function on the spot, so that an early return from any step ends up at the one check
  // below.
  auto set_aside = [&]() -> base::Status {
    QV_TRY(w.Save());
    if (u_.runtime.stop_services) QV_TRY(u_.runtime.stop_services(ctx, app, {k.Service}));
    // The parent folder may not exist yet when the app has had no service data so far.
    QV_TRY(base::MkdirAll(ServicesDir(u_.data_root, app), 0700));
    bool image_aside = false;
    if (k.Backup == runtime::BackupMethod::kTar) {
      // File storage keeps its data in an image as well as a folder. The image goes first; if the
      // folder then can't be moved, the image is put back so that the two stay together.
      QV_ASSIGN(image_aside, StorageImageAside(ctx, app, w.dir));
    }
    if (Exists(data)) {
      if (auto st = RenameSynced(data, aside); !st) {
        // Nothing of it stays in the work folder.
        if (image_aside) {
          if (auto back = StorageImageBack(app, w.dir); !back)
            u_.log.Log("qvd: ERROR putting " + app + "'s " + k.Service + " data back: " + back.error().Message());
        }
        return st;
      }
    }
    return base::Ok();
  }();
  if (!set_aside) {
    if (u_.runtime.variant_back) u_.runtime.variant_back(app, load.postgis, load.supabase);
    return set_aside;
  }

  // The failures of placing, starting and loading come out of this one function, so there is a
  // single place below that undoes them.
  auto placed = [&]() -> base::Status {
    if (k.Backup == runtime::BackupMethod::kTar) {
      if (!u_.storage.dir || !u_.storage.place || !u_.net_index || !u_.runtime.start_service_as)
        return base::New("this computer keeps no file storage");
      QV_ASSIGN(int index, u_.net_index(app));
      QV_ASSIGN(std::string folder, u_.storage.dir(app, index));
      QV_TRY(u_.storage.place(app, file, folder, index));
      // Storage's files alone, when the memory budget kept it off.
      auto cur = u_.apps.Get(app);
      // The files are in place and nothing has to run, so the load counts as done.
      if (!ServiceOn(cur && cur->database ? &*cur->database : nullptr, k.Service)) return base::Ok();
      QV_TRY(u_.runtime.start_service_as(ctx, app, k.Service, false));
      return ReadersAgain(ctx, app, k.Service);
    }
    if (!u_.runtime.fresh_dir || !u_.runtime.start_service_as || !u_.runtime.address)
      return base::New("the sandbox is down");
    // The new folder's user id is returned so that a file put in by hand gets the same owner.
    QV_ASSIGN(uid_t uid, u_.runtime.fresh_dir(app, k.Service));
    if (k.Service == "redis") {
      // Redis reads its dump when it starts, so the file has to be there before the start.
      // Postgres goes the other way: its empty server starts first and the dump is loaded through
      // it. Without a SavedFile the name is "dump.rdb".
      QV_TRY(PlaceOwnedFile(file, data + "/" + (k.SavedFile.empty() ? "dump.rdb" : k.SavedFile), uid));
    }
    QV_TRY(u_.runtime.start_service_as(ctx, app, k.Service, k.Service == "redis"));
    std::optional<ServiceAddress> a = u_.runtime.address(ctx, app, k.Service);
    if (!a) return base::New("it isn't running");
    if (a->password.empty()) return base::New("its password isn't here");
    if (k.Service == "redis") {
      // With its append-only file on, Redis starts from that file and not from the dump, so it is
      // turned on only after the server has started with the dump in place.
      if (auto st = backup::RedisAOFOn(ctx, {a->ip, a->port, a->password}, u_.service_ready); !st)
        return base::New(Mask(app, st.error().Message()));
      return base::Ok();
    }
    // A Backend database's dump goes into a fresh Backend database with
    // its owners as they were; any other into the app's own role.
    auto now = u_.apps.Get(app);
    // Both sides have to match: the dump comes from a Backend database and the app's own record
    // has the Backend on now. LoadServices turned that flag on in the record before this call when
    // it was missing.
    const bool into_backend = backend_dump && now && now->database && now->database->supabase;
    if (into_backend) {
      if (!u_.runtime.supabase_fresh) return base::New("the sandbox is down");
      if (auto st = u_.runtime.supabase_fresh(ctx, app); !st) return base::New(Mask(app, st.error().Message()));
    }
    if (!u_.runtime.pg_tools) return base::New("the sandbox is down");
    // The tools of the image the dump goes into, inside its sandbox.
    const backup::PgTools tools = u_.runtime.pg_tools(*a);
    const backup::PgTarget target = InSandbox(*a);
    // The fresh server has none of the roles the dump's grants and policies
    // name (Quorvane's own read-only role among them): they are made first.
    if (auto st = DumpRoles(ctx, tools, target, now && now->database ? &*now->database : nullptr, file); !st)
      return base::New(Mask(app, st.error().Message()));
    if (auto st = backup::LoadPostgres(ctx, tools, target, file, into_backend); !st)
      return base::New(Mask(app, st.error().Message()));
    if (u_.runtime.reload_schema) u_.runtime.reload_schema(ctx, app);
    return base::Ok();
  }();
  if (placed) return base::Ok();
  // The last entry is this service's own: it was added above and nothing has been added since.
  PutServiceBack(ctx, app, w.dir, w.j.services.back(), true);
  return base::Err::Make<ServiceLoadError>(k.Label, placed.error());
}

// Goes through the services in table order and loads those the backup has a copy of, returning
// notes on what was left out. On the first failure the services this call had loaded go back, the
// last one first, so the caller never gets a half-loaded set as a success.
base::Result<std::vector<std::string>> AppBackups::LoadServices(const base::Context& ctx, RestoreWork& w,
                                                               const std::string& app, const std::string& files,
                                                               const backup::Manifest& m,
                                                               const DatabaseConf* backup_db) {
  std::vector<std::string> notes;
  auto p = u_.apps.Get(app);
  const DatabaseConf* db = p && p->database ? &*p->database : nullptr;
  // Entries from this index on belong to this call; the undoing stops here.
  size_t loaded_before = w.j.services.size();
  auto undo_loaded = [&] {
    for (size_t i = w.j.services.size(); i-- > loaded_before;)
      PutServiceBack(ctx, app, w.dir, w.j.services[i], true);
  };
  for (const runtime::Kind* k : LoadableKinds()) {
    const bool in_backup = m.HasService(k->BackupFile);
    bool on = ServiceOn(db, k->Service);
    bool files_alone = false;
    // File storage the backup had on and the owner never turned off comes
    // back on when the memory budget has room for it.
    if (k->Service == "storage" && in_backup && !on && db != nullptr && !db->storage_off && backup_db &&
        backup_db->storage) {
      // The change is tried on a copy: ServiceOn says whether it would turn storage on at all and
      // admit whether the memory allows it. Only then is the record written.
      DatabaseConf next = *db;
      next.storage = true;
      next.storage_off = false;
      if (ServiceOn(&next, k->Service)) {
        base::Status admitted = u_.storage.admit ? u_.storage.admit(app, next) : base::Ok();
        if (admitted) {
          if (auto st = u_.apps.Update(app, [](Project& r) {
                if (!r.database) return;
                r.database->storage = true;
                r.database->storage_off = false;
              });
              !st) {
            undo_loaded();
            return st.error();
          }
          // db points into p, so p is read again and db and on are worked out anew; otherwise they
          // would still show storage as off.
          p = u_.apps.Get(app);
          db = p && p->database ? &*p->database : nullptr;
          on = ServiceOn(db, k->Service);
        } else {
          u_.log.Log("qvd: restore of " + app + ": file storage stays off: " + Mask(app, admitted.error().Message()));
          notes.push_back(
              "File storage's files are back, but it stays off: this computer doesn't have the memory for it right "
              "now. Turn it on when there is room: `quorvane backend " +
              (p ? p->name : std::string("the app")) + " storage on`.");
          // Lets the load go on for a service that stays off: LoadService then places the files
          // and returns before starting anything.
          files_alone = true;
        }
      }
    }
    if (in_backup && !on && !files_alone) {
      notes.push_back(k->Label + "'s copy wasn't loaded: " + k->Label + " is off for this app");
      continue;
    }
    // Data that is there now is worth more than none, so a service missing from the backup is
    // neither emptied nor set aside.
    if (!in_backup) {
      if (on) notes.push_back(k->Label + ": this backup has no copy of it, so its data was left as it is");
      continue;
    }
    // A dump made on the PostGIS or the Backend's image is loaded on it:
    // the app's database moves onto that image with this load, and back
    // when the load fails.
    JournalService load{k->Service};
    bool backend_dump = false;
    base::Status st = base::Ok();
    if (k->Service == "postgres" && backup_db) {
      // Set only for what this load adds. If the app already has PostGIS on, the flag stays false
      // and undoing the load doesn't turn off what the owner had.
      load.postgis = backup_db->postgis && !(db && db->postgis);
      load.supabase = backup_db->supabase && !(db && db->supabase);
      backend_dump = backup_db->supabase;
      if (load.postgis || load.supabase)
        st = u_.apps.Update(app, [&](Project& r) {
          // Flags are only added here, never cleared. An app without database settings gets a
          // default set to carry them.
          DatabaseConf c = r.database ? *r.database : DatabaseConf{};
          c.postgis = c.postgis || load.postgis;
          c.supabase = c.supabase || load.supabase;
          r.database = c;
        });
    }
    // The number of entries before this load adds its own. With loaded_before 0 and two services
    // loaded, earlier is 2: the third puts itself back and the loop undoes entries 1 and 0.
    const size_t earlier = w.j.services.size();
    if (st) st = LoadService(ctx, w, app, *k, files + "/" + k->BackupFile, load, backend_dump);
    if (!st) {
      // This service was put back by its load; the ones before it now.
      for (size_t i = earlier; i-- > loaded_before;) {
        PutServiceBack(ctx, app, w.dir, w.j.services[i], true);
      }
      // Storage this restore turned on goes back off, and its services
      // with it.
      if (PutStorageFlags(w) && u_.runtime.stop_services)
        (void)u_.runtime.stop_services(ctx, app, {"storage", "imgproxy"});
      // Old data that could not go back stays with the work folder.
      for (size_t i = loaded_before; i < w.j.services.size(); i++)
        if (Exists(w.Path("service-" + w.j.services[i].service))) w.keep = true;
      if (Exists(w.Path("storage.img"))) w.keep = true;
      if (!w.keep) {
        // With all the data back, the entries are dropped so that the Rollback that follows
        // doesn't stop and swap these services a second time. When something is stuck they stay,
        // and Rollback tries again.
        w.j.services.resize(loaded_before);
        (void)w.Save();
      }
      return st.error();
    }
  }
  return notes;
}

// Copies, so the backup's file stays in the work folder. The target has to be new: an existing
// file or a link under that name is refused and not written through.
base::Status AppBackups::PlaceOwnedFile(const std::string& from, const std::string& to, uid_t uid) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::SysErr("open " + from, errno);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    // Kept before close, which may set errno itself.
    int e = errno;
    ::close(in);
    return base::SysErr("create " + to, e);
  }
  char buf[1 << 16];
  base::Status st = base::Ok();
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = base::SysErr("read " + from, errno);
      break;
    }
    if (n == 0) break;
    if (auto w = base::WriteAll(out, std::string_view(buf, size_t(n))); !w) {
      st = w;
      break;
    }
  }
  ::close(in);
  // A write error can show up only at close, so its result counts, but it doesn't replace an
  // earlier error.
  if (::close(out) != 0 && st) st = base::SysErr("write " + to, errno);
  if (!st) return st;
  // The owner changes once the content is complete. It is skipped when the daemon already runs as
  // that user.
  if (uid != ::geteuid() && ::lchown(to.c_str(), uid, uid) != 0) return base::SysErr("chown " + to, errno);
  return base::Ok();
}

// ---- putting an app back ----------------------------------------------------------

void AppBackups::Rollback(const base::Context& ctx, RestoreWork& w, bool live) {
  // Puts the whole app back: release, data folder, keys, settings, services, and with live the app
  // itself. It goes by the journal and by what lies in the work folder, not by how far the caller
  // got, so it serves a failed RunRestore and a restore cut short alike. Errors are logged and the
  // next part still gets its turn; data that couldn't go back sets keep.
  const std::string& app = w.j.app;
  const std::string data = u_.data_dir(app);
  // The release.
  if (!w.j.old_release.empty() && u_.releases->ReleaseID(app) != w.j.old_release) {
    if (auto st = u_.releases->Switch(app, w.j.old_release); !st)
      u_.log.Log("qvd: ERROR putting " + app + "'s release back: " + st.error().Message());
  }
  // Only a release this restore brought in is discarded, and only after the switch back, when it
  // is no longer the live one. A release that was in the store before stays.
  if (w.j.imported && w.j.new_release != w.j.old_release)
    (void)u_.releases->Discard(app, w.j.new_release);
  // The data folder: what the backup brought goes into the work folder,
  // then the old data comes back, each by one rename.
  if (w.j.data_swap) {
    const std::string aside = w.Path("aside"), restored = w.Path("restored-data");
    const bool have_aside = Exists(aside);
    bool stuck = false;
    // When there was data before and nothing is aside, the daemon stopped before the old folder
    // was moved: what is in place is the old data and stays. Otherwise the folder in place came
    // from the backup and makes room.
    if ((have_aside || !w.j.data_existed) && Exists(data)) {
      (void)base::RemoveTree(restored);
      if (auto st = RenameSynced(data, restored); !st) {
        u_.log.Log("qvd: ERROR putting " + app + "'s data back: " + st.error().Message());
        stuck = true;
      }
    }
    // If the restored folder couldn't be moved out, the old one isn't moved onto it but waits in
    // the work folder.
    if (have_aside && !stuck) {
      if (auto st = RenameSynced(aside, data); !st) {
        u_.log.Log("qvd: ERROR putting " + app + "'s data back: " + st.error().Message());
        stuck = true;
      }
    }
    if (stuck && have_aside) w.keep = true;
  }
  // The keys, then the settings.
  PutKeys(app, w.old_keys);
  // Only the settings a restore writes are set back, so the rest of the record keeps its present
  // values. The database flags go back separately, by PutStorageFlags and PutServiceBack. Without
  // the old record the settings stay as they are.
  if (w.old) {
    (void)u_.apps.Update(app, [&](Project& p) {
      p.name = w.old->name;
      p.visibility = w.old->visibility;
      p.resources = w.old->resources;
    });
  }
  (void)PutStorageFlags(w);
  // The services' data, the last loaded first.
  if (!w.j.services.empty()) {
    // The app stops before its databases are swapped under it. If that fails, the databases are
    // still put back.
    if (live && u_.runtime.stop) {
      if (auto st = u_.runtime.stop(ctx, app); !st)
        u_.log.Log("qvd: ERROR stopping " + app + " to put its databases back: " + st.error().Message());
    }
    for (size_t i = w.j.services.size(); i-- > 0;) {
      const auto& s = w.j.services[i];
      PutServiceBack(ctx, app, w.dir, s, live);
      // Still there means it wasn't moved back, so this folder holds the old data and must not be
      // removed.
      if (Exists(w.Path("service-" + s.service))) w.keep = true;
    }
    if (Exists(w.Path("storage.img"))) w.keep = true;
  }
  if (!live) return;
  // An app that was offline before the restore stays down.
  if (w.j.runs && !w.j.offline) StartAgain(ctx, app, true);
  // A static site has no process of its own; starting it again means starting the Backend's
  // services. One that fails is logged and the others are still tried.
  if (w.j.site_backend && !w.j.offline && u_.runtime.start_service_as) {
    auto p = u_.apps.Get(app);
    for (const std::string& s : ServiceList(p && p->database ? &*p->database : nullptr)) {
      if (auto st = u_.runtime.start_service_as(ctx, app, s, false); !st)
        u_.log.Log("qvd: ERROR starting " + app + "'s Backend again after a failed restore: " +
                   Mask(app, st.error().Message()));
    }
  }
}

// Sets the two storage flags back to what the old record had, both off when it had no database
// settings. Returns true only when storage was on and is now off, which tells LoadServices to stop
// its services.
bool AppBackups::PutStorageFlags(RestoreWork& w) {
  if (!w.old) return false;
  const bool storage = w.old->database && w.old->database->storage;
  const bool off = w.old->database && w.old->database->storage_off;
  bool turned_off = false;
  (void)u_.apps.Update(w.j.app, [&](Project& p) {
    if (!p.database) return;
    turned_off = p.database->storage && !storage;
    p.database->storage = storage;
    p.database->storage_off = off;
  });
  return turned_off;
}

// The second half of settling restores as a new app: SettleRestores lists the ids, this removes
// the apps. The list is emptied, so calling it again does nothing.
void AppBackups::RemoveUnplaced() {
  for (const std::string& id : unplaced_) RemoveNewApp(id);
  unplaced_.clear();
}

// The last step of a restore, finished or undone. The folder is removed unless keep says that it
// holds data that exists nowhere else in the app.
void AppBackups::EndWork(RestoreWork& w) {
  if (w.keep) {
    u_.log.Log("qvd: ERROR restore of " + w.j.app + ": its earlier data could not be put back and is kept in " +
               w.dir);
    return;
  }
  (void)base::RemoveTree(w.dir);
}

// Run at the daemon's start, before any app runs. It first gathers the work folders and then
// decides for each by its journal: no journal or "done" means only the folder goes, "new" means
// the app goes too, and another stage means the app is put back by Rollback.
void AppBackups::SettleRestores() {
  const std::string projects = u_.data_root + "/projects";
  DIR* top = ::opendir(projects.c_str());
  if (top == nullptr) return;
  std::vector<std::string> works;
  while (dirent* e = ::readdir(top)) {
    std::string app = e->d_name;
    // Passes over "." and ".." as well as hidden entries.
    if (app.starts_with(".")) continue;
    DIR* in = ::opendir((projects + "/" + app).c_str());
    if (in == nullptr) continue;
    while (dirent* f = ::readdir(in)) {
      std::string n = f->d_name;
      if (n.starts_with(".restore-")) works.push_back(projects + "/" + app + "/" + n);
      // A backup run cut short leaves its copy of the data and its dumps;
      // no run is under way at start.
      if (n.starts_with(".snapshot-") || n.starts_with(".services-")) {
        if (auto st = base::RemoveTree(projects + "/" + app + "/" + n); !st)
          u_.log.Log("qvd: backups: " + st.error().Message());
      }
    }
    ::closedir(in);
  }
  ::closedir(top);
  // The order of readdir is arbitrary; sorting makes the order the same each time.
  std::sort(works.begin(), works.end());
  for (const std::string& dir : works) {
    RestoreWork w;
    w.dir = dir;
    auto text = base::ReadFile(w.Path(kRestoreJournal), 1 << 20);
    // Without its record the restore had changed nothing yet: the record
    // is written before the first change.
    if (!text || !json::Unmarshal(*text, w.j, json::Mode::kStrict) || w.j.app.empty()) {
      (void)base::RemoveTree(dir);
      continue;
    }
    if (w.j.stage == "done") {
      (void)base::RemoveTree(dir);
      continue;
    }
    if (w.j.stage == "new") {
      // A restore as a new app that never got its app in place: the app
      // goes with its work folder.
      u_.log.Log("qvd: a restore of " + w.j.app + " as a new app was cut short; removing the app");
      (void)base::RemoveTree(dir);
      // An empty list deletes the keys already stored for the new app.
      PutKeys(w.j.app, {});
      unplaced_.push_back(w.j.app);
      continue;
    }
    u_.log.Log("qvd: a restore of " + w.j.app + " was cut short; putting back what was there");
    auto key = BackupKey(false);
    // A missing backup key and a damaged copy end up in the same branch, since the old keys can't
    // be read in either case.
    auto keys = key ? OpenKeys(w.Path(kOldKeys), *key) : base::Result<std::vector<backup::Key>>(key.error());
    if (keys) {
      w.old_keys = std::move(*keys);
    } else {
      // Keys that cannot be read back are not wiped: the app keeps the ones
      // it has, and the folder stays for the owner.
      u_.log.Log("qvd: ERROR restore of " + w.j.app + ": its keys as they were can't be read: " +
                 keys.error().Message());
      w.keep = true;
      // Rollback hands old_keys to PutKeys, which deletes what isn't listed. Listing the present
      // keys makes that step leave them in place.
      if (auto cur = BackupKeys(w.j.app)) w.old_keys = std::move(*cur);
    }
    if (auto rec = base::ReadFile(w.Path(kOldRecord), 16 << 20)) {
      // A record that can't be decoded leaves old empty, and Rollback then skips the settings.
      if (auto p = DecodeProject(*rec)) w.old = std::move(*p);
    }
    Rollback(base::Context::Background(), w, false);
    EndWork(w);
  }
}

// ---- restoring in place -------------------------------------------------------------

api::R<api::Job> AppBackups::Restore(const Ctx& ctx, const std::string& id, const std::string& ref) {
  // The app and the reference are checked before the job is made, so a wrong one is answered at
  // once and not by a failed job.
  QV_TRY(u_.apps.Get(id));
  QV_ASSIGN(auto at, ResolveBackup(ctx, id, ref));
  // Only the id and the name go into the job. The opened place ends with this call, and the job
  // opens its own when it runs.
  std::string place_id = at.first->ID(), name = at.second;
  return BackupJob(id, "restore", [this, id, place_id, name](const base::Context& jctx, jobs::Run& run) -> base::Status {
    run.EndAt("restored");
    // Read before the restore changes the live release, and passed on only when the restore
    // succeeds.
    const std::string left = u_.releases->LiveCommit(id);
    // Has to live until RunRestore returns: place points into it.
    auto all = Places();
    if (!all) return Internal("open the backup places", all.error());
    backup::Place* place = nullptr;
    for (auto& pl : all->places)
      if (pl->ID() == place_id) place = pl.get();
    if (place == nullptr) return NoSuchBackup();
    base::Status st = RunRestore(jctx, run, id, *place, name);
    if (st) u_.releases->HoldLeft(id, left);
    return st;
  });
}

// Three stretches with different ways out. Until the journal is saved nothing has changed and an
// error simply returns. While the release and the data folder are moved, a failure starts the app
// again on what it had. From the release switch on, every failure that ends the restore goes
// through Rollback. The End guard then unlocks the app and removes the work folder on each way
// out.
base::Status AppBackups::RunRestore(const base::Context& ctx, jobs::Run& run, const std::string& app,
                                    backup::Place& place, const std::string& name) {
  // Preparation: nothing of the app changes.
  QV_ASSIGN(Project p, u_.apps.Get(app));
  // Needed twice: to open the backup and to seal the copy of the present keys. Without it the
  // restore ends before a folder is made.
  auto key = BackupKey(false);
  if (!key) return Catalogued(CatalogErr("QV-BACKUP-002", {}, ""));
  const bool runs = RunsCopies(p), site_backend = SiteBackend(p), with_data = runs || site_backend;
  auto dir = MakeRestoreWork(u_.apps.Dir(app));
  if (!dir) return Internal("restore", dir.error());
  RestoreWork w;
  w.dir = *dir;
  w.j.app = app;
  w.j.runs = runs;
  w.j.site_backend = site_backend;
  AppUnlock unlock;
  // Runs on every return below. It holds references, so it sees the lock taken and keep set later
  // on, and it is declared after both so that they still exist when it runs.
  struct End {
    AppBackups& b;
    RestoreWork& w;
    AppUnlock& unlock;
    ~End() {
      // The lock goes before the work folder does.
      if (unlock) unlock();
      b.EndWork(w);
    }
  } end{*this, w, unlock};

  // The slow part, fetching and unpacking, comes before the lock, so the app isn't held up
  // meanwhile.
  auto parts = OpenRestore(ctx, run, p, place, name, w.dir, with_data, {*key});
  if (!parts) return RestoreErr(p, &place, parts.error());

  // Held from here to the end, so what the safety backup saves is also what gets replaced.
  unlock = u_.locks.LockApp(app);
  run.Step("backing-up", "Backing up what is there now");
  auto safety = BackupLocked(ctx, app, "before-restore");
  // A cancel that stopped the safety backup ends the job as cancelled,
  // whatever the part it cut short reported.
  if (!safety) return ctx.Done() ? ctx.Error() : safety.error();
  // In the form ResolveBackup reads, place and name with a colon between, so the owner can restore
  // from it. The place is the first one that took the backup.
  w.safety = safety->ok.front() + ":" + safety->name;
  run.Detail("Backed up first: " + w.safety);
  // The last point where a cancel counts. The steps after it run on a context without cancel,
  // since a stop halfway would leave the app mixed.
  if (ctx.Done()) return ctx.Error();

  run.Step("restoring", "Putting the backup back");
  const base::Context bg = base::Context::WithoutCancel(ctx);
  w.j.old_release = u_.releases->ReleaseID(app);
  auto old_keys = BackupKeys(app);
  if (!old_keys) return Internal("restore", old_keys.error());
  w.old_keys = std::move(*old_keys);
  // Read again under the lock: p was read before the backup was fetched and may be out of date.
  if (auto cur = u_.apps.Get(app)) w.old = *cur;
  // The memory the app holds now, against which the restored release's
  // workers are weighed.
  const int64_t held = w.old && u_.held_mb ? u_.held_mb(*w.old, w.j.old_release) : -1;
  w.j.offline = w.old ? w.old->offline : p.offline;
  w.j.new_release = parts->rel_id;
  // A journal left with this stage makes SettleRestores put the app back.
  w.j.stage = "replace";
  // What the app was, on disk before the first change.
  if (auto st = SealKeys(w.Path(kOldKeys), *key, w.old_keys); !st) return Internal("restore", st.error());
  if (w.old) {
    if (auto st = base::WriteFileAtomic(w.Path(kOldRecord), EncodeProject(*w.old), 0600); !st)
      return Internal("restore", st.error());
  }
  if (auto st = w.Save(); !st) return Internal("restore", st.error());
  SyncDir(w.dir);
  const bool start_flag = runs && !w.j.offline;
  const std::string put_back = "Put back what was there; its backup: " + w.safety;

  // Stop, the release, the data folder: a failure here starts the app again
  // on what it had.
  if (runs && u_.runtime.running && u_.runtime.running(app) && u_.runtime.stop) {
    if (auto st = u_.runtime.stop(bg, app); !st) return base::New(Mask(app, st.error().Message()));
  }
  const std::string rel_dir = u_.releases->ReleaseDir(app, parts->rel_id);
  // A release still in the store is used as it is; the unpacked copy goes with the work folder.
  if (!rel_dir.empty() && !Exists(rel_dir)) {
    // Saved before the rename, so that a stop right after it still discards the release. If the
    // rename fails, the mark is taken back, as there is nothing to discard.
    w.j.imported = true;
    base::Status st = w.Save();
    if (st) st = RenameSynced(parts->dest.release_dir, rel_dir);
    if (!st) {
      w.j.imported = false;
      (void)w.Save();
      StartAgain(bg, app, start_flag);
      return Internal("restore the release", st.error());
    }
  } else if (rel_dir.empty()) {
    StartAgain(bg, app, start_flag);
    return Internal("restore the release", base::New("qvd: no release store"));
  }
  if (runs) {
    const std::string data = u_.data_dir(app), aside = w.Path("aside");
    w.j.data_swap = true;
    // Saved before either rename. When it is false, Rollback knows that a data folder in place can
    // only have come from the backup.
    w.j.data_existed = Exists(data);
    if (auto st = w.Save(); !st) {
      StartAgain(bg, app, start_flag);
      return Internal("restore the data", st.error());
    }
    if (w.j.data_existed) {
      if (auto st = RenameSynced(data, aside); !st) {
        StartAgain(bg, app, start_flag);
        return Internal("restore the data", st.error());
      }
    }
    // Both renames lie before the switch, so a failure here is undone on the spot by moving the
    // old folder back. If even that fails, the work folder holds the only old data and is kept.
    if (auto st = RenameSynced(parts->dest.data_dir, data); !st) {
      if (w.j.data_existed) {
        if (auto back = RenameSynced(aside, data); !back) {
          u_.log.Log("qvd: ERROR putting " + app + "'s data back: " + back.error().Message());
          w.keep = true;
        }
      }
      StartAgain(bg, app, start_flag);
      return Internal("restore the data", st.error());
    }
  }
  // From the switch on, every failure puts the whole app back.
  if (auto st = u_.releases->Switch(app, parts->rel_id);
      !st) {
    Rollback(bg, w, true);
    return Internal("restore the release", st.error());
  }
  PutKeys(app, parts->keys);
  // The backup's name is taken unless another app has it, whatever its case: with another app
  // called "Shop", "shop" isn't free and this app keeps its present name.
  bool name_free = !parts->name.empty();
  for (const Project& o : u_.apps.All())
    if (o.id != app && base::EqualFold(o.name, parts->name)) name_free = false;
  auto settings = u_.apps.Update(app, [&](Project& r) {
    if (!parts->name.empty() && (base::EqualFold(parts->name, r.name) || name_free)) r.name = parts->name;
    // Other values, an unset one included, leave the visibility as it is.
    if (parts->visibility == "public" || parts->visibility == "password") r.visibility = parts->visibility;
    if (parts->resources) {
      // Read through the record's own decoder, as in BackupDatabase; resources that don't decode
      // leave the present ones.
      json::Value rec = ToJSON(r);
      rec["resources"] = *parts->resources;
      if (auto back = DecodeProject(json::Marshal(rec))) r.resources = back->resources;
    }
  });
  // Logged only: the release and the data are in place, and the restore goes on with the old
  // settings.
  if (!settings) u_.log.Log("qvd: restore " + app + "'s settings: " + settings.error().Message());
  if (u_.workers_fit) {
    if (auto st = u_.workers_fit(app, parts->rel_id, held); !st) {
      Rollback(bg, w, true);
      run.Detail(put_back);
      return st.error();
    }
  }

  std::vector<std::string> service_notes;
  if (with_data) {
    std::optional<DatabaseConf> backup_db = BackupDatabase(w.old ? *w.old : p, *parts);
    auto loaded = LoadServices(bg, w, app, parts->dest.services_dir, parts->got.manifest,
                               backup_db ? &*backup_db : nullptr);
    if (!loaded) {
      // The key notes are shown even though the restore failed. LoadServices has already put back
      // the services it loaded, so Rollback is left with the release, the data folder, the keys
      // and the settings.
      run.Detail(RestoreNotesText(parts->notes, {}));
      Rollback(bg, w, true);
      run.Detail(put_back);
      return LoadErr(app, p.name, loaded.error());
    }
    service_notes = std::move(*loaded);
    // Loading had to start the services. For an app that was offline they are stopped again, so
    // that the restore doesn't bring it up.
    if (w.j.offline && u_.runtime.stop_services) {
      auto cur = u_.apps.Get(app);
      if (cur) {
        if (auto st = u_.runtime.stop_services(bg, app, ServiceList(cur->database ? &*cur->database : nullptr)); !st)
          u_.log.Log("qvd: ERROR stopping " + app + "'s services after its restore: " + st.error().Message());
      }
    }
  }
  if (std::string notes = RestoreNotesText(parts->notes, service_notes); !notes.empty()) run.Detail(notes);

  if (!w.j.offline && (runs || site_backend)) {
    base::Status st = base::Ok();
    if (runs) {
      run.Step("starting", "");
      st = StartLocked(bg, app);
    } else if (u_.runtime.start_service_as) {
      auto cur = u_.apps.Get(app);
      for (const std::string& s : ServiceList(cur && cur->database ? &*cur->database : nullptr)) {
        st = u_.runtime.start_service_as(bg, app, s, false);
        if (!st) break;
      }
    }
    if (!st) {
      // Worked out before Rollback, while the app is still in the state that failed to start.
      base::Err failed = st.error();
      if (u_.job_error) {
        if (auto e = u_.job_error(app, st.error())) failed = Catalogued(*e);
      }
      Rollback(bg, w, true);
      run.Detail(put_back);
      return failed;
    }
  }
  // Finished: from here on the restore stands, whatever stops the daemon.
  w.j.stage = "done";
  // Written before the work folder is removed: a daemon stopped during the removal then finds
  // "done" and only finishes it. If the write fails, the restore still ends as a success.
  if (auto st = w.Save(); !st) u_.log.Log("qvd: restore " + app + ": " + st.error().Message());
  if (u_.restore_apps) u_.restore_apps->Restored(app);
  Emit("restored", app);
  return base::Ok();
}

}  // namespace qv::daemon
