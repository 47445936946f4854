// The daemon's front part and what reaches it through the Daemon: the
// front inside the daemon, its certificate store, the link to a separate
// front, and the marker file that says a front is connected.

#pragma once

#include <memory>

#include "base/context.h"

namespace qv::certs {
class Certs;
}  // namespace qv::certs
namespace qv::front {
class Local;
}  // namespace qv::front
namespace qv::frontlink {
class Core;
}  // namespace qv::frontlink

namespace qv::daemon {

class Daemon;
class FrontPart;

// The front part: the front inside the daemon, or with front "socket" the
// daemon's side of the link to a separate front process.
std::shared_ptr<FrontPart> LocalFrontPart();
// The front inside the daemon and the own domains' certificate store, or
// nullptr where the daemon's front part has none (a separate front has no
// front inside the daemon).
front::Local* LocalFrontOf(const Daemon& d);
certs::Certs* CertsOf(const Daemon& d);
// The daemon's side of the link to a separate front; nullptr without one.
frontlink::Core* FrontCoreOf(const Daemon& d);

// Keeps <run dir>/front.up while a front is connected, naming its user.
void FrontUpLoop(Daemon& d, const base::Context& ctx);

}  // namespace qv::daemon
