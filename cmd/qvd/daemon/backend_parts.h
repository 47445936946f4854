// What the sandbox's service starts are given of the Backend's on-demand
// parts and told as services come and go, and the doors' word that an app's
// address may have changed (backend_parts_wiring.cpp).
#pragma once

#include <string>

#include "cmd/qvd/daemon/hosted/services/service_seams.h"

namespace qv::daemon {

class Daemon;

// The daemon's Backend parts as the app's services reach them: sign-in's
// settings, the storage, live-updates, functions and Studio starts and the
// parts' views, and the notices of the services' starts and stops to the
// parts that keep something of them. Each part is looked up on the daemon
// when used; it must outlive the services it is given to.
class DaemonServiceParts final : public BackendParts, public ServiceNotices {
 public:
  explicit DaemonServiceParts(Daemon& d) : d_(d) {}

  base::Result<std::pair<runtime::AuthRun, std::string>> AuthRun(const std::string& app, int index) override;
  base::Result<std::string> StorageDir(const std::string& app, int index) override;
  base::Result<runtime::StorageRun> StorageRun(const std::string& app, const std::string& jwt) override;
  base::Result<runtime::RealtimeRun> RealtimeRun(const base::Context& ctx, const std::string& app) override;
  base::Result<runtime::FunctionsRun> FunctionsRun(const std::string& app, const std::string& dir) override;
  base::Result<runtime::StudioRun> StudioRun(const std::string& app) override;
  void AddViews(const Project& p, base::json::Value& view) override;

  void Tracked(const std::string& app, const std::string& service, bool started) override;
  void Untracked(const std::string& app, const std::string& service) override;
  void Stopped(const std::string& app, const std::string& service) override;
  void AuthStarted(const std::string& app, const std::string& site) override;
  void RefreshRoutes() override;

 private:
  Daemon& d_;
};

// The app's public address may have changed (a front door or its probe
// found it online, the LAN door changed): on a task of the daemon's, the
// address is recorded and copies that lack it start again (AddressKnown,
// not from a job).
void AddressSeen(Daemon& d, const std::string& app);

}  // namespace qv::daemon
