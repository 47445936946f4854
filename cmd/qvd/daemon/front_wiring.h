// The daemon's front part and what reaches it through the Daemon: the
// front inside the daemon, its certificate store, the link to a separate
// front, and the marker file that says a front is connected. Also where
// the Daemon's parts that face users (the front, the doors, the dashboards
// and the API server) are made with their services.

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
struct FrontParts;
struct Parts;

// Fills the front, doors, dashboard and API parts left empty with this
// build's, each made once with d's services (d has all of its services by
// then), and hands every doors part its shield. The front part is the
// front inside the daemon, or with front "socket" the daemon's side of the
// link to a separate front process.
FrontParts MakeFrontParts(Daemon& d, Parts& parts);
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
