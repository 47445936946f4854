// An app's own server-side functions: the folders under supabase/functions
// of its live release, each with an index.ts, run by the Backend's
// functions service. Each start of that service empties its folder and
// fills it anew from the release live at that moment (the main router
// beside a copy of the functions), and records which release that was and
// which functions the release's config.toml opens to callers without a
// key, so the gateway asks one map instead of a file. A new live release
// and new keys start the running service again.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json_value.h"
#include "base/result.h"
#include "cmd/qvd/daemon/hosted/ondemand/ondemand.h"
#include "core/api/route_families.h"
#include "qvd/runtime/services.h"

namespace qv::daemon {

// The functions of a release's supabase folder, sorted by bytes.
std::vector<std::string> FunctionsFound(const std::string& source);
// Which functions the folder's config.toml opens ("verify_jwt = false").
std::map<std::string, bool> FunctionsOpen(const std::string& source);

class AppFunctions {
 public:
  struct Uses {
    ServiceSeams svc;
    // The live release's id and folder; "" when there is none.
    std::function<std::string(const std::string& app)> release_id;
    std::function<std::string(const std::string& app)> release_dir;
    // The app's own keys, then the Backend's variables, as its copies get them.
    std::function<base::Result<std::vector<std::string>>(const std::string& app)> app_env;
    std::function<base::Result<std::vector<std::string>>(const std::string& app)> backend_env;
    // The addresses the app's live copies and running workers hold.
    std::function<std::vector<std::string>(const std::string& app)> held;
    // Starts the live release's copies again (the app's lock held).
    std::function<base::Status(const base::Context& ctx, const std::string& app, const std::string& why)>
        restart_live_locked;
  };
  explicit AppFunctions(Uses u) : u_(std::move(u)) {}
  AppFunctions(const AppFunctions&) = delete;
  AppFunctions& operator=(const AppFunctions&) = delete;

  // For each start of the service: its folder filled, then its settings.
  base::Status Prepare(const std::string& app, const std::string& dir);
  base::Result<runtime::FunctionsRun> Run(const std::string& app);
  // The gateway's question; false for what was never prepared.
  bool Open(const std::string& app, const std::string& name);
  // After the live release changed (the app's lock held by the caller).
  void Follow(const base::Context& ctx, const std::string& app);
  // After the app's keys changed; takes the app's lock.
  void Keys(const base::Context& ctx, const std::string& app);
  // Starts the live copies again on other addresses when one holds an
  // address of the services' range (the app's lock held).
  base::Status MoveOffServiceRange(const base::Context& ctx, const std::string& app);

  base::json::Value View(const base::Context& ctx, const Project& p);
  api::R<api::Json> BackendFunctions(const api::Ctx& ctx, const std::string& app);
  api::R<api::Json> SetBackendFunctions(const api::Ctx& ctx, const std::string& app, bool on);

 private:
  struct State {
    std::string release;
    std::map<std::string, bool> open;
  };
  std::string Source(const std::string& app) const;
  void Restart(const base::Context& ctx, const std::string& app, std::string_view why);

  Uses u_;
  std::mutex mu_;  // guards state_
  std::map<std::string, State> state_;
};

}  // namespace qv::daemon
