// Raw streams to an app's own Postgres: each `quorvane db connect`
// connection is one WebSocket whose binary messages carry the Postgres
// protocol's bytes both ways, unread. At most 5 streams per app; a stream
// ends when either side hangs up, after 30 minutes without a byte, when
// the app's Postgres stops, when the access token it was opened with
// ends or is revoked, or at shut-down.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/context.h"
#include "base/json_value.h"
#include "base/log.h"
#include "base/result.h"
#include "core/api/route_families.h"

namespace qv::daemon {

class AppServices;
class AppRegistry;

// The owner login of the app's running Postgres: {"user", "password",
// "database"}; QV-DATABASE-015 while it isn't running.
base::Result<base::json::Value> DBLoginOf(const base::Context& ctx, AppRegistry& apps, AppServices& s,
                                          const std::string& app);
// What ties a stream to the access token it was opened with: a stream of
// a token caller ends at the token's expiry by the daemon's clock, and is
// refused when the token is already gone.
struct StreamTokens {
  std::function<bool(const std::string& name)> live;  // whether the store holds it
  std::function<std::chrono::system_clock::time_point()> now;
};
// A stream to the app's running Postgres, its slot taken.
base::Result<std::shared_ptr<api::DBStream>> DBConnectTo(const base::Context& ctx, AppRegistry& apps, AppServices& s,
                                                         const base::Logger& log, const StreamTokens& tokens,
                                                         const std::string& app);
// Ends every open stream of the app.
void DBCloseApp(const std::string& app);
// Ends every stream opened with an access token whose name is not among
// the stored ones; every token's stream when they couldn't be read.
void DBCloseRevoked(const std::optional<std::set<std::string>>& stored);
// How many streams of the app are open.
int DBOpen(const std::string& app);

// A Studio stream: the same bytes both ways, to the Studio's container
// instead of Postgres. Its slot (64 per app, apart from the 5 database
// streams) is taken before its other end is known, since the Studio may
// have to start first.
class StudioStream : public api::DBStream {
 public:
  // The Studio's connection, owned by the stream from here.
  virtual void Connect(int fd) = 0;
  // Gives the slot back when the stream is never served; safe to call
  // however often, and after serving too.
  virtual void End() = 0;
};
struct StudioStreamArgs {
  std::string app;
  std::string token;  // the access token's name; "" for other callers
  std::chrono::system_clock::time_point expires{};  // zero: never
  std::function<std::chrono::system_clock::time_point()> now;
  std::chrono::nanoseconds idle{0};
  base::Context ctx;  // the stream ends when it does
  // Runs once, after the slot was given back.
  std::function<void()> released;
};
// Null when the app has 64 Studio streams open.
std::shared_ptr<StudioStream> DBTakeStudio(StudioStreamArgs a);
int DBOpenStudio(const std::string& app);
// Ends every open Studio stream of the app.
void DBCloseStudio(const std::string& app);

}  // namespace qv::daemon
