// The companion services an app may have beside its copies, each in a
// sandbox of its own on the app's network: its Postgres, a Redis, and the
// hosted-backend set. This is the one fixed table of them (address, uid,
// port, resources, data folder, stop behaviour, readiness, backup method)
// and ServiceSpec, which turns one service's inputs into the description of
// its container. Only Postgres and Redis have their own part of the
// description here; the others are refused by ServiceSpec until they do.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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
};

struct StorageRun {
  std::string AnonKey;
  std::string ServiceKey;
  std::string S3KeyID;
  std::string S3Secret;
  double CPUs = 0;
};

struct RealtimeRun {
  std::string SecretKeyBase;
  std::string EncKey;
  std::string AdminSecret;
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
};

// The ten services in table order.
const std::vector<std::string>& ServiceNames();
// A copy of the table's rows.
std::vector<Kind> Kinds();
// The row of a service (exact name); found false and a zero Kind when none.
std::pair<Kind, bool> KindOf(std::string_view service);
// The row's label, or the name itself for a service not in the table.
std::string ServiceLabel(std::string_view service);

// The uid (and gid) of a service of the app on network index n; 0 for a
// service not in the table.
uint32_t ServiceUID(int n, std::string_view service);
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

}  // namespace qv::runtime
