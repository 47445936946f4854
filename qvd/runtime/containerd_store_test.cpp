// The engine's leftover removal and image store against a real containerd
// of its own (private config, root, state and socket, in a network
// namespace of its own, stopped by its process id), with images packed
// here from the static busybox. The masquerade sweep runs the real iptables
// inside a network namespace the test pins, so the host's tables are never
// touched.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <cmath>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "base/random.h"
#include "gtest/gtest.h"
#include "qvd/net/leftover_masq.h"
#include "qvd/runtime/containerd.h"
#include "qvd/runtime/harden.h"

namespace qv::runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::string Sha(std::string_view data) {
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

std::string Slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void Put(const std::string& p, std::string_view data, mode_t mode = 0644) {
  std::ofstream(p, std::ios::binary) << data;
  ::chmod(p.c_str(), mode);
}

base::RunResult Sh(std::vector<std::string> argv) {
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

TEST(RuntimeImageNames, KeptImageDigestKnowsBothLocalForms) {
  const std::string d = "sha256:" + std::string(64, 'a');
  const std::string p = std::string(kLocalImagePrefix);
  const struct {
    std::string ref;
    bool kept;
  } cases[] = {
      {p + "/app/abcdef@" + d, true},
      {p + "/app/abcdefghijklmnopqrstuvwxyz234567@" + d, true},
      {p + "/app/abcde@" + d, false},       // project name too short
      {p + "/app/abcde8@" + d, false},      // 8 is not in the project alphabet
      {p + "/app/abcdef@" + d.substr(0, 70), false},  // 63 digits
      {p + "/app/abcdef@sha256:" + std::string(64, 'A'), false},
      {p + "/service/postgres@" + d, true},
      {p + "/service/postgrest@" + d, true},
      {p + "/service/postgis@" + d, true},
      {p + "/service/rest@" + d, false},    // the service, not its image key
      {p + "/service/nginx@" + d, false},
      {p + "/build/abc@" + d, false},
      {"docker.io/library/node@" + d, false},
  };
  for (const auto& c : cases) {
    auto got = KeptImageDigest(c.ref);
    EXPECT_EQ(got.has_value(), c.kept) << c.ref;
    if (got) {
      EXPECT_EQ(*got, d) << c.ref;
    }
  }
}

TEST(RuntimeLeftoverRules, ServicesStopInRankOrderWithTheirGraces) {
  EXPECT_EQ(StopRank("quorvane-svc-p1-postgres"), 10);
  EXPECT_EQ(StopRank("quorvane-svc-p1-redis"), 9);
  EXPECT_EQ(StopRank("quorvane-svc-p1-rest"), 8);
  EXPECT_EQ(StopRank("quorvane-svc-p1-studio"), 1);
  EXPECT_EQ(StopRank("quorvane-app-p1-3"), 0);
  EXPECT_EQ(StopRank("quorvane-svc-postgres"), 0);  // no project
  EXPECT_EQ(stopGroup("quorvane-svc-my-proj-auth"), "my-proj");
  EXPECT_EQ(stopGroup("quorvane-app-x-1"), "quorvane-app-x-1");
  EXPECT_EQ(LeftoverGrace("quorvane-svc-p-auth"), 1s);
  EXPECT_EQ(LeftoverGrace("quorvane-svc-p-studio"), 1s);
  EXPECT_EQ(LeftoverGrace("quorvane-svc-p-postgres"), 0s);
  EXPECT_EQ(LeftoverGrace("quorvane-svc-p-storage"), 0s);
  EXPECT_EQ(LeftoverGrace("quorvane-app-p-1"), 0s);
}

class RuntimeStore : public ::testing::Test {
 protected:
  static inline std::string dir_, sock_, skip_, layer_, layerDigest_;
  static inline std::string tag_ = base::RandomHex(3);
  static inline std::unique_ptr<base::Process> daemon_;
  static inline HostPaths saved_;
  static inline std::vector<std::string> ids_;

  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      skip_ = "needs root to run containerd";
      return;
    }
    for (const char* p : {"/usr/bin/containerd", "/usr/bin/ctr", "/usr/sbin/runc", "/bin/busybox", "/usr/bin/unshare",
                          "/usr/bin/nsenter", "/usr/sbin/iptables"}) {
      if (::access(p, X_OK) != 0) {
        skip_ = std::string(p) + " is not installed";
        return;
      }
    }
    char tmpl[] = "/tmp/qv-store-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    sock_ = dir_ + "/containerd.sock";
    Put(dir_ + "/config.toml",
        "version = 2\nroot = \"" + dir_ + "/root\"\nstate = \"" + dir_ + "/state\"\n"
        "disabled_plugins = [\"io.containerd.grpc.v1.cri\", \"io.containerd.snapshotter.v1.aufs\", "
        "\"io.containerd.snapshotter.v1.btrfs\", \"io.containerd.snapshotter.v1.zfs\", "
        "\"io.containerd.snapshotter.v1.devmapper\"]\n"
        "[grpc]\n  address = \"" + sock_ + "\"\n[ttrpc]\n  address = \"" + sock_ + ".ttrpc\"\n"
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
    paths.RunscRoot = dir_ + "/runsc-root";
    paths.Resolv = dir_ + "/resolv.conf";
    paths.RunscWrapper = dir_ + "/runc-wrapper";
    Put(paths.Resolv, "nameserver 127.0.0.1\n");
    Put(paths.RunscWrapper, "#!/bin/sh\nexec /usr/sbin/runc \"$@\"\n", 0755);

    std::string root = dir_ + "/rootfs";
    fs::create_directories(root + "/bin");
    fs::copy_file("/bin/busybox", root + "/bin/busybox");
    for (const char* l : {"sh", "echo", "sleep", "cat", "date"}) fs::create_symlink("busybox", root + "/bin/" + l);
    auto t = Sh({"tar", "--numeric-owner", "--owner=0", "--group=0", "-C", root, "-cf", dir_ + "/layer.tar", "bin"});
    ASSERT_TRUE(t.exit.Success()) << t.err;
    layer_ = Slurp(dir_ + "/layer.tar");
    layerDigest_ = "sha256:" + Sha(layer_);
    fs::create_directories(dir_ + "/builds/shared");
    ::chmod((dir_ + "/builds/shared").c_str(), 0777);
  }

  static void TearDownTestSuite() {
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
    for (const auto& id : ids_) {
      ::unlink(("/run/containerd/s/" + Sha(sock_ + "/" + std::string(kNamespace) + "/" + id)).c_str());
      for (const char* ctl : {"memory", "cpu", "cpuacct", "pids", "blkio", "devices", "freezer", "cpuset", "net_cls",
                              "perf_event", "hugetlb", "systemd", "unified"}) {
        ::rmdir(("/sys/fs/cgroup/" + std::string(ctl) + "/" + std::string(kNamespace) + "/" + id).c_str());
      }
    }
    if (!dir_.empty()) {
      ::umount2((dir_ + "/netns").c_str(), MNT_DETACH);
      (void)Sh({"/bin/sh", "-c", "grep -o ' " + dir_ + "[^ ]*' /proc/mounts | sort -r | xargs -r -n1 umount -l"});
      fs::remove_all(dir_);
    }
    paths = saved_;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(daemon_) << "containerd did not start";
  }

  static base::RunResult Ctr(std::vector<std::string> args, std::string ns = std::string(kNamespace)) {
    std::vector<std::string> argv = {"/usr/bin/ctr", "--address", sock_, "--namespace", ns};
    argv.insert(argv.end(), args.begin(), args.end());
    return Sh(argv);
  }

  // An image of the busybox layer with this configuration, imported into
  // namespace ns under name (where "@DIGEST" becomes "@" and the manifest's
  // digest); that digest.
  static std::string ImportImage(const std::string& ns, const std::string& name, const json& config) {
    std::string cfg = config.dump();
    json manifest = {{"schemaVersion", 2},
                     {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                     {"config",
                      {{"mediaType", "application/vnd.oci.image.config.v1+json"},
                       {"digest", "sha256:" + Sha(cfg)},
                       {"size", cfg.size()}}},
                     {"layers",
                      {{{"mediaType", "application/vnd.oci.image.layer.v1.tar"},
                        {"digest", layerDigest_},
                        {"size", layer_.size()}}}}};
    std::string man = manifest.dump();
    std::string oci = dir_ + "/oci-" + base::RandomHex(4);
    fs::create_directories(oci + "/blobs/sha256");
    for (const std::string* b : {&layer_, &cfg, &man}) Put(oci + "/blobs/sha256/" + Sha(*b), *b);
    Put(oci + "/oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
    std::string named = name;
    if (auto at = named.find("@DIGEST"); at != std::string::npos) named.replace(at, 7, "@sha256:" + Sha(man));
    json index = {{"schemaVersion", 2},
                  {"manifests",
                   {{{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                     {"digest", "sha256:" + Sha(man)},
                     {"size", man.size()},
                     {"annotations", {{"io.containerd.image.name", named}}}}}}};
    Put(oci + "/index.json", index.dump());
    auto tar = Sh({"tar", "-C", oci, "-cf", oci + ".tar", "."});
    EXPECT_TRUE(tar.exit.Success()) << tar.err;
    auto imp = Ctr({"image", "import", "--no-unpack", oci + ".tar"}, ns);
    EXPECT_TRUE(imp.exit.Success()) << imp.out << imp.err;
    return "sha256:" + Sha(man);
  }

  static json Config(json extra = json::object()) {
    json c = {{"architecture", "amd64"},
              {"os", "linux"},
              {"config", {{"Env", {"PATH=/bin"}}, {"Cmd", {"sh"}}}},
              {"rootfs", {{"type", "layers"}, {"diff_ids", {layerDigest_}}}}};
    for (auto& [k, v] : extra.items()) c["config"][k] = v;
    return c;
  }

  static std::string Tagged(const std::string& id) { return id + tag_; }

  Spec LongRunning(const std::string& id, const std::string& image, const std::string& script, int signal,
                   std::chrono::seconds grace) {
    ids_.push_back(id);
    Spec s;
    s.ID = id;
    s.Image = image;
    s.Args = {"sh", "-c", script};
    s.UID = s.GID = 200123;
    s.Class = "runsc";
    s.Network.Name = "qv-test";
    s.Network.Bridge = "quorvane-t";
    s.Network.Subnet = "10.92.250.0/24";
    s.MemoryMB = 32;
    s.CPUs = 0.2;
    s.Pids = 64;
    s.StopSignal = signal;
    s.StopGrace = grace;
    s.LogPath = dir_ + "/" + id + ".log";
    s.Mounts = {{dir_ + "/builds/shared", "/shared", false}};
    return s;
  }
};

// A container that notes the signal it gets in the shared log and goes on
// until it is killed, so each stop waits out its whole grace.
std::string Noter(const std::string& name, const std::string& sig) {
  return "trap 'echo " + name + " $(cat /proc/uptime) >> /shared/order' " + sig + "; echo up > /shared/up-" + name +
         "; while :; do sleep 0.1; done";
}

TEST_F(RuntimeStore, LeftoversAreStoppedByGroupThenOrphanChainsGo) {
  const auto bg = base::Context::Background();
  const std::string image = std::string(kLocalImagePrefix) + "/app/leftovers@" +
                            ImportImage(std::string(kNamespace), std::string(kLocalImagePrefix) + "/app/leftovers@DIGEST",
                                        Config());

  // The network namespace the sweep's iptables runs in.
  const std::string ns = dir_ + "/netns";
  Put(ns, "");
  ASSERT_TRUE(Sh({"/usr/bin/unshare", "--net=" + ns, "/bin/true"}).exit.Success());
  const std::string ipt = dir_ + "/iptables";
  Put(ipt, "#!/bin/sh\nexec /usr/bin/nsenter --net=" + ns + " /usr/sbin/iptables \"$@\"\n", 0755);
  const std::string net = "quorvane-app-abcdefg";
  const std::string gone = Tagged("quorvane-app-gone-");
  const std::string foreign = Tagged("quorvane-app-foreign-");
  for (const std::string& id : {gone, foreign}) {
    std::string chain = net::MasqChain(net, id);
    std::string comment = "name: \"" + net + "\" id: \"" + id + "\"";
    for (std::vector<std::string> rule : {std::vector<std::string>{"-N", chain},
                                          {"-A", chain, "-d", "10.92.1.0/24", "-j", "ACCEPT", "-m", "comment",
                                           "--comment", comment},
                                          {"-A", "POSTROUTING", "-s", "10.92.1.9", "-j", chain, "-m", "comment",
                                           "--comment", comment}}) {
      rule.insert(rule.begin(), {"-t", "nat"});
      rule.insert(rule.begin(), ipt);
      auto r = Sh(rule);
      ASSERT_TRUE(r.exit.Success()) << r.err;
    }
  }

  HostSeams seams;
  net::Paths np;
  np.nat = [ipt](const base::Context& ctx) { return net::IptablesNAT(ctx, ipt); };
  seams.masq = net::MasqSeam(np);
  auto e = ContainerdEngine::Connect(sock_, {dir_ + "/builds"}, seams);
  ASSERT_TRUE(e.has_value()) << e.error().Message();
  auto& engine = **e;

  const std::string p1 = Tagged("p1"), p2 = Tagged("p2");
  const std::string copyA = Tagged("quorvane-app-a-1-"), copyB = Tagged("quorvane-app-a-2-");
  const std::string pg1 = "quorvane-svc-" + p1 + "-postgres", auth1 = "quorvane-svc-" + p1 + "-auth",
                    studio1 = "quorvane-svc-" + p1 + "-studio", pg2 = "quorvane-svc-" + p2 + "-postgres";
  const std::string other = Tagged("quorvane-other-");
  struct Made {
    std::string id, name;
    int sig;
    std::chrono::seconds grace;
  };
  const std::vector<Made> made = {
      {studio1, "studio1", 15, 10s}, {pg1, "pg1", 2, 2s}, {auth1, "auth1", 15, 10s}, {pg2, "pg2", 2, 2s},
      {copyA, "copyA", 15, 2s},      {copyB, "copyB", 15, 2s}, {other, "other", 15, 1s},
  };
  for (const Made& m : made) {
    auto inst = engine.Start(bg, LongRunning(m.id, image, Noter(m.name, m.sig == 2 ? "INT" : "TERM"), m.sig, m.grace));
    ASSERT_TRUE(inst.has_value()) << m.id << ": " << inst.error().Message();
  }
  for (const Made& m : made) {
    for (int i = 0; i < 100 && !fs::exists(dir_ + "/builds/shared/up-" + m.name); ++i) std::this_thread::sleep_for(50ms);
  }
  // Not ours: a container without the managed label under a prefix we sweep.
  ids_.push_back(foreign);
  ASSERT_TRUE(Ctr({"container", "create", image, foreign}).exit.Success());

  auto listed = engine.ListManaged(bg, {"quorvane-app-", "quorvane-app-a-"});
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  std::vector<std::string> apps = *listed;
  std::sort(apps.begin(), apps.end());
  EXPECT_EQ(apps, (std::vector<std::string>{copyA, copyB}));

  // As the daemon asks: builds, self-tests and app copies first.
  auto start = std::chrono::steady_clock::now();
  LeftoverResult first = engine.RemoveLeftovers(bg, {"quorvane-build-", "quorvane-selftest-", "quorvane-app-"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(first.Error.IsNil()) << first.Error.Message();
  EXPECT_EQ(first.Removed, (std::vector<std::string>{copyA, copyB, "nat chain " + net::MasqChain(net, gone) + " (" + gone + ")"}));
  EXPECT_LT(took, 20s);
  // The two copies are groups of their own: their stop signals come at
  // once, not one grace (2 s) apart.
  std::map<std::string, double> at;
  {
    std::istringstream in(Slurp(dir_ + "/builds/shared/order"));
    for (std::string name, up, idle; in >> name >> up >> idle;) at[name] = std::stod(up);
  }
  ASSERT_TRUE(at.contains("copyA") && at.contains("copyB")) << Slurp(dir_ + "/builds/shared/order");
  EXPECT_LT(std::abs(at["copyA"] - at["copyB"]), 1.0);
  auto chains = Sh({ipt, "-t", "nat", "-S"});
  EXPECT_EQ(chains.out.find(net::MasqChain(net, gone)), std::string::npos) << chains.out;
  EXPECT_NE(chains.out.find(net::MasqChain(net, foreign)), std::string::npos) << "a live container's chain went";

  // Then the services: each project's in rank order, postgres last.
  std::remove((dir_ + "/builds/shared/order").c_str());
  start = std::chrono::steady_clock::now();
  LeftoverResult second = engine.RemoveLeftovers(bg, {"quorvane-svc-"});
  took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(second.Error.IsNil()) << second.Error.Message();
  std::vector<std::string> want = {auth1, pg1, pg2, studio1};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(second.Removed, want);
  std::string order = Slurp(dir_ + "/builds/shared/order");
  std::string p1order;
  std::istringstream in(order);
  for (std::string name, up, idle; in >> name >> up >> idle;) {
    if (name != "pg2") p1order += name + " ";
  }
  EXPECT_EQ(p1order, "studio1 auth1 pg1 ") << order;
  // studio and auth are capped at 1 s (their labels say 10 s), postgres
  // keeps its own 2 s; the other project's postgres stops beside them.
  EXPECT_GE(took, 3800ms);
  EXPECT_LT(took, 9s);

  auto left = engine.ListManaged(bg, {"quorvane-"});
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(*left, (std::vector<std::string>{other}));
  EXPECT_TRUE(Ctr({"container", "info", foreign}).exit.Success()) << "the unmanaged container was removed";
  EXPECT_TRUE(engine.StopWithGraceCap(bg, other, 1s).has_value());
  Ctr({"container", "rm", foreign});
}

TEST_F(RuntimeStore, CopyImageMovesABuiltImageUnderItsPinnedName) {
  const auto bg = base::Context::Background();
  auto e = ContainerdEngine::Connect(sock_, {dir_ + "/builds"});
  ASSERT_TRUE(e.has_value()) << e.error().Message();
  auto& engine = **e;
  const std::string bk(kBuildkitNamespace);
  const std::string built = std::string(kLocalImagePrefix) + "/build/" + Tagged("b");
  const std::string digest = ImportImage(bk, built, Config({{"ExposedPorts", {{"8080/tcp", json::object()}}}}));
  const std::string to = std::string(kLocalImagePrefix) + "/app/copytest@" + digest;

  auto bad = engine.CopyImage(bg, bk, built, "quorvane.local/app/x@" + digest);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "runtime: bad image name \"quorvane.local/app/x@" + digest + "\"");

  const std::string other = std::string(kLocalImagePrefix) + "/app/copytest@sha256:" + std::string(64, '0');
  auto mismatch = engine.CopyImage(bg, bk, built, other);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().Message(), "runtime: image " + built + " is " + digest + ", not sha256:" + std::string(64, '0'));
  EXPECT_EQ(*engine.ListImages(bg, bk, built), (std::vector<std::string>{built})) << "the source must stay";
  const std::string mine = std::string(kLocalImagePrefix) + "/app/copytest";
  const std::string builds = std::string(kLocalImagePrefix) + "/build/";
  EXPECT_TRUE(engine.ListImages(bg, std::string(kNamespace), mine)->empty()) << "nothing may be imported";

  auto missing = engine.CopyImage(bg, bk, built + "-none", to);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("runtime: image " + built + "-none: ")) << missing.error().Message();

  // A second name for the same content in BuildKit's namespace, removed with
  // a collection after the copy: what the copy brought over must survive it.
  ASSERT_TRUE(Ctr({"image", "tag", built, built + "-keep"}, bk).exit.Success());
  auto copied = engine.CopyImage(bg, bk, built, to);
  ASSERT_TRUE(copied.has_value()) << copied.error().Message();
  EXPECT_TRUE(copied->SourceLeft.IsNil()) << copied->SourceLeft.Message();
  EXPECT_EQ(copied->Facts.Exposed, (std::vector<std::string>{"8080/tcp"}));
  EXPECT_GT(copied->Facts.Size, static_cast<int64_t>(layer_.size()));
  EXPECT_EQ(*engine.ListImages(bg, std::string(kNamespace), mine), (std::vector<std::string>{to}));
  EXPECT_TRUE(engine.ListImages(bg, std::string(kNamespace), builds)->empty()) << "the import's own name stayed";
  EXPECT_EQ(*engine.ListImages(bg, bk, std::string(kLocalImagePrefix) + "/build/"),
            (std::vector<std::string>{built + "-keep"}));
  ASSERT_TRUE(Ctr({"image", "rm", "--sync", built + "-keep"}, bk).exit.Success());
  EXPECT_TRUE(engine.ListImages(bg, bk, "")->empty());

  Spec s;
  s.ID = Tagged("quorvane-test-copied-");
  ids_.push_back(s.ID);
  s.Image = to;
  s.Args = {"sh", "-c", "echo from-the-copy"};
  s.UID = s.GID = 200123;
  s.Class = "runsc";
  s.Network.Name = "qv-test";
  s.Network.Bridge = "quorvane-t";
  s.Network.Subnet = "10.92.250.0/24";
  s.MemoryMB = 32;
  s.CPUs = 0.2;
  s.Pids = 64;
  std::string out;
  auto r = engine.Run(bg, s, [&](std::string_view b) { out += b; });
  EXPECT_EQ(r.Code, 0) << r.Error.Message();
  EXPECT_EQ(out, "from-the-copy\n");

  auto facts = engine.ImageInfo(bg, to);
  ASSERT_TRUE(facts.has_value()) << facts.error().Message();
  EXPECT_EQ(facts->Size, copied->Facts.Size);
  EXPECT_TRUE(engine.RemoveImage(bg, std::string(kNamespace), to).has_value());
  EXPECT_TRUE(engine.RemoveImage(bg, std::string(kNamespace), to).has_value()) << "a missing name is success";
  EXPECT_TRUE(engine.ListImages(bg, std::string(kNamespace), mine)->empty());
}

}  // namespace
}  // namespace qv::runtime
