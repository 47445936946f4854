// The online address on a name of the owner's own domain: storing and
// removing the name, its checks, the approval of clashing records, and the
// route state that the Cloudflare worker of the online address reports.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "core/api/route_families.h"
#include "core/errors/errors.h"

namespace qv::keys {
class Store;
}

namespace qv::daemon {

class AppRegistry;
class DoorSet;
class FrontDoors;
class OnlineAddress;

// What the Cloudflare worker last told of the own domain.
struct CFDetails {
  std::string addr;  // the live https address
  std::vector<std::string> ns;
  std::string registrar;
  std::optional<errors::Error> err;
};

// One name a Cloudflare worker is to put on the tunnel, with its last state.
struct CFTarget {
  std::string name;
  std::string state;
};

class RemoteDomain final : public api::RemoteDomainBackend {
 public:
  // The app records (their domains clash with the name), the host secrets
  // the name lives in, the log, the online part, the doors and what going
  // online keeps of them (whether a Cloudflare key is stored); each
  // outlives this.
  struct Uses {
    AppRegistry* apps = nullptr;
    keys::Store* secrets = nullptr;
    base::Logger log = base::Logger::Discard();
    OnlineAddress* online = nullptr;
    const DoorSet* doors = nullptr;
    const FrontDoors* front_doors = nullptr;
  };
  explicit RemoteDomain(Uses u) : u_(std::move(u)) {}

  api::R<api::Json> SetRemoteDomain(const api::Ctx& ctx, const std::string& name) override;
  api::R<api::Json> RemoveRemoteDomain(const api::Ctx& ctx) override;
  api::R<api::Json> ApproveRemoteDomain(const api::Ctx& ctx, const std::string& name) override;

  // The own domain as the view shows it; none when no name is stored.
  std::optional<api::Domain> View();
  // A name to suggest: "console." and the zone of the first app domain on
  // Cloudflare, by name; "" when there is none.
  std::string Suggest();
  // The reported route state ("" when none was).
  std::string DashCF();
  // A state the worker reported for name; ignored unless name is the
  // stored one, so late reports about an old name change nothing.
  void SetDashCF(const std::string& name, const std::string& state, const CFDetails& details);
  // Forgets the own domain's state and live address.
  void ClearDashCF();
  // What the worker of the online address is to put on the tunnel; none
  // (and the worker ends) while no name is stored or the address is closed.
  std::optional<std::vector<CFTarget>> Targets();
  // The online address closed: a live name is connecting again, and the
  // worker is restarted so that it finds nothing to do and ends.
  void Stopped();

 private:
  Uses u_;
  std::mutex cf_mu_;  // the two fields below; never held with the online address's lock
  std::string cf_dash_;
  std::optional<CFDetails> info_;
};

}  // namespace qv::daemon
