/*
 * Holds the table of an app's backend services and turns a ServiceRun into the Spec of its
 * container. MakeKinds builds the rows once; lookups by service name then supply ports, labels,
 * user ids, addresses and host names. ServiceSpec checks the run, fills in what the services share
 * from the row, and lastly calls the row's Run function for the service's own command and
 * environment. A row's Slot drives both its address and its user id, so slots must stay distinct
 * and within kSlotHost.
 */
#include "qvd/runtime/services.h"

#include <csignal>
#include <mutex>
#include <regex>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/text.h"
#include "qvd/backend/signing.h"
#include "qvd/net/plan.h"
#include "qvd/runtime/containerd.h"
#include "qvd/runtime/service_runs.h"

namespace qv::runtime {

namespace detail {

std::string EscapeUserInfo(std::string_view s) {
  std::string out;
  // The unsigned type matters: isalnum is undefined for negative values, which bytes above 127 can
  // be as plain char. "p@ss" comes out as "p%40ss".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace detail

namespace {

using std::chrono::seconds;
using namespace detail;

// Last octet of each service's address, indexed by Kind::Slot: slot 0 gives 250, slot 2 gives 248.
// A new slot needs an entry here.
constexpr int kSlotHost[] = {250, 251, 248, 249, 252, 253, 254, 240, 241, 242};

void RunPostgres(const ServiceRun& run, Spec* spec) {
  spec->ImageCommand = true;
  // Supabase runs leave before the assignment below, so they get none of the stock variables;
  // ImageCommand is already set for both.
  if (run.Supabase) {
    RunSupabase(run, spec);
    return;
  }
  spec->Env = {
      "POSTGRES_USER=" + run.PostgresUser,
      "POSTGRES_DB=" + run.PostgresDB,
      "POSTGRES_PASSWORD=" + run.Password,
      "POSTGRES_HOST_AUTH_METHOD=scram-sha-256",
      "POSTGRES_INITDB_ARGS=--auth=scram-sha-256",
      "PGDATA=/var/lib/postgresql/data",
  };
}

void RunRedis(const ServiceRun& run, Spec* spec) {
  // With the append-only file on, Redis starts from that file and ignores dump.rdb, so a run that
  // must load a saved snapshot turns it off.
  spec->Args = {"redis-server", "--port",     "6379", "--requirepass", run.Password, "--protected-mode",
                "yes",          "--appendonly", run.LoadSaved ? "no" : "yes", "--dir", "/data"};
  spec->Cwd = "/data";
}

Kind Row(int slot, std::string service, std::string label, std::string image, int port, std::string host,
         int64_t reserve, int64_t memory, int64_t pids, std::string data, std::string password_env) {
  Kind k;
  k.Service = std::move(service);
  k.Label = std::move(label);
  k.Slot = slot;
  k.ImageKey = std::move(image);
  k.Port = port;
  k.Host = std::move(host);
  k.ReserveMB = reserve;
  k.MemoryMB = memory;
  k.CPUs = 1;
  k.Pids = pids;
  k.DataDir = std::move(data);
  k.PasswordEnv = std::move(password_env);
  return k;
}

std::vector<Kind> MakeKinds() {
  std::vector<Kind> t;
  Kind pg = Row(0, "postgres", "Postgres", "postgres", 5432, "db", 512, 1024, 512, "/var/lib/postgresql/data",
                "PGPASSWORD");
  pg.URLKey = "DATABASE_URL";
  pg.URL = PostgresURL;
  // ServiceSpec makes the root read-only, so the folder of the server's Unix socket needs a
  // writable mount.
  pg.Tmpfs = {"/var/run/postgresql"};
  // SIGINT asks Postgres for a fast shutdown, which ends open sessions; SIGTERM would wait for
  // clients to leave and could use up the grace.
  pg.StopSignal = SIGINT;
  pg.StopGrace = seconds(30);
  pg.Ready = Readiness::kPostgres;
  pg.Backup = BackupMethod::kDump;
  pg.BackupFile = "postgres.dump";
  pg.Switch = true;
  pg.Run = RunPostgres;
  t.push_back(pg);
  Kind redis = Row(1, "redis", "Redis", "redis", 6379, "redis", 128, 256, 512, "/data", "REDISCLI_AUTH");
  redis.URLKey = "REDIS_URL";
  redis.URL = RedisURL;
  redis.Backup = BackupMethod::kSave;
  redis.BackupFile = "redis.rdb";
  // SAVE replies only once the snapshot is written, so dump.rdb is complete when the command
  // returns successfully.
  redis.SaveArgs = {"redis-cli", "--no-auth-warning", "SAVE"};
  redis.SavedFile = "dump.rdb";
  redis.Switch = true;
  redis.Run = RunRedis;
  t.push_back(redis);
  Kind rest = Row(2, "rest", "Data API", "postgrest", 3000, "rest", 64, 256, 256, "", "PGRST_DB_PASSWORD");
  rest.Run = RunPostgREST;
  t.push_back(rest);
  Kind auth = Row(3, "auth", "Sign-in", "auth", 9999, "auth", 64, 256, 256, "", "GOTRUE_DB_PASSWORD");
  auth.Run = RunAuth;
  t.push_back(auth);
  Kind storage =
      Row(4, "storage", "File storage", "storage", 5000, "storage", 128, 512, 256, "/var/lib/storage", "STORAGE_DB_PASSWORD");
  storage.Backup = BackupMethod::kTar;
  storage.BackupFile = "storage.tar";
  storage.Run = RunStorage;
  t.push_back(storage);
  Kind img = Row(5, "imgproxy", "Image resizing", "imgproxy", 5001, "imgproxy", 128, 512, 256, "", "IMGPROXY_NONE");
  // This row has no data folder of its own; ServiceSpec mounts storage's folder instead, read-only
  // and at storage's path.
  img.ReadsFrom = "storage";
  img.Run = RunImgproxy;
  t.push_back(img);
  Kind rt = Row(6, "realtime", "Live updates", "realtime", 4000, "realtime", 256, 512, 512, "/seed", "DB_PASSWORD");
  rt.Run = RunRealtime;
  t.push_back(rt);
  Kind fn = Row(7, "functions", "Functions", "functions", 9000, "functions", 64, 512, 512, "/home/deno/functions",
                "FUNCTIONS_NONE");
  fn.DataReadOnly = true;
  // ServiceNetwork turns this into NoEgress = false; no other row sets it.
  fn.Egress = true;
  fn.Run = RunFunctions;
  t.push_back(fn);
  Kind meta = Row(8, "meta", "Studio's database helper", "meta", 8080, "meta", 0, 256, 256, "", "META_NONE");
  meta.Run = RunMeta;
  t.push_back(meta);
  Kind studio = Row(9, "studio", "Studio", "studio", 3000, "studio", 0, 768, 256, "", "STUDIO_NONE");
  studio.Run = RunStudio;
  t.push_back(studio);
  return t;
}

std::shared_mutex kinds_mu;
const std::vector<Kind>& Table() {
  // Built on first use, with thread-safe initialisation, and const afterwards, so pointers from
  // RowOf stay valid.
  static const std::vector<Kind> t = MakeKinds();
  return t;
}

// Names the services that run without a password. One added to the table is taken to need a
// password until it is listed here too.
bool NeedsPassword(std::string_view s) {
  return s != "imgproxy" && s != "functions" && s != "meta" && s != "studio";
}

// The services that make or check the app's tokens.
bool TakesTokenKeys(std::string_view s) {
  return s == "rest" || s == "auth" || s == "storage" || s == "realtime";
}

// The checks of one run after its password, data folder and log: each
// secret and settings record reaches its own service and no other, in
// this order.
base::Status CheckSettings(const ServiceRun& run) {
  const std::string& s = run.Service;
  const bool keyed = TakesTokenKeys(s);
  // Refuses both a missing secret for a keyed service and a present one for any other; a keyed
  // service's secret also needs 32 characters.
  if (keyed != !run.JWTSecret.empty() || (keyed && run.JWTSecret.size() < 32))
    return base::New(
        "runtime: the Data API, sign-in, storage and live updates need the app's JWT secret (32 characters at least), "
        "and only they");
  if (keyed ? !backend::ParseSigningKey(run.SigningKey) : !run.SigningKey.empty())
    return base::New(
        "runtime: the Data API, sign-in, storage and live updates need the app's signing key, and only they");
  if (run.Realtime.has_value() != (s == "realtime"))
    return base::New("runtime: live updates need their secrets, and only they");
  if (run.Realtime) QV_TRY(run.Realtime->Check());
  if (run.Functions.has_value() != (s == "functions"))
    return base::New("runtime: functions need their variables, and only they");
  // Studio and meta must both carry this record, but meta is checked for CryptoKey alone; the
  // admin password and the app's keys are demanded of studio only.
  if (run.Studio.has_value() != (s == "studio" || s == "meta"))
    return base::New("runtime: Studio needs its settings, and only it");
  if (run.Studio) {
    const StudioRun& st = *run.Studio;
    if (st.CryptoKey.size() < 32) return base::New("runtime: Studio needs its 32-character key");
    if (s == "studio" && (st.AdminPassword.empty() || st.AnonKey.empty() || st.ServiceKey.empty() ||
                          st.JWTSecret.size() < 32))
      return base::New("runtime: Studio needs the database's admin password, the app's JWT secret and its keys");
  }
  if (run.Storage.has_value() != (s == "storage"))
    return base::New("runtime: storage needs its settings, and only it");
  if (run.Storage) QV_TRY(run.Storage->Check());
  if (run.Auth.has_value() != (s == "auth")) return base::New("runtime: sign-in needs its settings, and only it");
  if (run.Auth) QV_TRY(run.Auth->Check());
  if (run.Supabase) {
    const std::string& f = run.Supabase->Files;
    // The folder must be absolute, already in normal form and different from the data folder; a
    // path CleanPath would change is refused.
    if (s != "postgres" || run.Supabase->AdminPassword.empty() || f.empty() || f[0] != '/' || CleanPath(f) != f ||
        f == run.DataDir)
      return base::New("runtime: Supabase's Postgres needs its admin password and its files' own folder");
  }
  return base::Ok();
}

}  // namespace

// Same order as the slots in MakeKinds and as Services in leftovers.h. The three lists are
// separate, so a new service goes into each.
const std::vector<std::string>& ServiceNames() {
  static const std::vector<std::string> names = {"postgres", "redis",     "rest", "auth",  "storage",
                                             "imgproxy", "realtime", "functions", "meta", "studio"};
  return names;
}

std::vector<Kind> Kinds() {
  std::shared_lock l(kinds_mu);
  return Table();
}

namespace {

// The service's row; nullptr for none. The caller holds kinds_mu.
const Kind* RowOf(std::string_view service) {
  for (const Kind& k : Table())
    if (k.Service == service) return &k;
  return nullptr;
}

}  // namespace

// Returns a copy of the row, or an empty Kind and false for an unknown name; callers must test the
// flag before using the row.
std::pair<Kind, bool> KindOf(std::string_view service) {
  std::shared_lock l(kinds_mu);
  const Kind* k = RowOf(service);
  return k ? std::pair{*k, true} : std::pair{Kind{}, false};
}

int PortOf(std::string_view service) {
  std::shared_lock l(kinds_mu);
  const Kind* k = RowOf(service);
  return k ? k->Port : 0;
}

std::string ServiceLabel(std::string_view service) {
  auto [k, ok] = KindOf(service);
  return ok && !k.Label.empty() ? k.Label : std::string(service);
}

// Three bands with strides of 2, 5 and 4 keep apps and services apart: storage (slot 4) of app 3
// gets 221000 + 15 + 2 = 221017. The bands stay disjoint for n up to 255, the largest that fits an
// address octet. An unknown service gives 0, which is root's id, so check the name first.
uint32_t ServiceUID(int n, std::string_view service) {
  auto [k, ok] = KindOf(service);
  if (!ok) return 0;
  const auto N = static_cast<uint32_t>(n);
  const auto slot = static_cast<uint32_t>(k.Slot);
  if (slot <= 1) return 220000 + 2 * N + slot;
  if (slot <= 6) return 221000 + 5 * N + (slot - 2);
  return 223000 + 4 * N + (slot - 7);
}

base::Result<Network> ServiceNetwork(std::string_view project, int n, std::string_view service) {
  auto [k, ok] = KindOf(service);
  if (!ok) return base::New("runtime: unknown service " + base::Quote(service));
  QV_ASSIGN(Network net, net::AppNetwork(project, n));
  net.NoEgress = !k.Egress;
  // A range of one address pins the container to the address that HostsFile writes for it.
  net.RangeStart = net.RangeEnd = ServiceIP(n, service);
  return net;
}

std::string ServiceIP(int n, std::string_view service) {
  auto [k, ok] = KindOf(service);
  if (!ok) return "";
  return fmt::format("10.92.{}.{}", n, kSlotHost[k.Slot]);
}

std::string HostsFile(int n, const std::vector<std::string>& on) {
  std::string out = "# quorvane: this app's own services\n127.0.0.1\tlocalhost\n::1\tlocalhost\n";
  for (const Kind& k : Kinds()) {
    if (std::find(on.begin(), on.end(), k.Service) == on.end()) continue;
    out += fmt::format("10.92.{}.{}\t{}\n", n, kSlotHost[k.Slot], k.Host);
  }
  return out;
}

std::string ServiceID(std::string_view project, std::string_view service) {
  // Project ids that pass ServiceSpec contain no hyphen, so the project part ends at the first
  // hyphen after the prefix.
  return fmt::format("quorvane-svc-{}-{}", project, service);
}

std::string ServiceImage(std::string_view kind, std::string_view digest) {
  return fmt::format("{}/service/{}@{}", kLocalImagePrefix, kind, digest);
}

std::string PostgresURL(const std::string& user, const std::string& password, const std::string& db) {
  return "postgresql://" + EscapeUserInfo(user) + ":" + EscapeUserInfo(password) + "@db:5432/" + db;
}

// User and database go unused; the parameters are there so that the function fits Kind::URL as
// PostgresURL does.
std::string RedisURL(const std::string& /*user*/, const std::string& password, const std::string& /*db*/) {
  return "redis://:" + password + "@redis:6379/0";
}

base::Result<Spec> ServiceSpec(const ServiceRun& run) {
  static const std::regex project_re("^[a-z2-7]{6,32}$");
  if (!std::regex_match(run.Project, project_re)) return base::New("runtime: bad project id " + base::Quote(run.Project));
  auto [k, ok] = KindOf(run.Service);
  if (!ok) return base::New("runtime: unknown service " + base::Quote(run.Service));
  if (!run.Class.empty() && run.Class != "runsc")
    return base::New(fmt::format("runtime: a service runs only in {}, not {}", "runsc", run.Class));
  // A service that only reads another's folder needs DataDir as well, since that is the folder
  // mounted for it.
  if ((NeedsPassword(run.Service) && run.Password.empty()) ||
      ((!k.DataDir.empty() || !k.ReadsFrom.empty()) && run.DataDir.empty()) || run.LogPath.empty())
    return base::New("runtime: a service needs its password, data folder and log");
  QV_TRY(CheckSettings(run));
  QV_ASSIGN(Network network, ServiceNetwork(run.Project, run.NetIndex, run.Service));

  Spec s;
  s.ID = ServiceID(run.Project, run.Service);
  s.Image = run.Image;
  s.UID = s.GID = ServiceUID(run.NetIndex, run.Service);
  s.Class = "runsc";
  s.Network = network;
  s.MemoryMB = k.MemoryMB;
  s.CPUs = k.CPUs;
  s.Pids = k.Pids;
  s.MemoryLowMB = k.ReserveMB;
  s.CPUWeight = 100;
  s.ReadOnlyRoot = true;
  s.TmpMB = 64;
  s.Tmpfs = k.Tmpfs;
  s.StopSignal = k.StopSignal;
  s.StopGrace = k.StopGrace;
  s.LogPath = run.LogPath;
  s.JobRunner = run.JobRunner;
  s.Labels = {{"qv.project", run.Project}, {"qv.service", run.Service}};
  if (!k.DataDir.empty()) {
    s.Mounts.push_back({run.DataDir, k.DataDir, k.DataReadOnly});
  } else if (!k.ReadsFrom.empty()) {
    auto [other, found] = KindOf(k.ReadsFrom);
    if (found) s.Mounts.push_back({run.DataDir, other.DataDir, true});
  }
  // Runs last, on a checked run and a filled Spec, so a service can add to or replace the shared
  // settings above.
  k.Run(run, &s);
  return s;
}

// Gives an empty text when the signing key does not parse; CheckSettings has already refused that
// for the services that take token keys.
std::string ServiceRun::VerifyJWKS() const {
  auto key = backend::ParseSigningKey(SigningKey);
  if (!key) return "";
  return backend::VerifyJWKS(key->Public(), JWTSecret);
}

}  // namespace qv::runtime
