// The Backend's database: the app's Postgres on the Backend's own image,
// which comes with an administrator role (supabase_admin), service roles
// and an encryption root key it reads from a file. Before each start the
// folder of its files is written ("supabase-files" in the app's services
// folder); after each start the database is brought into the state the
// Backend's services expect: the app's own role (a superuser that logs in
// with the app's database password), the app's database owned by it, the
// grants the services need, the Data API's schema watch and the service
// roles' passwords. Every statement runs as supabase_admin over the app's
// network; each can run again without harm, and passwords reach the
// database only as SCRAM-SHA-256 verifiers.
//
// The daemon's side (the settings of a start, the setup after it, the Data
// API's schema reload, a fresh database for a restore) is AppServices'
// (services.h); what is here is the statements and their running.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace qv::daemon {

struct DatabaseConf;

// Gives a path to a user and group id without following a link.
using OwnerFunc = std::function<base::Status(const std::string& path, int64_t id)>;

// The files of runtime::SupabaseFiles written into folder (made 0700):
// each through a temporary file and a rename, pgsodium_root.key 0600 and
// given to uid (through chown; none: left as it is), the others 0644.
base::Status WriteSupabaseFiles(const std::string& folder, uint32_t uid, const std::string& root_key,
                                const OwnerFunc& chown);

// The setup after a start: the app's role made when missing and made a
// superuser with the app's password, the three statements of
// SupabaseDBSQL, the six of the schema watch, then the password of each
// service role the map holds. A verifier that can't be made gives no
// statements.
base::Result<std::vector<std::string>> SupabaseSetupSQL(const DatabaseConf* db, const std::string& app_password,
                                                        const std::map<std::string, std::string>& role_passwords);
// The app's database owned by its role, and the services' grants on it.
std::vector<std::string> SupabaseDBSQL(const DatabaseConf* db);

// Runs the statements in order as supabase_admin on database at
// address:port, 60 s for the whole call: "supabase_admin's login on
// %s:%d: %w", or "supabase setup (<first word>): %w" at the first failing
// statement.
base::Status SupabaseExec(const base::Context& ctx, const std::string& address, int port,
                          const std::string& admin_password, const std::string& database,
                          const std::vector<std::string>& statements);
// SupabaseSetupSQL run on the app's database.
base::Status SupabaseSetup(const base::Context& ctx, const std::string& address, int port, const DatabaseConf* db,
                           const std::string& admin_password, const std::map<std::string, std::string>& role_passwords,
                           const std::string& app_password);
// The app's database thrown away (its sessions with it) and made again
// empty, owned by the app's role, with the services' grants: what a
// restore loads a dump into.
base::Status SupabaseFresh(const base::Context& ctx, const std::string& address, int port, const DatabaseConf* db,
                           const std::string& admin_password);

}  // namespace qv::daemon
