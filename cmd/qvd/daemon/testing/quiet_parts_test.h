// Parts that do nothing, for a test that gives the daemon parts of its own
// and overrides only the steps it watches: every other step succeeds, and
// whatever the part would hand out is absent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/err.h"
#include "cmd/qvd/daemon/parts.h"
#include "core/api/server.h"

namespace qv::daemon::fixture {

// A computer without a machine identity: whatever needs one fails.
struct QuietMachine : MachinePart {
  base::Status OpenIdentity(const std::string&) override { return base::Ok(); }
  base::Result<std::string> HostID() override { return NoIdentity(); }
  base::Result<TLSCert> Certificate(const std::string&) override { return NoIdentity(); }
  base::Result<std::pair<std::string, std::string>> PublicKeys() override { return NoIdentity(); }
  void OpenMachines(const std::string&) override {}
  static base::Err NoIdentity() { return base::New("test: no machine identity"); }
};

struct QuietRegistry : RegistryPart {
  base::Status LoadProjects() override { return base::Ok(); }
  base::Status MarkWasPublic() override { return base::Ok(); }
  void EnsurePreviews() override {}
  int64_t ReleaseLimit(const std::string&) override { return 0; }
  void PushRoutes() override {}
  void ClosePreviews() override {}
};

struct QuietSandbox : SandboxPart {
  void Start() override {}
  void Stop() override {}
  base::Err PublishRefusal(const Config&) override { return api::ErrNotFound; }
  AppStarts* Starts() override { return nullptr; }
  void UserTook(const std::string&) override {}
  AppWorkers* Workers() override { return nullptr; }
  ReleaseCommand* ReleaseCommands() override { return nullptr; }
  JobScheduler* Jobs() override { return nullptr; }
  AppImages* Images() override { return nullptr; }
  AppServices* Services() override { return nullptr; }
};

struct QuietFiles : FilesPart {
  base::Status RecordOwners() override { return base::Ok(); }
  base::Status StartStatic(const std::string&) override { return base::Ok(); }
  void CloseStatic() override {}
  void HostNet() override {}
  base::Status OpenUploads(const std::string&, const std::string&) override { return base::Ok(); }
};

struct QuietFront : FrontPart {
  base::Status OpenCertificates() override { return base::Ok(); }
  base::Status OpenVisits() override { return base::Ok(); }
  base::Status Make(const std::string&) override { return base::Ok(); }
  void LoadCertificates() override {}
  bool HasCertificate(const std::string&) override { return false; }
  void Close() override {}
  void CloseVisits() override {}
};

// Doors that open none: every app is offline, and the shield is the
// daemon's own.
struct QuietDoors : DoorsPart {};

struct QuietGateway : GatewayPart {
  base::Status Start() override { return base::Ok(); }
  void Close() override {}
};

struct QuietDashboard : DashboardPart {
  base::Status StartLocal() override { return base::Ok(); }
  base::Status StartRemote() override { return base::Ok(); }
  void Close() override {}
};

struct QuietAPI : APIPart {
  base::Status Start(const api::Config&) override { return base::Ok(); }
  base::Status Close() override { return base::Ok(); }
};

}  // namespace qv::daemon::fixture
