// An app's keys and what they become: the checks of a change, the list with
// names recorded but never set, what a change restarts, the environment
// lines of copies and builds, the data folder, the release store's limit of
// each app, and one app's publishes, deletion and key change taking turns on
// its lock.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "cmd/qvd/daemon/model/app_env.h"
#include "cmd/qvd/daemon/model/app_keys.h"
#include "cmd/qvd/daemon/model/app_lock.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/model/live_releases.h"
#include "core/api/server.h"
#include "qvd/keys/keys.h"
#include "qvd/releases/store.h"
#include "testing/status.h"

namespace qv::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kSite[] = "aaaaaaaaaaaa";  // a website
constexpr char kNode[] = "bbbbbbbbbbbb";  // a web app
constexpr char kDB[] = "cccccccccccc";    // a website with Postgres on

// What the sandbox and publish sides are asked, as the test sets them.
struct Changes final : KeyChanges {
  std::pair<bool, base::Err> KeysChanged(const base::Context&, const std::string& app) override {
    std::lock_guard lk(mu);
    calls.push_back("changed " + app);
    if (held == app) return {true, held_err};
    return {false, {}};
  }
  bool Running() override { return running; }
  void FunctionsKeys(const base::Context&, const std::string& app) override {
    std::lock_guard lk(mu);
    calls.push_back("functions " + app);
  }
  base::Status RestartLive(const base::Context&, const std::string& app, const std::string& why) override {
    std::lock_guard lk(mu);
    calls.push_back("restart " + app + " for " + why);
    return restart_err ? base::Status(restart_err) : base::Ok();
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<std::string> calls;
  bool running = true;
  std::string held;  // the app whose publish waits for keys
  base::Err held_err, restart_err;
};

class KeysTest : public fixture::DaemonFixture {
 protected:
  void SetUp() override {
    WriteRecord(App(kSite, "blog"));
    Project node = App(kNode, "shop");
    node.kind = "node";
    WriteRecord(node);
    Project db = App(kDB, "notes");
    db.database = DatabaseConf{};
    db.database->postgres = true;
    WriteRecord(db);
    Start();
    changes = std::make_shared<Changes>();
    d->app_keys().SetChanges(changes);
  }
  AppKeys& keys() { return d->app_keys(); }
  // The catalogue id of a refusal, "" for a success, the text otherwise.
  static std::string IdOf(const base::Status& st) {
    if (st) return "";
    if (const auto* e = base::As<errors::Error>(st.error())) return e->id;
    return st.error().Message();
  }
  std::shared_ptr<Changes> changes;
};

TEST_F(KeysTest, SetRefusesNamesTheDaemonSetsAndShortSecrets) {
  struct Case {
    std::string app, name, scope, value, want;
  } cases[] = {
      {kSite, "PORT", "private", "long enough", "QV-KEYS-005"},
      {kSite, "PATH", "public", "/bin", "QV-KEYS-005"},
      {kSite, "DATA_DIR", "private", "long enough", "QV-KEYS-005"},
      {kSite, "HOME", "private", "long enough", "QV-KEYS-005"},
      // Only an app whose Postgres is on has its address set for it.
      {kDB, "DATABASE_URL", "private", "postgres://x", "QV-KEYS-005"},
      {kSite, "DATABASE_URL", "private", "postgres://x", ""},
      {kDB, "REDIS_URL", "private", "redis://x:1", ""},
      {kSite, "SEVEN", "private", "1234567", "QV-KEYS-004"},
      {kSite, "EIGHT", "private", "12345678", ""},
      // Code points, not bytes: seven two-byte letters are still too short.
      {kSite, "ACCENTS7", "private", "ééééééé", "QV-KEYS-004"},
      {kSite, "ACCENTS8", "private", "éééééééé", ""},
      {kSite, "ONE", "public", "x", ""},
  };
  for (const Case& c : cases) {
    base::Status st = keys().SetKey(fixture::As(0), c.app, c.name, c.scope, c.value);
    EXPECT_EQ(IdOf(st), c.want) << c.app << " " << c.name << "=" << c.value;
    auto stored = d->keys().List(c.app);
    ASSERT_TRUE(stored);
    bool have = std::any_of(stored->begin(), stored->end(), [&](const keys::Info& k) { return k.name == c.name; });
    EXPECT_EQ(have, c.want.empty()) << c.name << ": stored only when accepted";
  }
  base::Status reserved = keys().SetKey(fixture::As(0), kSite, "PORT", "private", "long enough");
  ASSERT_FALSE(reserved);
  EXPECT_THAT(reserved.error().Message(), HasSubstr("`PORT` is set by"));
  EXPECT_TRUE(base::Is(keys().SetKey(fixture::As(0), "zzzzzzzzzzzz", "API", "public", "x").error(), api::ErrNotFound));
}

TEST_F(KeysTest, ListHasNamesAndScopesOnlyAndDeleteNeedsAKnownName) {
  ASSERT_TRUE(keys().SetKey(fixture::As(0), kSite, "API", "private", "first-secret"));
  // The same name with the other scope is one key, public in the store and
  // in the record.
  ASSERT_TRUE(keys().SetKey(fixture::As(0), kSite, "API", "public", "now-public"));
  ASSERT_TRUE(d->apps().Update(kSite, [](Project& p) { p.keys.push_back(KeyRef{"LATER", "private"}); }));
  auto list = keys().ListKeys(fixture::As(0), kSite);
  ASSERT_TRUE(list);
  std::vector<std::string> shown;
  for (const api::Json& k : *list) shown.push_back(k.dump());
  EXPECT_THAT(shown, ElementsAre(R"({"name":"API","scope":"public","set":true})",
                                 R"({"name":"LATER","scope":"private","set":false})"));
  auto rec = d->apps().Get(kSite);
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->keys.size(), 2u);
  EXPECT_EQ(rec->keys[0].name, "API");
  EXPECT_EQ(rec->keys[0].scope, "public");
  auto pub = d->keys().Values(kSite, keys::kPublic);
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->at("API"), "now-public");

  // A name only recorded can go; one known nowhere is refused by the app's
  // name, not its id.
  EXPECT_TRUE(keys().DeleteKey(fixture::As(0), kSite, "LATER"));
  base::Status missing = keys().DeleteKey(fixture::As(0), kSite, "MISSING");
  EXPECT_EQ(IdOf(missing), "QV-KEYS-008");
  EXPECT_THAT(missing.error().Message(), HasSubstr("blog has no key MISSING"));
  EXPECT_TRUE(keys().DeleteKey(fixture::As(0), kSite, "API"));
  auto none = keys().ListKeys(fixture::As(0), kSite);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  rec = d->apps().Get(kSite);
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->keys.empty());
}

TEST_F(KeysTest, AChangeRestartsWhatRunsOrReleasesAWaitingPublish) {
  struct Case {
    std::string what, app;
    bool running = true, offline = false, held = false;
    std::vector<std::string> want;
  } cases[] = {
      {"a website gets its keys at its next publish", kSite, true, false, false,
       {"changed aaaaaaaaaaaa", "functions aaaaaaaaaaaa"}},
      {"a running web app starts new copies", kNode, true, false, false,
       {"changed bbbbbbbbbbbb", "functions bbbbbbbbbbbb", "restart bbbbbbbbbbbb for its new keys"}},
      {"an offline web app is not restarted", kNode, true, true, false,
       {"changed bbbbbbbbbbbb", "functions bbbbbbbbbbbb"}},
      {"with the sandbox down nothing restarts", kNode, false, false, false, {"changed bbbbbbbbbbbb"}},
      {"a publish waiting for keys takes the change", kNode, true, false, true, {"changed bbbbbbbbbbbb"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto fresh = std::make_shared<Changes>();
    fresh->running = c.running;
    if (c.held) fresh->held = c.app;
    d->app_keys().SetChanges(fresh);
    ASSERT_TRUE(d->apps().Update(c.app, [&](Project& p) { p.offline = c.offline; }));
    EXPECT_TRUE(keys().SetKey(fixture::As(0), c.app, "TOKEN", "private", "a-long-secret"));
    EXPECT_EQ(fresh->Calls(), c.want);
    EXPECT_TRUE(keys().DeleteKey(fixture::As(0), c.app, "TOKEN"));
    EXPECT_EQ(fresh->Calls().size(), 2 * c.want.size()) << "a delete asks the same";
  }
  // What the restart or the held publish says is the answer, and the
  // stored value stays changed.
  auto failing = std::make_shared<Changes>();
  failing->restart_err = base::New("runtime: the new copies did not answer");
  d->app_keys().SetChanges(failing);
  ASSERT_TRUE(d->apps().Update(kNode, [](Project& p) { p.offline = false; }));
  base::Status st = keys().SetKey(fixture::As(0), kNode, "TOKEN", "private", "a-long-secret");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "runtime: the new copies did not answer");
  auto stored = d->keys().Values(kNode, keys::kPrivate);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->count("TOKEN"), 1u);
  failing->held = kNode;
  failing->held_err = base::New("publish: could not go on");
  st = keys().SetKey(fixture::As(0), kNode, "OTHER", "private", "a-long-secret");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "publish: could not go on");
}

TEST_F(KeysTest, EnvironmentLinesLeaveOutWhatTheDaemonSetsAndBuildsSeePublicKeysOnly) {
  keys::Store& store = d->keys();
  // Straight into the store, past the checks of a change: the lines must
  // not rely on those.
  ASSERT_TRUE(store.Set(kDB, "PORT", keys::kPrivate, "9999"));
  ASSERT_TRUE(store.Set(kDB, "DATABASE_URL", keys::kPublic, "postgres://mine"));
  ASSERT_TRUE(store.Set(kDB, "HOME", keys::kPublic, "/root"));
  ASSERT_TRUE(store.Set(kDB, "STRIPE", keys::kPrivate, "sk-private-value"));
  ASSERT_TRUE(store.Set(kDB, "NEXT_PUBLIC_API", keys::kPublic, "https://api.example"));
  ASSERT_TRUE(store.Set(kDB, "ANON", keys::kPublic, "qv_secret_oops"));
  ASSERT_TRUE(store.Set(kDB, "A_FIRST", keys::kPublic, "a"));

  auto env = d->env().AppEnv(kDB);
  ASSERT_TRUE(IsOk(env));
  EXPECT_THAT(*env, ElementsAre("ANON=qv_secret_oops", "A_FIRST=a", "NEXT_PUBLIC_API=https://api.example",
                                "STRIPE=sk-private-value"));

  auto rec = d->apps().Get(kDB);
  ASSERT_TRUE(rec);
  EXPECT_THAT(d->env().PublicBuildKeys(&*rec), ElementsAre("A_FIRST=a", "NEXT_PUBLIC_API=https://api.example"));
  EXPECT_TRUE(log.Has("qvd: cccccccccccc's public key ANON isn't passed to its build: it holds a Backend secret key"));
  EXPECT_TRUE(d->env().PublicBuildKeys(nullptr).empty());
  // An app without Postgres gets its own DATABASE_URL.
  ASSERT_TRUE(store.Set(kSite, "DATABASE_URL", keys::kPublic, "postgres://mine"));
  auto site = d->env().AppEnv(kSite);
  ASSERT_TRUE(site);
  EXPECT_THAT(*site, ElementsAre("DATABASE_URL=postgres://mine"));
}

TEST(EnsureOwnedDir, MakesOrMendsAFolderAndNeverFollowsALink) {
  ::qv::testing::TempDir dir{"qv-owned"};
  std::vector<std::string> chowned;
  ChownFunc record = [&](const std::string& path, int64_t id) {
    chowned.push_back(path + " " + std::to_string(id));
    return base::Ok();
  };

  // Missing: made with mode 0700 and given to the id.
  std::string made = dir / "made";
  auto r = EnsureOwnedDir(made, 4321, record);
  ASSERT_TRUE(IsOk(r));
  struct stat st {};
  ASSERT_EQ(::lstat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_THAT(chowned, ElementsAre(made + " 4321"));

  // Already the id's: the mode is mended, the owner left alone.
  if (::geteuid() == 0) {
    ASSERT_EQ(::lchown(made.c_str(), 4321, 4321), 0);
    ASSERT_EQ(::chmod(made.c_str(), 0755), 0);
    chowned.clear();
    ASSERT_TRUE(EnsureOwnedDir(made, 4321, record));
    EXPECT_TRUE(chowned.empty());
    ASSERT_EQ(::lstat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }

  // A link to a folder and a plain file are refused; the link's target
  // keeps its mode and nobody is given anything.
  std::string target = dir / "target";
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  std::string link = dir / "link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  std::string file = dir / "file";
  dir.Write("file", "x");
  chowned.clear();
  for (const std::string& path : {link, file}) {
    auto refused = EnsureOwnedDir(path, 4321, record);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().Message(), "app data folder " + path + " is not a directory");
  }
  EXPECT_TRUE(chowned.empty());
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(KeysTest, DataFolderIsTheAppsAndItsEmptinessDecidesOnlyWhenReadable) {
  AppEnvironment& env = d->env();
  EXPECT_EQ(env.DataDir(kSite), cfg.data_root + "/projects/aaaaaaaaaaaa/data");
  EXPECT_TRUE(env.DataEmpty(kSite)) << "a missing folder is empty";
  if (::geteuid() == 0) {
    // The daemon's own change of owner, as in production.
    auto made = env.EnsureDataDir(kSite, 4321);
    ASSERT_TRUE(IsOk(made));
    struct stat st {};
    ASSERT_EQ(::lstat(made->c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4321u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  } else {
    ASSERT_TRUE(base::MkdirAll(env.DataDir(kSite), 0700));
  }
  EXPECT_TRUE(env.DataEmpty(kSite));
  ASSERT_TRUE(base::WriteFileAtomic(env.DataDir(kSite) + "/saved", "x", 0600));
  EXPECT_FALSE(env.DataEmpty(kSite));
  // A "data" that is no folder can't be read as one: not empty.
  ASSERT_TRUE(base::WriteFileAtomic(env.DataDir(kNode), "x", 0600));
  EXPECT_FALSE(env.DataEmpty(kNode));
}

TEST_F(KeysTest, ReleasesOfEachAppAreLimitedToItsDiskSize) {
  ASSERT_TRUE(d->apps().Update(kSite, [](Project& p) { p.resources = api::Resources{1, 1024, 1, 0, 0}; }));
  ASSERT_TRUE(d->apps().Update(kNode, [](Project& p) { p.resources = api::Resources{1, 1024, 0, 0, 0}; }));
  struct Case {
    std::string app;
    int64_t want;
  } cases[] = {
      {kSite, int64_t{1} << 20},     // its own size
      {kNode, int64_t{4096} << 20},  // no disk size: the standard one
      {kDB, int64_t{4096} << 20},    // no size at all
      {"zzzzzzzzzzzz", 0},           // unknown: the store's own limit
  };
  for (const Case& c : cases) EXPECT_EQ(d->parts().registry->ReleaseLimit(c.app), c.want) << c.app;

  // The store the daemon opened asks for it: 2 MB does not fit into 1 MB.
  ::qv::testing::TempDir work{"qv-limit"};
  work.Write("src/index.html", "<h1>big</h1>");
  work.Write("out/index.html", std::string(2 << 20, 'x'));
  auto rel = d->releases().store()->PublishBuilt(kSite, work / "src", work / "out", "static");
  ASSERT_FALSE(rel);
  const auto* big = base::As<releases::TooBigError>(rel.error());
  ASSERT_NE(big, nullptr) << rel.error().Message();
  EXPECT_EQ(big->Limit(), int64_t{1} << 20);
  EXPECT_TRUE(d->releases().store()->PublishBuilt(kNode, work / "src", work / "out", "static"));
}

// Who holds one app's lock, in turn: each taking is held at its gate until
// the test lets that turn go, and every taking, wait and release is noted.
class Turns {
 public:
  AppLockWatch Watch() {
    AppLockWatch w;
    w.waiting = [this](const std::string&) {
      std::lock_guard lk(mu_);
      ++waiting_;
      cv_.notify_all();
    };
    w.taken = [this](const std::string&) {
      std::unique_lock lk(mu_);
      events_.push_back("take");
      int turn = ++taken_;
      cv_.notify_all();
      // A bound for a test gone wrong, not a timing.
      cv_.wait_for(lk, 60s, [&] { return allowed_ > turn; });
    };
    w.released = [this](const std::string&) {
      std::lock_guard lk(mu_);
      events_.push_back("release");
      cv_.notify_all();
    };
    return w;
  }
  bool TakenIs(int n) { return Until([&] { return taken_ == n; }); }
  bool WaitingIs(int n) { return Until([&] { return waiting_ == n; }); }
  // Lets every turn before this one end.
  void Allow(int turn) {
    std::lock_guard lk(mu_);
    allowed_ = turn;
    cv_.notify_all();
  }
  std::vector<std::string> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  template <class F>
  bool Until(F f) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 60s, f);
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  int taken_ = 0, waiting_ = 0, allowed_ = 1;
};

// A restart of the live copies as the sandbox side makes it: under the
// app's lock.
struct LockingRestarts final : KeyChanges {
  explicit LockingRestarts(AppLocks& l) : locks(l) {}
  bool Running() override { return true; }
  base::Status RestartLive(const base::Context&, const std::string& app, const std::string& why) override {
    AppUnlock unlock = locks.LockApp(app);
    std::lock_guard lk(mu);
    restarted.push_back(app + " for " + why);
    return base::Ok();
  }
  AppLocks& locks;
  std::mutex mu;
  std::vector<std::string> restarted;
};

class AppTurnsTest : public fixture::DaemonFixture {
 protected:
  AppTurnsTest() {
    cfg.sandbox.disabled = true;
    cfg.sandbox.require_selftest = false;
  }
  void StartDaemon() {
    HostState h;
    h.risk_notice = RiskNotice{api::kNoticeVersion, std::chrono::system_clock::now(), "test"};
    ASSERT_TRUE(base::MkdirAll(cfg.data_root, 0755));
    ASSERT_TRUE(base::WriteFileAtomic(cfg.data_root + "/host.json", EncodeHost(h), 0600));
    self = QVD_BINARY;
    cfg.group_gid = u.gid();
    Start();
    sock = cfg.run_dir + "/daemon.sock";
  }
  fixture::Answer AsUser(const std::string& method, const std::string& path, const std::string& body = "") {
    return fixture::Call(sock, method, path, body, u.uid(), u.gid());
  }
  fixture::LocalUser u;
  std::string sock;
};

// A key change that restarts the app, two publishes and a deletion of one
// app, each let into its lock in a fixed order: none starts its turn
// before the one before has ended, the publish that comes after the
// deletion finds the app gone, and nothing brings the app's folder back.
TEST_F(AppTurnsTest, PublishesADeletionAndAKeyChangeTakeTurns) {
  if (!fixture::HaveCurl()) GTEST_SKIP() << "curl is not installed";
  if (!u.Valid()) GTEST_SKIP() << "needs root and useradd to make a local user";
  StartDaemon();
  dir.Write("site/index.html", "<h1>turns</h1>");
  for (const std::string& p : {dir / "site", dir / "site/index.html"}) ASSERT_EQ(::lchown(p.c_str(), u.uid(), u.gid()), 0);
  auto added = AsUser("POST", "/v1/projects", nlohmann::json{{"path", dir / "site"}}.dump());
  ASSERT_TRUE(added.status == 200 || added.status == 201) << added.body.dump();
  std::string id = added.body.value("id", "");
  // A running web app, so that its key change restarts it.
  ASSERT_TRUE(d->apps().Update(id, [](Project& p) { p.kind = "node"; }));
  auto restarts = std::make_shared<LockingRestarts>(d->locks());
  d->app_keys().SetChanges(restarts);
  Turns turns;
  d->locks().SetWatch(turns.Watch());

  fixture::Answer key, first, deleted, second;
  std::vector<std::thread> calls;
  struct Join {
    Turns& t;
    std::vector<std::thread>& calls;
    ~Join() {
      t.Allow(100);
      for (auto& c : calls) c.join();
    }
  } join{turns, calls};

  calls.emplace_back([&] {
    key = AsUser("PUT", "/v1/projects/" + id + "/keys/API_TOKEN", R"({"value": "turn-secret-1", "scope": "private"})");
  });
  ASSERT_TRUE(turns.TakenIs(1)) << "the key change's restart did not take the lock";
  calls.emplace_back([&] { first = AsUser("POST", "/v1/projects/" + id + "/publish"); });
  ASSERT_TRUE(turns.WaitingIs(1)) << "the publish did not wait for the lock";
  turns.Allow(2);
  ASSERT_TRUE(turns.TakenIs(2));
  calls.emplace_back([&] { deleted = AsUser("DELETE", "/v1/projects/" + id); });
  ASSERT_TRUE(turns.WaitingIs(2)) << "the deletion did not wait for the lock";
  turns.Allow(3);
  ASSERT_TRUE(turns.TakenIs(3));
  calls.emplace_back([&] { second = AsUser("POST", "/v1/projects/" + id + "/publish"); });
  ASSERT_TRUE(turns.WaitingIs(3)) << "the second publish did not wait for the lock";
  turns.Allow(5);
  for (auto& c : calls) c.join();
  calls.clear();

  EXPECT_THAT(turns.Events(), ElementsAre("take", "release", "take", "release", "take", "release", "take", "release"));
  EXPECT_EQ(key.status, 200) << key.body.dump();
  EXPECT_EQ(first.status, 200) << first.body.dump();
  EXPECT_EQ(deleted.status, 200) << deleted.body.dump();
  EXPECT_EQ(second.status, 404) << second.body.dump();
  EXPECT_THAT(restarts->restarted, ElementsAre(id + " for its new keys"));
  EXPECT_FALSE(d->apps().Get(id));
  EXPECT_FALSE(fs::exists(cfg.data_root + "/projects/" + id)) << "the app's folder came back";
}

}  // namespace
}  // namespace qv::daemon
