// Publishing from a git link with the real programs. The daemon runs in a
// network namespace of the test's own, where the git server's name
// resolves (through that namespace's hosts file) to an address the
// production address check takes for public, and where the trust store
// holds only the git server's certificate: the daemon's git fetch runs
// exactly as it would against a host on the internet. A local user runs
// `quorvane` against the daemon's socket.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/process.h"
#include "base/random.h"
#include "cmd/e2e/daemon_run_test.h"
#include "core/api/records.h"
#include "testing/git_server.h"
#include "testing/local_user.h"
#include "testing/temp_dir.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kIP = "203.0.113.7";  // public by the address rule, local in the namespace
constexpr const char* kToken = "glpat-e2eSeCrEt0123456789";

using e2e::Ran;

bool Run(std::vector<std::string> argv) {
  base::Command c;
  c.argv = std::move(argv);
  c.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  c.out = base::Output::Capture(1 << 16);
  c.err = base::Output::Capture(1 << 16);
  auto r = c.Run(base::Context::Background());
  return r && r->exit.Success();
}

std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A network namespace with the public-looking address on its loopback, and
// the files `ip netns exec` puts over /etc/hosts and /etc/ssl inside it.
class Namespace {
 public:
  Namespace() : name_("qvgit" + base::RandomHex(4)), etc_("/etc/netns/" + name_) {
    ok_ = Run({"ip", "netns", "add", name_}) && Run({"ip", "-n", name_, "link", "set", "lo", "up"}) &&
          Run({"ip", "-n", name_, "addr", "add", std::string(kIP) + "/32", "dev", "lo"});
    if (!ok_) return;
    fs::create_directories(etc_ / "ssl/certs");
    std::ofstream(etc_ / "hosts") << "127.0.0.1 localhost\n"
                                  << kIP << " " << testing::GitServer::kHost << "\n"
                                  << "10.0.0.5 git.internal.example\n";
  }
  // The only trust root inside.
  void Trust(const std::string& ca_pem) { std::ofstream(etc_ / "ssl/certs/ca-certificates.crt") << ca_pem; }
  ~Namespace() {
    (void)Run({"ip", "netns", "del", name_});
    std::error_code ec;
    fs::remove_all(etc_, ec);
  }
  bool ok() const { return ok_; }
  std::vector<std::string> Wrap() const { return {"/usr/sbin/ip", "netns", "exec", name_}; }

 private:
  std::string name_;
  fs::path etc_;
  bool ok_ = false;
};

class GitRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!user_.Valid() || ::access("/usr/sbin/ip", X_OK) != 0) GTEST_SKIP() << "needs root, useradd and ip";
    ns_ = std::make_unique<Namespace>();
    ASSERT_TRUE(ns_->ok()) << "can't make a network namespace";
    srv_ = std::make_unique<testing::GitServer>("x-access-token", kToken, ns_->Wrap(), kIP);
    ASSERT_TRUE(srv_->Running());
    ns_->Trust(Slurp(srv_->ca_file()));

    ::chmod(dir_.path().c_str(), 0755);
    sock_ = dir_ / "run/daemon.sock";
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "run");
    nlohmann::json cfg = {{"data_root", dir_ / "data"},       {"run_dir", dir_ / "run"},
                          {"group_gid", user_.gid()},         {"keep_awake", false},
                          {"site_file", dir_ / "site-state"}, {"sandbox", {{"disabled", true}}}};
    dir_.Write("config.json", cfg.dump());
    // The risk notice is accepted already, so publishes go all the way.
    nlohmann::json host = {
        {"risk_notice", {{"version", api::kNoticeVersion}, {"accepted_at", "2026-01-01T00:00:00Z"}, {"via", "test"}}}};
    dir_.Write("data/host.json", host.dump());
    e2e::StartDaemonOn(dir_.path(), sock_, daemon_, ns_->Wrap());
  }
  void TearDown() override {
    if (daemon_) {
      (void)daemon_->Signal(SIGTERM);
      auto r = daemon_->Wait();
      if (r) said_ = r->out + r->err;
      if (HasFailure()) std::cerr << "daemon said:\n" << said_;
    }
    srv_.reset();
    ns_.reset();
  }
  base::Command Client(std::vector<std::string> args) {
    base::Command c;
    c.argv = {QV_CLIENT_BIN};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "QV_SOCKET=" + sock_};
    c.dir = "/";
    c.uid = user_.uid();
    c.gid = user_.gid();
    c.timeout = 180s;  // a bound for a hung client
    return c;
  }
  Ran Piped(std::vector<std::string> args, const std::string& input = "") {
    return e2e::RunCaptured(Client(std::move(args)), input);
  }
  // The release the app's "current" link names, as its record says it.
  nlohmann::json LiveRelease(const std::string& id) {
    return nlohmann::json::parse(Slurp(fs::path(dir_ / "data/projects") / id / "current/release.json"), nullptr, false);
  }
  // The id of the app called name, from the records in the data folder.
  std::string AppID(const std::string& name) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ / "data/projects", ec)) {
      auto rec = nlohmann::json::parse(Slurp(e.path() / "project.json"), nullptr, false);
      if (!rec.is_discarded() && rec.value("name", "") == name) return e.path().filename();
    }
    return "";
  }
  // No build's work folder is left in the data folder.
  void NothingLeft() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ / "data/builds", ec))
      ADD_FAILURE() << "left behind: " << e.path();
  }

  testing::TempDir dir_{"qv-e2e-git"};
  testing::LocalUser user_;
  std::unique_ptr<Namespace> ns_;
  std::unique_ptr<testing::GitServer> srv_;
  std::string sock_;
  std::unique_ptr<base::Process> daemon_;
  std::string said_;
};

TEST_F(GitRoad, LinksArePublishedAPrivateOneWithItsTokenAndRefusalsLeaveNothing) {
  const std::string c1 = srv_->Commit("site.git", {{"index.html", "<h1>from git</h1>"}}, "main", "The page");
  ASSERT_EQ(c1.size(), 40u);
  Ran pub = Piped({"publish", srv_->Url("site.git")});
  EXPECT_EQ(pub.status, 0) << pub.All();
  EXPECT_NE(pub.out.find("Published site (release "), std::string::npos) << pub.All();
  const std::string id = AppID("site");
  ASSERT_FALSE(id.empty());
  nlohmann::json rel = LiveRelease(id);
  ASSERT_FALSE(rel.is_discarded());
  EXPECT_EQ(rel.value("commit", ""), c1);
  EXPECT_EQ(rel.value("message", ""), "The page");
  EXPECT_EQ(Slurp(fs::path(dir_ / "data/projects") / id / "current/output/index.html"), "<h1>from git</h1>");
  NothingLeft();

  // A private repository: refused without the app's token, with the way to
  // give it one; fetched with it.
  srv_->Commit("private/shop.git", {{"index.html", "<h1>private</h1>"}});
  const std::string host = std::string(testing::GitServer::kHost) + ":" + std::to_string(srv_->port());
  Ran refused = Piped({"publish", srv_->Url("private/shop.git")});
  EXPECT_EQ(refused.status, 1) << refused.All();
  EXPECT_NE(refused.err.find("couldn't read this repository: it doesn't exist, or it's private."), std::string::npos)
      << refused.All();
  EXPECT_NE(refused.err.find("quorvane git-token add " + host + " --app shop"), std::string::npos) << refused.All();
  NothingLeft();
  Ran added = Piped({"git-token", "add", host, "--app", "shop"}, std::string(kToken) + "\n");
  ASSERT_EQ(added.status, 0) << added.All();
  Ran again = Piped({"publish", srv_->Url("private/shop.git"), "--app", "shop"});
  EXPECT_EQ(again.status, 0) << again.All();
  const std::string shop = AppID("shop");
  ASSERT_FALSE(shop.empty());
  EXPECT_EQ(Slurp(fs::path(dir_ / "data/projects") / shop / "current/output/index.html"), "<h1>private</h1>");

  // Refusals by class, each before anything is kept.
  struct Case {
    std::string url, says;
  };
  srv_->Commit("redirect/moved.git", {{"index.html", "x"}});
  const std::vector<Case> cases = {
      {srv_->Url("redirect/moved.git"), "This link redirects somewhere else. Use the repository's current link."},
      {"https://git.internal.example/team/app.git",
       "This link points to an address on a private network. Quorvane fetches only from public addresses."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Ran r = Piped({"publish", c.url});
    EXPECT_EQ(r.status, 1) << r.All();
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.All();
    NothingLeft();
  }

  // The token is in no output of the client or the daemon and in no file
  // but the encrypted store.
  for (const Ran* r : {&pub, &refused, &added, &again}) EXPECT_EQ(r->All().find(kToken), std::string::npos);
  (void)daemon_->Signal(SIGTERM);
  auto ended = daemon_->Wait();
  daemon_.reset();
  ASSERT_TRUE(ended);
  said_ = ended->out + ended->err;
  EXPECT_EQ(said_.find(kToken), std::string::npos);
  EXPECT_NE(said_.find("git token is for https://" + host + "/private/shop from now on"), std::string::npos)
      << said_;
  for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(Slurp(e.path()).find(kToken), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace qv
