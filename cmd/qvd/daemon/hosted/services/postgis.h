// PostGIS for an app's database, and the move of a database that holds
// data from one image kind to another: dumped from the old image, the
// kind's flag switched, loaded into the new image on a fresh data folder,
// the app's copies stopped meanwhile and everything put back when a step
// fails. An image kind only ever changes towards PostGIS (or the Backend's
// image); PostGIS is never taken away from a database.
//
// The switch and the move are methods of AppServices (services.h); what is
// here are the decisions they take and the one statement that makes the
// extension in a running database.
#pragma once

#include <string>

#include "base/context.h"
#include "base/result.h"

namespace qv::daemon {

struct DatabaseConf;

// What turning PostGIS on or off asks of an app's database.
enum class PostGISStep {
  kNothing,         // already so, or off asked of a database without it
  kRefuseOff,       // off asked of a PostGIS database (QV-DATABASE-014)
  kStartFresh,      // Postgres off and empty: turn it on on the PostGIS image
  kOnSupabase,      // the Backend's image: the extension is made inside it
  kMove,            // Postgres on with data on the plain image
  kTurnOnThenMove,  // Postgres off with data kept: on as it is, then moved
};
PostGISStep PostGISStepFor(const DatabaseConf* db, bool on, bool has_data);

// What a move of the app's database to the target kind ("postgis" or
// "supabase") has to do.
enum class MoveStep {
  kNothing,   // the database is off, or already on that kind
  kFlagOnly,  // no data yet: the next start uses the new image
  kMove,      // dump, switch, load
};
MoveStep MoveStepFor(const DatabaseConf* db, const std::string& target, bool has_data);

// "PostGIS" for "postgis", "Backend" for "supabase".
std::string MoveLabel(const std::string& target);

// CREATE EXTENSION IF NOT EXISTS postgis in the running database, within 60
// seconds.
base::Status CreatePostGIS(const base::Context& ctx, const std::string& host, int port, const std::string& user,
                           const std::string& password, const std::string& db);

}  // namespace qv::daemon
