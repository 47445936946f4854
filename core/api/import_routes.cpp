// Taking a hosted project into an app's Backend: the import is started and
// answered at once, runs on a task of the server's own for at most an hour
// (a client that goes away doesn't stop it, the server's stop does), and
// its outcome is kept for the status route. Neither the database address
// nor the key is kept or logged here.
#include "base/json_value.h"
#include "base/task_group.h"
#include "core/api/handler_kit.h"
#include "core/api/import_table.h"
#include "core/errors/errors.h"

namespace qv::api {

base::json::Value ImportTable::Status(const std::string& app) const {
  std::lock_guard lk(mu_);
  auto it = by_.find(app);
  if (it == by_.end()) return {{"state", "none"}};
  return it->second;
}

void ImportTable::Set(const std::string& app, base::json::Value status) {
  std::lock_guard lk(mu_);
  by_[app] = std::move(status);
}

namespace kit {
namespace {

constexpr std::chrono::hours kImportLimit{1};

struct ImportBody {
  std::string database_url;
  std::string service_key;
};
void DecodeFields(base::json::Decoder& d, ImportBody& b) {
  d.Field("database_url", b.database_url).Field("service_key", b.service_key);
}

bool FromMachine(const Req& r) { return Classify(PeerFrom(r.ctx).session) == CallerKind::kMachine; }

// What the status keeps of a finished run.
Json Outcome(Server& s, const R<Json>& res) {
  if (res) return {{"state", "done"}, {"result", *res}};
  if (const auto* ce = base::As<errors::Error>(res.error())) return {{"state", "failed"}, {"error", errors::ToJSON(*ce)}};
  s.log().Logf("api: an import: {}", res.error().Message());
  return {{"state", "failed"}, {"error", Server::Catalog("QV-MACHINE-004", {{"action", "that"}})}};
}

}  // namespace

Answer hBackendImport(Req& r) {
  auto* im = Want<ImportBackend>(r);
  if (!im) return NotFound();
  if (FromMachine(r)) return Forbidden();
  ImportBody in;
  if (!r.Decode(in) || base::TrimSpace(in.database_url).empty()) return BadRequest();
  const std::string id = r.Param("id");
  Json req = {{"database_url", in.database_url}};
  if (!in.service_key.empty()) req["service_key"] = in.service_key;
  auto run = im->StartImport(id, req);
  if (!run) return MapError(r, id, run.error());
  r.s.imports().Set(id, {{"state", "running"}});
  // The request's values without its cancellation: the caller may hang up.
  base::Context values = base::Context::WithoutCancel(r.ctx);
  Server& s = r.s;
  s.tasks().Go([&s, id, values, run = std::move(*run)](const base::Context& task) {
    auto [ctx, cancel] = base::Context::WithCancel(values);
    auto reg = task.OnDone(cancel);
    auto limited = base::Context::WithTimeout(ctx, kImportLimit);
    s.imports().Set(id, Outcome(s, run(limited.ctx)));
    cancel();
  });
  return Answer::Value(202, {{"state", "running"}});
}

Answer hBackendImportStatus(Req& r) {
  if (!Want<ImportBackend>(r)) return NotFound();
  if (FromMachine(r)) return Forbidden();
  const std::string id = r.Param("id");
  if (auto* apps = Want<ProjectsBackend>(r)) {
    if (auto p = apps->GetProject(r.ctx, id); !p) return r.s.Fail(p.error());
  }
  return Answer::Value(200, r.s.imports().Status(id));
}

}  // namespace kit
}  // namespace qv::api
