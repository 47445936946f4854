// The outside watcher as a service of the daemon: what it reads of the
// daemon (its secrets, the Cloudflare key, the e-mail settings, the online
// dashboard's address) is handed to it here.
#pragma once

#include <memory>

namespace qv::watch {
class Watcher;
}

namespace qv::daemon {

class Daemon;

std::unique_ptr<watch::Watcher> MakeDaemonWatcher(Daemon& d);

}  // namespace qv::daemon
