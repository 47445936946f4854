/*
 * Writes an app's backups to the places chosen for it, and checks them again by unpacking the
 * newest one and starting throwaway copies from it. The jobs, the nightly run and the update path
 * all end in BackupLocked, which has BackupInput gather settings, keys, service dumps and a data
 * copy and hands them to SaveAndPrune. CheckApp runs CheckOne for each place, which brings up the
 * services' copies and then the app's. Both record their outcome through SetBackupStatus.
 * BackupLocked expects the app's lock to be held, while CheckApp takes it itself. mu_ is not
 * recursive, so nothing that takes it, such as BackupKey or Places, may be called under it.
 */
#include "cmd/qvd/daemon/backups/backups.h"
#include "cmd/qvd/daemon/hosted/roles/service_roles.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/fd.h"
#include "base/files.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/random.h"
#include "base/text.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/model/app_lock.h"
#include "cmd/qvd/daemon/publish/publish_jobs.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/hosted/storage/storageimage.h"
#include "core/api/events.h"
#include "core/api/server.h"
#include "qvd/backup/dump.h"
#include "qvd/backup/errors.h"
#include "qvd/backup/nightly.h"
#include "qvd/backup/run.h"
#include "qvd/detect/plan.h"
#include "qvd/publish/publish.h"
#include "qvd/releases/store.h"
#include "qvd/jobs/jobs.h"
#include "qvd/keys/keys.h"
#include "qvd/runtime/services.h"

namespace qv::daemon {

namespace json = base::json;
using base::Err;

namespace {

constexpr json::Opt kOmit = json::kOmitEmpty;
// The host's own secrets lie in the secrets store under this name, where an app's lie under the
// app's id.
constexpr const char* kHost = "host";
constexpr const char* kBackupKey = "BACKUP_KEY";
// Bounds the listing and the free-space question of one place together, so a place that does not
// answer holds up the list of places for about five seconds and not without end.
constexpr auto kProbe = std::chrono::seconds(5);

// "You have one already", when the kind is kept once only and there is one.
std::optional<errors::Error> OneAlready(const PlacesFile& f, const PlaceKind& kind) {
  // OneOnly gives the words for the message when the kind may be kept once, and nothing when it
  // may be kept many times.
  auto words = kind.OneOnly();
  if (!words) return std::nullopt;
  for (const auto& r : f.places)
    if (r.type == kind.Type()) return CatalogErr("QV-BACKUP-009", {{"kind", *words}}, "");
  return std::nullopt;
}

}  // namespace

// The names are the keys of places.json: renaming one leaves the value behind in files already
// written. Only id, type and kind are written when empty.
template <class V>
void Fields(V& v, PlaceRec& r) {
  v.Field("id", r.id)
      .Field("type", r.type)
      .Field("kind", r.kind)
      .Field("path", r.path, kOmit)
      .Field("endpoint", r.endpoint, kOmit)
      .Field("bucket", r.bucket, kOmit)
      .Field("prefix", r.prefix, kOmit)
      .Field("region", r.region, kOmit)
      .Field("access_key_id", r.access_key_id, kOmit)
      .Field("host_id", r.host_id, kOmit)
      .Field("uid", r.uid, kOmit)
      .Field("gid", r.gid, kOmit)
      .Field("dev", r.dev, kOmit)
      .Field("ino", r.ino, kOmit);
}
template <class V>
void Fields(V& v, PlacesFile& f) {
  v.Field("places", f.places);
}
template <class V>
void Fields(V& v, HostBackups& h) {
  v.Field("recovery_key_saved", h.recovery_key_saved, kOmit).Field("last_nightly", h.last_nightly);
}
void DecodeFields(json::Decoder& d, PlaceRec& r) { json::ReadFields(d, r); }
void DecodeFields(json::Decoder& d, PlacesFile& f) { json::ReadFields(d, f); }
void DecodeFields(json::Decoder& d, HostBackups& h) { json::ReadFields(d, h); }

// One shared value, so that StartCheckCopy can recognise it with base::Is and let the check pass:
// an image missing here says nothing about the backup.
const base::Err& ErrImageNotHere() {
  static const base::Err e = base::New("the release's image is not on this computer");
  return e;
}

// CheckApp recognises this value with base::Is and records the check as waiting and not as failed,
// so a new wording is harmless but a second error made with the same text may not be recognised.
const base::Err& ErrNotEnoughMemory() {
  static const base::Err e = base::New("not checked yet: not enough free memory");
  return e;
}

// A null place stands for this computer: the backup run passes null for errors that arise before
// any place is reached. A NamedPlace gives its own label, the others get one from their kind.
std::string LabelOf(const backup::Place* p) {
  if (p == nullptr) return "this computer";
  if (const auto* n = dynamic_cast<const NamedPlace*>(p)) return n->Label();
  return PlaceLabel(p->Kind());
}

std::string TitleOf(const backup::Place* p) {
  if (p == nullptr) return "This computer";
  if (const auto* n = dynamic_cast<const NamedPlace*>(p)) return n->Title();
  return PlaceTitle(p->Kind());
}

// The group hangs on a background context and not on a caller's, so the end of one request does
// not end its tasks.
AppBackups::AppBackups(Uses u)
    : u_(std::move(u)), removals_(std::make_unique<base::TaskGroup>(base::Context::Background())) {}
AppBackups::~AppBackups() { Close(); }

// The destructor calls this too, so after an explicit Close the group's Close runs a second time.
void AppBackups::Close() { removals_->Close(); }

std::string AppBackups::Mask(const std::string& app, std::string_view text) const {
  return u_.mask ? u_.mask(app, text) : std::string(text);
}

base::Err AppBackups::Internal(const std::string& action, const base::Err& err) const {
  return daemon::Internal(u_.log, action, err);
}

// An empty app marks an event of the whole host, as AddPlace sends when the list of places
// changes.
void AppBackups::Emit(const std::string& step, const std::string& app) {
  api::Event ev;
  ev.type = "progress";
  ev.step = step;
  ev.project = app;
  u_.events.Emit(ev);
}

// ---- places.json, backup-state.json and the key ------------------------------

base::Result<PlacesFile> AppBackups::LoadPlaces() const {
  // A missing file is an empty list, but every other failure is an error. Callers change the list
  // and write it back whole, so reading a damaged file as empty would wipe the owner's places at
  // the next save.
  const std::string path = u_.data_root + "/places.json";
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return PlacesFile{};
  QV_ASSIGN(std::string text, base::ReadFile(path, 1 << 20));
  PlacesFile f;
  QV_TRY(json::Unmarshal(text, f, json::Mode::kLenient));
  return f;
}

// Replaces the whole list, so the caller holds mu_ from its LoadPlaces up to this call; otherwise
// a change made in between would be lost.
base::Status AppBackups::SavePlaces(const PlacesFile& f) {
  return base::WriteFileAtomic(u_.data_root + "/places.json", json::MarshalIndent(json::Encode(f)), 0600);
}

// Unlike LoadPlaces this cannot fail: a missing, unreadable or damaged file gives the defaults,
// that is, recovery key not saved and no nightly run yet.
HostBackups AppBackups::LoadHostBackups() const {
  HostBackups h;
  auto text = base::ReadFile(u_.data_root + "/backup-state.json", 1 << 16);
  if (!text) return h;
  // A fresh value and not h, which a failed decode may have filled in part.
  if (!json::Unmarshal(*text, h, json::Mode::kLenient)) return HostBackups{};
  return h;
}

// change runs with mu_ held, so it must stay short and must not call anything that takes mu_, such
// as BackupKey or this method. LoadHostBackups takes no lock and can be used here.
base::Status AppBackups::UpdateHostBackups(const std::function<void(HostBackups&)>& change) {
  std::lock_guard<std::mutex> l(mu_);
  HostBackups h = LoadHostBackups();
  change(h);
  return base::WriteFileAtomic(u_.data_root + "/backup-state.json", json::MarshalIndent(json::Encode(h)), 0600);
}

// Reading and making the key happen under one hold of mu_, so two first backups at once cannot
// each make a key and leave one of them sealed with a key that was then replaced.
base::Result<backup::Identity> AppBackups::BackupKey(bool create) {
  std::lock_guard<std::mutex> l(mu_);
  keys::Store* store = u_.secrets ? u_.secrets() : nullptr;
  if (store == nullptr) return base::New("read the backup key");
  auto values = store->Values(kHost, keys::kPrivate);
  // A store that can't be read is an error and not a missing key: making a new key here would
  // replace the one that existing backups need.
  if (!values) return base::Wrap(values.error(), "read the backup key");
  if (auto it = values->find(kBackupKey); it != values->end() && !it->second.empty()) {
    return backup::ParseKey(it->second);
  }
  // ErrNoBackup tells callers that there is no key yet, which CheckOne treats differently from a
  // failed read.
  if (!create) return backup::ErrNoBackup();
  backup::Identity key = backup::NewKey();
  // The key is stored before it is handed out, so no backup is made with a key that was not kept.
  if (auto st = store->Set(kHost, kBackupKey, keys::kPrivate, key.String()); !st) {
    return base::Wrap(st.error(), "store the backup key");
  }
  return key;
}

// Falls back to the key's digest when the hook is unset, fails or gives an empty id. That path
// takes mu_, so this must not be called with mu_ held.
base::Result<std::string> AppBackups::HostID(bool create) {
  if (u_.host_id) {
    if (auto id = u_.host_id(); id && !id->empty()) return *id;
  }
  return KeyDigest(create);
}

base::Result<std::string> AppBackups::KeyDigest(bool create) {
  // Without a machine identity the backups still need a name of this
  // computer that never changes: the digest of the backup key's public half.
  QV_ASSIGN(backup::Identity key, BackupKey(create));
  const auto& pub = key.Public();
  unsigned char md[32];
  unsigned int n = 0;
  // SHA-256 gives 32 bytes, which become 64 hex digits. It is made from the public half, so the
  // names of backups show nothing of the private key.
  if (EVP_Digest(pub.data(), pub.size(), md, &n, EVP_sha256(), nullptr) != 1 || n != 32) {
    return base::New("qvd: digest of the backup key");
  }
  return base::Hex(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

// The names this computer's backups may lie under, the current one first. Backups made while the
// machine had no id lie under the key's digest, so both are looked up once it has one. Without a
// machine id the two are equal and one entry is returned; with neither id nor key the list is
// empty. No key is made here.
std::vector<std::string> AppBackups::OwnHostIDs() {
  std::vector<std::string> out;
  if (auto id = HostID(false)) out.push_back(*id);
  if (auto old = KeyDigest(false); old && (out.empty() || out[0] != *old)) out.push_back(*old);
  return out;
}

// The values are matched to PlaceWorld by position, so they must keep the order of its members.
// AddPlace sets host_id on its own copy.
PlaceWorld AppBackups::World() const {
  return PlaceWorld{u_.data_root, u_.folder_device, u_.bucket_limits, u_.secrets ? u_.secrets() : nullptr,
                    u_.machines.get(), nullptr};
}

// A record of an unknown type still gives a place, one whose uses fail with the reason. Places
// relies on one entry per record to keep places and records in step.
std::unique_ptr<backup::Place> AppBackups::OpenPlace(const PlaceRec& rec) {
  if (const PlaceKind* kind = FindPlaceKind(rec.type)) return kind->Open(rec, World());
  return std::make_unique<DownPlace>(rec.id, rec.kind, backup::PlaceErr(rec.id, "unknown place type"));
}

// Keeps a fixed pairing: places[0] is this computer, which has no record, and places[i + 1]
// belongs to recs[i]. SettlePlaces and the route that lists the places count on it. mu_ must not
// be held, as SettlePlaces may take it.
base::Result<AppBackups::AllPlaces> AppBackups::Places() {
  AllPlaces all;
  QV_ASSIGN(auto computer, backup::NewComputer(u_.data_root));
  all.places.push_back(std::move(computer));
  QV_ASSIGN(PlacesFile f, LoadPlaces());
  for (const PlaceRec& r : f.places) all.places.push_back(OpenPlace(r));
  SettlePlaces(f, all.places);
  all.recs = std::move(f.places);
  return all;
}

void AppBackups::SettlePlaces(PlacesFile& f, const std::vector<std::unique_ptr<backup::Place>>& opened) {
  // opened[0] is this computer's own place, which has no record.
  std::vector<size_t> settled;
  // First pass, without the lock: Settle works on the caller's copy and tells which records it
  // changed. Usually there are none and the file is not touched.
  for (size_t i = 0; i < f.places.size(); ++i) {
    const PlaceKind* kind = FindPlaceKind(f.places[i].type);
    if (kind && kind->Settle(f.places[i], *opened[i + 1])) settled.push_back(i);
  }
  if (settled.empty()) return;
  // Second pass, on the list as it is on disk now: a place may have been added or removed since
  // the caller read it, and saving the caller's copy would undo that.
  std::lock_guard<std::mutex> l(mu_);
  auto now = LoadPlaces();
  if (!now) return;
  // In the assignment below Settle stands to the left of ||, so it runs for each matching record
  // even when changed is already true.
  bool changed = false;
  // Only a record still as it was when its place was opened.
  for (size_t i : settled)
    for (PlaceRec& r : now->places)
      if (r.id == f.places[i].id && r.type == f.places[i].type && r.path == f.places[i].path)
        changed = FindPlaceKind(r.type)->Settle(r, *opened[i + 1]) || changed;
  if (!changed) return;
  // A failed save is only logged: the caller's copy is settled already, and the next call of
  // Places tries again.
  if (auto st = SavePlaces(*now); !st) u_.log.Log("qvd: record the backup places: " + st.error().Message());
}

// The place of backups kept for other machines goes last and has no record, so the pairing of
// places[i + 1] with recs[i] still holds for the entries before it.
base::Result<AppBackups::AllPlaces> AppBackups::FoundPlaces() {
  QV_ASSIGN(AllPlaces all, Places());
  if (u_.machines) {
    if (auto kept = u_.machines->Kept()) all.places.push_back(std::move(kept));
  }
  return all;
}

std::map<std::string, std::string> AppBackups::PlaceKinds() const {
  std::map<std::string, std::string> kinds{{"computer", "computer"}};
  auto f = LoadPlaces();
  if (!f) return kinds;
  const PlaceWorld w = World();
  for (const PlaceRec& r : f->places) {
    const PlaceKind* kind = FindPlaceKind(r.type);
    kinds[r.id] = kind ? kind->DeviceOf(r, w) : r.kind;
  }
  return kinds;
}

// The places an app's backups go to, sorted. No protection record means backed up, and no list
// means every place, including ones added later. Ids that no longer exist and repeats are dropped:
// {"b", "gone", "b", "computer"} gives {"b", "computer"}. Protection "off" gives none, and so does
// a list whose places are all gone.
std::vector<std::string> AppBackups::AppPlaceIDs(const Project& p) const {
  ProtectionConf prot = p.protection.value_or(ProtectionConf{"backed_up", std::nullopt, "nightly"});
  if (prot.level == "off") return {};
  auto kinds = PlaceKinds();
  std::vector<std::string> ids;
  if (prot.places) {
    std::vector<std::string> list = *prot.places;
    for (const auto& id : list)
      if (kinds.count(id) && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  } else {
    for (const auto& [id, kind] : kinds) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Adds up what the app's places protect from. A place whose device is not known adds nothing, so
// the coverage shown errs on the low side.
backup::Coverage AppBackups::CoverageOf(const Project& p) const {
  auto kinds = PlaceKinds();
  std::vector<backup::Protects> of;
  for (const auto& id : AppPlaceIDs(p)) {
    if (auto d = FindPlaceDevice(kinds[id])) of.push_back(d->protects);
  }
  return backup::Covers(of);
}

api::ProtectionSummary AppBackups::Summary(const Project& p) const {
  api::ProtectionSummary s;
  // The level can be stored empty, since SetProtection keeps a request without one as it came; it
  // is shown as backed_up.
  s.level = p.protection && !p.protection->level.empty() ? p.protection->level : "backed_up";
  backup::Coverage c = CoverageOf(p);
  s.covers = {c.mistake, c.disk, c.machine, c.fire};
  s.next_step = c.next_step;
  // A check that only waited for memory (QV-BACKUP-013) has ok = false but found nothing wrong, so
  // it is left out here and not shown as a failed check.
  if (p.backup_status && p.backup_status->last_check &&
      !(p.backup_status->last_check->error && p.backup_status->last_check->error->id == errors::Id("QV-BACKUP-013"))) {
    s.last_check = api::CheckedOK{p.backup_status->last_check->ok};
  }
  return s;
}

// Changes the app's backup status inside the registry's Update, creating it at first use. When the
// record can't be saved the failure is logged and no event is sent, so listeners are not told of a
// change that did not happen.
void AppBackups::SetBackupStatus(const std::string& app, const std::string& step,
                                 const std::function<void(BackupStatus&)>& change) {
  auto st = u_.apps.Update(app, [&](Project& p) {
    if (!p.backup_status) p.backup_status = BackupStatus{};
    change(*p.backup_status);
  });
  if (!st) {
    u_.log.Log("qvd: record " + app + "'s backups: " + st.error().Message());
    return;
  }
  Emit(step, app);
}

// Turns an error into what the owner is shown, trying the most exact source first: the backup
// catalogue, then the job_error hook, then an error that is already catalogued, then a general
// one. The hook may answer with nothing, and then nothing is reported. Texts are masked at the end
// whichever source they came from.
std::optional<errors::Error> AppBackups::CatalogBackupErr(const std::string& app, const std::string& name,
                                                          const backup::Place* place, const base::Err& err) {
  if (!err) return std::nullopt;
  std::optional<errors::Error> e = backup::CatalogError(err, LabelOf(place), name);
  if (!e) {
    if (u_.job_error) {
      e = u_.job_error(app, err);
    } else if (const auto* c = base::As<errors::Error>(err)) {
      e = *c;
    } else {
      u_.log.Log("qvd: publishing (" + app + "): " + Mask(app, err.Message()));
      e = CatalogErr("QV-MACHINE-004", {{"action", "publishing"}}, Mask(app, err.Message()));
    }
  }
  if (!e) return e;
  e->sentence = Mask(app, e->sentence);
  for (auto& line : e->evidence.log_lines) line = Mask(app, line);
  return e;
}

// ---- the backup run ----------------------------------------------------------

namespace {

// Adds up the bytes of regular files to estimate the room a backup needs. An empty path counts as
// 0, so parts the backup does not have can be passed as they are. A walk that fails part way gives
// 0, not a partial sum.
int64_t TreeSize(const std::string& dir) {
  if (dir.empty()) return 0;
  std::error_code ec;
  int64_t n = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    // is_regular_file follows links, so links are ruled out as well; otherwise a link's target
    // would be counted though the copy holds only the link.
    if (it->is_regular_file(e2) && !it->is_symlink(e2)) n += static_cast<int64_t>(it->file_size(e2));
  }
  return ec ? 0 : n;
}

// A folder that is missing or can't be opened counts as empty, so its service or data is left out
// of the backup. Hidden files count as entries.
bool HasEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool any = false;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    any = true;
    break;
  }
  ::closedir(d);
  return any;
}

// mkdir fails when the name exists, so a folder left from an earlier run is not reused. Mode 0700
// keeps the app's data from other users while it lies there.
base::Result<std::string> WorkDir(const std::string& parent, const std::string& prefix) {
  std::string path = parent + "/" + prefix + base::RandomHex(8);
  if (::mkdir(path.c_str(), 0700) != 0) return base::SysErr("mkdir " + path, errno);
  return path;
}

// Copies the tree under dirfd (already open) into outfd, entry by entry,
// never following a link. names counts, by inode, the names the whole
// tree holds of each file with more than one link.
using LinkCount = std::map<std::pair<dev_t, ino_t>, nlink_t>;

base::Status CountLinks(int dirfd, LinkCount& names) {
  // closedir closes the descriptor given to fdopendir, so a duplicate is handed over and dirfd
  // stays the caller's. A duplicate shares its read position with the original, hence the rewind:
  // without it CopyTree would start at the end that this pass has reached.
  DIR* d = ::fdopendir(::dup(dirfd));
  if (d == nullptr) return base::SysErr("opendir", errno);
  std::unique_ptr<DIR, int (*)(DIR*)> hold(d, ::closedir);
  ::rewinddir(d);
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st{};
    // An entry that vanished since it was read is skipped: the app may be running and deleting
    // files.
    if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Files with a single link need no count, which keeps the map small.
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) names[{st.st_dev, st.st_ino}]++;
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(dirfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return base::SysErr(std::string("open ") + e->d_name, errno);
      base::Fd s(sub);
      QV_TRY(CountLinks(sub, names));
    }
  }
  return base::Ok();
}

// Works on open folder descriptors and single names, not on full paths, so a folder swapped for a
// link during the copy can't lead it out of the tree. where serves the error texts alone.
base::Status CopyTree(int from, int to, const LinkCount& names, const std::string& where) {
  DIR* d = ::fdopendir(::dup(from));
  if (d == nullptr) return base::SysErr("opendir " + where, errno);
  std::unique_ptr<DIR, int (*)(DIR*)> hold(d, ::closedir);
  ::rewinddir(d);
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    const std::string path = where + "/" + e->d_name;
    struct stat st{};
    if (::fstatat(from, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      int r;
      do r = ::mkdirat(to, e->d_name, 0700);
      while (r != 0 && errno == EINTR);
      if (r != 0) return base::SysErr("mkdir " + path, errno);
      // O_NOFOLLOW refuses an entry that turned into a link after the stat above. The folder
      // already made in the copy then stays empty.
      int sub = ::openat(from, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      base::Fd s(sub);
      int dsub = ::openat(to, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (dsub < 0) return base::SysErr("open " + path, errno);
      base::Fd ds(dsub);
      // The mode set below drops setuid, setgid and sticky bits and keeps full access for the
      // owner, so that the copy can be read and later removed: 02550 becomes 0750.
      QV_TRY(CopyTree(sub, dsub, names, path));
      ::fchmod(dsub, (st.st_mode & 07777 & ~07000) | 0700);
    } else if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      ssize_t n = ::readlinkat(from, e->d_name, buf, sizeof buf);
      // readlinkat cuts a long target without telling, so a result that fills all 4096 bytes may
      // be incomplete and the link is left out. A copied link keeps its target text as it is, also
      // when it points outside the folder.
      if (n < 0 || n == static_cast<ssize_t>(sizeof buf)) continue;
      std::string target(buf, static_cast<size_t>(n));
      int r;
      do r = ::symlinkat(target.c_str(), to, e->d_name);
      while (r != 0 && errno == EINTR);
      if (r != 0) return base::SysErr("symlink " + target + " " + path, errno);
    } else if (S_ISREG(st.st_mode)) {
      // A file with 3 links of which the tree holds 2 has a name elsewhere and is left out; with 2
      // of 2 it is copied, once under each name, as two separate files.
      if (st.st_nlink > 1) {
        auto it = names.find({st.st_dev, st.st_ino});
        // A name of this file lies outside the folder: its content is not
        // the app's to give.
        if (it == names.end() || it->second < st.st_nlink) continue;
      }
      // O_NONBLOCK keeps the open from hanging if the entry was swapped for a pipe after the stat;
      // the fstat below then sees that it is no regular file.
      int in = ::openat(from, e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (in < 0) {
        // ELOOP means that the entry has become a link since the stat. It is skipped like other
        // things that changed, while other failures to open end the copy.
        if (errno == ELOOP) continue;
        return base::SysErr("open " + path, errno);
      }
      base::Fd fin(in);
      struct stat now{};
      if (::fstat(in, &now) != 0 || !S_ISREG(now.st_mode)) continue;
      // O_EXCL makes a name that already exists an error, so nothing is written through or over an
      // earlier entry. The file stays 0600 until its content is complete and gets its own mode
      // afterwards.
      int out = ::openat(to, e->d_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (out < 0) return base::SysErr("create " + path, errno);
      base::Fd fout(out);
      char b[1 << 16];
      while (true) {
        ssize_t got = ::read(in, b, sizeof b);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return base::SysErr("read " + path, errno);
        if (got == 0) break;
        // write may take less than asked: of 65536 bytes it may take 40000, and the next round
        // writes the other 25536 from offset 40000.
        for (ssize_t off = 0; off < got;) {
          ssize_t w = ::write(out, b + off, static_cast<size_t>(got - off));
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) return base::SysErr("write " + path, errno);
          off += w;
        }
      }
      if (::fchmod(out, st.st_mode & 0777) != 0) return base::SysErr("chmod " + path, errno);
    }
    // Devices, pipes and sockets are no data to keep.
  }
  return base::Ok();
}

}  // namespace

// Two passes over the same tree: the names of files with several links must all be counted before
// the first file is copied, as only the full count tells whether a file also has a name outside.
base::Status CopySnapshot(const std::string& from, const std::string& to) {
  int src = ::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (src < 0) return base::SysErr("open " + from, errno);
  base::Fd s(src);
  int dst = ::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dst < 0) return base::SysErr("open " + to, errno);
  base::Fd d(dst);
  LinkCount names;
  QV_TRY(CountLinks(src, names));
  return CopyTree(src, dst, names, from);
}

// Reads the app's keys of both scopes. Failing to read either fails the backup, since one without
// its keys could not bring the app back whole.
base::Result<std::vector<backup::Key>> AppBackups::BackupKeys(const std::string& app) {
  keys::Store* store = u_.keys ? u_.keys() : nullptr;
  if (store == nullptr) return base::New("read the app's keys");
  std::vector<backup::Key> out;
  for (std::string_view scope : {keys::kPrivate, keys::kPublic}) {
    auto values = store->Values(app, scope);
    if (!values) return base::New("read the app's keys");
    for (const auto& [name, value] : *values) out.push_back({name, std::string(scope), value});
  }
  // The sort is stable and the private scope was read first, so of two keys with the same name the
  // private one comes first.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

// Picks the service secrets by name from the store of generated secrets and skips those the app
// does not have. Their scope "service" is how a check tells them from the app's own keys.
base::Result<std::vector<backup::Key>> AppBackups::ServicePasswordKeys(const std::string& app) {
  keys::Store* store = u_.secrets ? u_.secrets() : nullptr;
  if (store == nullptr) return base::New("read the service's password");
  auto values = store->Values(app, keys::kPrivate);
  if (!values) return base::New("read the service's password");
  std::vector<std::string> names;
  for (const runtime::Kind& k : runtime::Kinds()) {
    names.push_back(SecretServicePassword(k.Service));
    names.push_back(SecretServiceURL(k.Service));
  }
  // This name is not made from a service's kind, so it is added by hand.
  names.push_back("SERVICE_POSTGRES_RO_PASSWORD");
  std::vector<backup::Key> out;
  for (const auto& n : names)
    if (auto it = values->find(n); it != values->end()) out.push_back({n, "service", it->second});
  return out;
}

// Dumps each of the app's services into dir. False means that there was nothing to dump, so the
// caller leaves the services out of the backup; a failure of one service fails them all.
base::Result<bool> AppBackups::BackupServices(const base::Context& ctx, const Project& p, const std::string& dir) {
  const DatabaseConf* db = p.database ? &*p.database : nullptr;
  struct Dump {
    std::string service, file, label;
  };
  std::vector<Dump> todo;
  for (const std::string& s : ServiceList(db)) {
    auto [k, known] = runtime::KindOf(s);
    if (!known || k.Backup == runtime::BackupMethod::kNone) continue;
    const bool tar = k.Backup == runtime::BackupMethod::kTar;
    if (tar && !u_.storage.archive) continue;
    // An image that is not mounted leaves its folder empty: its files are
    // in the image, which the archive mounts for its copy.
    const bool image = tar && u_.storage.image && ::access(u_.storage.image(p.id).c_str(), F_OK) == 0;
    // A service whose data folder is empty has not stored anything yet and is skipped, so it is
    // not started just to be dumped.
    if (!image && !HasEntries(ServiceDataDir(u_.data_root, p.id, s))) continue;
    todo.push_back({s, k.BackupFile, k.Label});
  }
  if (todo.empty()) return false;
  std::vector<std::string> started;
  // Stops just the services that were started here for their dump; those that ran before keep
  // running. The context ignores cancelling, or a cancelled backup would leave them running.
  auto stop_started = [&] {
    if (started.empty() || !u_.runtime.stop_services) return;
    if (auto st = u_.runtime.stop_services(base::Context::WithoutCancel(ctx), p.id, started); !st)
      u_.log.Log("qvd: ERROR stopping " + p.id + "'s services after their backup: " + st.error().Message());
  };
  // Failures below are kept here and leave the loop by break, not by return, so that stop_started
  // runs on every way out.
  base::Status result = base::Ok();
  for (const Dump& d : todo) {
    const std::string path = dir + "/" + d.file;
    // File storage is archived from its folder, its service not started
    // for it.
    if (d.service == "storage") {
      backup::Room room = backup::ComputerRoom(u_.data_root + "/backups");
      base::Status st = backup::DumpInto(path, room, [&](const std::function<base::Status(std::string_view)>& out) {
        return u_.storage.archive(ctx, p.id, out);
      });
      if (!st) {
        result = base::Wrap(st.error(), d.label);
        break;
      }
      continue;
    }
    // An address means that the service is running. Otherwise it is started and asked again, and
    // is noted as started before that, so it is stopped even when it still has no address.
    std::optional<ServiceAddress> a = u_.runtime.address ? u_.runtime.address(ctx, p.id, d.service) : std::nullopt;
    if (!a && u_.runtime.start_service) {
      if (auto st = u_.runtime.start_service(ctx, p.id, d.service); !st) {
        result = st;
        break;
      }
      started.push_back(d.service);
      a = u_.runtime.address(ctx, p.id, d.service);
    }
    if (!a) {
      result = base::New(d.label + ": it isn't running");
      break;
    }
    // Asked anew for each dump, as the dumps before it have used up space.
    backup::Room room = backup::ComputerRoom(u_.data_root + "/backups");
    // Every service other than storage and postgres is dumped as Redis, so a new kind of service
    // with a backup method needs its own branch here.
    base::Status st = d.service != "postgres" ? backup::DumpRedis(ctx, {a->ip, a->port, a->password}, path, room)
                      : u_.runtime.pg_tools
                          ? backup::DumpPostgres(ctx, u_.runtime.pg_tools(*a), InSandbox(*a), path, room)
                          : base::Status(base::New("its tools aren't here"));
    if (!st) {
      result = base::Wrap(st.error(), d.label);
      break;
    }
  }
  stop_started();
  if (!result) return result.error();
  return true;
}

// Copies the data folder so that the app does not write to it meanwhile, with the least
// disturbance the runtime offers: an app that isn't running is copied as it is, a running one is
// paused, or stopped if pausing fails.
base::Status AppBackups::SnapshotData(const base::Context& ctx, const std::string& app, const std::string& dir) {
  const std::string data = u_.data_dir(app);
  if (!u_.runtime.running || !u_.runtime.running(app)) return CopySnapshot(data, dir);
  // Resuming and starting again must happen even when the backup is cancelled half way, or the app
  // would stay paused or down.
  const base::Context after = base::Context::WithoutCancel(ctx);
  if (u_.runtime.pause && u_.runtime.pause(ctx, app)) {
    base::Status st = CopySnapshot(data, dir);
    // A failed resume is logged and the copy's own result is returned, since the copy itself is
    // complete.
    if (auto r = u_.runtime.resume(after, app); !r)
      u_.log.Log("qvd: ERROR resuming " + app + " after its backup copy: " + r.error().Message());
    return st;
  }
  // The engine can't pause: the app stops for the copy and starts again on
  // the release it ran.
  if (!u_.runtime.stop) return CopySnapshot(data, dir);
  QV_TRY(u_.runtime.stop(ctx, app));
  base::Status st = CopySnapshot(data, dir);
  if (u_.runtime.start_again) {
    if (auto r = u_.runtime.start_again(after, app); !r)
      u_.log.Log("qvd: ERROR starting " + app + " again after its backup copy: " + Mask(app, r.error().Message()));
  }
  return st;
}

// Gathers all that goes into one backup. Services are dumped first, with the app still running,
// and the data folder is copied last, so the pause covers no more than that copy. Each work folder
// is added to cleanup as soon as it exists, so the caller can remove it when a later step fails.
base::Result<backup::Input> AppBackups::BackupInput(const base::Context& ctx, const Project& p,
                                                    const std::string& release, const std::string& reason,
                                                    std::vector<std::string>& cleanup) {
  backup::Input in;
  json::Value rec = ToJSON(p);
  json::Value settings = json::Value::object();
  settings["name"] = p.name;
  settings["visibility"] = p.visibility;
  // Resources and database are taken from the record's JSON form, so they have the same shape as
  // in the stored record; CheckOne puts the database part back into such a record.
  if (p.resources && rec.contains("resources")) settings["resources"] = rec["resources"];
  if (p.database && rec.contains("database")) settings["database"] = rec["database"];
  in.settings = json::Marshal(settings);
  QV_ASSIGN(auto keys, BackupKeys(p.id));
  auto service_keys = ServicePasswordKeys(p.id);
  if (!service_keys) return Internal("read the app's database password", service_keys.error());
  in.app = p.id;
  in.name = p.name;
  in.created = Now();
  in.reason = reason;
  in.release = release;
  if (u_.restore_apps) in.owner_uid = u_.restore_apps->OwnerUID(p);
  in.keys = std::move(keys);
  for (auto& k : *service_keys) in.keys.push_back(std::move(k));
  in.release_dir = u_.releases->ReleaseDir(p.id, release);
  const std::string app_dir = u_.apps.Dir(p.id);
  const bool runs_code = p.kind == "node" || p.kind == "image";
  // A static site with a backend has services to dump but no data folder of its own, so the data
  // copy further down asks for runs_code alone.
  if (runs_code || (p.kind == "static" && p.database && p.database->backend)) {
    if (!ServiceList(p.database ? &*p.database : nullptr).empty()) {
      auto dir = WorkDir(app_dir, ".services-");
      if (!dir) return Internal("make the backup snapshot", dir.error());
      cleanup.push_back(*dir);
      auto dumped = BackupServices(ctx, p, *dir);
      if (!dumped) {
        // Lack of space is something the owner can act on, so it keeps its own message and is not
        // hidden behind an internal error.
        if (base::As<backup::NoSpaceError>(dumped.error())) {
          return Catalogued(*CatalogBackupErr(p.id, p.name, nullptr, dumped.error()));
        }
        return Internal("back up the app's database", base::New(Mask(p.id, dumped.error().Message())));
      }
      // Left empty when nothing was dumped, which then counts as 0 in the size estimate.
      if (*dumped) in.services_dir = *dir;
    }
  }
  if (runs_code && HasEntries(u_.data_dir(p.id))) {
    auto dir = WorkDir(app_dir, ".snapshot-");
    if (!dir) return Internal("make the backup snapshot", dir.error());
    cleanup.push_back(*dir);
    if (auto st = SnapshotData(ctx, p.id, *dir); !st) return Internal("copy the app's data", st.error());
    in.data_dir = *dir;
  }
  return in;
}

// Makes one backup and writes it to every place of the app. It succeeds when at least one place
// took it; the failure of another place is kept as a warning on the app. So a successful result
// has at least one entry in ok.
base::Result<BackupResult> AppBackups::BackupLocked(const base::Context& ctx, const std::string& app,
                                                    const std::string& reason) {
  QV_ASSIGN(Project p, u_.apps.Get(app));
  const std::string release = u_.releases->ReleaseID(app);
  if (release.empty()) return base::New("nothing to back up yet: publish the app first");
  auto key = BackupKey(true);
  if (!key) return Internal("make the backup key", key.error());
  auto all = Places();
  if (!all) return Internal("open the backup places", all.error());
  std::vector<std::string> ids = AppPlaceIDs(p);
  // A backup that someone asked for, or that a restore wants to fall back on, is made here even if
  // the app has protection off or none of its places is left. A nightly or before-update run gets
  // no such substitute.
  if (ids.empty() && (reason == "before-restore" || reason == "now")) ids = {"computer"};
  // These point into all, which must live until the run is over.
  std::vector<backup::Place*> kept;
  for (auto& pl : all->places)
    if (std::find(ids.begin(), ids.end(), pl->ID()) != ids.end()) kept.push_back(pl.get());
  auto host = HostID(true);
  if (!host) return Internal("make the backup key", host.error());

  std::vector<std::string> cleanup;
  // Declared before the input is gathered, so the work folders go on each way out, and only after
  // SaveAndPrune has read them.
  struct Clean {
    std::vector<std::string>& dirs;
    ~Clean() {
      for (const auto& d : dirs) (void)base::RemoveTree(d);
    }
  } clean{cleanup};
  auto in = BackupInput(ctx, p, release, reason, cleanup);
  if (!in) {
    // A run that was cancelled leaves the app's status as it was: the owner is not warned of a
    // failure that was only the daemon or the job ending.
    if (!ctx.Done()) {
      auto w = CatalogBackupErr(app, p.name, nullptr, in.error());
      SetBackupStatus(app, "backed-up", [&](BackupStatus& s) { s.warning = w; });
    }
    return in.error();
  }
  // One moment for the object's name, for the pruning and for the status, so that the three agree.
  const Time when = Now();
  BackupResult res;
  res.name = backup::ObjectName(*host, app, when, reason);
  // The size before packing, added up from the release, the data copy and the dumps.
  const int64_t need = TreeSize(in->release_dir) + TreeSize(in->data_dir) + TreeSize(in->services_dir);
  std::vector<std::string> prefixes;
  // Backups may lie under the machine's id and under the key's digest, so both prefixes go along;
  // the one that the new backup's name is built from is put first if it isn't there already.
  for (const auto& h : OwnHostIDs()) prefixes.push_back(backup::Prefix(h, app));
  if (prefixes.empty() || prefixes[0] != backup::Prefix(*host, app)) prefixes.insert(prefixes.begin(), backup::Prefix(*host, app));
  backup::RunResult run = backup::SaveAndPrune(ctx, kept, prefixes, res.name, *key, *in, need, when,
                                               [this](const std::string& line) { u_.log.Log(line); });
  res.ok = run.ok;
  for (const auto& [id, err] : run.errs) {
    const backup::Place* at = nullptr;
    for (auto* k : kept)
      if (k->ID() == id) at = k;
    if (auto e = CatalogBackupErr(app, p.name, at, err)) res.errs[id] = *e;
  }
  std::optional<errors::Error> warning;
  // Goes by the order of the places and not by the map's order of ids, so this computer's failure
  // comes before that of an added place. With no failure the warning stays empty, which clears an
  // earlier one.
  for (auto* k : kept) {
    if (auto it = res.errs.find(k->ID()); it != res.errs.end()) {
      warning = it->second;
      break;
    }
  }
  SetBackupStatus(app, "backed-up", [&](BackupStatus& s) {
    s.warning = warning;
    // Set even when another place failed: if this computer took the backup and a bucket did not,
    // the app shows a new last backup and the bucket's warning side by side.
    if (!res.ok.empty()) s.last_backup = LastBackup{when, res.ok.front()};
  });
  if (!res.ok.empty()) return res;
  // Nothing succeeded and nothing failed with a message, as when the app has no place at all.
  if (!warning) return base::New("no backup place");
  return Catalogued(*warning);
}

// ---- jobs --------------------------------------------------------------------

bool AppBackups::IsBackupJob(const std::string& job) const {
  std::lock_guard<std::mutex> l(kinds_mu_);
  return job_kinds_.count(job) > 0;
}

// An empty answer means that the job is not one of the backup jobs, or was forgotten.
std::string AppBackups::JobKind(const std::string& job) const {
  std::lock_guard<std::mutex> l(kinds_mu_);
  auto it = job_kinds_.find(job);
  return it == job_kinds_.end() ? std::string() : it->second;
}

void AppBackups::ForgetJob(const std::string& job) {
  std::lock_guard<std::mutex> l(kinds_mu_);
  job_kinds_.erase(job);
}

// Starts work as a job of the app and answers at once. An app with a job under way gets
// QV-BACKUP-010.
base::Result<api::Job> AppBackups::BackupJob(const std::string& app, const std::string& kind,
                                             std::function<base::Status(const base::Context&, jobs::Run&)> work) {
  auto rec = u_.apps.Get(app);
  auto busy = [&] {
    return Catalogued(CatalogErr("QV-BACKUP-010", {{"name", rec ? rec->name : app}}, ""));
  };
  if (!u_.jobs.Active(app).empty()) return busy();
  // The kind is noted inside the job, because the job may begin before StartJob returns, and again
  // below, because it may still be queued by then.
  jobs::Started started = u_.jobs.registry().StartJob(
      app, false, false, [this, kind, work = std::move(work)](const base::Context& ctx, jobs::Run& run) {
        {
          std::lock_guard<std::mutex> l(kinds_mu_);
          job_kinds_[run.ID()] = kind;
        }
        return work(ctx, run);
      });
  // Another job may have started between the question above and this point; then no new one was
  // made and the caller is told the same.
  if (!started.made) return busy();
  {
    std::lock_guard<std::mutex> l(kinds_mu_);
    // A job that has already ended is not noted again: ForgetJob may have run for it, and the
    // entry would then stay for good.
    if (started.job.state == "queued" || started.job.state == "running") job_kinds_[started.job.id] = kind;
  }
  return PublishJobs::ToAPIJob(started.job);
}

// The app's lock is taken inside the job, so the route does not wait for whatever holds it now.
api::R<api::Job> AppBackups::BackUpNow(const Ctx&, const std::string& id) {
  QV_TRY(u_.apps.Get(id));
  return BackupJob(id, "backup", [this, id](const base::Context& ctx, jobs::Run& run) -> base::Status {
    run.EndAt("backed-up");
    run.Step("backing-up");
    AppUnlock unlock = u_.locks.LockApp(id);
    auto r = BackupLocked(ctx, id, "now");
    unlock();
    if (!r) return r.error();
    // The same form as an id in the list of backups, place and name joined by a colon, so the
    // job's detail names the backup just made. front() needs no test, as success means that ok is
    // not empty.
    run.Detail(r->ok.front() + ":" + r->name);
    return base::Ok();
  });
}

api::R<api::Job> AppBackups::CheckBackups(const Ctx&, const std::string& id) {
  QV_TRY(u_.apps.Get(id));
  return BackupJob(id, "check", [this, id](const base::Context& ctx, jobs::Run& run) -> base::Status {
    run.EndAt("checked");
    run.Step("checking-backup");
    auto v = CheckApp(ctx, id);
    // A check that had too little memory ends the job without an error, and so does an app with no
    // backup to check. CheckApp takes the app's lock, so it is not taken here.
    if (v && !v->ok && v->error && v->error->id != errors::Id("QV-BACKUP-013")) return Catalogued(*v->error);
    return base::Ok();
  });
}

// ---- listing -----------------------------------------------------------------

std::vector<AppBackups::Listed> AppBackups::ListBackups(const base::Context& ctx, const std::string& app) {
  std::vector<Listed> out;
  auto all = Places();
  const std::vector<std::string> hosts = OwnHostIDs();
  // Without a host name there is no prefix to look under, so nothing is listed.
  if (!all || hosts.empty()) return out;
  for (auto& pl : all->places) {
    for (const std::string& host : hosts) {
      auto objs = pl->List(ctx, backup::Prefix(host, app));
      // A place that can't be listed is skipped, so one that is unplugged does not hide the
      // backups of the others. CheckApp therefore asks such a place again to learn why nothing
      // came from it.
      if (!objs) continue;
      for (const auto& o : *objs) {
        backup::BackupName n;
        // Objects whose names don't read as a backup's are passed over.
        if (!backup::ParseName(o.name, n)) continue;
        out.push_back({pl->ID() + ":" + o.name, pl->ID(), o.name, n.reason, n.time, o.size});
      }
    }
  }
  // Newest first, which CheckApp relies on: the first entry of a place is its newest backup.
  std::stable_sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) { return a.time > b.time; });
  return out;
}

api::R<std::vector<api::Json>> AppBackups::Backups(const Ctx& ctx, const std::string& id) {
  QV_TRY(u_.apps.Get(id));
  std::vector<Json> out;
  for (const Listed& l : ListBackups(ctx, id)) {
    out.push_back(Json{{"id", l.id},
                       {"place", l.place},
                       {"time", base::FormatRFC3339(l.time)},
                       {"reason", l.reason},
                       {"size", l.size}});
  }
  return out;
}

// ---- places and protection ---------------------------------------------------

api::R<std::vector<api::Json>> AppBackups::Places(const Ctx& ctx) {
  auto all = Places();
  if (!all) return Internal("list the backup places", all.error());
  auto host = HostID(false);
  // Narrows the probe to this computer's own backups. With no host id yet, the whole backup folder
  // of the place is listed.
  const std::string prefix = host ? std::string(backup::kRoot) + "/" + *host + "/" : std::string(backup::kRoot) + "/";
  std::vector<Json> out;
  const PlaceWorld w = World();
  for (size_t i = 0; i < all->places.size(); ++i) {
    backup::Place& pl = *all->places[i];
    Json v = Json::object();
    v["id"] = pl.ID();
    v["type"] = "computer";
    v["kind"] = pl.Kind();
    v["label"] = TitleOf(&pl);
    if (i == 0) {
      v["path"] = u_.data_root + "/backups";
    } else {
      // The list begins with this computer, which has no record, so entry i belongs to record i -
      // 1.
      const PlaceRec& r = all->recs[i - 1];
      v["type"] = r.type;
      v["kind"] = r.kind;
      v["label"] = TitleOf(&pl);
      if (const PlaceKind* kind = FindPlaceKind(r.type)) kind->Show(r, w, v);
    }
    auto [probe, cancel] = base::Context::WithTimeout(ctx, kProbe);
    auto listed = pl.List(probe, prefix);
    // A place with a problem stays in the list with its error, so the owner can see and remove it;
    // it does not fail the whole answer.
    if (!listed) {
      // As no place's path, no folder of this computer that its problem
      // names reaches a caller away from it.
      auto e = backup::CatalogError(listed.error(), LabelOf(&pl), "", api::OnComputer(ctx));
      if (!e) {
        e = CatalogErr("QV-BACKUP-001",
                       {{"place", backup::UpperFirst(LabelOf(&pl))}, {"reason", "it can't be read"}}, "");
      }
      v["state"] = "problem";
      v["error"] = errors::ToJSON(*e);
    } else {
      v["state"] = "ok";
      if (auto free = pl.Free(probe)) v["free_bytes"] = *free;
    }
    cancel();
    out.push_back(std::move(v));
  }
  return out;
}

// Adds a place in three steps: a first look under the lock, Make without it because reaching the
// place may take long, then the same look again with the save. The first look spares the owner a
// slow Make that would be refused anyway, the second catches a place added meanwhile.
api::R<api::Json> AppBackups::AddPlace(const Ctx& ctx, const Json& req) {
  const std::string type = ReqText(req, "type");
  const PlaceKind* kind = api::FindPlaceType(type) ? FindPlaceKind(type) : nullptr;
  if (kind == nullptr) return Catalogued(CatalogErr("QV-MACHINE-003", {}, ""));
  {
    std::lock_guard<std::mutex> l(mu_);
    auto f = LoadPlaces();
    if (!f) return Internal("add the backup place", f.error());
    if (auto e = OneAlready(*f, *kind)) return Catalogued(*e);
  }
  PlaceWorld w = World();
  w.host_id = [this](bool create) { return HostID(create); };
  auto made = kind->Make(ctx, req, w);
  if (!made) return Internal("add the backup place", made.error());
  const PlaceRec& rec = *made;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto f = LoadPlaces();
    if (!f) return Internal("add the backup place", f.error());
    if (auto e = OneAlready(*f, *kind)) return Catalogued(*e);
    // Keep comes before the record is saved, so when it fails no record is left. It runs with mu_
    // held and so must not call w.host_id, which can end in BackupKey and wait for mu_.
    if (auto st = kind->Keep(req, w); !st) return Internal("add the backup place", st.error());
    // A place already recorded under its id (a machine added again) stays
    // as it is.
    const bool known =
        std::any_of(f->places.begin(), f->places.end(), [&](const PlaceRec& r) { return r.id == rec.id; });
    if (!known) {
      f->places.push_back(rec);
      if (auto st = SavePlaces(*f); !st) return Internal("add the backup place", st.error());
    }
  }
  Emit("places", "");
  Json v = Json::object();
  v["id"] = rec.id;
  v["type"] = rec.type;
  v["kind"] = rec.kind;
  v["label"] = kind->Title(rec, w);
  kind->Show(rec, w, v);
  v["state"] = "ok";
  return v;
}

// The record goes first, then what its kind kept, then the place's id in the apps' lists. In
// between, an app may still list the id; AppPlaceIDs ignores ids that are not in the places file.
api::St AppBackups::RemovePlace(const Ctx&, const std::string& id) {
  if (id == "computer") return Catalogued(CatalogErr("QV-BACKUP-012", {}, ""));
  PlaceRec gone;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto f = LoadPlaces();
    if (!f) return Internal("remove the backup place", f.error());
    auto it = std::find_if(f->places.begin(), f->places.end(), [&](const PlaceRec& r) { return r.id == id; });
    if (it == f->places.end()) return Catalogued(CatalogErr("QV-BACKUP-011", {}, ""));
    gone = *it;
    f->places.erase(it);
    if (auto st = SavePlaces(*f); !st) return Internal("remove the backup place", st.error());
  }
  // Works on the copy taken above, outside the lock, as the record itself is gone by now.
  if (const PlaceKind* kind = FindPlaceKind(gone.type)) kind->Forget(gone, World());
  for (const Project& p : u_.apps.All()) {
    (void)u_.apps.UpdateIf(p.id, [&](Project& rec) {
      // Apps without a list use every place, so their record stays unchanged. They still get the
      // event below, since what their backups cover may have changed.
      if (!rec.protection || !rec.protection->places) return false;
      const auto& old = *rec.protection->places;
      if (std::find(old.begin(), old.end(), id) == old.end()) return false;
      std::vector<std::string> next;
      for (const auto& x : old)
        if (x != id) next.push_back(x);
      // An app whose last chosen place goes falls back to this computer: {"usb"} becomes
      // {"computer"}. An empty list would leave the app without nightly backups.
      if (next.empty()) next = {"computer"};
      rec.protection->places = std::move(next);
      return true;
    });
    Emit("protection", p.id);
  }
  return base::Ok();
}

void AppBackups::RemoveMachinePlace(const std::string& host_id) {
  // The place's id is made from the first 8 characters of the host id, so "3fa9c2d17b04" gives
  // "machine-3fa9c2d1". It must match the id under which the place was recorded.
  api::St st = RemovePlace(base::Context::Background(), "machine-" + host_id.substr(0, 8));
  if (st) return;
  // A machine that never had a place here is the ordinary case and is not logged.
  if (const auto* e = base::As<errors::Error>(st.error()); e && e->id == errors::Id("QV-BACKUP-011")) return;
  u_.log.Logf("qvd: remove the machine's backup place: {}", st.error().Message());
}

// The recovery key is the backup key itself, made now if no backup has needed it yet, so it opens
// backups made before and after it was shown.
api::R<std::string> AppBackups::RecoveryKey(const Ctx&) {
  auto key = BackupKey(true);
  if (!key) return Internal("make the recovery key", key.error());
  return key->String();
}

api::St AppBackups::RecoveryKeySaved(const Ctx&) {
  if (auto st = UpdateHostBackups([](HostBackups& h) { h.recovery_key_saved = true; }); !st)
    return Internal("record the recovery key", st.error());
  return base::Ok();
}

bool AppBackups::RecoveryKeyIsSaved(const Ctx&) { return LoadHostBackups().recovery_key_saved; }

api::Json AppBackups::ProtectionView(const Project& p) const {
  ProtectionConf prot = p.protection.value_or(ProtectionConf{"backed_up", std::nullopt, "nightly"});
  backup::Coverage c = CoverageOf(p);
  Json v = Json::object();
  v["level"] = prot.level.empty() ? "backed_up" : prot.level;
  if (prot.places) v["places"] = *prot.places;
  v["schedule"] = "nightly";
  v["covers"] = Json{{"mistake", c.mistake}, {"disk", c.disk}, {"machine", c.machine}, {"fire", c.fire}};
  if (!c.next_step.empty()) v["next_step"] = c.next_step;
  if (p.backup_status) {
    // Times and errors are taken from the record's JSON form, so they look here as they do in the
    // stored record.
    json::Value rec = ToJSON(p);
    const json::Value& st = rec["backup_status"];
    if (st.contains("last_backup")) v["last_backup"] = st["last_backup"];
    if (st.contains("last_check")) v["last_check"] = st["last_check"];
  }
  return v;
}

api::R<api::Json> AppBackups::Protection(const Ctx&, const std::string& id) {
  QV_ASSIGN(Project p, u_.apps.Get(id));
  return ProtectionView(p);
}

// Replaces the app's protection as a whole: what the request leaves out is not kept from before.
api::R<api::Json> AppBackups::SetProtection(const Ctx&, const std::string& id, const Json& req) {
  const std::string level = req.contains("level") && req["level"].is_string() ? req["level"].get<std::string>() : "";
  std::optional<std::vector<std::string>> places;
  if (req.contains("places") && req["places"].is_array()) {
    auto kinds = PlaceKinds();
    std::vector<std::string> list;
    for (const auto& x : req["places"]) {
      std::string pid = x.is_string() ? x.get<std::string>() : "";
      // One unknown id, or an entry that is no text, refuses the whole request before anything is
      // saved.
      if (!kinds.count(pid)) return Catalogued(CatalogErr("QV-BACKUP-011", {}, ""));
      list.push_back(pid);
    }
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    // An empty list is stored as no list, which means every place, also those added later. Turning
    // backups off is done with the level, not with an empty list.
    if (!list.empty()) places = std::move(list);
  }
  QV_TRY(u_.apps.Update(id, [&](Project& p) { p.protection = ProtectionConf{level, places, "nightly"}; }));
  Emit("protection", id);
  QV_ASSIGN(Project p, u_.apps.Get(id));
  return ProtectionView(p);
}

// ---- nightly -----------------------------------------------------------------

void AppBackups::NightlyLoop(const base::Context& ctx) {
  Time last = LoadHostBackups().last_nightly;
  // On the first start the clock begins now, so a fresh installation waits for its next nightly
  // slot and does not back up at once.
  if (last == Time{}) {
    last = Now();
    if (auto st = UpdateHostBackups([&](HostBackups& h) { h.last_nightly = last; }); !st)
      u_.log.Log("qvd: backups: " + st.error().Message());
  }
  const auto tick = u_.tick > std::chrono::nanoseconds::zero() ? u_.tick : std::chrono::nanoseconds(std::chrono::seconds(60));
  while (!ctx.Done()) {
    // The next tick, or the daemon's end.
    if (ctx.WaitFor(tick)) return;
    const Time now = Now();
    if (!backup::NightlyDue(now, last)) continue;
    // The run is marked as done before it begins, in memory and on disk: a restart half way, or a
    // failure, does not bring the whole run again in the same slot. If the save fails, the value
    // in memory still holds until the daemon ends.
    last = now;
    if (auto st = UpdateHostBackups([&](HostBackups& h) { h.last_nightly = now; }); !st)
      u_.log.Log("qvd: backups: " + st.error().Message());
    RunNightly(ctx);
  }
}

// All backups are made first and the checks follow, so a slow check does not delay another app's
// backup. Each app is locked on its own, leaving the others free.
void AppBackups::RunNightly(const base::Context& ctx) {
  auto eligible = [&](const std::string& id) {
    auto p = u_.apps.Get(id);
    if (!p) return false;
    if (p->protection && p->protection->level == "off") return false;
    return !u_.releases->ReleaseID(id).empty();
  };
  std::vector<std::string> ids;
  for (const Project& p : u_.apps.All()) ids.push_back(p.id);
  std::sort(ids.begin(), ids.end());
  for (const auto& id : ids) {
    // Asked again in both rounds, as an app may have been deleted, turned off or published while
    // earlier ones were worked on.
    if (!eligible(id)) continue;
    AppUnlock unlock = u_.locks.LockApp(id);
    auto r = BackupLocked(ctx, id, "nightly");
    unlock();
    if (!r) u_.log.Log("qvd: nightly backup of " + id + ": " + Mask(id, r.error().Message()));
    // Looked at after each app, so the daemon's end does not wait for the rest.
    if (ctx.Done()) return;
  }
  for (const auto& id : ids) {
    if (!eligible(id)) continue;
    (void)CheckApp(ctx, id);
    if (ctx.Done()) return;
  }
}

void AppBackups::BeforeUpdate(const base::Context& ctx, jobs::Run* run, const std::string& app) {
  auto p = u_.apps.Get(app);
  if (!p || (p->protection && p->protection->level == "off") || u_.releases->ReleaseID(app).empty()) return;
  // An app that isn't running gets no backup before its update.
  if (!u_.runtime.running || !u_.runtime.running(app)) return;
  if (run) run->Detail("Backing up first");
  auto r = BackupLocked(ctx, app, "before-update");
  if (r) return;
  u_.log.Log("qvd: before-update backup of " + app + ": " + Mask(app, r.error().Message()));
  // Finds the message as CatalogBackupErr does, but takes an error that is already catalogued as
  // it stands. The warning is set here too because BackupLocked can fail before it has set one,
  // for example when the places can't be opened.
  std::optional<errors::Error> e;
  if (const auto* c = base::As<errors::Error>(r.error())) {
    e = *c;
  } else if (u_.job_error) {
    e = u_.job_error(app, r.error());
  }
  if (!e) e = CatalogErr("QV-MACHINE-004", {{"action", "publishing"}}, Mask(app, r.error().Message()));
  SetBackupStatus(app, "backed-up", [&](BackupStatus& s) { s.warning = e; });
}

// ---- the backup check --------------------------------------------------------

// The copies of the services that run beside the app's at the check's
// depth, started from the backup's own files in throwaway sandboxes of
// their images on the check's network, at the addresses the app reaches
// its own at and with no way out; their URLs, for the app's copy (service,
// URL). What stops each is added to stops.
base::Result<std::vector<std::pair<std::string, std::string>>> AppBackups::StartCheckServices(
    const base::Context& ctx, const Project& p, const backup::Restored& got, const DatabaseConf* db,
    const CheckScratch& at, const std::function<base::Err(const base::Err&)>& masked,
    std::vector<std::function<void()>>& stops) {
  const backup::Manifest& m = got.manifest;
  // The services' passwords and URLs the backup carries.
  std::map<std::string, std::string> service_values;
  for (const auto& k : got.keys)
    if (k.scope == "service" && !k.value.empty()) service_values[k.name] = k.value;
  auto value_of = [&](const std::string& name) {
    auto it = service_values.find(name);
    return it == service_values.end() ? std::string() : it->second;
  };
  auto password_of = [&](const std::string& service) {
    std::string pw = value_of(SecretServicePassword(service));
    // A backup without a password gets a random one for this check. The same value goes to the
    // server and into the URL built below, so the two still fit together.
    return pw.empty() ? base::Hex(base::RandomBytes(16)) : pw;
  };
  // The copies of the services that run beside the app at the app's
  // depth, and what they reserve on top of the app's copy.
  const bool dump = m.HasService("postgres.dump");
  // The database is loaded for a site as well, Redis just for an app. Redis also starts when the
  // settings name it but the backup has no file of it, because the app expects to reach it.
  const bool kv = at.app && (m.HasService("redis.rdb") || ServiceOn(db, "redis"));
  int64_t services_mb = 0;
  if (dump) services_mb += runtime::KindOf("postgres").first.ReserveMB;
  if (kv) services_mb += runtime::KindOf("redis").first.ReserveMB;
  // The services' reserves are added up and asked for at once, before the first one starts, so the
  // check does not run out of memory half way.
  if (services_mb > 0 && u_.runtime.fits && !u_.runtime.fits(services_mb)) return ErrNotEnoughMemory();
  // What the app's copy is given for each service started: its URL.
  std::vector<std::pair<std::string, std::string>> started;
  // The folder was made 0700. The services' copies run as other users and must pass through it to
  // their own folders; 0711 lets them do so without listing it.
  if (dump || kv) ::chmod(at.dir.c_str(), 0711);
  if (dump) {
    const std::string scratch = at.dir + "/db";
    if (::mkdir(scratch.c_str(), 0711) != 0)
      return Internal("check the backup", base::SysErr("mkdir " + scratch, errno));
    const std::string dump = at.services_dir + "/postgres.dump";
    const std::string pw = password_of("postgres");
    // The copy loads with the tools of the app's own database image, in a
    // server of that image: the dump is of its major version, which older
    // tools can't read.
    if (!u_.runtime.check_server) return Internal("check the backup", base::New("the sandbox is down"));
    auto server = u_.runtime.check_server(ctx, p.id, at.index, scratch, db, {"", 0, PgUser(db), pw, PgDB(db)});
    if (!server) {
      // Cancelling is looked at first: a check that was interrupted must not be recorded as a
      // backup that does not load.
      if (ctx.Done()) return ctx.Error();
      if (base::As<errors::Error>(server.error())) return server.error();
      return backup::DumpCheckError(p.name, masked(server.error()));
    }
    auto loaded = backup::CheckDump(ctx, *server, dump,
                                    [&](const base::Context& c, const backup::PgTools& tools,
                                        const backup::PgTarget& admin, const std::string& toc) {
                                      return DumpRoles(c, tools, admin, db, dump, toc);
                                    });
    if (!loaded) {
      if (ctx.Done()) return ctx.Error();
      if (base::As<errors::Error>(loaded.error())) return loaded.error();
      return backup::DumpCheckError(p.name, masked(loaded.error()));
    }
    // The loaded server stays up for the app's copy to use and is stopped when CheckOne ends.
    stops.push_back(loaded->stop);
    u_.log.Log("qvd: check of " + p.id + "'s backup: its database copy loads (" + std::to_string(loaded->tables) +
               " tables)");
    // The URL carried in the backup is preferred, since the copy answers at the same address as
    // the app's own service; one is built when the backup has none.
    std::string url = value_of(SecretServiceURL("postgres"));
    started.emplace_back("postgres", url.empty() ? ServiceURL(db, "postgres", pw) : url);
  }
  if (kv) {
    const std::string scratch = at.dir + "/kv";
    if (::mkdir(scratch.c_str(), 0711) != 0)
      return Internal("check the backup", base::SysErr("mkdir " + scratch, errno));
    const std::string pw = password_of("redis");
    // Empty when the backup holds no Redis file.
    const std::string rdb = m.HasService("redis.rdb") ? at.services_dir + "/redis.rdb" : "";
    if (!u_.runtime.check_redis) return Internal("check the backup", base::New("the sandbox is down"));
    auto up = u_.runtime.check_redis(ctx, p.id, at.index, scratch, rdb, pw);
    if (!up) {
      if (ctx.Done()) return ctx.Error();
      return backup::ServiceCheckError(p.name, "Redis", masked(up.error()));
    }
    stops.push_back(*up);
    u_.log.Log("qvd: check of " + p.id + "'s backup: its Redis copy starts");
    std::string url = value_of(SecretServiceURL("redis"));
    started.emplace_back("redis", url.empty() ? ServiceURL(db, "redis", pw) : url);
  }
  if (m.HasService("storage.tar")) {
    // File storage is checked by reading its archive within the app's disk size. No service is
    // started for it, so it adds nothing to stops or to the URLs.
    auto files = StorageImages::Check(at.services_dir + "/storage.tar", at.disk_mb);
    if (!files) {
      if (ctx.Done()) return ctx.Error();
      return backup::StorageCheckError(p.name, masked(files.error()));
    }
    u_.log.Log("qvd: check of " + p.id + "'s backup: its file storage copy opens (" + std::to_string(*files) +
               " files)");
  }
  return started;
}

base::Status AppBackups::CheckOne(const base::Context& ctx, const Project& p, backup::Place& place,
                                  const std::string& name) {
  auto key = BackupKey(false);
  if (!key) {
    // With no key on this machine the backup can't be opened, so this is reported as a failure to
    // open it; other failures to read the key are internal errors.
    if (base::Is(key.error(), backup::ErrNoBackup())) return backup::Open(base::New("this machine has no backup key"));
    return Internal("check the backup", key.error());
  }
  // The copy lives under the app's id with "chk" in front, apart from the app's own folder. What
  // an interrupted check left there is removed first, as mkdir below needs the name free.
  // StartCheckCopy builds the same path and must change with it.
  const std::string dir = u_.data_root + "/projects/chk" + p.id;
  (void)base::RemoveTree(dir);
  // Declared before the network's and the services' guards, so it ends last: the services stop,
  // the network is given back, and then the folder they used is removed.
  struct Gone {
    std::string dir;
    ~Gone() { (void)base::RemoveTree(dir); }
  } gone{dir};
  if (::mkdir(dir.c_str(), 0700) != 0 || ::mkdir((dir + "/releases").c_str(), 0700) != 0)
    return Internal("check the backup", base::SysErr("mkdir " + dir, errno));
  // How far the check goes: an app's release starts on a network of the
  // check's own, a Backend site's data loads, and anything else, or
  // anything while the sandbox is down, has only its file checked.
  enum class Depth { kApp, kSite, kFile };
  const bool up = u_.runtime.up && u_.runtime.up();
  Depth depth = Depth::kFile;
  if (up && (p.kind == "node" || p.kind == "image")) {
    depth = Depth::kApp;
  } else if (up && p.kind == "static" && p.database && p.database->supabase) {
    depth = Depth::kSite;
  }
  auto fits = [&](int64_t extra) { return !u_.runtime.fits || u_.runtime.fits(extra); };
  // Asked before anything is fetched, so a busy computer does not download and unpack a backup
  // that it could not start.
  if (depth == Depth::kApp && !fits(0)) return ErrNotEnoughMemory();
  int index = 0;
  std::function<void()> give_back;
  struct GiveBack {
    std::function<void()>& f;
    ~GiveBack() {
      if (f) f();
    }
  } given{give_back};
  // The network's index also sets the user the copy runs as and the services' addresses. It is
  // given back by the guard above on each way out from here on.
  if (depth != Depth::kFile) {
    if (!u_.check_net) return Internal("check the backup", base::New("no free network for the check"));
    auto net = u_.check_net();
    if (!net) return Internal("check the backup", net.error());
    index = net->first;
    give_back = net->second;
  }
  // The largest the unpacked object may be: the app's disk or the object's
  // own listed size, whichever is larger; and this computer needs the room.
  int64_t listed = 0;
  // Lists with the full name as prefix, which may also match longer names, hence the exact
  // comparison. If the listing fails, the size stays 0 and the room is not tested.
  if (auto objs = place.List(ctx, name)) {
    for (const auto& o : *objs)
      if (o.name == name) listed = o.size;
  }
  int64_t disk_mb = p.resources && p.resources->disk_mb > 0 ? p.resources->disk_mb : 4096;
  // The disk size is in MB: 4096 << 20 is 4294967296 bytes. A larger listed size wins, so a backup
  // made when the app had a bigger disk is not refused.
  backup::Limits lim{std::max<int64_t>(disk_mb << 20, listed), 0};
  backup::Room room = backup::ComputerRoom(u_.data_root + "/backups");
  if (listed > 0 && room.room < listed) return backup::NoSpace(room.free, listed);
  backup::Dest dest;
  // The release's name is known only after the manifest is read, so it is unpacked under a fixed
  // name and renamed below.
  dest.release_dir = dir + "/releases/.stage";
  if (depth == Depth::kApp) {
    // Network 3, for example, gives user and group 200003.
    dest.data_dir = dir + "/data";
    // The check's copy runs as its network's user, as an app's does.
    if (!u_.keep_data_owner) dest.data_owner = backup::Owner{uid_t(200000 + index), gid_t(200000 + index)};
  }
  if (depth != Depth::kFile) dest.services_dir = dir + "/backup-services";
  QV_ASSIGN(auto r, place.Get(ctx, name));
  // Reads and decrypts the whole object. At the file depth this alone is the check.
  QV_ASSIGN(backup::Restored got, backup::Extract(*r, dest, lim, {*key}));
  r.reset();
  const backup::Manifest& m = got.manifest;
  if (depth == Depth::kFile) return base::Ok();
  // The name comes out of the backup and becomes part of a path, so an empty one, one with a slash
  // and one with a leading dot are refused; "../x" and ".stage" would both lead to the wrong
  // folder.
  if (m.release.empty() || m.release.find('/') != std::string::npos || m.release.starts_with(".")) {
    return backup::Mismatch("manifest.json", "no release");
  }
  // An app that had stored nothing has no data in its backup, yet its copy needs a data folder
  // that its user can write to.
  if (struct stat st{}; depth == Depth::kApp && ::lstat(dest.data_dir.c_str(), &st) != 0) {
    if (::mkdir(dest.data_dir.c_str(), 0700) != 0 ||
        (dest.data_owner && ::chown(dest.data_dir.c_str(), dest.data_owner->uid, dest.data_owner->gid) != 0))
      return Internal("check the backup", base::SysErr("mkdir " + dest.data_dir, errno));
  }
  const std::string release = dir + "/releases/" + m.release;
  if (::rename(dest.release_dir.c_str(), release.c_str()) != 0)
    return Internal("check the backup", base::SysErr("rename " + dest.release_dir, errno));
  // The backup's own database settings say which services the app had
  // and on which image; a backup without them is read as the app is now.
  std::optional<DatabaseConf> backup_db = p.database;
  // The backup's database part is set into the app's present record and decoded from there, which
  // turns it into a DatabaseConf. If the settings can't be read or decoded, the present ones stay.
  if (auto set = json::ParseStrict(got.settings); set && set->is_object()) {
    if (auto it = set->find("database"); it != set->end() && it->is_object()) {
      json::Value rec = ToJSON(p);
      rec["database"] = *it;
      if (auto back = DecodeProject(json::Marshal(rec))) backup_db = back->database;
    }
  }
  const DatabaseConf* db = backup_db ? &*backup_db : nullptr;
  // The services' copies stop, in the order started, when the check ends.
  std::vector<std::function<void()>> stops;
  // Covers each way out, including a service that fails after another has started.
  struct Stops {
    std::vector<std::function<void()>>& fs;
    ~Stops() {
      for (auto& f : fs) f();
    }
  } stopped{stops};
  // Hides secrets in an error before it is shown. The backup may hold older values than the app
  // has now, so its own private and service values are replaced by their names in brackets first
  // and Mask follows. Empty values are left out, because an empty text is found at every position.
  auto masked = [&](const base::Err& e) {
    std::map<std::string, std::string> secrets;
    for (const auto& k : got.keys)
      if ((k.scope == "private" || k.scope == "service") && !k.value.empty()) secrets[k.name] = k.value;
    std::string text = e.Message();
    for (const auto& [n, v] : secrets) {
      for (size_t at = text.find(v); at != std::string::npos; at = text.find(v, at)) text.replace(at, v.size(), "[" + n + "]");
    }
    return base::New(Mask(p.id, text));
  };
  const CheckScratch at{dir, dest.services_dir, index, depth == Depth::kApp, disk_mb};
  QV_ASSIGN(auto started, StartCheckServices(ctx, p, got, db, at, masked, stops));
  if (depth == Depth::kSite) return base::Ok();
  return StartCheckCopy(ctx, p, got, release, index, started, masked);
}

// Starts the release from the backup beside its services' copies and waits for the result. All it
// starts from lies in the check's folder or came with the backup, so the live app is not touched.
base::Status AppBackups::StartCheckCopy(const base::Context& ctx, const Project& p, const backup::Restored& got,
                                        const std::string& release, int index,
                                        const std::vector<std::pair<std::string, std::string>>& services,
                                        const std::function<base::Err(const base::Err&)>& masked) {
  const std::string dir = u_.data_root + "/projects/chk" + p.id;
  if (!u_.runtime.start_check) return Internal("check the backup", base::New("the sandbox is down"));
  const auto read = releases::Store::Read(release);
  runtime::App a;
  a.Project = "chk" + p.id;
  a.NetIndex = index;
  a.Release = release;
  // The copy holds the app's real keys and data, so it gets no way out of its network.
  a.NoEgress = true;
  if (p.kind == "image" || read.release.image) {
    // Without a readable image record there is nothing to start, and the check ends with what it
    // has loaded so far.
    if (read.err || !read.release.image) return base::Ok();
    a.Image = read.release.image->ref;
    a.Exposed = read.release.image->exposed;
    a.Port = read.release.image->port;
    a.ComposePort = read.release.image->compose_port;
  } else {
    auto plan = detect::Detect(release + "/output");
    if (!plan || plan->start.empty()) {
      return backup::ReleaseCheckError(p.name, masked(base::New("its release has no start command")).Message());
    }
    a.Start = plan->start;
  }
  // The app's keys, then the URLs of its services' copies under the keys
  // the app reads them by, their names in a hosts file of the check's.
  std::vector<std::string> url_keys, on;
  // Both lists follow the order of services: the names of the URL keys, which UsableKeys is given,
  // and the names for the hosts file.
  for (const auto& [service, url] : services) {
    url_keys.push_back(runtime::KindOf(service).first.URLKey);
    on.push_back(service);
  }
  auto [keys, left_out] = UsableKeys(got.keys, url_keys);
  (void)left_out;
  for (const backup::Key& k : keys) a.Env.push_back(k.name + "=" + k.value);
  for (const auto& [service, url] : services) a.Env.push_back(runtime::KindOf(service).first.URLKey + "=" + url);
  if (!on.empty()) {
    a.Hosts = dir + "/hosts";
    if (base::Status st = base::WriteFileAtomic(a.Hosts, runtime::HostsFile(index, on), 0644); !st)
      return Internal("check the backup", st.error());
  }
  a.DataDir = dir + "/data";
  const api::Resources res = p.resources ? *p.resources : api::SizeStandard;
  // Memory and processors fall back to the standard size each on its own, so a record that sets
  // one of them still counts.
  a.MemoryMB = res.ram_mb > 0 ? res.ram_mb : api::SizeStandard.ram_mb;
  a.CPUs = res.cpus > 0 ? res.cpus : api::SizeStandard.cpus;
  // The time limit sits on a context of its own. That way a copy that takes more than 120 seconds
  // counts as a failed check, while the end of ctx itself counts as interrupted.
  auto [limited, cancel] = base::Context::WithTimeout(ctx, std::chrono::seconds(120));
  base::Status st = u_.runtime.start_check(limited, a);
  cancel();
  if (st) return base::Ok();
  if (ctx.Done()) return ctx.Error();
  if (base::Is(st.error(), ErrImageNotHere())) return base::Ok();
  // Only the last 20 lines of the output are kept, where a failed start usually says why, and they
  // are masked before they are stored.
  return backup::ReleaseCheckError(p.name, masked(base::New(publish::LastLines(st.error().Message(), 20))).Message());
}

// Checks the newest backup at each of the app's places and records one verdict. It waits for other
// checks and then for the app's lock, so the caller must hold neither. The result is empty when
// the app is gone or there was nothing to judge.
std::optional<LastCheck> AppBackups::CheckApp(const base::Context& ctx, const std::string& id) {
  std::lock_guard<std::mutex> one(check_mu_);
  auto p = u_.apps.Get(id);
  if (!p) return std::nullopt;
  AppUnlock unlock = u_.locks.LockApp(id);
  std::vector<Listed> list = ListBackups(ctx, id);
  auto all = Places();
  auto host = HostID(false);
  // The first of each sort is kept, in the sorted order of the places' ids.
  std::optional<LastCheck> failed, passed, waiting;
  if (all && host) {
    for (const auto& pid : AppPlaceIDs(*p)) {
      backup::Place* place = nullptr;
      for (auto& pl : all->places)
        if (pl->ID() == pid) place = pl.get();
      if (place == nullptr) continue;
      const Time now = Now();
      auto newest = std::find_if(list.begin(), list.end(), [&](const Listed& l) { return l.place == pid; });
      if (newest != list.end()) {
        base::Status st = CheckOne(ctx, *p, *place, newest->name);
        // Too little memory says nothing about the backup, so it is kept apart from failures and
        // the next place is still tried.
        if (!st && base::Is(st.error(), ErrNotEnoughMemory())) {
          u_.log.Log("qvd: check of " + id + "'s backup at " + pid + ": " + st.error().Message());
          if (!waiting) waiting = LastCheck{false, now, newest->time, pid, CatalogErr("QV-BACKUP-013", {}, "")};
        } else if (!st) {
          if (!failed) failed = LastCheck{false, now, newest->time, pid, CatalogBackupErr(id, p->name, place, st.error())};
        } else if (!passed) {
          passed = LastCheck{true, now, newest->time, pid, std::nullopt};
        }
        continue;
      }
      // Nothing was listed for this place, which may mean no backup yet or a place that can't be
      // reached. Asking again tells them apart: an empty answer gives no verdict, an error a
      // failed one with no backup time.
      if (auto objs = place->List(ctx, backup::Prefix(*host, id)); !objs) {
        failed = LastCheck{false, now, Time{}, pid, CatalogBackupErr(id, p->name, place, objs.error())};
      }
    }
  }
  // One failure outweighs any number of passes, and a pass outweighs waiting: if this computer's
  // backup passes and a bucket's fails, the app shows the bucket's failure. With no verdict the
  // earlier status stays.
  std::optional<LastCheck> verdict = failed ? failed : passed ? passed : waiting;
  if (verdict) SetBackupStatus(id, "checked", [&](BackupStatus& s) { s.last_check = verdict; });
  unlock();
  return verdict;
}

}  // namespace qv::daemon
