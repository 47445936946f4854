// A real MCP client (the official TypeScript one, tests/mcp-client) drives
// the agent server against a running daemon: `quorvane mcp` on standard
// input and output as a local user, and /mcp at the online address with a
// master token and with a Server token. The client script holds the
// checks; this test gives it a daemon, a site its agent publishes and a
// live Node app with a Postgres of its own, and passes on what it printed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "cmd/qvd/daemon/testing/copy_engine_test.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/testing/local_postgres_test.h"
#include "cmd/qvd/daemon/testing/mcp_client_test.h"
#include "cmd/qvd/daemon/online_wiring.h"
#include "cmd/qvd/daemon/publish/publish_jobs.h"
#include "cmd/qvd/daemon/sandbox.h"
#include "qvd/build/image_pins.h"
#include "qvd/build/dockerfile.h"
#include "testing/loop_disk.h"
#include "testing/postgres.h"
#include "testing/status.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;

class MCPClient : public fixture::DaemonFixture {
 protected:
  std::string Token(const std::string& body) {
    auto a = fixture::Call(cfg.run_dir + "/daemon.sock", "POST", "/v1/tokens", body, u.uid(), u.gid());
    EXPECT_EQ(a.status, 201) << a.body.dump();
    return a.body.value("token", "");
  }
  // The daemon ends before the disk its data is on.
  ~MCPClient() override {
    if (d) (void)d->Close();
    d.reset();
  }
  void Drive(const nlohmann::json& settings) { fixture::DriveMCPClient(settings, dir / "home"); }
  // The daemon's data on a small disk of the test's own, so that the room a
  // backup needs and the free disk the tools tell are that disk's, whatever
  // the machine's own disk holds. False where no loop disk can be made.
  bool OwnDisk() {
    disk = std::make_unique<testing::LoopDisk>(dir.path(), 256);
    if (disk->Mount().empty()) return false;
    cfg.data_root = disk->Mount() + "/data";
    return true;
  }
  // The owner accepted the risk notice once, as at the computer, so that
  // published apps get their releases.
  void AcceptNotice() {
    HostState h;
    h.risk_notice = RiskNotice{api::kNoticeVersion, std::chrono::system_clock::now(), "test"};
    ASSERT_TRUE(base::MkdirAll(cfg.data_root, 0755));
    ASSERT_TRUE(base::WriteFileAtomic(cfg.data_root + "/host.json", EncodeHost(h), 0600));
  }

  fixture::LocalUser u;
  std::unique_ptr<testing::LoopDisk> disk;
};

TEST_F(MCPClient, OverStandardInputAndOverHTTP) {
  if (fixture::MCPClientDir().empty()) GTEST_SKIP() << "node or the MCP client's packages are missing (scripts/setup)";
  if (!u.Valid()) GTEST_SKIP() << "needs root and useradd to make a local user";
  if (!fixture::HaveCurl()) GTEST_SKIP() << "curl is not installed";
  if (!OwnDisk()) GTEST_SKIP() << "needs a loop device for the daemon's own disk";
  cfg.group_gid = u.gid();
  cfg.api_user_uid = u.uid();
  cfg.sandbox.disabled = true;
  self = QVD_BINARY;
  // The daemon's own front doors, none of them set up; the LAN door sees
  // only the loopback and changes no network.
  parts.doors.reset();
  // The disk reads 91% full, whatever the machine's own says: one alert
  // that the alert watch finds at once.
  more_hooks = [](Hooks& h) {
    h.lan_addrs = []() -> base::Result<lan::HostAddrs> { return lan::HostAddrs{{"127.0.0.1"}, {"127.0.0.1"}}; };
    h.lan_net = [](const base::Context&, const std::map<int, net::AddrPort>&) { return base::Ok(); };
    h.disk_used = []() -> base::Result<uint64_t> { return uint64_t{91}; };
    h.alert_tick = 100ms;
  };
  AcceptNotice();
  Start();
  ASSERT_TRUE(base::MkdirAll(dir / "home", 0755));
  // A folder the local user owns, to publish and delete.
  const std::string site = dir / "site";
  ASSERT_TRUE(base::MkdirAll(site, 0755));
  ASSERT_TRUE(base::WriteFileAtomic(site + "/index.html", "<title>hi</title><p>hi</p>", 0644));
  ASSERT_EQ(::chown(site.c_str(), u.uid(), u.gid()), 0);
  ASSERT_EQ(::chown((site + "/index.html").c_str(), u.uid(), u.gid()), 0);

  const std::string sock = cfg.run_dir + "/daemon.sock";
  const std::vector<std::string> env = {"QV_SOCKET=" + sock, "PATH=/usr/bin:/bin", "HOME=" + (dir / "home")};
  nlohmann::json env_obj = nlohmann::json::object();
  for (const auto& e : env) env_obj[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
  // The local user runs the agent's server, and answers its asks the way
  // they would in their own terminal.
  const nlohmann::json as_user = {"--reuid", std::to_string(u.uid()), "--regid", std::to_string(u.gid()),
                                  "--clear-groups", QV_CLIENT_BIN};
  nlohmann::json serve = as_user;
  serve.push_back("mcp");
  // What the machine-wide tools find here: no room for sandboxed apps
  // while the sandbox is off, the full disk's alert, and no front door set
  // up.
  const nlohmann::json machine = {
      {"app", "sdk-site"},
      {"data_root", cfg.data_root},
      {"apps_fit", 0},
      {"alerts", {{{"kind", "disk"}, {"title", "Disk is 91% full"}}}},
      {"doors",
       {{{"provider", "tailscale"}, {"state", "signed-out"}}, {{"provider", "cloudflare"}, {"state", "signed-out"}}}}};
  // The local caller publishes the site, then walks its backups, an undo
  // and a restore.
  nlohmann::json local = {{"caller", "local"},
                           {"stdio", {{"command", "/usr/bin/setpriv"}, {"args", serve}, {"env", env_obj}}},
                           {"folder", site},
                           {"approve", {{"command", "/usr/bin/setpriv"}, {"args", as_user}, {"env", env_obj}}},
                           {"walk", "site"}};
  local.update(machine);
  Drive(local);

  const std::string master = Token(R"({"name":"boss","kind":"master"})");
  const std::string deploy = Token(R"({"name":"ci","scope":"deploy","expires":"1d"})");
  ASSERT_FALSE(master.empty());
  const int port = OnlineOf(*d)->Port();
  ASSERT_GT(port, 0);
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  // The front would give the address; here the loopback port stands for it.
  OnlineOf(*d)->SetAddress("https://127.0.0.1:" + std::to_string(port));
  for (const auto& [caller, token] : {std::pair{"master", master}, std::pair{"deploy", deploy}}) {
    nlohmann::json remote = {{"caller", caller}, {"http", {{"url", origin + "/mcp"}, {"token", token}}}};
    remote.update(machine);
    Drive(remote);
  }
}

// Builds and app copies as the recording engine makes them; the app's
// Postgres is Debian's, started when the daemon starts the service's
// container, with the password the daemon gave that container. Like the
// container's, a cluster lives as long as its data folder: a start on an
// empty folder (a restore's fresh one) begins a new, empty cluster.
class CopiesAndPostgres final : public runtime::Engine, public runtime::Execer, public fixture::NoImages {
 public:
  CopiesAndPostgres(const testing::LocalUser& u, std::string root) : u_(u), root_(std::move(root)) {}
  runtime::ExitResult Run(const base::Context& ctx, runtime::Spec s, const runtime::Writer& out) override {
    return copies.Run(ctx, std::move(s), out);
  }
  base::Result<runtime::Instance> Start(const base::Context& ctx, runtime::Spec s) override {
    if (!s.ID.starts_with("quorvane-svc-")) return copies.Start(ctx, std::move(s));
    if (!s.ID.ends_with("-postgres")) return base::New("engine: only Postgres stands in here, not " + s.ID);
    std::string data, password;
    for (const runtime::Mount& m : s.Mounts)
      if (m.Dest == "/var/lib/postgresql/data") data = m.Source;
    for (const std::string& e : s.Env)
      if (e.starts_with("POSTGRES_PASSWORD=")) password = e.substr(e.find('=') + 1);
    if (data.empty()) return base::New("engine: the service has no data folder");
    std::lock_guard l(mu_);
    const std::string marker = data + "/PG_VERSION";
    if (!db_ || ::access(marker.c_str(), F_OK) != 0) {
      pg_.reset();
      db_.reset();
      const std::string root = root_ + "/" + std::to_string(++clusters_);
      auto db = std::make_unique<testing::TestPostgres>(u_, root);
      if (std::string why = db->Start(password); !why.empty()) return base::New("engine: " + why);
      if (std::string why = db->Create("app"); !why.empty()) return base::New("engine: " + why);
      if (base::Status st = base::WriteFileAtomic(marker, "15\n", 0600); !st) return st.error();
      db_ = std::move(db);
      pg_ = std::make_shared<fixture::LocalPostgres>(u_, db_->Sock());
    }
    return pg_->Start(ctx, std::move(s));
  }
  base::Result<runtime::State> Status(const base::Context&, const std::string&) override {
    return runtime::State::kRunning;
  }
  base::Status Stop(const base::Context& ctx, const std::string& id) override {
    // The database keeps running with its data folder.
    if (id.starts_with("quorvane-svc-")) return base::Ok();
    return copies.Stop(ctx, id);
  }
  runtime::ExitResult Exec(const base::Context& ctx, const std::string& id, const runtime::Exec& e) override {
    std::shared_ptr<fixture::LocalPostgres> pg;
    {
      std::lock_guard l(mu_);
      pg = pg_;
    }
    if (pg == nullptr) return {-1, base::New("engine: no database runs")};
    return pg->Exec(ctx, id, e);
  }
  // What the app itself writes, as the database's owner; empty once done,
  // else what failed.
  std::string Write(const std::string& sql) {
    std::lock_guard l(mu_);
    if (!db_) return "no database runs";
    auto r = db_->Sql(sql, "app");
    return r ? "" : r.error().Message();
  }

  fixture::CopyEngine copies;

 private:
  const testing::LocalUser& u_;
  const std::string root_;
  std::mutex mu_;  // guards the three below
  int clusters_ = 0;
  std::unique_ptr<testing::TestPostgres> db_;
  std::shared_ptr<fixture::LocalPostgres> pg_;
};

// A Node app live on the daemon's sandbox over the engine above, owned by
// the local user whose agent then turns its database on, reads it, backs
// it up and restores it.
class MCPClientData : public MCPClient {
 protected:
  MCPClientData() {
    cfg.sandbox.require_selftest = false;
    SandboxSeams seams;
    seams.connect = [this](const base::Context&) -> base::Result<std::shared_ptr<runtime::Engine>> { return engine; };
    seams.check_timeout = 5s;
    seams.ready = 5s;
    seams.drain_grace = 1ms;
    seams.service_ready = 30s;
    service = std::make_shared<SandboxService>(seams);
    parts.sandbox = service;
  }
  // The daemon ends before the engine, whose Postgres runs as the user.
  ~MCPClientData() override {
    if (d) (void)d->Close();
    d.reset();
  }

  std::shared_ptr<CopiesAndPostgres> engine;
  std::shared_ptr<SandboxService> service;
  fixture::CopyAddresses addresses;
};

TEST_F(MCPClientData, TheDatabaseToolsOnALiveNodeApp) {
  if (fixture::MCPClientDir().empty()) GTEST_SKIP() << "node or the MCP client's packages are missing (scripts/setup)";
  if (!u.Valid()) GTEST_SKIP() << "needs root and useradd to make a local user";
  if (!fixture::HaveCurl()) GTEST_SKIP() << "curl is not installed";
  if (!testing::TestPostgres::Available() || ::access("/usr/bin/psql", X_OK) != 0)
    GTEST_SKIP() << "postgresql-15 is not installed: it stands in for the app's database";
  if (!OwnDisk()) GTEST_SKIP() << "needs a loop device for the daemon's own disk";
  engine = std::make_shared<CopiesAndPostgres>(u, dir / "pg");
  cfg.group_gid = u.gid();
  cfg.api_user_uid = u.uid();
  self = QVD_BINARY;
  // The pins of the Node build and of the Postgres service; the service's
  // image is already here, as a stand-in engine keeps every image.
  const std::string digest = "@sha256:" + std::string(64, 'c');
  dir.Write("pins.json", nlohmann::json{{"node:22", "127.0.0.1:5043/library/node:22" + digest},
                                        {"postgres", "127.0.0.1:5043/library/postgres:16" + digest}}
                             .dump());
  cfg.sandbox.image_pins = dir / "pins.json";
  auto pins = build::ImagePins(cfg.sandbox.image_pins);
  ASSERT_TRUE(IsOk(pins));
  const auto service_pins = build::ServicePins(*pins);
  ASSERT_TRUE(service_pins.contains("postgres"));
  // The user's Node app, its record naming them.
  const std::string src = dir / "shop";
  dir.Write("shop/package.json", R"({"name":"shop","scripts":{"start":"node server.js"}})");
  dir.Write("shop/server.js", "// answers on 8080\n");
  for (auto& e : std::filesystem::recursive_directory_iterator(src))
    ASSERT_EQ(::lchown(e.path().c_str(), u.uid(), u.gid()), 0);
  ASSERT_EQ(::lchown(src.c_str(), u.uid(), u.gid()), 0);
  Project p = App("shopshopshop", "shop", u.uid());
  p.source.path = src;
  p.kind = "";
  WriteRecord(p);

  AcceptNotice();
  Start();
  ASSERT_TRUE(d);
  for (int i = 0; i < 500 && !service->up(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(service->up());
  // Written once the engine answered, whose first sweep keeps no image of
  // a service no app has yet.
  const nlohmann::json image = {{"pin", service_pins.at("postgres")}, {"ref", "quorvane.local/service/postgres"}};
  ASSERT_TRUE(base::WriteFileAtomic(cfg.data_root + "/service-images.json", nlohmann::json{{"postgres", image}}.dump(),
                                    0600));
  const std::string sock = cfg.run_dir + "/daemon.sock";
  addresses.Next(engine->copies);
  auto published = d->publishing().Publish(fixture::As(0), p.id);
  ASSERT_TRUE(IsOk(published));
  auto job = fixture::WaitJob(sock, (*published)["job_id"].get<std::string>());
  ASSERT_EQ(job.body.value("state", ""), "done") << job.body.dump();

  ASSERT_TRUE(base::MkdirAll(dir / "home", 0755));
  const nlohmann::json env = {{"QV_SOCKET", sock}, {"PATH", "/usr/bin:/bin"}, {"HOME", dir / "home"}};
  const nlohmann::json serve = {"--reuid",        std::to_string(u.uid()), "--regid", std::to_string(u.gid()),
                                "--clear-groups", QV_CLIENT_BIN,           "mcp"};
  // The agent turns the database on and reads it; the app writes a row,
  // the agent backs it up; the app changes the row, the agent restores the
  // backup and reads the row as it was.
  auto walk = [&](const char* name) {
    Drive({{"caller", "local"},
           {"stdio", {{"command", "/usr/bin/setpriv"}, {"args", serve}, {"env", env}}},
           {"app", "shop"},
           {"walk", name}});
  };
  walk("data");
  ASSERT_EQ(engine->Write("CREATE TABLE notes (body text); INSERT INTO notes VALUES ('kept')"), "");
  walk("backup");
  ASSERT_EQ(engine->Write("UPDATE notes SET body = 'changed'"), "");
  walk("restore");
}

}  // namespace
}  // namespace qv::daemon
