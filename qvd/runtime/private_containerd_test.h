// A containerd of a test's own: private config, root, state and socket
// under a temporary folder, in a network namespace of its own, stopped by
// its process id; runc behind the gVisor wrapper's path, and images of one
// layer packed from the static busybox. Shared by the live engine tests.
#pragma once

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/random.h"
#include "gtest/gtest.h"
#include "qvd/runtime/containerd.h"
#include "qvd/runtime/harden.h"
#include "testing/status.h"

namespace qv::runtime::livetest {

inline std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex;
  char b[3];
  for (unsigned i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", md[i]);
    hex += b;
  }
  return hex;
}

inline std::string ReadAll(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void WriteAll(const std::string& p, std::string_view data, mode_t mode = 0644) {
  std::ofstream(p, std::ios::binary) << data;
  ::chmod(p.c_str(), mode);
}

// A tool run to its end; one that could not start reads as exit 1 with the
// reason in err.
inline base::RunResult RunTool(std::vector<std::string> argv) {
  using namespace std::chrono_literals;
  base::Command c;
  c.argv = std::move(argv);
  c.inherit_env = true;
  c.out = base::Output::Capture(1 << 20);
  c.err = base::Output::Capture(1 << 20);
  c.timeout = 60s;
  auto r = c.Run(base::Context::Background());
  if (r) return *r;
  base::RunResult f;
  f.exit.code = 1;
  f.err = r.error().Message();
  return f;
}

// s as a container of the gVisor class on the test network, within these
// limits.
inline void Sandboxed(Spec& s, decltype(Spec::MemoryMB) memory_mb, decltype(Spec::CPUs) cpus, decltype(Spec::Pids) pids) {
  s.Class = "runsc";
  s.Network.Name = "qv-test";
  s.Network.Bridge = "quorvane-t";
  s.Network.Subnet = "10.92.250.0/24";
  s.MemoryMB = memory_mb;
  s.CPUs = cpus;
  s.Pids = pids;
}

// An image of one layer (the tar's bytes) with this configuration text,
// written as an OCI layout at oci and imported unpacked into namespace ns
// of the containerd at sock, under name (where "@DIGEST" becomes "@" and the
// manifest's digest); that digest, empty when the import failed.
inline std::string ImportOneLayer(const std::string& sock, const std::string& ns, const std::string& oci,
                                  const std::string& name, const std::string& config, const std::string& layer) {
  namespace fs = std::filesystem;
  using nlohmann::json;
  const std::string man = json{{"schemaVersion", 2},
                               {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                               {"config",
                                {{"mediaType", "application/vnd.oci.image.config.v1+json"},
                                 {"digest", "sha256:" + Sha256Hex(config)},
                                 {"size", config.size()}}},
                               {"layers",
                                {{{"mediaType", "application/vnd.oci.image.layer.v1.tar"},
                                  {"digest", "sha256:" + Sha256Hex(layer)},
                                  {"size", layer.size()}}}}}
                              .dump();
  fs::create_directories(oci + "/blobs/sha256");
  for (const std::string* b : {&layer, &config, &man}) WriteAll(oci + "/blobs/sha256/" + Sha256Hex(*b), *b);
  WriteAll(oci + "/oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
  std::string named = name;
  if (auto at = named.find("@DIGEST"); at != std::string::npos) named.replace(at, 7, "@sha256:" + Sha256Hex(man));
  const json index = {{"schemaVersion", 2},
                      {"manifests",
                       {{{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                         {"digest", "sha256:" + Sha256Hex(man)},
                         {"size", man.size()},
                         {"annotations", {{"io.containerd.image.name", named}}}}}}};
  WriteAll(oci + "/index.json", index.dump());
  auto tar = RunTool({"tar", "-C", oci, "-cf", oci + ".tar", "."});
  EXPECT_TRUE(tar.exit.Success()) << tar.err;
  auto imp = RunTool({"/usr/bin/ctr", "--address", sock, "--namespace", ns, "image", "import", "--no-unpack", oci + ".tar"});
  EXPECT_TRUE(imp.exit.Success()) << imp.out << imp.err;
  return imp.exit.Success() ? "sha256:" + Sha256Hex(man) : "";
}

// A containerd namespace of a test's own, "qvt-<pid>-<random>". The
// namespace names the containers' parent cgroup and runc's state folder,
// which every containerd on the host shares: the production namespace would
// put a test's containers among an installed system's, and its clean-up
// would reach theirs. The pid says whether its test still runs.
inline std::string TestNamespace() { return "qvt-" + std::to_string(::getpid()) + "-" + base::RandomHex(3); }

// What containerd and runc leave of namespace ns outside a private root:
// the shim sockets and the cgroups of the containers of these ids, the
// namespace's parent cgroups, and runc's state folder of the namespace
// when empty.
inline void RemoveNamespaceLeftovers(const std::string& sock, const std::string& ns, const std::vector<std::string>& ids) {
  static constexpr const char* kControllers[] = {"memory",  "cpu",     "cpuacct", "pids",    "blkio",
                                                 "devices", "freezer", "cpuset",  "net_cls", "perf_event",
                                                 "hugetlb", "systemd", "unified"};
  for (const auto& id : ids) {
    ::unlink(("/run/containerd/s/" + Sha256Hex(sock + "/" + ns + "/" + id)).c_str());
    for (const char* ctl : kControllers) ::rmdir(("/sys/fs/cgroup/" + std::string(ctl) + "/" + ns + "/" + id).c_str());
    ::rmdir(("/sys/fs/cgroup/" + ns + "/" + id).c_str());
  }
  for (const char* ctl : kControllers) ::rmdir(("/sys/fs/cgroup/" + std::string(ctl) + "/" + ns).c_str());
  ::rmdir(("/sys/fs/cgroup/" + ns).c_str());
  ::rmdir(("/run/containerd/runc/" + ns).c_str());
}

class PrivateContainerd {
 public:
  std::string dir, sock;
  // The namespace of this containerd's tests, which the engine's host
  // paths name from Start to Remove.
  std::string ns;
  std::unique_ptr<base::Process> daemon;
  // The busybox layer of MakeLayer and its digest.
  std::string layer, layer_digest;

  // An empty text when every tool is here, else why the tests skip.
  static std::string Missing(std::vector<const char*> tools) {
    if (::geteuid() != 0) return "needs root to run containerd";
    tools.insert(tools.begin(),
                 {"/usr/bin/containerd", "/usr/bin/ctr", "/usr/sbin/runc", "/bin/busybox", "/usr/bin/unshare"});
    for (const char* p : tools) {
      if (::access(p, X_OK) != 0) return std::string(p) + " is not installed";
    }
    return "";
  }

  // The folder from mkdtemp(tmpl) and containerd started there; waits for
  // its socket (5 s at most).
  void Start(std::string tmpl) {
    using namespace std::chrono_literals;
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    if (ns.empty()) {
      ns = TestNamespace();
      saved_namespace_ = paths.Namespace;
      paths.Namespace = ns;
    }
    sock = dir + "/containerd.sock";
    WriteAll(dir + "/config.toml",
             "version = 2\n"
             "root = \"" + dir + "/root\"\n"
             "state = \"" + dir + "/state\"\n"
             "disabled_plugins = [\"io.containerd.grpc.v1.cri\", \"io.containerd.snapshotter.v1.aufs\", "
             "\"io.containerd.snapshotter.v1.btrfs\", \"io.containerd.snapshotter.v1.zfs\", "
             "\"io.containerd.snapshotter.v1.devmapper\"]\n"
             "[grpc]\n  address = \"" + sock + "\"\n"
             "[ttrpc]\n  address = \"" + sock + ".ttrpc\"\n"
             "[plugins.\"io.containerd.internal.v1.opt\"]\n  path = \"" + dir + "/opt\"\n");
    Launch();
  }

  // containerd started on a configuration written elsewhere (an install's,
  // whose root, state and socket it names), with its log in folder, which
  // Remove takes away; its tests' containers go in a namespace of their own.
  void StartOn(std::string folder, std::string config, std::string socket) {
    std::filesystem::create_directories(folder);
    dir = std::move(folder);
    config_ = std::move(config);
    sock = std::move(socket);
    if (ns.empty()) {
      ns = TestNamespace();
      saved_namespace_ = paths.Namespace;
      paths.Namespace = ns;
    }
    Launch();
  }

  // containerd stopped and started again on the same folder, as its
  // service manager restarts it: the shims and the tasks they hold go on.
  void Restart() {
    if (daemon) {
      (void)daemon->Signal(SIGTERM);
      (void)daemon->Wait();
      daemon.reset();
    }
    ::unlink(sock.c_str());
    Launch();
    ASSERT_EQ(::access(sock.c_str(), F_OK), 0) << "containerd did not start again";
  }

 private:
  void Launch() {
    using namespace std::chrono_literals;
    base::Command c;
    c.argv = {"/usr/bin/unshare", "--net", "--", "/usr/bin/containerd", "--config",
              config_.empty() ? dir + "/config.toml" : config_};
    c.inherit_env = true;
    int logfd = ::open((dir + "/containerd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    c.out = base::Output::ToFd(logfd);
    c.err = base::Output::ToFd(logfd);
    auto p = c.Start(base::Context::Background());
    ::close(logfd);
    ASSERT_TRUE(IsOk(p));
    daemon = std::move(*p);
    for (int i = 0; i < 100 && ::access(sock.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(50ms);
  }

 public:
  // The engine's host paths into the folder, with runc behind the wrapper's
  // path; the old paths come back in Remove.
  void UseRunc(const std::string& runsc_root) {
    saved_ = paths;
    restore_ = true;
    paths.FIFODir = dir + "/fifo";
    paths.RunscRoot = dir + "/" + runsc_root;
    paths.Resolv = dir + "/resolv.conf";
    paths.RunscWrapper = dir + "/runc-wrapper";
    WriteAll(paths.Resolv, "nameserver 127.0.0.1\n");
    WriteAll(paths.RunscWrapper, "#!/bin/sh\nexec /usr/sbin/runc \"$@\"\n", 0755);
  }

  // The system's gVisor wrapper at path with the platform that works here,
  // in the form that hides /proc/sys/net from runsc so that it keeps its own
  // network stack inside a network namespace, calling Debian's runsc.
  static void WriteGvisorWrapper(const std::string& path) {
    auto text = RunscWrapperScript("systrap", "", RunscStart::kHideNetSysctl);
    ASSERT_TRUE(text.has_value());
    WriteAll(path, WithDebiansRunsc(*text), 0755);
  }

  // A wrapper's text calling /usr/bin/runsc where the installed one calls
  // the system's link to it.
  static std::string WithDebiansRunsc(std::string w) {
    const std::string call = paths.Runsc + " ";
    size_t at = w.find(call);
    EXPECT_NE(at, std::string::npos) << w;
    if (at != std::string::npos) w.replace(at, call.size(), "/usr/bin/runsc ");
    return w;
  }

  // One layer: busybox under bin/ with these links to it.
  void MakeLayer(const std::vector<std::string>& links) {
    namespace fs = std::filesystem;
    std::string root = dir + "/rootfs";
    fs::create_directories(root + "/bin");
    fs::copy_file("/bin/busybox", root + "/bin/busybox");
    for (const auto& l : links) fs::create_symlink("busybox", root + "/bin/" + l);
    auto t = RunTool({"tar", "--numeric-owner", "--owner=0", "--group=0", "-C", root, "-cf", dir + "/layer.tar", "bin"});
    ASSERT_TRUE(t.exit.Success()) << t.err;
    layer = ReadAll(dir + "/layer.tar");
    layer_digest = "sha256:" + Sha256Hex(layer);
  }

  // The image configuration of the layer with these entries in its config.
  nlohmann::json Config(const nlohmann::json& extra = nlohmann::json::object()) const {
    nlohmann::json c = {{"architecture", "amd64"},
                        {"os", "linux"},
                        {"config", {{"Env", {"PATH=/bin"}}, {"Cmd", {"sh"}}}},
                        {"rootfs", {{"type", "layers"}, {"diff_ids", {layer_digest}}}}};
    for (auto& [k, v] : extra.items()) c["config"][k] = v;
    return c;
  }

  // An image of the layer with this configuration text (kept byte for
  // byte, malformed or not), imported unpacked into
  // namespace ns under name (where "@DIGEST" becomes "@" and the manifest's
  // digest); that digest.
  std::string ImportImage(const std::string& ns, const std::string& name, const std::string& config) {
    return ImportOneLayer(sock, ns, dir + "/oci-" + base::RandomHex(4), name, config, layer);
  }

  // ctr in namespace in (empty: this containerd's own).
  base::RunResult Ctr(std::vector<std::string> args, std::string in = "") const {
    std::vector<std::string> argv = {"/usr/bin/ctr", "--address", sock, "--namespace", in.empty() ? ns : in};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(argv);
  }

  // The containers of these ids killed and removed, containerd stopped, and
  // what containerd and runc leave outside the private root: shim sockets,
  // the containers' cgroups and the namespace's parent, which is this
  // test's alone.
  void Stop(const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
      Ctr({"task", "kill", "-s", "SIGKILL", id});
      Ctr({"task", "rm", "-f", id});
      Ctr({"container", "rm", id});
    }
    if (daemon) {
      (void)daemon->Signal(SIGTERM);
      (void)daemon->Wait();
      daemon.reset();
    }
    KillShims();
    RemoveNamespaceLeftovers(sock, ns, ids);
  }

  // The shims this containerd started and every process under them (the
  // sandboxes of tasks no id named, say after a failure), killed: the shims
  // outlive containerd by design.
  void KillShims() const {
    std::map<pid_t, std::vector<pid_t>> children;
    std::vector<pid_t> doomed;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      const std::string stat = ReadAll("/proc/" + name + "/stat");
      const size_t end = stat.rfind(')');
      if (end == std::string::npos) continue;
      std::istringstream fields(stat.substr(end + 1));
      char state = 0;
      pid_t ppid = 0;
      fields >> state >> ppid;
      children[ppid].push_back(pid);
      std::vector<std::string> argv;
      std::istringstream cmd(ReadAll("/proc/" + name + "/cmdline"));
      for (std::string arg; std::getline(cmd, arg, '\0');) argv.push_back(arg);
      if (argv.empty() || std::filesystem::path(argv[0]).filename().string().rfind("containerd-shim", 0) != 0) continue;
      for (size_t i = 0; i + 1 < argv.size(); ++i)
        if (argv[i] == "-address" && argv[i + 1] == sock) doomed.push_back(pid);
    }
    for (size_t i = 0; i < doomed.size(); ++i)
      for (pid_t child : children[doomed[i]]) doomed.push_back(child);
    for (pid_t pid : doomed) ::kill(pid, SIGKILL);
  }

  // Every mount under the folder lazily undone, the folder removed, the
  // engine's host paths as they were.
  void Remove() {
    if (!dir.empty()) {
      (void)RunTool({"/bin/sh", "-c", "grep -o ' " + dir + "[^ ]*' /proc/mounts | sort -r | xargs -r -n1 umount -l"});
      std::filesystem::remove_all(dir);
    }
    if (restore_) paths = saved_;
    restore_ = false;
    if (!ns.empty()) paths.Namespace = saved_namespace_;
    ns.clear();
  }

 private:
  HostPaths saved_;
  std::string saved_namespace_;
  std::string config_;  // empty: the one Start writes in dir
  bool restore_ = false;
};

}  // namespace qv::runtime::livetest
