// Alerts: conditions of this computer its owner must hear about. Detection
// recomputes, from the present state alone, every condition that holds now
// (an app that keeps crashing, one that didn't start after a restart, a
// failed backup, a backup place out of reach, a full disk, a Tailscale
// sign-in due, a ready update); the alert watch gives them a memory in
// <data root>/alerts.json: each condition is one stored alert with its own
// id, mailed once when it begins and once more (the fixed note) when it
// ends, kept 30 days after it ended.
//
// The watch's lock is never held while detection runs or mail is sent;
// the disk state has a lock of its own, taken after the watch's when both
// are held.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json_value.h"
#include "base/log.h"
#include "base/result.h"
#include "cmd/qvd/daemon/health/alert_seams.h"
#include "cmd/qvd/daemon/run/crash.h"
#include "cmd/qvd/daemon/model/record.h"
#include "core/api/route_families.h"
#include "core/errors/errors.h"

namespace qv::daemon {

using AlertTime = std::chrono::system_clock::time_point;

// The seven kinds, in the API's order.
const std::vector<std::string>& AlertKindList();

// One detection pass: the alerts in order, every app's state ("offline",
// "running" or "down") and the backup places that exist.
struct Found {
  std::vector<FoundAlert> alerts;
  std::map<std::string, std::string> apps;
  std::set<std::string> places;
};

struct StoredAlert {
  std::string id, kind, app, match, title, body;
  AlertTime first_seen{}, sent{}, cleared{}, clear_sent{};
  std::string skipped, clear_skipped;
  AlertTime trying{};
  int64_t tries = 0;
  std::string failed;
  AlertTime next_try{};

  bool NewDue() const;
  bool ClearDue() const;
};

struct UpdateFound {
  std::string version;
  AlertTime checked{};
};

struct AlertFile {
  std::vector<StoredAlert> alerts;
  std::optional<UpdateFound> update;
};
// alerts.json's text (two-space indentation) and its lenient reading.
std::string EncodeAlertFile(const AlertFile& f);
base::Result<AlertFile> DecodeAlertFile(std::string_view text);

// ---- mail texts ---------------------------------------------------------------

// Control characters and line separators as blanks, runs of white space as
// one blank, trimmed.
std::string MailLine(std::string_view s);
// CR LF as LF; every other control character, U+2028 and U+2029 dropped.
std::string MailText(std::string_view s);
std::string DashboardLine(const std::string& approve_base);
std::string AlertMailFooter(const std::string& machine, const std::string& kind);
// The subject and text of a stored alert's mail (the fixed note when fixed).
std::pair<std::string, std::string> AlertMail(const StoredAlert& a, bool fixed, const std::string& machine_name,
                                              const std::string& approve_base);
std::string AlertMailKey(const std::string& id, bool fixed);
// Year-month-day hours:minutes in the daemon's local time zone.
std::string LocalMinute(AlertTime t);

// ---- detection helpers ---------------------------------------------------------

// The crash alert of an app record; none unless its crash is the app's
// own (QV-START-003) or one of its database services' (QV-DATABASE-006).
std::optional<FoundAlert> CrashAlert(const Project& p, const SuperviseConfig& cfg);
std::optional<FoundAlert> BackupAlert(const Project& p);
std::optional<FoundAlert> KeyAlert(const KeyReading& k, AlertTime now);
std::string KeyAlertTitle(const std::string& date);
std::string PlaceAlertTitle(const std::string& title);
std::string UpdateAlertTitle(const std::string& version);
// The used share of the file system at path, rounded up; 0 when it has no
// blocks.
base::Result<uint64_t> DiskUsedPct(const std::string& path);
// The retry delay after n failed tries.
std::chrono::seconds RetryDelay(int64_t n);
// The list without the ended alerts to drop: 30 days after their end, and
// the earliest ended beyond 500.
std::vector<StoredAlert> PruneAlerts(std::vector<StoredAlert> list, AlertTime now);

// ---- the e-mail settings file's switched-off kinds -----------------------------

// Every kind with true (mailed) or false (listed in email.json's
// "alerts_off").
std::map<std::string, bool> AlertKindsOn(const std::string& data_root);
base::Status SetAlertKindOn(const std::string& data_root, const std::string& kind, bool on);

class AlertWatch final : public api::AlertsBackend {
 public:
  // What the watch asks of the parts around it (alert_seams.h): each
  // pointer is to a part that outlives the watch.
  struct Uses {
    base::Logger log;
    std::function<AlertTime()> now;  // empty: the system clock
    std::string data_root;
    // The apps; null: none.
    AlertApps* apps = nullptr;
    SuperviseConfig supervise;  // filled
    // Extra alerts of every pass (a test seam); empty: none.
    std::function<std::vector<FoundAlert>()> feed;
    // The backup places; null: no place is checked, and "computer" is the
    // only place that exists.
    AlertPlaces* places = nullptr;
    // The Tailscale key and the disk; null: no Tailscale door, and the
    // disk's used percentage is DiskUsedPct of the data root.
    AlertReadings* readings = nullptr;
    // The release check; null: no release check, and no version is newer
    // than the running one.
    AlertReleases* releases = nullptr;
    std::string version;  // the running daemon's
    // The alert mail and its budget; null: e-mail is not set up (every
    // mail is skipped as such) and there is no budget.
    AlertMailer* mail = nullptr;
    // The kinds' switches; null: email.json is written here.
    AlertSwitches* switches = nullptr;
    // The names a mail carries; null: both "".
    AlertNames* names = nullptr;
    // What else is due at every tick of the watch (the update's token mail);
    // empty: nothing.
    std::function<void(const base::Context& ctx)> each_tick;
    std::chrono::nanoseconds alert_tick{0};  // 0: a minute
    std::chrono::nanoseconds disk_tick{0};   // 0: a minute
  };

  explicit AlertWatch(Uses u);

  // The loops, each until ctx ends.
  void WatchLoop(const base::Context& ctx);
  void DiskLoop(const base::Context& ctx);
  void PlaceLoop(const base::Context& ctx);

  void WatchTick(const base::Context& ctx);
  void CheckDisk();
  void SetDiskPct(uint64_t pct);
  void CheckPlaces(const base::Context& ctx);
  void ReadKeyExpiry();
  void CheckUpdateDue(const base::Context& ctx);

  Found FoundAlerts(const base::Context& ctx);
  // The app alerts and the disk alert as the API shows them.
  std::vector<FoundAlert> Alerts();

  api::R<std::vector<api::Json>> AlertList(const api::Ctx& ctx, bool all) override;
  api::St SendAlert(const api::Ctx& ctx, const std::string& level, const std::string& line) override;
  api::St SetAlertKind(const api::Ctx& ctx, const std::string& kind, bool on) override;
  api::St TestAlert(const api::Ctx& ctx) override;

  // A copy of the stored alerts (tests and views).
  AlertFile Stored();
  std::string Path() const { return u_.data_root + "/alerts.json"; }

 private:
  bool MergeLocked(const Found& f, AlertTime now);
  // Whether a stored alert not found still holds, and its skip reason.
  std::pair<bool, std::string> EndOf(const StoredAlert& a, const Found& f) const;
  std::string NewAlertID(const std::string& kind, const std::string& app, AlertTime now) const;
  void LoadLocked();
  base::Status SaveLocked(AlertTime now);
  void Send(const base::Context& ctx, const std::string& id, bool fixed);
  std::optional<FoundAlert> UpdateAlertLocked() const;
  std::vector<FoundAlert> PlaceAlertsLocked(const Found& f, AlertTime now) const;
  void UnholdHostAlert(AlertTime t);

  struct PlaceSeen {
    std::string title;
    AlertTime fail_since{};
    std::optional<errors::Error> err;
  };

  Uses u_;

  std::mutex disk_mu_;  // the disk state
  bool disk_on_ = false;
  uint64_t disk_pct_ = 0;
  bool disk_read_ = false;

  std::mutex mu_;  // the watch's lock
  bool loaded_ = false;
  AlertFile file_;
  KeyReading key_;
  bool key_read_ = false;
  bool no_door_ = false;
  std::optional<std::map<std::string, PlaceSeen>> places_;
  bool started_ = false;
  AlertTime next_upd_{};
  std::string upd_log_;
  std::deque<AlertTime> host_sent_;
};

}  // namespace qv::daemon
