// An app's Backend switch ("backend" of its database settings) and the
// environment through which its code finds the Backend. Turning it on
// makes the app's Backend secrets, moves its database onto the Backend's
// image, records the switch and restarts a live app so its copies start
// beside the Backend's services with the Backend variables; turning it off
// records it, restarts the app without them and stops the services (the
// database stays on the Backend's image, with its data and secrets). The
// operations are AppServices' (services.h); what is here are the fixed
// lists and the record's one rule.
#pragma once

#include <string>
#include <vector>

namespace qv::daemon {

struct DatabaseConf;

// The Backend's services, in service order.
const std::vector<std::string>& BackendKinds();
// The Backend's environment names in their order; the two that carry the
// app's address; the two a build sees (never the secret key).
const std::vector<std::string>& BackendVars();
const std::vector<std::string>& BackendURLVars();
const std::vector<std::string>& BackendBuildVars();
// A copy of the settings with the switch set (new settings when none).
DatabaseConf WithBackend(const DatabaseConf* db, bool on);

}  // namespace qv::daemon
