// Which app a publish goes to: by name, by the client folder it came from,
// or the app named; and the sources of an add (add_flow.h).

#include <sys/stat.h>
#include <unicode/uchar.h>

#include <algorithm>

#include "base/text.h"
#include "cmd/qvd/daemon/model/access.h"
#include "cmd/qvd/daemon/apps/add_flow.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/apps/upload_intake.h"
#include "cmd/qvd/daemon/model/project_views.h"
#include "core/api/server.h"
#include "core/pagetext/pagetext.h"
#include "qvd/uploads/uploads.h"

namespace qv::daemon {

// Compares rune by rune under simple case folding, which maps one code point to one: "Éa" equals
// "éA", but "ß" does not equal "ss".
bool NameFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    base::Rune ra = base::DecodeRune(a), rb = base::DecodeRune(b);
    if (ra.r != rb.r) {
      // A byte that is not valid UTF-8 decodes to kRuneError with size 1, while a real U+FFFD
      // takes three bytes. Such a byte equals no different rune, so folding is not tried.
      bool bad_a = ra.r == base::kRuneError && ra.size == 1;
      bool bad_b = rb.r == base::kRuneError && rb.size == 1;
      if (bad_a || bad_b) return false;
      if (u_foldCase(static_cast<UChar32>(ra.r), U_FOLD_CASE_DEFAULT) !=
          u_foldCase(static_cast<UChar32>(rb.r), U_FOLD_CASE_DEFAULT))
        return false;
    } else if (ra.r == base::kRuneError && ra.size == 1 && a[0] != b[0]) {
      // Two invalid bytes decode to the same rune, so the raw bytes decide: 0xFF does not match
      // 0xFE.
      return false;
    }
    // Matching runes can differ in length, so the two sides advance separately: the Kelvin sign
    // takes three bytes and folds to the one-byte "k".
    a.remove_prefix(static_cast<size_t>(ra.size));
    b.remove_prefix(static_cast<size_t>(rb.size));
  }
  return a.empty() && b.empty();
}

std::optional<Project> AddFlow::NameMatch(const base::Context& ctx, const std::string& name) const {
  if (!api::PeerFrom(ctx).present || name.empty()) return std::nullopt;
  std::vector<Project> found;
  for (Project& p : u_.apps.All())
    if (NameFold(p.name, name) && GrantKeeps(ctx, p.id)) found.push_back(std::move(p));
  // Apps with no code yet come first, then the smaller id, so ByName fills a waiting empty app
  // before it considers one that has code.
  std::sort(found.begin(), found.end(), [](const Project& a, const Project& b) {
    bool ea = a.source.kind == kSourceEmpty, eb = b.source.kind == kSourceEmpty;
    if (ea != eb) return ea;
    return a.id < b.id;
  });
  for (auto& p : found)
    if (MayMatch(ctx, p, u_.uploads.owners())) return std::move(p);
  return std::nullopt;
}

std::optional<Project> AddFlow::OriginMatch(const base::Context& ctx, const Source& src) const {
  // Uploads with no recorded origin hold empty strings here; without this check they would all
  // count as coming from the same folder.
  if (!api::PeerFrom(ctx).present || src.from_machine.empty() || src.from_path.empty()) return std::nullopt;
  std::vector<Project> found;
  for (Project& p : u_.apps.All()) {
    if (p.source.kind == kSourceUpload && p.source.from_machine == src.from_machine &&
        p.source.from_path == src.from_path && GrantKeeps(ctx, p.id))
      found.push_back(std::move(p));
  }
  // The registry gave them in id order already.
  for (auto& p : found)
    if (MayMatch(ctx, p, u_.uploads.owners())) return std::move(p);
  return std::nullopt;
}

std::optional<api::Project> AddFlow::AdoptRestored(const base::Context& ctx, const api::AddRequest& req,
                                                   const Source& src) {
  const std::string name = pagetext::Clean(req.name);
  if (name.empty() || req.on_exists == "new" || !OnComputer(ctx) || !Admin(ctx, u_.uploads.owners().admin_uid))
    return std::nullopt;
  Project adopted;
  {
    // The lock is held from the search to the change in memory, since found points into the locked
    // registry. The block ends it before the view is built.
    auto apps = u_.apps.Lock();
    const Project* found = nullptr;
    for (const auto& [id, p] : apps.apps())  // ids in ascending order: the smallest wins
      if (p.source.kind == kSourceBackup && NameFold(p.name, name)) {
        found = &p;
        break;
      }
    if (found == nullptr) return std::nullopt;
    Project changed = *found;
    changed.source = src;
    // Saved from a copy first: if that fails, the record in memory keeps its backup source and
    // nothing is adopted.
    if (auto st = apps.Save(changed); !st) {
      u_.log.Logf("qvd: give {} its source: {}", changed.id, st.error().Message());
      return std::nullopt;
    }
    *apps.Find(changed.id) = changed;
    adopted = std::move(changed);
  }
  return u_.views.View(adopted);
}

base::Result<api::Project> AddFlow::ByName(const base::Context& ctx, const std::string& name, const api::AddRequest& req,
                                          const Source& src) {
  if (req.on_exists != "new") {
    if (auto m = NameMatch(ctx, name)) {
      // An empty app is filled without asking. With code already there, "update" replaces it and
      // any other value but "new" gets the exists error, so the caller can choose.
      if (m->source.kind == kSourceEmpty || req.on_exists == "update") return SwitchSource(m->id, src);
      return ExistsErr(ctx, *m);
    }
  }
  return NewProject(ctx, name, src);
}

base::Err AddFlow::ExistsErr(const base::Context& ctx, const Project& p) const {
  api::Project v = u_.views.View(p);
  std::string from = CodeFrom(ctx, p.source);
  errors::Error e = CatalogErr("QV-BUILD-013", {{"name", v.name}, {"source", from}}, "");
  e.project_id = p.id;
  return base::Err(std::make_shared<const api::ExistsError>(std::move(e), api::Exists{p.id, v.name, v.address, from}));
}

base::Result<api::Project> AddFlow::FillInto(const base::Context& ctx, const api::AddRequest& req) {
  auto p = u_.apps.Get(req.into);
  if (!p) {
    u_.log.Logf("qvd: publish into {} refused: {}", base::Quote(req.into), p.error().Message());
    return Catalogued(CatalogErr("QV-MACHINE-019", {}, ""));
  }
  // An unknown app and a refused one get the same answer, and the reason goes to the log alone.
  // This comes before SourceFor, so a refused caller's source is not worked on.
  if (Verdict v = MayPublish(ctx, *p, u_.uploads.owners()); !v.ok) {
    u_.log.Logf("qvd: publish into {} refused: {}", base::Quote(req.into), v.reason);
    return Catalogued(CatalogErr("QV-MACHINE-019", {}, ""));
  }
  QV_ASSIGN(Source src, SourceFor(ctx, req));
  return SwitchSource(p->id, src);
}

base::Result<Source> AddFlow::SourceFor(const base::Context& ctx, const api::AddRequest& req) {
  // When a request fills several fields, the upload wins over the git address, and that over the
  // path.
  if (!req.upload_id.empty()) return UploadSource(ctx, req);
  if (req.git_url.empty()) return PathSource(ctx, req.path);
  return GitSource(ctx, req);
}

base::Result<api::Project> AddFlow::SwitchSource(const std::string& id, const Source& src) {
  Source former;
  QV_TRY(u_.apps.Update(id, [&](Project& p) {
    former = p.source;
    // A failed commit is forgotten only when the source really changes; publishing the same source
    // again keeps it.
    if (!(src == former)) p.updates.failed_commit.clear();
    p.source = src;
  }));
  // Must follow the update: the store is asked to release with SourceInUse, which would still find
  // the old path in this app's own record. An unchanged path is still in use and is left alone.
  if (former.path != src.path) ReleaseUpload(id, former);
  return u_.views.One(id);
}

void AddFlow::ReleaseUpload(const std::string& id, const Source& former) {
  if (former.kind != kSourceUpload || former.path.empty()) return;
  // A job of the app may still be reading the old upload.
  if (u_.active_job && !u_.active_job(id).empty()) return;
  u_.uploads.Release(id, former);
}

base::Result<api::Project> AddFlow::NewEmpty(const base::Context& ctx, const std::string& name) {
  api::PeerInfo peer = api::PeerFrom(ctx);
  std::string clean = pagetext::Clean(name);
  if (!peer.present || clean.empty()) return api::ErrBadRequest;
  Source src;
  src.kind = std::string(kSourceEmpty);
  src.owner = peer.cred.uid;
  return NewProject(ctx, clean, src);
}

// A non-root caller owns what it publishes, whoever owns the files. For root or no peer the path's
// own owner counts, that of a link and not its target, and 0 when it can't be read.
int64_t AddFlow::PathOwner(const base::Context& ctx, const std::string& path) {
  api::PeerInfo peer = api::PeerFrom(ctx);
  if (peer.present && peer.cred.uid > 0) return peer.cred.uid;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_uid;
}

base::Status RecordOwners(AppRegistry& apps) {
  return apps.UpdateEach([](Project& p) {
    if ((p.source.kind != kSourceFolder && p.source.kind != kSourceFile) || p.source.owner_recorded) return false;
    if (p.source.owner == 0) {
      struct stat st{};
      if (::lstat(p.source.path.c_str(), &st) == 0) p.source.owner = st.st_uid;
    }
    // Set even when lstat failed, so a missing path is looked up once and its owner stays 0.
    p.source.owner_recorded = true;
    return true;
  });
}

std::string AddFlow::CodeFrom(const base::Context& ctx, const Source& src) {
  if (src.kind == kSourceGit) return src.ref.empty() ? src.git_url : src.git_url + " (" + src.ref + ")";
  if (src.kind == kSourceFile) return OnComputer(ctx) ? pagetext::Clean(src.path) : "a file on its computer";
  if (src.kind == kSourceEmpty) return "no code yet";
  if (src.kind == kSourceBackup) return "a backup";
  if (src.kind == kSourceUpload) return src.from_path.empty() ? "a drop" : "a copy of " + pagetext::Clean(src.from_path);
  // Folders end here. Their paths, like those of single files, are shown only to a caller on the
  // computer itself.
  return OnComputer(ctx) ? pagetext::Clean(src.path) : "a folder on its computer";
}

}  // namespace qv::daemon
