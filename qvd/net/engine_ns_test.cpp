// Containers started by the engine on app networks, with the engine's host
// steps filled by Seams: a containerd of this test's own (its config, root,
// state and socket under a temporary folder) runs inside the private
// namespaces nstest_main made, and the containers run under runc from a
// one-layer image of the static busybox packed here. Nothing is pulled.

#include <filesystem>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "base/random.h"
#include "qvd/net/ns_fixture_test.h"
#include "qvd/runtime/containerd.h"
#include "qvd/runtime/harden.h"
#include "qvd/runtime/private_containerd_test.h"
#include "testing/status.h"

namespace qv::net {
namespace {

using namespace nstest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

using runtime::livetest::Sha256Hex;
using runtime::livetest::WriteAll;

class NetEngine : public NetNS {
 protected:
  static inline std::unique_ptr<testing::TempDir> root_;
  static inline std::string sock_, image_, skip_;
  // The wrappers the shim runs: runc's, and gVisor's when runsc is here.
  static inline std::string runc_, gvisor_;
  static inline std::unique_ptr<base::Process> containerd_;
  static inline runtime::HostPaths saved_;
  static inline std::vector<std::string> ids_;
  static inline std::string tag_ = base::RandomHex(3);

  static void SetUpTestSuite() {
    if (std::string why = skipReason(); !why.empty()) {
      skip_ = why;
      return;
    }
    for (const char* p : {"/usr/bin/containerd", "/usr/bin/ctr", "/usr/sbin/runc", "/bin/busybox"}) {
      if (::access(p, X_OK) != 0) {
        skip_ = std::string(p) + " is not installed";
        return;
      }
    }
    root_ = std::make_unique<testing::TempDir>("qvnet-ctd");
    const std::string dir = root_->path();
    sock_ = dir + "/containerd.sock";
    WriteAll(dir + "/config.toml",
              "version = 2\nroot = \"" + dir + "/root\"\nstate = \"" + dir + "/state\"\n"
              "disabled_plugins = [\"io.containerd.grpc.v1.cri\", \"io.containerd.snapshotter.v1.aufs\", "
              "\"io.containerd.snapshotter.v1.btrfs\", \"io.containerd.snapshotter.v1.zfs\", "
              "\"io.containerd.snapshotter.v1.devmapper\"]\n"
              "[grpc]\n  address = \"" + sock_ + "\"\n[ttrpc]\n  address = \"" + sock_ + ".ttrpc\"\n"
              "[plugins.\"io.containerd.internal.v1.opt\"]\n  path = \"" + dir + "/opt\"\n");
    // This process's namespaces are the test's own, and so are the
    // containerd's and the shims' it starts.
    base::Command c;
    c.argv = {"/usr/bin/containerd", "--config", dir + "/config.toml"};
    c.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    c.out = base::Output::Null();
    c.err = base::Output::Null();
    auto p = c.Start({});
    ASSERT_TRUE(IsOk(p));
    containerd_ = std::move(*p);
    for (int i = 0; i < 100 && ::access(sock_.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(50ms);

    saved_ = runtime::paths;
    runtime::paths.Namespace = runtime::livetest::TestNamespace();
    runtime::paths.FIFODir = dir + "/fifo";
    runtime::paths.RunscRoot = dir + "/runsc-root";
    runtime::paths.CNICache = dir + "/cni-cache";
    runtime::paths.RunscWrapper = dir + "/runc-wrapper";
    WriteAll(runtime::paths.RunscWrapper, "#!/bin/sh\nexec /usr/sbin/runc \"$@\"\n", 0755);
    runc_ = runtime::paths.RunscWrapper;
    // gVisor with its own network stack, started as the installer writes
    // the wrapper where this runsc refuses it otherwise; Debian's runsc in
    // place of the installed link to it.
    if (::access("/usr/bin/runsc", X_OK) == 0) {
      auto text = runtime::RunscWrapperScript("systrap", "", runtime::RunscStart::kHideNetSysctl);
      ASSERT_TRUE(IsOk(text));
      std::string w = *text;
      const std::string call = "/opt/quorvane/bin/runsc ";
      ASSERT_NE(w.find(call), std::string::npos) << w;
      w.replace(w.find(call), call.size(), "/usr/bin/runsc ");
      gvisor_ = dir + "/runsc-wrapper";
      WriteAll(gvisor_, w, 0755);
    }
    image_ = buildImage(dir);
  }

  // One layer: busybox and the few links the probes use.
  static std::string buildImage(const std::string& dir) {
    const std::string rootfs = dir + "/rootfs";
    fs::create_directories(rootfs + "/bin");
    fs::copy_file("/bin/busybox", rootfs + "/bin/busybox");
    for (const char* l : {"sh", "ip", "nc", "true", "echo", "grep", "uname"}) fs::create_symlink("busybox", rootfs + "/bin/" + l);
    const std::string layer_tar = dir + "/layer.tar";
    if (!run({"tar", "--numeric-owner", "--owner=0", "--group=0", "-C", rootfs, "-cf", layer_tar, "bin"})) return "";
    const std::string layer = base::ReadFile(layer_tar, 64 << 20).value_or("");
    const std::string layer_digest = "sha256:" + Sha256Hex(layer);
    const std::string cfg = json{{"architecture", "amd64"},
                                 {"os", "linux"},
                                 {"config", {{"Env", {"PATH=/bin"}}, {"Cmd", {"sh"}}, {"WorkingDir", "/"}}},
                                 {"rootfs", {{"type", "layers"}, {"diff_ids", {layer_digest}}}}}
                                .dump();
    const std::string at = std::string(runtime::kLocalImagePrefix) + "/app/qvnettest@";
    const std::string digest =
        runtime::livetest::ImportOneLayer(sock_, runtime::paths.Namespace, dir + "/oci", at + "DIGEST", cfg, layer);
    return digest.empty() ? "" : at + digest;
  }

  static void TearDownTestSuite() {
    const std::string ctr_ns = runtime::paths.Namespace;
    for (const auto& id : ids_) {
      (void)run({"ctr", "--address", sock_, "--namespace", ctr_ns, "task", "kill", "-s", "SIGKILL", id});
      (void)run({"ctr", "--address", sock_, "--namespace", ctr_ns, "task", "rm", "-f", id});
      (void)run({"ctr", "--address", sock_, "--namespace", ctr_ns, "container", "rm", id});
    }
    if (containerd_) {
      (void)containerd_->Signal(SIGTERM);
      (void)containerd_->Wait();
      containerd_.reset();
    }
    // What containerd writes outside its root, which is the machine's: the
    // shim sockets and the cgroups of the suite's own namespace.
    runtime::livetest::RemoveNamespaceLeftovers(sock_, ctr_ns, ids_);
    if (root_) {
      (void)run({"/bin/sh", "-c", "grep -o ' " + root_->path() + "[^ ]*' /proc/mounts | sort -r | xargs -r -n1 umount -l"});
      root_.reset();
    }
    runtime::paths = saved_;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(containerd_) << "containerd did not start";
    ASSERT_FALSE(image_.empty()) << "the image was not imported";
    NetNS::SetUp();
    paths_.cni_cache = runtime::paths.CNICache;
    // The sandboxes' resolver file is the one the firewall writes.
    runtime::paths.Resolv = fw_->ResolvFile();
    auto e = runtime::ContainerdEngine::Connect(sock_, {}, Seams(fw_, paths_));
    ASSERT_TRUE(IsOk(e));
    engine_ = std::move(*e);
  }

  // Runs the script in a container on network n, under runc or, with
  // gvisor set, under gVisor; its output.
  std::string runOn(const std::string& name, const Network& n, const std::string& script, bool gvisor = false) {
    runtime::paths.RunscWrapper = gvisor ? gvisor_ : runc_;
    runtime::Spec s;
    s.ID = "quorvane-app-" + name + "-" + tag_;
    ids_.push_back(s.ID);
    s.Image = image_;
    s.Args = {"sh", "-c", script};
    s.UID = s.GID = 200123;
    s.Class = "runsc";  // through one of the wrappers above
    s.Network = n;
    s.MemoryMB = 64;
    s.CPUs = 0.5;
    s.Pids = 64;
    if (gvisor) {
      // The sandbox's own memory and host threads count here too.
      s.MemoryMB = 256;
      s.Pids = 512;
    }
    auto mu = std::make_shared<std::mutex>();
    auto out = std::make_shared<std::string>();
    runtime::ExitResult r = engine_->Run({}, s, [mu, out](std::string_view b) {
      std::lock_guard l(*mu);
      *out += b;
    });
    EXPECT_EQ(r.Code, 0) << r.Error.Message() << "\n" << *out;
    std::lock_guard l(*mu);
    return *out;
  }

  std::unique_ptr<runtime::ContainerdEngine> engine_;
};

// The probes a container runs: its address, its route, TCP to a few places
// (the word after each label is "yes" when the connection was made), and
// whether the gateway answered ARP.
std::string probes(const std::string& gateway) {
  auto tcp = [](const std::string& label, const std::string& ip, int port) {
    return "if nc -w 2 " + ip + " " + std::to_string(port) + " -e true 2>/dev/null; then echo " + label +
           " yes; else echo " + label + " no; fi; ";
  };
  return "echo addr $(ip -4 -o addr show dev eth0 | grep -o 'inet [0-9.]*'); "
         "echo route $(ip route | grep -o '^default via [0-9.]*'); " +
         tcp("outside", "203.0.113.2", 8080) + tcp("gateway-7000", gateway, 7000) + tcp("gate", gateway, 3129) +
         "echo neigh $(ip neigh show " + gateway + " | grep -o 'lladdr')";
}

// The value after label in the probes' output.
std::string said(const std::string& out, const std::string& label) {
  std::smatch m;
  std::regex re("(^|\n)" + label + "(?: ([^\n]*))?(\n|$)");
  return std::regex_search(out, m, re) ? m[2].str() : "<missing>";
}

TEST_F(NetEngine, ContainersGetTheirNetworksAddressAndReachWhatItAllows) {
  std::string outside = peer("o", "198.51.100.1", "203.0.113.2", false);
  auto web = listenAt(outside, "203.0.113.2", 8080);
  auto port = listenAt("", "0.0.0.0", 7000);  // a port of the host, on every address
  auto gate = listenAt("", "0.0.0.0", 3129);  // the sign-in gate's port
  ASSERT_GE(web->fd, 0);
  ASSERT_GE(port->fd, 0);
  ASSERT_GE(gate->fd, 0);

  auto net = AppNetwork("abcdefgh", 5);
  ASSERT_TRUE(net);
  const std::string gw = "10.92.5.1";

  std::string copy = runOn("abcdefgh-1", *net, probes(gw));
  std::smatch m;
  std::string addr = said(copy, "addr");
  ASSERT_TRUE(std::regex_match(addr, m, std::regex(R"(inet 10\.92\.5\.([0-9]+))"))) << copy;
  EXPECT_GE(std::stoi(m[1]), 2) << copy;
  EXPECT_LE(std::stoi(m[1]), 239) << copy;
  EXPECT_EQ(said(copy, "route"), "default via " + gw) << copy;
  EXPECT_EQ(said(copy, "neigh"), "lladdr") << "the gateway answered: " << copy;
  EXPECT_EQ(said(copy, "outside"), "yes") << copy;
  EXPECT_EQ(said(copy, "gateway-7000"), "no") << "the gateway's other ports: " << copy;
  EXPECT_EQ(said(copy, "gate"), "no") << "the gate is the sign-in service's: " << copy;

  // Egress off: no way out, the gateway still on its link.
  Network closed = *net;
  closed.NoEgress = true;
  std::string shut = runOn("abcdefgh-2", closed, probes(gw));
  EXPECT_EQ(said(shut, "addr").rfind("inet 10.92.5.", 0), 0u) << shut;
  EXPECT_EQ(said(shut, "route"), "") << shut;
  EXPECT_EQ(said(shut, "neigh"), "lladdr") << shut;
  EXPECT_EQ(said(shut, "outside"), "no") << shut;

  // The sign-in service, at its fixed address, reaches its gate on the
  // gateway and nothing else of it.
  Network auth = closed;
  auth.RangeStart = auth.RangeEnd = ServiceIP(5, "auth");
  std::string signin = runOn("abcdefgh-auth", auth, probes(gw));
  EXPECT_EQ(said(signin, "addr"), "inet " + ServiceIP(5, "auth")) << signin;
  EXPECT_EQ(said(signin, "gate"), "yes") << signin;
  EXPECT_EQ(said(signin, "gateway-7000"), "no") << signin;

  // Each stop gave back what its attachment held.
  EXPECT_EQ(run({"find", paths_.netns, "-mindepth", "1"}).value_or("?"), "");
  EXPECT_EQ(run({"find", paths_.cni_data, "-type", "f", "-name", "10.*"}).value_or("?"), "");
  std::string nat = natRules();
  for (const char* name : {"abcdefgh-1", "abcdefgh-2", "abcdefgh-auth"})
    EXPECT_EQ(nat.find(MasqChain(net->Name, "quorvane-app-" + std::string(name) + "-" + tag_)), std::string::npos) << nat;
}

// A build container under gVisor, with gVisor's own network stack, on the
// site-build network: its address and default route come from CNI, and it
// reaches the outside through its gateway, whose own ports stay closed.
TEST_F(NetEngine, AGvisorContainerOnTheBuildNetworkReachesOutThroughItsGateway) {
  if (gvisor_.empty()) GTEST_SKIP() << "/usr/bin/runsc is not installed";
  std::string outside = peer("o", "198.51.100.1", "203.0.113.2", false);
  auto web = listenAt(outside, "203.0.113.2", 8080);
  auto port = listenAt("", "0.0.0.0", 7000);
  ASSERT_GE(web->fd, 0);
  ASSERT_GE(port->fd, 0);

  const Network net = DefaultNetwork();
  ASSERT_EQ(net.Subnet, "10.91.0.0/24");
  const std::string gw = "10.91.0.1";
  std::string out = runOn("build-gvisor", net, "echo kernel $(uname -r); " + probes(gw), true);
  // gVisor answers with its own kernel version, never the host's.
  EXPECT_NE(said(out, "kernel"), base::TrimSpace(run({"uname", "-r"}).value_or(""))) << out;
  std::smatch m;
  std::string addr = said(out, "addr");
  ASSERT_TRUE(std::regex_match(addr, m, std::regex(R"(inet 10\.91\.0\.([0-9]+))"))) << out;
  EXPECT_GE(std::stoi(m[1]), 2) << out;
  EXPECT_EQ(said(out, "route"), "default via " + gw) << out;
  EXPECT_EQ(said(out, "outside"), "yes") << out;
  EXPECT_EQ(said(out, "gateway-7000"), "no") << out;

  // The stop gave back what the attachment held.
  EXPECT_EQ(run({"find", paths_.netns, "-mindepth", "1"}).value_or("?"), "");
  EXPECT_EQ(run({"find", paths_.cni_data, "-type", "f", "-name", "10.*"}).value_or("?"), "");
  EXPECT_EQ(natRules().find(MasqChain(net.Name, "quorvane-app-build-gvisor-" + tag_)), std::string::npos);
}

}  // namespace
}  // namespace qv::net
