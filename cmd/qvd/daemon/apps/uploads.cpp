// An upload as the API answers it: the intake takes it in, and the answer
// names the app a publish of it would update.
#include "cmd/qvd/daemon/apps/add_flow.h"
#include "cmd/qvd/daemon/apps/upload_intake.h"
#include "cmd/qvd/daemon/model/project_views.h"

namespace qv::daemon {

base::Result<api::Upload> AddFlow::Upload(const base::Context& ctx, const api::Cred& cred, int64_t declared,
                                         base::Reader& body) {
  QV_ASSIGN(auto made, u_.uploads.Create(ctx, cred, declared, body));
  api::Upload out;
  out.upload_id = made.id;
  out.kind = made.info.kind;
  out.name = made.info.title;
  if (auto m = NameMatch(ctx, made.info.title); m && m->source.kind != kSourceEmpty) {
    api::Project v = u_.views.View(*m);
    out.exists = api::Exists{m->id, v.name, v.address, CodeFrom(ctx, m->source)};
  }
  return out;
}

}  // namespace qv::daemon
