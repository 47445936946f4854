// The cgroup of real running containers, read and written through the
// engine on the host's own cgroup tree (version 1 on this kind of machine).
// A private containerd as in containerd_test.cpp: own config, root, state
// and socket under a temporary folder, in a network namespace of its own;
// containers run under runc behind the gVisor wrapper's path, and under
// gVisor (ptrace) when runsc is installed, from a one-layer image packed
// here from the static busybox.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "base/random.h"
#include "gtest/gtest.h"
#include "qvd/runtime/cgroup.h"
#include "qvd/runtime/containerd.h"
#include "qvd/runtime/harden.h"

namespace qv::runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::string Sha256Hex(std::string_view data) {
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

std::string ReadAll(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void WriteAll(const std::string& p, std::string_view data, mode_t mode = 0644) {
  std::ofstream(p, std::ios::binary) << data;
  ::chmod(p.c_str(), mode);
}

base::Result<base::RunResult> RunTool(std::vector<std::string> argv) {
  base::Command c;
  c.argv = std::move(argv);
  c.inherit_env = true;
  c.out = base::Output::Capture(1 << 20);
  c.err = base::Output::Capture(1 << 20);
  c.timeout = 60s;
  return c.Run(base::Context::Background());
}

constexpr const char* kControllers[] = {"memory", "cpu",    "cpuacct", "pids",    "blkio",   "devices", "freezer",
                                        "cpuset", "net_cls", "perf_event", "hugetlb", "systemd", "unified"};

class RuntimeCgroupLive : public ::testing::Test {
 protected:
  static inline std::string dir_, sock_, image_, skip_;
  static inline std::string tag_ = base::RandomHex(3);
  static inline std::unique_ptr<base::Process> daemon_;
  static inline std::unique_ptr<ContainerdEngine> engine_;
  static inline ContainerdEngine* self_ = nullptr;
  static inline HostPaths saved_;
  static inline std::vector<std::string> ids_;
  // The wrappers the shim runs, by the runtime behind them.
  static inline std::vector<std::pair<std::string, std::string>> runtimes_;

  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      skip_ = "needs root to run containerd";
      return;
    }
    for (const char* p : {"/usr/bin/containerd", "/usr/bin/ctr", "/usr/sbin/runc", "/bin/busybox", "/usr/bin/unshare"}) {
      if (::access(p, X_OK) != 0) {
        skip_ = std::string(p) + " is not installed";
        return;
      }
    }
    char tmpl[] = "/tmp/qv-cgl-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    sock_ = dir_ + "/containerd.sock";
    WriteAll(dir_ + "/config.toml",
             "version = 2\n"
             "root = \"" + dir_ + "/root\"\n"
             "state = \"" + dir_ + "/state\"\n"
             "disabled_plugins = [\"io.containerd.grpc.v1.cri\", \"io.containerd.snapshotter.v1.aufs\", "
             "\"io.containerd.snapshotter.v1.btrfs\", \"io.containerd.snapshotter.v1.zfs\", "
             "\"io.containerd.snapshotter.v1.devmapper\"]\n"
             "[grpc]\n  address = \"" + sock_ + "\"\n"
             "[ttrpc]\n  address = \"" + sock_ + ".ttrpc\"\n"
             "[plugins.\"io.containerd.internal.v1.opt\"]\n  path = \"" + dir_ + "/opt\"\n");
    base::Command c;
    c.argv = {"/usr/bin/unshare", "--net", "--", "/usr/bin/containerd", "--config", dir_ + "/config.toml"};
    c.inherit_env = true;
    int logfd = ::open((dir_ + "/containerd.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    c.out = base::Output::ToFd(logfd);
    c.err = base::Output::ToFd(logfd);
    auto p = c.Start(base::Context::Background());
    ::close(logfd);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    daemon_ = std::move(*p);
    for (int i = 0; i < 100 && ::access(sock_.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(50ms);

    saved_ = paths;
    paths.FIFODir = dir_ + "/fifo";
    paths.RunscRoot = dir_ + "/runc-root";
    paths.Resolv = dir_ + "/resolv.conf";
    paths.RunscWrapper = dir_ + "/runc-wrapper";
    WriteAll(paths.Resolv, "nameserver 127.0.0.1\n");
    WriteAll(paths.RunscWrapper, "#!/bin/sh\nexec /usr/sbin/runc \"$@\"\n", 0755);
    runtimes_ = {{"runc", paths.RunscWrapper}};
    if (::access("/usr/bin/runsc", X_OK) == 0) {
      // The system's wrapper with the platform that works here, run where
      // /proc/sys/net is hidden so that this runsc keeps its own network
      // stack inside a network namespace.
      auto text = RunscWrapperScript("ptrace", "");
      ASSERT_TRUE(text.has_value());
      std::string w = *text;
      const std::string call = "exec /opt/quorvane/bin/runsc ";
      size_t at = w.find(call);
      ASSERT_NE(at, std::string::npos);
      w.replace(at, call.size(),
                "exec /usr/bin/unshare --mount --propagation slave /bin/sh -c "
                "'mount -t tmpfs -o ro,size=4k none /proc/sys/net && exec /usr/bin/runsc \"$@\"' runsc ");
      WriteAll(dir_ + "/runsc-wrapper", w, 0755);
      runtimes_.emplace_back("gvisor", dir_ + "/runsc-wrapper");
    }
    image_ = ImportImage();

    // The usage of a finished run comes through the engine's seam, as the
    // daemon gives it: the engine's own reading of the cgroup.
    HostSeams seams;
    seams.usage = [](const Context& ctx, const std::string& id, Usage* u) { *u = self_->CgroupUsage(ctx, id); };
    auto e = ContainerdEngine::Connect(sock_, {dir_ + "/builds"}, std::move(seams));
    ASSERT_TRUE(e.has_value()) << e.error().Message() << "\n" << ReadAll(dir_ + "/containerd.log");
    engine_ = std::move(*e);
    self_ = engine_.get();
  }

  // One layer of busybox and its links, imported unpacked under a local
  // name that pins its manifest.
  static std::string ImportImage() {
    std::string root = dir_ + "/rootfs";
    fs::create_directories(root + "/bin");
    fs::copy_file("/bin/busybox", root + "/bin/busybox");
    for (const char* l : {"sh", "sleep", "cat", "head", "dd"}) fs::create_symlink("busybox", root + "/bin/" + l);
    std::string layer_tar = dir_ + "/layer.tar";
    auto t = RunTool({"tar", "--numeric-owner", "--owner=0", "--group=0", "-C", root, "-cf", layer_tar, "bin"});
    EXPECT_TRUE(t.has_value() && t->exit.Success());
    std::string layer = ReadAll(layer_tar);
    std::string layer_digest = "sha256:" + Sha256Hex(layer);
    std::string cfg = json{{"architecture", "amd64"},
                           {"os", "linux"},
                           {"config", {{"Env", {"PATH=/bin"}}, {"Cmd", {"sh"}}, {"WorkingDir", "/"}}},
                           {"rootfs", {{"type", "layers"}, {"diff_ids", {layer_digest}}}}}
                          .dump();
    std::string man = json{{"schemaVersion", 2},
                           {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                           {"config",
                            {{"mediaType", "application/vnd.oci.image.config.v1+json"},
                             {"digest", "sha256:" + Sha256Hex(cfg)},
                             {"size", cfg.size()}}},
                           {"layers",
                            {{{"mediaType", "application/vnd.oci.image.layer.v1.tar"},
                              {"digest", layer_digest},
                              {"size", layer.size()}}}}}
                          .dump();
    std::string man_digest = "sha256:" + Sha256Hex(man);
    std::string ref = std::string(kLocalImagePrefix) + "/app/qvcgimg@" + man_digest;
    std::string oci = dir_ + "/oci";
    fs::create_directories(oci + "/blobs/sha256");
    for (const std::string* b : {&layer, &cfg, &man}) WriteAll(oci + "/blobs/sha256/" + Sha256Hex(*b), *b);
    WriteAll(oci + "/oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
    WriteAll(oci + "/index.json", json{{"schemaVersion", 2},
                                       {"manifests",
                                        {{{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                                          {"digest", man_digest},
                                          {"size", man.size()},
                                          {"annotations", {{"io.containerd.image.name", ref}}}}}}}
                                      .dump());
    auto tar = RunTool({"tar", "-C", oci, "-cf", dir_ + "/image.tar", "."});
    EXPECT_TRUE(tar.has_value() && tar->exit.Success());
    auto imp = Ctr({"image", "import", "--no-unpack", dir_ + "/image.tar"});
    EXPECT_TRUE(imp.exit.Success()) << imp.out << imp.err;
    return ref;
  }

  static base::RunResult Ctr(std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/ctr", "--address", sock_, "--namespace", std::string(kNamespace)};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunTool(argv);
    if (!r) {
      base::RunResult f;
      f.exit.code = 1;
      f.err = r.error().Message();
      return f;
    }
    return *r;
  }

  static void TearDownTestSuite() {
    self_ = nullptr;
    engine_.reset();
    for (const auto& id : ids_) {
      Ctr({"task", "kill", "-s", "SIGKILL", id});
      Ctr({"task", "rm", "-f", id});
      Ctr({"container", "rm", id});
    }
    if (daemon_) {
      (void)daemon_->Signal(SIGTERM);
      (void)daemon_->Wait();
      daemon_.reset();
    }
    // What containerd and runc leave outside the private root: shim
    // sockets and the containers' cgroups (the parent only once empty).
    for (const auto& id : ids_) {
      std::string s = "/run/containerd/s/" + Sha256Hex(sock_ + "/" + std::string(kNamespace) + "/" + id);
      ::unlink(s.c_str());
      for (const char* ctl : kControllers) {
        ::rmdir(("/sys/fs/cgroup/" + std::string(ctl) + "/" + std::string(kNamespace) + "/" + id).c_str());
      }
      ::rmdir(("/sys/fs/cgroup/" + std::string(kNamespace) + "/" + id).c_str());
    }
    for (const char* ctl : kControllers) {
      ::rmdir(("/sys/fs/cgroup/" + std::string(ctl) + "/" + std::string(kNamespace)).c_str());
    }
    if (!dir_.empty()) {
      (void)RunTool({"/bin/sh", "-c", "grep -o ' " + dir_ + "[^ ]*' /proc/mounts | sort -r | xargs -r -n1 umount -l"});
      fs::remove_all(dir_);
    }
    paths = saved_;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(engine_) << "no engine";
  }

  // Ids carry a tag of this run: their cgroups are the machine's.
  Spec MakeSpec(const std::string& name, std::vector<std::string> args) {
    Spec s;
    s.ID = name + "-" + tag_;
    ids_.push_back(s.ID);
    s.Image = image_;
    s.Args = std::move(args);
    s.UID = s.GID = 200124;
    s.Class = "runsc";
    s.Network.Name = "qv-test";
    s.Network.Bridge = "quorvane-t";
    s.Network.Subnet = "10.92.250.0/24";
    s.MemoryMB = 64;
    s.CPUs = 0.5;
    // A gVisor sandbox's own host threads (60 or more) count here too.
    s.Pids = 512;
    return s;
  }

  void StatsUsageAndWeight(const std::string& runtime);
  void RunPastTheMemoryLimit(const std::string& runtime);

  // Where the container's memory figures live on this host.
  static std::string MemoryDir(const std::string& id) {
    std::string root(kCgroupRoot);
    if (CgroupV2(root)) return root + "/quorvane/" + id;
    return root + "/memory/quorvane/" + id;
  }
};

TEST_F(RuntimeCgroupLive, StatsUsageAndWeightOfARunningContainer) {
  for (const auto& [runtime, wrapper] : runtimes_) {
    SCOPED_TRACE(runtime);
    paths.RunscWrapper = wrapper;
    StatsUsageAndWeight(runtime);
  }
}

void RuntimeCgroupLive::StatsUsageAndWeight(const std::string& runtime) {
  base::Context bg;
  Spec s = MakeSpec("quorvane-test-cg-" + runtime, {"sh", "-c", "while :; do :; done"});
  s.CPUWeight = 300;
  s.LogPath = dir_ + "/cg-" + runtime + ".log";
  auto inst = engine_->Start(bg, s);
  ASSERT_TRUE(inst.has_value()) << inst.error().Message();

  // A busy loop: its CPU time grows between two samples.
  auto t0 = std::chrono::steady_clock::now();
  auto first = engine_->Stats(bg, s.ID);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  std::this_thread::sleep_for(400ms);
  auto second = engine_->Stats(bg, s.ID);
  auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_GT(second->CPUUsec, first->CPUUsec);
  // The quota holds it to half a CPU, give or take one 100 ms period.
  EXPECT_LT(second->CPUUsec - first->CPUUsec, took / 2 + 100000);
  EXPECT_GT(second->MemoryBytes, 0);

  Usage u = engine_->CgroupUsage(bg, s.ID);
  EXPECT_EQ(u.Err, "");
  EXPECT_EQ(u.Cgroup, MemoryDir(s.ID));
  EXPECT_EQ(u.MemoryMax, "67108864");
  EXPECT_EQ(u.PidsMax, "512");
  EXPECT_EQ(u.CPUMax, "50000 100000");
  EXPECT_EQ(u.CPUWeight, "300");
  EXPECT_GE(u.PidsPeak, 1);
  EXPECT_EQ(u.MemoryOOMKill, 0);

  ASSERT_TRUE(engine_->SetCPUWeight(bg, s.ID, 50).has_value());
  EXPECT_EQ(engine_->CgroupUsage(bg, s.ID).CPUWeight, "50");
  auto bad = engine_->SetCPUWeight(bg, s.ID, 0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "runtime: cpu.weight 0 must be 1..10000");

  ASSERT_TRUE(engine_->StopWithGraceCap(bg, s.ID, 1s).has_value());
  // Once removed: a weight change is for a container that is gone, the
  // statistics are containerd's not-found, the picture says it has none.
  auto gone = engine_->SetCPUWeight(bg, s.ID, 50);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(base::Is(gone.error(), ErrGone)) << gone.error().Message();
  auto st = engine_->Stats(bg, s.ID);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsNotFound(st.error())) << st.error().Message();
  EXPECT_FALSE(base::Is(st.error(), ErrGone));
  EXPECT_EQ(engine_->CgroupUsage(bg, s.ID).Err, "no cgroupsPath in the container's runtime settings");
}

TEST_F(RuntimeCgroupLive, ARunPastItsMemoryLimitReportsTheKill) {
  for (const auto& [runtime, wrapper] : runtimes_) {
    SCOPED_TRACE(runtime);
    paths.RunscWrapper = wrapper;
    RunPastTheMemoryLimit(runtime);
  }
}

void RuntimeCgroupLive::RunPastTheMemoryLimit(const std::string& runtime) {
  // The string doubles until the 16 MiB limit ends the shell.
  Spec s = MakeSpec("quorvane-test-cgoom-" + runtime, {"sh", "-c", "x=0123456789abcdef; while :; do x=$x$x; done"});
  // gVisor's sandbox is charged to the same cgroup: at 16 MiB the kill can
  // land in the runtime's own start, before the shell runs at all.
  const int64_t limit = runtime == "gvisor" ? 96 : 16;
  s.MemoryMB = limit;
  Usage u;
  s.Usage = &u;
  ExitResult r = engine_->Run(base::Context::Background(), s, {});
  EXPECT_EQ(r.Code, 137) << r.Error.Message();
  EXPECT_EQ(u.Err, "");
  EXPECT_EQ(u.Cgroup, MemoryDir(s.ID));
  EXPECT_EQ(u.MemoryMax, std::to_string(limit << 20));
  EXPECT_GE(u.MemoryOOMKill, 1);
  EXPECT_GE(u.MemoryMaxHits, 1);
  EXPECT_GE(u.MemoryPeakMB, limit - 1);
  EXPECT_LE(u.MemoryPeakMB, limit);
}

}  // namespace
}  // namespace qv::runtime
