// The installer run into a throw-away root: what it writes is what the
// programs themselves print, the front gets a user of its own in the root's
// user database, a second run changes nothing and keeps the keys of the
// configuration it doesn't write, --uninstall keeps what the owner's (the
// configuration, the data, the accounts that own them) and --purge leaves
// the root as it found it.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/process.h"
#include "cmd/qvd/daemon/config/config.h"
#include "cmd/qvd/daemon/units.h"
#include "cmd/qvd/entry.h"
#include "qvd/build/image_pins.h"
#include "gtest/gtest.h"
#include "qvd/runtime/harden.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::qvd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The installer as root's own shell runs it (no SUDO_USER) unless env
// says otherwise.
base::RunResult Install(std::vector<std::string> args, std::vector<std::string> env = {"SUDO_USER="}) {
  base::Command c;
  c.argv = {"bash", std::string(QV_SOURCE_DIR) + "/scripts/install"};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.inherit_env = true;
  c.env = std::move(env);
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

// The id field (the third) of name's line in a passwd or group file; -1
// when it has none.
long long Id(const std::string& file, const std::string& name) {
  std::string text = Read(file);
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (line.rfind(name + ":", 0) != 0) continue;
    size_t a = line.find(':', name.size() + 1);
    if (a == std::string::npos) return -1;
    return std::stoll(line.substr(a + 1, line.find(':', a + 1) - a - 1));
  }
  return -1;
}

// Every entry under root: its kind, mode, owner and content (or link
// target).
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                       std::to_string(st.st_gid) + " ";
    if (e.is_symlink()) {
      what += "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      what += Read(e.path());
    }
    out[e.path().string().substr(root.size())] = what;
  }
  return out;
}

// The wrapper text the runtime gives, calling the runsc of a system
// installed under root.
std::string AtRoot(std::string wrapper, const std::string& root) {
  const std::string call = "/opt/quorvane/bin/runsc ";
  if (size_t at = wrapper.find(call); at != std::string::npos) wrapper.replace(at, call.size(), root + call);
  return wrapper;
}

// Runs /bin/true from the host's root in a gVisor sandbox with its own
// network stack (--network=sandbox) inside a fresh network namespace,
// through the wrapper text as installed (its runsc the root's link to
// Debian's); "" when it ran, else what went wrong.
std::string RunSandboxWithItsOwnNetwork(const std::string& dir, const std::string& wrapper) {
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
  if (::geteuid() != 0) GTEST_SKIP() << "the installer gives the front's folder to the front's user: needs root";
  ::qv::testing::TempDir dir{"qv-install"};
  const std::string root = dir / "root";
  ASSERT_TRUE(base::MkdirAll(root + "/etc", 0755));
  // The root's own user database, as a fresh system has it, with the
  // account of the person who installs.
  const std::string passwd = "root:x:0:0:root:/root:/bin/bash\nada:x:1000:1000::/home/ada:/bin/bash\n",
                    group = "root:x:0:\nada:x:1000:\n";
  ASSERT_TRUE(base::WriteFileAtomic(root + "/etc/passwd", passwd, 0644));
  ASSERT_TRUE(base::WriteFileAtomic(root + "/etc/group", group, 0644));
  const auto fresh = Tree(root);
  const std::string bin = fs::path(QVD_BINARY).parent_path();

  auto first = Install({"--prefix", root, "--build", bin, "--accept-terms"}, {"SUDO_USER=ada"});
  ASSERT_EQ(first.exit.code, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("the risk notice wasn't accepted"), std::string::npos) << first.out;

  // The front: a system user and group of its own in the root's database,
  // its folder 0700 and its own, and the daemon told to expect it there.
  const long long uid = Id(root + "/etc/passwd", "quorvane-front"), gid = Id(root + "/etc/group", "quorvane-front");
  ASSERT_GT(uid, 0) << Read(root + "/etc/passwd");
  ASSERT_GT(gid, 0) << Read(root + "/etc/group");
  EXPECT_LT(uid, 1000) << "not a system user";
  EXPECT_NE(Read(root + "/etc/passwd").find(":" + std::to_string(uid) + ":" + std::to_string(gid) + ":"),
            std::string::npos)
      << "the user is not in its own group: " << Read(root + "/etc/passwd");
  struct stat st {};
  ASSERT_EQ(::lstat((root + "/var/lib/quorvane-front").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, uid_t(uid));
  EXPECT_EQ(st.st_gid, gid_t(gid));
  EXPECT_NE(first.out.find("--reuid=" + std::to_string(uid) + " --regid=" + std::to_string(gid) + " --clear-groups " +
                           root + "/opt/quorvane/bin/quorvane-front -socket " + root +
                           "/run/quorvane/front/front.sock -state " + root + "/var/lib/quorvane-front\n"),
            std::string::npos)
      << first.out;
  // Without systemd nothing runs the self-test publishing waits for: the
  // installer says how to.
  EXPECT_NE(first.out.find("\n  " + root + "/opt/quorvane/bin/quorvane-daemon selftest --sandbox --config " + root +
                           "/etc/quorvane/config.json\n"),
            std::string::npos)
      << first.out;

  // Without --runsc-start the installer takes the way that runs a sandbox
  // with gVisor's own network stack here, and so does the wrapper it wrote.
  const std::string installed = Read(root + "/opt/quorvane/bin/runsc-quorvane");
  auto direct = runtime::RunscWrapperScript("", "");
  auto hidden = runtime::RunscWrapperScript("", "", runtime::RunscStart::kHideNetSysctl);
  ASSERT_TRUE(direct && hidden);
  EXPECT_TRUE(installed == AtRoot(*direct, root) || installed == AtRoot(*hidden, root)) << installed;
  EXPECT_EQ(RunSandboxWithItsOwnNetwork(dir / "probe", installed), "") << installed;
  EXPECT_EQ(Read(root + "/etc/systemd/system/quorvane.service"),
            daemon::DaemonUnit("/opt/quorvane/bin/quorvane-daemon", "/etc/quorvane/config.json"));
  EXPECT_EQ(Read(root + "/etc/systemd/system/quorvane-front.service"),
            daemon::FrontUnit("/opt/quorvane/bin/quorvane-front", std::string(kDefaultFrontSocket),
                              daemon::LANResolvers(Read("/etc/resolv.conf"))));
  EXPECT_EQ(Read(root + "/usr/share/polkit-1/actions/quorvane.policy"), daemon::PolkitPolicy());
  // The data folder is there before containerd first starts (which would
  // make it 0700): users pass through it to what they publish.
  ASSERT_EQ(::lstat((root + "/var/lib/quorvane").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0711, 0711u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(Read(root + "/opt/quorvane/bin/quorvane-daemon"), Read(QVD_BINARY));
  // The daemon finds the requester's side of a folder copy beside itself.
  EXPECT_EQ(Read(root + "/opt/quorvane/bin/quorvane-copy"),
            Read((fs::path(QVD_BINARY).parent_path() / "quorvane-copy").string()));
  EXPECT_EQ(fs::read_symlink(root + "/opt/quorvane/cni/bin/bridge"), "/usr/lib/cni/bridge");
  const std::string toml = Read(root + "/etc/quorvane/containerd/config.toml");
  for (const std::string& line :
       {"address = \"" + root + "/run/quorvane/containerd/containerd.sock\"", "root = \"" + root + "/var/lib/quorvane/containerd\"",
        std::string("disabled_plugins = [\"io.containerd.grpc.v1.cri\""),
        std::string("BinaryName = \"/opt/quorvane/bin/runsc-quorvane\"")}) {
    EXPECT_NE(toml.find(line), std::string::npos) << line << "\n" << toml;
  }
  auto cfg = daemon::LoadConfig(root + "/etc/quorvane/config.json");
  ASSERT_TRUE(IsOk(cfg));
  EXPECT_EQ(cfg->data_root, root + "/var/lib/quorvane");
  EXPECT_EQ(cfg->sandbox.containerd_socket, root + "/run/quorvane/containerd/containerd.sock");
  // The sandbox's host paths are the root's, so the install runs as left.
  EXPECT_EQ(cfg->sandbox.host_root, root);
  EXPECT_EQ(cfg->front, "socket");
  EXPECT_EQ(cfg->front_uid, uid);
  EXPECT_EQ(cfg->front_gid, gid);
  EXPECT_EQ(cfg->front_state, root + "/var/lib/quorvane-front");
  // The owner who ran it through sudo administers the system and is in the
  // group of the daemon's socket, a system group of the root's own.
  const long long group_gid = Id(root + "/etc/group", "quorvane");
  ASSERT_GT(group_gid, 0) << Read(root + "/etc/group");
  EXPECT_LT(group_gid, 1000) << "not a system group";
  EXPECT_EQ(cfg->api_user_uid, 1000);
  EXPECT_EQ(cfg->group_gid, group_gid);
  EXPECT_NE(Read(root + "/etc/group").find("quorvane:x:" + std::to_string(group_gid) + ":ada\n"), std::string::npos)
      << Read(root + "/etc/group");
  // No pin table is configured, and the build's own pins are there: a site
  // build finds its image.
  EXPECT_EQ(cfg->sandbox.image_pins, "");
  auto pins = build::ImagePins(cfg->sandbox.image_pins);
  ASSERT_TRUE(IsOk(pins));
  EXPECT_TRUE(pins->pins["node:22"].starts_with("docker.io/library/node:22-bookworm@sha256:")) << pins->pins["node:22"];
  // Updates and the daily release check ask the default release site; no
  // key is named, so the build's own is trusted.
  EXPECT_EQ(cfg->site_file, root + "/etc/quorvane/site");
  EXPECT_EQ(Read(root + "/etc/quorvane/site"), "https://quorvane.dev\n");
  EXPECT_EQ(cfg->release_key, "");

  auto before = Tree(root);
  auto again = Install({"--prefix", root, "--build", bin, "--owner", "ada"});
  ASSERT_EQ(again.exit.code, 0) << again.out << again.err;
  EXPECT_EQ(Tree(root), before) << "a second run changed what the first installed";

  // What is not as the root was before the install.
  auto left = [&] {
    std::string out;
    for (const auto& [p, what] : Tree(root)) {
      // The user tools keep a copy of each file they change, as on any host.
      if (p == "/etc/passwd-" || p == "/etc/group-") continue;
      auto was = fresh.find(p);
      if (was == fresh.end() || was->second != what) out += p + "\n";
    }
    return out;
  };
  // A removal keeps the configuration and the accounts that own what is
  // kept, and says so; a purge afterwards takes them too.
  const std::string configured = Read(root + "/etc/quorvane/config.json");
  auto removed = Install({"--prefix", root, "--uninstall"});
  ASSERT_EQ(removed.exit.code, 0) << removed.out << removed.err;
  EXPECT_EQ(left(), "/etc/group\n/etc/passwd\n/etc/quorvane\n/etc/quorvane/config.json\n/etc/quorvane/installed\n"
                    "/etc/quorvane/site\n");
  EXPECT_EQ(Read(root + "/etc/quorvane/config.json"), configured);
  EXPECT_NE(removed.out.find("\n  " + root + "/etc/quorvane: the configuration"), std::string::npos) << removed.out;
  EXPECT_NE(removed.out.find("--uninstall --purge"), std::string::npos) << removed.out;
  auto purged = Install({"--prefix", root, "--purge"});
  ASSERT_EQ(purged.exit.code, 0) << purged.out << purged.err;
  EXPECT_EQ(left(), "") << "left behind or changed";

  // --owner wins over whoever ran sudo.
  // A site and key of the releaser's own are written as given, and a later
  // run that names neither keeps them.
  const std::string key = "T4wjRkQmOZpQWbhG71njGGeJN4Rjh/dnM05rTqJeOA0=";
  // Where Tailscale can't be had, the door is turned off in the
  // configuration, and a later run keeps that and every key the owner
  // added, while the keys the installer writes are its own again, in any
  // spelling.
  auto third = Install({"--prefix", root, "--build", bin, "--runsc-start", "direct", "--owner", "ada",
                        "--release-site", " https://releases.example:8443/q/ ", "--release-key", key, "--no-tailscale"},
                       {"SUDO_USER=nobody-here"});
  ASSERT_EQ(third.exit.code, 0) << third.out << third.err;
  EXPECT_EQ(daemon::LoadConfig(root + "/etc/quorvane/config.json")->api_user_uid, 1000);
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(Read(root + "/etc/quorvane/site"), "https://releases.example:8443/q\n") << run;
    auto cfg = daemon::LoadConfig(root + "/etc/quorvane/config.json");
    ASSERT_TRUE(IsOk(cfg)) << run;
    EXPECT_EQ(cfg->release_key, key) << run;
    EXPECT_TRUE(cfg->frontdoor.tailscale.disabled) << run;
    // The owner's front inside the daemon stays, in the installer's own
    // spelling of the key.
    EXPECT_EQ(cfg->front, run == 0 ? "socket" : "local") << run;
    if (run == 1) {
      EXPECT_EQ(cfg->sandbox.image_ca, "/srv/images/ca.pem");
      EXPECT_EQ(cfg->sandbox.host_root, root);
      EXPECT_EQ(cfg->acme_directory, "https://acme.example/dir");
      auto text = nlohmann::json::parse(Read(root + "/etc/quorvane/config.json"));
      EXPECT_FALSE(text.contains("FRONT")) << text.dump();
      EXPECT_EQ(text["front"], "local") << text.dump();
      EXPECT_EQ(text["frontdoor"]["tailscale"]["sign_in_host"], "login.example") << text.dump();
    }
    if (run == 0) {
      auto text = nlohmann::json::parse(Read(root + "/etc/quorvane/config.json"));
      text["sandbox"]["image_ca"] = "/srv/images/ca.pem";
      text["sandbox"]["host_root"] = "/elsewhere";
      text["acme_directory"] = "https://acme.example/dir";
      text["frontdoor"]["tailscale"]["sign_in_host"] = "login.example";
      text.erase("front");
      text["FRONT"] = "local";
      ASSERT_TRUE(base::WriteFileAtomic(root + "/etc/quorvane/config.json", text.dump(2), 0644));
      auto keeps = Install({"--prefix", root, "--build", bin, "--runsc-start", "direct",
                            "--owner", "ada"});
      ASSERT_EQ(keeps.exit.code, 0) << keeps.out << keeps.err;
    }
  }
  // A front folder that holds the front's state outlives a removal, its
  // user's still, and goes with a purge, as do the accounts.
  ASSERT_TRUE(base::WriteFileAtomic(root + "/var/lib/quorvane-front/node.json", "{}", 0600));
  removed = Install({"--prefix", root, "--uninstall"});
  ASSERT_EQ(removed.exit.code, 0) << removed.out << removed.err;
  EXPECT_EQ(Read(root + "/var/lib/quorvane-front/node.json"), "{}");
  ASSERT_EQ(::lstat((root + "/var/lib/quorvane-front").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid_t(Id(root + "/etc/passwd", "quorvane-front")));
  EXPECT_NE(removed.out.find("\n  " + root + "/var/lib/quorvane-front: the front's state"), std::string::npos)
      << removed.out;
  purged = Install({"--prefix", root, "--uninstall", "--purge"});
  ASSERT_EQ(purged.exit.code, 0) << purged.out << purged.err;
  EXPECT_EQ(Id(root + "/etc/passwd", "quorvane-front"), -1);
  EXPECT_EQ(Id(root + "/etc/group", "quorvane-front"), -1);
  EXPECT_EQ(Id(root + "/etc/group", "quorvane"), -1);
  EXPECT_EQ(Id(root + "/etc/passwd", "ada"), 1000) << "the owner's own account stays";
  EXPECT_EQ(left(), "") << "left behind or changed";
}

// An owner with relay nodes moves the front into the daemon as the install
// guide says; a later run of the installer (a self-update's among them)
// keeps it there, so the daemon still takes its configuration, and leaves
// the separate front unstarted. Without such a choice the front stays in its
// own process.
TEST(Installer, KeepsAnOwnersFrontInsideTheDaemon) {
  for (const char* p : {"/usr/bin/containerd", "/usr/sbin/runc", "/usr/bin/runsc"}) {
    if (::access(p, X_OK) != 0) GTEST_SKIP() << p << " is not installed";
  }
  if (::geteuid() != 0) GTEST_SKIP() << "the installer gives the front's folder to the front's user: needs root";
  ::qv::testing::TempDir dir{"qv-install-front"};
  const std::string root = dir / "root", config = root + "/etc/quorvane/config.json";
  ASSERT_TRUE(base::MkdirAll(root + "/etc", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(root + "/etc/passwd",
                                    "root:x:0:0:root:/root:/bin/bash\nada:x:1000:1000::/home/ada:/bin/bash\n", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(root + "/etc/group", "root:x:0:\nada:x:1000:\n", 0644));
  const std::string bin = fs::path(QVD_BINARY).parent_path();
  const std::vector<std::string> args = {"--prefix", root, "--build", bin, "--owner", "ada", "--runsc-start", "direct"};
  auto first = Install(args);
  ASSERT_EQ(first.exit.code, 0) << first.out << first.err;
  const auto installed = nlohmann::json::parse(Read(config));
  ASSERT_EQ(installed["front"], "socket") << installed.dump();
  const auto edges = nlohmann::json::parse(R"([{"name": "relay1.example.net", "addr": "relay1.example.net:443",
      "tunnel": "relay1.example.net:7443", "pins": ["abababababababababababababababababababababababababababababababab"]}])");
  const struct {
    std::string name;
    std::function<void(nlohmann::json&)> edit;
    std::string front;
    size_t edges;
  } cases[] = {
      {"relay nodes with the front local, as the guide says", [&](auto& j) { j["front"] = "local"; j["edges"] = edges; },
       "local", 1},
      {"relay nodes, the front key left out", [&](auto& j) { j.erase("front"); j["edges"] = edges; }, "local", 1},
      {"the front local in another spelling", [&](auto& j) { j.erase("front"); j["Front"] = "local"; }, "local", 0},
      {"the front in its own process", [&](auto&) {}, "socket", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = installed;
    c.edit(text);
    ASSERT_TRUE(base::WriteFileAtomic(config, text.dump(2), 0644));
    auto again = Install(args);
    ASSERT_EQ(again.exit.code, 0) << again.out << again.err;
    // What the daemon reads and checks at its start.
    auto cfg = daemon::LoadConfig(config);
    ASSERT_TRUE(IsOk(cfg)) << Read(config);
    ASSERT_TRUE(IsOk(cfg->Defaults())) << Read(config);
    EXPECT_EQ(cfg->front, c.front);
    EXPECT_EQ(cfg->edges.size(), c.edges);
    const bool local = c.front == "local";
    EXPECT_EQ(again.out.find("quorvane-front is not started") != std::string::npos, local) << again.out;
    EXPECT_EQ(again.out.find("/opt/quorvane/bin/quorvane-front -socket") == std::string::npos, local) << again.out;
  }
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
    auto r = Install({"--prefix", root, "--build", bin, "--runsc-start", c.flag});
    ASSERT_EQ(r.exit.code, 0) << r.out << r.err;
    // A root with no user database has no user for the front: the daemon
    // keeps its front inside, and the installer says so.
    EXPECT_NE(r.out.find("has no user database (etc/passwd), so there is no user quorvane-front"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("has no user database (etc/passwd), so no owner is recorded"), std::string::npos) << r.out;
    auto cfg = daemon::LoadConfig(root + "/etc/quorvane/config.json");
    ASSERT_TRUE(IsOk(cfg));
    EXPECT_EQ(cfg->front, "");
    EXPECT_EQ(cfg->api_user_uid, 0);
    EXPECT_FALSE(cfg->group_gid.has_value());
    auto want = runtime::RunscWrapperScript("", "", c.start);
    ASSERT_TRUE(want);
    const std::string text = Read(root + "/opt/quorvane/bin/runsc-quorvane");
    EXPECT_EQ(text, AtRoot(*want, root));
    std::string ran = RunSandboxWithItsOwnNetwork(dir / (c.flag + "-probe"), text);
    if (c.start == runtime::RunscStart::kHideNetSysctl) {
      EXPECT_EQ(ran, "");
    } else if (!ran.empty()) {
      // Where the standard way fails, it is for the reason the other way
      // mends, and nothing else.
      EXPECT_NE(ran.find("cannot run with network enabled in root network namespace"), std::string::npos) << ran;
    }
  }
  // A link where the front's folder goes is never followed: refused before
  // anything is written.
  const std::string linked = dir / "linked";
  ASSERT_TRUE(base::MkdirAll(linked + "/var/lib", 0755));
  ASSERT_EQ(::symlink(dir.path().c_str(), (linked + "/var/lib/quorvane-front").c_str()), 0);
  auto link = Install({"--prefix", linked, "--build", bin, "--runsc-start", "direct"});
  EXPECT_EQ(link.exit.code, 1);
  EXPECT_EQ(link.err, "install: " + linked + "/var/lib/quorvane-front is not a folder; move it away and install again\n");
  EXPECT_FALSE(fs::exists(linked + "/opt"));
  // A runsc without gVisor's systrap platform (Debian 12's own), the
  // platform every sandbox runs on, is refused before anything is written;
  // under --prefix the host's packages are never changed to mend it. The
  // host's runsc is left alone: the old one is seen only by this run.
  if (::geteuid() == 0) {
    const std::string old_runsc = dir / "old-runsc", old_root = dir / "old";
    ASSERT_TRUE(base::WriteFileAtomic(old_runsc, "#!/bin/sh\necho 'runsc version 0.0~20221219.0'\n", 0755));
    ASSERT_TRUE(base::MkdirAll(old_root, 0755));
    base::Command c;
    c.argv = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
              "mount --bind \"$0\" /usr/bin/runsc && exec bash \"$@\"", old_runsc,
              std::string(QV_SOURCE_DIR) + "/scripts/install", "--prefix", old_root, "--build", bin, "--runsc-start",
              "direct"};
    c.inherit_env = true;
    c.env = {"SUDO_USER="};
    c.out = base::Output::Capture(1 << 16);
    c.err = base::Output::Capture(1 << 16);
    c.timeout = 60s;
    auto r = c.Run(base::Context::Background());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->exit.code, 1) << r->out << r->err;
    EXPECT_EQ(r->err,
              "install: /usr/bin/runsc (runsc version 0.0~20221219.0) has no systrap platform, which every sandbox "
              "runs on; on Debian 12 take runsc from bookworm-backports (scripts/runsc-backports)\n");
    EXPECT_FALSE(fs::exists(old_root + "/opt"));
  }
  // Where the root has a user database, an install names its owner or
  // refuses before anything is written.
  const std::string users = dir / "users";
  ASSERT_TRUE(base::MkdirAll(users + "/etc", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(users + "/etc/passwd", "root:x:0:0:root:/root:/bin/bash\n", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(users + "/etc/group", "root:x:0:\n", 0644));
  const std::string how = "name the account with --owner NAME\n";
  const struct {
    std::vector<std::string> args, env;
    std::string err;
  } refused[] = {
      {{}, {"SUDO_USER="}, "who owns this computer's apps? Run the installer with sudo from that person's own account, or " + how},
      {{}, {"SUDO_USER=root"}, "who owns this computer's apps? Run the installer with sudo from that person's own account, or " + how},
      {{"--owner", "ghost"}, {"SUDO_USER="}, "the owner ghost has no account in " + users + "/etc/passwd; name an existing account with --owner NAME\n"},
      {{}, {"SUDO_USER=ghost"}, "the owner ghost has no account in " + users + "/etc/passwd; name an existing account with --owner NAME\n"},
      {{"--owner", "root"}, {"SUDO_USER="}, "the owner can't be root (root); name a person's own account with --owner NAME\n"},
      {{"--release-site", "http://releases.example"}, {"SUDO_USER="},
       "--release-site http://releases.example is not an https address (https://host[:port][/path])\n"},
      {{"--release-site", "https://releases.example/a/../b"}, {"SUDO_USER="},
       "--release-site https://releases.example/a/../b is not an https address (https://host[:port][/path])\n"},
      {{"--release-key", "T4wjRkQmOZpQWbhG71njGGeJN4Rjh/dnM05rTqJeOA=="}, {"SUDO_USER="},
       "--release-key is not an Ed25519 public key (44 characters of base64, as scripts/sign-release public-key prints)\n"},
  };
  for (const auto& c : refused) {
    std::vector<std::string> args = {"--prefix", users, "--build", bin, "--runsc-start", "direct"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Install(args, c.env);
    EXPECT_EQ(r.exit.code, 2) << c.err;
    EXPECT_EQ(r.err, "install: " + c.err);
    EXPECT_FALSE(fs::exists(users + "/opt")) << c.err;
  }
  // A daemon built without the dashboard carries only the page that says
  // so: refused before anything is written, unless the installer is told to
  // take it as it is.
  const std::string bare = dir / "bare-bin", plain = dir / "plain";
  ASSERT_TRUE(base::MkdirAll(bare, 0755));
  ASSERT_TRUE(base::MkdirAll(plain, 0755));
  for (const char* p : {"quorvane-front", "quorvane", "quorvane-jobrun", "quorvane-copy"})
    ASSERT_EQ(::symlink((bin + "/" + p).c_str(), (bare + "/" + p).c_str()), 0);
  const std::string stub_only = "#!/bin/sh\n# stub/index.html\nexit 0\n";
  ASSERT_TRUE(base::WriteFileAtomic(bare + "/quorvane-daemon", stub_only, 0755));
  const std::vector<std::string> args = {"--prefix", plain, "--build", bare, "--runsc-start", "direct"};
  auto undressed = Install(args);
  EXPECT_EQ(undressed.exit.code, 1) << undressed.out;
  EXPECT_NE(undressed.err.find("install: " + bare + "/quorvane-daemon was built without the dashboard"), std::string::npos)
      << undressed.err;
  EXPECT_FALSE(fs::exists(plain + "/opt"));
  auto anyway = args;
  anyway.push_back("--without-dashboard");
  auto taken = Install(anyway);
  EXPECT_EQ(taken.exit.code, 0) << taken.out << taken.err;
  EXPECT_EQ(Read(plain + "/opt/quorvane/bin/quorvane-daemon"), stub_only);
  auto bad = Install({"--prefix", dir.path(), "--build", bin, "--runsc-start", "host"});
  EXPECT_EQ(bad.exit.code, 2);
  EXPECT_EQ(bad.err, "install: unknown runsc start host\n");
}

}  // namespace
}  // namespace qv::qvd
