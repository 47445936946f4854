// The daemon with its sandbox on a fake engine: an app that ran before the
// restart starts again by itself once the engine answers, and deleting it
// while it runs stops its copy first; a stop that fails leaves it listed,
// offline, with its record on disk.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/http/server.h"
#include "cmd/qvd/daemon/run/app_start.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/run/reboot.h"
#include "cmd/qvd/daemon/sandbox.h"
#include "cmd/qvd/daemon/testing/recording_engine.h"
#include "core/errors/errors.h"
#include "qvd/releases/store.h"
#include "qvd/runtime/apps.h"
#include "testing/status.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;

constexpr const char* kApp = "aaaaaaaaaaaa";

// The constructor wires the sandbox service, SetUp writes the record and release an earlier run
// would have left on disk, and a test then calls Start() to get d. That order matters: the daemon
// has to find the app already recorded with a current release, or it owes it no start.
class RebootDaemon : public fixture::DaemonFixture {
 protected:
  RebootDaemon() {
    cfg.sandbox.require_selftest = false;
    SandboxSeams seams;
    // Hands out the same engine at each connect, so a stop_err set by a test and the events it
    // reads belong to the engine the service really uses.
    seams.connect = [this](const base::Context&) -> base::Result<std::shared_ptr<runtime::Engine>> { return engine; };
    seams.check_timeout = 5s;
    service = std::make_shared<SandboxService>(seams);
    parts.sandbox = service;
  }
  void SetUp() override {
    http::ServerOptions o;
    o.handler = [](const http::Request&) { return http::Response{}; };
    auto srv = http::Server::Start(std::move(o));
    ASSERT_TRUE(srv);
    server = std::move(*srv);
    // Port 0 lets the system pick a free port. It becomes the image's port below, so a listener
    // that answers stands where the app is expected.
    auto port = server->ListenTcp("127.0.0.1", 0);
    ASSERT_TRUE(port);

    Project p = App(kApp, "shop");
    p.kind = "image";
    WriteRecord(p);
    releases::Store store(cfg.data_root + "/projects");
    dir.Write("src/Dockerfile", "FROM scratch\n");
    auto rel = store.Stage(kApp, dir / "src", dir / "src", "image");
    ASSERT_TRUE(IsOk(rel));
    releases::Image img;
    // A sha256 digest has 64 hex digits, so 64 times 'a' has the right shape without a built
    // image.
    img.ref = "quorvane.local/app/" + std::string(kApp) + "@sha256:" + std::string(64, 'a');
    img.port = *port;
    ASSERT_TRUE(store.SetImage(kApp, rel->id, img));
    ASSERT_TRUE(store.SetWorkers(kApp, rel->id, {{"queue", std::vector<std::string>{"queue"}, false}}));
    // Comes last: the image and the worker belong to the release before it becomes the current
    // one.
    ASSERT_TRUE(store.Switch(kApp, rel->id));
    release = rel->id;
  }
  // The daemon goes before the server, so nothing of it runs on while the app's port closes.
  // Either may be null when SetUp or Start failed early.
  void TearDown() override {
    if (d) (void)d->Close();
    d.reset();
    if (server) (void)server->Close(base::Context::Background());
  }
  // Looks up to 1000 times with 10 ms between looks, about 10 s in all, then once more. The start
  // runs beside the test, so its result can't be read right after Start().
  template <class F>
  bool Eventually(F f) {
    for (int i = 0; i < 1000; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return f();
  }
  // Counts the app's copies alone; its worker is listed by Workers(), which is why the test waits
  // for 1 although both run.
  size_t Live() { return service->Starts()->runtime()->Copies(kApp).size(); }
  // The app's running workers as name@release.
  std::vector<std::string> Workers() {
    std::vector<std::string> out;
    for (const runtime::Instance& w : service->Starts()->runtime()->Workers(kApp)) out.push_back(w.Worker + "@" + w.Release);
    return out;
  }

  std::string release;
  std::shared_ptr<fixture::RecordingEngine> engine = std::make_shared<fixture::RecordingEngine>();
  std::shared_ptr<SandboxService> service;
  std::unique_ptr<http::Server> server;
};

TEST_F(RebootDaemon, AnAppStartsAgainByItselfAndADeletionThatCantStopItLeavesItListedOffline) {
  Start();
  ASSERT_TRUE(d);
  ASSERT_TRUE(Eventually([&] { return Live() == 1; })) << ::testing::PrintToString(log.Messages());
  EXPECT_TRUE(d->views().ServesLive(*d->apps().Get(kApp))) << "its live copy serves";
  // Waited for apart from the live copy: the copy can be live a moment before its owed start is
  // forgotten.
  EXPECT_TRUE(Eventually([&] { return service->boot()->Pending().empty(); }));
  EXPECT_FALSE(service->Starts()->Upstreams(kApp).empty()) << "the restarted copy is in the routes";
  const std::string copy = service->Starts()->runtime()->Copies(kApp).at(0).ID;
  // The start brought the release's worker with it.
  EXPECT_EQ(Workers(), std::vector<std::string>{"queue@" + release});
  const std::string worker = runtime::WorkerID(kApp, release, "queue");

  // A live restart stops the worker with the old copy and starts it again
  // with the new one.
  ASSERT_TRUE(service->Starts()->RestartLive(base::Context::Background(), kApp, "its new keys"));
  EXPECT_EQ(Workers(), std::vector<std::string>{"queue@" + release});
  std::vector<std::string> ev = engine->Events();
  // One start after the boot and one from the live restart. The worker's id is made of app,
  // release and name, so it is the same both times, while the copy gets a new id.
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "start " + worker), 2) << ::testing::PrintToString(ev);
  const std::string live_copy = service->Starts()->runtime()->Copies(kApp).at(0).ID;
  EXPECT_NE(live_copy, copy);

  // From here the engine refuses stops, so the deletion has to fail as a whole and keep the
  // record, which is what lets the user delete the app again.
  engine->stop_err = base::New("engine: stop refused");
  auto refused = d->lifecycle().DeleteProject(fixture::As(0), kApp);
  ASSERT_FALSE(refused);
  const auto* e = base::As<errors::Error>(refused.error());
  ASSERT_NE(e, nullptr) << refused.error().Message();
  EXPECT_EQ(e->id, "QV-MACHINE-004");
  auto rec = d->apps().Get(kApp);
  ASSERT_TRUE(rec) << "the app stays listed";
  EXPECT_TRUE(rec->offline);
  EXPECT_TRUE(::access(RecordPath(kApp).c_str(), F_OK) == 0) << "its record stays on disk";

  // Deleting again repeats the road, and the copy stops first.
  engine->stop_err = {};
  auto deleted = d->lifecycle().DeleteProject(fixture::As(0), kApp);
  ASSERT_TRUE(IsOk(deleted));
  EXPECT_FALSE(d->apps().Get(kApp));
  ev = engine->Events();
  // The refused stop counts as an event too, so the copy has at least two: one from each deletion.
  // The worker was also stopped by the live restart, hence a lower bound and not an exact count.
  EXPECT_GE(std::count(ev.begin(), ev.end(), "stop " + live_copy), 2) << ::testing::PrintToString(ev);
  EXPECT_GE(std::count(ev.begin(), ev.end(), "stop " + worker), 2) << ::testing::PrintToString(ev);
  EXPECT_EQ(Live(), 0u);
  EXPECT_TRUE(Workers().empty());
  // After a deletion that worked the app's whole folder is gone, its releases included, not just
  // its record.
  EXPECT_TRUE(::access((cfg.data_root + "/projects/" + kApp).c_str(), F_OK) != 0);
}

}  // namespace
}  // namespace qv::daemon
