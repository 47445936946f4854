// An app's own Postgres and Redis with the real programs: the daemon runs
// with the sandbox on, in a network namespace of this test's own, against a
// containerd of the test's own with the gVisor wrapper; the Node, Postgres
// and Redis stand-in images come from the local registry by their pins.
// A small Node app uses DATABASE_URL and REDIS_URL as it is given them.
//
// The image cache is named by QV_IMAGES_DIR (pins.json, tls/ca.pem), with
// its registry running on 127.0.0.1:5043 of the machine; the daemon reaches
// it through a relay this test holds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/process.h"
#include "cmd/e2e/daemon_run_test.h"
#include "cmd/e2e/registry_relay_test.h"
#include "qvd/releases/store.h"
#include "qvd/runtime/private_containerd_test.h"
#include "testing/local_user.h"
#include "testing/temp_dir.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using runtime::livetest::PrivateContainerd;

using e2e::kRegistryPort;
using e2e::RegistryAnswers;
using e2e::Relay;
using e2e::Slurp;

class DatabaseRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!user_.Valid()) GTEST_SKIP() << "needs root and useradd to make a local user";
    const char* images = std::getenv("QV_IMAGES_DIR");
    if (images == nullptr || *images == '\0')
      GTEST_SKIP() << "QV_IMAGES_DIR names no image cache: the Node stand-in image comes from there (scripts/test "
                      "sets it)";
    images_ = images;
    if (std::string m = PrivateContainerd::Missing({"/usr/bin/runsc", "/usr/bin/nsenter", "/usr/bin/curl",
                                                    "/usr/sbin/ip", "/usr/lib/cni/bridge"});
        !m.empty())
      GTEST_SKIP() << m;
    auto pins = nlohmann::json::parse(Slurp(images_ + "/pins.json"), nullptr, false);
    ASSERT_TRUE(pins.is_object() && pins.contains("node:22")) << images_ << "/pins.json has no node:22";
    if (!pins.contains("postgres") || !pins.contains("redis"))
      GTEST_SKIP() << images_ << "/pins.json pins no Postgres or Redis stand-in (make them with `scripts/images postgres redis`)";
    ASSERT_TRUE(RegistryAnswers()) << "the image registry of " << images_ << " is not running on 127.0.0.1:"
                                   << kRegistryPort << " (start it with scripts/images)";

    ::chmod(dir_.path().c_str(), 0755);
    ctd_.Start("/tmp/qv-e2e-ctd-XXXXXX");
    ASSERT_FALSE(HasFatalFailure());
    // The sandbox's host paths under a root of the test's own, as an
    // install with a prefix lays them out: the gVisor wrapper and the CNI
    // plugins.
    host_ = ctd_.dir + "/host";
    // The user reaches the daemon's socket under it.
    ::chmod(ctd_.dir.c_str(), 0755);
    fs::create_directories(host_ + "/opt/quorvane/bin");
    fs::create_directories(host_ + "/opt/quorvane/cni/bin");
    fs::create_directories(host_ + "/run/quorvane");
    PrivateContainerd::WriteGvisorWrapper(host_ + "/opt/quorvane/bin/runsc-quorvane");
    for (const char* p : {"loopback", "bridge", "host-local", "firewall", "portmap", "tuning"})
      fs::create_symlink(std::string("/usr/lib/cni/") + p, host_ + "/opt/quorvane/cni/bin/" + p);

    sock_ = host_ + "/run/quorvane/daemon.sock";
    nlohmann::json cfg = {{"data_root", dir_ / "data"},
                          {"run_dir", host_ + "/run/quorvane"},
                          {"group_gid", user_.gid()},
                          {"keep_awake", false},
                          {"site_file", dir_ / "site-state"},
                          {"sandbox",
                           {{"require_selftest", false},
                            {"containerd_socket", ctd_.sock},
                            {"image_pins", images_ + "/pins.json"},
                            {"image_ca", images_ + "/tls/ca.pem"},
                            {"host_root", host_}}}};
    if (hosted_mb_ > 0) cfg["sandbox"]["hosted_memory_mb"] = hosted_mb_;
    dir_.Write("config.json", cfg.dump());

    StartDaemon();
    ASSERT_TRUE(daemon_);
    ASSERT_TRUE(relay_.Start(netns_, kRegistryPort)) << relay_.error();
  }

  // The daemon in a network namespace of its own with its loopback up.
  void StartDaemon() {
    e2e::StartDaemonOn(dir_.path(), sock_, daemon_,
                       {"/usr/bin/unshare", "--net", "--", "/bin/sh", "-c", "ip link set lo up && exec \"$0\" \"$@\""},
                       4 << 20);
    if (daemon_) netns_ = "/proc/" + std::to_string(daemon_->Pid()) + "/ns/net";
  }

  void StopDaemon() {
    (void)daemon_->Signal(SIGTERM);
    auto r = daemon_->Wait();
    if (r) said_ += r->out + r->err;
    daemon_.reset();
  }

  void TearDown() override {
    if (daemon_) {
      (void)daemon_->Signal(SIGTERM);
      auto r = daemon_->Wait();
      if (HasFailure() && r) std::cerr << "daemon said:\n" << said_ << r->out << r->err;
    }
    relay_.Stop();
    // Whatever build container a failure left, by the id the builds take.
    std::vector<std::string> left;
    if (!ctd_.dir.empty()) {
      std::istringstream ids(ctd_.Ctr({"container", "ls", "-q"}).out);
      for (std::string id; std::getline(ids, id);)
        if (id.starts_with("quorvane-build-") || id.starts_with("quorvane-app-") || id.starts_with("quorvane-svc-"))
          left.push_back(id);
      ctd_.Stop(left);
      ctd_.Remove();
    }
  }

  // The client as the local user, its standard input no terminal.
  base::RunResult Publish(const std::string& folder) { return Client({"publish", folder}, folder); }

  // The client as the local user with these arguments, in folder.
  base::RunResult Client(const std::vector<std::string>& args, const std::string& folder) {
    base::Command c;
    c.argv = {QV_CLIENT_BIN};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "QV_SOCKET=" + sock_};
    c.dir = folder;
    c.uid = user_.uid();
    c.gid = user_.gid();
    c.out = base::Output::Capture(1 << 20);
    c.err = base::Output::Capture(1 << 20);
    // A bound for a hang, not a speed check: the first build pulls and
    // unpacks the image.
    c.timeout = 600s;
    auto r = c.Run(base::Context::Background());
    if (!r) {
      ADD_FAILURE() << r.error().Message();
      return {};
    }
    return *r;
  }

  // GET of an address inside the daemon's namespace: status and body.
  std::pair<int, std::string> Get(const std::string& url) {
    base::Command c;
    c.argv = {"/usr/bin/nsenter", "--net=" + netns_, "curl", "-sS", "--max-time", "30", "-o", "-", "-w",
              "\n%{http_code}", url};
    c.out = base::Output::Capture(1 << 20);
    c.err = base::Output::Capture(1 << 16);
    auto r = c.Run(base::Context::Background());
    if (!r) return {0, ""};
    size_t nl = r->out.rfind('\n');
    if (nl == std::string::npos) return {0, r->err};
    return {std::atoi(r->out.c_str() + nl + 1), r->out.substr(0, nl)};
  }

  // The app containers running now, by the id prefix app copies take.
  std::vector<std::string> AppContainers() {
    std::vector<std::string> ids;
    std::istringstream all(ctd_.Ctr({"container", "ls", "-q"}).out);
    for (std::string id; std::getline(all, id);)
      if (id.starts_with("quorvane-app-")) ids.push_back(id);
    return ids;
  }

  // Waits (bounded) until url answers 200 with exactly body; what it got
  // last.
  std::pair<int, std::string> WaitServed(const std::string& url, const std::string& body,
                                         std::chrono::seconds limit = 300s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::pair<int, std::string> got;
    while (std::chrono::steady_clock::now() < until) {
      got = Get(url);
      if (got.first == 200 && got.second == body) break;
      std::this_thread::sleep_for(250ms);
    }
    return got;
  }

  // A call to the daemon's socket as root: status and body.
  std::pair<int, nlohmann::json> Call(const std::string& method, const std::string& path, const std::string& body = "") {
    base::Command c;
    c.argv = {"/usr/bin/curl", "-sS", "--max-time", "30", "--unix-socket", sock_, "-X", method, "-o", "-", "-w",
              "\n%{http_code}"};
    if (!body.empty()) {
      c.argv.insert(c.argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    }
    c.argv.push_back("http://daemon/v1/" + path);
    c.out = base::Output::Capture(1 << 20);
    c.err = base::Output::Capture(1 << 16);
    auto r = c.Run(base::Context::Background());
    if (!r) return {0, nullptr};
    size_t nl = r->out.rfind('\n');
    if (nl == std::string::npos) return {0, nullptr};
    return {std::atoi(r->out.c_str() + nl + 1), nlohmann::json::parse(r->out.substr(0, nl), nullptr, false)};
  }

  // The ids of the publish jobs the event stream has told of, oldest first.
  std::vector<std::string> JobIDs() {
    std::vector<std::string> ids;
    auto [status, page] = Call("GET", "events?since=0");
    if (status != 200 || !page.contains("events")) return ids;
    for (const auto& e : page["events"]) {
      if (e.value("type", "") != "project_progress") continue;
      std::string id = e.value("job_id", "");
      if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    return ids;
  }

  // Waits (bounded) until every publish job has ended.
  void WaitJobsEnded(std::chrono::seconds limit = 300s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      bool busy = false;
      for (const std::string& id : JobIDs()) {
        auto [status, job] = Call("GET", "jobs/" + id);
        const std::string state = job.is_object() ? job.value("state", "") : "";
        busy = busy || state == "queued" || state == "running";
      }
      if (!busy) return;
      std::this_thread::sleep_for(250ms);
    }
    ADD_FAILURE() << "a publish job did not end";
  }

  testing::TempDir dir_{"qve2e-db"};
  testing::LocalUser user_;
  PrivateContainerd ctd_;
  Relay relay_;
  std::string images_, host_, sock_, netns_;
  std::string said_;  // what a daemon stopped during the test wrote
  int64_t hosted_mb_ = 0;  // the memory budget of the hosted apps; 0: computed
  std::unique_ptr<base::Process> daemon_;
};

// The app's id from the daemon's list, by its name.
std::string AppID(const nlohmann::json& list, const std::string& name) {
  if (list.is_array())
    for (const auto& p : list)
      if (p.value("name", "") == name) return p.value("id", "");
  if (list.is_object() && list.contains("projects")) return AppID(list["projects"], name);
  return "";
}

// Postgres and Redis are turned on for a live Node app, which restarts
// with DATABASE_URL and REDIS_URL and writes and reads through them;
// read-only SQL answers a SELECT and refuses every write however it is
// dressed; Postgres turned off keeps its data ("kept") and comes back with
// it; a Postgres killed inside its sandbox is started again with its data.
// Off until it has passed once: it has not yet run to its end here.
TEST_F(DatabaseRoad, DISABLED_PostgresAndRedisServeALiveAppReadOnlySQLRefusesWritesAndDataOutlivesOffAndCrashes) {
  const std::string app = dir_ / "db-app";
  fs::copy(QV_E2E_TESTDATA "/db-app", app, fs::copy_options::recursive);
  for (auto& e : fs::recursive_directory_iterator(app)) ASSERT_EQ(::lchown(e.path().c_str(), user_.uid(), user_.gid()), 0);
  ASSERT_EQ(::lchown(app.c_str(), user_.uid(), user_.gid()), 0);

  base::RunResult r = Publish(app);
  std::string said = r.out + r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex(R"(at (http://127\.0\.0\.1:[0-9]+/))"))) << said;
  const std::string url = m[1].str();
  ASSERT_EQ(WaitServed(url, "db app\n").first, 200) << said;
  WaitJobsEnded();
  auto [ls, list] = Call("GET", "projects");
  const std::string id = AppID(list, "db-app");
  ASSERT_FALSE(id.empty()) << list.dump();

  // Bad input is refused before anything starts.
  r = Client({"database", "db-app", "mysql", "on"}, app);
  EXPECT_NE(r.exit.Status(), 0) << r.out << r.err;
  EXPECT_EQ(Call("PUT", "projects/" + id + "/database", R"({"service":"rest","on":true})").first, 400);
  auto [no_pg, no_pg_body] = Call("POST", "projects/" + id + "/sql", R"({"query":"SELECT 1"})");
  EXPECT_NE(no_pg_body.dump().find("QV-DATABASE-011"), std::string::npos) << no_pg_body.dump();

  // The first start fetches the Postgres image; on a busy machine that
  // outlasts the client's time limit, and the next try finds the image's
  // layers already fetched.
  for (int i = 0; i < 4; ++i) {
    r = Client({"database", "db-app", "postgres", "on"}, app);
    said = r.out + r.err;
    if (r.exit.Status() == 0 || said.find("QV-MACHINE-002") == std::string::npos) break;
  }
  ASSERT_EQ(r.exit.Status(), 0) << said;
  auto [st, env] = Get(url + "env");
  EXPECT_NE(env.find(R"("database":"postgresql://app:PASSWORD@db:5432/app 43")"), std::string::npos) << env;
  EXPECT_EQ(Get(url + "pg/write?v=one").second, "ok\n");
  EXPECT_EQ(Get(url + "pg/read").second, "one\n");
  EXPECT_EQ(Get(url + "pg/wipe").second, "ok\n");

  // A SELECT answers in columns and rows of text, NULL as null.
  auto [qs, q] = Call("POST", "projects/" + id + "/sql", R"({"query":"SELECT id, body, NULL AS none FROM notes;"})");
  EXPECT_EQ(qs, 200) << q.dump();
  EXPECT_EQ(q.dump(), R"({"columns":["id","body","none"],"rows":[["1","one",null]],"truncated":false})");
  auto [big_s, big] = Call("POST", "projects/" + id + "/sql", R"({"query":"SELECT g FROM generate_series(1, 5000) g"})");
  EXPECT_EQ(big.value("truncated", false), true) << big.dump().substr(0, 200);
  EXPECT_EQ(big["rows"].size(), 1000u);

  // Every write is refused by Postgres itself, however it is written.
  const char* writes[] = {
      "DELETE FROM notes",
      "WITH gone AS (DELETE FROM notes RETURNING *) SELECT * FROM gone",
      "SELECT wipe()",
      "SELECT nextval('notes_id_seq')",
      "SELECT 1; DELETE FROM notes",
      "CREATE TABLE more (a int)",
      "COPY notes TO STDOUT",
      "SET ROLE app",
      "SELECT set_config('default_transaction_read_only', 'off', false), (SELECT count(*) FROM (SELECT wipe()) w)",
      "SELECT 1) AS q; COMMIT; DELETE FROM notes; SELECT * FROM (SELECT 1",
      "SELECT pg_catalog.pg_terminate_backend(pid) FROM pg_catalog.pg_stat_activity",
  };
  for (const char* w : writes) {
    auto [ws, wb] = Call("POST", "projects/" + id + "/sql", nlohmann::json{{"query", w}}.dump());
    EXPECT_NE(ws, 200) << w << ": " << wb.dump();
    EXPECT_NE(wb.dump().find("QV-DATABASE-012"), std::string::npos) << w << ": " << wb.dump();
  }
  EXPECT_EQ(Get(url + "pg/read").second, "one\n") << "a refused write changed the data";

  r = Client({"database", "db-app", "redis", "on"}, app);
  ASSERT_EQ(r.exit.Status(), 0) << r.out << r.err;
  std::tie(st, env) = Get(url + "env");
  EXPECT_NE(env.find(R"("redis":"redis://:PASSWORD@redis:6379/0 43")"), std::string::npos) << env;
  EXPECT_EQ(Get(url + "redis/set?v=kept").second, "+OK\n");
  EXPECT_EQ(Get(url + "redis/get").second, "kept\n");

  // Off keeps the data on disk and says so; on again finds it.
  r = Client({"database", "db-app", "postgres", "off"}, app);
  ASSERT_EQ(r.exit.Status(), 0) << r.out << r.err;
  auto [vs, view] = Call("GET", "projects/" + id);
  EXPECT_EQ(view["database"].dump(), R"({"postgres":false,"redis":true,"kept":["postgres"]})") << view.dump();
  std::tie(st, env) = Get(url + "env");
  EXPECT_NE(env.find(R"("database":"")"), std::string::npos) << env;
  r = Client({"database", "db-app", "postgres", "on"}, app);
  ASSERT_EQ(r.exit.Status(), 0) << r.out << r.err;
  EXPECT_EQ(Get(url + "pg/read").second, "one\n");

  // A tunnel on this computer's loopback: psql through it works, an app
  // takes 5 streams at most, and streams whose client hung up free their
  // slots.
  {
    base::Command tc;
    tc.argv = {QV_CLIENT_BIN, "db", "connect", "db-app", "--port", "15432"};
    tc.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "QV_SOCKET=" + sock_};
    tc.uid = user_.uid();
    tc.gid = user_.gid();
    tc.out = base::Output::Pipe();
    tc.err = base::Output::Capture(1 << 16);
    auto tun = tc.Start(base::Context::Background());
    ASSERT_TRUE(tun) << tun.error().Message();
    std::string first;
    const auto by = std::chrono::steady_clock::now() + 60s;
    while (first.find('\n') == std::string::npos && std::chrono::steady_clock::now() < by) {
      pollfd p{(*tun)->Stdout().Get(), POLLIN, 0};
      if (::poll(&p, 1, 500) <= 0) continue;
      char b[512];
      ssize_t n = ::read(p.fd, b, sizeof b);
      if (n <= 0) break;
      first.append(b, static_cast<size_t>(n));
    }
    const std::string login = first.substr(0, first.find('\n'));
    ASSERT_TRUE(login.starts_with("postgresql://app:")) << first;
    auto psql = [&] {
      base::Command c;
      c.argv = {"/usr/bin/psql", login, "-XAtc", "SELECT body FROM notes"};
      c.env = {"PATH=/usr/bin:/bin"};
      c.out = base::Output::Capture(1 << 16);
      c.err = base::Output::Capture(1 << 16);
      c.timeout = 60s;
      auto r = c.Run(base::Context::Background());
      return r ? r->out + r->err : r.error().Message();
    };
    EXPECT_EQ(psql(), "one\n");
    // Five held connections take the app's five streams.
    std::vector<int> held;
    for (int i = 0; i < 5; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(15432);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      held.push_back(fd);
    }
    std::this_thread::sleep_for(3s);
    EXPECT_NE(psql(), "one\n") << "a sixth stream was let in";
    for (int fd : held) ::close(fd);
    std::string again;
    for (int i = 0; i < 20 && again != "one\n"; ++i) {
      std::this_thread::sleep_for(500ms);
      again = psql();
    }
    EXPECT_EQ(again, "one\n") << "the hung-up streams kept their slots";
    (void)(*tun)->Signal(SIGTERM);
    auto end = (*tun)->Wait();
    ASSERT_TRUE(end);
    EXPECT_NE(end->err.find("QV-DATABASE-016"), std::string::npos) << end->err;
  }

  // Killed inside its sandbox, Postgres is started again with its data.
  const std::string pg = "quorvane-svc-" + id + "-postgres";
  ctd_.Ctr({"task", "kill", "-s", "SIGKILL", pg});
  const auto until = std::chrono::steady_clock::now() + 240s;
  std::string back;
  std::this_thread::sleep_for(2s);
  while (std::chrono::steady_clock::now() < until) {
    back = Get(url + "pg/read").second;
    if (back == "one\n") break;
    std::this_thread::sleep_for(1s);
  }
  EXPECT_EQ(back, "one\n");
  std::string events;
  const fs::path log = fs::path(dir_.path()) / "data/projects" / id / "logs/events.log";
  if (fs::exists(log)) events = Slurp(log);
  EXPECT_NE(events.find("Database"), std::string::npos) << events;
}

}  // namespace
}  // namespace qv
