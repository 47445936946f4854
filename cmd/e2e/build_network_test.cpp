// Image builds' RUN steps on the build network, with the real programs: the
// daemon in a network namespace of the test's own, joined to the host by a
// veth pair of the test's own. On the host's end, at an address outside
// every private range (one of 203.0.113.0/24: the app's Dockerfile names
// 203.0.113.7 until the test puts its own in), the test keeps what the
// internet is to a build: a web proxy through which npm fetches a real
// package from its registry, and a package index pip installs from. One
// Dockerfile app's build installs from both and tries what a build must
// never reach: the daemon's own address, its build bridge's gateway and a
// private address, each with a listener there, so that what is not reached
// was refused by the egress table and not an empty port.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "cmd/e2e/sandbox_road_test.h"
#include "testing/host_link.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::Must;

class BuildNetworkWalk : public e2e::SandboxRoad {
 protected:
  BuildNetworkWalk() : SandboxRoad("qve2e-buildnet") {}

  void SetUp() override {
    if (::access("/usr/bin/buildah", X_OK) != 0) GTEST_SKIP() << "no buildah (scripts/setup installs it)";
    if (std::string why = e2e::ImagesNotMade({"python"}); !why.empty()) GTEST_SKIP() << why;
    SandboxRoad::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string peer;
    testing::WithHostLink("10.199.", [&](const testing::HostLink& l) {
      host_end_ = "qvtbn" + l.tag + "h";
      peer = "qvtbn" + l.tag + "n";
      outside_addr_ = l.outside;
      near_ = l.net + "1";
      daemon_addr_ = l.net + "2";
      Must({"ip", "link", "add", host_end_, "type", "veth", "peer", "name", peer});
      made_link_ = true;
      Must({"ip", "addr", "add", near_ + "/30", "dev", host_end_});
      Must({"ip", "addr", "add", outside_addr_ + "/32", "dev", host_end_});
      return !HasFailure();
    });
    ASSERT_FALSE(HasFailure());
    Must({"ip", "link", "set", host_end_, "up"});
    Must({"ip", "link", "set", peer, "netns", netns_});
    Must({"nsenter", "--net=" + netns_, "ip", "addr", "add", daemon_addr_ + "/30", "dev", peer});
    Must({"nsenter", "--net=" + netns_, "ip", "link", "set", peer, "up"});
    Must({"nsenter", "--net=" + netns_, "ip", "route", "add", "default", "via", near_});
    ASSERT_FALSE(HasFailure());
    // Beyond the computer: the index and the proxy, and a listener on the
    // private address next to them. On the daemon's side: a listener on
    // every address it has, its build bridge's gateway among them.
    outside_ = Serve({}, {outside_addr_ + ":8100", outside_addr_ + ":3128", near_ + ":8100"});
    inside_ = Serve({"/usr/bin/nsenter", "--net=" + netns_}, {"0.0.0.0:8101"});
    ASSERT_TRUE(outside_ && inside_);
  }

  void TearDown() override {
    for (auto* p : {&outside_, &inside_})
      if (*p) {
        (void)(*p)->Signal(SIGTERM);
        (void)(*p)->Wait();
      }
    // The pair goes with the daemon's namespace; where that stays, with
    // this.
    if (made_link_ && ::access(("/sys/class/net/" + host_end_).c_str(), F_OK) == 0)
      (void)Must({"ip", "link", "del", host_end_});
    SandboxRoad::TearDown();
  }

  // outside.py on the addresses given, under the prefix's namespace.
  std::unique_ptr<base::Process> Serve(std::vector<std::string> argv, const std::vector<std::string>& addrs) {
    argv.insert(argv.end(), {"/usr/bin/python3", "-u", QV_E2E_TESTDATA "/build-net/outside.py"});
    argv.insert(argv.end(), addrs.begin(), addrs.end());
    base::Command c;
    c.argv = std::move(argv);
    c.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    c.out = base::Output::Pipe();
    c.err = base::Output::Inherit();
    auto p = c.Start(base::Context::Background());
    if (!p) {
      ADD_FAILURE() << p.error().Message();
      return nullptr;
    }
    // It says so once every address listens.
    std::string line;
    char ch;
    while (line.find('\n') == std::string::npos && ::read((*p)->Stdout().Get(), &ch, 1) == 1) line += ch;
    EXPECT_EQ(line, "listening\n") << "outside.py on " << ::testing::PrintToString(addrs);
    return std::move(*p);
  }

  std::string host_end_, outside_addr_, near_, daemon_addr_;
  bool made_link_ = false;
  std::unique_ptr<base::Process> outside_, inside_;
};

TEST_F(BuildNetworkWalk, RunStepsReachTheInternetAndNothingOfTheComputer) {
  const std::string app = dir_ / "build-net";
  fs::copy(QV_E2E_TESTDATA "/build-net/app", app, fs::copy_options::recursive);
  // This machine reaches the public registry through a proxy that signs
  // with a CA of its own; npm is told of it (an empty file where there is
  // none).
  const std::string ca = "/usr/local/share/ca-certificates/sandboxing-egress-ca.crt";
  std::ofstream(app + "/egress-ca.pem") << (::access(ca.c_str(), R_OK) == 0 ? e2e::Slurp(ca) : "");
  const nlohmann::json targets = {
      {{"name", "index"}, {"host", outside_addr_}, {"port", 8100}},
      {{"name", "this computer"}, {"host", daemon_addr_}, {"port", 8101}},
      {{"name", "the build bridge's gateway"}, {"host", "10.93.0.1"}, {"port", 8101}},
      {{"name", "a private address"}, {"host", near_}, {"port", 8100}},
  };
  std::ofstream(app + "/targets.json") << targets.dump();
  // Two runs of the suite at once each have an outside address of their own.
  std::string dockerfile = e2e::Slurp(app + "/Dockerfile");
  // The search goes on after each replacement: an address such as
  // 203.0.113.79 holds the text it replaces.
  constexpr std::string_view kFixtureAddr = "203.0.113.7";
  for (size_t at = 0; (at = dockerfile.find(kFixtureAddr, at)) != std::string::npos; at += outside_addr_.size())
    dockerfile.replace(at, kFixtureAddr.size(), outside_addr_);
  std::ofstream(app + "/Dockerfile") << dockerfile;
  ASSERT_NO_FATAL_FAILURE(GiveToUser(app));

  const std::string want =
      "is-number says true\n"
      "GREETING = \"hello from the test's index\"\n"
      "index: reached\n"
      "this computer: not reached\n"
      "the build bridge's gateway: not reached\n"
      "a private address: not reached\n";
  base::RunResult r = Publish(app);
  const std::string said = r.out + r.err;
  const std::string url = e2e::LocalAddress(r.err, "at ");
  ASSERT_FALSE(url.empty()) << said;
  WaitJobsEnded(1200s);
  auto [status, body] = WaitServed(url, want);
  EXPECT_EQ(status, 200) << said;
  EXPECT_EQ(body, want) << said;

  // The build's network went with it: no namespace, no address held.
  EXPECT_TRUE(fs::is_empty(host_ + "/run/quorvane/netns/build")) << "a build's namespace stayed";
  const std::string held = host_ + "/var/lib/quorvane/cni/networks/quorvane-buildkit";
  if (fs::exists(held)) {
    for (const auto& e : fs::directory_iterator(held))
      EXPECT_FALSE(e.path().filename().string().starts_with("10.93.")) << "an address stayed held: " << e.path();
  }
}

}  // namespace
}  // namespace qv
