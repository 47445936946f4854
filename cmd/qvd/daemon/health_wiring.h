// The health sampler and the alert watch as the daemon builds and runs them.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/json_value.h"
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

std::unique_ptr<AlertWatch> MakeDaemonAlerts(Daemon& d);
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
