// What an import of a hosted Supabase project runs inside the app's own
// database container: every command line, environment, SQL text and input
// stream of its steps, so that the import is the same on every machine.
// The hosted database is read with psql and pg_dump into files (through the
// daemon's import relay, TLS checked end to end against the hosted
// service's root certificate), those files are loaded into the app's
// database in one transaction, and the count of what arrived is one SQL
// statement. Nothing here runs anything; the daemon's import does.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"

namespace qv::runtime {

// The schemas that belong to the hosted platform, not to the app.
const std::vector<std::string>& ImportSystemSchemas();

// The certificate file inside the database container.
inline constexpr const char* kImportCAPath = "/tmp/quorvane-import-ca.pem";

// An SQL condition: column names a schema that is the app's own (none of
// the platform's, not beginning with "pg_").
std::string OwnSchemaWhere(std::string_view column);
// The row count of table filtered by where (" WHERE ..." or ""), or 0 when
// the table doesn't exist: the query runs as text, so the name is only
// resolved when the table is there.
std::string CountIfThere(std::string_view table, std::string_view where);
// One statement whose single value is "users|tables|buckets|files"; with
// since, buckets and files count only rows changed after it.
std::string ImportCountSQL(std::optional<std::chrono::system_clock::time_point> since);

// One read: the command run in the container and the file that takes its
// standard output.
struct ImportRead {
  std::vector<std::string> Args;
  std::string File;
};
// The app's own schemas of the hosted database, one a line.
ImportRead ImportSchemasRead();
// The extensions, the own schemas' dump (left out with no schema), the
// sign-in users and identities, and the app's triggers on the sign-in
// users.
std::vector<ImportRead> ImportReads(const std::vector<std::string>& schemas);
// The environment of the reads: the connection goes to the relay's address
// while TLS checks the hosted server's name.
std::vector<std::string> ImportConnEnv(const std::string& host, const std::string& relay_addr,
                                       const std::string& relay_port, const std::string& user,
                                       const std::string& password, const std::string& db);
// Put the root certificate into the container (its text on standard input)
// and take it out again.
std::vector<std::string> ImportCAWrite();
std::vector<std::string> ImportCARemove();
// The load over the container's socket, stopped at the first error, the
// stream on standard input. The stream opens and commits its transaction
// itself (psql's --single-transaction would commit whatever it had read
// when its input ended early).
std::vector<std::string> ImportLoadArgs(const std::string& user, const std::string& db);

// The closing block of a load: postgres may use the app's schemas and owns
// their SECURITY DEFINER routines.
const std::string& ImportDefinerSQL();

// The load's one stream, one transaction from BEGIN to COMMIT: opening
// (statements that must come first; may be empty), the extensions, the
// sign-in data and the app's schemas with triggers and foreign-key checks
// off, the triggers, the closing block. Each input may be absent; a
// failing input ends the stream with its failure, before its COMMIT, so a
// stream that doesn't reach its end commits nothing.
std::unique_ptr<base::Reader> ImportLoadInput(std::string opening, std::unique_ptr<base::Reader> extensions,
                                              std::unique_ptr<base::Reader> auth, std::unique_ptr<base::Reader> app,
                                              std::unique_ptr<base::Reader> triggers);
// r with every line that begins "CREATE SCHEMA " (and not "CREATE SCHEMA IF
// NOT EXISTS ") made "CREATE SCHEMA IF NOT EXISTS ", so a schema the app's
// database has already (public) doesn't stop the load. Lines are read
// through a 64 KiB buffer; a longer one passes in pieces and only its first
// piece can be rewritten.
std::unique_ptr<base::Reader> SchemaIfMissing(std::unique_ptr<base::Reader> r);

}  // namespace qv::runtime
