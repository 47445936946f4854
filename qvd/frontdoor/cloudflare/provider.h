// The Cloudflare provider: apps' own domain names on one named tunnel that
// belongs to this computer. It lives in the daemon and drives the connector
// and the apps' loopback ports through Run, which always live in the front.
// Its state file remembers the account, the tunnel, which apps are on it on
// which ports, and the ledger of DNS records this computer made or took
// over: ownership is decided by that ledger, never by what Cloudflare shows.
//
// Locks: ingress_mu_ (one whole ingress push) is taken before mu_; mu_ is
// never held during a Cloudflare call, but is held across Run's Hold, Serve
// and Release, so a Run must not call back into the provider.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/dns/dns.h"
#include "base/context.h"
#include "base/done.h"
#include "base/err.h"
#include "base/result.h"
#include "core/errors/errors.h"
#include "qvd/frontdoor/cloudflare/client.h"
#include "qvd/frontdoor/frontdoor.h"

namespace qv::cloudflare {

// What the provider needs of the front's connector part.
class Run {
 public:
  virtual ~Run() = default;
  // The connector reports its outbound tunnel port blocked.
  virtual bool Blocked() = 0;
  // A loopback port held for the app (its hold's when it has one; 0: any).
  virtual base::Result<int> Hold(const std::string& project, int port) = 0;
  virtual void Release(const std::string& project) = 0;
  // While on, connections to the app's port reach the proxy; a new hold is
  // off.
  virtual void Serve(const std::string& project, bool on) = 0;
  // Gets the connector program ready, before anything is made in the
  // owner's account for it to serve.
  virtual base::Status Prepare(const base::Context& ctx) = 0;
  // Runs the tunnel with this token (restarted when it runs).
  virtual base::Status Start(const base::Context& ctx, const std::string& token) = 0;
  // Stops the connector and gives every held port up.
  virtual void Stop() = 0;
};

using Probe = std::function<base::Status(const base::Context&, const std::string& address)>;

struct Config {
  std::string dir{};
  Client client{};
  // Required here: the daemon gives its forwarder to the front.
  std::shared_ptr<Run> run{};
  // Replaces the reachability probe as a whole.
  Probe probe{};
  std::string host_id{};
  std::function<void(const std::string&)> logf{};
  // The period of the background re-push of the ingress; zero: 30 s.
  std::chrono::milliseconds retry_every{0};
  // Cloudflare's tunnel target domain; empty: kTunnelDomain.
  std::string tunnel_domain{};
  // How the reachability wait pauses between probes: false when the
  // context ended first. Tests replace it to see the pauses.
  std::function<bool(const base::Context&, std::chrono::milliseconds)> pause{};
  // The whole reachability wait's limit; zero: 15 minutes.
  std::chrono::milliseconds wait_limit{0};
};

struct ZoneInfo {
  std::string name;
  bool active = false;
  std::vector<std::string> name_servers;
  std::string registrar;
};

// The records that stand in the way of a name's record (QV-DOMAIN-003).
class Clash : public base::ErrorBase {
 public:
  Clash(errors::Error err, std::vector<Record> records) : err(std::move(err)), records(std::move(records)) {}
  std::string Message() const override { return err.Message(); }
  std::vector<base::Err> Unwrap() const override;

  errors::Error err;
  std::vector<Record> records;
};

// The one name that failed an exposure.
class NameError : public base::ErrorBase {
 public:
  NameError(std::string name, base::Err err) : name(std::move(name)), err(std::move(err)) {}
  std::string Message() const override { return err.Message(); }
  std::vector<base::Err> Unwrap() const override { return {err}; }

  std::string name;
  base::Err err;
};

// A listing of names to move from another computer's dead tunnel.
struct Move {
  std::string id;
  std::vector<std::string> names;
};

// Compared by identity.
extern const base::Err ErrTunnelLive;
extern const base::Err ErrNoMove;

// "quorvane-" and the first six characters of the host id.
std::string TunnelNameFor(const std::string& host_id);
// Deletes <dir>/state.json; a missing file is no error.
base::Status Forget(const std::string& dir);
// The registered domain under which the name lies; QV-DOMAIN-008 when it
// isn't a domain name.
base::Result<std::string> ZoneName(const std::string& host);
// A context under which Zone never adds a zone.
base::Context WithoutNewZone(const base::Context& ctx);
// QV-FRONTDOOR-006 for a zone that is not active yet.
base::Err NotActive(const std::string& host, const ZoneInfo& z);
// What the user sees of any failure: a catalogued error as it is, else
// QV-FRONTDOOR-005.
base::Err Refused(const base::Err& err);
// One HTTPS probe of the address: any answer but Cloudflare's 520 to 530.
// With a resolver its host is looked up there (the zone's own name
// servers), else through the system.
base::Status ProbeAt(const base::Context& ctx, const std::string& address,
                     const std::shared_ptr<dns::NSResolver>& resolver = nullptr);
// 1 to 64 of ASCII letters, digits, "-", "." and "_".
bool TunnelRefOK(const std::string& ref);

class Provider {
 public:
  static base::Result<std::unique_ptr<Provider>> New(Config cfg);
  ~Provider();
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  std::string Name() const { return "cloudflare"; }
  std::string TunnelName() const { return TunnelNameFor(cfg_.host_id); }
  base::Done Done() const { return done_; }

  // Account, tunnel, held ports, ingress, connector; then ready.
  base::Status Start(const base::Context& ctx);
  bool Ready();
  std::string AccountID();
  base::Result<bool> HasZone(const base::Context& ctx, const std::string& host);
  // The name's zone, added to the account when missing and allowed.
  base::Result<ZoneInfo> Zone(const base::Context& ctx, const std::string& host);
  base::Result<std::vector<std::string>> AccountZones(const base::Context& ctx);
  // Always no error.
  base::Status Close();

  // "https://" and the first name once it answers from the internet.
  base::Result<std::string> Expose(const base::Context& ctx, const std::string& project,
                                   const std::vector<std::string>& names);
  bool Approve(const std::string& name);
  bool Taken(const std::string& project, const std::string& name);
  bool Routed(const std::string& project, const std::string& name);
  base::Err RecheckError(const std::string& project, const std::string& name);
  frontdoor::Status Status(const std::string& project);
  std::vector<std::string> Hostnames(const std::string& project);
  base::Status Unexpose(const base::Context& ctx, const std::string& project);
  base::Status Remove(const base::Context& ctx, const std::string& project);
  base::Status RemoveName(const base::Context& ctx, const std::string& project, const std::string& name);
  bool Owns(const std::string& project, const std::string& name);

  // Moving names from another computer's dead tunnel.
  base::Result<std::optional<Tunnel>> FindTunnel(const base::Context& ctx, const std::vector<std::string>& refs);
  base::Result<Move> ListMove(const base::Context& ctx, const Tunnel& t, const std::string& label,
                              const std::vector<std::string>& names);
  struct Applied {
    std::vector<std::string> moved;
    std::string label;
    base::Err err;
  };
  Applied ApplyMove(const base::Context& ctx, const std::string& id, const std::vector<std::string>& names);

  // The reachability wait of a new name.
  // The name servers are its zone's; none: the system's resolver.
  base::Status WaitOnline(const base::Context& ctx, const std::string& address,
                          const std::vector<std::string>& name_servers = {});

 private:
  explicit Provider(Config cfg);

  struct ProjectEntry {
    std::vector<std::string> hostnames;
    int port = 0;
    bool off = false;
    bool gone = false;
  };
  struct RecordEntry {
    std::string zone_id, record_id, project;
    bool operator==(const RecordEntry&) const = default;
  };
  struct Persisted {
    std::string account_id, tunnel_id;
    std::map<std::string, ProjectEntry> projects;
    std::map<std::string, RecordEntry> records;
    bool dirty = false;
  };
  struct Held {
    int port = 0;
    bool live = false;
  };
  struct AppStatus {
    bool online = false;
    std::string addr;
    std::shared_ptr<const errors::Error> err;
  };
  struct Approval {
    std::set<std::string> recs;
    uint64_t gen = 0;
  };
  struct MoveEntry {
    std::string tunnel, label;
    std::map<std::string, std::vector<std::string>> recs;
    uint64_t seq = 0;
  };

  base::Status LoadLocked();
  base::Status SaveLocked();
  void Log(const std::string& line);
  base::Result<Tunnel> FindAccountAndTunnel(const base::Context& ctx, std::string* account);
  bool HoldAllLocked();
  base::Result<std::optional<cloudflare::Zone>> LookupZone(const base::Context& ctx, const std::string& host);
  std::string TargetLocked() const;
  std::optional<std::string> OwnerLocked(const std::string& name, const std::string& project);
  bool RoutedLocked(const std::string& project, const std::string& name);
  void SetRecheck(const std::string& project, const std::string& name, base::Err err);
  base::Status EnsureRecord(const base::Context& ctx, const std::string& project, const std::string& name);
  base::Status Ledger(const std::string& name, const RecordEntry& e);
  base::Status Listen(const base::Context& ctx, const std::string& project, const std::vector<std::string>& names);
  base::Status PutIngressNow(const base::Context& ctx);
  void RetryLater();
  void MarkOff(const std::string& project, bool gone);
  void Settle(const base::Context& ctx);
  base::Status DeleteOwned(const base::Context& ctx, const std::string& name, const RecordEntry& e);
  base::Result<std::vector<std::string>> Pointing(const base::Context& ctx, const std::string& name,
                                                  const std::string& tunnel);
  std::string DeadTunnelOf(const base::Context& ctx, const std::vector<Record>& recs);
  std::optional<std::string> TunnelOf(const Record& r) const;

  Config cfg_;
  base::Done done_;
  std::mutex ingress_mu_;
  std::mutex mu_;
  Persisted st_;
  bool ready_ = false;
  std::map<std::string, Held> holds_;
  std::map<std::string, AppStatus> status_;
  std::map<std::string, std::vector<std::string>> clashed_;
  std::map<std::string, base::Err> rechecks_;
  std::map<std::string, Approval> approved_;
  uint64_t gen_ = 0;
  std::map<std::string, MoveEntry> moves_;
  std::map<std::string, std::chrono::steady_clock::time_point> checked_;
  bool retrying_ = false;
  bool closed_ = false;
  std::thread retry_thread_;
};

}  // namespace qv::cloudflare
