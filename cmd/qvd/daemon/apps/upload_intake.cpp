// The daemon's side of the upload store: who an upload is stored as, the
// hourly clean-up, and the store's refusals as catalogued errors.
#include "cmd/qvd/daemon/apps/upload_intake.h"

#include <pwd.h>
#include <unistd.h>

#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "core/api/grants.h"
#include "core/api/server.h"
#include "qvd/publish/publish.h"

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

}  // namespace

UploadIntake::UploadIntake(const AppRegistry& apps, const Config& cfg, const Hooks& hooks, base::Logger log)
    : apps_(apps), admin_uid_(cfg.api_user_uid), hooks_(hooks), log_(std::move(log)) {}

UploadIntake::~UploadIntake() = default;

base::Status UploadIntake::Open(const std::string& self, const std::string& dir, const std::string& builds,
                                const Go& go) {
  uploads::Config c;
  c.dir = dir;
  c.now = hooks_.now;
  c.statfs = hooks_.upload_statfs;
  c.run = hooks_.upload_run ? hooks_.upload_run : uploads::CommandRunner(self);
  QV_ASSIGN(store_, uploads::Manager::New(std::move(c)));
  CheckHelpersReach(self, dir, builds);
  go([this](const base::Context& ctx) {
    auto in_use = [this](const std::string& d) { return SourceInUse(d); };
    store_->GC(in_use);
    while (!ctx.WaitFor(kUploadSweep)) store_->GC(in_use);
  });
  return base::Ok();
}

// The unpack and copy helpers run as the user they work for and must pass
// through the data root to the folders made for them, and run this very
// program. A data root that shuts others out fails every upload and publish
// of such users, so say so once, naming the folder to open.
void UploadIntake::CheckHelpersReach(const std::string& self, const std::string& dir,
                                     const std::string& builds) const {
  if (::geteuid() != 0 || admin_uid_ <= 0) return;
  const int64_t uid = admin_uid_, gid = GidOf(uid);
  for (const std::string& p : {dir, builds, self}) {
    if (auto where = uploads::Unpassable(p, uid, gid)) {
      log_.Logf("qvd: uid {} can't pass through {}, so uploads and publishes as that user will fail: let every user "
                "pass through it with `chmod o+x {}`",
                uid, *where, *where);
      return;
    }
  }
}

bool UploadIntake::SourceInUse(const std::string& dir) const {
  for (const Project& p : apps_.All()) {
    const std::string& path = p.source.path;
    if (path.empty()) continue;
    if (path == dir) return true;
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && path.substr(0, slash) == dir) return true;
  }
  return false;
}

std::string UploadIntake::Maker(const base::Context& ctx) {
  auto [g, has] = api::GrantFrom(ctx);
  if (!has) return "";
  return g.id.empty() ? "token-name:" + g.name : g.id;
}

base::Result<Uploader> UploadIntake::UploadAs(const base::Context& ctx, const api::Cred& cred) const {
  api::PeerInfo peer = api::PeerFrom(ctx);
  if (api::CallerKind k = api::Classify(peer); cred.uid != 0 || (k != api::CallerKind::kNone && k != api::CallerKind::kSocket)) return Uploader{cred.uid, cred.gid, Maker(ctx)};
  // Root on the socket: the unpack helper never runs as root, so root's
  // uploads are made as the configured admin, or not at all.
  if (admin_uid_ <= 0) return Catalogued(CatalogErr("QV-MACHINE-027", {}, ""));
  return Uploader{admin_uid_, GidOf(admin_uid_), "root"};
}

// The publish pipeline meets the same store errors when it unpacks an
// upload of its own; both give one answer.
std::optional<errors::Error> UploadIntake::CatalogErrOf(const base::Err& err) { return publish::UploadCatalogErr(err); }

base::Result<uploads::Manager::Created> UploadIntake::Create(const base::Context& ctx, const api::Cred& cred,
                                                             int64_t declared, base::Reader& body) {
  if (!store_) return api::ErrNotFound;
  QV_ASSIGN(Uploader who, UploadAs(ctx, cred));
  auto made = store_->Create(ctx, who.uid, who.gid, who.maker, declared, body);
  if (made) return made;
  if (auto ce = CatalogErrOf(made.error())) return Catalogued(std::move(*ce));
  if (base::Is(made.error(), uploads::ErrRoot()) || base::Is(made.error(), uploads::ErrNotFound()))
    return api::ErrNotFound;
  log_.Logf("qvd: upload as uid {}: {}", who.uid, made.error().Message());
  return made.error();
}

base::Status UploadIntake::Remove(const base::Context& ctx, const api::Cred& cred, const std::string& id) {
  if (!store_) return api::ErrNotFound;
  QV_ASSIGN(Uploader who, UploadAs(ctx, cred));
  base::Status st = store_->Remove(who.uid, who.maker, id, [this](const std::string& d) { return SourceInUse(d); });
  if (st) return st;
  if (base::Is(st.error(), uploads::ErrNotFound())) return api::ErrNotFound;
  return Internal(log_, "remove an upload", st.error());
}

void UploadIntake::Release(const std::string& app, const Source& former) {
  if (former.kind != kSourceUpload || former.path.empty() || !store_) return;
  base::Status st = store_->Release(former.path, [this](const std::string& dir) { return SourceInUse(dir); });
  if (!st && !base::Is(st.error(), uploads::ErrNotFound()))
    log_.Logf("qvd: release {}'s old upload: {}", app, st.error().Message());
}

}  // namespace qv::daemon
