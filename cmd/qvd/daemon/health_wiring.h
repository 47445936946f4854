// The health sampler and the alert watch as the daemon builds and runs them.
#pragma once

#include <memory>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json_value.h"
#include "base/result.h"
#include "cmd/qvd/daemon/health/alert_seams.h"
#include "cmd/qvd/daemon/health/alerts.h"
#include "cmd/qvd/daemon/health/health.h"
#include "core/api/records.h"

namespace qv::daemon {

class Daemon;

// This computer's name: the host name before its first ".", only letters,
// digits, "-" and "_", at most 40 of them; "machine" when none is left.
std::string MachineName();
// The capacity fields of this computer's card.
base::json::Value CapacityCard(Daemon& d);

std::unique_ptr<HealthService> MakeDaemonHealth(Daemon& d);
// The usage of an app's view: the front's requests of the last hour and,
// for an app with running copies, its newest measurement.
std::optional<api::Usage> UsageView(Daemon& d, const Project& p, const std::string& release);
// The daemon's health loop (Loops::health).
void HealthLoop(Daemon& d, const base::Context& ctx);

// What the alert watch asks of the daemon (alert_seams.h): the registry and
// the sandbox for the apps, the backups for the places, the front for the
// Tailscale key, the data root's disk, the release site, the e-mail
// settings for the mail, its budget and the kinds' switches, and the names
// a mail carries; each a test hook first where the daemon has one. Made
// before the watch and kept after it.
class DaemonAlertParts final : public AlertApps,
                               public AlertPlaces,
                               public AlertReadings,
                               public AlertReleases,
                               public AlertMailer,
                               public AlertSwitches,
                               public AlertNames {
 public:
  explicit DaemonAlertParts(Daemon& d) : d_(d) {}

  std::vector<std::string> Ids() override;
  base::Result<Project> Get(const std::string& id) override;
  std::optional<FoundAlert> StartAlert(const Project& p) override;
  bool LiveRuns(const std::string& app) override;

  base::Result<std::vector<PlaceState>> Places(const base::Context& ctx) override;
  std::set<std::string> PlaceIds() override;

  std::optional<KeyReading> KeyExpiry() override;
  base::Result<uint64_t> DiskUsed() override;

  std::pair<std::string, std::string> SignedRelease(const base::Context& ctx) override;
  bool Newer(const std::string& a, const std::string& b) override;

  MailOutcome Send(const base::Context& ctx, const std::string& key, const std::string& subject,
                   const std::string& text) override;
  std::pair<bool, base::Err> HoldHostMail() override;
  void UnholdHostMail() override;

  base::Status SetKindOn(const std::string& kind, bool on) override;

  std::string MachineName() override;
  std::string ApproveBase() override;

 private:
  Daemon& d_;
};

std::unique_ptr<AlertWatch> MakeDaemonAlerts(Daemon& d, DaemonAlertParts& parts);
// One alert mail through the e-mail settings (a test may put its own sender
// in their place).
MailOutcome SettingsMail(Daemon& d, const base::Context& ctx, const std::string& key, const std::string& subject,
                         const std::string& text);
// The alert watch, the disk check and the backup-place check (Loops::watch,
// disk and place).
void AlertWatchLoop(Daemon& d, const base::Context& ctx);
void DiskAlertLoop(Daemon& d, const base::Context& ctx);
void PlaceAlertLoop(Daemon& d, const base::Context& ctx);

}  // namespace qv::daemon
