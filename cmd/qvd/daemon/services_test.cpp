#include "cmd/qvd/daemon/services.h"
#include "cmd/qvd/daemon/services_fixture_test.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/files.h"
#include "cmd/qvd/daemon/mask.h"
#include "cmd/qvd/daemon/record.h"
#include "cmd/qvd/daemon/registry.h"
#include "core/errors/errors.h"
#include "qvd/build/source.h"
#include "qvd/keys/keys.h"
#include "qvd/runtime/image_store.h"
#include "testing/temp_dir.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;

// An engine whose service "starts" on a loopback address where nothing
// answers as the app's database, after writing its log.
class NeverReady final : public runtime::Engine, public runtime::ImageStore {
 public:
  std::string password;  // written into the log, as a server might
  std::vector<std::string> stopped;
  runtime::ExitResult Run(const base::Context&, runtime::Spec, const runtime::Writer&) override { return {}; }
  base::Result<runtime::Instance> Start(const base::Context&, runtime::Spec spec) override {
    // The stream is closed when Start returns, so the whole log is on disk before the caller gets
    // the instance.
    std::ofstream log(spec.LogPath);
    for (int i = 0; i < 20; ++i) log << "line " << i << "\n\n";
    log << "FATAL: password authentication failed, tried " << password << "\n";
    runtime::Instance i;
    i.ID = spec.ID;
    i.IP = "127.0.0.1";
    return i;
  }
  base::Result<runtime::State> Status(const base::Context&, const std::string&) override {
    return runtime::State::kMissing;
  }
  base::Status Stop(const base::Context&, const std::string& id) override {
    // Kept in call order, so a test can tell the stop before a start from the one after it.
    stopped.push_back(id);
    return base::Ok();
  }
  base::Result<runtime::CopiedImage> CopyImage(const base::Context&, const std::string&, const std::string&,
                                               const std::string&) override {
    // Copying fails, so a start gets through only when the service's image is already recorded, as
    // the test does in service-images.json.
    return base::New("no copies here");
  }
  base::Result<runtime::ImageFacts> ImageInfo(const base::Context&, const std::string&) override {
    return runtime::ImageFacts{};
  }
  base::Result<std::vector<std::string>> ListImages(const base::Context&, const std::string&,
                                                    const std::string&) override {
    return std::vector<std::string>{};
  }
  base::Status RemoveImage(const base::Context&, const std::string&, const std::string&) override { return base::Ok(); }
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
  ASSERT_TRUE(secrets) << secrets.error().Message();
  NeverReady engine;
  build::Builder builder;
  ASSERT_TRUE(base::WriteFileAtomic(dir / "service-images.json",
                                    R"({"postgres":{"pin":"reg/postgres@sha256:1","ref":"quorvane.local/service/postgres@sha256:1"}})",
                                    0600));
  keys::Store* store = secrets->get();
  AppServices::Uses u = fixture::StandInServices(dir.path(), apps, store, engine, builder, 1s);
  AppServices* sp = nullptr;
  // The mask needs the AppServices that is built from these same uses, so it holds a reference to
  // sp, which is null until the object exists. Nothing may call the mask before sp is set.
  u.mask = [&sp](const std::string& app, std::string_view text) {
    return MaskValues(sp->ServiceSecrets(app))(text);
  };
  AppServices s(std::move(u));
  sp = &s;
  auto pw = s.ServicePassword(p.id, "postgres", true);
  ASSERT_TRUE(pw);
  EXPECT_EQ(pw->size(), 43u);
  // Asking with false gives back the password that the call with true made, so it is kept and not
  // drawn anew.
  EXPECT_EQ(*s.ServicePassword(p.id, "postgres", false), *pw);
  // Must be set before EnsureServices, as the engine writes it to the log during Start.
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
  // The variables don't depend on a running database: they are given although the start has just
  // failed.
  EXPECT_EQ(*env, std::vector<std::string>{"DATABASE_URL=postgresql://app:" + *pw + "@db:5432/app"});
  auto hosts = s.HostsFile(p.id, 7);
  ASSERT_TRUE(hosts);
  auto text = base::ReadFile(*hosts, 4096);
  ASSERT_TRUE(text);
  // The index 7 becomes the third number of the address: 10.92.7.250.
  EXPECT_NE(text->find("10.92.7.250\tdb\n"), std::string::npos) << *text;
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
  // With Postgres off the list also loses rest, auth, storage and imgproxy, while the backend
  // switch itself stays on in the record.
  DatabaseConf off = ServiceWith(&d, "postgres", false);
  EXPECT_TRUE(off.backend);
  EXPECT_EQ(ServiceList(&off), std::vector<std::string>{"redis"});
  DatabaseConf studio = ServiceWith(&none, "studio", true);
  // Switching on what is already on adds no second entry to more.
  studio = ServiceWith(&studio, "studio", true);
  EXPECT_EQ(studio.more, std::vector<std::string>{"studio"});
  EXPECT_TRUE(ServiceWith(&studio, "studio", false).more.empty());
  DatabaseConf shop;
  shop.user = "shop";
  // The record's user replaces the default "app" of the login only; the database name in the path
  // stays "app".
  EXPECT_EQ(ServiceURL(&shop, "postgres", "PW"), "postgresql://shop:PW@db:5432/app");
  EXPECT_EQ(ImageOf(&shop, "redis"), "redis");
  shop.postgis = true;
  EXPECT_EQ(ImageOf(&shop, "postgres"), "postgis");
}

}  // namespace
}  // namespace qv::daemon
