// The backup road with the real programs around the daemon: the client
// adds a folder on a loop-mounted ext4 disk and a bucket in the S3 peer,
// backs up a node app whose data folder, Postgres (initdb'd by the test as
// an unprivileged user, on a socket) and Redis are there; age and GNU tar
// read what was written; the nightly slot runs on a test clock; the check
// loads the dump into a throwaway database.
#include "cmd/qvd/daemon/health/alerts.h"
#include "cmd/qvd/daemon/backups/backups.h"
#include "cmd/qvd/daemon/publish/update_on_push.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/process.h"
#include "base/random.h"
#include "base/text.h"
#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/model/app_lock.h"
#include "cmd/qvd/daemon/publish/publish_jobs.h"
#include "cmd/qvd/daemon/push_wiring.h"
#include "qvd/jobs/jobs.h"
#include "qvd/keys/keys.h"
#include "core/errors/errors.h"
#include "qvd/backup/format.h"
#include "qvd/backup/place.h"
#include "qvd/net/netindex.h"
#include "qvd/runtime/services.h"
#include "qvd/runtime/apps.h"
#include "testing/local_user.h"
#include "testing/s3_peer.h"
#include "testing/loop_disk.h"
#include "testing/pg_tools.h"
#include "testing/postgres.h"
#include "testing/redis_server.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
const base::Context kBg = base::Context::Background();

base::RunResult Sh(const std::string& script, const std::string& in = "") {
  base::Command c;
  c.argv = {"sh", "-c", script};
  c.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
  if (!in.empty()) c.in = base::Input::Data(in);
  c.out = base::Output::Capture(1 << 22);
  c.err = base::Output::Capture(1 << 16);
  c.timeout = 120s;
  auto r = c.Run(kBg);
  return r ? *r : base::RunResult{};
}

std::string Slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

using testing::LoopDisk;

// A clock a test moves.
struct TestClock {
  std::mutex mu;
  std::chrono::system_clock::time_point t;
  std::chrono::system_clock::time_point Now() {
    std::lock_guard<std::mutex> l(mu);
    return t;
  }
  void Set(std::chrono::system_clock::time_point v) {
    std::lock_guard<std::mutex> l(mu);
    t = v;
  }
};

std::chrono::system_clock::time_point Local(int y, int mo, int d, int h, int mi) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

class BackupRoad : public fixture::DaemonFixture {
 protected:
  void SetUp() override {
    ::chmod(dir.path().c_str(), 0755);
    rt_ = std::make_shared<BackupRuntime>();
    rt_->running = [this](const std::string&) { return live_.load(); };
    rt_->pause = [this](const base::Context&, const std::string& app) -> base::Status {
      Note("pause " + app);
      if (!can_pause_) return base::New("runtime: the engine can't pause an app");
      paused_ = true;
      return base::Ok();
    };
    rt_->resume = [this](const base::Context&, const std::string& app) -> base::Status {
      // Nothing is written to any place while the app is held.
      Note("resume " + app + (PlaceObjects() == 0 ? " (no place written yet)" : " (a place was written)"));
      paused_ = false;
      return base::Ok();
    };
    rt_->stop = [this](const base::Context&, const std::string& app) -> base::Status {
      Note("stop " + app);
      return base::Ok();
    };
    rt_->start_again = [this](const base::Context&, const std::string& app) -> base::Status {
      Note("start " + app);
      return base::Ok();
    };
    rt_->address = [this](const base::Context&, const std::string& app,
                          const std::string& service) -> std::optional<ServiceAddress> {
      Note("dump " + service + (paused_ ? " while paused" : " while serving"));
      if (service == "postgres" && db_) return ServiceAddress{"", db_->Sock(), 5432, "app", "pw-of-app", "postgres"};
      if (service == "redis" && redis_) return ServiceAddress{"", "127.0.0.1", redis_->Port(), "", redis_->Password(), ""};
      (void)app;
      return std::nullopt;
    };
    // The host's tools and a throwaway server of the host's stand in for
    // the database image's.
    rt_->pg_tools = [](const ServiceAddress& a) { return testing::HostPgTools(a.ip); };
    rt_->check_server = [this](const base::Context&, const std::string&, int, const std::string& scratch,
                               const DatabaseConf*, const backup::PgTarget& login) {
      return testing::HostCheckServer(user_, scratch + "/pg", login);
    };
    // The host's Redis on a socket of the check's stands in for the
    // image's on the check's network.
    rt_->check_redis = [this](const base::Context& ctx, const std::string&, int, const std::string& scratch,
                              const std::string& rdb, const std::string&) -> base::Result<std::function<void()>> {
      if (!user_.Valid()) return base::New("no local user for the check's Redis");
      return backup::CheckRedis(ctx, scratch, rdb, user_.name(), std::chrono::nanoseconds(0));
    };
    // The sandbox stands in as up; the check's copy is recorded as asked
    // for, with what its data folder held when it started.
    rt_->up = [] { return true; };
    rt_->fits = [this](int64_t extra) { return extra <= room_mb_.load(); };
    rt_->start_check = [this](const base::Context&, const runtime::App& a) -> base::Status {
      std::lock_guard<std::mutex> l(notes_mu_);
      check_copies_.push_back(a);
      check_data_.push_back(Slurp(a.DataDir + "/notes/one.txt"));
      check_hosts_.push_back(a.Hosts.empty() ? "" : Slurp(a.Hosts));
      return start_fails_.empty() ? base::Ok() : base::Status(base::New(start_fails_));
    };
    more_hooks = [this](Hooks& h) {
      h.backup_runtime = rt_;
      // Only the nightly test lets the nightly task tick.
      h.backup_tick = nightly_ ? std::chrono::nanoseconds(20ms) : std::chrono::nanoseconds(std::chrono::hours(24));
      if (clock_on_) h.now = [this] { return clock_.Now(); };
    };
  }

  // The daemon's tasks call back into this fixture: it stops first.
  ~BackupRoad() override {
    if (d) (void)d->Close();
    d.reset();
  }

  void Note(const std::string& s) {
    std::lock_guard<std::mutex> l(notes_mu_);
    notes_.push_back(s);
  }
  std::vector<std::string> Notes() {
    std::lock_guard<std::mutex> l(notes_mu_);
    return notes_;
  }
  int PlaceObjects() {
    int n = 0;
    for (const std::string& root : {cfg.data_root + "/backups", folder_}) {
      std::error_code ec;
      if (root.empty() || !fs::exists(root)) continue;
      for (auto& e : fs::recursive_directory_iterator(root, ec))
        if (e.path().extension() == ".backup") n++;
    }
    return n;
  }

  // A node app "blog" with a live release, data and its two services.
  void MakeApp(bool services) {
    Project p = App("a1", "blog");
    p.kind = "node";
    if (services) {
      p.database = DatabaseConf{};
      p.database->postgres = true;
      p.database->redis = true;
    }
    WriteRecord(p);
    MakeRelease("a1");
    const std::string app = cfg.data_root + "/projects/a1";
    dir.Write("data/projects/a1/releases/1-ab/server.js", "console.log('hi')\n");
    // A check starts the release: it names its start command.
    dir.Write("data/projects/a1/releases/1-ab/output/package.json", R"({"scripts":{"start":"node server.js"}})");
    dir.Write("data/projects/a1/data/notes/one.txt", "first note\n");
    dir.Write("data/projects/a1/data/uploads/pic.bin", std::string(70000, 'p'));
    if (services) {
      dir.Write("data/projects/a1/services/postgres/PG_VERSION", "15\n");
      dir.Write("data/projects/a1/services/redis/dump.rdb", "x");
    }
  }

  // The client as root against the daemon's socket.
  base::RunResult Client(std::vector<std::string> args, const std::string& in = "") {
    return fixture::RunClient(cfg.run_dir + "/daemon.sock", args, in);
  }

  // The objects under a place's folder, by name.
  static std::vector<std::string> Objects(const std::string& root) {
    std::vector<std::string> names;
    std::error_code ec;
    if (!fs::exists(root)) return names;
    for (auto& e : fs::recursive_directory_iterator(root, ec))
      if (e.path().extension() == ".backup") names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string KeyFile() {
    auto key = d->backups().BackupKey(false);
    EXPECT_TRUE(IsOk(key));
    dir.Write("key.txt", key ? key->String() + "\n" : "", 0600);
    return dir / "key.txt";
  }

  // The app's only backup at this computer again, under a newer name,
  // after change has altered its unpacked files (in <dir>/x).
  void SaveAgainChanged(const std::function<void(const std::string& unpacked)>& change) {
    const std::string key = KeyFile();
    const auto objs = Objects(cfg.data_root + "/backups");
    ASSERT_EQ(objs.size(), 1u);
    ASSERT_TRUE(Sh("mkdir -p " + dir / "x" + " && age -d -i " + key + " " + objs[0] + " | tar -xf - -C " + dir / "x")
                    .exit.Success());
    change(dir / "x");
    backup::Input in;
    in.app = "a1";
    in.name = "blog";
    in.reason = "now";
    in.release = "1-ab";
    in.release_dir = dir / "x/release";
    in.services_dir = dir / "x/services";
    auto k = d->backups().BackupKey(false);
    ASSERT_TRUE(k);
    auto computer = backup::NewComputer(cfg.data_root);
    ASSERT_TRUE(computer);
    std::string name = objs[0].substr(objs[0].find("quorvane-backups/"));
    name.replace(name.rfind('/') + 1, 4, "2099");
    ASSERT_TRUE(backup::Save(kBg, **computer, name, *k, in));
  }

  // A node app whose only data is in Redis (no Postgres), started and
  // backed up once.
  void BackedUpRedisApp() {
    redis_ = std::make_unique<testing::RedisServer>(dir / "redis");
    ASSERT_EQ(redis_->Cli({"SET", "visits", "42"}), "OK\n");
    MakeApp(false);
    Project p = App("a1", "blog");
    p.kind = "node";
    p.database = DatabaseConf{};
    p.database->redis = true;
    WriteRecord(p);
    dir.Write("data/projects/a1/services/redis/dump.rdb", "x");
    Start();
    AppUnlock unlock = d->locks().LockApp("a1");
    auto made = d->backups().BackupLocked(kBg, "a1", "now");
    unlock();
    std::string said;
    for (const auto& m : log.Messages()) said += m + "\n";
    ASSERT_TRUE(IsOk(made)) << said;
  }

  testing::LocalUser user_;
  std::shared_ptr<BackupRuntime> rt_;
  std::atomic<bool> live_{true};
  bool can_pause_ = true;
  std::atomic<bool> paused_{false};
  bool clock_on_ = false;
  bool nightly_ = false;
  TestClock clock_;
  std::unique_ptr<testing::TestPostgres> db_;  // the app's own Postgres
  std::unique_ptr<testing::RedisServer> redis_;
  std::string folder_;
  std::mutex notes_mu_;
  std::vector<std::string> notes_;
  // The MB beyond the check's own copy that fit (below 0: not even it),
  // the check's copies asked for and what their data held, and the text a
  // start fails with ("": it answers).
  std::atomic<int64_t> room_mb_{1 << 20};
  std::vector<runtime::App> check_copies_;
  std::vector<std::string> check_data_;
  std::vector<std::string> check_hosts_;  // the hosts file each copy was given
  std::string start_fails_;
};

std::string Said(const base::RunResult& r) { return r.out + r.err; }

// `quorvane backup blog` of a live node app with data, Postgres and Redis
// writes one backup to this computer, a folder on another disk and a
// bucket; the services are dumped while the app serves, the app is held
// only for the data copy and serves again before anything is encrypted;
// age and tar read the layout; backups, protection and places show it;
// the check loads the dump and says the backup works, and leaves nothing.
TEST_F(BackupRoad, BackUpNowToEveryPlaceThenListProtectAndCheck) {
  if (!user_.Valid() || !testing::TestPostgres::Available() ||
      ::access("/usr/bin/redis-server", X_OK) != 0 || ::access("/usr/bin/age", X_OK) != 0)
    GTEST_SKIP() << "needs root, postgresql-15, redis-server and age";
  LoopDisk disk(dir.path(), 64);
  if (disk.Mount().empty()) GTEST_SKIP() << "needs root and loop devices";
  testing::S3Peer s3(QV_S3_PEER_SCRIPT, "AKIDTEST", "s3-secret-of-test", {"backups"});
  ASSERT_GT(s3.Port(), 0);
  db_ = std::make_unique<testing::TestPostgres>(user_, dir / "src");
  ASSERT_EQ(db_->Start("pw-of-app"), "");
  ASSERT_TRUE(db_->Sql("CREATE TABLE notes (id int primary key, body text); INSERT INTO notes VALUES (1, 'kept');"
                       "CREATE TABLE tags (t text);"));
  redis_ = std::make_unique<testing::RedisServer>(dir / "redis");
  ASSERT_EQ(redis_->Cli({"SET", "visits", "42"}), "OK\n");
  MakeApp(true);
  Start();
  folder_ = disk.Mount() + "/backups";
  fs::create_directories(folder_);

  // Places: a folder on the other disk, then the bucket (its secret on
  // standard input, never on the command line).
  auto r = Client({"places", "add", folder_});
  ASSERT_EQ(r.exit.Status(), 0) << Said(r);
  EXPECT_NE(r.out.find("Added Other disk (other disk, id folder)"), std::string::npos) << Said(r);
  r = Client({"places", "add", disk.Mount() + "/else"});
  EXPECT_NE(r.exit.Status(), 0);
  EXPECT_NE(Said(r).find("QV-BACKUP-009"), std::string::npos) << Said(r);
  r = Client({"places", "add-bucket", "--endpoint", s3.Endpoint(), "--bucket", "backups", "--region", "us-east-1",
              "--access-key-id", "AKIDTEST"},
             "s3-secret-of-test\n");
  ASSERT_EQ(r.exit.Status(), 0) << Said(r);
  EXPECT_EQ(Slurp(cfg.data_root + "/places.json").find("s3-secret-of-test"), std::string::npos);
  r = Client({"places"});
  ASSERT_EQ(r.exit.Status(), 0) << Said(r);
  for (const char* want : {"This computer", "Other disk", "Storage bucket"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << " in\n" << r.out;

  r = Client({"backup", "blog"});
  ASSERT_EQ(r.exit.Status(), 0) << Said(r);
  EXPECT_NE(r.out.find("Backed up blog."), std::string::npos) << Said(r);
  EXPECT_EQ(Notes(), (std::vector<std::string>{"dump postgres while serving", "dump redis while serving", "pause a1",
                                               "resume a1 (no place written yet)"}));
  EXPECT_FALSE(paused_);

  const auto here = Objects(cfg.data_root + "/backups"), there = Objects(folder_);
  ASSERT_EQ(here.size(), 1u);
  ASSERT_EQ(there.size(), 1u);
  EXPECT_TRUE(here[0].ends_with("-now.backup")) << here[0];
  // The work folders went with the run.
  for (auto& e : fs::directory_iterator(cfg.data_root + "/projects/a1")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".services-")) << e.path();
    EXPECT_FALSE(e.path().filename().string().starts_with(".snapshot-")) << e.path();
  }

  // The independent peers read it: age decrypts with the recovery key, GNU
  // tar lists settings, keys, release, data, services, then the manifest.
  const std::string key = KeyFile();
  for (const std::string& obj : {here[0], there[0]}) {
    auto tv = Sh("age -d -i " + key + " " + obj + " | tar -tvf -");
    ASSERT_TRUE(tv.exit.Success()) << tv.err;
    std::vector<std::string> names;
    std::istringstream lines(tv.out);
    for (std::string line; std::getline(lines, line);) names.push_back(line.substr(line.rfind(' ') + 1));
    auto at = [&](const std::string& n) {
      auto it = std::find(names.begin(), names.end(), n);
      EXPECT_NE(it, names.end()) << n << " not in\n" << tv.out;
      return it - names.begin();
    };
    EXPECT_EQ(at("settings.json"), 0);
    EXPECT_EQ(at("keys.json"), 1);
    EXPECT_LT(at("keys.json"), at("release/server.js"));
    EXPECT_LT(at("release/server.js"), at("data/notes/one.txt"));
    EXPECT_LT(at("data/uploads/pic.bin"), at("services/postgres.dump"));
    EXPECT_LT(at("services/postgres.dump"), at("services/redis.rdb"));
    EXPECT_EQ(at("manifest.json"), static_cast<long>(names.size()) - 1);
  }
  auto dump = Sh("age -d -i " + key + " " + here[0] + " | tar -xOf - services/postgres.dump | head -c 5");
  EXPECT_EQ(dump.out, "PGDMP");
  auto rdb = Sh("age -d -i " + key + " " + here[0] + " | tar -xOf - services/redis.rdb");
  EXPECT_NE(rdb.out.find("visits"), std::string::npos);

  // The list has one backup at each of the three places.
  r = Client({"--json", "backups", "blog"});
  ASSERT_EQ(r.exit.Status(), 0) << Said(r);
  auto list = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(list.is_object()) << r.out;
  std::set<std::string> places;
  for (const auto& b : list["backups"]) {
    places.insert(b.value("place", ""));
    EXPECT_EQ(b.value("reason", ""), "now");
    EXPECT_GT(b.value("size", 0), 70000);
  }
  EXPECT_EQ(places, (std::set<std::string>{"bucket", "computer", "folder"})) << r.out;
  EXPECT_EQ(list["protection"]["last_backup"].value("place", ""), "computer") << r.out;
  r = Client({"backups", "blog"});
  EXPECT_NE(r.out.find("Protected against: deleted by mistake ✓ · disk dies ✓"), std::string::npos) << r.out;

  // Protection: only the folder; an unknown place changes nothing.
  r = Client({"protection", "blog", "--places", "folder,nowhere"});
  EXPECT_NE(Said(r).find("QV-BACKUP-011"), std::string::npos) << Said(r);
  r = Client({"--json", "protection", "blog", "--places", "folder,folder"});
  ASSERT_EQ(r.exit.Status(), 0) << Said(r);
  EXPECT_EQ(nlohmann::json::parse(r.out, nullptr, false)["places"], nlohmann::json({"folder"})) << r.out;
  // Removing the folder place leaves the app with this computer.
  r = Client({"places", "remove", "folder"});
  ASSERT_EQ(r.exit.Status(), 0) << Said(r);
  EXPECT_EQ(d->apps().Get("a1")->protection->places, (std::vector<std::string>{"computer"}));
  r = Client({"places", "remove", "computer"});
  EXPECT_NE(Said(r).find("QV-BACKUP-012"), std::string::npos) << Said(r);

  // The check loads the dump into a throwaway database, starts the
  // release against it and its Redis under the names and URLs the app
  // reaches its own by, and says so.
  r = Client({"backups", "check", "blog"});
  ASSERT_EQ(r.exit.Status(), 0) << Said(r);
  EXPECT_NE(r.out.find("Your backup works"), std::string::npos) << Said(r);
  EXPECT_TRUE(d->apps().Get("a1")->backup_status->last_check->ok);
  ASSERT_EQ(check_copies_.size(), 1u);
  std::vector<std::string> urls;
  for (const std::string& e : check_copies_[0].Env)
    if (e.starts_with("DATABASE_URL=") || e.starts_with("REDIS_URL=")) urls.push_back(std::regex_replace(e, std::regex(":[^:@/]+@"), ":PW@"));
  EXPECT_EQ(urls, (std::vector<std::string>{"DATABASE_URL=postgresql://app:PW@db:5432/app", "REDIS_URL=redis://:PW@redis:6379/0"}));
  EXPECT_EQ(check_hosts_[0], runtime::HostsFile(net::kMaxNetIndex, {"postgres", "redis"}));
  EXPECT_FALSE(fs::exists(cfg.data_root + "/projects/chka1"));
  EXPECT_EQ(Sh("pgrep -u " + user_.name() + " -f 'postgres.*chka1'").out, "");
}

// Four backups at this computer keep the newest three; a folder too small
// for the backup is skipped with the catalogue's warning while this
// computer still takes it.
TEST_F(BackupRoad, RetentionAndAFullFolder) {
  LoopDisk disk(dir.path(), 8);
  if (disk.Mount().empty()) GTEST_SKIP() << "needs root and loop devices";
  clock_on_ = true;
  clock_.Set(Local(2026, 12, 1, 14, 0));
  MakeApp(false);
  Start();
  folder_ = disk.Mount() + "/b";
  fs::create_directories(folder_);
  auto added = d->backups().AddPlace(kBg, nlohmann::json{{"type", "folder"}, {"path", folder_}});
  ASSERT_TRUE(IsOk(added));

  for (int i = 0; i < 4; i++) {
    clock_.Set(Local(2026, 12, 1 + i, 14, 0));
    AppUnlock unlock = d->locks().LockApp("a1");
    auto r = d->backups().BackupLocked(kBg, "a1", "nightly");
    unlock();
    ASSERT_TRUE(IsOk(r));
    EXPECT_EQ(r->ok, std::vector<std::string>({"computer", "folder"}));
  }
  auto here = Objects(cfg.data_root + "/backups");
  ASSERT_EQ(here.size(), 3u);
  EXPECT_NE(here[0].find("20261202T"), std::string::npos) << here[0];

  // Ten megabytes of data do not fit on the eight-megabyte disk.
  dir.Write("data/projects/a1/data/big.bin", base::RandomBytes(10 << 20));
  clock_.Set(Local(2026, 12, 9, 14, 0));
  AppUnlock unlock = d->locks().LockApp("a1");
  auto r = d->backups().BackupLocked(kBg, "a1", "now");
  unlock();
  ASSERT_TRUE(IsOk(r));
  EXPECT_EQ(r->ok, std::vector<std::string>({"computer"}));
  auto st = d->apps().Get("a1")->backup_status;
  ASSERT_TRUE(st && st->warning);
  EXPECT_EQ(st->warning->id, "QV-BACKUP-005");
  EXPECT_TRUE(st->warning->sentence.starts_with("Not enough free space at your other disk for this backup (")) << st->warning->sentence;
  EXPECT_EQ(st->last_backup->place, "computer");
  // Nothing half-written stays on the full disk.
  for (auto& e : fs::recursive_directory_iterator(folder_))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();

  // The watch's next pass files the failed backup as the app's backup
  // alert; it is cleared at the first pass after a backup reached every
  // place again.
  auto backup_alert = [&]() -> std::optional<StoredAlert> {
    d->alerts().WatchTick(kBg);
    for (const StoredAlert& a : d->alerts().Stored().alerts)
      if (a.kind == "backup") return a;
    return std::nullopt;
  };
  std::optional<StoredAlert> alert = backup_alert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->app, "a1");
  EXPECT_EQ(alert->title, "blog's backup failed");
  EXPECT_TRUE(alert->body.starts_with("Not enough free space at your other disk for this backup (")) << alert->body;
  EXPECT_TRUE(alert->body.ends_with(" (QV-BACKUP-005)")) << alert->body;
  EXPECT_EQ(alert->cleared, AlertTime{});
  fs::remove(cfg.data_root + "/projects/a1/data/big.bin");
  clock_.Set(Local(2026, 12, 10, 14, 0));
  unlock = d->locks().LockApp("a1");
  r = d->backups().BackupLocked(kBg, "a1", "now");
  unlock();
  ASSERT_TRUE(IsOk(r));
  EXPECT_EQ(r->ok, std::vector<std::string>({"computer", "folder"}));
  alert = backup_alert();
  ASSERT_TRUE(alert);
  EXPECT_NE(alert->cleared, AlertTime{});
}

// The engine that can't pause: the app is stopped for the copy and started
// again; with no copy live nothing is held at all.
TEST_F(BackupRoad, AnAppThatCannotPauseIsStoppedAndStartedAroundTheCopy) {
  can_pause_ = false;
  MakeApp(false);
  Start();
  AppUnlock unlock = d->locks().LockApp("a1");
  auto r = d->backups().BackupLocked(kBg, "a1", "now");
  ASSERT_TRUE(IsOk(r));
  EXPECT_EQ(Notes(), (std::vector<std::string>{"pause a1", "stop a1", "start a1"}));
  live_ = false;
  r = d->backups().BackupLocked(kBg, "a1", "now");
  unlock();
  ASSERT_TRUE(IsOk(r));
  EXPECT_EQ(Notes().size(), 3u);
}

// The nightly slot on the daemon's clock: a first start late in the day
// waits for the next 03:00; a start after a slot missed while the daemon
// was down runs at once.
TEST_F(BackupRoad, NightlySlotOnATestClock) {
  clock_on_ = true;
  nightly_ = true;
  clock_.Set(Local(2026, 12, 10, 14, 0));
  MakeApp(false);
  Start();
  auto wait_for = [&](auto pred) {
    for (int i = 0; i < 400 && !pred(); i++) std::this_thread::sleep_for(10ms);
    return pred();
  };
  ASSERT_TRUE(wait_for([&] { return fs::exists(cfg.data_root + "/backup-state.json"); }));
  EXPECT_EQ(d->backups().LoadHostBackups().last_nightly, Local(2026, 12, 10, 14, 0));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(Objects(cfg.data_root + "/backups").empty()) << "no run the day of the first start";
  clock_.Set(Local(2026, 12, 11, 2, 59));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(Objects(cfg.data_root + "/backups").empty()) << "02:59 is before the slot";
  clock_.Set(Local(2026, 12, 11, 3, 0));
  ASSERT_TRUE(wait_for([&] { return Objects(cfg.data_root + "/backups").size() == 1; }));
  EXPECT_TRUE(Objects(cfg.data_root + "/backups")[0].ends_with("-nightly.backup"));
  (void)d->Close();
  d.reset();

  // Down from 02:00 to 09:00 the next day: the run comes at the start.
  clock_.Set(Local(2026, 12, 12, 9, 0));
  Start();
  ASSERT_TRUE(wait_for([&] { return Objects(cfg.data_root + "/backups").size() == 2; }));
  EXPECT_EQ(d->backups().LoadHostBackups().last_nightly, Local(2026, 12, 12, 9, 0));
}

// Update on push names what holds the app: each kind of job the backups
// start, and a publish.
TEST_F(BackupRoad, UpdateOnPushNamesTheJobThatHoldsTheApp) {
  MakeApp(false);
  Start();
  EXPECT_EQ(PushBusyJob(*d, "a1"), std::nullopt);
  struct Case {
    std::string name;
    std::function<std::string()> start;  // the job's id
    std::string kind;
  } cases[] = {
      {"a backup", [&] { return d->backups().BackUpNow(fixture::As(0), "a1")->job_id; }, "a backup"},
      {"a backup check", [&] { return d->backups().CheckBackups(fixture::As(0), "a1")->job_id; }, "a backup check"},
      {"a publish",
       [&] {
         return d->jobs()
             .registry()
             .Start("a1", false,
                    [&](const base::Context&, jobs::Run&) {
                      AppUnlock unlock = d->locks().LockApp("a1");
                      return base::Ok();
                    })
             .job.id;
       },
       "a publish or a restore"},
  };
  for (const Case& c : cases) {
    std::string id;
    {
      // The held lock keeps the job waiting while it is looked at.
      AppUnlock unlock = d->locks().LockApp("a1");
      id = c.start();
      ASSERT_FALSE(id.empty()) << c.name;
      auto busy = PushBusyJob(*d, "a1");
      ASSERT_TRUE(busy) << c.name;
      EXPECT_EQ(busy->id, id) << c.name;
      EXPECT_EQ(busy->kind, c.kind) << c.name;
    }
    for (int i = 0; i < 600 && PushBusyJob(*d, "a1"); i++) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(PushBusyJob(*d, "a1"), std::nullopt) << c.name << " never ended";
  }
}

// The backup before an update, as a publish job runs it under the app's
// lock: none for an app whose copies are stopped; for a running app the
// job says "Backing up first" and a "before-update" backup is made; when no
// place takes it the publish still goes on, with the failure as the app's
// backup warning.
TEST_F(BackupRoad, TheBackupBeforeAnUpdateNeverStopsThePublish) {
  MakeApp(false);
  Start();
  auto publish = [&]() -> jobs::Job {
    auto started = d->jobs().registry().Start("a1", false, [&](const base::Context& ctx, jobs::Run& run) {
      run.Step("starting", "");
      AppUnlock unlock = d->locks().LockApp("a1");
      d->backups().BeforeUpdate(ctx, &run, "a1");
      unlock();
      run.Step("promoting", "");
      return base::Ok();
    });
    for (int i = 0; i < 600; i++) {
      auto j = d->jobs().registry().Get(started.job.id);
      if (j && j->state != "queued" && j->state != "running") return *j;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the job did not end";
    return {};
  };
  auto starting = [](const jobs::Job& j) {
    for (const auto& s : j.steps)
      if (s.step == "starting") return s.detail;
    return std::string("(no step)");
  };
  const std::string here = cfg.data_root + "/backups";

  live_ = false;
  jobs::Job j = publish();
  EXPECT_EQ(j.state, "done");
  EXPECT_EQ(starting(j), "");
  EXPECT_TRUE(Objects(here).empty()) << "an app that isn't running gets no backup before its update";

  live_ = true;
  j = publish();
  EXPECT_EQ(j.state, "done");
  EXPECT_EQ(starting(j), "Backing up first");
  auto made = Objects(here);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(made[0].ends_with("-before-update.backup")) << made[0];
  auto st = d->apps().Get("a1")->backup_status;
  ASSERT_TRUE(st && st->last_backup);
  EXPECT_FALSE(st->warning);

  // The app's backups go only to a place that is no longer there.
  ASSERT_TRUE(d->apps().Update("a1", [](Project& p) {
    p.protection = ProtectionConf{"backed_up", std::vector<std::string>{"gone"}, ""};
  }));
  j = publish();
  EXPECT_EQ(j.state, "done") << "the publish goes on";
  EXPECT_TRUE(std::any_of(j.steps.begin(), j.steps.end(), [](const jobs::StepRec& s) { return s.step == "promoting"; }));
  EXPECT_EQ(Objects(here).size(), 1u);
  st = d->apps().Get("a1")->backup_status;
  ASSERT_TRUE(st && st->warning);
  EXPECT_EQ(st->warning->id, "QV-MACHINE-004");
  EXPECT_NE(st->warning->sentence.find("publishing"), std::string::npos) << st->warning->sentence;

  // Protection off: no backup, and the warning stays as it was.
  ASSERT_TRUE(d->apps().Update("a1", [](Project& p) { p.protection = ProtectionConf{"off", std::nullopt, ""}; }));
  j = publish();
  EXPECT_EQ(starting(j), "");
  EXPECT_EQ(Objects(here).size(), 1u);
}

// A backup whose dump lost a table on its way is reported with the
// catalogue's sentence, and nothing of the check stays.
TEST_F(BackupRoad, TheCheckReportsADumpThatLostATable) {
  if (!user_.Valid() || !testing::TestPostgres::Available())
    GTEST_SKIP() << "needs root and postgresql-15";
  db_ = std::make_unique<testing::TestPostgres>(user_, dir / "src");
  ASSERT_EQ(db_->Start("pw-of-app"), "");
  ASSERT_TRUE(db_->Sql("CREATE TABLE a (x int); CREATE TABLE lost (y int); INSERT INTO lost VALUES (7);"));
  MakeApp(true);
  // Only the database holds data: Redis is not dumped.
  fs::remove(cfg.data_root + "/projects/a1/services/redis/dump.rdb");
  Start();
  AppUnlock unlock = d->locks().LockApp("a1");
  auto made = d->backups().BackupLocked(kBg, "a1", "now");
  unlock();
  ASSERT_TRUE(IsOk(made));

  // The same backup again, its dump's "lost" table made a temporary one
  // that the load does not keep, under a newer name.
  SaveAgainChanged([&](const std::string& x) {
    std::string bytes = Slurp(x + "/services/postgres.dump");
    auto swap = [&](const std::string& from, const std::string& to) {
      size_t p = bytes.find(from);
      ASSERT_NE(p, std::string::npos) << from;
      bytes.replace(p, from.size(), to);
    };
    swap("CREATE TABLE public.lost", "CREATE TEMP TABLE lost  ");
    swap("COPY public.lost", "COPY        lost");
    ASSERT_TRUE(base::WriteFileAtomic(x + "/services/postgres.dump", bytes, 0600));
  });

  auto v = d->backups().CheckApp(kBg, "a1");
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->ok);
  ASSERT_TRUE(v->error);
  EXPECT_EQ(v->error->id, "QV-BACKUP-004");
  EXPECT_EQ(v->error->sentence,
            "blog didn't start from its backup: its database copy (postgres.dump) didn't load: 1 of its 2 tables are "
            "there.");
  EXPECT_FALSE(fs::exists(cfg.data_root + "/projects/chka1"));
  EXPECT_EQ(Sh("pgrep -u " + user_.name() + " -f 'postgres.*chka1'").out, "");
}

// The check starts the backup's Redis copy in a throwaway server and,
// once it has loaded it and answers, the release beside it, given the
// copy's URL under the app's key and a hosts file that names it on the
// check's network; a damaged copy is reported with the catalogue's
// sentence and the server's reason and starts no release, and nothing of
// the check stays.
TEST_F(BackupRoad, TheCheckStartsTheRedisCopyAndReportsADamagedOne) {
  if (!user_.Valid() || ::access("/usr/bin/redis-server", X_OK) != 0)
    GTEST_SKIP() << "needs root and redis-server";
  ASSERT_NO_FATAL_FAILURE(BackedUpRedisApp());
  auto v = d->backups().CheckApp(kBg, "a1");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->ok) << (v->error ? v->error->sentence : "");
  EXPECT_TRUE(log.Has("qvd: check of a1's backup: its Redis copy starts"));
  ASSERT_EQ(check_copies_.size(), 1u);
  const std::vector<std::string>& env = check_copies_[0].Env;
  auto url = std::find_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("REDIS_URL="); });
  ASSERT_NE(url, env.end());
  EXPECT_TRUE(std::regex_match(*url, std::regex("REDIS_URL=redis://:[0-9a-f]{32}@redis:6379/0"))) << *url;
  EXPECT_EQ(check_hosts_[0], runtime::HostsFile(net::kMaxNetIndex, {"redis"}));
  EXPECT_FALSE(fs::exists(cfg.data_root + "/projects/chka1"));
  EXPECT_EQ(Sh("pgrep -u " + user_.name() + " redis-server").out, "");

  // The same backup again under a newer name, its Redis copy damaged in
  // its first bytes.
  SaveAgainChanged([&](const std::string& x) {
    std::string rdb = Slurp(x + "/services/redis.rdb");
    ASSERT_TRUE(rdb.starts_with("REDIS")) << rdb.substr(0, 16);
    rdb.replace(0, 5, "XEDIS");
    ASSERT_TRUE(base::WriteFileAtomic(x + "/services/redis.rdb", rdb, 0600));
  });

  v = d->backups().CheckApp(kBg, "a1");
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->ok);
  ASSERT_TRUE(v->error);
  EXPECT_EQ(v->error->id, "QV-BACKUP-004");
  EXPECT_TRUE(v->error->sentence.starts_with("blog didn't start from its backup: its Redis copy didn't start: "
                                             "redis-server: "))
      << v->error->sentence;
  EXPECT_EQ(check_copies_.size(), 1u);
  EXPECT_FALSE(fs::exists(cfg.data_root + "/projects/chka1"));
  EXPECT_EQ(Sh("pgrep -u " + user_.name() + " redis-server").out, "");
}

// A computer without room for the check's copy, or for its services' copies
// beside it, records QV-BACKUP-013 and starts nothing, and the job that
// asked still succeeds; the check leaves no folder and gives its network
// back.
TEST_F(BackupRoad, NoRoomForTheCheckIsNotAFailedBackup) {
  if (::access("/usr/bin/redis-server", X_OK) != 0) GTEST_SKIP() << "needs redis-server";
  ASSERT_NO_FATAL_FAILURE(BackedUpRedisApp());
  for (int64_t room : {int64_t(-1), int64_t(0)}) {
    SCOPED_TRACE(room);
    room_mb_ = room;
    auto v = d->backups().CheckApp(kBg, "a1");
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->ok);
    ASSERT_TRUE(v->error);
    EXPECT_EQ(v->error->id, "QV-BACKUP-013");
    EXPECT_EQ(v->error->sentence, "Not checked yet: not enough free memory. It's checked again at the next run.");
    EXPECT_TRUE(log.Has("qvd: check of a1's backup at computer: not checked yet: not enough free memory"));
    EXPECT_FALSE(fs::exists(cfg.data_root + "/projects/chka1"));
  }
  EXPECT_TRUE(check_copies_.empty());
  auto job = d->backups().CheckBackups(fixture::As(0), "a1");
  ASSERT_TRUE(IsOk(job));
  std::optional<jobs::Job> done;
  for (int i = 0; i < 500; i++) {
    done = d->jobs().registry().Get(job->job_id);
    if (done && done->state != "queued" && done->state != "running") break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(done);
  EXPECT_EQ(done->state, "done");
  // The network came back: the next check has the top index again.
  room_mb_ = 1 << 20;
  auto v = d->backups().CheckApp(kBg, "a1");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->ok) << (v->error ? v->error->sentence : "");
}

// An app's check starts the backup's release as a copy of its own: the
// check id as its project, the highest free network and no way out, its
// release folder under the check's, the backup's data and keys. A copy
// that can't start fails the check with the last 20 lines of why; a
// release with no start command fails it too; a site with no Backend has
// only its file checked.
TEST_F(BackupRoad, TheCheckStartsTheReleaseOnANetworkOfItsOwn) {
  MakeApp(false);
  dir.Write("data/projects/a1/releases/1-ab/output/package.json", R"({"scripts":{"start":"node server.js"}})");
  dir.Write("data/projects/a1/releases/1-ab/output/server.js", "process.exit(1)\n");
  Start();
  ASSERT_TRUE(d->keys().Set("a1", "API_TOKEN", "private", "token-of-the-app"));
  AppUnlock unlock = d->locks().LockApp("a1");
  auto made = d->backups().BackupLocked(kBg, "a1", "now");
  unlock();
  ASSERT_TRUE(IsOk(made));

  auto v = d->backups().CheckApp(kBg, "a1");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->ok) << (v->error ? v->error->sentence : "");
  ASSERT_EQ(check_copies_.size(), 1u);
  const runtime::App& a = check_copies_[0];
  EXPECT_EQ(a.Project, "chka1");
  EXPECT_EQ(a.NetIndex, net::kMaxNetIndex);
  EXPECT_TRUE(a.NoEgress);
  EXPECT_EQ(a.Release, cfg.data_root + "/projects/chka1/releases/1-ab");
  EXPECT_EQ(a.Start, (std::vector<std::string>{"npm", "start"}));
  EXPECT_EQ(a.DataDir, cfg.data_root + "/projects/chka1/data");
  EXPECT_EQ(check_data_[0], "first note\n");
  EXPECT_NE(std::find(a.Env.begin(), a.Env.end(), "API_TOKEN=token-of-the-app"), a.Env.end());
  EXPECT_EQ(a.MemoryMB, 2048);
  EXPECT_FALSE(fs::exists(cfg.data_root + "/projects/chka1"));

  // The copy exits before it answers: its 25 lines of log end in the
  // key's value, which the verdict hides.
  for (int i = 1; i <= 24; i++) start_fails_ += "line " + std::to_string(i) + "\n";
  start_fails_ += "token-of-the-app\n";
  v = d->backups().CheckApp(kBg, "a1");
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->ok);
  ASSERT_TRUE(v->error);
  EXPECT_EQ(v->error->id, "QV-BACKUP-004");
  std::string tail;
  for (int i = 6; i <= 24; i++) tail += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(v->error->sentence, "blog didn't start from its backup: " + tail + "[API_TOKEN].") << v->error->sentence;
  EXPECT_FALSE(fs::exists(cfg.data_root + "/projects/chka1"));

  // A release that names no start command.
  start_fails_.clear();
  fs::remove(cfg.data_root + "/projects/a1/releases/1-ab/output/package.json");
  fs::remove(cfg.data_root + "/projects/a1/releases/1-ab/output/server.js");
  unlock = d->locks().LockApp("a1");
  made = d->backups().BackupLocked(kBg, "a1", "now");
  unlock();
  ASSERT_TRUE(IsOk(made));
  v = d->backups().CheckApp(kBg, "a1");
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->error);
  EXPECT_EQ(v->error->sentence, "blog didn't start from its backup: its release has no start command.");

  // A plain site: its file passes whatever its release holds.
  ASSERT_TRUE(d->apps().Update("a1", [](Project& r) { r.kind = "static"; }));
  check_copies_.clear();
  v = d->backups().CheckApp(kBg, "a1");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->ok) << (v->error ? v->error->sentence : "");
  EXPECT_TRUE(check_copies_.empty());
}

// A bucket that takes the connection and then sends nothing ends the
// backup within the bucket's limits: the job fails naming the bucket, and
// the app is free at once for the publish, restore or backup that waits
// on it.
TEST_F(BackupRoad, AStalledBucketEndsTheBackupAndFreesTheApp) {
  testing::S3Peer s3(QV_S3_PEER_SCRIPT, "AKIDTEST", "s3-secret-of-test", {"backups"});
  ASSERT_GT(s3.Port(), 0);
  auto hooks = more_hooks;
  more_hooks = [hooks](Hooks& h) {
    hooks(h);
    h.bucket_limits = {.call = 3s, .slow_bytes = 100, .slow_window = 1s};
  };
  MakeApp(false);
  Start();
  auto r = Client({"places", "add-bucket", "--endpoint", s3.Endpoint(), "--bucket", "backups", "--region", "us-east-1",
                   "--access-key-id", "AKIDTEST"},
                  "s3-secret-of-test\n");
  ASSERT_EQ(r.exit.Status(), 0) << Said(r);
  r = Client({"protection", "blog", "--places", "bucket"});
  ASSERT_EQ(r.exit.Status(), 0) << Said(r);

  ASSERT_TRUE(s3.Mode("stall"));
  const auto start = std::chrono::steady_clock::now();
  r = fixture::RunClient(cfg.run_dir + "/daemon.sock", {"backup", "blog"}, "", std::nullopt, 90s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(r.exit.Status(), 0) << Said(r);
  // Two stalled calls (the sweep of old uploads, then the upload), each
  // ended within about two seconds.
  EXPECT_LT(took, 15s) << Said(r);
  EXPECT_NE(Said(r).find("Your storage bucket can't be reached: the storage service stopped answering."),
            std::string::npos)
      << Said(r);
  EXPECT_NE(Said(r).find("QV-BACKUP-001"), std::string::npos) << Said(r);
  auto status = d->apps().Get("a1")->backup_status;
  ASSERT_TRUE(status && status->warning);
  EXPECT_EQ(status->warning->id, "QV-BACKUP-001");

  // The app is free again: no job of it runs and its lock is there to take.
  EXPECT_TRUE(d->jobs().Active("a1").empty());
  auto [unlock, free] = d->locks().TryLockApp("a1");
  EXPECT_TRUE(free) << "the stalled backup still holds the app";
  unlock();
  // With the service answering, the next backup goes through at once.
  ASSERT_TRUE(s3.Mode("normal"));
  r = Client({"backup", "blog"});
  EXPECT_EQ(r.exit.Status(), 0) << Said(r);
  EXPECT_NE(r.out.find("Backed up blog."), std::string::npos) << Said(r);
}

}  // namespace
}  // namespace qv::daemon
