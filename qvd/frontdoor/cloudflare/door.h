// The daemon's Cloudflare door: opened with the owner's API token (kept
// only in the key store), opened again at every start with back-off, closed
// and disconnected; and one worker per app that puts the app's own domains
// on the tunnel and records each name's route state until every name is
// live or waits for the owner. What the door needs of the daemon (the key
// store, the app records, the event stream) comes through DoorHost, so the
// door itself runs, and is tested, without a whole daemon.
//
// Locks: conn_mu_ serialises connect, one start-up attempt and disconnect;
// mu_ guards the door's fields and is never held while a worker is waited
// for, the provider is closed, or Cloudflare is called.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/done.h"
#include "qvd/frontdoor/cloudflare/provider.h"

namespace qv::cloudflare {

inline constexpr const char* kTokenSecret = "CF_API_TOKEN";

extern const base::Err ErrCFStarting;

// A name of an app and its stored route state.
struct Target {
  std::string name, state;
};

// The last known Cloudflare details of a name.
struct Info {
  std::string addr;
  std::vector<std::string> ns;
  std::string registrar;
  std::shared_ptr<const errors::Error> err;
};

class DoorHost {
 public:
  virtual ~DoorHost() = default;
  // The host's private secret; none when it isn't stored; an error when the
  // secrets can't be read.
  virtual base::Result<std::optional<std::string>> Secret(const std::string& name) = 0;
  virtual base::Status SetSecret(const std::string& name, const std::string& value) = 0;
  virtual base::Status DeleteSecret(const std::string& name) = 0;
  // The app's domains whose front door is "cloudflare", in the record's
  // order; none when the app is gone, taken offline or has no release.
  virtual std::vector<Target> Targets(const std::string& app) = 0;
  // The app's Cloudflare domains whatever the app's own state: what is
  // stopped, or still left after a removal, also while it is offline.
  virtual std::vector<Target> Names(const std::string& app) { return Targets(app); }
  // The app's Cloudflare domain of this name was saved with no_new_zone.
  virtual bool NoNewZone(const std::string& app, const std::string& name) = 0;
  // Stores the route state of the app's Cloudflare domain of this name.
  virtual void SetRouteState(const std::string& app, const std::string& name, const std::string& state) = 0;
  // The app's state as its view shows it.
  virtual std::string AppState(const std::string& app) = 0;
  // Every app with at least one Cloudflare domain.
  virtual std::vector<std::string> CloudflareApps() = 0;
  // Every "waiting" domain gets the front door "cloudflare", "connecting".
  virtual void MoveWaiting() = 0;
  // Every Cloudflare domain loses its front door and is "waiting".
  virtual void DropToWaiting() = 0;
  virtual void Emit(const std::string& type, const nlohmann::ordered_json& fields) = 0;
  virtual void Log(const std::string& line) = 0;
  // Every Cloudflare domain of every app: name to {app id, app name}.
  virtual std::map<std::string, std::pair<std::string, std::string>> RoutedNames() = 0;
  // The host id of the paired machine of exactly this name, if any.
  virtual std::optional<std::string> PairedHostID(const std::string& name) = 0;
};

// A name to move and the app that has it here.
struct MoveName {
  std::string name, app;
};

struct DoorConfig {
  // The provider's state folder.
  std::string dir{};
  // The API's base (empty: Cloudflare's) and how it is reached.
  std::string api_base{};
  HTTPSettings http{};
  std::string host_id{};
  std::shared_ptr<Run> run{};
  Probe probe{};
  // Zero: 30 s (start-up attempts), 120 s and 60 s (a worker's retries).
  std::chrono::milliseconds poll{0};
  // The provider's ingress re-push; zero: its default.
  std::chrono::milliseconds retry_every{0};
  // Ends with the daemon.
  base::Context root{};
};

// The door's entry of the front-door list.
struct DoorView {
  std::string state;  // "signed-out", "ready" or "error"
  std::shared_ptr<const errors::Error> err;
};

class Door {
 public:
  Door(DoorConfig cfg, DoorHost& host);
  ~Door();
  Door(const Door&) = delete;
  Door& operator=(const Door&) = delete;

  // The start-up connection with a stored token, on a task of its own.
  void StartAtBoot();
  base::Result<DoorView> Connect(const base::Context& ctx, const std::string& token);
  void Close();
  base::Status Disconnect();
  // The provider while the door is ready.
  std::shared_ptr<Provider> Ready();
  DoorView View();

  void Kick(const std::string& app);
  void KickAll();
  void Stop(const base::Context& ctx, const std::string& app);
  void Remove(const base::Context& ctx, const std::string& app);
  // Records a name's route state with no details.
  void SetState(const std::string& app, const std::string& name, const std::string& state);
  // QV-DOMAIN-018 when nothing waits, QV-DOMAIN-014 when nothing clashed.
  base::Status Approve(const std::string& app, const std::string& name);
  std::optional<Info> InfoOf(const std::string& app, const std::string& name);

  // Moving names from another computer's dead tunnel: the listing (its id
  // and the names), then the approval of exactly those records.
  struct Listed {
    std::string tunnel, move;
    std::vector<MoveName> names;
  };
  base::Result<Listed> ListDomainMove(const base::Context& ctx, const std::string& ref);
  // ErrNoMove when nothing with that id is pending.
  base::Result<std::vector<MoveName>> ApplyDomainMove(const base::Context& ctx, const std::string& id);
  // Takes one name of an app off the tunnel and deletes its record;
  // ErrCFStarting while a stored token's door is still opening.
  base::Status RemoveName(const base::Context& ctx, const std::string& app, const std::string& name);
  // Waits until the app's worker, if any, has ended (tests; shut-down).
  void WaitWorker(const std::string& app);

  // What a user sees of a name's failure.
  static errors::Error CFError(const base::Err& err, const std::string& name);

 private:
  struct Worker {
    base::CancelFunc cancel;
    base::Done done;
    std::thread thread;
  };

  base::Result<std::unique_ptr<Provider>> Open(const std::string& token);
  std::pair<bool, bool> BootConnect(const std::string& token);
  void SetCF(const std::string& app, const std::string& name, const std::string& state, Info info);
  void RunWorker(const base::Context& ctx, const std::shared_ptr<Provider>& p, const std::string& app);
  void Reap();

  DoorConfig cfg_;
  DoorHost& host_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread boot_;
  std::mutex conn_mu_;
  std::mutex mu_;
  std::shared_ptr<Provider> cf_;
  std::string state_ = "signed-out";
  std::shared_ptr<const errors::Error> err_;
  std::map<std::string, std::shared_ptr<Worker>> work_;
  std::vector<std::shared_ptr<Worker>> ended_;
  std::map<std::string, Info> info_;  // by app, NUL and name
};

}  // namespace qv::cloudflare
