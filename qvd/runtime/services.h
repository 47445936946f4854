// The companion services an app may have beside its copies, each in a
// sandbox of its own on the app's network: its Postgres, a Redis, and the
// hosted-backend set. This is the one fixed table of them (address, uid,
// port, resources, data folder, stop behaviour, readiness, backup method)
// and ServiceSpec, which turns one service's inputs into the description of
// its container: it checks that each service gets exactly the secrets and
// settings meant for it and no others, then the row's Run function adds the
// service's own command, environment and mounts (Postgres and Redis here,
// the Backend's set in backend_services.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "qvd/runtime/description.h"

namespace qv::runtime {

enum class Readiness { kTCP = 0, kPostgres = 1 };
enum class BackupMethod { kNone = 0, kDump = 1, kSave = 2, kTar = 3 };

struct ServiceRun;

struct Kind {
  std::string Service;
  std::string Label;
  int Slot = 0;
  std::string ImageKey;
  int Port = 0;
  std::string Host;
  std::string URLKey;
  std::function<std::string(const std::string& user, const std::string& password, const std::string& db)> URL;
  int64_t ReserveMB = 0;
  int64_t MemoryMB = 0;
  double CPUs = 0;
  int64_t Pids = 0;
  std::string DataDir;
  bool DataReadOnly = false;
  bool Egress = false;
  std::string ReadsFrom;
  std::vector<std::string> Tmpfs;
  int StopSignal = 0;
  std::chrono::nanoseconds StopGrace{0};
  Readiness Ready = Readiness::kTCP;
  BackupMethod Backup = BackupMethod::kNone;
  std::string BackupFile;
  std::string PasswordEnv;
  std::vector<std::string> SaveArgs;
  std::string SavedFile;
  bool Switch = false;
  std::function<void(const ServiceRun&, Spec*)> Run;
};

// Settings of the services of an app's Backend, each given to its own
// service only (ServiceSpec refuses a record handed to any other).
struct SupabaseRun {
  std::string AdminPassword;  // the Backend database administrator's
  std::string Files;          // host folder of the database's own files
  double CPUs = 0;            // the app's CPU size; the database gets 1 at least
};

struct OAuthClient {
  std::string ID;
  std::string Secret;
};

struct AuthRun {
  std::string SiteURL;  // the app's public address
  std::vector<std::string> Redirects;
  bool Autoconfirm = false;
  std::string SenderName;
  std::string RelayAddr;  // host:port of the app's sign-in mail relay
  std::string GateAddr;   // host:port of the app's sign-in gatekeeper
  std::string RelayUser;
  std::string RelayPassword;
  std::optional<OAuthClient> Google;
  std::optional<OAuthClient> GitHub;

  // Every value that goes into an environment entry, a URL or an allow
  // list is free of what would break it.
  base::Status Check() const;
};

struct StorageRun {
  std::string AnonKey;
  std::string ServiceKey;
  std::string S3KeyID;
  std::string S3Secret;
  double CPUs = 0;

  base::Status Check() const;
};

struct RealtimeRun {
  std::string SecretKeyBase;
  std::string EncKey;
  std::string AdminSecret;

  base::Status Check() const;
};

struct FunctionsRun {
  std::vector<std::string> Env;  // NAME=value, the app's own variables
};

struct StudioRun {
  std::string AdminPassword;
  std::string CryptoKey;
  std::string JWTSecret;
  std::string AnonKey;
  std::string ServiceKey;
  std::string PublicURL;
  std::string Name;
};

// The inputs of one service's container.
struct ServiceRun {
  std::string Project;
  int NetIndex = 0;
  std::string Service;
  std::string Image;
  std::string DataDir;  // the host folder mounted at the row's DataDir
  std::string Password;
  std::string PostgresUser;
  std::string PostgresDB;
  std::string LogPath;
  std::string Class;  // empty or "runsc"
  bool LoadSaved = false;
  std::string JobRunner;
  std::optional<SupabaseRun> Supabase;  // only the Backend's Postgres
  std::string JWTSecret;
  std::string SigningKey;  // the app's signing key in its text form
  std::optional<AuthRun> Auth;
  std::optional<StorageRun> Storage;
  std::optional<RealtimeRun> Realtime;
  std::optional<FunctionsRun> Functions;
  std::optional<StudioRun> Studio;

  // {"keys":[the public half of SigningKey, JWTSecret]}: what the Data API
  // and file storage accept tokens with. Only for a run ServiceSpec passed.
  std::string VerifyJWKS() const;
};

// The ten services in table order.
const std::vector<std::string>& ServiceNames();
// A copy of the table's rows.
std::vector<Kind> Kinds();
// The row of a service (exact name); found false and a zero Kind when none.
std::pair<Kind, bool> KindOf(std::string_view service);
// The service's port; 0 for a service not in the table. Reads the one
// field rather than copying the row, for callers on every request.
int PortOf(std::string_view service);
// The row's label, or the name itself for a service not in the table.
std::string ServiceLabel(std::string_view service);

// The uid (and gid) of a service of the app on network index n; 0 for a
// service not in the table.
uint32_t ServiceUID(int n, std::string_view service);
// 10.92.<n>.<host number> of the service; "" for a service not in the table.
std::string ServiceIP(int n, std::string_view service);
// The app network of index n narrowed to the service's one address.
base::Result<Network> ServiceNetwork(std::string_view project, int n, std::string_view service);
// The app's /etc/hosts naming the services in on (table order).
std::string HostsFile(int n, const std::vector<std::string>& on);
// "quorvane-svc-<project>-<service>".
std::string ServiceID(std::string_view project, std::string_view service);
// <local prefix>/service/<kind>@<digest>.
std::string ServiceImage(std::string_view kind, std::string_view digest);

std::string PostgresURL(const std::string& user, const std::string& password, const std::string& db);
std::string RedisURL(const std::string& user, const std::string& password, const std::string& db);

// The container description of one service; the first broken rule of its
// inputs as "runtime: ..." otherwise.
base::Result<Spec> ServiceSpec(const ServiceRun& run);

// ---- what the daemon writes for the Backend's services ----

// The files of the Backend database's own folder for the Postgres
// service's uid: passwd, group, pg_hba.conf (SCRAM-SHA-256 for every local
// and network client) and pgsodium_root.key (the key and a newline).
std::map<std::string, std::string> SupabaseFiles(uint32_t uid, const std::string& root_key);
// The six statements that make the Data API reload its schema after a
// schema change outside the Backend's own schemas: two event-trigger
// functions owned by role and their triggers (made only when missing).
std::vector<std::string> SupabaseWatchSQL(const std::string& role);
// Replaces folder/tenant-secret with the secret: made exclusively, mode
// 0600, given to uid when uid is 0 or more; removed again on a failure.
base::Status WriteRealtimeSeed(const std::string& folder, const std::string& secret, int64_t uid);
// The functions service's main module (main/index.ts of its folder).
const std::string& FunctionsMain();
// The Studio router's table: path prefix -> target on network index n,
// as a JSON object with sorted keys.
std::string StudioRoutes(int n);
// The name without control characters; "app" when nothing is left.
std::string StudioName(std::string_view name);

}  // namespace qv::runtime
