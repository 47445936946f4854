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
#include "cmd/qvd/entry.h"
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

// Runs /bin/true from the host's root in a gVisor sandbox with its own
// network stack (--network=sandbox) inside a fresh network namespace,
// through the wrapper text with Debian's runsc in place of the installed
// link to it; "" when it ran, else what went wrong.
std::string RunSandboxWithItsOwnNetwork(const std::string& dir, std::string wrapper) {
  const std::string call = "/opt/quorvane/bin/runsc ";
  size_t at = wrapper.find(call);
  if (at == std::string::npos) return "the wrapper calls no runsc";
  wrapper.replace(at, call.size(), "/usr/bin/runsc ");
  if (!base::MkdirAll(dir + "/bundle", 0755)) return "mkdir";
  if (!base::WriteFileAtomic(dir + "/wrapper", wrapper, 0755) ||
      !base::WriteFileAtomic(dir + "/bundle/config.json",
                       R"({"ociVersion":"1.0.2","process":{"user":{"uid":0,"gid":0},"args":["/bin/true"],"cwd":"/",)"
                       R"("env":["PATH=/usr/bin:/bin"]},"root":{"path":"/","readonly":true},"hostname":"qv-t",)"
                       R"("linux":{"namespaces":[{"type":"pid"},{"type":"ipc"},{"type":"uts"},{"type":"mount"}]}})",
                       0644)) {
    return "write";
  }
  base::Command c;
  c.argv = {"unshare", "--net", dir + "/wrapper", "--root", dir + "/state", "run", "--bundle", dir + "/bundle", "qv-t"};
  c.inherit_env = true;
  c.out = base::Output::Capture(1 << 16);
  c.err = base::Output::Capture(1 << 16);
  c.timeout = 60s;
  auto r = c.Run(base::Context::Background());
  if (!r) return r.error().Message();
  return r->exit.Success() ? "" : r->exit.String() + ": " + r->out + r->err;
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

  // Without --runsc-start the installer takes the way that runs a sandbox
  // with gVisor's own network stack here, and so does the wrapper it wrote.
  const std::string installed = Read(root + "/opt/quorvane/bin/runsc-quorvane");
  auto direct = runtime::RunscWrapperScript("ptrace", "");
  auto hidden = runtime::RunscWrapperScript("ptrace", "", runtime::RunscStart::kHideNetSysctl);
  ASSERT_TRUE(direct && hidden);
  EXPECT_TRUE(installed == *direct || installed == *hidden) << installed;
  EXPECT_EQ(RunSandboxWithItsOwnNetwork(dir / "probe", installed), "") << installed;
  EXPECT_EQ(Read(root + "/etc/systemd/system/quorvane-daemon.service"),
            daemon::DaemonUnit("/opt/quorvane/bin/quorvane-daemon", "/etc/quorvane/config.json"));
  EXPECT_EQ(Read(root + "/etc/systemd/system/quorvane-front.service"),
            daemon::FrontUnit("/opt/quorvane/bin/quorvane-front", std::string(kDefaultFrontSocket),
                              daemon::LANResolvers(Read("/etc/resolv.conf"))));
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

// Each way of starting runsc, asked for by name, is the text the runtime
// gives for it; the standard way is the one runsc refuses its own network
// stack with on a host that shows /proc/sys/net in every namespace.
TEST(Installer, WritesTheRunscStartItIsAskedFor) {
  for (const char* p : {"/usr/bin/containerd", "/usr/sbin/runc", "/usr/bin/runsc"}) {
    if (::access(p, X_OK) != 0) GTEST_SKIP() << p << " is not installed";
  }
  ::qv::testing::TempDir dir{"qv-install-start"};
  const std::string bin = fs::path(QVD_BINARY).parent_path();
  const struct {
    std::string flag;
    runtime::RunscStart start;
  } cases[] = {{"direct", runtime::RunscStart::kDirect}, {"hide-net-sysctl", runtime::RunscStart::kHideNetSysctl}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    const std::string root = dir / c.flag;
    ASSERT_TRUE(base::MkdirAll(root, 0755));
    auto r = Install({"--prefix", root, "--build", bin, "--platform", "ptrace", "--runsc-start", c.flag});
    ASSERT_EQ(r.exit.code, 0) << r.out << r.err;
    auto want = runtime::RunscWrapperScript("ptrace", "", c.start);
    ASSERT_TRUE(want);
    const std::string text = Read(root + "/opt/quorvane/bin/runsc-quorvane");
    EXPECT_EQ(text, *want);
    std::string ran = RunSandboxWithItsOwnNetwork(dir / (c.flag + "-probe"), text);
    if (c.start == runtime::RunscStart::kHideNetSysctl) {
      EXPECT_EQ(ran, "");
    } else if (!ran.empty()) {
      // Where the standard way fails, it is for the reason the other way
      // mends, and nothing else.
      EXPECT_NE(ran.find("cannot run with network enabled in root network namespace"), std::string::npos) << ran;
    }
  }
  auto bad = Install({"--prefix", dir.path(), "--build", bin, "--runsc-start", "host"});
  EXPECT_EQ(bad.exit.code, 2);
  EXPECT_EQ(bad.err, "install: unknown runsc start host\n");
}

}  // namespace
}  // namespace qv::qvd
