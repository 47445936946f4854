/*
 * Runs the databases and other services that live in sandboxes beside an app, from their secrets
 * and images to their starts, stops and on/off switches. A start goes through StartServiceConf,
 * which gathers image, login and settings, replaces the sandbox under the service's ID, waits
 * until it answers and only then enters it in services_, where addresses, memory sums and stops
 * look it up. mu_ guards that map, runner_ and stopping_; img_mu_ guards the image records;
 * start_mu_ guards starting_, which lets one start at a time run for a service of an app.
 * StopAllServices sets closing_ and may leave threads running, which the destructor joins.
 */
#include "cmd/qvd/daemon/hosted/services/services.h"

#include <libpq-fe.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/files.h"
#include "base/json_value.h"
#include "base/random.h"
#include "base/text.h"
#include "cmd/qvd/daemon/run/admission.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/model/app_env.h"
#include "cmd/qvd/daemon/hosted/services/backend_db.h"
#include "cmd/qvd/daemon/hosted/services/pg_conn.h"
#include "cmd/qvd/daemon/model/patterns.h"
#include "cmd/qvd/daemon/hosted/services/postgis.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "core/api/server.h"
#include "qvd/build/base_image.h"
#include "qvd/build/source.h"
#include "qvd/backend/secrets.h"
#include "qvd/backend/signing.h"
#include "qvd/keys/keys.h"
#include "qvd/runtime/containerd.h"
#include "qvd/runtime/image_store.h"
#include "qvd/runtime/jobexec.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;

// The cast to unsigned char matters: toupper is undefined for a negative char, which a byte above
// 127 can be. "postgres" becomes "POSTGRES".
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}


// Digits come out lowest first, so each goes in at the front: 71 gives 'z' (71 % 36 = 35), then
// '1' (71 / 36 = 1), read as "1z". Zero and negative numbers both give "0".
std::string Base36(int64_t n) {
  if (n <= 0) return "0";
  std::string out;
  while (n > 0) {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
    n /= 36;
  }
  return out;
}

// Parts of a second are dropped: 120s reads "2m0s", 59.9s reads "59s" and 200ms reads "0s".
std::string Short(std::chrono::nanoseconds d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s >= 60) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}s", s);
}

// Sleeps in naps of at most 20ms so that the end of ctx is noticed soon, not after the whole of d.
// True means the full time passed and ctx is still going.
bool WaitOrEnd(const base::Context& ctx, std::chrono::nanoseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (ctx.Done()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(20ms, until - std::chrono::steady_clock::now()));
  }
  return !ctx.Done();
}

// What a failed first start wrote into a service's folder goes again, so
// that the next start begins from nothing.
base::Status EmptyFolder(const std::string& dir) {
  // A folder that can't be opened sets ec and gives a loop of no turns, so the error is looked at
  // after the loop. The folder itself stays; only its entries are removed.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) QV_TRY(base::RemoveTree(e.path().string()));
  if (ec) return base::New("list " + dir + ": " + ec.message());
  return base::Ok();
}

// The message names the service by its label, while the context keeps the plain service name. The
// tail is shown as evidence as it is given, so it has to be masked before it gets here, as
// ServiceTail does.
errors::Error StartError(const std::string& service, std::vector<std::string> tail) {
  errors::Error e = CatalogErr("QV-DATABASE-008", {{"service", runtime::ServiceLabel(service)}}, "");
  e.context.settings = std::map<std::string, std::string>{{"service", service}};
  e.evidence.log_lines = std::move(tail);
  return e;
}

}  // namespace

// The order is a rule: a password name and a URL name for each of runtime::ServiceNames() come
// first, and the rest follow. ServiceSecrets skips the first part by its length, so a new name
// that isn't part of such a pair belongs after the first loop.
const std::vector<std::string>& ServiceSecretNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const std::string& s : runtime::ServiceNames()) {
      out.push_back(SecretServicePassword(s));
      out.push_back(SecretServiceURL(s));
    }
    out.emplace_back("SERVICE_POSTGRES_RO_PASSWORD");
    for (const std::string& n : backend::BackendSecretNames()) out.push_back(n);
    for (const char* n : {"SERVICE_AUTH_RELAY_PASSWORD", "SERVICE_AUTH_GOOGLE_CLIENT_ID", "SERVICE_AUTH_GOOGLE_SECRET",
                          "SERVICE_AUTH_GITHUB_CLIENT_ID", "SERVICE_AUTH_GITHUB_SECRET"})
      out.emplace_back(n);
    out.emplace_back(backend::kS3KeyID);
    out.emplace_back(backend::kS3Secret);
    for (const char* n : {"SERVICE_REALTIME_KEY_BASE", "SERVICE_REALTIME_ENC_KEY", "SERVICE_REALTIME_ADMIN_SECRET",
                          "SERVICE_STUDIO_CRYPTO_KEY"})
      out.emplace_back(n);
    return out;
  }();
  return names;
}

// These names are the keys under which the secrets are stored: "redis" gives
// SERVICE_REDIS_PASSWORD. A change here would leave stored passwords unfound, and ServicePassword
// would make new ones.
std::string SecretServicePassword(const std::string& s) { return "SERVICE_" + Upper(s) + "_PASSWORD"; }
std::string SecretServiceURL(const std::string& s) { return "SERVICE_" + Upper(s) + "_URL"; }

// Empty for an unknown service and for a kind that has no URL to give, so callers can't take an
// empty answer for an address.
std::string ServiceURL(const DatabaseConf* db, const std::string& s, const std::string& password) {
  auto [k, ok] = runtime::KindOf(s);
  if (!ok || !k.URL) return "";
  return k.URL(PgUser(db), password, PgDB(db));
}

// An app's services share one folder, with a data folder and a log file side by side:
// projects/<app>/services/postgres and projects/<app>/services/postgres.log.
std::string ServicesDir(const std::string& root, const std::string& app) { return root + "/projects/" + app + "/services"; }
std::string ServiceDataDir(const std::string& root, const std::string& app, const std::string& s) {
  return ServicesDir(root, app) + "/" + s;
}
std::string ServiceLog(const std::string& root, const std::string& app, const std::string& s) {
  return ServicesDir(root, app) + "/" + s + ".log";
}

// What the API shows of an app's databases. A website gets no view at all unless its Backend is
// on; another app gets one even when nothing is switched on, since db may be null here.
std::optional<api::Database> DatabaseView(const Project& p, const std::string& root) {
  const DatabaseConf* db = p.database ? &*p.database : nullptr;
  if (p.kind == "static" && !(db && (db->backend || db->supabase))) return std::nullopt;
  api::Database v;
  v.postgres = ServiceOn(db, "postgres");
  v.redis = ServiceOn(db, "redis");
  v.postgis = db && db->postgis;
  v.supabase = db && db->supabase;
  v.backend = db && db->backend;
  for (const runtime::Kind& k : runtime::Kinds()) {
    // A service that can be switched and is off, yet has its data folder, is listed as kept. That
    // is how data left by ServiceOffSwitch stays visible.
    if (!k.Switch || ServiceOn(db, k.Service)) continue;
    struct stat st {};
    if (::stat(ServiceDataDir(root, p.id, k.Service).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      v.kept.push_back(k.Service);
  }
  return v;
}

// ---- secrets, environment, hosts ---------------------------------------------

base::Result<std::string> AppServices::ServicePassword(const std::string& app, const std::string& service,
                                                       bool create) {
  // Finds the stored password or makes one. With create false a missing password is an empty
  // string and no error, so a caller that only looks has to check for empty.
  keys::Store* store = u_.secrets ? u_.secrets() : nullptr;
  if (store == nullptr) return base::New("read the service's password");
  // Two first uses at once must not make two passwords.
  static std::mutex first_use;
  // The lock is static, so it is held across the read and the write for every app and service.
  // Without it two callers could both find nothing, and the second Set would replace a password
  // the first had already handed out.
  std::lock_guard l(first_use);
  auto values = store->Values(app, keys::kPrivate);
  if (!values) return base::Wrap(values.error(), "read the service's password");
  const std::string name = SecretServicePassword(service);
  // A stored but empty value counts as no password and is replaced when create is set.
  if (auto it = values->find(name); it != values->end() && !it->second.empty()) return it->second;
  if (!create) return std::string();
  // The URL form of Base64 has no '+' or '/', so the password can stand inside a connection URL
  // without breaking it up.
  std::string pw = base::Base64URL(base::RandomBytes(32));
  if (base::Status st = store->Set(app, name, keys::kPrivate, pw); !st)
    return base::Wrap(st.error(), "keep the service's password");
  return pw;
}

// Builds the NAME=value lines an app gets for its switched-on services, with the Backend's lines
// after them. Calling it can make a password, because a service may be listed before its first
// start.
base::Result<std::vector<std::string>> AppServices::ServiceEnv(const std::string& app) {
  auto rec = u_.apps.Get(app);
  const DatabaseConf* db = rec && rec->database ? &*rec->database : nullptr;
  std::vector<std::string> out;
  for (const std::string& s : ServiceList(db)) {
    auto [k, ok] = runtime::KindOf(s);
    if (!ok || k.URLKey.empty()) continue;
    // This fails when there is no secret store, so the store fetched below is only used after one
    // was found here.
    QV_ASSIGN(std::string pw, ServicePassword(app, s, true));
    keys::Store* store = u_.secrets();
    auto values = store->Values(app, keys::kPrivate);
    if (!values) return base::Wrap(values.error(), "read the service's URL");
    std::string url;
    // A URL kept in the secrets wins over the one built from the settings and the password.
    if (auto it = values->find(SecretServiceURL(s)); it != values->end()) url = it->second;
    if (url.empty()) url = ServiceURL(db, s, pw);
    out.push_back(k.URLKey + "=" + url);
  }
  QV_ASSIGN(std::vector<std::string> backend, BackendEnv(app));
  out.insert(out.end(), backend.begin(), backend.end());
  return out;
}

// The values to hide in an app's text, keyed by the name shown in their place. No store or a
// failed read gives an empty map and not an error.
std::map<std::string, std::string> AppServices::ServiceSecrets(const std::string& app) {
  std::map<std::string, std::string> out;
  keys::Store* store = u_.secrets ? u_.secrets() : nullptr;
  if (store == nullptr) return out;
  auto values = store->Values(app, keys::kPrivate);
  if (!values) return out;
  for (const runtime::Kind& k : runtime::Kinds()) {
    auto it = values->find(SecretServicePassword(k.Service));
    if (it == values->end() || it->second.empty()) continue;
    // A service with a URL variable is hidden under that variable's name, the one the app itself
    // knows; the others go under their secret's name.
    out[k.URLKey.empty() ? SecretServicePassword(k.Service) : k.URLKey] = it->second;
  }
  // The read-only role's password and every Backend secret (keys, role
  // passwords, sign-in's, storage's, live updates' and Studio's) are hidden
  // under their own names wherever an app's text is shown.
  const std::vector<std::string>& names = ServiceSecretNames();
  // The pairs at the front of the list were handled by the loop above, so this starts behind them.
  // With three service names the pairs fill places 0 to 5 and the walk starts at 6.
  for (size_t i = 2 * runtime::ServiceNames().size(); i < names.size(); ++i)
    if (auto it = values->find(names[i]); it != values->end() && !it->second.empty()) out[names[i]] = it->second;
  return out;
}

// Writes the app's hosts file anew from the services now on and gives its path. An empty path
// means that nothing is on and no file was written.
base::Result<std::string> AppServices::HostsFile(const std::string& app, int index) {
  auto rec = u_.apps.Get(app);
  std::vector<std::string> on = ServiceList(rec && rec->database ? &*rec->database : nullptr);
  if (on.empty()) return std::string();
  const std::string path = u_.data_root + "/projects/" + app + "/hosts";
  QV_TRY(base::WriteFileAtomic(path, runtime::HostsFile(index, on), 0644));
  return path;
}

// ---- images ------------------------------------------------------------------

std::string AppServices::ServiceImagesFile() const { return u_.data_root + "/service-images.json"; }

base::json::Value AppServices::ReadServiceImages() const {
  // A file that is missing or can't be read names nothing; the sweep then
  // rewrites it from what it could keep.
  base::json::Value recs = base::json::Value::object();
  // Reads at most 1 MiB; a file the read refuses is treated like a missing one.
  auto text = base::ReadFile(ServiceImagesFile(), 1 << 20);
  if (!text) return recs;
  auto parsed = base::json::Parse(*text, base::json::Mode::kLenient);
  if (!parsed || !parsed->is_object()) return recs;
  // Only entries with both a string pin and a string ref get through, so callers can read the two
  // without checking their types again.
  for (auto& [kind, rec] : parsed->items())
    if (rec.is_object() && rec.contains("pin") && rec["pin"].is_string() && rec.contains("ref") && rec["ref"].is_string())
      recs[kind] = rec;
  return recs;
}

// nlohmann::json holds an object's keys in a sorted map, so parsing the dumped text into it puts
// them in order. The same records then give the same bytes, whatever order they were added in.
base::Status AppServices::WriteServiceImages(const base::json::Value& recs) const {
  // Compact, keys sorted.
  nlohmann::json sorted = nlohmann::json::parse(recs.dump());
  return base::WriteFileAtomic(ServiceImagesFile(), sorted.dump(), 0600);
}

// Removes the service images that no app's settings call for at the present pin, and rewrites the
// records to match what it kept.
void AppServices::SweepServiceImages(const base::Context& ctx) {
  runtime::ImageStore* images = u_.images ? u_.images() : nullptr;
  if (images == nullptr) return;
  // Held from the reading of the records to their writing. ServiceImage takes the same lock, so an
  // image it has copied but not yet recorded can't be swept away in between.
  std::lock_guard l(img_mu_);
  // The Studio's images stay while an app may open it: fetching them again
  // at the next opening after every restart is a long wait.
  std::set<std::string> used;
  // Counts what the settings ask for and not what is running, so an app that is stopped keeps its
  // images too.
  for (const Project& p : u_.apps.All())
    for (std::string& kind : ImageKinds(p.database ? &*p.database : nullptr)) used.insert(std::move(kind));
  const std::map<std::string, std::string> pins = u_.pins ? u_.pins() : std::map<std::string, std::string>{};
  base::json::Value recs = ReadServiceImages(), kept = base::json::Value::object();
  std::set<std::string> keep;
  for (auto& [kind, rec] : recs.items()) {
    auto pin = pins.find(kind);
    // A record survives only when an app uses its kind, the kind still has a pin and the pin is
    // the one the image was made from. After a pin moves, the old image is therefore no longer
    // kept and goes below.
    if (!used.count(kind) || pin == pins.end() || rec.value("pin", "") != pin->second) continue;
    kept[kind] = rec;
    keep.insert(rec.value("ref", ""));
  }
  auto listed = images->ListImages(ctx, runtime::paths.Namespace,
                                   std::string(runtime::kLocalImagePrefix) + "/service/");
  // Returning here leaves the records file as it was, so images that are still there stay named in
  // it.
  if (!listed) {
    u_.log.Logf("qvd: ERROR listing service images: {}", listed.error().Message());
    return;
  }
  for (const std::string& ref : *listed) {
    if (keep.count(ref)) continue;
    // A failed removal is only logged. The image is then in no record, so a later sweep that lists
    // it tries again.
    if (base::Status st = images->RemoveImage(ctx, runtime::paths.Namespace, ref); !st)
      u_.log.Logf("qvd: ERROR removing image {}: {}", ref, st.error().Message());
  }
  if (base::Status st = WriteServiceImages(kept); !st) u_.log.Logf("qvd: service images: {}", st.error().Message());
}

// Gives the local name of the image for a kind, from the records when it is still good, else by
// pulling the pinned image or by building it. The result is recorded with its pin, so the next
// call for that kind ends at the first check.
base::Result<std::string> AppServices::ServiceImage(const base::Context& ctx, const std::string& service,
                                                    const std::string& kind) {
  runtime::ImageStore* images = u_.images ? u_.images() : nullptr;
  if (!Up() || images == nullptr || u_.builder == nullptr) return u_.engine_down(base::New("no image store"));
  std::map<std::string, std::string> pins = u_.pins ? u_.pins() : std::map<std::string, std::string>{};
  auto pin = pins.find(kind);
  if (pin == pins.end() || pin->second.empty())
    return Internal(u_.log, "get the database image", base::New("no pinned image for " + base::Quote(kind)));
  // Held through the pull or build, so fetches run one at a time. A second caller for the same
  // kind waits and then finds the first one's record instead of fetching again.
  std::lock_guard l(img_mu_);
  base::json::Value recs = ReadServiceImages();
  // The pin has to match as well as the kind, so a changed pin leads to a new fetch. The image is
  // then looked up too, since a record can outlive the image it names.
  if (recs.contains(kind) && recs[kind].is_object() && recs[kind].value("pin", "") == pin->second) {
    std::string ref = recs[kind].value("ref", "");
    if (!ref.empty() && images->ImageInfo(ctx, ref)) return ref;
  }
  const std::string label = kind == "postgis" ? "PostGIS" : kind == "supabase" ? "Backend" : runtime::ServiceLabel(service);
  // Logs the full error and gives the user a short reason in its place. A cause not singled out
  // below keeps the general reason.
  auto fail = [&](const base::Err& err) -> base::Err {
    // A build stopped by its caller is the caller's own end, not a failure.
    if (base::Is(err, base::ErrCanceled)) return err;
    u_.log.Logf("qvd: {} image: {}", label, err.Message());
    std::string reason = "it couldn't be built here";
    if (auto* ie = base::As<build::ImageError>(err)) {
      if (ie->failure == "base_image" && ie->base == "digest_mismatch") {
        reason = "the download isn't the exact image " + label + " is pinned to";
      } else if (ie->failure == "base_image") {
        // A cause that baseReason doesn't list leaves the reason as it was set above.
        if (auto r = baseReason().find(ie->base); r != baseReason().end()) reason = r->second;
      } else if (ie->failure == "no_builder") {
        reason = "the image builder couldn't start";
      }
    }
    return Catalogued(CatalogErr("QV-DATABASE-009", {{"service", label}, {"reason", reason}}, ""));
  };
  // A build of the service's one FROM line gives back the pinned image
  // itself: pulled by its digest straight into the engine, it needs no
  // builder, no copy of its layers and no second digest.
  if (images->CanPull()) {
    // Once the pull is through, the copy and the cleanup run to their end even if the caller gives
    // up, so no half-done step is left behind.
    const base::Context keep = base::Context::WithoutCancel(ctx);
    const std::string& pinned = pin->second;
    // The digest is what follows the last '@': "name@sha256:12ab" gives "sha256:12ab". A pin
    // without one is refused before anything is pulled.
    const size_t at = pinned.rfind('@');
    if (at == std::string::npos) return fail(base::New("the pin " + base::Quote(pinned) + " names no digest"));
    if (base::Status st = images->PullImage(ctx, pinned); !st) return fail(st.error());
    const std::string ref = runtime::ServiceImage(kind, pinned.substr(at + 1));
    auto copied = images->CopyImage(keep, runtime::paths.Namespace, pinned, ref);
    if (!copied) {
      // The pulled image has no record, so it is taken away again when the copy fails. The copy's
      // error is the one returned; a failed removal is only logged.
      if (base::Status st = images->RemoveImage(keep, runtime::paths.Namespace, pinned); !st)
        u_.log.Logf("qvd: remove pulled image {}: {}", pinned, st.error().Message());
      return fail(copied.error());
    }
    // Written only after the copy is there, so a record never names an image that was not made.
    recs[kind] = {{"pin", pinned}, {"ref", ref}};
    if (base::Status st = WriteServiceImages(recs); !st) return Internal(u_.log, "keep the database image", st.error());
    u_.log.Logf("qvd: {} image {} (pulled {})", kind, ref, pinned);
    return ref;
  }
  build::ImageBuild in;
  // The time in nanoseconds, shortened by Base36, keeps the ids of two builds of one kind apart.
  in.id = "svc-" + kind + "-" +
          Base36(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                     .count());
  in.dockerfile = "FROM " + pin->second + "\n";
  auto built = u_.builder->BuildImage(ctx, in, [this](std::string_view line) { u_.log.Logf("{}", line); });
  if (!built) return fail(built.error());
  const std::string ref = runtime::ServiceImage(kind, built->digest);
  // As with the pull, the steps after the build no longer follow the caller's cancel. The copy
  // moves the image out of the builder's namespace to its local name.
  const base::Context keep = base::Context::WithoutCancel(ctx);
  auto copied = images->CopyImage(keep, std::string(runtime::kBuildkitNamespace), built->name, ref);
  if (!copied) {
    if (base::Status st = images->RemoveImage(keep, std::string(runtime::kBuildkitNamespace), built->name); !st)
      u_.log.Logf("qvd: remove built image {}: {}", built->name, st.error().Message());
    return fail(copied.error());
  }
  recs[kind] = {{"pin", pin->second}, {"ref", ref}};
  if (base::Status st = WriteServiceImages(recs); !st) return Internal(u_.log, "keep the database image", st.error());
  u_.log.Logf("qvd: {} image {} (from {})", kind, ref, pin->second);
  return ref;
}

// ---- readiness -------------------------------------------------------------

namespace {

// One attempt: sign in and run a query. The query matters, since an open connection alone doesn't
// show that the server answers.
base::Status TryPostgres(const std::string& conninfo) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  base::Status out = base::Ok();
  if (PQstatus(c) != CONNECTION_OK) {
    // The text belongs to the connection, so it is copied before PQfinish frees it. libpq ends its
    // messages with a newline, which is cut off because the message is wrapped into a longer line.
    std::string m = PQerrorMessage(c);
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    out = base::New(m);
  } else {
    PGresult* r = PQexec(c, "SELECT 1");
    if (PQresultStatus(r) != PGRES_TUPLES_OK) out = base::New(PQresultErrorMessage(r));
    PQclear(r);
  }
  // libpq wants PQfinish for a failed connection too; without it each failed attempt of the wait
  // would leak one.
  PQfinish(c);
  return out;
}

}  // namespace

// Tries at once and then every 200ms until the database answers, so even a limit of zero gets one
// attempt. The limit is looked at between attempts and doesn't cut one short.
base::Status WaitPostgres(const base::Context& ctx, const std::string& host, int port, const std::string& user,
                          const std::string& password, const std::string& db, std::chrono::nanoseconds limit) {
  // Key/value form: nothing in the password can change what is asked.
  const std::string conninfo = PgConnInfo(host, port, user, password, db);
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    base::Status st = TryPostgres(conninfo);
    if (st) return st;
    // The caller's end and the time limit both come out here. ctx is asked first, so a stopped
    // start isn't reported as a database that didn't answer.
    if (std::chrono::steady_clock::now() >= until || !WaitOrEnd(ctx, 200ms)) {
      if (ctx.Done()) return ctx.Error();
      return base::Wrap(st.error(), fmt::format("not answering SELECT 1 on {} within {}", PgHostPort(host, port), Short(limit)));
    }
  }
}

// The readiness check for services that aren't Postgres: a connection that is accepted is enough,
// and nothing is sent over it. It retries and ends as WaitPostgres does.
base::Status WaitTCP(const base::Context& ctx, const std::string& host, int port, std::chrono::nanoseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    base::Err last;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // The host is a sandbox's IP, so it is only parsed; no name lookup can add its own delay to
    // the wait.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) == 0 && res) {
      int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // On Linux the send timeout also bounds connect, so an address that drops packets costs one
      // second per attempt and not the system's much longer wait.
      timeval tv{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      int rc = ::connect(fd, res->ai_addr, res->ai_addrlen);
      // Kept at once, because close and freeaddrinfo may overwrite errno before the error is
      // built.
      int e = errno;
      ::close(fd);
      ::freeaddrinfo(res);
      if (rc == 0) return base::Ok();
      last = base::SysErr("dial " + PgHostPort(host, port), e);
    } else {
      last = base::New("bad address " + host);
    }
    if (std::chrono::steady_clock::now() >= until || !WaitOrEnd(ctx, 200ms)) {
      if (ctx.Done()) return ctx.Error();
      return base::Wrap(last, fmt::format("not answering on {} within {}", PgHostPort(host, port), Short(limit)));
    }
  }
}

// ---- starting and stopping ---------------------------------------------------

std::string AppServices::Mask(const std::string& app, std::string_view text) const {
  // With no mask function set, the text comes back unchanged.
  return u_.mask ? u_.mask(app, text) : std::string(text);
}

// Starts the service with the settings stored for the app. StartServiceConf takes them as an
// argument so that ServiceOnSwitch can start a service on settings that aren't stored yet.
base::Status AppServices::StartServiceAs(const base::Context& ctx, const std::string& app, int index,
                                         const std::string& service, bool load) {
  auto rec = u_.apps.Get(app);
  return StartServiceConf(ctx, app, index, service, load, rec && rec->database ? &*rec->database : nullptr);
}

// What a service signs in with. postgres and redis have a password of their own; rest, auth and
// storage use the password of their database role; realtime uses the administrator's. Any other
// service gets an empty login, and its empty jwt makes StartServiceConf skip the signing key.
base::Result<AppServices::Login> AppServices::ServiceLogin(const std::string& app, const std::string& service) {
  Login out;
  if (service == "postgres" || service == "redis") {
    QV_ASSIGN(out.password, ServicePassword(app, service, true));
    return out;
  }
  static const std::map<std::string, std::string> roles = {
      {"rest", "authenticator"}, {"auth", "supabase_auth_admin"}, {"storage", "supabase_storage_admin"}};
  const bool keyed = roles.count(service) || service == "realtime";
  if (!keyed) return out;
  keys::Store* store = u_.secrets ? u_.secrets() : nullptr;
  if (store == nullptr) return base::New("read the service's secret");
  if (auto role = roles.find(service); role != roles.end()) {
    QV_ASSIGN(auto passwords, backend::SupabaseRolePasswords(*store, app));
    out.password = passwords[role->second];
  } else {
    // Live updates sign in as the database's administrator, whose password
    // the database was made with: it is read here, never made.
    QV_ASSIGN(out.password, backend::KeptSecret(*store, app, backend::kAdminPassword, false, nullptr));
    if (out.password.empty()) return base::New("the database's admin password isn't here");
  }
  // The services that come this far share one secret per app, made by whichever asks first, so a
  // token signed with it for one is good for the others.
  QV_ASSIGN(out.jwt, backend::KeptSecret(*store, app, backend::kJWTSecret, true, backend::RandomSecret));
  return out;
}

namespace {

// The services that start only on demand, and the action a failure to
// prepare one names.
const std::map<std::string, std::string>& OnDemandActions() {
  static const std::map<std::string, std::string> m = {
      {"storage", "start the app's file storage"}, {"imgproxy", "start the app's file storage"},
      {"realtime", "start the app's live updates"}, {"functions", "start the app's functions"},
      {"meta", "start the app's Studio"},           {"studio", "start the app's Studio"},
  };
  return m;
}

}  // namespace

// A start's turn at one service of an app: taken by waiting for the start
// before it to end, given back when the start ends.
class AppServices::StartTurn {
 public:
  StartTurn(AppServices& s, std::pair<std::string, std::string> key) : s_(s), key_(std::move(key)) {}
  StartTurn(const StartTurn&) = delete;
  StartTurn& operator=(const StartTurn&) = delete;
  // A turn that was never taken must not be given back: the key in starting_ then belongs to the
  // start this one was waiting for.
  ~StartTurn() {
    if (!held_) return;
    {
      std::lock_guard l(s_.start_mu_);
      s_.starting_.erase(key_);
    }
    s_.start_cv_.notify_all();
  }
  // False when ctx ended first.
  bool Take(const base::Context& ctx) {
    // Checking for the key and inserting it happen under one lock, so two waiters can't both see
    // the turn as free.
    std::unique_lock l(s_.start_mu_);
    while (s_.starting_.count(key_)) {
      if (ctx.Done()) return false;
      // The end of ctx doesn't wake this wait, so it looks up every 50ms to notice it.
      s_.start_cv_.wait_for(l, std::chrono::milliseconds(50));
    }
    s_.starting_.insert(key_);
    held_ = true;
    return true;
  }

 private:
  AppServices& s_;
  std::pair<std::string, std::string> key_;
  bool held_ = false;
};

// The one way a service starts. Image, login, folders and settings are made ready first, so a
// failure there leaves a running sandbox alone. Then the old sandbox is stopped, the new one
// started and waited for, and only a service that answers is tracked. A failure after the start
// stops the sandbox again.
base::Status AppServices::StartServiceConf(const base::Context& ctx, const std::string& app, int index,
                                           const std::string& service, bool load, const DatabaseConf* db) {
  if (!Up()) return u_.engine_down(base::New("no sandbox engine"));
  // Held until this function returns, so two starts of one service can't stop each other's sandbox
  // or both take the folder for a first start.
  StartTurn turn(*this, {app, service});
  if (!turn.Take(ctx)) return ctx.Error();
  auto [kind, known] = runtime::KindOf(service);
  if (!known) return Internal(u_.log, "start the app's database", base::New("unknown service " + base::Quote(service)));
  const auto on_demand = OnDemandActions().find(service);
  const bool storage_dir = service == "storage" || service == "imgproxy";
  // Never run on settings made up for it: a part that isn't here starts
  // nothing of its service.
  if (on_demand != OnDemandActions().end() &&
      u_.parts == nullptr)
    return Internal(u_.log, on_demand->second, base::New("its settings are not available"));
  // Comes before the old sandbox is stopped: the fetch can take long or fail, and the service goes
  // on running meanwhile.
  QV_ASSIGN(std::string image, ServiceImage(ctx, service, ImageOf(db, service)));
  auto login = ServiceLogin(app, service);
  if (!login) return Internal(u_.log, "start the app's database", login.error());
  std::string signing;
  // Only a service with a jwt secret needs the signing key. ServiceLogin has already found the
  // store in that case, so it is used without another check.
  if (!login->jwt.empty()) {
    keys::Store* store = u_.secrets();
    auto key = backend::KeptSecret(*store, app, backend::kSigningKey, true, backend::NewSigningKey);
    if (!key) return Internal(u_.log, "start the app's database", key.error());
    signing = *key;
  }
  const std::string dir = ServicesDir(u_.data_root, app);
  if (base::Status st = base::MkdirAll(dir, 0700); !st) return Internal(u_.log, "prepare the app's database folder", st.error());
  std::string data;
  bool first_start = false;
  // storage and imgproxy both get the folder that StorageDir gives. first_start stays false for
  // them, so a failed start never empties the app's files.
  if (storage_dir) {
    auto made = u_.parts->StorageDir(app, index);
    if (!made) return Internal(u_.log, "prepare the app's database folder", made.error());
    data = *made;
  } else if (!kind.DataDir.empty()) {
    data = ServiceDataDir(u_.data_root, app, service);
    // A database's first start makes it in an empty folder. One that fails
    // halfway (initdb cut off by the wait) would leave a half-made database
    // that every later start trips over.
    std::error_code ec;
    // A path that can't be examined sets ec and doesn't count as missing, so a doubtful folder is
    // not emptied later.
    const bool missing = !std::filesystem::exists(data, ec) && !ec;
    // Asked before owned_dir prepares the folder. True only when there was no data and none is
    // being loaded: a folder with one old file gives false, and a failed start then leaves that
    // file where it is.
    first_start = !load && (missing || (std::filesystem::is_empty(data, ec) && !ec));
    auto made = u_.owned_dir(data, runtime::ServiceUID(index, service));
    if (!made) return Internal(u_.log, "prepare the app's database folder", made.error());
  }
  runtime::ServiceRun run;
  run.Project = app;
  run.NetIndex = index;
  run.Service = service;
  run.Image = image;
  run.DataDir = data;
  run.Password = login->password;
  run.PostgresUser = PgUser(db);
  run.PostgresDB = PgDB(db);
  run.LogPath = ServiceLog(u_.data_root, app, service);
  run.LoadSaved = load;
  run.JobRunner = u_.job_runner;
  run.JWTSecret = login->jwt;
  run.SigningKey = signing;
  // Only the database itself of an app with the Backend goes this way; the other services don't
  // get these settings.
  const bool supabase = service == "postgres" && db && db->supabase;
  if (supabase) {
    auto settings = SupabaseRunFor(app, index);
    if (!settings) return Internal(u_.log, "start the app's database", settings.error());
    run.Supabase = *settings;
  }
  std::string site;
  // The sign-in settings come as a pair: the first half goes into the run, the second is kept
  // until the service is up and is then handed to AuthStarted.
  if (service == "auth") {
    if (u_.parts == nullptr)
      return Internal(u_.log, "start the app's sign-in", base::New("sign-in settings are not available"));
    auto settings = u_.parts->AuthRun(app, index);
    if (!settings) return Internal(u_.log, "start the app's sign-in", settings.error());
    run.Auth = settings->first;
    site = settings->second;
  }
  // Adds what the on-demand services need; for the others it changes nothing. An error is named by
  // the action the user asked for, where there is one.
  if (base::Status st = OnDemandRun(ctx, app, index, service, data, login->jwt, run); !st)
    return Internal(u_.log, on_demand != OnDemandActions().end() ? on_demand->second : "start the app's database",
                    st.error());
  auto spec = runtime::ServiceSpec(run);
  if (!spec) return Internal(u_.log, "start the app's database", spec.error());
  // The old entry goes before its sandbox does, so Address stops handing out an IP that is about
  // to end.
  Untrack(app, service);
  // A sandbox that is already gone is the wanted state and no error. Any other failure ends the
  // start, since the new sandbox would use the same ID and folder.
  if (base::Status st = u_.engine->Stop(ctx, spec->ID); !st && !base::Is(st.error(), runtime::ErrGone))
    return Internal(u_.log, "start the app's database", st.error());
  {
    // Noted before the start, so ServiceExec knows how to run a tool in this sandbox from its
    // first moment on.
    std::lock_guard l(mu_);
    runner_[spec->ID] = !spec->JobRunner.empty();
  }
  if (spec->JobRunner.empty())
    std::call_once(no_runner_, [this] {
      u_.log.Logf(
          "qvd: no job runner next to qvd: the databases' tools run without it (a stopped backup, restore or query "
          "may run on in the database's sandbox until it ends)");
    });
  // Two minutes unless a limit is set; zero or less counts as not set.
  const std::chrono::nanoseconds limit = u_.ready > 0ns ? u_.ready : std::chrono::nanoseconds(120s);
  base::Err failure;
  auto inst = u_.engine->Start(ctx, *spec);
  if (!inst) {
    failure = inst.error();
  } else {
    base::Status ready = base::Ok();
    if (kind.Ready == runtime::Readiness::kPostgres) {
      // The Backend's database is set up first: the owner's login is one
      // its setup makes.
      if (supabase)
        ready = SupabaseUp(ctx, app, inst->IP, kind.Port, db, run.Supabase->AdminPassword, run.Password);
      // Runs only when the setup above succeeded, and signs in as the app's own user, so it proves
      // the login the app will use.
      if (ready) ready = WaitPostgres(ctx, inst->IP, kind.Port, run.PostgresUser, run.Password, run.PostgresDB, limit);
      // A PostGIS database has its extension from its first start on.
      if (ready && db && db->postgis)
        ready = CreatePostGIS(ctx, inst->IP, kind.Port, run.PostgresUser, run.Password, run.PostgresDB);
    } else {
      ready = WaitTCP(ctx, inst->IP, kind.Port, limit);
    }
    // Without the caller's cancel the sandbox that started but never got ready is stopped in any
    // case. If that fails too, both errors are reported.
    if (!ready) {
      failure = ready.error();
      if (base::Status st = u_.engine->Stop(base::Context::WithoutCancel(ctx), spec->ID); !st)
        failure = base::Join({failure, st.error()});
    }
  }
  if (failure) {
    // Also done when the caller gave up, since a database cut off midway is as unusable as one
    // that failed. The sandbox has been asked to stop before this, so the folder is emptied after
    // its use.
    if (first_start)
      if (base::Status st = EmptyFolder(data); !st)
        u_.log.Logf("qvd: start {}'s {}: remove what the failed start left: {}", app, service, st.error().Message());
    if (ctx.Done()) return ctx.Error();
    // The error text can quote settings, so it is masked before it is logged. The user gets the
    // catalogued error with the log's tail.
    u_.log.Logf("qvd: start {}'s {}: {}", app, service, Mask(app, failure.Message()));
    return Catalogued(StartError(service, ServiceTail(app, service)));
  }
  {
    std::lock_guard l(mu_);
    services_[app][service] = *inst;
  }
  // Told after mu_ is released, so a listener may call back into this object. For sign-in the site
  // is announced before the service shows as tracked.
  if (u_.notices) {
    if (service == "auth") u_.notices->AuthStarted(app, site);
    u_.notices->Tracked(app, service, true);
  }
  return base::Ok();
}

// Fills the part of the run that belongs to one service. StartServiceConf has already refused
// these services when u_.parts is null, so it is used here without a check.
base::Status AppServices::OnDemandRun(const base::Context& ctx, const std::string& app, int index,
                                      const std::string& service, const std::string& data, const std::string& jwt,
                                      runtime::ServiceRun& run) {
  if (service == "storage") {
    QV_ASSIGN(runtime::StorageRun s, u_.parts->StorageRun(app, jwt));
    run.Storage = std::move(s);
  } else if (service == "realtime") {
    QV_ASSIGN(runtime::RealtimeRun r, u_.parts->RealtimeRun(ctx, app));
    run.Realtime = std::move(r);
    // The tenant's secret goes only into the seed, which the container
    // reads once and removes.
    QV_TRY(runtime::WriteRealtimeSeed(data, jwt, u_.chown ? int64_t{runtime::ServiceUID(index, service)} : -1));
  } else if (service == "functions") {
    QV_ASSIGN(runtime::FunctionsRun f, u_.parts->FunctionsRun(app, data));
    run.Functions = std::move(f);
  } else if (service == "meta" || service == "studio") {
    QV_ASSIGN(runtime::StudioRun s, u_.parts->StudioRun(app));
    run.Studio = std::move(s);
  }
  return base::Ok();
}

// Starts what is switched on and not running, in the order of ServiceList, and stops at the first
// failure; services started before it stay up.
base::Status AppServices::EnsureServices(const base::Context& ctx, const std::string& app, int index) {
  auto rec = u_.apps.Get(app);
  for (const std::string& s : ServiceList(rec && rec->database ? &*rec->database : nullptr)) {
    if (ServiceRunning(ctx, app, s)) continue;
    QV_TRY(StartServiceAs(ctx, app, index, s, false));
  }
  return base::Ok();
}

// The services the settings switch on, whether or not they are running.
std::vector<std::string> AppServices::ServicesOn(const std::string& app) {
  auto rec = u_.apps.Get(app);
  return ServiceList(rec && rec->database ? &*rec->database : nullptr);
}

base::Status AppServices::StartService(const base::Context& ctx, const std::string& app, const std::string& service) {
  if (!u_.net_index) return base::New("qvd: no app networks");
  QV_ASSIGN(int index, u_.net_index(app));
  return StartServiceAs(ctx, app, index, service, false);
}

// Says only that a start succeeded and no stop has followed; a sandbox that ended by itself is
// still tracked. ServiceRunning asks the engine as well.
bool AppServices::ServiceTracked(const std::string& app, const std::string& service) {
  std::lock_guard l(mu_);
  auto it = services_.find(app);
  return it != services_.end() && it->second.count(service);
}

// Gives back a copy, so the caller can use it after the lock is released, even if the service is
// untracked meanwhile.
std::optional<runtime::Instance> AppServices::Tracked(const std::string& app, const std::string& service) {
  std::lock_guard l(mu_);
  auto it = services_.find(app);
  if (it == services_.end()) return std::nullopt;
  auto s = it->second.find(service);
  if (s == it->second.end()) return std::nullopt;
  return s->second;
}

std::map<std::string, std::vector<std::string>> AppServices::AllTracked() {
  std::lock_guard l(mu_);
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [app, m] : services_)
    for (const auto& [s, _] : m) out[app].push_back(s);
  return out;
}

// A paused sandbox counts as running, so EnsureServices doesn't replace it. The map is asked
// first, which spares the engine a question about a service that was never started.
bool AppServices::ServiceRunning(const base::Context& ctx, const std::string& app, const std::string& service) {
  if (!ServiceTracked(app, service) || !Up()) return false;
  auto st = u_.engine->Status(ctx, runtime::ServiceID(app, service));
  return st && (*st == runtime::State::kRunning || *st == runtime::State::kPaused);
}

// Where and how to reach a running service, or nothing when it isn't running or has no password.
std::optional<ServiceAddress> AppServices::Address(const base::Context& ctx, const std::string& app,
                                                   const std::string& service) {
  if (!ServiceRunning(ctx, app, service)) return std::nullopt;
  // Looked up again because the service may have been untracked since the check above.
  auto inst = Tracked(app, service);
  if (!inst) return std::nullopt;
  // Passes create as false: a password made here would not be the one the running service was
  // started with.
  auto pw = ServicePassword(app, service, false);
  if (!pw || pw->empty()) return std::nullopt;
  auto rec = u_.apps.Get(app);
  const DatabaseConf* db = rec && rec->database ? &*rec->database : nullptr;
  ServiceAddress a;
  a.container = inst->ID;
  a.ip = inst->IP;
  a.port = runtime::KindOf(service).first.Port;
  a.password = *pw;
  // Only Postgres has a user and a database name; for another service both stay empty.
  if (service == "postgres") {
    a.user = PgUser(db);
    a.db = PgDB(db);
  }
  return a;
}

// Takes a service off the map and tells the listeners. Untracked is sent even for a service that
// wasn't in the map, as on a first start, but Tracked with false only when an entry was really
// removed.
void AppServices::Untrack(const std::string& app, const std::string& service) {
  // A stop of the shut-down that outlasts its deadline may end after the
  // gateway is gone; its cached answers go with it, and only a database's
  // streams are left to end.
  if (u_.notices && (service == "postgres" || !closing_.load())) u_.notices->Untracked(app, service);
  {
    std::lock_guard l(mu_);
    auto it = services_.find(app);
    if (it == services_.end()) return;
    // Nothing was removed, so the last notice is skipped and a listener doesn't hear of an end
    // that had no beginning.
    if (it->second.erase(service) == 0) return;
    if (it->second.empty()) services_.erase(it);
  }
  if (u_.notices && !closing_.load()) u_.notices->Tracked(app, service, false);
}

// Wraps a tool's command for the job runner when the sandbox was started with one. A container
// this object hasn't started gets the command unchanged.
runtime::Exec AppServices::ServiceExec(const std::string& container, runtime::Exec e) {
  bool runner = false;
  {
    std::lock_guard l(mu_);
    auto it = runner_.find(container);
    runner = it != runner_.end() && it->second;
  }
  return runner ? runtime::ToolExec(std::move(e)) : e;
}

// Stops the named services, or with an empty list those tracked for the app. One that fails stays
// tracked and doesn't keep the rest from being stopped; the errors come back joined.
base::Status AppServices::StopServices(const base::Context& ctx, const std::string& app,
                                       std::vector<std::string> services) {
  if (!Up()) return base::Ok();
  if (services.empty()) {
    std::lock_guard l(mu_);
    if (auto it = services_.find(app); it != services_.end()) {
      for (const std::string& s : runtime::ServiceNames())
        if (it->second.count(s)) services.push_back(s);
      // Stops run against the order of ServiceNames: if that is a, b, c and only a and c are
      // tracked, c stops first and then a. A list given by the caller keeps its own order.
      std::reverse(services.begin(), services.end());
    }
  }
  std::vector<base::Err> errs;
  for (const std::string& s : services) {
    if (base::Status st = u_.engine->Stop(ctx, runtime::ServiceID(app, s)); !st) {
      errs.push_back(base::Wrap(st.error(), "stop " + s));
      continue;
    }
    Untrack(app, s);
    // At shut-down what the seam closes is closed by the daemon itself,
    // and a stop that outlasts the deadline may outlive it.
    if (u_.notices && !closing_.load()) u_.notices->Stopped(app, s);
  }
  if (errs.empty()) return base::Ok();
  return base::Join(errs);
}

// Stops the apps side by side, each on its own thread, and waits for them only as long as the
// shut-down allows. A thread that takes longer runs on, and the destructor waits for it.
void AppServices::StopAllServices() {
  // Set before the first stop, because StopServices and Untrack read it to decide which notices
  // still go out.
  closing_.store(true);
  if (!Up()) return;
  std::vector<std::string> apps;
  {
    std::lock_guard l(mu_);
    for (const auto& [app, _] : services_) apps.push_back(app);
  }
  if (apps.empty()) return;
  struct Left {
    std::mutex mu;
    std::condition_variable cv;
    std::set<std::string> apps;
  };
  // Shared with the threads, since one that outlasts the wait still writes to it after this
  // function has returned.
  auto left = std::make_shared<Left>();
  // Filled before a thread starts; a quick thread could otherwise erase its app before it was
  // added, and the wait would never see the set empty.
  left->apps.insert(apps.begin(), apps.end());
  for (const std::string& app : apps) {
    std::thread t([this, app, left] {
      base::Status st = StopServices(base::Context::Background(), app, {});
      if (!st) u_.log.Logf("qvd: ERROR stopping {} and its services: {}", app, st.error().Message());
      // Reached after a failed stop too, so an error doesn't hold the wait to its full length.
      std::lock_guard l(left->mu);
      left->apps.erase(app);
      left->cv.notify_all();
    });
    std::lock_guard l(mu_);
    stopping_.push_back(std::move(t));
  }
  // Takes what is left of the shut-down's time; none given, or zero or less, means 8 seconds.
  std::chrono::nanoseconds wait = u_.stop_left ? u_.stop_left() : std::chrono::nanoseconds(8s);
  if (wait <= 0ns) wait = 8s;
  std::unique_lock l(left->mu);
  if (!left->cv.wait_for(l, wait, [&] { return left->apps.empty(); })) {
    std::string list;
    for (const std::string& a : left->apps) list += (list.empty() ? "" : " ") + a;
    u_.log.Logf("qvd: stopping [{}] took past the stop's 8s; the next start removes what is left of them", list);
  }
}

// The end of a service's log for an error report: at most 15 lines, masked, without blank ones. A
// log that can't be opened gives an empty list.
std::vector<std::string> AppServices::ServiceTail(const std::string& app, const std::string& service) {
  std::ifstream f(ServiceLog(u_.data_root, app, service), std::ios::binary);
  if (!f) return {};
  f.seekg(0, std::ios::end);
  std::streamoff size = f.tellg();
  // Only the last 64 KiB are read: a log of 70000 bytes is read from byte 4464 on, so the first
  // line read may be the rest of a longer one.
  std::streamoff from = size > 65536 ? size - 65536 : 0;
  f.seekg(from);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  // Blank lines are dropped after this cut, so they count towards the 15 and fewer lines may come
  // back.
  if (lines.size() > 15) lines.erase(lines.begin(), lines.end() - 15);
  std::vector<std::string> out;
  for (std::string& line : lines) {
    if (line.empty()) continue;
    // Masked before it is cut: a secret cut in half would no longer match and its first part would
    // be shown.
    out.push_back(base::CutCodePoints(Mask(app, line), 500));
  }
  return out;
}

// Adds up the memory reserved for the app's tracked services, so a service that is switched on but
// not started adds nothing.
int64_t AppServices::ServicesMBOf(const std::string& app) {
  std::lock_guard l(mu_);
  int64_t mb = 0;
  if (auto it = services_.find(app); it != services_.end())
    for (const auto& [s, _] : it->second) mb += runtime::KindOf(s).first.ReserveMB;
  return mb;
}

// The same sum over the tracked services of the other apps, for a caller that counts the excepted
// app by itself.
int64_t AppServices::LiveServicesMB(const std::string& except) {
  std::lock_guard l(mu_);
  int64_t mb = 0;
  for (const auto& [app, m] : services_) {
    if (app == except) continue;
    for (const auto& [s, _] : m) mb += runtime::KindOf(s).first.ReserveMB;
  }
  return mb;
}

// Gives admission its three figures: what settings would reserve, what tracked services reserve
// per app, and what an app's stored settings reserve. The functions keep a reference to apps, so
// the registry has to outlive the seams.
void CountServiceReserves(AdmissionSeams& seams, std::function<AppServices*()> services, AppRegistry& apps) {
  seams.services_mb = [](const DatabaseConf* db) { return ServicesMB(db); };
  seams.live_services_mb = [services] {
    std::map<std::string, int64_t> out;
    // Asked anew at each call, since the services may not be there yet or any more; then the map
    // is empty.
    AppServices* s = services();
    if (s == nullptr) return out;
    for (const auto& [app, list] : s->AllTracked())
      for (const std::string& one : list) out[app] += runtime::KindOf(one).first.ReserveMB;
    return out;
  };
  seams.app_services_mb = [&apps](const std::string& app) {
    auto rec = apps.Get(app);
    return rec ? ServicesMB(rec->database ? &*rec->database : nullptr) : int64_t{0};
  };
}

AppServices::~AppServices() {
  // A stop that outlasted the shut-down's wait still uses this object and
  // the engine: it ends before either goes.
  std::vector<std::thread> left;
  {
    // The threads are moved out under the lock and joined without it. A stop that is still running
    // takes mu_ itself, so joining while holding it would never end.
    std::lock_guard l(mu_);
    left.swap(stopping_);
  }
  for (std::thread& t : left) t.join();
}

// ---- switching ----------------------------------------------------------------

std::function<void()> AppServices::Lock(const std::string& app, bool held) {
  // Gives back the function that unlocks. When the caller already holds the app's lock, or there
  // are no copies to guard, that function does nothing, so callers can run it in either case.
  if (held || u_.copies == nullptr) return [] {};
  return u_.copies->Lock(app);
}

// The refusal shows a command to type, so the app's name goes into it only when it is made of
// letters, digits, '-', '_' and '.'. An app named "my site" is shown by its id, as the space would
// split the command.
base::Err WebsiteRefusal(const Project& p, const std::string& label) {
  const std::string& name = p.name;
  bool safe = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
  return Catalogued(
      CatalogErr("QV-DATABASE-010", {{"service", label}, {"command", "backend " + (safe ? name : p.id) + " on"}}, ""));
}

// False for a missing folder and for an empty one.
bool AppServices::ServiceHasData(const std::string& app, const std::string& service) const {
  const std::string data = ServiceDataDir(u_.data_root, app, service);
  std::error_code ec;
  return std::filesystem::is_directory(data, ec) && !std::filesystem::is_empty(data, ec);
}

base::Status AppServices::SetDatabase(const base::Context& ctx, const std::string& app, const std::string& service,
                                      bool on) {
  // PostGIS is an option of the Postgres database and not a service with a kind of its own, so it
  // branches off before the lookup that would refuse it.
  if (service == "postgis") return SetPostGIS(ctx, app, on);
  auto [kind, known] = runtime::KindOf(service);
  if (!known || !kind.Switch) return api::ErrBadRequest;
  QV_ASSIGN(Project p, u_.apps.Get(app));
  if (p.kind == "static") return WebsiteRefusal(p, kind.Label);
  const DatabaseConf* db = p.database ? &*p.database : nullptr;
  // Asking for the state the app is already in succeeds without a restart.
  if (on == ServiceOn(db, service)) return base::Ok();
  return on ? ServiceOnSwitch(ctx, p, service) : ServiceOffSwitch(ctx, p, service);
}

// For a live app the service is started first, then the setting is stored, then the app restarts
// to get its new URL; a failure takes back the steps before it. For an app that isn't live only
// the password and the setting are stored, and a later start brings the service up.
base::Status AppServices::ServiceOnSwitch(const base::Context& ctx, const Project& given, const std::string& service,
                                         bool postgis, bool supabase, bool held) {
  auto [kind, _] = runtime::KindOf(service);
  // The two flags choose the Postgres image and mean nothing for another service.
  if (service != "postgres") postgis = supabase = false;
  if (keys::Store* ks = u_.keys ? u_.keys() : nullptr) {
    auto list = ks->List(given.id);
    if (!list) return Internal(u_.log, "check the app's keys", list.error());
    // The service's URL reaches the app under this name, so a key of the app's own with the same
    // name would collide with it. Checked before anything is changed.
    for (const keys::Info& i : *list)
      if (i.name == kind.URLKey)
        return Catalogued(CatalogErr("QV-DATABASE-007", {{"NAME", kind.URLKey}, {"service", kind.Label}}, ""));
  }
  std::function<void()> unlock = Lock(given.id, held);
  // Unlocks on each way out of the function, early returns included.
  struct Release {
    std::function<void()>& f;
    ~Release() { f(); }
  } release{unlock};
  // Read again under the lock, because the record handed in may have changed while waiting for it.
  QV_ASSIGN(Project p, u_.apps.Get(given.id));
  const bool live = u_.copies && u_.copies->Live(p);
  const DatabaseConf* db = p.database ? &*p.database : nullptr;
  // This only ever sets the image flags, never clears them.
  auto flagged = [&](DatabaseConf c) {
    if (postgis) c.postgis = true;
    if (supabase) c.supabase = true;
    return c;
  };
  DatabaseConf next = flagged(ServiceWith(db, service, true));
  // Only a live app takes up the memory now, so only then is there something to admit, and a
  // refusal comes before anything is made or started.
  if (live) QV_TRY(u_.copies->Admit(p.id, next));
  if (auto pw = ServicePassword(p.id, service, true); !pw) return Internal(u_.log, "turn on the app's database", pw.error());
  // Works on the record as it is at the moment of the update and not on p, so a change made to it
  // since isn't lost. Only switching on applies the image flags.
  auto store = [&](bool on) {
    return u_.apps.Update(p.id, [&](Project& r) {
      DatabaseConf c = ServiceWith(r.database ? &*r.database : nullptr, service, on);
      r.database = on ? flagged(c) : c;
    });
  };
  if (!live) return store(true);
  QV_ASSIGN(int index, u_.net_index(p.id));
  auto has_data = [&] { return ServiceHasData(p.id, service); };
  // Asked before the start, to tell data this start makes from data that was there already. Only
  // false before and true after a failed start means that the folder was made on the newly asked
  // image.
  const bool had_data = has_data();
  if (base::Status st = StartServiceConf(ctx, p.id, index, service, false, &next); !st) {
    // Data made on the asked image stays named by it.
    if ((postgis || supabase) && !had_data && has_data())
      if (base::Status keep = u_.apps.Update(p.id, [&](Project& r) {
            r.database = flagged(r.database ? *r.database : DatabaseConf{});
          });
          !keep)
        u_.log.Logf("qvd: ERROR keeping {}'s database image: {}", p.id, keep.error().Message());
    return st;
  }
  if (base::Status st = store(true); !st) {
    // The service runs but no setting names it, so it is stopped again, even if the caller has
    // gone meanwhile.
    base::Status stop = StopServices(base::Context::WithoutCancel(ctx), p.id, {service});
    return stop ? st : base::Join({st.error(), stop.error()});
  }
  // The app gets the new variable only by a restart. If that fails, the setting and the service
  // are both taken back; trouble in doing so is logged, and the caller gets the restart's error.
  if (base::Status st = u_.copies->RestartLive(ctx, p.id, "its new " + kind.Label); !st) {
    if (base::Status back = store(false); !back)
      u_.log.Logf("qvd: ERROR turning {}'s {} back off: {}", p.id, service, back.error().Message());
    if (base::Status stop = StopServices(base::Context::WithoutCancel(ctx), p.id, {service}); !stop)
      u_.log.Logf("qvd: ERROR stopping {}'s {}: {}", p.id, service, stop.error().Message());
    return st;
  }
  return base::Ok();
}

// Goes the other way round from switching on: the setting first, then the app's restart without
// the URL, and the service last, so a live app isn't left using a database that has stopped.
base::Status AppServices::ServiceOffSwitch(const base::Context& ctx, const Project& given, const std::string& service,
                                          bool held) {
  auto [kind, _] = runtime::KindOf(service);
  std::function<void()> unlock = Lock(given.id, held);
  struct Release {
    std::function<void()>& f;
    ~Release() { f(); }
  } release{unlock};
  auto store = [&](bool on) {
    return u_.apps.Update(given.id, [&](Project& r) {
      r.database = ServiceWith(r.database ? &*r.database : nullptr, service, on);
    });
  };
  QV_TRY(store(false));
  // Read after the update, so the live check works on the record with the service off. An app that
  // isn't live skips the restart and goes straight to the stop.
  if (auto p = u_.apps.Get(given.id); p && u_.copies && u_.copies->Live(*p)) {
    if (base::Status st = u_.copies->RestartLive(ctx, given.id, "its " + kind.Label + " turned off"); !st) {
      // The service is still running at this point, so putting the setting back is enough to
      // return to the state before.
      if (base::Status back = store(true); !back)
        u_.log.Logf("qvd: ERROR turning {}'s {} back on: {}", given.id, service, back.error().Message());
      return st;
    }
  }
  // The data folder stays: the view lists it as kept.
  if (base::Status st = StopServices(base::Context::WithoutCancel(ctx), given.id, {service}); !st)
    return Internal(u_.log, "stop the app's database", st.error());
  return base::Ok();
}

}  // namespace qv::daemon
