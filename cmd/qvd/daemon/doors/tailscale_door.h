// The daemon's half of the Tailscale door: when it is open, its one setup
// run at a time and the steps the user follows on the event stream, the
// door's state for the API, storing a Tailscale key and signing out, and
// the work of putting one app on its tailnet address with its time
// bounds. The provider itself runs in the front and is reached only
// through the front's Tailscale operations.
#pragma once

#include <chrono>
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
#include "cmd/qvd/daemon/serve/door_set.h"
#include "cmd/qvd/daemon/config/config.h"
#include "cmd/qvd/daemon/doors/front_door.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/serve/front_doors.h"
#include "core/api/route_families.h"
#include "qvd/front/front.h"

namespace qv::api {
class Events;
}

namespace qv::daemon {

class AppRegistry;
class AppViews;
class LiveReleases;
struct Serving;

// "the address did not answer in time" and "no public DNS answer for the
// address for 2m0s".
const base::Err& ErrAddressWait();
const base::Err& ErrDNSBlocked();

// A healing notice as the app's owner reads it in the app's log; subject
// names the address. Spans read "1 minute" or "N minutes", rounded.
std::string HealText(const front::Heal& h, const std::string& subject);
std::string AboutMinutes(std::chrono::nanoseconds span);

class TailscaleDoor final : public FrontDoor, public api::TailscaleAddressBackend {
 public:
  // The bounds of going online; tests shorten them.
  struct Bounds {
    std::chrono::nanoseconds attempt = std::chrono::minutes(15);
    std::chrono::nanoseconds overall = std::chrono::minutes(30);
    std::chrono::nanoseconds dns_blocked = std::chrono::minutes(2);
    std::chrono::nanoseconds watch = std::chrono::milliseconds(250);
    std::chrono::nanoseconds retry = std::chrono::milliseconds(500);
    std::chrono::nanoseconds setup = std::chrono::minutes(30);
  };

  struct Uses {
    base::Logger log;
    const Config& cfg;  // its data root, where the apps' logs are
    const Hooks& hooks;  // the node factories: without one no node runs
    // The daemon's own context: an opening ends with it.
    const base::Context& ctx;
    std::function<std::chrono::system_clock::time_point()> now;
    // Runs a task on the daemon's task group; it must end when its context
    // does.
    std::function<void(std::function<void(const base::Context&)>)> go;
    api::Events& events;
    AppRegistry& apps;
    LiveReleases& releases;
    Serving& serving;  // the front the provider runs in
    FrontDoors& front_doors;
    AppViews& views;
    // An app answered on its address: what waits for that learns it.
    std::function<void(const std::string& app)> address_seen;
  };

  explicit TailscaleDoor(Uses u);
  TailscaleDoor(Uses u, Bounds b);
  ~TailscaleDoor() override;

  // Opens the door; with setup, and a host node set up before, setup runs
  // and every app that should be on Tailscale goes online.
  base::Status Open(bool setup);
  // Ends the opening's runs and closes the front's provider.
  base::Status Close();
  // A separate front connected: the door opens again with setup on.
  void OnFrontUp();

  // Starts or joins the setup run; its signal closes when it ends.
  base::Done StartSetup();
  bool Ready() override;
  // Never set up, or signed out: no setup runs and none will by itself.
  bool SignedOut() const;
  // The front's reports.
  void OnSetupAction(const frontdoor::Event& e);
  void OnOnline(const std::string& app, const std::string& address);
  void OnHeal(const front::Heal& h);

  // Takes the app off the door: its going-online run ends and the front
  // stops serving it; its node, slug and port stay.
  base::Status Unexpose(const base::Context& ctx, const std::string& app);
  // Takes a deleted app off the door for good: its going-online run ends
  // and, with the door open, the front removes its node and signs its
  // device out. The device the front reports; none with the door closed.
  base::Result<front::Device> Remove(const base::Context& ctx, const std::string& app);
  // Puts an app back online that has a live release and its Tailscale
  // setting on, with nobody waiting.
  void ExposeAgain(const std::string& app);

  // The app as this door sees it.
  DoorView AppDoor(const Project& p);

  // TailscaleAddressBackend: the app's Tailscale address goes off only
  // while one of its Cloudflare domains is live, so an app never loses its
  // last public address; off takes it off this door for good.
  api::R<api::Project> SetTailscaleAddress(const api::Ctx& ctx, const std::string& id, bool on) override;

  // FrontDoor: "tailscale". A door its owner turned off is none of this
  // computer's doors: listed, it would read as one waiting to be signed in.
  std::string_view Provider() const override { return kTailscaleDoor; }
  std::optional<api::Json> Entry() override;
  api::R<api::Json> Setup(const api::Ctx& ctx) override;
  api::St SignOut(const api::Ctx& ctx) override;
  DoorView AppView(const Project& p) override { return AppDoor(p); }
  // Coming unless signed out; its routes are the app's tailnet address.
  bool Coming() override { return !SignedOut(); }
  void OfferRoutes(api::Families& f) override { f.Set<api::TailscaleAddressBackend>(this); }
  // It opens with setup once the API server and the local dashboard
  // answer, and closes at the shut-down.
  DoorStep OpensAt() const override { return DoorStep::kAPI; }
  base::Status OpenAtStart() override;
  base::Status CloseAtStop() override { return Close(); }
  // Stores a Tailscale key; new apps get their own address.
  api::R<api::Json> SetTailscaleKey(const api::Ctx& ctx, const std::string& key);

  // One app's going-online work: waits for setup, then attempts until the
  // app answers, a bound passes, or the context ends.
  base::Status ExposeNow(const base::Context& ctx, const std::string& app);

 private:
  struct Opening;
  base::Status OpenLocked(bool setup);
  base::Status CloseLocked();
  void SetupEvent(uint64_t gen, const frontdoor::Event& e);
  void RunSetup(std::shared_ptr<Opening> o, base::Done done);
  base::Result<std::string> ExposeBounded(const base::Context& ctx, const std::string& app, const std::string& slug,
                                          std::chrono::system_clock::time_point bound);
  std::optional<errors::Error> ProbeNote(const std::string& app);
  api::Json State();
  void ClearAction(const std::string& url);
  void SetAction(const std::string& step, const std::string& url);
  void EmitError(const std::string& app, const base::Err& err);
  // Runs f on the front; false when there is none.
  template <class F>
  bool WithFront(F&& f);
  front::Front* FrontPtr();
  void PushState();

  Uses u_;
  Bounds b_;
  std::mutex ts_mu_;          // serialises opening and closing; held across front calls
  mutable std::mutex fd_mu_;  // guards everything below; never held across a front call
  std::shared_ptr<Opening> open_;
  uint64_t gen_ = 0;
  std::string state_ = "signed-out";
  std::optional<errors::Error> err_;
  std::optional<DoorAction> action_;
  std::optional<base::Done> setup_done_;
  std::map<std::string, int> running_;  // apps with a going-online run at work
};

// What the owner of a deleted app is told about its Tailscale device,
// which the tailnet may keep listing; "" when it had none.
std::string DeviceNote(const front::Device& dev);

}  // namespace qv::daemon
