// The daemon's side of the upload store: who an upload is stored as, the
// hourly clean-up, and the store's refusals as catalogued errors.

#include <pwd.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/serving.h"
#include "core/api/server.h"
#include "qvd/publish/publish.h"
#include "qvd/uploads/uploads.h"

namespace qv::daemon {

namespace {

constexpr auto kUploadSweep = std::chrono::hours(1);

// The primary group of a user; the uid itself when there is none.
int64_t GidOf(int64_t uid) {
  passwd pw{};
  passwd* out = nullptr;
  char buf[4096];
  if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf, sizeof buf, &out) != 0 || out == nullptr) return uid;
  if (static_cast<int64_t>(pw.pw_gid) <= 0) return uid;
  return pw.pw_gid;
}

base::Err Catalogued(errors::Error e) { return base::Err(std::make_shared<const errors::Error>(std::move(e))); }

}  // namespace

base::Status Daemon::OpenUploads(const std::string& self, const std::string& dir) {
  uploads::Config c;
  c.dir = dir;
  c.now = now_;
  c.statfs = hooks_.upload_statfs;
  c.run = hooks_.upload_run ? hooks_.upload_run : uploads::CommandRunner(self);
  QV_ASSIGN(uploads_, uploads::Manager::New(std::move(c)));
  CheckHelpersReach(self, dir);
  Go([this](const base::Context& ctx) {
    auto in_use = [this](const std::string& d) { return SourceInUse(d); };
    uploads_->GC(in_use);
    while (!ctx.WaitFor(kUploadSweep)) uploads_->GC(in_use);
  });
  return base::Ok();
}

// The unpack and copy helpers run as the user they work for and must pass
// through the data root to the folders made for them, and run this very
// program. A data root that shuts others out fails every upload and publish
// of such users, so say so once, naming the folder to open.
void Daemon::CheckHelpersReach(const std::string& self, const std::string& uploads_dir) {
  if (::geteuid() != 0 || cfg_.api_user_uid <= 0) return;
  const int64_t uid = cfg_.api_user_uid, gid = GidOf(uid);
  for (const std::string& p : {uploads_dir, serving_->builder.root, self}) {
    if (auto where = uploads::Unpassable(p, uid, gid)) {
      log_.Logf("qvd: uid {} can't pass through {}, so uploads and publishes as that user will fail: let every user "
                "pass through it with `chmod o+x {}`",
                uid, *where, *where);
      return;
    }
  }
}

bool Daemon::SourceInUse(const std::string& dir) const {
  std::lock_guard lk(mu_);
  for (const auto& [id, p] : projects_) {
    const std::string& path = p.source.path;
    if (path.empty()) continue;
    if (path == dir) return true;
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && path.substr(0, slash) == dir) return true;
  }
  return false;
}

std::string Daemon::UploadMaker(const base::Context& ctx) {
  auto [g, has] = api::GrantFrom(ctx);
  if (!has) return "";
  return g.id.empty() ? "token-name:" + g.name : g.id;
}

base::Result<Uploader> Daemon::UploadAs(const base::Context& ctx, const api::Cred& cred) const {
  api::PeerInfo peer = api::PeerFrom(ctx);
  if (api::CallerKind k = api::Classify(peer); cred.uid != 0 || (k != api::CallerKind::kNone && k != api::CallerKind::kSocket)) return Uploader{cred.uid, cred.gid, UploadMaker(ctx)};
  // Root on the socket: the unpack helper never runs as root, so root's
  // uploads are made as the configured admin, or not at all.
  if (cfg_.api_user_uid <= 0) return Catalogued(CatalogErr("QV-MACHINE-027", {}, ""));
  return Uploader{cfg_.api_user_uid, GidOf(cfg_.api_user_uid), "root"};
}

// The publish pipeline meets the same store errors when it unpacks an
// upload of its own; both give one answer.
std::optional<errors::Error> Daemon::UploadCatalogErr(const base::Err& err) const {
  return publish::UploadCatalogErr(err);
}

base::Result<api::Upload> Daemon::Upload(const base::Context& ctx, const api::Cred& cred, int64_t declared,
                                       base::Reader& body) {
  if (!uploads_) return api::ErrNotFound;
  QV_ASSIGN(Uploader who, UploadAs(ctx, cred));
  auto made = uploads_->Create(ctx, who.uid, who.gid, who.maker, declared, body);
  if (!made) {
    if (auto ce = UploadCatalogErr(made.error())) return Catalogued(std::move(*ce));
    if (base::Is(made.error(), uploads::ErrRoot()) || base::Is(made.error(), uploads::ErrNotFound()))
      return api::ErrNotFound;
    log_.Logf("qvd: upload as uid {}: {}", who.uid, made.error().Message());
    return made.error();
  }
  api::Upload out;
  out.upload_id = made->id;
  out.kind = made->info.kind;
  out.name = made->info.title;
  if (auto m = NameMatch(ctx, made->info.title); m && m->source.kind != kSourceEmpty) {
    api::Project v = View(*m);
    out.exists = api::Exists{m->id, v.name, v.address, CodeFrom(ctx, m->source)};
  }
  return out;
}

base::Status Daemon::RemoveUpload(const base::Context& ctx, const api::Cred& cred, const std::string& id) {
  if (!uploads_) return api::ErrNotFound;
  QV_ASSIGN(Uploader who, UploadAs(ctx, cred));
  base::Status st = uploads_->Remove(who.uid, who.maker, id, [this](const std::string& d) { return SourceInUse(d); });
  if (st) return st;
  if (base::Is(st.error(), uploads::ErrNotFound())) return api::ErrNotFound;
  return Internal("remove an upload", st.error());
}

}  // namespace qv::daemon
