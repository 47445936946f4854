// The installer run into a throw-away root: what it writes is what the
// programs themselves print, a second run changes nothing, and --uninstall
// leaves the root as empty as it found it.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "base/files.h"
#include "base/process.h"
#include "cmd/qvd/daemon/config.h"
#include "cmd/qvd/daemon/units.h"
#include "gtest/gtest.h"
#include "qvd/runtime/harden.h"
#include "testing/temp_dir.h"

namespace qv::qvd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

base::RunResult Install(std::vector<std::string> args) {
  base::Command c;
  c.argv = {"bash", std::string(QV_SOURCE_DIR) + "/scripts/install"};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.inherit_env = true;
  c.out = base::Output::Capture(1 << 20);
  c.err = base::Output::Capture(1 << 20);
  c.timeout = 120s;
  auto r = c.Run(base::Context::Background());
  if (r) return *r;
  base::RunResult f;
  f.exit.code = 1;
  f.err = r.error().Message();
  return f;
}

std::string Read(const std::string& p) { return base::ReadFile(p, 64 << 20).value_or(""); }

// Every entry under root: its kind, mode and content (or link target).
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string what = std::to_string(st.st_mode) + " ";
    if (e.is_symlink()) {
      what += "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      what += Read(e.path());
    }
    out[e.path().string().substr(root.size())] = what;
  }
  return out;
}

TEST(Installer, InstallsIntoAPrefixAgainUnchangedAndUninstallsEverything) {
  for (const char* p : {"/usr/bin/containerd", "/usr/sbin/runc", "/usr/bin/runsc"}) {
    if (::access(p, X_OK) != 0) GTEST_SKIP() << p << " is not installed";
  }
  ::qv::testing::TempDir dir{"qv-install"};
  const std::string root = dir / "root";
  ASSERT_TRUE(base::MkdirAll(root, 0755));
  const std::string bin = fs::path(QVD_BINARY).parent_path();

  auto first = Install({"--prefix", root, "--build", bin, "--platform", "ptrace", "--accept-terms"});
  ASSERT_EQ(first.exit.code, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("the risk notice wasn't accepted"), std::string::npos) << first.out;

  auto wrapper = runtime::RunscWrapperScript("ptrace", "");
  ASSERT_TRUE(wrapper);
  EXPECT_EQ(Read(root + "/opt/quorvane/bin/runsc-quorvane"), *wrapper);
  EXPECT_EQ(Read(root + "/etc/systemd/system/quorvane-daemon.service"),
            daemon::DaemonUnit("/opt/quorvane/bin/quorvane-daemon", "/etc/quorvane/config.json"));
  EXPECT_EQ(Read(root + "/usr/share/polkit-1/actions/quorvane.policy"), daemon::PolkitPolicy());
  EXPECT_EQ(Read(root + "/opt/quorvane/bin/quorvane-daemon"), Read(QVD_BINARY));
  EXPECT_EQ(fs::read_symlink(root + "/opt/quorvane/cni/bin/bridge"), "/usr/lib/cni/bridge");
  const std::string toml = Read(root + "/etc/quorvane/containerd/config.toml");
  for (const std::string& line :
       {"address = \"" + root + "/run/quorvane/containerd/containerd.sock\"", "root = \"" + root + "/var/lib/quorvane/containerd\"",
        std::string("disabled_plugins = [\"io.containerd.grpc.v1.cri\""),
        std::string("BinaryName = \"/opt/quorvane/bin/runsc-quorvane\"")}) {
    EXPECT_NE(toml.find(line), std::string::npos) << line << "\n" << toml;
  }
  auto cfg = daemon::LoadConfig(root + "/etc/quorvane/config.json");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->data_root, root + "/var/lib/quorvane");
  EXPECT_EQ(cfg->sandbox.containerd_socket, root + "/run/quorvane/containerd/containerd.sock");

  auto before = Tree(root);
  auto again = Install({"--prefix", root, "--build", bin, "--platform", "ptrace"});
  ASSERT_EQ(again.exit.code, 0) << again.out << again.err;
  EXPECT_EQ(Tree(root), before) << "a second run changed what the first installed";

  auto removed = Install({"--prefix", root, "--uninstall"});
  ASSERT_EQ(removed.exit.code, 0) << removed.out << removed.err;
  std::string left;
  for (const auto& [p, what] : Tree(root)) left += p + "\n";
  EXPECT_EQ(left, "") << "left behind";
}

}  // namespace
}  // namespace qv::qvd
