// The fleet update with real releases: two paired daemons, each on a root
// of its own that the first release's install.sh installed, updated by one
// request of the owner to the second release, made by scripts/release from
// this build and served by a release site on loopback. Each machine's
// installer is that release's own install.sh, which installs it into the
// machine's root. The daemons run inside this test, so the installer finds
// none of its root's programs running to start again: the test restarts
// each daemon as the version its root then holds.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "base/process.h"
#include "cmd/qvd/daemon/testing/paired_daemons_test.h"
#include "testing/https_peer.h"
#include "testing/release_kit.h"
#include "testing/temp_dir.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;
using Kit = ::qv::testing::ReleaseKit;
using ::testing::HasSubstr;

constexpr const char* kFirst = "7.2.0";
constexpr const char* kSecond = "7.2.1";

class FleetReleases : public paired::PairedDaemons {
 protected:
  void SetUp() override {
    if (std::string m = Kit::Missing(); !m.empty()) GTEST_SKIP() << m;
    if (!u.Valid()) GTEST_SKIP() << "needs root and useradd to make a local user";
    ::chmod(work.path().c_str(), 0755);
    kit = std::make_unique<Kit>(work.path(), std::filesystem::path(QVD_BINARY).parent_path());
    ASSERT_FALSE(kit->PublicKey().empty()) << "no release key could be made";
    for (const char* v : {kFirst, kSecond}) {
      Kit::Ran made = kit->Make(v, QV_DASHBOARD_BUILT);
      ASSERT_EQ(made.status, 0) << made.out;
    }
    std::filesystem::create_directories(work / "site/download");
    for (const std::string& f : {std::string("release.json"), "quorvane-" + std::string(kSecond) + "-linux-amd64.tar.gz",
                                "quorvane-" + std::string(kSecond) + "-linux-amd64.tar.gz.sig"})
      std::filesystem::copy_file(kit->Folder(kSecond) + "/" + f, work / ("site/download/" + f));
    site = std::make_unique<::qv::testing::HTTPSPeer>(QV_RELEASE_SITE_SCRIPT, work.path(), "release-site",
                                                      std::vector<std::string>{work / "site"});
    ASSERT_NE(site->Port(), 0) << "the release site didn't start";
    for (const char* name : {"alpha", "beta"}) {
      const std::string root = work / (std::string(name) + "-root");
      Kit::MakeRoot(root, u.name(), u.uid(), u.gid());
      Kit::Ran installed = kit->Install(kFirst, root, u.name(), site->Base());
      ASSERT_EQ(installed.status, 0) << installed.out;
      roots[name] = root;
    }
    PairedDaemons::SetUp();
  }

  // Each daemon on its root's data folder and site file, the version its
  // root's program says, and the release key and site's roots as the
  // configuration names them. Its installer runs as the unit would run
  // it; once it has installed, it waits to be stopped with the daemon, as
  // an install that restarts the daemon does.
  void Configure(paired::Machine& m, Hooks& h) override {
    const std::string root = roots.at(m.name);
    m.cfg.data_root = root + "/var/lib/quorvane";
    m.cfg.site_file = root + "/etc/quorvane/site";
    m.cfg.release_key = kit->PublicKey();
    m.cfg.release_ca = site->CA();
    h.version = Kit::InstalledVersion(root);
    h.update_run = [this, name = m.name](const base::Context& ctx, const std::string&, const std::string& s,
                                         const std::string& installer) -> base::Status {
      base::Command c;
      // As the unit runs it: then its work folder goes.
      c.argv = {"/bin/sh", "-c", "\"$1\"; rc=$?; rm -rf -- \"$2\"; exit $rc", "sh", installer,
                std::filesystem::path(installer).parent_path().parent_path().string()};
      c.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "QUORVANE_SITE=" + s};
      c.out = base::Output::Capture(1 << 20);
      c.err = base::Output::Capture(1 << 20);
      auto r = c.Run(ctx);
      {
        std::lock_guard lk(mu);
        installed[name] = r ? r->exit.Status() : -1;
        said[name] = r ? r->out + r->err : r.error().Message();
      }
      if (!r || !r->exit.Success()) return base::New("the installer stopped");
      ctx.Wait();
      return base::Ok();
    };
  }

  bool WaitInstalled() {
    for (int i = 0; i < 1200; ++i) {
      {
        std::lock_guard lk(mu);
        if (installed.size() == 2) return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  ::qv::testing::TempDir work{"qv-fleet-releases"};
  std::unique_ptr<Kit> kit;
  std::unique_ptr<::qv::testing::HTTPSPeer> site;
  std::map<std::string, std::string> roots;
  std::mutex mu;  // guards installed and said
  std::map<std::string, int> installed;
  std::map<std::string, std::string> said;
};

TEST_F(FleetReleases, OneRequestInstallsTheNextReleaseOnBothMachines) {
  ASSERT_EQ(Pair().status, 200);
  for (const auto& [name, root] : roots) ASSERT_EQ(Kit::InstalledVersion(root), kFirst) << name;
  base::RunResult followed;
  std::thread client([&] { followed = Client(b, {"update", "--all"}); });
  const bool both = WaitInstalled();
  std::map<std::string, int> ended;
  {
    std::lock_guard lk(mu);
    ended = installed;
    for (const auto& [name, text] : said) std::cout << "the installer on " << name << " said:\n" << text;
  }
  if (!both) {
    client.join();
    FAIL() << "the installers didn't run on both: " << followed.out << followed.err;
  }
  EXPECT_EQ(ended, (std::map<std::string, int>{{"alpha", 0}, {"beta", 0}}));
  // Each root holds the second release now, its configuration kept.
  for (const auto& [name, root] : roots) {
    EXPECT_EQ(Kit::InstalledVersion(root), kSecond) << name;
    EXPECT_EQ(Kit::InstalledVersion(root, "quorvane"), kSecond) << name;
    EXPECT_THAT(base::ReadFile(root + "/etc/quorvane/config.json", 1 << 20).value_or(""),
                HasSubstr(kit->PublicKey()))
        << name;
  }
  Restart(a);
  Restart(b);
  client.join();
  EXPECT_EQ(followed.exit.code, 0) << followed.out << followed.err;
  EXPECT_THAT(followed.out, HasSubstr("\nResult:\n  This computer: updated to " + std::string(kSecond) +
                                      ".\n  alpha: updated to " + kSecond + ".\n"))
      << followed.out << followed.err;
  for (paired::Machine* m : {&a, &b}) {
    auto st = Call(*m, "GET", "/v1/update");
    EXPECT_EQ(st.body.value("state", ""), "done") << m->name << st.body.dump();
    EXPECT_EQ(st.body.value("version", ""), kSecond) << m->name;
  }
}

}  // namespace
}  // namespace qv::daemon
