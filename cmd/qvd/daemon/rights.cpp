// Who may publish into an app and who reaches it, and which app a publish
// goes to: by name, by the client folder it came from, or the app named.

#include <sys/stat.h>
#include <unicode/uchar.h>

#include <algorithm>

#include <re2/re2.h>

#include "base/text.h"
#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/patterns.h"
#include "core/api/server.h"
#include "core/pagetext/pagetext.h"
#include "qvd/uploads/uploads.h"

namespace qv::daemon {

namespace {

// Decides who may act on an app and which app a publish lands in. Authority comes from the
// request's context, as a grant or as the peer's uid; MayPublish lets a grant settle the matter
// and turns to ownership only without one. NameMatch and OriginMatch copy candidates out under mu_
// and judge them after releasing it, while FillInto goes straight to the app the request names.
// ByName and FillInto share SwitchSource, which stores the new source before it lets the old
// upload go.
bool OnComputer(const base::Context& ctx) {
  api::PeerInfo p = api::PeerFrom(ctx);
  return api::AtComputer(api::Classify(p));
}

// "/a/b" gives "/a", "/a" gives "/", and a path without a slash gives "".
std::string Parent(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool LimitedGrant(const api::Grant& g) { return g.kind == api::kKindApp || g.kind == api::kKindCodev; }

// Keeps only the apps an app-limited or co-developer grant reaches.
bool GrantKeeps(const base::Context& ctx, const std::string& id) {
  auto [g, has] = api::GrantFrom(ctx);
  // True here only means that no grant narrows the choice; the right to publish is still judged
  // later by MayMatch.
  if (!has || !LimitedGrant(g)) return true;
  return g.Reaches(id);
}

base::Err Catalogued(errors::Error e) { return base::Err(std::make_shared<const errors::Error>(std::move(e))); }

}  // namespace

// Folds one rune to one rune, so "Shop" equals "sHOP" but "ß" doesn't equal "ss". Equal runes may
// differ in length (the Kelvin sign takes 3 bytes, "k" takes 1), so each side advances by its own
// size.
bool NameFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    base::Rune ra = base::DecodeRune(a), rb = base::DecodeRune(b);
    if (ra.r != rb.r) {
      bool bad_a = ra.r == base::kRuneError && ra.size == 1;
      bool bad_b = rb.r == base::kRuneError && rb.size == 1;
      if (bad_a || bad_b) return false;
      if (u_foldCase(static_cast<UChar32>(ra.r), U_FOLD_CASE_DEFAULT) !=
          u_foldCase(static_cast<UChar32>(rb.r), U_FOLD_CASE_DEFAULT))
        return false;
    } else if (ra.r == base::kRuneError && ra.size == 1 && a[0] != b[0]) {
      return false;
    }
    a.remove_prefix(static_cast<size_t>(ra.size));
    b.remove_prefix(static_cast<size_t>(rb.size));
  }
  // Both must be used up, or "shop" would match "shops".
  return a.empty() && b.empty();
}

bool Daemon::Admin(const base::Context& ctx) const {
  api::PeerInfo p = api::PeerFrom(ctx);
  if (!p.present) return false;
  // The configured uid counts only above 0, so an unset value adds nobody besides root.
  return p.cred.uid == 0 || (cfg_.api_user_uid > 0 && p.cred.uid == cfg_.api_user_uid);
}

bool Daemon::Owns(const base::Context& ctx, int64_t uid, const Project& p) const {
  // Stands before the root shortcut on purpose of order: for a restored app even uid 0 is refused
  // when the call doesn't come from the computer.
  if (p.source.kind == kSourceBackup) {
    if (!OnComputer(ctx)) return false;
    return uid == 0 || (cfg_.api_user_uid > 0 && uid == cfg_.api_user_uid);
  }
  if (uid == 0) return true;
  if (p.source.kind == kSourceUpload) {
    if (!uploads_) return false;
    std::optional<int64_t> owner = uploads_->Owner(p.source.path);
    // The source may be a folder directly inside the upload, so its parent is tried as well, and
    // nothing higher.
    if (!owner) owner = uploads_->Owner(Parent(p.source.path));
    return owner && *owner == uid;
  }
  // Owner 0 matches no one here; root has already been let through above.
  return p.source.owner != 0 && p.source.owner == uid;
}

Daemon::Verdict Daemon::MayPublish(const base::Context& ctx, const Project& p) const {
  auto [g, has] = api::GrantFrom(ctx);
  // Once a grant is present the peer's uid no longer matters, whether the grant allows or refuses.
  if (has) {
    if (LimitedGrant(g) && !g.Reaches(p.id)) return {false, "the token doesn't reach it"};
    if (g.kind != api::kKindMaster && p.source.kind == kSourceBackup && !OnComputer(ctx))
      return {false, "a restored app takes a source on the computer only"};
    return {true, ""};
  }
  api::PeerInfo peer = api::PeerFrom(ctx);
  if (!peer.present) return {false, "no caller"};
  if (Owns(ctx, peer.cred.uid, p)) return {true, ""};
  return {false, "uid " + std::to_string(peer.cred.uid) + " doesn't own it (its source " + p.source.path + ")"};
}

bool Daemon::MayMatch(const base::Context& ctx, const Project& p) const {
  if (!MayPublish(ctx, p).ok) return false;
  // A master grant passes MayPublish for a restored app from anywhere, so the place is tested
  // again: away from the computer, a matching name never leads into a restored app. FillInto skips
  // this test, because there the caller named the app.
  return p.source.kind != kSourceBackup || OnComputer(ctx);
}

bool Daemon::ReachApp(const base::Context& ctx, const std::string& id) const {
  api::PeerInfo peer = api::PeerFrom(ctx);
  if (!peer.present) return false;
  auto p = Get(id);
  if (!p) return false;
  // Unlike Owns, this doesn't ask whether the caller is at the computer: root and the configured
  // uid reach a restored app from elsewhere too.
  if (p->source.kind == kSourceBackup)
    return peer.cred.uid == 0 || (cfg_.api_user_uid > 0 && peer.cred.uid == cfg_.api_user_uid);
  return Owns(ctx, peer.cred.uid, *p);
}

std::string Daemon::JobProject(const std::string&) const {
  // The job registry belongs to the sandbox, which this build does not
  // run: no job is known.
  return "";
}

std::optional<Project> Daemon::NameMatch(const base::Context& ctx, const std::string& name) const {
  if (!api::PeerFrom(ctx).present || name.empty()) return std::nullopt;
  // Copies, not pointers into projects_, because MayMatch runs after the lock is released and may
  // ask uploads_ for an owner.
  std::vector<Project> found;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, p] : projects_)
      if (NameFold(p.name, name) && GrantKeeps(ctx, id)) found.push_back(p);
  }
  // Apps still without code come first, then the lowest id. If "a1" has a folder and "b2" is empty
  // under the same name, "b2" is tried first.
  std::sort(found.begin(), found.end(), [](const Project& a, const Project& b) {
    bool ea = a.source.kind == kSourceEmpty, eb = b.source.kind == kSourceEmpty;
    if (ea != eb) return ea;
    return a.id < b.id;
  });
  for (auto& p : found)
    if (MayMatch(ctx, p)) return std::move(p);
  return std::nullopt;
}

std::optional<Project> Daemon::OriginMatch(const base::Context& ctx, const Source& src) const {
  // Without this, uploads that recorded no machine or folder would all match each other.
  if (!api::PeerFrom(ctx).present || src.from_machine.empty() || src.from_path.empty()) return std::nullopt;
  std::vector<Project> found;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, p] : projects_) {
      if (p.source.kind == kSourceUpload && p.source.from_machine == src.from_machine &&
          p.source.from_path == src.from_path && GrantKeeps(ctx, id))
        found.push_back(p);
    }
  }
  // The map gave them in id order already.
  for (auto& p : found)
    if (MayMatch(ctx, p)) return std::move(p);
  return std::nullopt;
}

base::Result<api::Project> Daemon::ByName(const base::Context& ctx, const std::string& name, const AddRequest& req,
                                          const Source& src) {
  // "new" skips the lookup and may create a second app of the same name. Otherwise a matching
  // empty app is filled whatever on_exists says, one with code is switched only on "update", and
  // any other value returns the exists error.
  if (req.on_exists != "new") {
    if (auto m = NameMatch(ctx, name)) {
      if (m->source.kind == kSourceEmpty || req.on_exists == "update") return SwitchSource(m->id, src);
      return ExistsErr(ctx, *m);
    }
  }
  return NewProject(ctx, name, src);
}

base::Err Daemon::ExistsErr(const base::Context& ctx, const Project& p) const {
  api::Project v = View(p);
  // CodeFrom words the source for this caller, so a local path isn't shown to someone away from
  // the computer.
  std::string from = CodeFrom(ctx, p.source);
  errors::Error e = CatalogErr("QV-BUILD-013", {{"name", v.name}, {"source", from}}, "");
  e.project_id = p.id;
  return base::Err(std::make_shared<const api::ExistsError>(std::move(e), api::Exists{p.id, v.name, v.address, from}));
}

// An unknown app and a refused one return the same error, so the answer doesn't reveal which ids
// exist; the real reason goes to the log only. The source is resolved only after the right is
// settled.
base::Result<api::Project> Daemon::FillInto(const base::Context& ctx, const AddRequest& req) {
  auto p = Get(req.into);
  if (!p) {
    log_.Logf("qvd: publish into {} refused: {}", base::Quote(req.into), p.error().Message());
    return Catalogued(CatalogErr("QV-MACHINE-019", {}, ""));
  }
  if (Verdict v = MayPublish(ctx, *p); !v.ok) {
    log_.Logf("qvd: publish into {} refused: {}", base::Quote(req.into), v.reason);
    return Catalogued(CatalogErr("QV-MACHINE-019", {}, ""));
  }
  QV_ASSIGN(Source src, SourceFor(ctx, req));
  return SwitchSource(p->id, src);
}

// When several are set, the upload wins over the git address and that over the path.
base::Result<Source> Daemon::SourceFor(const base::Context& ctx, const AddRequest& req) {
  if (!req.upload_id.empty()) return UploadSource(ctx, req);
  if (req.git_url.empty()) return PathSource(ctx, req.path);
  return GitSource(ctx, req);
}

base::Result<api::Project> Daemon::SwitchSource(const std::string& id, const Source& src) {
  Source former;
  QV_TRY(Update(id, [&](Project& p) {
    former = p.source;
    // Publishing an identical source again keeps failed_commit; any difference in the source
    // clears it.
    if (!(src == former)) p.updates.failed_commit.clear();
    p.source = src;
  }));
  // Runs only after the update succeeded, since a failed one returns above and the app still needs
  // its old source. An unchanged path is still in use and must not be released.
  if (former.path != src.path) ReleaseUpload(id, former);
  return ProjectView(id);
}

void Daemon::ReleaseUpload(const std::string& id, const Source& former) {
  if (former.kind != kSourceUpload || former.path.empty() || !uploads_) return;
  // A job of the app may still be reading the old upload; the job registry
  // is the sandbox's, and without it no job runs.
  if (!JobProject(id).empty()) return;
  // The callback lets the store ask whether a folder is still in use. An upload already gone
  // counts as released, and other failures are only logged, so the switch stands.
  base::Status st = uploads_->Release(former.path, [this](const std::string& dir) { return SourceInUse(dir); });
  if (!st && !base::Is(st.error(), uploads::ErrNotFound()))
    log_.Logf("qvd: release {}'s old upload: {}", id, st.error().Message());
}

base::Result<api::Project> Daemon::NewEmpty(const base::Context& ctx, const std::string& name) {
  api::PeerInfo peer = api::PeerFrom(ctx);
  std::string clean = pagetext::Clean(name);
  // Tested after cleaning, so a name that cleans down to nothing is refused too.
  if (!peer.present || clean.empty()) return api::ErrBadRequest;
  Source src;
  src.kind = std::string(kSourceEmpty);
  src.owner = peer.cred.uid;
  return NewProject(ctx, clean, src);
}

// A caller other than root owns what they publish. For root or no peer the path's own owner is
// taken; lstat reads a link itself, not its target. A failure gives 0, which Owns matches to no
// one but root.
int64_t Daemon::PathOwner(const base::Context& ctx, const std::string& path) {
  api::PeerInfo peer = api::PeerFrom(ctx);
  if (peer.present && peer.cred.uid > 0) return peer.cred.uid;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_uid;
}

base::Status Daemon::RecordOwners() {
  std::lock_guard lk(mu_);
  for (auto& [id, p] : projects_) {
    if ((p.source.kind != kSourceFolder && p.source.kind != kSourceFile) || p.source.owner_recorded) continue;
    if (p.source.owner == 0) {
      struct stat st{};
      if (::lstat(p.source.path.c_str(), &st) == 0) p.source.owner = st.st_uid;
    }
    // Set even when lstat failed, so a path that is missing now isn't looked up again on a later
    // pass.
    p.source.owner_recorded = true;
    QV_TRY(SaveLocked(p));
  }
  return base::Ok();
}

// The last return covers folders. Callers away from the computer get a general phrase in place of
// a file or folder path.
std::string Daemon::CodeFrom(const base::Context& ctx, const Source& src) {
  if (src.kind == kSourceGit) return src.ref.empty() ? src.git_url : src.git_url + " (" + src.ref + ")";
  if (src.kind == kSourceFile) return OnComputer(ctx) ? pagetext::Clean(src.path) : "a file on its computer";
  if (src.kind == kSourceEmpty) return "no code yet";
  if (src.kind == kSourceBackup) return "a backup";
  if (src.kind == kSourceUpload) return src.from_path.empty() ? "a drop" : "a copy of " + pagetext::Clean(src.from_path);
  return OnComputer(ctx) ? pagetext::Clean(src.path) : "a folder on its computer";
}

std::string Daemon::CmdName(const Project& p) {
  // The whole name must match the pattern; a name that matches only in part is replaced by the id.
  return re2::RE2::FullMatch(p.name, shellSafeName()) ? p.name : p.id;
}

}  // namespace qv::daemon
