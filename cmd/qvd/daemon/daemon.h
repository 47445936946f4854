// The Daemon: the root object of the host daemon. It owns every store,
// server, loop and per-door state; Start opens its parts in a fixed order and
// Close tears them down within an 8-second budget.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "cmd/qvd/daemon/config.h"
#include "cmd/qvd/daemon/parts.h"
#include "core/api/identity.h"
#include "core/errors/errors.h"

namespace qv::api {
class Events;
}
namespace qv::keys {
class Store;
}

namespace qv::daemon {

class KeepAwake;

// The shut-down budget.
inline constexpr std::chrono::seconds kStopBudget{8};

// The host record, <data_root>/host.json.
struct RiskNotice {
  int64_t version = 0;
  std::chrono::system_clock::time_point accepted_at{};
  std::string via;
};
struct DefaultResources {
  double cpus = 0;
  int64_t ram_mb = 0;
  int64_t disk_mb = 0;
  int64_t copies = 0;
  int64_t copies_max = 0;
};
struct HostState {
  std::string device_id;
  std::optional<RiskNotice> risk_notice;
  std::optional<DefaultResources> default_resources;
  bool pairing_off = false;
};
// host.json's text: two-space indentation, no newline at the end.
std::string EncodeHost(const HostState& h);
// The record in text; an error when it does not decode.
base::Result<HostState> DecodeHost(std::string_view text);

// Approvals when the system bus can't be reached: every check is refused
// with "polkit unavailable".
class DenyAuthority final : public api::Authority {
 public:
  base::Result<bool> CheckAuthorization(const base::Context& ctx, const api::Subject& subject,
                                        const std::string& action, bool interactive) override;
};

class Daemon {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Checks the configuration, builds the daemon and starts it. On error
  // nothing it started is left running. Parts left empty are this build's.
  static base::Result<std::unique_ptr<Daemon>> Start(Config cfg, Hooks hooks, Parts parts = {});

  // Closes the daemon if Close was not called.
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Stops everything, in order, within the budget. The error joins the API
  // server's and the node factory's; every step runs regardless.
  base::Status Close();

  // Runs task on a thread of its own, counted so that Close waits for it.
  // Every long-running loop is started this way and must return when the
  // context it is given ends.
  void Go(std::function<void(const base::Context&)> task);

  // The time left before the shut-down deadline less margin, never below
  // zero; before Close has begun the whole budget counts as left.
  std::chrono::nanoseconds StopLeft(std::chrono::nanoseconds margin) const;

  // The single way an unexpected failure reaches a user: a catalogued
  // error passes unchanged; anything else is logged with the action and
  // becomes QV-MACHINE-004 naming the action only.
  base::Err Internal(std::string_view action, const base::Err& err) const;

  // The catalogued error id with values filled and, when evidence is not
  // empty, evidence as its only log line. Every id passed is a constant of
  // this program; one missing from the catalogue is a fault of the program,
  // and the process stops at once.
  errors::Error CatalogErr(std::string_view id, const std::map<std::string, std::string>& values,
                           std::string_view evidence) const;

  // The writer of every daemon state file: a reader sees the old file or
  // the new one, whole, with exactly mode.
  static base::Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

  // The host record, and a change to it written to host.json under the
  // main lock. The record in memory changes only when the write succeeded.
  HostState Host() const;
  base::Status UpdateHost(const std::function<void(HostState&)>& change);

  // The identity's TLS certificate for the host record's device id, or
  // for "unregistered" while there is none.
  base::Result<TLSCert> DeviceCert();

  // The relay service's session from the host secrets ("" when none).
  std::string Session() const;

  // Points an app at a fixed upstream (empty removes it) and pushes the
  // routes: a seam for test harnesses; nothing in the daemon calls it.
  void SetUpstream(const std::string& app_id, const std::string& address);
  std::map<std::string, std::string> TestUpstreams() const;

  const Config& cfg() const { return cfg_; }
  const base::Logger& log() const { return log_; }
  std::chrono::system_clock::time_point Now() const { return now_(); }
  const base::Context& ctx() const { return ctx_; }
  api::Events& events() { return *events_; }
  keys::Store& keys() { return *keys_; }
  keys::Store& secrets() { return *secrets_; }
  api::Authority* authority() const { return authority_.get(); }
  const Parts& parts() const { return parts_; }
  // What the one-time token sweep reported at start.
  const std::vector<std::string>& Swept() const { return swept_; }
  // The main lock: guards the host record, the session and the test
  // upstreams here; held only while they are read or changed.
  std::mutex& mu() const { return mu_; }

 private:
  Daemon(Config cfg, Hooks hooks, Parts parts);
  base::Status Open();
  base::Status StartRest();
  void CloseParts();
  // The clean-up of a start that failed after the context was made.
  void Abort(bool api_started);
  base::Status SaveHostLocked(const HostState& h);

  Config cfg_;
  Hooks hooks_;
  base::Logger log_;
  Clock now_;
  Parts parts_;
  std::atomic<int64_t> stop_by_{0};  // ns since the epoch of now_; 0 until Close
  std::unique_ptr<keys::Store> keys_;
  std::unique_ptr<keys::Store> secrets_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<base::TaskGroup> tasks_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> test_up_;
  HostState host_;
  std::string session_;
  std::vector<std::string> swept_;  // the token sweep's lines
  std::unique_ptr<api::Events> events_;
  std::shared_ptr<api::Authority> authority_;
  std::unique_ptr<KeepAwake> awake_;
  bool started_ = false;
  bool closed_ = false;
};

// Start as the command line calls it.
base::Result<std::unique_ptr<Daemon>> Start(Config cfg, Hooks hooks);

}  // namespace qv::daemon
