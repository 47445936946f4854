// Raw streams to an app's own Postgres: each `quorvane db connect`
// connection is one WebSocket whose binary messages carry the Postgres
// protocol's bytes both ways, unread. At most 5 streams per app; a stream
// ends when either side hangs up, after 30 minutes without a byte, when
// the app's Postgres stops, or at shut-down.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/json_value.h"
#include "base/log.h"
#include "base/result.h"
#include "core/api/backend.h"

namespace qv::daemon {

class AppServices;
class AppRegistry;

// The owner login of the app's running Postgres: {"user", "password",
// "database"}; QV-DATABASE-015 while it isn't running.
base::Result<base::json::Value> DBLoginOf(const base::Context& ctx, AppRegistry& apps, AppServices& s,
                                          const std::string& app);
// A stream to the app's running Postgres, its slot taken.
base::Result<std::shared_ptr<api::DBStream>> DBConnectTo(const base::Context& ctx, const base::Context& daemon_ctx,
                                                         AppRegistry& apps, AppServices& s, const base::Logger& log,
                                                         const std::string& app);
// Ends every open stream of the app.
void DBCloseApp(const std::string& app);
// How many streams of the app are open.
int DBOpen(const std::string& app);

}  // namespace qv::daemon
