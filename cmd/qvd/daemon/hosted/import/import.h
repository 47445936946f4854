// A project of the hosted Supabase service taken over by an app whose
// Backend is on, in one operation: its database (extensions, the app's own
// schemas with their data, the sign-in users with their identities, the
// app's triggers on the sign-in users), and, when the project's secret key
// is given, its file storage and two of its sign-in settings. It goes only
// into an empty app.
//
// The hosted database is read inside the app's own database container,
// through a relay on the app's network that reaches exactly one outside
// address, with TLS checked against the hosted service's root certificate;
// the outputs land in a folder of the app (".import-<random>"), and the
// load feeds them to psql in the same container as one transaction, so a
// load that fails leaves the database as it was. The roles the dump's
// access rules name are made in that transaction first, each name passed
// only as hexadecimal text the server decodes and quotes itself. Files come
// from the hosted project's HTTPS API and go into the app's own storage
// through its Backend gateway with the app's own key.
//
// Locks: mu_ guards importing_ alone. The read and the load each hold the
// app's own lock for their whole length; the file copy and the sign-in
// settings run without it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/log.h"
#include "base/result.h"
#include "cmd/qvd/daemon/hosted/import/import_net.h"
#include "core/api/route_families.h"
#include "qvd/backup/dump.h"

namespace qv::daemon {

class AppRegistry;
struct Project;

// The root certificate the hosted service publishes for its databases
// (PEM), which an import trusts unless the configuration names another.
extern const std::string_view kSupabaseRootCA;

// The parts of a connection string that the import uses, held in memory
// for one import only.
struct ImportSource {
  std::string user, password;  // percent-decoded
  std::string host;            // lower case
  std::string port;            // "5432" when it names none
  std::string db;              // "postgres" when it names none
  std::string base;            // the project's API: https://<ref>.<project domain>
};

// The hosted service's own names, which the import recognises connection
// strings by.
struct HostedDomains {
  std::string project;  // supabase.co
  std::string pooler;   // pooler.supabase.com
};

// A connection string the import takes: a pooler string (user
// "postgres.<ref>" on a host under the pooler domain) or a direct one
// ("db.<ref>." and the project domain).
std::optional<ImportSource> ParseImportURL(std::string_view raw, const HostedDomains& domains);
// "1 sign-in user", "3 tables".
std::string Plural(int64_t n, std::string_view one, std::string_view many);

// What an import brought.
struct ImportResult {
  int64_t users = 0, tables = 0, buckets = 0, files = 0;
  std::optional<bool> confirm_email;
  std::vector<std::string> paste_again, not_here;
};
api::Json ImportResultJSON(const ImportResult& r);

// The four counts of an app's database.
struct ImportCounts {
  int64_t users = 0, tables = 0, buckets = 0, files = 0;
};

class HostedImports final : public api::ImportBackend {
 public:
  using Time = std::chrono::system_clock::time_point;
  struct Uses {
    base::Logger log;
    std::function<Time()> now;
    std::string data_root;
    AppRegistry& apps;
    HostedDomains domains;
    // The hosted database's root certificate (PEM); empty: the one the
    // configuration names can't be read, and an import is refused before
    // it starts.
    std::function<std::string()> db_root;
    // Runs a command in the app's database container: arguments,
    // environment, standard input (null: none) and standard output (null:
    // dropped). A failure names the command and its last line of error
    // output.
    std::function<base::Status(const base::Context& ctx, const std::string& app, const std::vector<std::string>& args,
                               const std::vector<std::string>& env, base::Reader* in,
                               const std::function<void(std::string_view)>& out)>
        exec;
    // The app's database password, never made here ("" when it has none).
    std::function<base::Result<std::string>(const std::string& app)> db_password;
    // Takes the app's own lock; the function returned releases it.
    std::function<std::function<void()>(const std::string& app)> lock_app;
    // Runs op with the app's database running (started for it when it was
    // stopped, and stopped again after).
    std::function<base::Status(const base::Context& ctx, const std::string& app, const std::function<base::Status()>& op)>
        with_database;
    std::function<base::Result<int>(const std::string& app)> net_index;
    // The relay's and the hosted API's ways out.
    RelayUses relay;
    HostedNet hosted;
    // The room a dump may take on this computer.
    std::function<backup::Room()> room;
    // The files and sign-in settings: the app's own secret key (made when
    // missing), its file storage brought up when it isn't running, the
    // Backend gateway's address ("" when it isn't open), e-mail
    // confirmation set for new sign-ups, the Data API's schema reloaded,
    // and the app's secrets hidden in a text.
    std::function<base::Result<std::string>(const std::string& app)> secret_key;
    std::function<base::Status(const base::Context& ctx, const std::string& app)> storage_up;
    std::function<std::string()> gateway_url;
    std::function<base::Status(const base::Context& ctx, const std::string& app, bool confirm)> confirm_email;
    std::function<void(const base::Context& ctx, const std::string& app)> reload_schema;
    std::function<std::string(const std::string& app, std::string_view text)> mask;
    // Entries a hosted object list is asked for at a time; 0: 1000.
    int page = 0;
  };

  explicit HostedImports(Uses u) : u_(std::move(u)) {}
  HostedImports(const HostedImports&) = delete;
  HostedImports& operator=(const HostedImports&) = delete;

  // Checks the request and the app at once and gives the run, which does
  // the import; while a run lives the app takes no other import.
  api::R<Run> StartImport(const std::string& id, const api::Json& in) override;

  // The counts of the app's database; since leaves out the buckets and
  // files changed before it.
  base::Result<ImportCounts> Count(const base::Context& ctx, const Project& p, std::optional<Time> since);

 private:
  base::Result<ImportResult> RunImport(const base::Context& ctx, const Project& p, const std::string& key,
                                       const ImportSource& src);
  base::Status Read(const base::Context& ctx, const Project& p, const std::string& dir, const ImportSource& src);
  base::Status ReadLocked(const base::Context& ctx, const Project& p, const std::string& dir, const ImportSource& src);
  base::Status ReadStep(const base::Context& ctx, const Project& p, const std::string& dir,
                        const std::vector<std::string>& args, const std::string& file,
                        const std::vector<std::string>& env);
  base::Result<ImportCounts> Load(const base::Context& ctx, const Project& p, const std::string& dir);
  base::Status Empty(const base::Context& ctx, const Project& p);
  // The file copy and the sign-in settings (import_files.cpp).
  base::Status Storage(const base::Context& ctx, const Project& p, const std::string& key, const ImportSource& src,
                       ImportResult& result);
  base::Status Auth(const base::Context& ctx, const Project& p, const std::string& key, const ImportSource& src,
                    ImportResult& result);
  std::string Marker(const std::string& app) const;
  base::Err Internal(std::string_view action, const base::Err& err) const;

  Uses u_;
  std::mutex mu_;  // guards importing_
  std::set<std::string> importing_;
};

}  // namespace qv::daemon
