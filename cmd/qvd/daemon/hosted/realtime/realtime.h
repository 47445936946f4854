// An app's live updates: the Backend's realtime service with its three
// secrets of its own (kept in the store of generated secrets, made at
// their first use), the schema it works in made in the app's database
// before each start, and the owner's switch. The tenant's secret (the
// app's JWT secret) reaches the container only through its seed file,
// which the service start writes and the container removes.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/json_value.h"
#include "base/result.h"
#include "cmd/qvd/daemon/hosted/ondemand/ondemand.h"
#include "core/api/route_families.h"
#include "qvd/runtime/services.h"

namespace qv::daemon {

class LiveUpdates {
 public:
  struct Uses {
    ServiceSeams svc;
    // The address of the app's running database container; none while
    // it isn't tracked as running.
    std::function<std::optional<std::string>(const std::string& app)> database_ip;
  };
  explicit LiveUpdates(Uses u) : u_(std::move(u)) {}

  // What each start of the container is given, its schema made first.
  base::Result<runtime::RealtimeRun> Run(const base::Context& ctx, const std::string& app);
  base::Status Schema(const base::Context& ctx, const std::string& app);

  base::json::Value View(const base::Context& ctx, const Project& p);
  api::R<api::Json> BackendRealtime(const api::Ctx& ctx, const std::string& app);
  api::R<api::Json> SetBackendRealtime(const api::Ctx& ctx, const std::string& app, bool on);

 private:
  Uses u_;
};

}  // namespace qv::daemon
