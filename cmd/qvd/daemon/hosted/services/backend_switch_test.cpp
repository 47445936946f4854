// The Backend switch, the app's Backend variables and the starts of the
// Backend's services, over a stand-in engine: what is stored, made, started
// and stopped, and what each start is given.
#include "cmd/qvd/daemon/hosted/services/backend_switch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>

#include "base/files.h"
#include "base/json.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/hosted/services/services.h"
#include "cmd/qvd/daemon/testing/service_fakes.h"
#include "cmd/qvd/daemon/testing/services_fixture_test.h"
#include "core/api/server.h"
#include "core/errors/errors.h"
#include "qvd/backend/secrets.h"
#include "qvd/build/source.h"
#include "qvd/keys/keys.h"
#include "qvd/runtime/containerd.h"
#include "qvd/runtime/image_store.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;

// Starts "run" at a loopback address of the test's, where a listener on the
// service's port answers its readiness; every start and stop is kept.
class Recording final : public runtime::Engine, public fixture::NoImages {
 public:
  // Guards started and stopped, which Start and Stop append to. The tests read both lists without
  // it, after the call under test has returned.
  std::mutex mu;
  std::vector<runtime::Spec> started;
  std::vector<std::string> stopped;
  // The address Start puts into each instance it returns. The sign-in test points it at its own
  // listener, so a readiness check made there is answered.
  std::string ip = "127.0.0.1";
  runtime::ExitResult Run(const base::Context&, runtime::Spec, const runtime::Writer&) override { return {}; }
  base::Result<runtime::Instance> Start(const base::Context&, runtime::Spec spec) override {
    std::lock_guard l(mu);
    started.push_back(spec);
    runtime::Instance i;
    i.ID = spec.ID;
    i.IP = ip;
    return i;
  }
  // Says running for whatever id it is asked about, also one never started or already stopped, so
  // the tests judge by the started and stopped lists instead.
  base::Result<runtime::State> Status(const base::Context&, const std::string&) override {
    return runtime::State::kRunning;
  }
  base::Status Stop(const base::Context&, const std::string& id) override {
    std::lock_guard l(mu);
    stopped.push_back(id);
    return base::Ok();
  }
  // The daemon's local service images, and the ones removed.
  std::vector<std::string> images, removed;
  // Makes ListImages fail, so the sweep can be seen to leave its record file and the images alone
  // when it can't learn what is there.
  bool list_fails = false;
  base::Result<std::vector<std::string>> ListImages(const base::Context&, const std::string& ns,
                                                    const std::string& prefix) override {
    if (list_fails) return base::New("the engine is gone");
    std::vector<std::string> out;
    // Answers only for the daemon's own namespace and the prefix asked for. A sweep that asked
    // with another namespace would get an empty list and remove nothing.
    for (const std::string& i : images)
      if (ns == runtime::kNamespace && i.starts_with(prefix)) out.push_back(i);
    return out;
  }
  // Notes the reference but leaves images as it was, so a later sweep in the same test is offered
  // the removed image again unless the test sets the list anew.
  base::Status RemoveImage(const base::Context&, const std::string&, const std::string& ref) override {
    removed.push_back(ref);
    return base::Ok();
  }
};

// A listener at ip:port; the kernel completes the handshakes.
int ListenAt(const std::string& ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Folds a status into one comparable string: "ok", the catalogue id of an errors::Error, or else
// the plain message, so a failed comparison prints what really went wrong.
std::string ID(const base::Status& st) {
  if (st) return "ok";
  const auto* e = base::As<errors::Error>(st.error());
  return e ? e->id : st.error().Message();
}

// Holds one daemon's worth of stores, registry and fakes under a temporary folder. A test adds
// apps, calls Services() and then looks at what the stores, the engine and the fakes recorded.
class BackendSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = keys::Open(dir / "secrets");
    auto k = keys::Open(dir / "keys");
    // A fatal failure in SetUp keeps the test body from running, so the moves below and the tests
    // never touch a store that didn't open.
    ASSERT_TRUE(IsOk(s) && IsOk(k));
    // Two stores with separate roles: secrets holds what the services generate, and appkeys holds
    // the entries an app's owner set, such as a DATABASE_URL of their own.
    secrets = std::move(*s);
    appkeys = std::move(*k);
    ASSERT_TRUE(base::WriteFileAtomic(
        dir / "service-images.json",
        R"({"auth":{"pin":"reg/auth@sha256:3","ref":"quorvane.local/service/auth@sha256:3"}})", 0600));
  }
  // Builds a new AppServices from the fixture's present state and destroys the one made before, so
  // a reference from an earlier call must not be used after a later one.
  AppServices& Services() {
    AppServices::Uses u = fixture::StandInServices(dir.path(), apps, secrets.get(), engine, builder, 2s);
    keys::Store* ks = appkeys.get();
    u.log = base::Logger();
    u.keys = [ks] { return ks; };
    // Pins and address are read from the fixture at each call, so a test can change either after
    // Services() and the same object sees it. The parts below are different: whether they are
    // there is settled once, when the object is built.
    u.pins = [this] { return pins; };
    u.copies = &app_copies;
    u.address = [this](const Project&) { return address; };
    // Without sign-in's settings no Backend part is here at all.
    u.parts = parts.auth ? &parts : nullptr;
    u.notices = &notices;
    services = std::make_unique<AppServices>(std::move(u));
    return *services;
  }
  // Puts an app into the registry directly, past the operations under test. With db it can start
  // with flags already on though no switch ever ran, and with nullopt it has no database settings
  // at all.
  void Add(const std::string& id, const std::string& kind, std::optional<DatabaseConf> db) {
    Project p;
    p.id = id;
    p.name = "shop";
    p.kind = kind;
    p.database = db;
    ASSERT_TRUE(apps.Lock().Insert(p));
  }
  // Gives an empty string both for a secret that isn't there and for a store that can't be read,
  // so an empty result is read as "not made".
  std::string Secret(const std::string& id, std::string_view name) {
    auto v = secrets->Values(id, keys::kPrivate);
    return v && v->count(std::string(name)) ? v->at(std::string(name)) : "";
  }
  // The app must exist. Missing settings read as default ones with their flags off, so a test that
  // cares whether settings were recorded at all looks at the record's database itself.
  DatabaseConf Db(const std::string& id) { return apps.Get(id)->database.value_or(DatabaseConf{}); }

  const base::Context bg = base::Context::Background();
  // There is deliberately no pin here for storage, meta, studio and the other on-demand kinds: one
  // test needs storage unpinned, and the Studio test adds the two pins it uses.
  std::map<std::string, std::string> pins = {{"auth", "reg/auth@sha256:3"},
                                             {"supabase", "reg/supabase@sha256:" + std::string(64, 'a')},
                                             {"postgrest", "reg/postgrest@sha256:" + std::string(64, 'b')}};
  // Must stay above apps, whose initialiser builds its path from it: members are made in the order
  // they are declared.
  testing::TempDir dir{"qvbackend"};
  AppRegistry apps{dir / "projects", base::Logger::Discard()};
  std::unique_ptr<keys::Store> secrets, appkeys;
  Recording engine;
  build::Builder builder;
  std::unique_ptr<AppServices> services;
  fixture::LogLines log;
  fixture::FakeCopies app_copies;
  fixture::FakeParts parts;
  fixture::FakeNotices notices;
  // What the app's address lookup answers. Clearing it stands for an app that has no address at
  // the moment.
  std::string address = "https://shop.example.com";
};

TEST_F(BackendSwitch, OnMakesTheSecretsOnceAndMovesAnEmptyDatabaseOntoTheBackendsImage) {
  Add("aaaaaaaa", "node", std::nullopt);
  AppServices& s = Services();
  // Off while off changes nothing.
  ASSERT_EQ(ID(s.SetBackend(bg, "aaaaaaaa", false)), "ok");
  EXPECT_FALSE(apps.Get("aaaaaaaa")->database);
  EXPECT_EQ(notices.refreshes.load(), 0);

  ASSERT_EQ(ID(s.SetBackend(bg, "aaaaaaaa", true)), "ok");
  DatabaseConf db = Db("aaaaaaaa");
  // One switch set three flags on an app that had no settings: the Backend needs Postgres on, and
  // on its own image.
  EXPECT_TRUE(db.postgres && db.supabase && db.backend);
  EXPECT_FALSE(db.postgis);
  // ImageOf picks the image for a kind from the flags. MoveStepFor compares this same answer with
  // its target to decide whether a move is needed.
  EXPECT_EQ(ImageOf(&db, "postgres"), "supabase");
  // Each recorded change refreshes once: 0 after the off that changed nothing, 1 here, and 3 at
  // the end after one more off and on.
  EXPECT_EQ(notices.refreshes.load(), 1);
  std::map<std::string, std::string> made;
  for (const std::string& n : backend::BackendSecretNames()) {
    made[n] = Secret("aaaaaaaa", n);
    EXPECT_FALSE(made[n].empty()) << n;
  }
  // The map folds repeated names together, so nine entries mean nine different names, each with a
  // value by the check above.
  EXPECT_EQ(made.size(), 9u);
  // The two flags are told apart because they part ways later: after turning off, on is false
  // while supabase stays true.
  EXPECT_EQ(s.BackendView(*apps.Get("aaaaaaaa")).dump(), R"({"on":true,"supabase":true})");
  // Nothing started: the app isn't live.
  EXPECT_TRUE(engine.started.empty());

  // Off keeps the database's image and the secrets; on again finds them.
  ASSERT_EQ(ID(s.SetBackend(bg, "aaaaaaaa", false)), "ok");
  db = Db("aaaaaaaa");
  EXPECT_FALSE(db.backend);
  EXPECT_TRUE(db.supabase && db.postgres);
  EXPECT_EQ(s.BackendView(*apps.Get("aaaaaaaa")).dump(), R"({"on":false,"supabase":true})");
  ASSERT_EQ(ID(s.SetBackend(bg, "aaaaaaaa", true)), "ok");
  // Compared by value, since a secret made anew would also be present but would differ from the
  // first one.
  for (const auto& [n, v] : made) EXPECT_EQ(Secret("aaaaaaaa", n), v) << n;
  EXPECT_EQ(notices.refreshes.load(), 3);

  // A website's Backend isn't this build's: refused as a family not here,
  // and nothing changes.
  Add("bbbbbbbb", "static", std::nullopt);
  // Both the settings and the JWT secret are looked at afterwards, which shows the refusal comes
  // before anything is made or recorded.
  base::Status site = s.SetBackend(bg, "bbbbbbbb", true);
  ASSERT_FALSE(site);
  EXPECT_TRUE(base::Is(site.error(), api::ErrNotFound));
  EXPECT_FALSE(apps.Get("bbbbbbbb")->database);
  EXPECT_TRUE(Secret("bbbbbbbb", backend::kJWTSecret).empty());

  // The app's own DATABASE_URL would clash with the Backend's database.
  Add("cccccccc", "node", std::nullopt);
  ASSERT_TRUE(IsOk(appkeys->Set("cccccccc", "DATABASE_URL", keys::kPrivate, "postgres://elsewhere")));
  EXPECT_EQ(ID(s.SetBackend(bg, "cccccccc", true)), "QV-DATABASE-007");
  // Db() falls back to default settings, so this holds whether the refusal left no settings or
  // settings with the switch off.
  EXPECT_FALSE(Db("cccccccc").backend);
}

TEST_F(BackendSwitch, ALiveAppWhoseRestartFailsIsSwitchedBackAndTheBackendsServicesStopped) {
  DatabaseConf db;
  // The database is already on the Backend's image, so turning the switch on needs no move and the
  // restart is the step left to fail.
  db.postgres = db.supabase = true;
  Add("aaaaaaaa", "node", db);
  app_copies.live = {"aaaaaaaa"};
  app_copies.refuse_restart = base::New("the new copies didn't answer");
  AppServices& s = Services();
  base::Status st = s.SetBackend(bg, "aaaaaaaa", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "the new copies didn't answer");
  // One entry, not two: undoing the switch after a refused restart doesn't ask for a second
  // restart.
  EXPECT_EQ(app_copies.Restarts(), std::vector<std::string>{"aaaaaaaa: its Backend"});
  EXPECT_FALSE(Db("aaaaaaaa").backend);
  // Container names are built as quorvane-svc-, the app's id and the kind. Following
  // BackendKinds() fixes the order of the stops as well.
  std::vector<std::string> want;
  std::vector<std::string> told_gone;
  for (const std::string& k : BackendKinds()) {
    want.push_back("quorvane-svc-aaaaaaaa-" + k);
    told_gone.push_back("aaaaaaaa " + k);
  }
  // The whole list is compared, so a stop too many, one too few or another order fails the test.
  EXPECT_EQ(engine.stopped, want);
  // Each stop is told on (sign-in's listeners close with its container).
  EXPECT_EQ(notices.Told("stopped"), told_gone);
  // A switch that was undone leaves the record as it began, so nothing is refreshed.
  EXPECT_EQ(notices.refreshes.load(), 0);

  // A restart that works: on, then off stops the Backend's services again.
  app_copies.refuse_restart = {};
  // Cleared so that the checks below see only the stops of the second round, not those of the
  // failed one.
  engine.stopped.clear();
  ASSERT_EQ(ID(s.SetBackend(bg, "aaaaaaaa", true)), "ok");
  EXPECT_TRUE(engine.stopped.empty());
  ASSERT_EQ(ID(s.SetBackend(bg, "aaaaaaaa", false)), "ok");
  // The reason given with the restart differs between on and off, and the last entry is the one
  // from turning off.
  EXPECT_EQ(app_copies.Restarts().back(), "aaaaaaaa: its Backend turned off");
  EXPECT_EQ(engine.stopped, want);
  EXPECT_TRUE(Db("aaaaaaaa").postgres);
}

TEST_F(BackendSwitch, TheAppsOwnKeyWinsAndABuildSeesOnlyThePublicEntries) {
  DatabaseConf db;
  db.postgres = db.supabase = db.backend = true;
  Add("aaaaaaaa", "node", db);
  AppServices& s = Services();
  // Takes the place of one generated entry. SUPABASE_URL is then left out of the list below, while
  // NEXT_PUBLIC_SUPABASE_URL, which the app didn't set, still carries the app's address.
  ASSERT_TRUE(IsOk(appkeys->Set("aaaaaaaa", "SUPABASE_URL", keys::kPublic, "https://mine.example.com")));
  auto env = s.BackendEnv("aaaaaaaa");
  ASSERT_TRUE(IsOk(env));
  // The app was added with the switch already on, so no SetBackend made its secrets. They are read
  // after BackendEnv, by which time they must exist.
  const std::string pk = Secret("aaaaaaaa", backend::kPublishableKey), sk = Secret("aaaaaaaa", backend::kSecretKey);
  ASSERT_TRUE(pk.starts_with("sb_publishable_") && sk.starts_with("sb_secret_"));
  EXPECT_EQ(*env, (std::vector<std::string>{"NEXT_PUBLIC_SUPABASE_URL=https://shop.example.com", "SUPABASE_ANON_KEY=" + pk,
                                            "NEXT_PUBLIC_SUPABASE_ANON_KEY=" + pk, "SUPABASE_SERVICE_ROLE_KEY=" + sk}));
  // The copies' environment ends with them, after DATABASE_URL.
  auto copies = s.ServiceEnv("aaaaaaaa");
  ASSERT_TRUE(IsOk(copies));
  // DATABASE_URL and the four Backend entries above: 1 + 4 = 5.
  ASSERT_EQ(copies->size(), 5u);
  EXPECT_TRUE((*copies)[0].starts_with("DATABASE_URL=postgresql://app:"));
  EXPECT_EQ(std::vector<std::string>(copies->begin() + 1, copies->end()), *env);
  // Of the four entries, the two with the NEXT_PUBLIC_ prefix are left. The secret key must not be
  // among them, because a build can write what it sees into files that reach browsers.
  EXPECT_EQ(s.BackendBuildEnv(*apps.Get("aaaaaaaa")),
            (std::vector<std::string>{"NEXT_PUBLIC_SUPABASE_URL=https://shop.example.com",
                                      "NEXT_PUBLIC_SUPABASE_ANON_KEY=" + pk}));

  // Without an address (none now, none recorded) no URL entry at all, and
  // so no copy lacks one.
  address.clear();
  env = s.BackendEnv("aaaaaaaa");
  ASSERT_TRUE(IsOk(env));
  // The four entries from before lose their one URL entry: 4 - 1 = 3, the publishable key under
  // two names and the secret key.
  EXPECT_EQ(env->size(), 3u);
  // Copies with an empty environment lack any entry there is, so a false below can only come from
  // there being no URL entry to give them.
  app_copies.env = std::vector<std::string>{};
  EXPECT_FALSE(s.CopiesLackURL("aaaaaaaa"));
  // Switched off: nothing.
  ASSERT_TRUE(apps.Update("aaaaaaaa", [](Project& p) { p.database->backend = false; }));
  // Switched off is not an error: the result is good and its list is empty, so callers can append
  // it without asking about the switch.
  EXPECT_TRUE(s.BackendEnv("aaaaaaaa")->empty());
  EXPECT_TRUE(s.BackendBuildEnv(*apps.Get("aaaaaaaa")).empty());
}

TEST_F(BackendSwitch, AnAddressSeenLateIsRecordedAndRestartsCopiesThatLackIt) {
  DatabaseConf db;
  db.postgres = db.supabase = db.backend = true;
  Add("aaaaaaaa", "node", db);
  AppServices& s = Services();
  // A job queued or running tells again at its end: nothing now.
  app_copies.busy = true;
  s.AddressKnown(bg, "aaaaaaaa", false);
  EXPECT_TRUE(apps.Get("aaaaaaaa")->address.empty());
  // Copies started without it get it once.
  app_copies.busy = false;
  // The running copies have neither of the two URL entries, which is what makes AddressKnown
  // restart them.
  app_copies.env = std::vector<std::string>{"PORT=8080"};
  s.AddressKnown(bg, "aaaaaaaa", false);
  EXPECT_EQ(apps.Get("aaaaaaaa")->address, "https://shop.example.com");
  EXPECT_EQ(app_copies.Restarts(), std::vector<std::string>{"aaaaaaaa: its address"});
  EXPECT_TRUE(log.Has("qvd: aaaaaaaa: starting its copies again with its address for Backend"));
  // Now the copies hold both entries with the current address, so the next call finds nothing
  // missing and the restart count stays at 1.
  app_copies.env = std::vector<std::string>{"SUPABASE_URL=https://shop.example.com",
                                      "NEXT_PUBLIC_SUPABASE_URL=https://shop.example.com"};
  s.AddressKnown(bg, "aaaaaaaa", true);
  EXPECT_EQ(app_copies.Restarts().size(), 1u);
  // The recorded address stands in while the app has none now.
  address.clear();
  // The lookup answers nothing now, so this value can only come from the address recorded earlier.
  // It also shows SUPABASE_URL comes first when the app has no entry of its own.
  EXPECT_EQ(s.BackendEnv("aaaaaaaa")->at(0), "SUPABASE_URL=https://shop.example.com");
  // A website only records it.
  address = "https://blog.example.com";
  // The website gets the same switched-on settings, and its copies an empty environment, so what
  // keeps it from a restart is its kind.
  Add("bbbbbbbb", "static", db);
  app_copies.env = std::vector<std::string>{};
  s.AddressKnown(bg, "bbbbbbbb", false);
  EXPECT_EQ(apps.Get("bbbbbbbb")->address, "https://blog.example.com");
  EXPECT_EQ(app_copies.Restarts().size(), 1u);
}

TEST_F(BackendSwitch, SignInStartsOnlyWithTheSettingsItIsGivenAndTheOnDemandServicesNotHere) {
  DatabaseConf db;
  db.postgres = db.supabase = db.backend = true;
  Add("aaaaaaaa", "node", db);
  AppServices& s = Services();
  // The 3 is the app's network index and shows up in the addresses further down as 10.92.3.x. No
  // sign-in settings are set yet, so Services() was built without parts.
  base::Status st = s.StartServiceAs(bg, "aaaaaaaa", 3, "auth", false);
  EXPECT_EQ(ID(st), "QV-MACHINE-004");
  EXPECT_NE(base::As<errors::Error>(st.error())->sentence.find("start the app's sign-in"), std::string::npos);
  EXPECT_TRUE(log.Contains("sign-in settings are not available"));
  for (const char* svc : {"storage", "imgproxy", "realtime", "functions", "meta", "studio"})
    EXPECT_EQ(ID(s.StartServiceAs(bg, "aaaaaaaa", 3, svc, false)), "QV-MACHINE-004") << svc;
  // None of the refused starts got as far as the engine, so a refusal leaves no container behind
  // to clean up.
  EXPECT_TRUE(engine.started.empty());

  // With the settings: they are what the container gets, and the site is
  // told once it answers.
  engine.ip = "127.61.0.3";
  // The listener has to be open before the start, because the start goes through only once
  // something accepts connections on the service's port.
  int fd = ListenAt(engine.ip, 9999);
  if (fd < 0) GTEST_SKIP() << "127.61.0.3:9999 can't be listened on here";
  // Declared after the skip, so it holds a real descriptor, and closes it also when an ASSERT
  // below leaves the test early.
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close{fd};
  runtime::AuthRun a;
  // The trailing slash is there on purpose: the container must get the address without it, as the
  // check of GOTRUE_SITE_URL shows.
  a.SiteURL = "https://shop.example.com/";
  a.RelayAddr = "10.92.3.1:2525";
  a.GateAddr = "10.92.3.1:3129";
  a.RelayUser = "aaaaaaaa";
  a.RelayPassword = std::string(43, 'r');
  parts.auth = std::pair{a, std::string("https://shop.example.com")};
  // A new object is needed because the parts are handed over only when sign-in's settings are set
  // at the time of building. From here on s refers to a destroyed object.
  AppServices& with = Services();
  ASSERT_EQ(ID(with.StartServiceAs(bg, "aaaaaaaa", 3, "auth", false)), "ok");
  ASSERT_EQ(engine.started.size(), 1u);
  // Points into the vector of recorded starts, so it holds only as long as no further start is
  // recorded.
  const runtime::Spec& spec = engine.started[0];
  EXPECT_EQ(spec.Env.size(), 30u);
  EXPECT_EQ(spec.Env[5], "GOTRUE_SITE_URL=https://shop.example.com");
  EXPECT_EQ(spec.Env[4], "GOTRUE_DB_DATABASE_URL=postgres://supabase_auth_admin:" +
                             Secret("aaaaaaaa", "SERVICE_SUPABASE_AUTH_ADMIN_PASSWORD") +
                             "@10.92.3.250:5432/app?sslmode=disable");
  EXPECT_EQ(spec.Env[12], "GOTRUE_JWT_SECRET=" + Secret("aaaaaaaa", backend::kJWTSecret));
  // Each notice is kept as the app's id and the address, here the second half of the pair set in
  // parts.auth.
  EXPECT_EQ(notices.Told("auth"), std::vector<std::string>{"aaaaaaaa https://shop.example.com"});
  EXPECT_TRUE(with.ServiceTracked("aaaaaaaa", "auth"));
}

TEST_F(BackendSwitch, LoginsSecretNamesCPUsAndTheImageFlagsPutBack) {
  Add("aaaaaaaa", "node", std::nullopt);
  AppServices& s = Services();
  // No switch ran for this app and it has no database settings, so the login makes the password
  // and the JWT secret itself, and the checks below find both in the store.
  auto rest = s.ServiceLogin("aaaaaaaa", "rest");
  ASSERT_TRUE(IsOk(rest));
  EXPECT_EQ(rest->password, Secret("aaaaaaaa", "SERVICE_SUPABASE_AUTHENTICATOR_PASSWORD"));
  EXPECT_EQ(rest->jwt, Secret("aaaaaaaa", backend::kJWTSecret));
  EXPECT_EQ(rest->jwt.size(), 43u);
  // Live updates log in with the administrator's password, never made here.
  auto rt = s.ServiceLogin("aaaaaaaa", "realtime");
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error().Message(), "the database's admin password isn't here");
  // Asking for the login must not create the password: one made up here would not be the one the
  // database knows.
  EXPECT_TRUE(Secret("aaaaaaaa", backend::kAdminPassword).empty());
  // A service without a login is answered with empty values, not with an error, unlike realtime
  // above.
  auto img = s.ServiceLogin("aaaaaaaa", "imgproxy");
  ASSERT_TRUE(IsOk(img));
  EXPECT_TRUE(img->password.empty() && img->jwt.empty());

  const auto& names = ServiceSecretNames();
  // The count, the first three and the last name are fixed here, so adding, dropping or moving a
  // name shows up at once.
  ASSERT_EQ(names.size(), 41u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
            (std::vector<std::string>{"SERVICE_POSTGRES_PASSWORD", "SERVICE_POSTGRES_URL", "SERVICE_REDIS_PASSWORD"}));
  EXPECT_EQ(names.back(), "SERVICE_STUDIO_CRYPTO_KEY");
  // Stored by hand, next to the JWT secret that the login above made. ServiceSecrets has to return
  // both kinds under their names.
  ASSERT_TRUE(IsOk(secrets->Set("aaaaaaaa", "SERVICE_AUTH_RELAY_PASSWORD", keys::kPrivate, "relay-pw")));
  auto masked = s.ServiceSecrets("aaaaaaaa");
  EXPECT_EQ(masked["SERVICE_AUTH_RELAY_PASSWORD"], "relay-pw");
  EXPECT_EQ(masked["SERVICE_BACKEND_JWT_SECRET"], rest->jwt);

  // Three cases in turn: 2 CPUs for an app without resources of its own, the recorded 4 once they
  // are set, and 0 for a website.
  EXPECT_EQ(s.BackendCPUs("aaaaaaaa"), 2.0);
  ASSERT_TRUE(apps.Update("aaaaaaaa", [](Project& p) {
    p.resources = api::Resources{};
    p.resources->cpus = 4;
  }));
  EXPECT_EQ(s.BackendCPUs("aaaaaaaa"), 4.0);
  Add("bbbbbbbb", "static", std::nullopt);
  EXPECT_EQ(s.BackendCPUs("bbbbbbbb"), 0.0);

  DatabaseConf gis;
  gis.postgres = gis.postgis = true;
  Add("cccccccc", "node", gis);
  // The first call leaves the PostGIS flag set and the second clears it. Postgres itself stays on
  // through both.
  s.VariantBack("cccccccc", false, true);
  EXPECT_TRUE(Db("cccccccc").postgis);
  s.VariantBack("cccccccc", true, false);
  EXPECT_FALSE(Db("cccccccc").postgis);
  EXPECT_TRUE(Db("cccccccc").postgres);

  // PostGIS inside the Backend's image, its database not running: only
  // recorded, and made at its next start.
  DatabaseConf supa;
  supa.postgres = supa.supabase = true;
  Add("dddddddd", "node", supa);
  // By PostGISStepFor this is kOnSupabase: Postgres is on, supabase is set and postgis isn't yet,
  // so no data has to move.
  ASSERT_EQ(ID(s.SetDatabase(bg, "dddddddd", "postgis", true)), "ok");
  EXPECT_TRUE(Db("dddddddd").postgis && Db("dddddddd").supabase);
  // With both flags set, supabase decides the image. Otherwise recording PostGIS would pull the
  // database off the Backend's image.
  EXPECT_EQ(ImageOf(&*apps.Get("dddddddd")->database, "postgres"), "supabase");
}

TEST_F(BackendSwitch, AnImageThatCantBeFetchedIsNamedWithWhy) {
  builder.root = dir / "builds";
  AppServices& s = Services();
  // The pin names a registry called reg that the builder can't reach, so the fetch fails and its
  // reason must come through to the owner.
  auto img = s.ServiceImage(bg, "postgres", "supabase");
  ASSERT_FALSE(img);
  const auto* e = base::As<errors::Error>(img.error());
  ASSERT_NE(e, nullptr) << img.error().Message();
  EXPECT_EQ(e->id, "QV-DATABASE-009");
  // The label of the Backend's database image, and why in the builder's
  // words for a base it can't read.
  EXPECT_NE(e->sentence.find("couldn't get the Backend image: its registry couldn't be reached."), std::string::npos)
      << e->sentence;
  EXPECT_TRUE(log.Contains("qvd: Backend image: ")) << ::testing::PrintToString(log.Messages());
  // A kind without a pin.
  auto unpinned = s.ServiceImage(bg, "storage", "storage");
  ASSERT_FALSE(unpinned);
  EXPECT_EQ(base::As<errors::Error>(unpinned.error())->id, "QV-MACHINE-004");
}

// The sweep keeps the images of kinds some app uses at their current pin,
// and removes every other local service image with its entry.
TEST_F(BackendSwitch, TheSweepRemovesServiceImagesNoAppUsesOrWhosePinMovedOn) {
  DatabaseConf db;
  db.postgres = db.supabase = db.backend = true;
  Add("aaaaaaaa", "node", db);
  const std::string pfx = "quorvane.local/service/";
  const std::string supa = "reg/supabase@sha256:" + std::string(64, 'a');
  // One entry per case: auth and supabase are in use at their current pins and stay; postgrest is
  // in use, but its recorded pin ends in old while the current one doesn't; redis is used by no
  // app.
  ASSERT_TRUE(base::WriteFileAtomic(
      dir / "service-images.json",
      R"({"auth":{"pin":"reg/auth@sha256:3","ref":")" + pfx + R"(auth@sha256:3"},)" +
          R"("postgrest":{"pin":"reg/postgrest@sha256:old","ref":")" + pfx + R"(postgrest@sha256:old"},)" +
          R"("redis":{"pin":"reg/redis@sha256:9","ref":")" + pfx + R"(redis@sha256:9"},)" +
          R"("supabase":{"pin":")" + supa + R"(","ref":")" + pfx + R"(supabase@sha256:5"}})",
      0600));
  // Two images have no entry in the file. The studio one lies under the service prefix and has no
  // pin, so it goes; the app's image lies outside the prefix and is never listed.
  engine.images = {pfx + "auth@sha256:3", pfx + "postgrest@sha256:old", pfx + "redis@sha256:9",
                   pfx + "supabase@sha256:5", pfx + "studio@sha256:7", "quorvane.local/app/x@sha256:1"};
  AppServices& s = Services();

  // A listing that fails leaves the file as it was.
  engine.list_fails = true;
  const std::string before = *base::ReadFile(dir / "service-images.json", 1 << 20);
  s.SweepServiceImages(bg);
  EXPECT_TRUE(engine.removed.empty());
  // Compared as text, so even a rewrite with the same meaning would be noticed.
  EXPECT_EQ(*base::ReadFile(dir / "service-images.json", 1 << 20), before);
  EXPECT_TRUE(log.Contains("qvd: ERROR listing service images: the engine is gone"));

  engine.list_fails = false;
  s.SweepServiceImages(bg);
  // The order of the removals isn't part of what is promised, so both sides are compared sorted.
  std::sort(engine.removed.begin(), engine.removed.end());
  EXPECT_EQ(engine.removed, (std::vector<std::string>{pfx + "postgrest@sha256:old", pfx + "redis@sha256:9",
                                                      pfx + "studio@sha256:7"}));
  EXPECT_EQ(*base::ReadFile(dir / "service-images.json", 1 << 20),
            R"({"auth":{"pin":"reg/auth@sha256:3","ref":")" + pfx + R"(auth@sha256:3"},"supabase":{"pin":")" + supa +
                R"(","ref":")" + pfx + R"(supabase@sha256:5"}})");

  // With the app gone nothing is kept.
  apps.Remove("aaaaaaaa");
  engine.removed.clear();
  engine.images = {pfx + "auth@sha256:3", pfx + "supabase@sha256:5"};
  s.SweepServiceImages(bg);
  EXPECT_EQ(engine.removed.size(), 2u);
  // The file stays as an empty object once its last entry is gone; it isn't deleted.
  EXPECT_EQ(*base::ReadFile(dir / "service-images.json", 1 << 20), "{}");
}

// The Studio and its database helper start only when the owner opens the
// Studio, so no switch of the record names them: their images stay while an
// app's Backend is on and their pins are current, and go with the Backend.
TEST_F(BackendSwitch, TheSweepKeepsTheStudiosImagesWhileAnAppMayOpenIt) {
  DatabaseConf db;
  db.postgres = db.supabase = db.backend = true;
  Add("aaaaaaaa", "node", db);
  // A second app with plain Postgres and no Backend. It is still there in the last step, which
  // shows that a database alone doesn't keep the Studio's images.
  DatabaseConf plain;
  plain.postgres = true;
  Add("bbbbbbbb", "node", plain);
  const std::string pfx = "quorvane.local/service/";
  pins["meta"] = "reg/meta@sha256:" + std::string(64, 'c');
  pins["studio"] = "reg/studio@sha256:" + std::string(64, 'd');
  ASSERT_TRUE(base::WriteFileAtomic(dir / "service-images.json",
                                    R"({"meta":{"pin":")" + pins["meta"] + R"(","ref":")" + pfx + R"(meta@sha256:8"},)" +
                                        R"("studio":{"pin":")" + pins["studio"] + R"(","ref":")" + pfx +
                                        R"(studio@sha256:7"}})",
                                    0600));
  const std::vector<std::string> both = {pfx + "meta@sha256:8", pfx + "studio@sha256:7"};
  AppServices& s = Services();
  // Reads back the kinds the file still names, in the order of their keys. A file that can't be
  // parsed counts as naming none.
  auto recorded = [&] {
    auto v = base::json::ParseLenient(*base::ReadFile(dir / "service-images.json", 1 << 20));
    std::vector<std::string> kinds;
    if (v)
      for (auto& [k, _] : v->items()) kinds.push_back(k);
    return kinds;
  };

  engine.images = both;
  s.SweepServiceImages(bg);
  EXPECT_EQ(engine.removed, std::vector<std::string>{});
  EXPECT_EQ(recorded(), (std::vector<std::string>{"meta", "studio"}));

  // A new pin for the Studio: its old image goes, its helper's stays.
  pins["studio"] = "reg/studio@sha256:" + std::string(64, 'e');
  s.SweepServiceImages(bg);
  EXPECT_EQ(engine.removed, std::vector<std::string>{pfx + "studio@sha256:7"});
  EXPECT_EQ(recorded(), std::vector<std::string>{"meta"});

  // With the Backend off no app can open a Studio.
  ASSERT_TRUE(apps.Update("aaaaaaaa", [](Project& p) { p.database->backend = false; }));
  engine.removed.clear();
  // Listed anew by hand, because the fake engine keeps offering images it was told to remove.
  engine.images = {pfx + "meta@sha256:8"};
  s.SweepServiceImages(bg);
  EXPECT_EQ(engine.removed, std::vector<std::string>{pfx + "meta@sha256:8"});
  EXPECT_TRUE(recorded().empty());
}

}  // namespace
}  // namespace qv::daemon
