// The online dashboard's sign-in: the user name and password kept in the
// host secrets, who set them, and the API's view of the online address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "core/api/route_families.h"

namespace qv::keys {
class Store;
}

namespace qv::daemon {

class OnlineAddress;
class DoorSet;

// The host secrets of the online address (owner "host", scope "private").
inline constexpr std::string_view kRemoteUser = "REMOTE_USER";
inline constexpr std::string_view kRemoteHash = "REMOTE_HASH";
inline constexpr std::string_view kRemoteUID = "REMOTE_UID";
inline constexpr std::string_view kRemoteGID = "REMOTE_GID";
inline constexpr std::string_view kRemoteSetBy = "REMOTE_SET_BY";
inline constexpr std::string_view kRemoteDomain = "REMOTE_DOMAIN";

struct RemoteCreds {
  std::string user;
  std::string hash;  // bcrypt
  api::Cred cred;    // what signed-in online sessions act as
};

class RemoteAccess final : public api::RemoteBackend, public api::RemoteMarker {
 public:
  // The host secrets the credentials live in, the log, the online part
  // and the doors; each outlives this.
  struct Uses {
    keys::Store* secrets = nullptr;
    base::Logger log = base::Logger::Discard();
    OnlineAddress* online = nullptr;
    const DoorSet* doors = nullptr;
  };
  explicit RemoteAccess(Uses u) : u_(std::move(u)) {}

  api::R<api::Json> Remote(const api::Ctx& ctx) override;
  api::R<api::Json> SetRemote(const api::Ctx& ctx, const std::string& user, const std::string& pass) override;
  api::St DisableRemote(const api::Ctx& ctx) override;
  // True when a caller with an access token set the credentials, and also
  // when that can't be read.
  bool RemoteSetByToken() override;

  // The stored credentials; none when they are incomplete or unreadable.
  std::optional<RemoteCreds> Creds();
  // The identity a right sign-in acts as; none when wrong or none stored.
  std::optional<api::Cred> LoginCheck(const std::string& user, const std::string& password);
  // The stored own domain; "" when none is stored or the store can't be read.
  std::string StoredDomain();
  // The view: just "enabled": false without credentials.
  api::Json View();

 private:
  Uses u_;
};

}  // namespace qv::daemon
