// Restoring a live node app in place, with the real programs around the
// daemon: its Postgres (Debian's postgresql-15 as an unprivileged user) and
// Redis run on the app's own service folders through a stand-in of the
// sandbox's services, so that setting their data aside, loading the
// backup's copies into fresh folders and putting the old data back are the
// daemon's own moves on real servers. The app's copies are the stand-in's:
// a start can be made to fail.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/process.h"
#include "base/random.h"
#include "core/errors/errors.h"
#include "cmd/qvd/daemon/backups/backups.h"
#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/model/host.h"
#include "core/api/records.h"
#include "cmd/qvd/daemon/model/live_releases.h"
#include "cmd/qvd/daemon/online_wiring.h"
#include "qvd/tokens/tokens.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/backups/restore_work.h"
#include "qvd/keys/keys.h"
#include "qvd/releases/record.h"
#include "qvd/releases/store.h"
#include "qvd/backup/format.h"
#include "qvd/backup/names.h"
#include "testing/local_user.h"
#include "testing/loop_disk.h"
#include "testing/loopback.h"
#include "testing/pg_tools.h"
#include "testing/postgres.h"
#include "testing/status.h"

namespace qv::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
const base::Context kBg = base::Context::Background();
constexpr const char* kPg = "/usr/lib/postgresql/15/bin/";

base::RunResult Run(std::vector<std::string> argv, std::optional<uid_t> uid = std::nullopt,
                    std::optional<gid_t> gid = std::nullopt, std::vector<std::string> env = {}) {
  base::Command c;
  c.argv = std::move(argv);
  c.uid = uid;
  c.gid = gid;
  c.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
  for (auto& e : env) c.env.push_back(std::move(e));
  c.out = base::Output::Capture(1 << 20);
  c.err = base::Output::Capture(1 << 16);
  c.timeout = 120s;
  c.end_with_parent = true;
  auto r = c.Run(kBg);
  return r ? *r : base::RunResult{};
}

std::string Slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The app's Postgres and Redis on the app's own service folders, started
// and stopped as the daemon asks; Postgres runs as an unprivileged user.
class StandInServices {
 public:
  StandInServices(std::string data_root, std::string run, uid_t uid, gid_t gid, int redis_port)
      : pg_data_(data_root + "/projects/a1/services/postgres"),
        redis_data_(data_root + "/projects/a1/services/redis"),
        run_(std::move(run)),
        uid_(uid),
        gid_(gid),
        port_(redis_port) {
    fs::create_directories(run_ + "/pg");
    ::chmod(run_.c_str(), 0755);
    (void)::chown((run_ + "/pg").c_str(), uid_, gid_);
    (void)base::WriteFileAtomic(run_ + "/pw", "pw-of-app\n", 0644);
  }
  StandInServices(const StandInServices&) = delete;
  StandInServices& operator=(const StandInServices&) = delete;

  base::Status Start(const std::string& service, bool load) {
    return service == "postgres" ? PgStart() : RedisStart(load);
  }
  void Stop(const std::string& service) { service == "postgres" ? PgStop() : RedisStop(); }
  bool Up(const std::string& service) {
    if (service == "postgres")
      return Run({std::string(kPg) + "pg_ctl", "-D", pg_data_, "status"}, uid_, gid_).exit.Success();
    return Cli("PING") == "PONG\n";
  }
  base::Result<uid_t> FreshDir(const std::string& service) {
    const std::string d = service == "postgres" ? pg_data_ : redis_data_;
    fs::create_directories(fs::path(d).parent_path());
    if (::mkdir(d.c_str(), 0700) != 0) return base::SysErr("mkdir " + d, errno);
    if (service != "postgres") return ::geteuid();
    if (::chown(d.c_str(), uid_, gid_) != 0) return base::SysErr("chown " + d, errno);
    return uid_;
  }
  std::optional<ServiceAddress> Address(const std::string& service) {
    if (!Up(service)) return std::nullopt;
    if (service == "postgres") return ServiceAddress{"", run_ + "/pg", 5432, "app", "pw-of-app", "postgres"};
    return ServiceAddress{"", "127.0.0.1", port_, "", "redis-pw", ""};
  }
  std::string Sql(const std::string& q) {
    auto r = Run({std::string(kPg) + "psql", "-X", "-qAt", "-h", run_ + "/pg", "-U", "app", "-d", "postgres", "-v",
                  "ON_ERROR_STOP=1", "-c", q},
                 std::nullopt, std::nullopt, {"PGPASSWORD=pw-of-app"});
    return r.exit.Success() ? r.out : "psql failed: " + r.err;
  }
  std::string Cli(const std::string& args) {
    std::vector<std::string> argv = {"redis-cli", "--no-auth-warning", "-h", "127.0.0.1", "-p", std::to_string(port_)};
    std::istringstream in(args);
    for (std::string w; in >> w;) argv.push_back(w);
    return Run(argv, std::nullopt, std::nullopt, {"REDISCLI_AUTH=redis-pw"}).out;
  }
  void StopAll() {
    PgStop();
    RedisStop();
  }

 private:
  base::Status PgStart() {
    // A server that a killed daemon left shutting down still reads as up
    // to pg_ctl; only one that answers counts.
    if (Up("postgres") && Sql("SELECT 1") == "1\n") return base::Ok();
    PgStop();
    // The server's user passes through the daemon's folders to its own.
    for (fs::path p = fs::path(pg_data_).parent_path(); p.string().size() > 1; p = p.parent_path()) {
      struct stat st{};
      if (::stat(p.c_str(), &st) == 0) ::chmod(p.c_str(), (st.st_mode & 07777) | 0011);
      if (p == fs::path(run_).parent_path()) break;
    }
    if (!fs::exists(pg_data_)) {
      if (auto made = FreshDir("postgres"); !made) return made.error();
    }
    if (!fs::exists(pg_data_ + "/PG_VERSION")) {
      auto r = Run({std::string(kPg) + "initdb", "-D", pg_data_, "-U", "app", "--auth=scram-sha-256",
                    "--pwfile=" + run_ + "/pw"},
                   uid_, gid_);
      if (!r.exit.Success()) return base::New("initdb: " + r.err);
    }
    auto r = Run({std::string(kPg) + "pg_ctl", "-D", pg_data_, "-w", "-l", run_ + "/pg/log", "-o",
                  "-c listen_addresses= -k " + run_ + "/pg", "start"},
                 uid_, gid_);
    if (!r.exit.Success()) return base::New("pg_ctl start: " + r.err + Slurp(run_ + "/pg/log"));
    return base::Ok();
  }
  // Like stopping the service's container: whatever the server's user runs
  // ends, wherever it runs. A killed daemon leaves servers behind in folders
  // it had renamed, or an initdb's single-user server, and those would go on
  // writing beside the server started next.
  void PgStop() {
    if (fs::exists(pg_data_ + "/postmaster.pid"))
      (void)Run({std::string(kPg) + "pg_ctl", "-D", pg_data_, "-m", "fast", "-w", "stop"}, uid_, gid_);
    for (int i = 0; i < 200; i++) {
      bool left = false;
      for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string pid = e.path().filename();
        struct stat st{};
        if (pid.find_first_not_of("0123456789") != std::string::npos || ::stat(e.path().c_str(), &st) != 0 ||
            st.st_uid != uid_)
          continue;
        // A zombie is done writing; its parent reaps it.
        const std::string stat = Slurp(e.path().string() + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || stat.compare(close + 1, 3, " Z ") == 0) continue;
        left = true;
        ::kill(std::stoi(pid), SIGKILL);
      }
      if (!left) return;
      ::usleep(50000);
    }
  }
  base::Status RedisStart(bool load) {
    if (Up("redis")) return base::Ok();
    // Another test may have taken the port since the last start; the
    // address the daemon asks for follows the move.
    if (!PortFree(port_)) port_ = qv::testing::FreePort();
    fs::create_directories(redis_data_);
    auto r = Run({"redis-server", "--bind", "127.0.0.1", "--port", std::to_string(port_), "--dir", redis_data_,
                  "--requirepass", "redis-pw", "--save", "", "--appendonly", load ? "no" : "yes", "--daemonize",
                  "yes", "--pidfile", run_ + "/redis.pid", "--logfile", run_ + "/redis.log"});
    if (!r.exit.Success()) return base::New("redis-server: " + r.err);
    for (int i = 0; i < 400; i++) {
      if (Up("redis")) return base::Ok();
      ::usleep(50000);
    }
    return base::New("redis-server didn't answer: " + Slurp(run_ + "/redis.log"));
  }
  static bool PortFree(int port) {
    base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    return ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  void RedisStop() {
    if (!Up("redis")) return;
    (void)Cli("SHUTDOWN NOSAVE");
    for (int i = 0; i < 100 && Up("redis"); i++) ::usleep(50000);
  }

  std::string pg_data_, redis_data_, run_;
  uid_t uid_;
  gid_t gid_;
  int port_;
};

// What a restore brings back, read from the daemon and the services.
struct AppState {
  std::string release;
  std::map<std::string, std::string> data, keys;
  std::string rows, redis, visibility;
  bool operator==(const AppState&) const = default;
};
std::ostream& operator<<(std::ostream& o, const AppState& s) {
  o << "release " << s.release << "; visibility " << s.visibility << "; rows " << s.rows << "; redis " << s.redis;
  for (const auto& [k, v] : s.data) o << "; data " << k << "=" << v.size() << "b";
  for (const auto& [k, v] : s.keys) o << "; key " << k << "=" << v;
  return o;
}

class RestoreRoad : public fixture::DaemonFixture {
 protected:
  void SetUp() override {
    // A child that the crash test starts works on its parent's folders, as
    // its parent's user, and makes none of its own.
    if (const char* root = std::getenv("QV_RESTORE_CHILD")) {
      child_ = true;
      root_ = root;
      // A killed process cleans nothing up, so it keeps no folder of its own.
      fs::remove_all(dir.path());
      uid_ = uid_t(std::atoi(std::getenv("QV_RESTORE_UID")));
      gid_ = gid_t(std::atoi(std::getenv("QV_RESTORE_GID")));
      redis_port_ = std::atoi(std::getenv("QV_RESTORE_REDIS_PORT"));
    } else {
      user_ = std::make_unique<testing::LocalUser>();
      if (!user_->Valid() || !testing::TestPostgres::Available() || ::access("/usr/bin/redis-server", X_OK) != 0 ||
          ::access("/usr/bin/redis-cli", X_OK) != 0)
        GTEST_SKIP() << "needs root, postgresql-15 and redis-server";
      root_ = dir.path();
      uid_ = user_->uid();
      gid_ = user_->gid();
      redis_port_ = qv::testing::FreePort();
      ASSERT_GT(redis_port_, 0);
    }
    cfg.data_root = root_ + "/data";
    cfg.run_dir = root_ + "/run";
    cfg.front_state = root_ + "/front-state";
    cfg.sandbox.containerd_socket = root_ + "/no-containerd.sock";
    svc_ = std::make_unique<StandInServices>(cfg.data_root, root_ + "/svc", uid_, gid_, redis_port_);
    rt_ = std::make_shared<BackupRuntime>();
    rt_->running = [this](const std::string&) { return live_.load(); };
    rt_->pause = [](const base::Context&, const std::string&) { return base::Ok(); };
    rt_->resume = [](const base::Context&, const std::string&) { return base::Ok(); };
    rt_->stop = [this](const base::Context&, const std::string& app) -> base::Status {
      Note("stop " + app);
      live_ = false;
      return base::Ok();
    };
    rt_->start_again = [this](const base::Context&, const std::string& app) -> base::Status {
      if (fail_starts_ > 0) {
        fail_starts_--;
        if (on_failed_start_) on_failed_start_();
        Note("start " + app + " (fails)");
        return base::New("runtime: the copy didn't answer on its port");
      }
      Note("start " + app);
      live_ = true;
      return base::Ok();
    };
    rt_->address = [this](const base::Context& ctx, const std::string&, const std::string& s) {
      // A dump held until its job is cancelled.
      if (hold_dump_.exchange(false)) {
        in_dump_ = true;
        for (int i = 0; i < 1500 && !ctx.Done(); i++) std::this_thread::sleep_for(20ms);
      }
      return svc_->Address(s);
    };
    rt_->start_service = [this](const base::Context&, const std::string&, const std::string& s) {
      return svc_->Start(s, false);
    };
    rt_->start_service_as = [this](const base::Context&, const std::string&, const std::string& s,
                                   bool load) -> base::Status {
      if (load && s == "redis" && fail_redis_load_.exchange(false))
        return base::New("redis-server: Bad file format reading the append only file");
      if (s == "postgres" && fail_pg_fresh_.exchange(false)) {
        // As the sandbox's services fail a start: the catalogued error with
        // the server's last log lines.
        errors::Error e = CatalogErr("QV-DATABASE-008", {{"service", "Postgres"}}, "");
        e.evidence.log_lines = {"initdb: error: could not create directory \"/var/lib/postgresql/data\"",
                                "FATAL:  the database system is starting up"};
        return Catalogued(std::move(e));
      }
      return svc_->Start(s, load);
    };
    rt_->stop_services = [this](const base::Context&, const std::string&, std::vector<std::string> list) {
      for (const auto& s : list) svc_->Stop(s);
      return base::Ok();
    };
    rt_->fresh_dir = [this](const std::string&, const std::string& s) { return svc_->FreshDir(s); };
    rt_->pg_tools = [](const ServiceAddress& a) { return testing::HostPgTools(a.ip); };
    rt_->check_server = [this](const base::Context&, const std::string&, int, const std::string& scratch,
                               const DatabaseConf*, const backup::PgTarget& login) -> base::Result<backup::CheckServer> {
      if (!user_) return base::New("no local user for the check's database");
      return testing::HostCheckServer(*user_, scratch + "/pg", login);
    };
    more_hooks = [this](Hooks& h) {
      h.backup_runtime = rt_;
      h.backup_tick = std::chrono::hours(24);
    };
  }

  ~RestoreRoad() override {
    if (d) (void)d->Close();
    d.reset();
    if (svc_ && !child_) svc_->StopAll();
  }

  void Note(const std::string& s) {
    std::lock_guard<std::mutex> l(notes_mu_);
    notes_.push_back(s);
  }
  std::vector<std::string> Notes() {
    std::lock_guard<std::mutex> l(notes_mu_);
    return notes_;
  }
  std::string AppDir() const { return cfg.data_root + "/projects/a1"; }

  // "blog": a node app with a live release, a data folder, keys, and its
  // Postgres and Redis with rows and a value.
  void MakeApp() {
    Project p = App("a1", "blog");
    p.kind = "node";
    p.database = DatabaseConf{};
    p.database->postgres = true;
    p.database->redis = true;
    WriteRecord(p);
    (void)base::MkdirAll(AppDir() + "/releases/1-ab", 0755);
    (void)base::WriteFileAtomic(AppDir() + "/releases/1-ab/server.js", "console.log('release one')\n", 0644);
    releases::Release rel;
    rel.id = "1-ab";
    rel.kind = "node";
    rel.workers = {{"queue", std::vector<std::string>{"node", "queue.js"}, false},
                   {"mail", std::vector<std::string>{"node", "mail.js"}, false}};
    (void)base::WriteFileAtomic(AppDir() + "/releases/1-ab/release.json", releases::EncodeRelease(rel), 0644);
    ASSERT_EQ(::symlink("releases/1-ab", (AppDir() + "/current").c_str()), 0);
    (void)base::MkdirAll(AppDir() + "/data/notes", 0755);
    (void)base::MkdirAll(AppDir() + "/data/uploads", 0755);
    (void)base::WriteFileAtomic(AppDir() + "/data/notes/one.txt", "first note\n", 0644);
    (void)base::WriteFileAtomic(AppDir() + "/data/uploads/pic.bin", std::string(70000, 'p'), 0644);
  }
  void FillApp() {
    ASSERT_TRUE(d->keys().Set("a1", "TOKEN", keys::kPrivate, "token-of-release-one"));
    ASSERT_TRUE(d->keys().Set("a1", "SITE_NAME", keys::kPublic, "Blog"));
    for (const char* s : {"postgres", "redis"}) {
      auto st = svc_->Start(s, false);
      ASSERT_TRUE(IsOk(st));
    }
    ASSERT_EQ(svc_->Sql("CREATE TABLE notes (id int primary key, body text);"
                        "INSERT INTO notes VALUES (1, 'kept'), (3, 'third');"),
              "");
    ASSERT_EQ(svc_->Cli("SET visits 42"), "OK\n");
  }

  // Everything a restore puts back, changed: a newer release (the backed-up
  // one gone from the store), the data, the keys, rows, the Redis value and
  // the visibility. From any state it leaves the same one.
  void Change() {
    releases::Store* store = d->releases().store();
    ASSERT_NE(store, nullptr);
    if (!fs::exists(AppDir() + "/releases/2-cd")) {
      (void)base::MkdirAll(AppDir() + "/releases/2-cd", 0755);
      (void)base::WriteFileAtomic(AppDir() + "/releases/2-cd/server.js", "console.log('release two')\n", 0644);
    }
    ASSERT_TRUE(store->Switch("a1", "2-cd"));
    fs::remove_all(AppDir() + "/releases/1-ab");
    fs::remove_all(AppDir() + "/data");
    (void)base::MkdirAll(AppDir() + "/data/notes", 0755);
    (void)base::WriteFileAtomic(AppDir() + "/data/notes/one.txt", "first note, edited later\n", 0644);
    (void)base::WriteFileAtomic(AppDir() + "/data/later.txt", "written after the backup\n", 0644);
    auto had = d->keys().List("a1");
    ASSERT_TRUE(had);
    for (const auto& k : *had) (void)d->keys().Delete("a1", k.name);
    ASSERT_TRUE(d->keys().Set("a1", "TOKEN", keys::kPrivate, "token-of-release-two"));
    ASSERT_TRUE(d->keys().Set("a1", "EXTRA", keys::kPrivate, "only-after-the-backup"));
    ASSERT_TRUE(IsOk(svc_->Start("postgres", false)));
    ASSERT_TRUE(IsOk(svc_->Start("redis", false)));
    ASSERT_EQ(svc_->Sql("TRUNCATE notes; INSERT INTO notes VALUES (1, 'edited'), (2, 'later');"), "");
    ASSERT_EQ(svc_->Cli("FLUSHALL"), "OK\n");
    ASSERT_EQ(svc_->Cli("SET visits 99"), "OK\n");
    ASSERT_TRUE(d->apps().Update("a1", [](Project& p) { p.visibility = "password"; }));
  }

  AppState Read() {
    AppState s;
    s.release = d->releases().CurrentID("a1");
    if (!s.release.empty()) s.release += ":" + Slurp(AppDir() + "/releases/" + s.release + "/server.js");
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(AppDir() + "/data", ec))
      if (e.is_regular_file()) s.data[fs::relative(e.path(), AppDir() + "/data").string()] = Slurp(e.path());
    for (std::string_view scope : {keys::kPrivate, keys::kPublic}) {
      if (auto v = d->keys().Values("a1", scope))
        for (const auto& [n, val] : *v) s.keys[n + " (" + std::string(scope) + ")"] = val;
    }
    EXPECT_TRUE(IsOk(svc_->Start("postgres", false)));
    EXPECT_TRUE(IsOk(svc_->Start("redis", false)));
    s.rows = svc_->Sql("SELECT id, body FROM notes ORDER BY id");
    s.redis = svc_->Cli("GET visits");
    if (auto p = d->apps().Get("a1")) s.visibility = p->visibility;
    return s;
  }

  std::vector<std::string> WorkFolders() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(AppDir(), ec))
      if (e.path().filename().string().starts_with(".restore-")) out.push_back(e.path());
    return out;
  }

  base::RunResult Client(std::vector<std::string> args, const std::string& in = "") {
    return fixture::RunClient(cfg.run_dir + "/daemon.sock", args, in);
  }

  // "blog" made, filled and backed up with the client: the backup's
  // reference.
  std::string BackedUpApp() {
    MakeApp();
    Start();
    FillApp();
    auto r = Client({"backup", "blog"});
    EXPECT_EQ(r.exit.Status(), 0) << r.out << r.err;
    return Newest();
  }

  // The newest backup's reference.
  std::string Newest() {
    auto list = d->backups().Backups(kBg, "a1");
    if (!list || list->empty()) return "";
    return (*list)[0]["id"].get<std::string>();
  }

  // The job's record once it has ended.
  fixture::Answer WaitJob(const std::string& id) { return fixture::WaitJob(cfg.run_dir + "/daemon.sock", id); }

  bool child_ = false;
  std::string root_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  int redis_port_ = 0;  // the crash test's child reaches the same Redis as its parent
  std::unique_ptr<testing::LocalUser> user_;
  std::unique_ptr<StandInServices> svc_;
  std::shared_ptr<BackupRuntime> rt_;
  std::atomic<bool> live_{true};
  std::atomic<int> fail_starts_{0};  // the next starts that fail
  std::atomic<bool> fail_redis_load_{false};
  std::atomic<bool> fail_pg_fresh_{false};  // the fresh Postgres of the next load doesn't start
  std::atomic<bool> hold_dump_{false}, in_dump_{false};
  std::function<void()> on_failed_start_;  // runs in a start made to fail
  std::mutex notes_mu_;
  std::vector<std::string> notes_;
};

// A restore of a live app whose start then fails puts everything back as
// it was (the old release current, the imported one gone, the old data,
// keys, visibility, rows and Redis value) and starts the app again; the
// job says where the safety backup is. So does one whose Redis copy fails
// to load after Postgres's did. The same restore once the start
// works brings back exactly what the backup holds, after its own safety
// backup, with the release that was live kept in the store.
TEST_F(RestoreRoad, InPlaceBringsBackEverythingAndAFailedStartPutsItAllBack) {
  const std::string ref = BackedUpApp();
  const std::string object = cfg.data_root + "/backups/" + ref.substr(ref.find(':') + 1);
  const std::string kept = Slurp(object);
  ASSERT_FALSE(kept.empty()) << object;
  ASSERT_TRUE(ref.starts_with("computer:quorvane-backups/")) << ref;
  const AppState backed_up = Read();
  ASSERT_EQ(backed_up.rows, "1|kept\n3|third\n");
  Change();
  const AppState before = Read();
  ASSERT_NE(before, backed_up);

  fail_starts_ = 1;
  auto started = fixture::Call(cfg.run_dir + "/daemon.sock", "POST", "/v1/projects/a1/restore",
                               nlohmann::json{{"backup", ref}}.dump());
  ASSERT_EQ(started.status, 202) << started.body.dump();
  auto job = WaitJob(started.body.value("job_id", ""));
  EXPECT_EQ(job.body.value("state", ""), "failed") << job.body.dump();
  std::vector<std::string> steps;
  for (const auto& s : job.body["steps"]) steps.push_back(s.value("step", "") + ": " + s.value("detail", ""));
  ASSERT_GE(steps.size(), 4u) << job.body.dump();
  EXPECT_EQ(steps[0], "restoring: Opening the backup");
  EXPECT_TRUE(steps[1].starts_with("backing-up: Backed up first: computer:quorvane-backups/")) << steps[1];
  EXPECT_TRUE(steps[1].ends_with("-before-restore.backup")) << steps[1];
  EXPECT_EQ(steps[2], "restoring: Putting the backup back");
  const std::string safety = steps[1].substr(std::string("backing-up: Backed up first: ").size());
  EXPECT_EQ(steps.back(), "starting: Put back what was there; its backup: " + safety);
  EXPECT_EQ(Read(), before);
  EXPECT_FALSE(fs::exists(AppDir() + "/releases/1-ab"));
  auto notes = Notes();
  ASSERT_GE(notes.size(), 2u);
  EXPECT_NE(std::find(notes.begin(), notes.end(), "start a1 (fails)"), notes.end());
  EXPECT_EQ(notes.back(), "start a1") << "the app is started again after the roll-back";
  EXPECT_TRUE(live_);
  EXPECT_EQ(WorkFolders(), std::vector<std::string>{});

  // Redis, loaded after Postgres, fails: Redis gets its own data back, then
  // Postgres, and the whole app is put back.
  fail_redis_load_ = true;
  started = fixture::Call(cfg.run_dir + "/daemon.sock", "POST", "/v1/projects/a1/restore",
                          nlohmann::json{{"backup", ref}}.dump());
  ASSERT_EQ(started.status, 202) << started.body.dump();
  job = WaitJob(started.body.value("job_id", ""));
  EXPECT_EQ(job.body.value("state", ""), "failed") << job.body.dump();
  EXPECT_EQ(job.body["error"].value("id", ""), "QV-BACKUP-004") << job.body.dump();
  EXPECT_NE(job.body["error"].value("sentence", "").find("its database (Redis) didn't load from the backup"),
            std::string::npos)
      << job.body.dump();
  EXPECT_TRUE(job.body["steps"].back().value("detail", "").starts_with("Put back what was there; its backup: "));
  EXPECT_EQ(Read(), before);
  EXPECT_TRUE(live_);
  EXPECT_EQ(WorkFolders(), std::vector<std::string>{});

  auto r = Client({"restore", "blog", "--backup", ref, "--yes"});
  ASSERT_EQ(r.exit.Status(), 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Restored blog from"), std::string::npos) << r.out;
  EXPECT_EQ(Read(), backed_up);
  EXPECT_EQ(Notes().back(), "start a1");
  EXPECT_TRUE(fs::exists(AppDir() + "/releases/2-cd/server.js")) << "the release that was live stays in the store";
  EXPECT_EQ(WorkFolders(), std::vector<std::string>{});
  int safeties = 0;
  for (auto& e : fs::recursive_directory_iterator(cfg.data_root + "/backups"))
    if (e.path().string().ends_with("-before-restore.backup")) safeties++;
  EXPECT_EQ(safeties, 3) << "one safety backup for each of the three restores";

  // The backup's release brings two workers: with its copy, three times the
  // app's 2 GB. The co-developer who made the app has room for two, so the
  // restore is refused after the switch and everything is put back.
  // This computer keeps an app's three newest backups: the one restored
  // is put back where it was.
  ASSERT_TRUE(base::WriteFileAtomic(object, kept, 0600));
  Change();
  const AppState changed = Read();
  StoredTokens* tokens = TokensOf(*d);
  ASSERT_NE(tokens, nullptr);
  ASSERT_NE(tokens->store(), nullptr);
  api::TokenSpec spec;
  spec.name = "maker";
  spec.kind = std::string(api::kKindCodev);
  spec.scope = "full";
  spec.life = std::chrono::hours(1);
  spec.max_memory_mb = 4096;
  auto token = tokens->store()->Create(kBg, spec, api::Cred{});
  ASSERT_TRUE(IsOk(token));
  auto grant = tokens->store()->Auth((*token)["token"].get<std::string>());
  ASSERT_TRUE(grant);
  ASSERT_TRUE(d->apps().Update("a1", [&](Project& p) { p.made_by = MadeBy{grant->codev, "maker"}; }));
  started = fixture::Call(cfg.run_dir + "/daemon.sock", "POST", "/v1/projects/a1/restore",
                          nlohmann::json{{"backup", ref}}.dump());
  ASSERT_EQ(started.status, 202) << started.body.dump();
  job = WaitJob(started.body.value("job_id", ""));
  EXPECT_EQ(job.body.value("state", ""), "failed") << job.body.dump();
  EXPECT_EQ(job.body["error"].value("id", ""), "QV-TOKENS-015") << job.body.dump();
  EXPECT_TRUE(job.body["steps"].back().value("detail", "").starts_with("Put back what was there; its backup: "))
      << job.body.dump();
  EXPECT_EQ(Read(), changed);
  EXPECT_TRUE(live_);
  EXPECT_EQ(WorkFolders(), std::vector<std::string>{});
}

// A restore of the release that is live keeps the release before it: after
// two publishes, a backup and its restore, undo still goes back to the
// first, and serves it.
TEST_F(RestoreRoad, AFreshPostgresThatDoesNotStartShowsItsLastLinesUnderTheRestoresError) {
  // The sentence says the lines are below: the owner must find them there.
  const std::string ref = BackedUpApp();
  Change();
  const AppState before = Read();
  fail_pg_fresh_ = true;
  auto failed = Client({"restore", "blog", "--backup", ref, "--yes"});
  EXPECT_NE(failed.exit.Status(), 0) << failed.out << failed.err;
  EXPECT_NE(failed.err.find("blog didn't start from its backup: its database (Postgres) didn't load from the backup: "
                            "QV-DATABASE-008: Your app's database (Postgres) didn't start, so nothing was changed. "
                            "Its last log lines are below. (QV-BACKUP-004)\n"
                            "  initdb: error: could not create directory \"/var/lib/postgresql/data\"\n"
                            "  FATAL:  the database system is starting up\n"),
            std::string::npos)
      << failed.out << failed.err;
  EXPECT_EQ(Read(), before) << "the old data is back";
  EXPECT_TRUE(live_);
  EXPECT_EQ(WorkFolders(), std::vector<std::string>{});
}

TEST_F(RestoreRoad, ARestoreOfTheLiveReleaseKeepsWhatUndoGoesBackTo) {
  // A backup wants a tenth of this computer's disk left free: a disk of the
  // test's own keeps that so, however full the machine's own disk is.
  testing::LoopDisk disk(dir.path(), 512);
  if (disk.Mount().empty()) GTEST_SKIP() << "needs root and loop devices";
  cfg.data_root = disk.Mount() + "/data";
  svc_ = std::make_unique<StandInServices>(cfg.data_root, root_ + "/svc", uid_, gid_, redis_port_);
  // Nothing may run on the disk once it goes, whichever way the test ends.
  std::shared_ptr<void> off(nullptr, [this](void*) {
    if (d) (void)d->Close();
    d.reset();
    svc_->StopAll();
  });
  MakeApp();
  Start();
  FillApp();
  releases::Store* store = d->releases().store();
  ASSERT_NE(store, nullptr);
  (void)base::MkdirAll(AppDir() + "/releases/2-cd", 0755);
  (void)base::WriteFileAtomic(AppDir() + "/releases/2-cd/server.js", "console.log('release two')\n", 0644);
  releases::Release two;
  two.id = "2-cd";
  two.kind = "node";
  (void)base::WriteFileAtomic(AppDir() + "/releases/2-cd/release.json", releases::EncodeRelease(two), 0644);
  ASSERT_TRUE(store->Switch("a1", "2-cd"));
  auto ids = [&] {
    std::vector<std::string> out;
    auto list = fixture::Call(cfg.run_dir + "/daemon.sock", "GET", "/v1/projects/a1/releases");
    EXPECT_EQ(list.status, 200) << list.body.dump();
    for (const auto& r : list.body["releases"]) out.push_back(r.value("id", ""));
    return out;
  };
  const std::vector<std::string> both = {"2-cd", "1-ab"};  // newest first
  ASSERT_EQ(ids(), both);

  auto r = Client({"backup", "blog"});
  ASSERT_EQ(r.exit.Status(), 0) << r.out << r.err;
  const std::string ref = Newest();
  ASSERT_FALSE(ref.empty());
  ASSERT_EQ(svc_->Sql("INSERT INTO notes VALUES (4, 'after the backup');"), "");
  r = Client({"restore", "blog", "--backup", ref, "--yes"});
  ASSERT_EQ(r.exit.Status(), 0) << r.out << r.err;
  EXPECT_EQ(Read().rows, "1|kept\n3|third\n") << "the database is the backup's";
  EXPECT_EQ(d->releases().CurrentID("a1"), "2-cd");
  EXPECT_EQ(ids(), both) << "the restore keeps the release undo goes back to";

  r = Client({"undo", "blog"});
  ASSERT_EQ(r.exit.Status(), 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Now serving release 1-ab."), std::string::npos) << r.out;
  EXPECT_EQ(Read().release, "1-ab:console.log('release one')\n");
  EXPECT_EQ(ids(), both);
}

// The daemon killed (SIGKILL) at points spread over a restore: after a
// start the app is wholly as before or wholly restored, never a mix, and
// its services answer with the matching data. The first round runs to the
// end and times the restore; one kill falls before it changes anything, the
// others spread over the time it changes the app.
TEST_F(RestoreRoad, AKilledDaemonLeavesTheAppWhollyBeforeOrWhollyRestored) {
  if (child_) GTEST_SKIP();
  const std::string ref = BackedUpApp();
  const AppState backed_up = Read();
  // This computer keeps an app's three newest backups; every round makes a
  // safety backup, so the one restored is put back where it was each time.
  const std::string object = cfg.data_root + "/backups/" + ref.substr(ref.find(':') + 1);
  const std::string kept = Slurp(object);
  ASSERT_FALSE(kept.empty()) << object;
  const int rounds = std::max(2, std::getenv("ROUNDS") ? std::atoi(std::getenv("ROUNDS")) : 6);
  std::chrono::milliseconds took{0}, changing{0};
  int before_n = 0, restored_n = 0, cut_short = 0;
  for (int round = 0; round <= rounds; round++) {
    if (!fs::exists(object)) {
      ASSERT_TRUE(base::WriteFileAtomic(object, kept, 0600));
    }
    Change();
    const AppState before = Read();
    ASSERT_TRUE(d->Close());
    d.reset();
    svc_->StopAll();

    base::Command c;
    c.argv = {"/proc/self/exe", "--gtest_filter=RestoreRoad.ChildRestores"};
    c.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "QV_RESTORE_CHILD=" + root_, "QV_RESTORE_REF=" + ref,
             "QV_RESTORE_UID=" + std::to_string(uid_), "QV_RESTORE_GID=" + std::to_string(gid_),
             "QV_RESTORE_REDIS_PORT=" + std::to_string(redis_port_)};
    c.out = base::Output::Pipe();
    c.err = base::Output::Capture(1 << 20);
    c.end_with_parent = true;
    auto child = c.Start(kBg);
    ASSERT_TRUE(IsOk(child));
    // "go" once the restore is asked for, "done" when it has ended; the
    // child's test runner says other things first.
    auto line = [&](std::chrono::milliseconds within) -> std::string {
      std::string got;
      const auto end = std::chrono::steady_clock::now() + within;
      while (std::chrono::steady_clock::now() < end) {
        pollfd p{(*child)->Stdout().Get(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char ch;
        if (::read(p.fd, &ch, 1) != 1) return "(ended)";
        if (ch == '\n') return got;
        got += ch;
      }
      return "(timeout)";
    };
    std::string said;
    while (said != "go" && said != "(ended)" && said != "(timeout)") said = line(120s);
    if (said != "go") {
      (void)(*child)->Signal(SIGKILL);
      auto w = (*child)->Wait();
      FAIL() << "the child said " << said << ": " << (w ? w->err : w.error().Message());
    }
    const auto go = std::chrono::steady_clock::now();
    std::chrono::milliseconds kill_at{0};
    if (round == 0) {
      // The first round runs to its end and times when the restore starts
      // changing the app (its record appears) and when it has finished
      // (its record says so).
      auto since = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - go);
      };
      bool seen = false, finished = false;
      for (int i = 0; i < 30000 && !finished; i++) {
        auto works = WorkFolders();
        const std::string rec = works.empty() ? "" : Slurp(works[0] + "/restore.json");
        if (!seen && !rec.empty()) {
          seen = true;
          changing = since();
        }
        finished = seen && (works.empty() || rec.find("\"stage\": \"done\"") != std::string::npos);
        if (!finished) std::this_thread::sleep_for(5ms);
      }
      took = since();
      ASSERT_TRUE(seen);
      ASSERT_EQ(line(300s), "done");
    } else {
      // One kill while the backup is opened and the safety backup made; the
      // others spread over the changes, each at a random point of its slice.
      const int64_t from = round == 1 ? 0 : changing.count();
      const int64_t span = round == 1 ? changing.count() : took.count() - changing.count();
      const int64_t slice = std::max<int64_t>(1, span / std::max(1, rounds - 1));
      const int64_t k = round == 1 ? 0 : round - 2;
      kill_at = std::chrono::milliseconds(from + slice * k +
                                          int64_t(std::stoull(base::RandomHex(6), nullptr, 16) % uint64_t(slice)));
      std::this_thread::sleep_for(kill_at);
    }
    ASSERT_TRUE((*child)->Signal(SIGKILL));
    (void)(*child)->Wait();
    for (const std::string& w : WorkFolders())
      cut_short += Slurp(w + "/restore.json").find("\"stage\": \"replace\"") != std::string::npos;

    Start();
    const AppState after = Read();
    const bool was = after == before, restored = after == backed_up;
    EXPECT_TRUE(was || restored) << "round " << round << " killed at " << kill_at.count() << " ms:\n"
                                 << after << "\nbefore: " << before << "\nrestored: " << backed_up;
    before_n += was;
    restored_n += restored;
    EXPECT_EQ(WorkFolders(), std::vector<std::string>{}) << "round " << round;
    if (round == 0) {
      EXPECT_TRUE(restored) << "an uninterrupted restore restores";
    }
  }
  EXPECT_GT(cut_short, 0) << "no kill fell while the app was being changed";
  std::cout << "restore took " << took.count() << " ms, changing the app from " << changing.count() << " ms; after " << rounds << " kills: " << before_n
            << " wholly as before, " << restored_n << " wholly restored (the first round not killed); " << cut_short
            << " cut short while changing the app\n";
}

class Gathered final : public backup::Writer {
 public:
  base::Status Write(std::string_view data) override {
    s.append(data);
    return base::Ok();
  }
  std::string s;
};

// A backup made by another computer (its own key and host id) of a static
// site "blog", at the path a folder place keeps it.
// The release in another computer's backup of its blog.
std::string OtherRelease(const fs::path& dir) {
  const std::string tree = dir / "other-release";
  fs::create_directories(tree);
  (void)base::WriteFileAtomic(tree + "/index.html", "<h1>the other blog</h1>\n", 0644);
  (void)base::WriteFileAtomic(tree + "/release.json", R"({"id":"4-ee","kind":"static"})", 0644);
  return tree;
}

// A backup file whose end is cut off, so it can't be opened.
bool CutShort(const std::string& file) {
  std::string bytes = Slurp(file);
  return bytes.size() > 200 && base::WriteFileAtomic(file, bytes.substr(0, bytes.size() - 200), 0600);
}

std::string OtherComputersBackup(const std::string& folder, const backup::Identity& key, const std::string& app,
                                 const std::string& tree) {
  const std::string host(64, 'b');
  const std::string name = backup::ObjectName(host, app, std::chrono::system_clock::now(), "nightly");
  backup::Input in;
  in.app = app;
  in.name = "blog";
  in.created = std::chrono::system_clock::now();
  in.reason = "nightly";
  in.release = "4-ee";
  in.settings = R"({"name":"blog","visibility":"public"})";
  in.keys = {{"TOKEN", "private", "token-of-the-other-computer"}, {"PIN", "private", "1234"}};
  in.release_dir = tree;
  Gathered out;
  auto m = backup::Write(kBg, out, key, in);
  EXPECT_TRUE(IsOk(m));
  const std::string path = folder + "/" + name;
  fs::create_directories(fs::path(path).parent_path());
  EXPECT_TRUE(base::WriteFileAtomic(path, out.s, 0600));
  return name;
}

// A restore as a new app that fails hands the half-made app's removal on
// to a task of its own; a stop right after the job has ended still waits
// for it, so nothing of the app is left when Close returns.
TEST_F(RestoreRoad, AStopRightAfterAFailedRestoreWaitsForTheHalfMadeAppsRemoval) {
  testing::LoopDisk disk(dir.path(), 64);
  if (disk.Mount().empty()) GTEST_SKIP() << "needs root and loop devices";
  MakeApp();
  Start();
  const std::string folder = disk.Mount() + "/shared";
  fs::create_directories(folder);
  ASSERT_TRUE(IsOk(d->backups().AddPlace(kBg, nlohmann::ordered_json{{"type", "folder"}, {"path", folder}})));
  const backup::Identity other = backup::NewKey();
  const std::string tree = OtherRelease(dir.path());
  const std::string cut = OtherComputersBackup(folder, other, "x8", tree);
  ASSERT_TRUE(CutShort(folder + "/" + cut));
  auto r = Client({"recovery-key", "enter"}, other.String() + "\n");
  ASSERT_EQ(r.exit.Status(), 0) << r.out << r.err;
  ASSERT_TRUE(d->host().AcceptNotice(api::kNoticeVersion, "test"));
  ASSERT_TRUE(base::WriteFileAtomic(cfg.data_root + "/selftest.json", R"({"ok":true,"step":"done"})", 0600));
  const size_t apps_before = d->apps().All().size();
  // Whoever takes the new app's lock holds it a while: the removal is
  // still going when the job has ended.
  AppLockWatch slow;
  slow.taken = [](const std::string& app) {
    if (app != "a1") std::this_thread::sleep_for(std::chrono::milliseconds(500));
  };
  d->locks().SetWatch(slow);

  auto job = d->backups().RestoreNew(kBg, nlohmann::ordered_json{{"backup", "folder:" + cut}});
  ASSERT_TRUE(IsOk(job));
  auto end = WaitJob(job->job_id);
  EXPECT_EQ(end.body.value("state", ""), "failed") << end.body.dump();
  ASSERT_TRUE(d->Close());
  EXPECT_EQ(d->apps().All().size(), apps_before) << "the removal ended before the stop did";
}

// Another computer's backup in a shared folder place is counted as
// unopened until its recovery key is entered; then it is listed by name and
// restores as a new app, "blog 2" beside this computer's "blog", with its
// release and keys (a too-short one left out). A backup
// that can't be opened fails its restore and leaves no app behind.
TEST_F(RestoreRoad, FoundBackupsOpenWithTheRecoveryKeyAndRestoreAsANewApp) {
  testing::LoopDisk disk(dir.path(), 64);
  if (disk.Mount().empty()) GTEST_SKIP() << "needs root and loop devices";
  MakeApp();
  Start();
  FillApp();
  auto r = Client({"backup", "blog"});
  ASSERT_EQ(r.exit.Status(), 0) << r.out << r.err;
  const std::string folder = disk.Mount() + "/shared";
  fs::create_directories(folder);
  // A folder on the apps' own disk protects against nothing a disk does.
  fs::create_directories(dir / "same-disk");
  auto same = d->backups().AddPlace(kBg, nlohmann::ordered_json{{"type", "folder"}, {"path", dir / "same-disk"}});
  ASSERT_FALSE(same);
  ASSERT_NE(base::As<errors::Error>(same.error()), nullptr) << same.error().Message();
  EXPECT_EQ(base::As<errors::Error>(same.error())->id, "QV-BACKUP-007");
  auto added = d->backups().AddPlace(kBg, nlohmann::ordered_json{{"type", "folder"}, {"path", folder}});
  ASSERT_TRUE(IsOk(added));

  const backup::Identity other = backup::NewKey();
  const std::string tree = OtherRelease(dir.path());
  const std::string good = OtherComputersBackup(folder, other, "x9", tree);
  const std::string cut = OtherComputersBackup(folder, other, "x8", tree);
  ASSERT_TRUE(CutShort(folder + "/" + cut));

  auto found = d->backups().FoundBackups(kBg);
  ASSERT_TRUE(IsOk(found));
  EXPECT_EQ((*found)["apps"].size(), 0u) << found->dump();
  EXPECT_EQ((*found)["unopened"], 2) << found->dump();

  r = Client({"recovery-key", "enter"}, other.String() + "\n");
  ASSERT_EQ(r.exit.Status(), 0) << r.out << r.err;
  auto own = d->backups().BackupKey(false);
  ASSERT_TRUE(own);
  EXPECT_NE(own->String(), other.String()) << "a computer that made backups keeps its own key";
  found = d->backups().FoundBackups(kBg);
  ASSERT_TRUE(IsOk(found));
  ASSERT_EQ((*found)["apps"].size(), 2u) << found->dump();
  EXPECT_EQ((*found)["unopened"], 0);
  nlohmann::ordered_json named, broken;
  for (const auto& a : (*found)["apps"]) (a.value("project_id", "") == "x9" ? named : broken) = a;
  EXPECT_EQ(named.value("name", ""), "blog");
  EXPECT_EQ(named.value("backup", ""), "folder:" + good);
  EXPECT_TRUE(named.value("opens", false));
  EXPECT_FALSE(broken.value("opens", true)) << broken.dump();
  r = Client({"restore", "--list"});
  EXPECT_NE(r.out.find("blog · from another computer"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("bring it back: quorvane restore --from folder:" + good), std::string::npos) << r.out;

  // A restored app goes live: the risk notice comes first, and nothing is
  // made before it is accepted.
  const size_t apps_before = d->apps().All().size();
  auto refused = d->backups().RestoreNew(kBg, nlohmann::ordered_json{{"backup", "folder:" + good}});
  ASSERT_FALSE(refused);
  EXPECT_NE(base::As<api::NoticeRequired>(refused.error()), nullptr) << refused.error().Message();
  EXPECT_EQ(d->apps().All().size(), apps_before);
  ASSERT_TRUE(d->host().AcceptNotice(api::kNoticeVersion, "test"));
  // Then the sandbox check's verdict: until it has passed, publishing is
  // off, and so is a restore as a new app.
  refused = d->backups().RestoreNew(kBg, nlohmann::ordered_json{{"backup", "folder:" + good}});
  ASSERT_FALSE(refused);
  const auto* gate = base::As<errors::Error>(refused.error());
  ASSERT_NE(gate, nullptr) << refused.error().Message();
  EXPECT_EQ(gate->id, "QV-MACHINE-011");
  EXPECT_NE(gate->sentence.find("the sandbox check hasn't run yet"), std::string::npos) << gate->sentence;
  EXPECT_EQ(d->apps().All().size(), apps_before);
  ASSERT_TRUE(base::WriteFileAtomic(cfg.data_root + "/selftest.json", R"({"ok":true,"step":"done"})", 0600));

  auto job = d->backups().RestoreNew(kBg, nlohmann::ordered_json{{"backup", "folder:" + cut}});
  ASSERT_TRUE(IsOk(job));
  auto end = WaitJob(job->job_id);
  EXPECT_EQ(end.body.value("state", ""), "failed") << end.body.dump();
  for (int i = 0; i < 100 && d->apps().All().size() != apps_before; i++) ::usleep(50000);
  EXPECT_EQ(d->apps().All().size(), apps_before) << "no half-made app stays";

  r = Client({"restore", "--from", "folder:" + good, "--yes"});
  ASSERT_EQ(r.exit.Status(), 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Brought back blog 2."), std::string::npos) << r.out;
  std::optional<Project> made;
  for (const Project& p : d->apps().All())
    if (p.id != "a1") made = p;
  ASSERT_TRUE(made);
  EXPECT_EQ(made->name, "blog 2");
  EXPECT_EQ(made->kind, "static");
  EXPECT_EQ(d->releases().CurrentID(made->id), "4-ee");
  EXPECT_EQ(Slurp(AppDir() + "/../" + made->id + "/releases/4-ee/index.html"), "<h1>the other blog</h1>\n");
  auto keys = d->keys().Values(made->id, keys::kPrivate);
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (std::map<std::string, std::string>{{"TOKEN", "token-of-the-other-computer"}}));

  // The restored app has nothing to build from: publishing it again is
  // refused until its source is added under its name, which then lands in
  // it instead of making a second app; asking for a new app makes one.
  const std::string sock = cfg.run_dir + "/daemon.sock";
  auto again = fixture::Call(sock, "POST", "/v1/projects/" + made->id + "/publish", "{}");
  EXPECT_EQ(again.body.value("id", ""), "QV-BACKUP-018") << again.body.dump();
  EXPECT_NE(again.body.value("sentence", "").find("blog 2 came back from a backup"), std::string::npos)
      << again.body.dump();
  for (const char* f : {"src-new", "src-own"}) {
    fs::create_directories(dir / f);
    (void)base::WriteFileAtomic(dir / (std::string(f) + "/index.html"), "<h1>the blog's own folder</h1>\n", 0644);
    // A user's folders: root reads a project as its folder's owner.
    ASSERT_EQ(::chown((dir / f).c_str(), 1001, 1001), 0);
  }
  auto fresh = fixture::Call(sock, "POST", "/v1/projects",
                             nlohmann::json{{"path", dir / "src-new"}, {"name", "blog 2"}, {"on_exists", "new"}}.dump());
  ASSERT_EQ(fresh.status, 200) << fresh.body.dump();
  EXPECT_NE(fresh.body.value("id", ""), made->id);
  EXPECT_EQ(d->apps().Get(made->id)->source.kind, "backup");
  const size_t apps_now = d->apps().All().size();
  auto adopted = fixture::Call(sock, "POST", "/v1/projects",
                               nlohmann::json{{"path", dir / "src-own"}, {"name", "BLOG 2"}}.dump());
  ASSERT_EQ(adopted.status, 200) << adopted.body.dump();
  EXPECT_EQ(adopted.body.value("id", ""), made->id) << adopted.body.dump();
  EXPECT_EQ(d->apps().All().size(), apps_now);
  auto took = d->apps().Get(made->id);
  ASSERT_TRUE(took);
  EXPECT_EQ(took->source.kind, "folder");
  EXPECT_EQ(took->source.path, dir / "src-own");
  EXPECT_EQ(took->name, "blog 2");
  ASSERT_TRUE(d->lifecycle().DeleteProject(kBg, fresh.body.value("id", "")));

  // The backups of an app that is still here stay; another computer's
  // backups of an id are never this computer's to remove; a deleted app's
  // own backups go from every place.
  r = Client({"backups", "remove", "a1", "--yes"});
  EXPECT_NE(r.exit.Status(), 0);
  EXPECT_NE((r.out + r.err).find("QV-BACKUP-019"), std::string::npos) << r.out << r.err;
  auto removed = d->backups().RemoveFoundBackups(kBg, "x9");
  ASSERT_TRUE(IsOk(removed));
  EXPECT_EQ((*removed)["removed"], 0);
  EXPECT_TRUE(fs::exists(folder + "/" + good));
  svc_->StopAll();
  ASSERT_TRUE(d->lifecycle().DeleteProject(kBg, "a1"));
  const size_t mine = std::count_if(fs::recursive_directory_iterator(cfg.data_root + "/backups"), {},
                                    [](const fs::directory_entry& e) { return e.path().extension() == ".backup"; });
  ASSERT_GT(mine, 0u);
  r = Client({"backups", "remove", "blog", "--yes"});
  ASSERT_EQ(r.exit.Status(), 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Removed " + std::to_string(mine) + (mine == 1 ? " backup" : " backups") + " of blog.\n");
  EXPECT_EQ(std::count_if(fs::recursive_directory_iterator(cfg.data_root + "/backups"), {},
                          [](const fs::directory_entry& e) { return e.path().extension() == ".backup"; }),
            0);
  EXPECT_TRUE(fs::exists(folder + "/" + good));
}

// The "latest" backup of an app that has none is refused before a job
// exists. An offline app is restored without starting it: no "starting"
// step, its services stopped again after the load. A static site without a
// Backend gets its release, keys and settings back with nothing stopped or
// started, and no data or service of its own touched.
TEST_F(RestoreRoad, TheLatestBackupAnOfflineAppAndAStaticSite) {
  MakeApp();
  Project site = App("s1", "notes");
  site.kind = "static";
  site.visibility = "public";
  WriteRecord(site);
  const std::string sdir = cfg.data_root + "/projects/s1";
  (void)base::MkdirAll(sdir + "/releases/1-aa", 0755);
  (void)base::WriteFileAtomic(sdir + "/releases/1-aa/index.html", "<p>site one</p>\n", 0644);
  ASSERT_EQ(::symlink("releases/1-aa", (sdir + "/current").c_str()), 0);
  Start();
  FillApp();
  auto none = d->backups().Restore(kBg, "a1", "latest");
  ASSERT_FALSE(none);
  ASSERT_NE(base::As<errors::Error>(none.error()), nullptr) << none.error().Message();
  EXPECT_EQ(base::As<errors::Error>(none.error())->id, "QV-BACKUP-006");
  EXPECT_EQ(base::As<errors::Error>(none.error())->sentence, "There's no backup of blog yet.");
  EXPECT_EQ(WorkFolders(), std::vector<std::string>{});

  auto r = Client({"backup", "blog"});
  ASSERT_EQ(r.exit.Status(), 0) << r.out << r.err;
  const AppState backed_up = Read();
  Change();
  ASSERT_TRUE(d->apps().Update("a1", [](Project& p) { p.offline = true; }));
  live_ = false;
  const size_t notes_before = Notes().size();
  auto job = d->backups().Restore(kBg, "a1", "latest");
  ASSERT_TRUE(IsOk(job));
  auto end = WaitJob(job->job_id);
  EXPECT_EQ(end.body.value("state", ""), "done") << end.body.dump();
  for (const auto& st : end.body["steps"]) EXPECT_NE(st.value("step", ""), "starting") << end.body.dump();
  EXPECT_EQ(Notes().size(), notes_before) << "an offline app is neither stopped nor started";
  EXPECT_FALSE(live_);
  EXPECT_FALSE(svc_->Up("postgres")) << "its services are stopped again after the load";
  EXPECT_FALSE(svc_->Up("redis"));
  EXPECT_TRUE(d->apps().Get("a1")->offline);
  EXPECT_EQ(Read(), backed_up);

  // The static site.
  ASSERT_TRUE(d->keys().Set("s1", "API_TOKEN", keys::kPrivate, "token-of-the-site-one"));
  r = Client({"backup", "notes"});
  ASSERT_EQ(r.exit.Status(), 0) << r.out << r.err;
  releases::Store* store = d->releases().store();
  (void)base::MkdirAll(sdir + "/releases/2-bb", 0755);
  (void)base::WriteFileAtomic(sdir + "/releases/2-bb/index.html", "<p>site two</p>\n", 0644);
  auto switched = store->Switch("s1", "2-bb");
  ASSERT_TRUE(IsOk(switched));
  ASSERT_TRUE(d->keys().Set("s1", "API_TOKEN", keys::kPrivate, "token-of-the-site-two"));
  ASSERT_TRUE(d->apps().Update("s1", [](Project& p) {
    p.name = "jottings";
    p.visibility = "password";
  }));
  const size_t site_notes = Notes().size();
  job = d->backups().Restore(kBg, "s1", "latest");
  ASSERT_TRUE(IsOk(job));
  end = WaitJob(job->job_id);
  EXPECT_EQ(end.body.value("state", ""), "done") << end.body.dump();
  for (const auto& st : end.body["steps"]) EXPECT_NE(st.value("step", ""), "starting") << end.body.dump();
  EXPECT_EQ(d->releases().CurrentID("s1"), "1-aa");
  EXPECT_EQ(Slurp(sdir + "/current/index.html"), "<p>site one</p>\n");
  EXPECT_EQ(d->keys().Values("s1", keys::kPrivate)->at("API_TOKEN"), "token-of-the-site-one");
  auto rec = d->apps().Get("s1");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->name, "notes");
  EXPECT_EQ(rec->visibility, "public");
  EXPECT_EQ(Notes().size(), site_notes) << "nothing of a site is stopped or started";
}

// A computer that backed up before it had a machine identity named those
// backups by its backup key. Once the identity names new ones, the old
// ones are still listed beside them and still restore.
TEST_F(RestoreRoad, BackupsNamedBeforeTheIdentityStayListedAndRestore) {
  parts.machine = std::make_shared<fixture::QuietMachine>();
  const std::string old_ref = BackedUpApp();
  ASSERT_FALSE(old_ref.empty());
  const AppState backed_up = Read();
  ASSERT_TRUE(d->Close());
  d.reset();
  parts.machine = nullptr;
  Start();
  auto id = d->parts().machine->HostID();
  ASSERT_TRUE(IsOk(id));
  EXPECT_EQ(old_ref.find(*id), std::string::npos) << old_ref;
  EXPECT_EQ(Newest(), old_ref);

  Change();
  auto r = Client({"backup", "blog"});
  ASSERT_EQ(r.exit.Status(), 0) << r.out << r.err;
  const std::string fresh = Newest();
  EXPECT_NE(fresh.find("quorvane-backups/" + *id + "/"), std::string::npos) << fresh;
  auto listed = d->backups().Backups(kBg, "a1");
  ASSERT_TRUE(IsOk(listed));
  std::vector<std::string> ids;
  for (const auto& b : *listed) ids.push_back(b["id"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{fresh, old_ref}));
  // Nor are the old ones found as another computer's: the app is here.
  auto found = d->backups().FoundBackups(kBg);
  ASSERT_TRUE(IsOk(found));
  EXPECT_EQ((*found)["apps"].size(), 0u) << found->dump();
  EXPECT_EQ((*found)["unopened"], 0) << found->dump();

  auto job = d->backups().Restore(kBg, "a1", old_ref);
  ASSERT_TRUE(IsOk(job));
  auto end = WaitJob(job->job_id);
  EXPECT_EQ(end.body.value("state", ""), "done") << end.body.dump();
  EXPECT_EQ(Read(), backed_up);
}

// An app's database grants to roles that a fresh server lacks, Quorvane's
// own read-only role among them: the backup check and a restore make
// those roles before they load the dump, and the grants come back.
TEST_F(RestoreRoad, ADumpThatGrantsToOtherRolesChecksAndRestores) {
  const std::string ref = BackedUpApp();
  ASSERT_EQ(svc_->Sql("CREATE ROLE quorvane_ro NOLOGIN; CREATE ROLE \"Report Reader\" NOLOGIN;"
                      "GRANT USAGE ON SCHEMA public TO quorvane_ro; GRANT SELECT ON notes TO \"Report Reader\";"),
            "");
  auto r = Client({"backup", "blog"});
  ASSERT_EQ(r.exit.Status(), 0) << r.out << r.err;
  const std::string granted = Newest();
  ASSERT_NE(granted, ref);

  auto check = d->backups().CheckBackups(kBg, "a1");
  ASSERT_TRUE(IsOk(check));
  auto checked = WaitJob(check->job_id);
  EXPECT_EQ(checked.body.value("state", ""), "done") << checked.body.dump();

  Change();
  auto job = d->backups().Restore(kBg, "a1", granted);
  ASSERT_TRUE(IsOk(job));
  auto end = WaitJob(job->job_id);
  EXPECT_EQ(end.body.value("state", ""), "done") << end.body.dump();
  EXPECT_EQ(svc_->Sql("SELECT has_schema_privilege('quorvane_ro', 'public', 'USAGE'),"
                      " has_table_privilege('Report Reader', 'notes', 'SELECT'),"
                      " (SELECT rolcanlogin FROM pg_roles WHERE rolname = 'Report Reader'),"
                      " (SELECT count(*) FROM notes)"),
            "t|t|f|2\n");
}

// Cancelling a restore while its safety backup runs ends the job as
// cancelled with the app untouched.
TEST_F(RestoreRoad, ACancelDuringTheSafetyBackupLeavesTheAppUntouched) {
  const std::string ref = BackedUpApp();
  Change();
  const AppState before = Read();
  hold_dump_ = true;
  auto job = d->backups().Restore(kBg, "a1", ref);
  ASSERT_TRUE(IsOk(job));
  for (int i = 0; i < 600 && !in_dump_; i++) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(in_dump_) << "the safety backup's dump never began";
  auto cancel = fixture::Call(cfg.run_dir + "/daemon.sock", "POST", "/v1/jobs/" + job->job_id + "/cancel");
  EXPECT_LT(cancel.status, 300) << cancel.body.dump();
  auto end = WaitJob(job->job_id);
  EXPECT_EQ(end.body.value("state", ""), "cancelled") << end.body.dump();
  EXPECT_EQ(end.body["steps"].back().value("step", ""), "backing-up") << end.body.dump();
  EXPECT_EQ(Read(), before);
  EXPECT_TRUE(live_);
  EXPECT_EQ(WorkFolders(), std::vector<std::string>{});
  for (const auto& n : Notes()) EXPECT_NE(n, "stop a1") << "the app was never stopped";
}

// What a start finds of restores a stop cut short: a restore as a new app
// whose app never got in place takes the app away with it. And old data
// that can't be moved back is never deleted: when the restored data folder
// can't be moved out of the way (here it became a mount point), the old
// data stays in the work folder, which the restore keeps and names in the
// log.
TEST_F(RestoreRoad, CutRestoresAtStartAndOldDataThatCannotGoBack) {
  Project fresh = App("b1", "blog 2");
  fresh.source.kind = "backup";
  WriteRecord(fresh);
  const std::string bwork = cfg.data_root + "/projects/b1/.restore-0123456789abcdef";
  (void)base::MkdirAll(bwork + "/release", 0700);
  RestoreWork cut;
  cut.dir = bwork;
  cut.j.app = "b1";
  cut.j.stage = "new";
  ASSERT_TRUE(cut.Save());
  MakeApp();
  Start();
  for (int i = 0; i < 200 && d->apps().Has("b1"); i++) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(d->apps().Has("b1")) << "the half-made app goes";
  EXPECT_FALSE(fs::exists(bwork));
  EXPECT_TRUE(d->apps().Has("a1"));
  EXPECT_TRUE(log.Contains("qvd: a restore of b1 as a new app was cut short; removing the app"));

  FillApp();
  auto r = Client({"backup", "blog"});
  ASSERT_EQ(r.exit.Status(), 0) << r.out << r.err;
  const std::string ref = Newest();
  Change();
  const std::string data = AppDir() + "/data";
  std::atomic<bool> mounted{false};
  on_failed_start_ = [&] { mounted = ::mount("none", data.c_str(), "tmpfs", 0, "size=1m") == 0; };
  fail_starts_ = 1;
  auto job = d->backups().Restore(kBg, "a1", ref);
  ASSERT_TRUE(IsOk(job));
  auto end = WaitJob(job->job_id);
  on_failed_start_ = nullptr;
  if (mounted) ::umount2(data.c_str(), MNT_DETACH);
  if (!mounted) GTEST_SKIP() << "needs root to mount a tmpfs";
  EXPECT_EQ(end.body.value("state", ""), "failed") << end.body.dump();
  auto works = WorkFolders();
  ASSERT_EQ(works.size(), 1u) << "the work folder holding the old data stays";
  EXPECT_EQ(Slurp(works[0] + "/aside/notes/one.txt"), "first note, edited later\n");
  EXPECT_EQ(Slurp(works[0] + "/aside/later.txt"), "written after the backup\n");
  EXPECT_TRUE(log.Contains("qvd: ERROR restore of a1: its earlier data could not be put back and is kept in " +
                           works[0]));
  EXPECT_TRUE(log.Contains("qvd: ERROR putting a1's data back: "));
  fs::remove_all(works[0]);
}

// A backup made while the app's database was on the PostGIS and the
// Backend's images, restored after the app left them: the dump is loaded
// on the backup's images, into a fresh Backend database, and the Data API
// reads its schema again. When a later load fails, the database goes back
// with the images it was on.
TEST_F(RestoreRoad, ADumpFromAnotherImageKindIsLoadedOnItAndTurnedBackWhenTheRestoreFails) {
  rt_->variant_back = [this](const std::string& app, bool postgis, bool supabase) {
    Note("image back " + app + (postgis ? " postgis" : "") + (supabase ? " supabase" : ""));
    (void)d->apps().Update(app, [&](Project& p) {
      if (!p.database) return;
      p.database->postgis = p.database->postgis && !postgis;
      p.database->supabase = p.database->supabase && !supabase;
    });
  };
  rt_->supabase_fresh = [this](const base::Context&, const std::string& app) {
    DatabaseConf db = *d->apps().Get(app)->database;
    Note("fresh Backend database " + app + (db.supabase ? " on its image" : " on another image"));
    return base::Ok();
  };
  rt_->reload_schema = [this](const base::Context&, const std::string& app) { Note("schema again " + app); };
  auto flags = [this] {
    DatabaseConf db = *d->apps().Get("a1")->database;
    return std::string(db.postgis ? "postgis" : "-") + " " + (db.supabase ? "supabase" : "-");
  };
  auto since = [this](size_t from) {
    auto all = Notes();
    return std::vector<std::string>(all.begin() + long(from), all.end());
  };
  MakeApp();
  Start();
  FillApp();
  ASSERT_TRUE(d->apps().Update("a1", [](Project& p) { p.database->postgis = p.database->supabase = true; }));
  auto r = Client({"backup", "blog"});
  ASSERT_EQ(r.exit.Status(), 0) << r.out << r.err;
  const std::string ref = Newest();
  const AppState backed_up = Read();
  Change();
  ASSERT_TRUE(d->apps().Update("a1", [](Project& p) { p.database->postgis = p.database->supabase = false; }));
  const AppState before = Read();

  // Redis fails after the database was loaded on the backup's images.
  size_t from = Notes().size();
  fail_redis_load_ = true;
  auto job = d->backups().Restore(kBg, "a1", ref);
  ASSERT_TRUE(IsOk(job));
  auto end = WaitJob(job->job_id);
  EXPECT_EQ(end.body.value("state", ""), "failed") << end.body.dump();
  EXPECT_EQ(Read(), before);
  EXPECT_EQ(flags(), "- -");
  auto seen = since(from);
  for (const char* want : {"fresh Backend database a1 on its image", "schema again a1", "image back a1 postgis supabase"})
    EXPECT_NE(std::find(seen.begin(), seen.end(), want), seen.end()) << want << ": " << ::testing::PrintToString(seen);

  from = Notes().size();
  r = Client({"restore", "blog", "--backup", ref, "--yes"});
  ASSERT_EQ(r.exit.Status(), 0) << r.out << r.err;
  EXPECT_EQ(Read(), backed_up);
  EXPECT_EQ(flags(), "postgis supabase");
  seen = since(from);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "fresh Backend database a1 on its image"), seen.end());
  for (const std::string& n : seen) EXPECT_FALSE(n.starts_with("image back")) << n;
  EXPECT_EQ(WorkFolders(), std::vector<std::string>{});
}

// The crash test's child: the daemon on its parent's folders, one restore.
TEST_F(RestoreRoad, ChildRestores) {
  if (!child_) GTEST_SKIP() << "started by AKilledDaemonLeavesTheAppWhollyBeforeOrWhollyRestored";
  Start();
  auto job = d->backups().Restore(kBg, "a1", std::getenv("QV_RESTORE_REF"));
  ASSERT_TRUE(IsOk(job));
  std::cout << "go" << std::endl;
  auto a = WaitJob(job->job_id);
  std::cout << "done" << std::endl;
  ASSERT_EQ(a.body.value("state", ""), "done") << a.body.dump();
  for (;;) ::pause();
}

}  // namespace
}  // namespace qv::daemon
