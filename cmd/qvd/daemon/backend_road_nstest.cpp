// The Backend's services and the database moves with the real sandbox: the
// daemon's services part on a containerd of this test's own, under gVisor,
// on app networks made inside the private namespaces the network tests'
// main makes. The service images are the stand-ins of scripts/images (their
// layouts in the image cache, imported under the names the daemon keeps
// them by), each logging what it was started with: every value as its
// SHA-256, which the test computes from what the daemon must give.
#include <libpq-fe.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/random.h"
#include "cmd/qvd/daemon/model/app_env.h"
#include "cmd/qvd/daemon/hosted/services/backend_switch.h"
#include "cmd/qvd/daemon/hosted/functions/functions.h"
#include "cmd/qvd/daemon/model/mask.h"
#include "cmd/qvd/daemon/hosted/services/pg_conn.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/hosted/realtime/realtime.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/hosted/services/services.h"
#include "cmd/qvd/daemon/hosted/studio/studio.h"
#include "core/errors/errors.h"
#include "qvd/backend/secrets.h"
#include "qvd/backend/signing.h"
#include "qvd/build/source.h"
#include "qvd/keys/keys.h"
#include "qvd/net/ns_fixture_test.h"
#include "qvd/runtime/containerd.h"
#include "qvd/runtime/private_containerd_test.h"
#include "testing/status.h"

namespace qv::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using runtime::livetest::PrivateContainerd;
using runtime::livetest::ReadAll;
using runtime::livetest::Sha256Hex;
using runtime::livetest::WriteAll;

std::string Digest(std::string_view v) { return "sha256:" + Sha256Hex(v); }

// The daemon's engine as it is, except that starts a test names fail.
class Faulty final : public runtime::Engine, public runtime::Execer, public runtime::ImageStore {
 public:
  explicit Faulty(runtime::ContainerdEngine& e) : e_(e) {}
  std::function<bool(const runtime::Spec&)> fail;
  runtime::ExitResult Run(const base::Context& ctx, runtime::Spec s, const runtime::Writer& w) override {
    return e_.Run(ctx, std::move(s), w);
  }
  base::Result<runtime::Instance> Start(const base::Context& ctx, runtime::Spec s) override {
    if (fail && fail(s)) return base::New("the test refuses this start");
    return e_.Start(ctx, std::move(s));
  }
  base::Result<runtime::State> Status(const base::Context& ctx, const std::string& id) override {
    return e_.Status(ctx, id);
  }
  base::Status Stop(const base::Context& ctx, const std::string& id) override { return e_.Stop(ctx, id); }
  runtime::ExitResult Exec(const base::Context& ctx, const std::string& id, const runtime::Exec& x) override {
    return e_.Exec(ctx, id, x);
  }
  base::Result<runtime::CopiedImage> CopyImage(const base::Context& ctx, const std::string& ns, const std::string& from,
                                               const std::string& to) override {
    return e_.CopyImage(ctx, ns, from, to);
  }
  base::Result<runtime::ImageFacts> ImageInfo(const base::Context& ctx, const std::string& ref) override {
    return e_.ImageInfo(ctx, ref);
  }
  base::Result<std::vector<std::string>> ListImages(const base::Context& ctx, const std::string& ns,
                                                    const std::string& prefix) override {
    return e_.ListImages(ctx, ns, prefix);
  }
  base::Status RemoveImage(const base::Context& ctx, const std::string& ns, const std::string& ref) override {
    return e_.RemoveImage(ctx, ns, ref);
  }

 private:
  runtime::ContainerdEngine& e_;
};

// What a stand-in's log says it was started with.
struct Started {
  std::vector<std::string> args;            // digests, in order
  std::map<std::string, std::string> env;   // name -> digest
  std::map<std::string, std::string> files;  // mount point -> digest
  std::map<std::string, std::string> dirs;   // mount point -> file system type
  int64_t at = 0;                           // ms since 1970
};

Started ReadStarted(const std::string& log) {
  Started s;
  std::istringstream in(ReadAll(log));
  const std::string mark = "qv-standin: ";
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(mark)) continue;
    std::istringstream w(line.substr(mark.size()));
    std::string what, a, b;
    w >> what >> a >> b;
    if (what == "arg") s.args.push_back(b);
    if (what == "env") s.env[a] = b;
    if (what == "file") s.files[a] = b;
    if (what == "dir") s.dirs[a] = b;
    if (what == "started" && a == "at") s.at = std::atoll(b.c_str());
  }
  return s;
}

std::vector<std::string> Digests(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& v : values) out.push_back(Digest(v));
  return out;
}

std::map<std::string, std::string> EnvDigests(const std::vector<std::string>& entries) {
  std::map<std::string, std::string> out;
  for (const std::string& e : entries) {
    size_t eq = e.find('=');
    out[e.substr(0, eq)] = Digest(e.substr(eq + 1));
  }
  return out;
}

// The names whose digests differ between two maps. gVisor gives a process
// HOME when its container names none: that one is the sandbox's, not the
// daemon's, and the only name let through.
std::string Differences(const std::map<std::string, std::string>& got, const std::map<std::string, std::string>& want) {
  std::string out;
  for (const auto& [k, v] : want)
    if (!got.count(k)) out += " missing " + k + ";";
    else if (got.at(k) != v) out += " other " + k + ";";
  for (const auto& [k, v] : got)
    if (!want.count(k) && k != "HOME") out += " extra " + k + ";";
  return out;
}

// The Backend's parts as the road gives them: sign-in's settings are the
// test's, each ask and each start told recorded; live updates, functions
// and Studio are the parts a test made, and a service without one (file
// storage, always) has no settings.
class RoadParts final : public BackendParts, public ServiceNotices {
 public:
  base::Result<std::pair<runtime::AuthRun, std::string>> AuthRun(const std::string& app, int index) override {
    asked.emplace_back(app, index);
    return std::pair{auth, std::string("https://shop.example.com")};
  }
  base::Result<std::string> StorageDir(const std::string&, int) override { return NotHere(); }
  base::Result<runtime::StorageRun> StorageRun(const std::string&, const std::string&) override { return NotHere(); }
  base::Result<runtime::RealtimeRun> RealtimeRun(const base::Context& ctx, const std::string& app) override {
    if (realtime == nullptr) return NotHere();
    return realtime->Run(ctx, app);
  }
  base::Result<runtime::FunctionsRun> FunctionsRun(const std::string& app, const std::string& dir) override {
    if (functions == nullptr) return NotHere();
    QV_TRY(functions->Prepare(app, dir));
    return functions->Run(app);
  }
  base::Result<runtime::StudioRun> StudioRun(const std::string& app) override {
    if (studio == nullptr) return NotHere();
    return studio->Run(app);
  }
  void AddViews(const Project&, base::json::Value&) override {}
  void Tracked(const std::string&, const std::string&, bool) override {}
  void Untracked(const std::string&, const std::string&) override {}
  void Stopped(const std::string&, const std::string&) override {}
  void AuthStarted(const std::string& app, const std::string& site) override { told.emplace_back(app, site); }
  void RefreshRoutes() override {}

  runtime::AuthRun auth;
  std::vector<std::pair<std::string, int>> asked;
  std::vector<std::pair<std::string, std::string>> told;
  LiveUpdates* realtime = nullptr;
  AppFunctions* functions = nullptr;
  AppStudio* studio = nullptr;

 private:
  static base::Err NotHere() { return base::New("its settings are not available"); }
};

class BackendRoad : public net::nstest::NetNS {
 protected:
  static inline PrivateContainerd cd_;
  static inline std::string skip_, images_;
  static inline std::map<std::string, std::string> pins_;  // kind -> pinned reference
  static inline std::map<std::string, std::string> refs_;  // kind -> local reference

  static void SetUpTestSuite() {
    if (std::string why = net::nstest::skipReason(); !why.empty()) {
      skip_ = why;
      return;
    }
    skip_ = PrivateContainerd::Missing({"/usr/bin/runsc", "/usr/lib/postgresql/15/bin/pg_dump"});
    if (!skip_.empty()) return;
    const char* images = std::getenv("QV_IMAGES_DIR");
    if (images == nullptr || *images == '\0') {
      skip_ = "QV_IMAGES_DIR is not set: the Backend's stand-in images come from there (scripts/test sets it)";
      return;
    }
    if (const char* made = std::getenv("QV_TEST_IMAGES");
        made != nullptr && ((std::string(" ") + made + " ").find(" supabase ") == std::string::npos ||
                            (std::string(" ") + made + " ").find(" postgrest ") == std::string::npos)) {
      skip_ = std::string("this run made the images \"") + made + "\" only (test_images in scripts/test)";
      return;
    }
    images_ = images;
    ASSERT_NO_FATAL_FAILURE(cd_.Start("/tmp/qv-backend-road-XXXXXX"));
    ::chmod(cd_.dir.c_str(), 0755);
    cd_.UseRunc("runsc-root");
    runtime::paths.CNICache = cd_.dir + "/cni-cache";
    ASSERT_NO_FATAL_FAILURE(PrivateContainerd::WriteGvisorWrapper(cd_.dir + "/runsc-wrapper"));
    runtime::paths.RunscWrapper = cd_.dir + "/runsc-wrapper";
    // Each kind's image as the daemon keeps it after a fetch: the layout
    // scripts/images made, under the local name of its digest (what a pin
    // of it names; these namespaces reach no registry).
    const std::map<std::string, std::string> layouts = {
        {"postgres", "library_postgres_17"},      {"postgis", "postgis_postgis_17-3.5"},
        {"supabase", "standin_supabase-postgres_17"}, {"postgrest", "standin_backend-services_1"},
        {"auth", "standin_backend-services_1"},      {"realtime", "standin_backend-services_1"},
        {"functions", "standin_backend-services_1"}, {"meta", "standin_backend-services_1"},
        {"studio", "standin_backend-services_1"}};
    for (const auto& [kind, slug] : layouts) {
      const std::string layout = images_ + "/layouts/" + slug;
      if (!fs::exists(layout + "/index.json")) {
        skip_ = "no layout of the " + kind + " stand-in in " + images_ + " (scripts/images " + kind + ")";
        return;
      }
      auto index = nlohmann::json::parse(ReadAll(layout + "/index.json"), nullptr, false);
      ASSERT_TRUE(index.is_object() && index["manifests"].size() == 1) << layout;
      const std::string digest = index["manifests"][0]["digest"];
      const std::string ref = runtime::ServiceImage(kind, digest);
      index["manifests"][0]["annotations"] = {{"io.containerd.image.name", ref}};
      const std::string named = cd_.dir + "/index-" + kind;
      fs::create_directories(named);
      WriteAll(named + "/index.json", index.dump());
      WriteAll(named + "/oci-layout", ReadAll(layout + "/oci-layout"));
      const std::string tar = cd_.dir + "/" + kind + ".tar";
      auto t = runtime::livetest::RunTool({"tar", "-cf", tar, "-C", layout, "blobs", "-C", named, "index.json", "oci-layout"});
      ASSERT_TRUE(t.exit.Success()) << t.err;
      auto imp = cd_.Ctr({"image", "import", "--no-unpack", tar});
      fs::remove(tar);
      ASSERT_TRUE(imp.exit.Success()) << imp.out << imp.err;
      pins_[kind] = "127.0.0.1:5043/" + slug + "@" + digest;
      refs_[kind] = ref;
    }
  }

  static void TearDownTestSuite() {
    if (!cd_.dir.empty()) {
      std::vector<std::string> ids;
      std::istringstream all(cd_.Ctr({"container", "ls", "-q"}).out);
      for (std::string id; std::getline(all, id);) ids.push_back(id);
      cd_.Stop(ids);
      cd_.Remove();
    }
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(cd_.daemon) << "containerd did not start";
    NetNS::SetUp();
    paths_.cni_cache = runtime::paths.CNICache;
    runtime::paths.Resolv = fw_->ResolvFile();
    root_ = cd_.dir + "/data-" + base::RandomHex(3);
    fs::create_directories(root_);
    // The data root on a file system of its own: a database move keeps a
    // tenth of its file system free, which a disk shared by many builds
    // may not have, and these tests are about the move, not the disk.
    auto mounted = runtime::livetest::RunTool({"/usr/bin/mount", "-t", "tmpfs", "-o", "size=2g,mode=0755", "qv-backend-road", root_});
    ASSERT_TRUE(mounted.exit.Success()) << mounted.err;
    mounted_ = true;
    fs::create_directories(root_ + "/projects");
    auto e = runtime::ContainerdEngine::Connect(cd_.sock, {root_}, net::Seams(fw_, paths_));
    ASSERT_TRUE(IsOk(e)) << ReadAll(cd_.dir + "/containerd.log");
    engine_ = std::move(*e);
    faulty_ = std::make_unique<Faulty>(*engine_);
    auto s = keys::Open(root_ + "/secrets");
    auto k = keys::Open(root_ + "/keys");
    ASSERT_TRUE(IsOk(s) && IsOk(k));
    secrets_ = std::move(*s);
    keys_ = std::move(*k);
    apps_ = std::make_unique<AppRegistry>(root_ + "/projects", base::Logger::Discard());
    nlohmann::json recs = nlohmann::json::object();
    for (const auto& [kind, ref] : refs_) recs[kind] = {{"pin", pins_[kind]}, {"ref", ref}};
    WriteAll(root_ + "/service-images.json", recs.dump(), 0600);

    keys::Store* ss = secrets_.get();
    keys::Store* ks = keys_.get();
    services_ = std::make_unique<AppServices>(AppServices::Uses{
        .log = base::Logger(),
        .data_root = root_,
        .apps = *apps_,
        .secrets = [ss] { return ss; },
        .keys = [ks] { return ks; },
        .engine = faulty_.get(),
        .up = [] { return true; },
        .engine_down = [](base::Err e) { return base::Wrap(e, "sandbox engine unavailable"); },
        .images = [this]() -> runtime::ImageStore* { return faulty_.get(); },
        .builder = &builder_,
        .pins = [] { return pins_; },
        .job_runner = "",
        .mask = [this](const std::string& app, std::string_view text) {
          return MaskValues(services_->ServiceSecrets(app))(text);
        },
        .owned_dir = [](const std::string& folder, int64_t uid) { return EnsureOwnedDir(folder, uid, ChownNoFollow); },
        // gVisor traps every call here: a first start of Postgres makes its
        // cluster in it.
        .ready = 300s,
        .net_index = [](const std::string&) -> base::Result<int> { return kIndex; },
        .copies = nullptr,
        .stop_left = {},
        .chown = ChownNoFollow,
        .address = [](const Project&) { return std::string("https://shop.example.com"); },
        .parts = &parts_,
        .notices = &parts_,
    });
  }

  void TearDown() override {
    if (services_) {
      for (const auto& [app, _] : services_->AllTracked())
        (void)services_->StopServices(base::Context::Background(), app, {});
    }
    services_.reset();
    faulty_.reset();
    engine_.reset();
    if (mounted_) (void)runtime::livetest::RunTool({"/usr/bin/umount", "-l", root_});
    NetNS::TearDown();
  }

  void Add(const DatabaseConf& db) {
    Project p;
    p.id = kApp;
    p.name = "shop";
    p.kind = "node";
    p.database = db;
    ASSERT_TRUE(apps_->Lock().Insert(p));
  }
  std::string Secret(std::string_view name) {
    auto v = secrets_->Values(kApp, keys::kPrivate);
    return v && v->count(std::string(name)) ? v->at(std::string(name)) : "";
  }
  std::string Log(const std::string& service) { return ServiceLog(root_, kApp, service); }

  // One session with the app's database in its sandbox.
  std::unique_ptr<PgSession> Session(const std::string& user, const std::string& password) {
    auto s = PgSession::Open(bg_, PgConnInfo(runtime::ServiceIP(kIndex, "postgres"), 5432, user, password, "app"),
                             std::chrono::steady_clock::now() + 20s);
    EXPECT_TRUE(IsOk(s)) << user;
    return s ? std::move(*s) : nullptr;
  }
  // A query's rows as psql prints them unaligned, by the host's psql.
  std::string Query(const std::string& user, const std::string& password, const std::string& q) {
    base::Command c;
    c.argv = {"/usr/bin/psql", "-X", "-qAt", "-v", "ON_ERROR_STOP=1", "-h", runtime::ServiceIP(kIndex, "postgres"),
              "-U", user, "-d", "app", "-c", q};
    c.env = {"PGPASSWORD=" + password, "PGSSLMODE=disable", "LC_ALL=C", "PATH=/usr/bin:/bin"};
    c.out = base::Output::Capture(1 << 20);
    c.err = base::Output::Capture(1 << 16);
    c.timeout = 60s;
    auto r = c.Run(bg_);
    if (!r) return r.error().Message();
    return r->exit.Success() ? r->out : "failed: " + r->err;
  }
  std::string AsApp(const std::string& q) { return Query("app", *services_->ServicePassword(kApp, "postgres", false), q); }

  static constexpr int kIndex = 5;
  static constexpr const char* kApp = "shopapp";
  const base::Context bg_ = base::Context::Background();
  std::string root_;
  bool mounted_ = false;
  std::unique_ptr<runtime::ContainerdEngine> engine_;
  std::unique_ptr<Faulty> faulty_;
  std::unique_ptr<keys::Store> secrets_, keys_;
  std::unique_ptr<AppRegistry> apps_;
  build::Builder builder_;
  RoadParts parts_;
  std::unique_ptr<AppServices> services_;
};

// An app with its Backend on: the nine secrets made once, its database on
// the Backend's image set up as the Backend's services need it, the Data
// API and sign-in started after it, each container given exactly what the
// daemon must give it, and the app's copies and builds their variables.
TEST_F(BackendRoad, TheBackendsServicesStartInOrderWithExactlyTheirSettings) {
  DatabaseConf db;
  db.postgres = db.supabase = db.backend = true;
  ASSERT_NO_FATAL_FAILURE(Add(db));
  ASSERT_TRUE(IsOk(backend::BackendSecrets(*secrets_, kApp)));
  std::map<std::string, std::string> made;
  for (const std::string& n : backend::BackendSecretNames()) made[n] = Secret(n);
  ASSERT_TRUE(IsOk(backend::BackendSecrets(*secrets_, kApp)));
  for (const auto& [n, v] : made) EXPECT_EQ(Secret(n), v) << n << " was made again";
  // An app key of the same name wins over the Backend's variable.
  ASSERT_TRUE(IsOk(keys_->Set(kApp, "SUPABASE_URL", keys::kPrivate, "https://mine.example.com")));
  parts_.auth.SiteURL = "https://shop.example.com";
  parts_.auth.Redirects = {"https://shop.example.com", "https://shop.example.com/**"};
  parts_.auth.SenderName = "Shop";
  parts_.auth.RelayAddr = "10.92.5.1:2525";
  parts_.auth.GateAddr = "10.92.5.1:3129";
  parts_.auth.RelayUser = kApp;
  parts_.auth.RelayPassword = std::string(43, 'r');
  parts_.auth.GitHub = runtime::OAuthClient{"gh-id", "gh-secret"};

  ASSERT_TRUE(IsOk(services_->EnsureServices(bg_, kApp, kIndex)))
      << ReadAll(Log("postgres")) << ReadAll(Log("rest")) << ReadAll(Log("auth"));
  for (const char* s : {"postgres", "rest", "auth"}) EXPECT_TRUE(services_->ServiceRunning(bg_, kApp, s)) << s;
  EXPECT_EQ(parts_.asked, (std::vector<std::pair<std::string, int>>{{kApp, kIndex}}));
  EXPECT_EQ(parts_.told, (std::vector<std::pair<std::string, std::string>>{{kApp, "https://shop.example.com"}}));

  const std::string admin = Secret(backend::kAdminPassword);
  const std::string app_pw = *services_->ServicePassword(kApp, "postgres", false);
  const std::string jwt = Secret(backend::kJWTSecret);
  auto key = backend::ParseSigningKey(Secret(backend::kSigningKey));
  ASSERT_TRUE(IsOk(key));
  const std::string pg_ip = runtime::ServiceIP(kIndex, "postgres");
  const std::string resolv = Digest(ReadAll(fw_->ResolvFile()));

  // The Backend's Postgres: its entrypoint with the server's arguments,
  // the administrator's login, and its four files.
  Started pg = ReadStarted(Log("postgres"));
  EXPECT_EQ(pg.args, Digests({"/bin/bash", "/usr/local/bin/supabase-start", "postgres", "-D", "/etc/postgresql", "-c",
                              "cron.database_name=app", "-c", "pg_net.database_name=app", "-c",
                              "cron.use_background_workers=on", "-c", "log_statement=none", "-c", "max_wal_size=128MB",
                              "-c", "min_wal_size=32MB", "-c", "wal_compression=lz4"}));
  EXPECT_EQ(Differences(pg.env, EnvDigests({"POSTGRES_USER=supabase_admin", "POSTGRES_DB=app",
                                            "POSTGRES_PASSWORD=" + admin, "PGDATA=/var/lib/postgresql/data"})),
            "");
  const std::string uid = std::to_string(runtime::ServiceUID(kIndex, "postgres"));
  EXPECT_EQ(Differences(pg.files,
                        {{"/etc/passwd", Digest("root:x:0:0:root:/root:/sbin/nologin\npostgres:x:" + uid + ":" + uid +
                                                ":PostgreSQL:/var/lib/postgresql:/sbin/nologin\n")},
                         {"/etc/group", Digest("root:x:0:\npostgres:x:" + uid + ":\n")},
                         {"/etc/postgresql/pg_hba.conf",
                          Digest("local all all scram-sha-256\nhost all all 0.0.0.0/0 scram-sha-256\nhost all all ::/0 "
                                 "scram-sha-256\n")},
                         {"/etc/postgresql-custom/pgsodium_root.key", Digest(Secret(backend::kRootKey) + "\n")},
                         {"/etc/resolv.conf", resolv}}),
            "");
  EXPECT_TRUE(pg.dirs.count("/var/lib/postgresql/data")) << ReadAll(Log("postgres"));

  // The Data API: its database login as authenticator and the key set of
  // the app's signing key and JWT secret.
  const std::string authenticator = Secret("SERVICE_SUPABASE_AUTHENTICATOR_PASSWORD");
  Started rest = ReadStarted(Log("rest"));
  EXPECT_EQ(rest.args, Digests({"/usr/bin/node", "/usr/local/bin/qv-standin"}));
  EXPECT_EQ(Differences(rest.env,
                        EnvDigests({"PGRST_DB_URI=postgres://authenticator:" + authenticator + "@" + pg_ip +
                                        ":5432/app?sslmode=disable",
                                    "PGRST_DB_SCHEMAS=public,graphql_public", "PGRST_DB_ANON_ROLE=anon",
                                    "PGRST_JWT_SECRET=" + backend::VerifyJWKS(key->Public(), jwt),
                                    "PGRST_DB_EXTRA_SEARCH_PATH=public,extensions", "PGRST_DB_USE_LEGACY_GUCS=false",
                                    "PGRST_DB_MAX_ROWS=1000", "PGRST_SERVER_HOST=!4", "PGRST_SERVER_PORT=3000"})),
            "");
  EXPECT_EQ(Differences(rest.files, {{"/etc/resolv.conf", resolv}}), "");

  // Sign-in: the settings the seam gave, its login as supabase_auth_admin,
  // its token keys, and its only way out through the gatekeeper.
  const std::string site = "https://shop.example.com";
  const std::string gate = "http://" + std::string(kApp) + ":" + std::string(43, 'r') + "@10.92.5.1:3129";
  Started auth = ReadStarted(Log("auth"));
  EXPECT_EQ(auth.args, Digests({"/usr/bin/node", "/usr/local/bin/qv-standin"}));
  EXPECT_EQ(
      Differences(auth.env,
                  EnvDigests({"GOTRUE_API_HOST=0.0.0.0", "GOTRUE_API_PORT=9999", "API_EXTERNAL_URL=" + site + "/auth/v1",
                              "GOTRUE_DB_DRIVER=postgres",
                              "GOTRUE_DB_DATABASE_URL=postgres://supabase_auth_admin:" +
                                  Secret("SERVICE_SUPABASE_AUTH_ADMIN_PASSWORD") + "@" + pg_ip +
                                  ":5432/app?sslmode=disable",
                              "GOTRUE_SITE_URL=" + site,
                              "GOTRUE_URI_ALLOW_LIST=https://shop.example.com,https://shop.example.com/**",
                              "GOTRUE_DISABLE_SIGNUP=false", "GOTRUE_JWT_ADMIN_ROLES=service_role",
                              "GOTRUE_JWT_AUD=authenticated", "GOTRUE_JWT_DEFAULT_GROUP_NAME=authenticated",
                              "GOTRUE_JWT_EXP=3600", "GOTRUE_JWT_SECRET=" + jwt,
                              "GOTRUE_JWT_KEYS=" + backend::AuthJWTKeys(*key, jwt),
                              "GOTRUE_JWT_ISSUER=" + site + "/auth/v1", "GOTRUE_EXTERNAL_EMAIL_ENABLED=true",
                              "GOTRUE_EXTERNAL_ANONYMOUS_USERS_ENABLED=false", "GOTRUE_MAILER_AUTOCONFIRM=false",
                              "GOTRUE_SMTP_ADMIN_EMAIL=no-reply@shop.example.com", "GOTRUE_SMTP_HOST=10.92.5.1",
                              "GOTRUE_SMTP_PORT=2525", std::string("GOTRUE_SMTP_USER=") + kApp,
                              "GOTRUE_SMTP_PASS=" + std::string(43, 'r'), "GOTRUE_SMTP_SENDER_NAME=Shop",
                              "GOTRUE_MAILER_URLPATHS_INVITE=/auth/v1/verify",
                              "GOTRUE_MAILER_URLPATHS_CONFIRMATION=/auth/v1/verify",
                              "GOTRUE_MAILER_URLPATHS_RECOVERY=/auth/v1/verify",
                              "GOTRUE_MAILER_URLPATHS_EMAIL_CHANGE=/auth/v1/verify",
                              "GOTRUE_EXTERNAL_PHONE_ENABLED=false", "GOTRUE_SMS_AUTOCONFIRM=false",
                              "GOTRUE_EXTERNAL_GITHUB_ENABLED=true", "GOTRUE_EXTERNAL_GITHUB_CLIENT_ID=gh-id",
                              "GOTRUE_EXTERNAL_GITHUB_SECRET=gh-secret",
                              "GOTRUE_EXTERNAL_GITHUB_REDIRECT_URI=" + site + "/auth/v1/callback",
                              "HTTPS_PROXY=" + gate, "https_proxy=" + gate, "NO_PROXY=10.92.5.0/24,localhost,127.0.0.1",
                              "no_proxy=10.92.5.0/24,localhost,127.0.0.1"})),
      "");
  EXPECT_EQ(auth.env.size() - auth.env.count("HOME"), 38u);

  // In service order, each after the one before answered.
  EXPECT_LT(pg.at, rest.at);
  EXPECT_LT(rest.at, auth.at);

  // The database, set up: the app's role owns it and logs in with its own
  // password, the services' roles with theirs, and the Data API hears of
  // the app's schema changes.
  EXPECT_EQ(Query("supabase_admin", admin,
                  "SELECT r.rolsuper, pg_get_userbyid(d.datdba), has_database_privilege('supabase_storage_admin', "
                  "'app', 'CREATE'), has_database_privilege('dashboard_user', 'app', 'CREATE, CONNECT, TEMPORARY') "
                  "FROM pg_roles r, pg_database d WHERE r.rolname = 'app' AND d.datname = 'app'"),
            "t|app|t|t\n");
  EXPECT_EQ(Query("supabase_admin", admin,
                  "SELECT e.evtname, pg_get_userbyid(f.proowner) FROM pg_event_trigger e JOIN pg_proc f ON f.oid = "
                  "e.evtfoid ORDER BY 1"),
            "pgrst_ddl_watch_app|app\npgrst_drop_watch_app|app\n");
  EXPECT_EQ(Query("authenticator", authenticator, "SELECT current_user"), "authenticator\n");
  {
    PGconn* c = PQconnectdb(PgConnInfo(pg_ip, 5432, "supabase_admin", admin, "app").c_str());
    ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
    PQclear(PQexec(c, "LISTEN pgrst"));
    EXPECT_EQ(AsApp("CREATE TABLE public.todos (id serial PRIMARY KEY, title text)"), "");
    std::vector<std::string> heard;
    for (int i = 0; i < 100 && heard.empty(); ++i) {
      pollfd p{PQsocket(c), POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) PQconsumeInput(c);
      while (PGnotify* n = PQnotifies(c)) {
        heard.emplace_back(n->extra);
        PQfreemem(n);
      }
    }
    PQfinish(c);
    EXPECT_EQ(heard, std::vector<std::string>{"reload schema"});
  }

  // What the app's copies and its builds get.
  auto env = services_->ServiceEnv(kApp);
  ASSERT_TRUE(IsOk(env));
  const std::string pk = Secret(backend::kPublishableKey);
  EXPECT_EQ(*env, (std::vector<std::string>{"DATABASE_URL=postgresql://app:" + app_pw + "@db:5432/app",
                                            "NEXT_PUBLIC_SUPABASE_URL=https://shop.example.com",
                                            "SUPABASE_ANON_KEY=" + pk, "NEXT_PUBLIC_SUPABASE_ANON_KEY=" + pk,
                                            "SUPABASE_SERVICE_ROLE_KEY=" + Secret(backend::kSecretKey)}));
  EXPECT_EQ(services_->BackendBuildEnv(*apps_->Get(kApp)),
            (std::vector<std::string>{"NEXT_PUBLIC_SUPABASE_URL=https://shop.example.com",
                                      "NEXT_PUBLIC_SUPABASE_ANON_KEY=" + pk}));

  // No secret is anywhere on disk in the clear but in the key store (and
  // the root key in the one file the database reads it from).
  std::vector<std::string> values;
  for (const std::string& n : ServiceSecretNames())
    if (std::string v = Secret(n); !v.empty()) values.push_back(v);
  ASSERT_GE(values.size(), 10u);
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    if (!e.is_regular_file() || e.path().string().starts_with(root_ + "/secrets/")) continue;
    if (e.path().filename() == "pgsodium_root.key") continue;
    const std::string text = ReadAll(e.path());
    for (const std::string& v : values) EXPECT_EQ(text.find(v), std::string::npos) << e.path() << " holds a secret";
  }

  ASSERT_TRUE(IsOk(services_->StopServices(bg_, kApp, {})));
  EXPECT_TRUE(services_->AllTracked().empty());
}

// plain Postgres -> PostGIS -> the Backend's image, the rows counted and
// summed after each step; a move whose new database fails to start leaves
// the old one serving with its rows, image and record.
TEST_F(BackendRoad, MovesBetweenImageKindsKeepEveryRowAndAFailureHalfwayLeavesTheOldDatabase) {
  DatabaseConf db;
  db.postgres = true;
  ASSERT_NO_FATAL_FAILURE(Add(db));
  ASSERT_TRUE(IsOk(services_->EnsureServices(bg_, kApp, kIndex))) << ReadAll(Log("postgres"));
  ASSERT_EQ(AsApp("CREATE TABLE notes (id serial PRIMARY KEY, body text, at timestamptz DEFAULT now());"
                  "INSERT INTO notes (body) SELECT 'note ' || g || repeat('x', g % 50) FROM generate_series(1, 2000) g;"
                  "CREATE SCHEMA shop; CREATE TABLE shop.items (sku text PRIMARY KEY, n int);"
                  "INSERT INTO shop.items SELECT 'sku' || g, g * 7 FROM generate_series(1, 300) g;"),
            "");
  const std::string sum =
      "SELECT (SELECT count(*) FROM notes), (SELECT md5(string_agg(id || ':' || body || ':' || at, ',' ORDER BY id)) "
      "FROM notes), (SELECT count(*) FROM shop.items), (SELECT md5(string_agg(sku || '=' || n, ',' ORDER BY sku)) "
      "FROM shop.items)";
  const std::string before = AsApp(sum);
  ASSERT_TRUE(before.starts_with("2000|")) << before;
  // A server of a later major version than this computer's pg_dump 15,
  // which refuses it: the moves below dump and load with each image's own
  // tools.
  EXPECT_EQ(AsApp("SHOW server_version_num").substr(0, 2), "17");

  ASSERT_TRUE(IsOk(services_->MoveDatabase(bg_, kApp, "postgis"))) << ReadAll(Log("postgres"));
  EXPECT_TRUE(apps_->Get(kApp)->database->postgis);
  EXPECT_EQ(AsApp(sum), before);
  EXPECT_EQ(AsApp("SELECT ST_AsText(ST_MakePoint(1, 2))"), "POINT(1 2)\n");

  // The Backend's database refuses to start: the move puts the PostGIS
  // database back, running, with its rows.
  faulty_->fail = [](const runtime::Spec& s) { return s.Image.find("/service/supabase@") != std::string::npos; };
  base::Status st = services_->MoveDatabase(bg_, kApp, "supabase");
  ASSERT_FALSE(st);
  const auto* e = base::As<errors::Error>(st.error());
  ASSERT_NE(e, nullptr) << st.error().Message();
  // The start's own error, with the database's last lines.
  EXPECT_EQ(e->id, "QV-DATABASE-008");
  auto rec = apps_->Get(kApp);
  EXPECT_FALSE(rec->database->supabase);
  EXPECT_TRUE(rec->database->postgis);
  EXPECT_TRUE(services_->ServiceRunning(bg_, kApp, "postgres"));
  EXPECT_EQ(AsApp(sum), before);
  EXPECT_EQ(AsApp("SELECT ST_AsText(ST_MakePoint(3, 4))"), "POINT(3 4)\n");
  for (const auto& f : fs::directory_iterator(root_ + "/projects/" + kApp))
    EXPECT_FALSE(f.path().filename().string().starts_with(".supabase-")) << f.path();

  // Then for real: onto the Backend's image, set up for its services, and
  // every row there.
  faulty_->fail = nullptr;
  ASSERT_TRUE(IsOk(services_->MoveDatabase(bg_, kApp, "supabase"))) << ReadAll(Log("postgres"));
  rec = apps_->Get(kApp);
  EXPECT_TRUE(rec->database->supabase && rec->database->postgis);
  EXPECT_EQ(AsApp(sum), before);
  EXPECT_EQ(AsApp("SELECT ST_AsText(ST_MakePoint(5, 6))"), "POINT(5 6)\n");
  EXPECT_EQ(Query("supabase_admin", Secret(backend::kAdminPassword),
                  "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = 'app'"),
            "app\n");
  EXPECT_EQ(ImageOf(&*rec->database, "postgres"), "supabase");
}

}  // namespace
}  // namespace qv::daemon

namespace qv::daemon {
namespace {

// Live updates, functions and the Studio started in their sandboxes with
// what their parts give them: each container's secrets are the app's kept
// ones (none in an environment it shouldn't be in), live updates' schema
// is made and its seed is read and gone before the server runs, and the
// functions come from the live release and follow a new one.
TEST_F(BackendRoad, TheOnDemandServicesStartWithTheirOwnSecrets) {
  DatabaseConf db;
  db.postgres = db.supabase = db.backend = db.realtime = db.functions = true;
  ASSERT_NO_FATAL_FAILURE(Add(db));
  parts_.auth.SiteURL = "https://shop.example.com";
  parts_.auth.SenderName = "Shop";
  parts_.auth.RelayAddr = "10.92.5.1:2525";
  parts_.auth.GateAddr = "10.92.5.1:3129";
  parts_.auth.RelayUser = kApp;
  parts_.auth.RelayPassword = std::string(43, 'r');
  std::string release = "r1";
  auto source = [this](const std::string& rel) { return root_ + "/releases/" + rel; };
  auto put = [](const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    WriteAll(path, text);
  };
  put(source("r1") + "/source/supabase/functions/hello/index.ts", "export default 'hello'");
  put(source("r1") + "/source/supabase/config.toml", "[functions.hello]\nverify_jwt = false\n");
  put(source("r2") + "/source/supabase/functions/bye/index.ts", "export default 'bye'");

  std::mutex lock;
  ServiceSeams seams{
      .log = base::Logger(),
      .now = [] { return std::chrono::system_clock::now(); },
      .apps = *apps_,
      .secrets = [this] { return secrets_.get(); },
      .lock_app = [&lock](const std::string&) -> std::function<void()> {
        lock.lock();
        return [&lock] { lock.unlock(); };
      },
      .net_index = [](const std::string&) -> base::Result<int> { return kIndex; },
      .up = [] { return true; },
      .running = [this](const base::Context& ctx, const std::string& app, const std::string& s) {
        return services_->ServiceRunning(ctx, app, s);
      },
      .start = [this](const base::Context& ctx, const std::string& app, int index, const std::string& s) {
        return services_->StartServiceAs(ctx, app, index, s, false);
      },
      .stop = [this](const base::Context& ctx, const std::string& app, std::vector<std::string> list) {
        return services_->StopServices(ctx, app, std::move(list));
      },
      .live = [](const Project&) { return true; },
      .admit = nullptr,
      .mask = [](const std::string&, std::string_view t) { return std::string(t); },
  };
  LiveUpdates realtime(LiveUpdates::Uses{.svc = seams, .database_ip = [this](const std::string& app) {
                                           auto i = services_->Tracked(app, "postgres");
                                           return i ? std::optional<std::string>(i->IP) : std::nullopt;
                                         }});
  AppFunctions functions(AppFunctions::Uses{
      .svc = seams,
      .release_id = [&release](const std::string&) { return release; },
      .release_dir = [&](const std::string&) { return source(release); },
      .app_env = [](const std::string&) -> base::Result<std::vector<std::string>> {
        return std::vector<std::string>{"OWN_KEY=own-value"};
      },
      .backend_env = [this](const std::string& app) { return services_->BackendEnv(app); },
      .held = nullptr,
      .restart_live_locked = nullptr,
  });
  AppStudio studio(AppStudio::Uses{
      .svc = seams,
      .ctx = [] { return base::Context::Background(); },
      .idle = 0ns,
      .after = nullptr,
      .database_up = nullptr,
      .token_live = nullptr,
      .studio_ip = nullptr,
      .address = [](const Project&) { return std::string("https://shop.example.com"); },
      .tail = nullptr,
      .move_off = nullptr,
      .wake_storage = nullptr,
  });
  AppServices::Uses u = services_->uses();
  parts_.realtime = &realtime;
  parts_.functions = &functions;
  parts_.studio = &studio;
  services_ = std::make_unique<AppServices>(std::move(u));

  ASSERT_TRUE(IsOk(services_->EnsureServices(bg_, kApp, kIndex)))
      << ReadAll(Log("postgres")) << ReadAll(Log("realtime")) << ReadAll(Log("functions"));
  for (const char* s : {"postgres", "rest", "auth", "realtime", "functions"})
    EXPECT_TRUE(services_->ServiceRunning(bg_, kApp, s)) << s;
  const std::string admin = Secret(backend::kAdminPassword);
  const std::string jwt = Secret(backend::kJWTSecret);

  // Live updates: its three secrets of its own, none of them the app's.
  const std::string rt_log = ReadAll(Log("realtime"));
  Started rt = ReadStarted(Log("realtime"));
  EXPECT_EQ(Secret("SERVICE_REALTIME_KEY_BASE").size(), 64u);
  EXPECT_EQ(rt.env["SECRET_KEY_BASE"], Digest(Secret("SERVICE_REALTIME_KEY_BASE")));
  EXPECT_EQ(rt.env["DB_ENC_KEY"], Digest(Secret("SERVICE_REALTIME_ENC_KEY")));
  EXPECT_EQ(rt.env["API_JWT_SECRET"], Digest(Secret("SERVICE_REALTIME_ADMIN_SECRET")));
  EXPECT_EQ(rt.env["DB_PASSWORD"], Digest(admin));
  for (const auto& [name, digest] : rt.env) EXPECT_NE(digest, Digest(jwt)) << name << " holds the tenant's secret";
  EXPECT_NE(rt_log.find("realtime eval env API_JWT_SECRET " + Digest(jwt)), std::string::npos) << rt_log;
  EXPECT_NE(rt_log.find("realtime eval seed file gone"), std::string::npos) << rt_log;
  EXPECT_FALSE(fs::exists(ServiceDataDir(root_, kApp, "realtime") + "/tenant-secret"));
  EXPECT_EQ(Query("supabase_admin", admin, "SELECT count(*) FROM pg_namespace WHERE nspname = '_realtime'"), "1\n");

  // Functions: the app's own keys, then the Backend's, and the live
  // release's functions under fn.
  Started fn = ReadStarted(Log("functions"));
  EXPECT_EQ(fn.env["OWN_KEY"], Digest("own-value"));
  EXPECT_EQ(fn.env["SUPABASE_SERVICE_ROLE_KEY"], Digest(Secret(backend::kSecretKey)));
  const std::string fn_dir = ServiceDataDir(root_, kApp, "functions");
  EXPECT_EQ(ReadAll(fn_dir + "/fn/hello/index.ts"), "export default 'hello'");
  EXPECT_TRUE(functions.Open(kApp, "hello"));
  release = "r2";
  functions.Follow(bg_, kApp);
  EXPECT_TRUE(services_->ServiceRunning(bg_, kApp, "functions"));
  EXPECT_FALSE(fs::exists(fn_dir + "/fn/hello"));
  EXPECT_EQ(ReadAll(fn_dir + "/fn/bye/index.ts"), "export default 'bye'");
  EXPECT_FALSE(functions.Open(kApp, "hello"));

  // The Studio and its database helper: one crypto key for both, the
  // database's administrator, and the app's public address.
  ASSERT_TRUE(IsOk(services_->StartServiceAs(bg_, kApp, kIndex, "meta", false))) << ReadAll(Log("meta"));
  ASSERT_TRUE(IsOk(services_->StartServiceAs(bg_, kApp, kIndex, "studio", false))) << ReadAll(Log("studio"));
  const std::string crypto = Secret("SERVICE_STUDIO_CRYPTO_KEY");
  EXPECT_EQ(crypto.size(), 43u);
  Started meta = ReadStarted(Log("meta"));
  EXPECT_EQ(meta.env["CRYPTO_KEY"], Digest(crypto));
  Started st = ReadStarted(Log("studio"));
  EXPECT_EQ(st.env["PG_META_CRYPTO_KEY"], Digest(crypto));
  EXPECT_EQ(st.env["POSTGRES_PASSWORD"], Digest(admin));
  EXPECT_EQ(st.env["AUTH_JWT_SECRET"], Digest(jwt));
  EXPECT_EQ(st.env["SUPABASE_PUBLIC_URL"], Digest("https://shop.example.com"));

  ASSERT_TRUE(IsOk(services_->StopServices(bg_, kApp, {})));
  EXPECT_TRUE(services_->AllTracked().empty());
}

}  // namespace
}  // namespace qv::daemon
