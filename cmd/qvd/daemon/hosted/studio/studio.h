// An app's Studio: the Backend's web console and its database helper, two
// service containers that start when the owner opens the Studio and stop
// by themselves once no Studio stream has been open for the idle time
// (30 minutes unless the daemon is told otherwise). Each WebSocket on the
// Studio route is one stream (at most 64 an app) carried like a database
// stream to the Studio's port; the last one to end arms the app's idle
// timer, and the next connect cancels it.
//
// Locks: a connect takes its slot before the app's lock, so an idle stop
// waiting for that lock finds the new stream counted. timers_mu_ guards
// only the timers and is never held while the streams are counted.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/fd.h"
#include "base/json_value.h"
#include "base/result.h"
#include "cmd/qvd/daemon/hosted/ondemand/ondemand.h"
#include "core/api/route_families.h"
#include "qvd/runtime/services.h"

namespace qv::daemon {

// Runs fire once after d unless the function it returns is called first.
using AfterFunc = std::function<std::function<void()>(std::chrono::nanoseconds d, std::function<void()> fire)>;

class AppStudio final : public api::StudioBackend {
 public:
  struct Uses {
    ServiceSeams svc;
    // The daemon's own context: the streams' parent, ended at shut-down.
    std::function<base::Context()> ctx;
    // The idle time; 0 or less: 30 minutes.
    std::chrono::nanoseconds idle{0};
    // The idle timers (a task of the daemon's, a test's clock).
    AfterFunc after;
    // Whether the app's Postgres runs (QV-DATABASE-015 when it doesn't).
    std::function<base::Status(const base::Context& ctx, const std::string& app)> database_up;
    // Whether the access token of that name is still stored.
    std::function<bool(const std::string& name)> token_live;
    // The address of the app's running Studio container; "" when none.
    std::function<std::string(const std::string& app)> studio_ip;
    std::function<std::string(const Project& p)> address;  // the view's
    std::function<std::vector<std::string>(const std::string& app, const std::string& service)> tail;
    // Moves live copies off the services' addresses (the app's lock held).
    std::function<base::Status(const base::Context& ctx, const std::string& app)> move_off;
    // Wakes the app's file storage, as a keyed request would.
    std::function<void(const std::string& app)> wake_storage;
    // Connects to the Studio (10 s at most); empty: a plain TCP connect.
    std::function<base::Result<base::Fd>(const base::Context&, const std::string& addr, int port)> dial = nullptr;
  };
  explicit AppStudio(Uses u) : u_(std::move(u)) {}
  ~AppStudio() override;
  AppStudio(const AppStudio&) = delete;
  AppStudio& operator=(const AppStudio&) = delete;

  api::R<api::Json> BackendStudio(const api::Ctx& ctx, const std::string& app) override;
  api::R<std::shared_ptr<api::DBStream>> StudioConnect(const api::Ctx& ctx, const std::string& app) override;

  // Both containers' settings, made at each start of either.
  base::Result<runtime::StudioRun> Run(const std::string& app);
  // The Backend view's part.
  base::json::Value View(const base::Context& ctx, const Project& p);
  // After the service stop took the Studio down: its streams end.
  void CloseApp(const std::string& app);
  // The idle stop itself, as the app's timer runs it.
  void StopIdle(const std::string& app);
  std::chrono::nanoseconds Idle() const;

 private:
  base::Result<std::string> Start(const base::Context& ctx, const std::string& app);
  void Hold(const std::string& app);
  void Left(const std::string& app);

  Uses u_;
  std::mutex timers_mu_;  // guards timers_
  std::map<std::string, std::function<void()>> timers_;  // app -> its pending stop's cancel
};

}  // namespace qv::daemon
