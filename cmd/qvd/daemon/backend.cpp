#include "cmd/qvd/daemon/backend.h"

#include "base/json.h"
#include "base/json_value.h"
#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/online.h"
#include "cmd/qvd/daemon/upload_intake.h"
#include "qvd/tokens/tokens.h"
#include "core/api/server.h"

namespace qv::daemon {

base::Err ApiBackend::NotBuilt() { return api::ErrNotFound; }

bool ApiBackend::Admin(const Ctx& ctx) { return daemon::Admin(ctx, d_.cfg().api_user_uid); }
std::string ApiBackend::JobProject(const std::string& job_id) { return d_.JobProject(job_id); }
bool ApiBackend::ReachApp(const Ctx& ctx, const std::string& app_id) {
  return daemon::ReachApp(ctx, d_.apps(), app_id, d_.owners());
}

api::R<api::Json> ApiBackend::Status(const Ctx&) { return d_.HostStatus(); }

api::R<std::vector<api::Project>> ApiBackend::Projects(const Ctx&) { return d_.ProjectViews(); }

api::R<api::Project> ApiBackend::GetProject(const Ctx&, const std::string& id) { return d_.ProjectView(id); }

api::R<std::string> ApiBackend::ProjectPassword(const Ctx&, const std::string& id) { return d_.ProjectPassword(id); }

api::R<api::Project> ApiBackend::AddProject(const Ctx& ctx, const Json& req) {
  api::AddRequest in;
  if (!base::json::Decoder::Decode(req, in, base::json::Mode::kLenient)) return api::ErrBadRequest;
  return d_.AddProject(ctx, in);
}

api::R<std::optional<api::AppGitToken>> ApiBackend::GetAppGitToken(const Ctx&, const std::string& id) {
  return d_.GetAppGitToken(id);
}

api::St ApiBackend::SetAppGitToken(const Ctx&, const std::string& id, const std::string& host,
                                   const std::string& token) {
  return d_.SetAppGitToken(id, host, token);
}

api::St ApiBackend::DeleteAppGitToken(const Ctx&, const std::string& id) { return d_.DeleteAppGitToken(id); }

api::R<api::Project> ApiBackend::SetUpdates(const Ctx&, const std::string& id, bool on) {
  return d_.SetUpdates(id, on);
}
api::R<api::Json> ApiBackend::Publish(const Ctx& ctx, const std::string& id) { return d_.Publish(ctx, id); }
api::R<api::Json> ApiBackend::Undo(const Ctx& ctx, const std::string& id) { return d_.Undo(ctx, id); }
api::R<api::Json> ApiBackend::Preview(const Ctx& ctx, const std::string& id) { return d_.Preview(ctx, id); }
api::R<std::vector<api::Json>> ApiBackend::Releases(const Ctx&, const std::string& id) { return d_.Releases(id); }
api::R<std::vector<api::Json>> ApiBackend::Logs(const Ctx&, const std::string& id, int64_t n, const std::string& job) {
  return d_.Logs(id, n, job);
}
api::R<api::Json> ApiBackend::SelftestLog(const Ctx&, int64_t n) { return d_.SelftestLog(n); }

api::St ApiBackend::AcceptNotice(const Ctx&, int64_t version, const std::string& via) {
  return d_.host().AcceptNotice(version, via);
}
api::R<api::Json> ApiBackend::Notice(const Ctx&) { return d_.host().Notice(); }
api::R<api::Project> ApiBackend::SetVisibility(const Ctx&, const std::string& id, const std::string& visibility) {
  return d_.SetVisibility(id, visibility);
}

api::R<api::Project> ApiBackend::SetOnline(const Ctx& ctx, const std::string& id, bool online) {
  return d_.SetOnline(ctx, id, online);
}
api::R<std::string> ApiBackend::DeleteProject(const Ctx& ctx, const std::string& id) { return d_.DeleteProject(ctx, id); }

ApiServerPart::ApiServerPart() = default;
ApiServerPart::~ApiServerPart() = default;

base::Status ApiServerPart::Start(Daemon& d, const api::Config& cfg) {
  backend_ = std::make_unique<ApiBackend>(d);
  api::Config c = cfg;
  c.families.Offer(backend_.get());
  c.now = [&d] { return d.Now(); };
  c.log = d.log();
  c.events = &d.events();
  c.upload = [&d](const api::Ctx& ctx, const api::Cred& cred, int64_t size,
                  api::BodyReader& body) -> api::R<api::Upload> {
    // The store reads a byte stream; the API hands its body reader.
    struct Adapter : base::Reader {
      explicit Adapter(api::BodyReader& b) : b(b) {}
      base::Result<size_t> Read(char* buf, size_t n) override { return b.Read(buf, n); }
      api::BodyReader& b;
    } in(body);
    return d.Upload(ctx, cred, size, in);
  };
  c.upload_remove = [&d](const api::Ctx& ctx, const api::Cred& cred, const std::string& id) {
    return d.uploads().Remove(ctx, cred, id);
  };
  if (auto* stored = TokensOf(d)) c.tokens = stored->store();
  QV_ASSIGN(server_, api::Server::Start(std::move(c)));
  return base::Ok();
}

base::Status ApiServerPart::Close(Daemon&) {
  if (!server_) return base::Ok();
  base::Status st = server_->Close();
  server_.reset();
  return st;
}

}  // namespace qv::daemon
