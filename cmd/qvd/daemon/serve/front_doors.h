// What going online needs of the front doors, apart from the doors
// themselves: the tailnet exposure runs that jobs of one app share, the
// tailnet door's state (open, a step that waits for the user, its error),
// whether an app has a way online besides that door, the Cloudflare door
// as the doors part reports it, and the doors themselves. The runs' table and the door's
// state are under one lock (fd_mu_) that is held only to read or change
// them and takes no other lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/done.h"
#include "base/log.h"
#include "base/result.h"
#include "cmd/qvd/daemon/model/record.h"
#include "core/api/records.h"

namespace qv::daemon {

class AppRegistry;
class DoorSet;
class KeyStores;

// "the project is taken offline" and "the app's Tailscale address is off".
const base::Err& ErrOffline();
const base::Err& ErrAddressOff();

// One put-online run of an app on its tailnet address, shared by every job
// that waits for it. err is written before done closes; the rest is the
// table's, under the front doors' lock.
struct ExposeRun {
  uint64_t id = 0;
  std::string app;
  base::Done done;
  base::Err err;
  base::Context ctx;
  base::CancelFunc cancel;
  int waiters = 0;
  bool background = false;
};

// A step of the tailnet door that waits for the user, and where to do it.
struct DoorAction {
  std::string step;
  std::string url;
  bool operator==(const DoorAction&) const = default;
};

class FrontDoors {
 public:
  // The tailnet door's own work of putting an app on its address: it ends
  // when the app answers there, fails, or its context ends.
  using PutOnline = std::function<base::Status(const base::Context& ctx, const std::string& app)>;

  struct Uses {
    base::Logger log;
    AppRegistry& apps;
    const KeyStores& keys;  // whether the host holds a Cloudflare token
    const DoorSet& doors;   // Cloudflare, the LAN door, readiness
    // Runs a task on the daemon's task group; it must end when its
    // context does.
    std::function<void(std::function<void(const base::Context&)>)> go;
  };
  explicit FrontDoors(Uses u) : u_(std::move(u)) {}
  ~FrontDoors();
  FrontDoors(const FrontDoors&) = delete;
  FrontDoors& operator=(const FrontDoors&) = delete;

  // The tailnet door opened with its work, or closed (empty work). Runs
  // started while it is closed end at once without error; closing cancels
  // the running ones.
  void SetTailnet(PutOnline work);
  // What the tailnet door reports: a step waiting for the user and its
  // error, each none when cleared.
  void SetTailnetState(std::optional<DoorAction> action, base::Err err);

  // Joins the app's running exposure (waited: as one more waiter, else by
  // keeping it in the background) or starts one. An app taken offline or
  // whose address is off gets a run that ended with ErrOffline or
  // ErrAddressOff; otherwise the app is marked as having been public.
  std::shared_ptr<ExposeRun> StartExpose(const std::string& app, bool waited);
  // One waiter fewer; the run goes on in the background.
  void KeepExpose(const std::shared_ptr<ExposeRun>& run);
  // Ends the app's running exposure, whoever waits for it.
  void CancelExpose(const std::string& app);
  // One waiter fewer; the last waiter of a run not kept in the background
  // cancels it.
  void LeaveExpose(const std::shared_ptr<ExposeRun>& run);
  // The tailnet door's step that waits for the user, or none.
  std::optional<DoorAction> PendingAction() const;
  // Whether the tailnet door waits for the user or has failed.
  bool TailnetTrouble() const;
  // Whether the tailnet door reports the app online there.
  bool TailnetOnline(const Project& p) const;
  // Switches the app's tailnet address on again.
  base::Status AddressOn(const std::string& app);

  // Whether the app has a way online besides the tailnet door's exposure:
  // that door is ready, or the app has a Cloudflare domain and Cloudflare
  // is connected or its token is stored.
  bool OtherFrontDoor(const Project& p) const;
  // The host holds a Cloudflare API token among its private secrets.
  bool CloudflareToken() const;
  // The app's first Cloudflare domain, none without one or while the
  // Cloudflare door isn't ready.
  std::optional<DomainConf> CFRouted(const std::string& app) const;
  void SetCF(const std::string& app, const std::string& domain, const std::string& state);
  void CFKick(const std::string& app);
  api::Domain DomainView(const Project& p, const DomainConf& d) const;
  // The zones an own domain may be put in.
  std::vector<std::string> FullZones() const;
  base::Status SaveDomain(const base::Context& ctx, const std::string& app, const std::string& name);
  // The doors themselves, each asked by its name.
  const DoorSet& doors() const { return u_.doors; }

 private:
  void Finish(const std::shared_ptr<ExposeRun>& run, base::Err err);

  Uses u_;
  mutable std::mutex fd_mu_;  // guards everything below
  std::map<std::string, std::shared_ptr<ExposeRun>> exposing_;
  PutOnline tailnet_;  // empty: the tailnet door is closed
  std::optional<DoorAction> action_;
  base::Err door_err_;
  uint64_t next_id_ = 0;
};

// The app's first own domain whose front door is Cloudflare.
std::optional<DomainConf> FirstCFDomain(const Project& p);

}  // namespace qv::daemon
