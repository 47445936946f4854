// Read-only SQL on an app's own Postgres. Before each query the owner gives
// the role quorvane_ro read access to the app's schemas (psql inside the
// database's sandbox); the query itself then runs as that role over the
// app's network, in a read-only transaction with a statement time limit,
// as one statement wrapped in COPY ... TO STDOUT and sent through the
// extended query protocol (which takes exactly one statement), then rolled
// back. A statement that can't be a COPY's subquery (a write, say) is
// parsed as one statement of its own and run once inside a DO block, which
// can't end the transaction, so that its refusal is Postgres's own. What
// keeps it from writing is Postgres itself: the role is no
// superuser, owns nothing, is a member of no role, may only read the app's
// schemas and defaults to read-only transactions; the query text is never
// parsed for safety. One query at a time runs on the whole computer.
#pragma once

#include <mutex>
#include <string>

#include "base/context.h"
#include "base/json_value.h"
#include "base/result.h"

namespace qv::daemon {

class AppServices;
class AppRegistry;

// The SCRAM-SHA-256 verifier Postgres keeps for a password.
base::Result<std::string> ScramVerifier(const std::string& password);
// The grants the role gets before every query (supabase: the database runs
// the Backend's image).
std::string SQLGrants(bool supabase);
// The records of CSV text; an unquoted empty field is NULL (absent).
std::vector<std::vector<std::optional<std::string>>> CSVRecords(std::string_view text, bool cut);

// A DO block that runs statement once: the statement as an escaped string
// literal inside a dollar quote whose tag it doesn't hold.
std::string RunOnce(const std::string& statement);

class ReadOnlySQL {
 public:
  ReadOnlySQL(AppRegistry& apps, AppServices& services) : apps_(apps), services_(services) {}
  // {"columns": [...], "rows": [[text or null, ...]], "truncated": bool}.
  base::Result<base::json::Value> SQL(const base::Context& ctx, const std::string& app, const std::string& query);

 private:
  struct Out;
  base::Result<base::json::Value> Run(const base::Context& ctx, const std::string& app, const std::string& query,
                                      bool* fatal);
  base::Status RoleReady(const base::Context& ctx, const std::string& app);
  void Stop(const std::string& app);
  base::Result<std::string> Password(const std::string& app);

  AppRegistry& apps_;
  AppServices& services_;
  std::mutex mu_;  // one query at a time
};

}  // namespace qv::daemon
