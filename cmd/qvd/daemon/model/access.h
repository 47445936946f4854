// Who may publish into an app and who reaches it: plain functions of the
// caller (its peer and grant, in the context), the app's record and what
// ownership is judged against. They keep no state and take no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "cmd/qvd/daemon/model/record.h"

namespace qv::uploads {
class Manager;
}

namespace qv::daemon {

class AppRegistry;

// What an app's ownership is judged against.
struct Owners {
  int64_t admin_uid = 0;                      // the configured admin; 0 when none
  const uploads::Manager* uploads = nullptr;  // who made each upload; null while closed
};

// A caller on this computer: on the socket, itself or through the
// desktop's session.
bool OnComputer(const base::Context& ctx);
// root or the configured admin, on the socket.
bool Admin(const base::Context& ctx, int64_t admin_uid);
// The user who owns the app's source, when one does. A restored app's is
// the user its backup named, if any (the admin has it besides).
std::optional<int64_t> OwnerUID(const Project& p, const Owners& o);
// Whether uid owns the app's source.
bool Owns(const base::Context& ctx, int64_t uid, const Project& p, const Owners& o);

struct Verdict {
  bool ok = false;
  std::string reason;  // for the log, when refused
};
Verdict MayPublish(const base::Context& ctx, const Project& p, const Owners& o);
// Whether a publish by name or origin may land in the app.
bool MayMatch(const base::Context& ctx, const Project& p, const Owners& o);
// Whether the caller on the socket reaches the app at all.
bool ReachApp(const base::Context& ctx, const AppRegistry& apps, const std::string& id, const Owners& o);
// Keeps only the apps an app-limited or co-developer grant reaches.
bool GrantKeeps(const base::Context& ctx, const std::string& id);

}  // namespace qv::daemon
