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
