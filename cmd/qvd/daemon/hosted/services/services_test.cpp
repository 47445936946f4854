#include "cmd/qvd/daemon/hosted/services/services.h"
#include "cmd/qvd/daemon/testing/service_fakes.h"
#include "cmd/qvd/daemon/testing/services_fixture_test.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "base/files.h"
#include "cmd/qvd/daemon/run/admission.h"
#include "cmd/qvd/daemon/model/mask.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "core/errors/errors.h"
#include "qvd/build/source.h"
#include "qvd/keys/keys.h"
#include "qvd/runtime/harden.h"
#include "qvd/runtime/image_store.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;

// An engine whose service "starts" on a loopback address where nothing
// answers as the app's database, after writing its log.
class NeverReady final : public runtime::Engine, public fixture::NoImages {
 public:
  std::string password;  // written into the log, as a server might
  std::string data;      // the service's folder, where a start writes as initdb does
  std::vector<std::string> stopped;
  runtime::ExitResult Run(const base::Context&, runtime::Spec, const runtime::Writer&) override { return {}; }
  base::Result<runtime::Instance> Start(const base::Context&, runtime::Spec spec) override {
    std::ofstream log(spec.LogPath);
    for (int i = 0; i < 20; ++i) log << "line " << i << "\n\n";
    log << "FATAL: password authentication failed, tried " << password << "\n";
    if (!data.empty()) {
      std::filesystem::create_directories(data + "/base/1");
      std::ofstream(data + "/PG_VERSION") << "15\n";
    }
    runtime::Instance i;
    i.ID = spec.ID;
    i.IP = "127.0.0.1";
    return i;
  }
  base::Result<runtime::State> Status(const base::Context&, const std::string&) override {
    return runtime::State::kMissing;
  }
  base::Status Stop(const base::Context&, const std::string& id) override {
    stopped.push_back(id);
    return base::Ok();
  }
};

TEST(AppServices, ADatabaseThatNeverAnswersFailsWithItsMaskedLogTailAndLeavesNothingRunning) {
  testing::TempDir dir("qvsvc");
  AppRegistry apps(dir / "projects", base::Logger::Discard());
  Project p;
  p.id = "abcdefgh";
  p.name = "shop";
  p.kind = "node";
  p.database = DatabaseConf{};
  p.database->postgres = true;
  ASSERT_TRUE(apps.Lock().Insert(p));
  auto secrets = keys::Open(dir / "secrets");
  ASSERT_TRUE(IsOk(secrets));
  NeverReady engine;
  build::Builder builder;
  ASSERT_TRUE(base::WriteFileAtomic(dir / "service-images.json",
                                    R"({"postgres":{"pin":"reg/postgres@sha256:1","ref":"quorvane.local/service/postgres@sha256:1"}})",
                                    0600));
  keys::Store* store = secrets->get();
  AppServices::Uses u = fixture::StandInServices(dir.path(), apps, store, engine, builder, 1s);
  AppServices* sp = nullptr;
  u.mask = [&sp](const std::string& app, std::string_view text) {
    return MaskValues(sp->ServiceSecrets(app))(text);
  };
  AppServices s(std::move(u));
  sp = &s;
  auto pw = s.ServicePassword(p.id, "postgres", true);
  ASSERT_TRUE(pw);
  EXPECT_EQ(pw->size(), 43u);
  EXPECT_EQ(*s.ServicePassword(p.id, "postgres", false), *pw);
  engine.password = *pw;

  base::Status st = s.EnsureServices(base::Context::Background(), p.id, 3);
  ASSERT_FALSE(st);
  const auto* e = base::As<errors::Error>(st.error());
  ASSERT_NE(e, nullptr) << st.error().Message();
  EXPECT_EQ(e->id, "QV-DATABASE-008");
  EXPECT_NE(e->sentence.find("(Postgres)"), std::string::npos) << e->sentence;
  ASSERT_EQ(e->evidence.log_lines.size(), 8u);  // the last 15 lines, blank ones dropped
  EXPECT_EQ(e->evidence.log_lines.back(), "FATAL: password authentication failed, tried [hidden: DATABASE_URL]");
  for (const std::string& l : e->evidence.log_lines) EXPECT_EQ(l.find(*pw), std::string::npos) << l;
  EXPECT_FALSE(s.ServiceTracked(p.id, "postgres"));
  // The leftover of the name is removed before the start, and the one that
  // never answered after it.
  ASSERT_EQ(engine.stopped.size(), 2u);
  EXPECT_EQ(engine.stopped[1], "quorvane-svc-abcdefgh-postgres");

  // What the app's copies see and the hosts file that names the database.
  auto env = s.ServiceEnv(p.id);
  ASSERT_TRUE(env);
  EXPECT_EQ(*env, std::vector<std::string>{"DATABASE_URL=postgresql://app:" + *pw + "@db:5432/app"});
  auto hosts = s.HostsFile(p.id, 7);
  ASSERT_TRUE(hosts);
  auto text = base::ReadFile(*hosts, 4096);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("10.92.7.250\tdb\n"), std::string::npos) << *text;

  // What a first start cut off halfway made goes with it, or every later
  // start finds a half-made database; a database that was there stays.
  const std::string folder = ServiceDataDir(dir.path(), p.id, "postgres");
  engine.data = folder;
  for (const bool had_data : {false, true}) {
    std::filesystem::remove_all(folder);
    if (had_data) {
      std::filesystem::create_directories(folder);
      std::ofstream(folder + "/postmaster.opts") << "postgres\n";
    }
    ASSERT_FALSE(s.EnsureServices(base::Context::Background(), p.id, 3));
    std::set<std::string> left;
    for (const auto& f : std::filesystem::directory_iterator(folder)) left.insert(f.path().filename().string());
    const std::set<std::string> want =
        had_data ? std::set<std::string>{"PG_VERSION", "base", "postmaster.opts"} : std::set<std::string>{};
    EXPECT_EQ(left, want) << (had_data ? "a folder with data" : "an empty folder");
  }
}

// A listener on ip:port standing for a service that answers; -1 when the
// address is taken on this computer.
int Listen(const char* ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct CloseFd {
  int fd;
  ~CloseFd() { ::close(fd); }
};

// An engine whose every start writes into the service's folder as a first
// start's initdb does; the first start never answers (it is cut off by
// the wait), the later ones answer at once.
class FirstStartFails final : public runtime::Engine, public fixture::NoImages {
 public:
  static constexpr const char* kSilent = "127.0.0.90";
  static constexpr const char* kAnswers = "127.0.0.89";
  std::string data;
  std::mutex mu;
  std::condition_variable cv;
  int starts = 0;
  runtime::ExitResult Run(const base::Context&, runtime::Spec, const runtime::Writer&) override { return {}; }
  base::Result<runtime::Instance> Start(const base::Context&, runtime::Spec spec) override {
    std::ofstream(spec.LogPath) << "starting\n";
    std::filesystem::create_directories(data + "/base");
    std::ofstream(data + "/PG_VERSION") << "15\n";
    runtime::Instance i;
    i.ID = spec.ID;
    std::lock_guard l(mu);
    i.IP = starts++ == 0 ? kSilent : kAnswers;
    cv.notify_all();
    return i;
  }
  base::Result<runtime::State> Status(const base::Context&, const std::string&) override {
    return runtime::State::kMissing;
  }
  base::Status Stop(const base::Context&, const std::string&) override { return base::Ok(); }
};

// Two starts of one service of an app asked for at once: the first, a
// first start, fails after the second was asked for. The second takes its
// turn once the first has ended and emptied what it made, and its
// database keeps its folder.
TEST(AppServices, AFailedFirstStartNeverEmptiesTheFolderOfAnOverlappingStart) {
  int fd = Listen(FirstStartFails::kAnswers, 6379);
  if (fd < 0) GTEST_SKIP() << FirstStartFails::kAnswers << ":6379 is taken on this computer";
  CloseFd close_listener{fd};
  testing::TempDir dir("qvsvcrace");
  AppRegistry apps(dir / "projects", base::Logger::Discard());
  Project p;
  p.id = "racerace";
  p.name = "race";
  p.kind = "node";
  ASSERT_TRUE(apps.Lock().Insert(p));
  auto secrets = keys::Open(dir / "secrets");
  ASSERT_TRUE(IsOk(secrets));
  FirstStartFails engine;
  engine.data = ServiceDataDir(dir.path(), p.id, "redis");
  build::Builder builder;
  ASSERT_TRUE(base::WriteFileAtomic(
      dir / "service-images.json", R"({"redis":{"pin":"reg/redis@sha256:2","ref":"quorvane.local/service/redis@sha256:2"}})",
      0600));
  AppServices::Uses u = fixture::StandInServices(dir.path(), apps, secrets->get(), engine, builder, 1500ms);
  u.pins = [] { return std::map<std::string, std::string>{{"redis", "reg/redis@sha256:2"}}; };
  AppServices s(std::move(u));
  const base::Context bg = base::Context::Background();

  base::Status first = base::Ok();
  std::thread t([&] { first = s.StartServiceConf(bg, p.id, 6, "redis", false, nullptr); });
  {
    std::unique_lock l(engine.mu);
    ASSERT_TRUE(engine.cv.wait_for(l, 10s, [&] { return engine.starts > 0; }));
  }
  base::Status second = s.StartServiceConf(bg, p.id, 6, "redis", false, nullptr);
  t.join();
  EXPECT_FALSE(first);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_TRUE(s.ServiceTracked(p.id, "redis"));
  std::set<std::string> left;
  for (const auto& f : std::filesystem::directory_iterator(engine.data)) left.insert(f.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"PG_VERSION", "base"})) << "the running database's folder";
}

// An engine that pulls: service images come from its registry client,
// named by their pin's digest, and no build is asked for.
class Pulling final : public runtime::Engine, public fixture::NoImages {
 public:
  base::Err refuse;  // what a pull answers; none: it succeeds
  std::vector<std::string> pulled, copied, removed;
  runtime::ExitResult Run(const base::Context&, runtime::Spec, const runtime::Writer&) override { return {}; }
  base::Result<runtime::Instance> Start(const base::Context&, runtime::Spec) override { return base::New("no starts"); }
  base::Result<runtime::State> Status(const base::Context&, const std::string&) override {
    return runtime::State::kMissing;
  }
  base::Status Stop(const base::Context&, const std::string&) override { return base::Ok(); }
  bool CanPull() const override { return true; }
  base::Status PullImage(const base::Context&, const std::string& ref) override {
    pulled.push_back(ref);
    if (refuse) return refuse;
    return base::Ok();
  }
  base::Result<runtime::CopiedImage> CopyImage(const base::Context&, const std::string& from_ns,
                                               const std::string& from, const std::string& to) override {
    copied.push_back(from_ns + " " + from + " -> " + to);
    return runtime::CopiedImage{};
  }
  base::Status RemoveImage(const base::Context&, const std::string&, const std::string& ref) override {
    removed.push_back(ref);
    return base::Ok();
  }
};

TEST(AppServices, AServiceImageIsPulledByItsPinNotBuilt) {
  const std::string digest = "sha256:" + std::string(64, 'a');
  const std::string pin = "reg/postgres@" + digest;
  const std::string want = "quorvane.local/service/postgres@" + digest;
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "the pull is refused" : "the pull succeeds");
    qv::testing::TempDir dir{"qv-svc-pull"};
    AppRegistry apps(dir / "projects", base::Logger::Discard());
    auto secrets = keys::Open(dir / "secrets");
    ASSERT_TRUE(IsOk(secrets));
    Pulling engine;
    if (refused) engine.refuse = base::New("registry: manifest unknown");
    build::Builder builder;  // no builder behind it: a build would fail
    AppServices::Uses u = fixture::StandInServices(dir.path(), apps, secrets->get(), engine, builder, 1s);
    u.pins = [pin] { return std::map<std::string, std::string>{{"postgres", pin}}; };
    AppServices s(std::move(u));
    auto got = s.ServiceImage(base::Context::Background(), "postgres", "postgres");
    EXPECT_EQ(engine.pulled, std::vector<std::string>{pin});
    if (refused) {
      ASSERT_FALSE(got);
      const auto* e = base::As<errors::Error>(got.error());
      ASSERT_NE(e, nullptr) << got.error().Message();
      EXPECT_EQ(e->id, "QV-DATABASE-009");
      EXPECT_TRUE(engine.copied.empty());
      EXPECT_FALSE(base::ReadFile(dir / "service-images.json", 1 << 16));
      continue;
    }
    ASSERT_TRUE(IsOk(got));
    EXPECT_EQ(*got, want);
    EXPECT_EQ(engine.copied, std::vector<std::string>{std::string(runtime::paths.Namespace) + " " + pin + " -> " + want});
    // Recorded: the next ask finds the image there and pulls nothing.
    auto again = s.ServiceImage(base::Context::Background(), "postgres", "postgres");
    ASSERT_TRUE(IsOk(again));
    EXPECT_EQ(*again, want);
    EXPECT_EQ(engine.pulled.size(), 1u);
  }
}

TEST(ServiceRecord, SwitchesAndSums) {
  DatabaseConf none;
  EXPECT_TRUE(ServiceList(nullptr).empty());
  DatabaseConf d = ServiceWith(nullptr, "postgres", true);
  d = ServiceWith(&d, "redis", true);
  EXPECT_EQ(ServiceList(&d), (std::vector<std::string>{"postgres", "redis"}));
  EXPECT_EQ(ServicesMB(&d), 640);
  d.backend = true;
  d.storage = true;
  EXPECT_EQ(ServiceList(&d), (std::vector<std::string>{"postgres", "redis", "rest", "auth", "storage", "imgproxy"}));
  DatabaseConf off = ServiceWith(&d, "postgres", false);
  EXPECT_TRUE(off.backend);
  EXPECT_EQ(ServiceList(&off), std::vector<std::string>{"redis"});
  DatabaseConf studio = ServiceWith(&none, "studio", true);
  studio = ServiceWith(&studio, "studio", true);
  EXPECT_EQ(studio.more, std::vector<std::string>{"studio"});
  EXPECT_TRUE(ServiceWith(&studio, "studio", false).more.empty());
  DatabaseConf shop;
  shop.user = "shop";
  EXPECT_EQ(ServiceURL(&shop, "postgres", "PW"), "postgresql://shop:PW@db:5432/app");
  EXPECT_EQ(ImageOf(&shop, "redis"), "redis");
  shop.postgis = true;
  EXPECT_EQ(ImageOf(&shop, "postgres"), "postgis");
}

// An engine whose services all answer on one loopback address where the
// test listens on Redis's port; a start can be made to fail.
class Answering final : public runtime::Engine, public fixture::NoImages {
 public:
  static constexpr const char* kIP = "127.0.0.87";
  std::vector<std::string> started;
  std::set<std::string> running;
  runtime::ExitResult Run(const base::Context&, runtime::Spec, const runtime::Writer&) override { return {}; }
  base::Result<runtime::Instance> Start(const base::Context&, runtime::Spec spec) override {
    started.push_back(spec.ID);
    running.insert(spec.ID);
    runtime::Instance i;
    i.ID = spec.ID;
    i.IP = kIP;
    return i;
  }
  base::Result<runtime::State> Status(const base::Context&, const std::string& id) override {
    return running.count(id) ? runtime::State::kRunning : runtime::State::kMissing;
  }
  base::Status Stop(const base::Context&, const std::string& id) override {
    running.erase(id);
    return base::Ok();
  }
};

// The memory a service reserves is admitted against the hosted budget
// with the reserves of what already runs: a switch that doesn't fit is
// refused with the catalogued error and changes nothing (no start, no
// password, the record as it was), and one that fits goes on.
TEST(ServiceSizes, ASwitchThatPassesTheBudgetIsRefusedAndChangesNothing) {
  int fd = Listen(Answering::kIP, 6379);
  if (fd < 0) GTEST_SKIP() << Answering::kIP << ":6379 is taken on this computer";
  CloseFd close_listener{fd};

  testing::TempDir dir("qvsizes");
  AppRegistry apps(dir / "projects", base::Logger::Discard());
  for (const char* id : {"shopshop", "blogblog"}) {
    Project p;
    p.id = id;
    p.name = std::string("app-") + id;
    p.kind = "node";
    ASSERT_TRUE(apps.Lock().Insert(p));
  }
  auto secrets = keys::Open(dir / "secrets");
  ASSERT_TRUE(secrets);
  Answering engine;
  build::Builder builder;
  ASSERT_TRUE(base::WriteFileAtomic(
      dir / "service-images.json",
      R"({"postgres":{"pin":"reg/postgres@sha256:1","ref":"quorvane.local/service/postgres@sha256:1"},)"
      R"("redis":{"pin":"reg/redis@sha256:2","ref":"quorvane.local/service/redis@sha256:2"}})",
      0600));
  keys::Store* store = secrets->get();
  std::unique_ptr<AppServices> services;
  AdmissionSeams seams;
  seams.test_engine = true;
  seams.live = [] { return std::map<std::string, LiveParts>{{"shopshop", {1, 0}}}; };
  CountServiceReserves(seams, [&services] { return services.get(); }, apps);
  // 1100 MB: the app's copy (512) and the Redis another app runs (128) leave 460.
  Admission admission(MemorySettings{1100, std::nullopt}, seams, base::Logger::Discard());
  AppServices::Uses u = fixture::StandInServices(dir.path(), apps, store, engine, builder, 2s);
  u.pins = [] {
    return std::map<std::string, std::string>{{"postgres", "reg/postgres@sha256:1"}, {"redis", "reg/redis@sha256:2"}};
  };
  u.net_index = [](const std::string&) -> base::Result<int> { return 4; };
  fixture::FakeCopies copies;
  copies.live = {"shopshop"};
  copies.admission = &admission;
  u.copies = &copies;
  services = std::make_unique<AppServices>(std::move(u));
  const base::Context bg = base::Context::Background();
  ASSERT_TRUE(services->StartServiceConf(bg, "blogblog", 5, "redis", false, nullptr));
  ASSERT_EQ(services->ServicesMBOf("blogblog"), 128);

  // Postgres (512 MB) does not fit beside the app's copy and the other's Redis.
  engine.started.clear();
  base::Status st = services->SetDatabase(bg, "shopshop", "postgres", true);
  ASSERT_FALSE(st);
  const auto* e = base::As<errors::Error>(st.error());
  ASSERT_NE(e, nullptr) << st.error().Message();
  EXPECT_EQ(e->id, "QV-RESOURCES-002");
  ASSERT_EQ(e->evidence.log_lines.size(), 1u);
  EXPECT_EQ(e->evidence.log_lines[0],
            "reserves 128 MB in use + 1 x 512 MB + services and 0 workers 512 MB > budget 1100 MB");
  EXPECT_TRUE(engine.started.empty());
  EXPECT_FALSE(apps.Get("shopshop")->database.has_value());
  EXPECT_EQ(*services->ServicePassword("shopshop", "postgres", false), "");
  EXPECT_EQ(copies.Restarts().size(), 0u);

  // Redis (128 MB) fits: started, stored, the app restarted.
  ASSERT_TRUE(services->SetDatabase(bg, "shopshop", "redis", true));
  EXPECT_EQ(engine.started, std::vector<std::string>{"quorvane-svc-shopshop-redis"});
  EXPECT_TRUE(apps.Get("shopshop")->database->redis);
  EXPECT_EQ(copies.Restarts().size(), 1u);

  // With it, Postgres is even further out, and Redis stays as it is.
  st = services->SetDatabase(bg, "shopshop", "postgres", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(base::As<errors::Error>(st.error())->id, "QV-RESOURCES-002");
  EXPECT_FALSE(apps.Get("shopshop")->database->postgres);
  EXPECT_TRUE(apps.Get("shopshop")->database->redis);
  EXPECT_EQ(engine.started.size(), 1u);
}

}  // namespace
}  // namespace qv::daemon
