// An app's host service as a user sets it: the client against the daemon
// program, both as they are installed, the client run as a local user the
// test makes.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/process.h"
#include "cmd/e2e/daemon_run_test.h"
#include "testing/local_user.h"
#include "testing/temp_dir.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

using e2e::Ran;

// Runs the installed client as an unprivileged local user against a daemon that keeps all its
// state under one temporary directory. SetUp writes the configuration and two app records before
// the daemon starts; the test then checks each command twice, by what the client prints and by
// what the record on disk holds.
class HostServiceRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!user_.Valid()) GTEST_SKIP() << "needs root and useradd to make a local user";
    ::chmod(dir_.path().c_str(), 0755);
    // The client runs under another uid, so it must be able to pass through the temporary
    // directory to reach the socket in run/.
    sock_ = dir_ / "run/daemon.sock";
    std::filesystem::create_directories(dir_ / "run");
    // The sandbox is off: no firewall of this machine is ever touched.
    nlohmann::json cfg = {{"data_root", dir_ / "data"},       {"run_dir", dir_ / "run"},
                          {"group_gid", user_.gid()},         {"keep_awake", false},
                          {"site_file", dir_ / "site-state"}, {"sandbox", {{"disabled", true}}}};
    dir_.Write("config.json", cfg.dump());
    // The user's app and one of root's.
    App("aaaaaaaaaaaa", "shop", user_.uid());
    App("bbbbbbbbbbbb", "books", 0);
    StartDaemon();
  }
  void TearDown() override { StopDaemon(); }

  // Writes the record straight into the data root, bypassing the daemon, so it has to run before
  // StartDaemon. An owner of 0 makes the app root's.
  void App(const std::string& id, const std::string& name, int64_t owner) {
    nlohmann::json rec = {{"id", id},
                          {"name", name},
                          {"slug", name},
                          {"source", {{"kind", "folder"}, {"path", "/srv/" + name}, {"owner", owner}, {"owner_recorded", true}}},
                          {"kind", "static"},
                          {"visibility", "public"}};
    dir_.Write("data/projects/" + id + "/project.json", rec.dump());
  }

  void StartDaemon() {
    e2e::StartDaemonOn(dir_.path(), sock_, daemon_);
  }
  void StopDaemon() {
    // TearDown runs even when SetUp skipped, and then no daemon was ever started.
    if (!daemon_) return;
    (void)daemon_->Signal(SIGTERM);
    auto r = daemon_->Wait();
    if (HasFailure() && r) std::cerr << "daemon said:\n" << r->out << r->err;
    // Leaves the pointer null, so a later StopDaemon does nothing and StartDaemon can fill it
    // again.
    daemon_.reset();
  }

  Ran Client(std::vector<std::string> args) {
    base::Command c;
    c.argv = {QV_CLIENT_BIN};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "QV_SOCKET=" + sock_};
    c.dir = "/";
    c.uid = user_.uid();
    c.gid = user_.gid();
    c.timeout = 60s;
    return e2e::RunCaptured(std::move(c));
  }

  // Reads the record from disk without asking the daemon. A missing or malformed file parses to a
  // non-object and gives "<unreadable>", so it can't pass for an app with no host service, which
  // gives "".
  std::string Stored(const std::string& id) {
    auto rec = nlohmann::json::parse(dir_.Read("data/projects/" + id + "/project.json"), nullptr, false);
    return rec.is_object() ? rec.value("host_service", "") : "<unreadable>";
  }

  testing::TempDir dir_{"qve2e-hs"};
  testing::LocalUser user_;
  std::string sock_;
  std::unique_ptr<base::Process> daemon_;
};

TEST_F(HostServiceRoad, SetRefusedKeptAcrossARestartAndTurnedOff) {
  // The spaces around the address are deliberate: the reply and the record must both hold it
  // trimmed.
  Ran set = Client({"host-service", "shop", " 192.168.1.10:5432 "});
  EXPECT_EQ(set.status, 0) << set.out << set.err;
  EXPECT_EQ(set.out, "shop can reach 192.168.1.10:5432 now, and nothing else on this computer or your network.\n");
  EXPECT_EQ(Stored("aaaaaaaaaaaa"), "192.168.1.10:5432");

  // A loopback address is refused with status 1, and the address set before it must survive the
  // refusal.
  Ran loop = Client({"host-service", "shop", "127.0.0.1:5432"});
  EXPECT_EQ(loop.status, 1) << loop.out << loop.err;
  EXPECT_NE(loop.err.find("A host service is an address and a port, like 192.168.1.10:5432"), std::string::npos)
      << loop.err;
  EXPECT_EQ(Stored("aaaaaaaaaaaa"), "192.168.1.10:5432");

  // Another user's app is not there for this user at all.
  Ran theirs = Client({"host-service", "books", "192.168.1.10:5432"});
  EXPECT_EQ(theirs.status, 1) << theirs.out << theirs.err;
  EXPECT_NE(theirs.err.find("There's no app \"books\" here"), std::string::npos) << theirs.err;
  EXPECT_EQ(Stored("bbbbbbbbbbbb"), "");

  // StopDaemon waits for the process to exit, so the new daemon starts with only what is on disk.
  StopDaemon();
  StartDaemon();
  EXPECT_EQ(Stored("aaaaaaaaaaaa"), "192.168.1.10:5432");
  Ran off = Client({"host-service", "shop", "off"});
  EXPECT_EQ(off.status, 0) << off.out << off.err;
  EXPECT_EQ(off.out, "shop reaches no service on this computer or your network.\n");
  // Empty whether the field was removed or set to an empty string.
  EXPECT_EQ(Stored("aaaaaaaaaaaa"), "");
}

}  // namespace
}  // namespace qv
