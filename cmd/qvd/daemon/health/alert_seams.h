// What the alert watch asks of the parts around it, one small interface per
// part that knows the answer: the apps as the alerts read them, the backup
// places, the release check, the mail with its budget, the kinds' switches,
// the names a mail carries and the host's readings. The watch holds a
// pointer to each; what a null pointer means is said where the watch's
// Uses holds it (alerts.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "cmd/qvd/daemon/model/record.h"
#include "core/errors/errors.h"

namespace qv::daemon {

using AlertTime = std::chrono::system_clock::time_point;

// A condition found by one detection pass.
struct FoundAlert {
  std::string kind, project, title, body, match;
};

// A Tailscale key reading.
struct KeyReading {
  bool known = false;
  bool on = false;
  std::optional<AlertTime> expires;
};

// One backup place as a listing shows it.
struct PlaceState {
  std::string id, label;
  bool ok = true;
  std::optional<errors::Error> error;
};

// What sending one mail gave: e-mail not set up, a detail for the log,
// and a catalogued failure.
struct MailOutcome {
  bool not_set_up = false;
  std::string detail;
  base::Err err;
};

// The apps as the alerts read them: the registry's records and what the
// sandbox knows of their starts and copies.
class AlertApps {
 public:
  virtual ~AlertApps() = default;
  virtual std::vector<std::string> Ids() = 0;
  virtual base::Result<Project> Get(const std::string& id) = 0;
  // The start alert of an app; none when it started (or has no start to
  // tell of).
  virtual std::optional<FoundAlert> StartAlert(const Project& p) = 0;
  // Whether the app has a live copy now.
  virtual bool LiveRuns(const std::string& app) = 0;
};

// The backup places.
class AlertPlaces {
 public:
  virtual ~AlertPlaces() = default;
  // The places with their state, as a listing checks them.
  virtual base::Result<std::vector<PlaceState>> Places(const base::Context& ctx) = 0;
  // The ids of the places that exist (no check).
  virtual std::set<std::string> PlaceIds() = 0;
};

// The release check.
class AlertReleases {
 public:
  virtual ~AlertReleases() = default;
  // The version a release site offers signed, or the reason there is none
  // (exactly one is set).
  virtual std::pair<std::string, std::string> SignedRelease(const base::Context& ctx) = 0;
  // Whether version a comes after b.
  virtual bool Newer(const std::string& a, const std::string& b) = 0;
};

// The alert mail and the day's budget a script's alert takes a place of.
class AlertMailer {
 public:
  virtual ~AlertMailer() = default;
  // Sends one alert mail; key makes a second send of the same mail one.
  virtual MailOutcome Send(const base::Context& ctx, const std::string& key, const std::string& subject,
                           const std::string& text) = 0;
  // A place of the day's budget of app mail and script alerts: whether one
  // was free and the failure to count it.
  virtual std::pair<bool, base::Err> HoldHostMail() = 0;
  // Gives back a place held for a mail that wasn't sent.
  virtual void UnholdHostMail() = 0;
};

// The kinds' switches, where the e-mail settings keep them.
class AlertSwitches {
 public:
  virtual ~AlertSwitches() = default;
  virtual base::Status SetKindOn(const std::string& kind, bool on) = 0;
};

// The names a mail carries: this computer's and the dashboard's address.
class AlertNames {
 public:
  virtual ~AlertNames() = default;
  virtual std::string MachineName() = 0;
  // The dashboard's base address; "" when it has none.
  virtual std::string ApproveBase() = 0;
};

// What the host reads out: the Tailscale key and the disk.
class AlertReadings {
 public:
  virtual ~AlertReadings() = default;
  // The key's reading, or none when there is no Tailscale door.
  virtual std::optional<KeyReading> KeyExpiry() = 0;
  // The disk's used percentage.
  virtual base::Result<uint64_t> DiskUsed() = 0;
};

}  // namespace qv::daemon
