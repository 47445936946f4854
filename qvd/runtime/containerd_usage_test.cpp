// The cgroup of real running containers, read and written through the
// engine on the host's own cgroup tree (version 1 on this kind of machine).
// A private containerd (private_containerd_test.h): own config, root,
// state and socket under a temporary folder, in a network namespace of its
// own; containers run under runc behind the gVisor wrapper's path, and under
// gVisor (systrap) when runsc is installed, from a one-layer image packed
// here from the static busybox.
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/random.h"
#include "gtest/gtest.h"
#include "qvd/runtime/cgroup.h"
#include "qvd/runtime/containerd.h"
#include "qvd/runtime/harden.h"
#include "qvd/runtime/private_containerd_test.h"
#include "testing/status.h"

namespace qv::runtime {
namespace {

using namespace std::chrono_literals;
using livetest::PrivateContainerd;
using livetest::ReadAll;

class RuntimeCgroupLive : public ::testing::Test {
 protected:
  static inline PrivateContainerd cd_;
  static inline std::string dir_, sock_, image_, skip_;
  static inline std::string tag_ = base::RandomHex(3);
  static inline std::unique_ptr<ContainerdEngine> engine_;
  static inline std::vector<std::string> ids_;
  // The wrappers the shim runs, by the runtime behind them.
  static inline std::vector<std::pair<std::string, std::string>> runtimes_;

  static void SetUpTestSuite() {
    skip_ = PrivateContainerd::Missing({});
    if (!skip_.empty()) return;
    ASSERT_NO_FATAL_FAILURE(cd_.Start("/tmp/qv-cgl-XXXXXX"));
    dir_ = cd_.dir;
    sock_ = cd_.sock;
    cd_.UseRunc("runc-root");
    runtimes_ = {{"runc", paths.RunscWrapper}};
    if (::access("/usr/bin/runsc", X_OK) == 0) {
      ASSERT_NO_FATAL_FAILURE(PrivateContainerd::WriteGvisorWrapper(dir_ + "/runsc-wrapper"));
      runtimes_.emplace_back("gvisor", dir_ + "/runsc-wrapper");
    }
    // One layer of busybox and its links, imported unpacked under a local
    // name that pins its manifest.
    ASSERT_NO_FATAL_FAILURE(cd_.MakeLayer({"sh", "sleep", "cat", "head", "dd"}));
    const std::string name = std::string(kLocalImagePrefix) + "/app/qvcgimg@";
    image_ = name + cd_.ImportImage(paths.Namespace, name + "DIGEST", cd_.Config({{"WorkingDir", "/"}}).dump());

    // No usage seam: a finished run's usage is the engine's own reading of
    // the cgroup.
    auto e = ContainerdEngine::Connect(sock_, {dir_ + "/builds"});
    ASSERT_TRUE(IsOk(e)) << ReadAll(dir_ + "/containerd.log");
    engine_ = std::move(*e);
  }

  static void TearDownTestSuite() {
    engine_.reset();
    cd_.Stop(ids_);
    cd_.Remove();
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
    // A gVisor sandbox's own host threads (60 or more) count here too.
    livetest::Sandboxed(s, 64, 0.5, 512);
    return s;
  }

  void StatsUsageAndWeight(const std::string& runtime);
  void RunPastTheMemoryLimit(const std::string& runtime);

  // Where the container's memory figures live on this host.
  static std::string MemoryDir(const std::string& id) {
    std::string root(kCgroupRoot);
    if (CgroupV2(root)) return root + "/" + paths.Namespace + "/" + id;
    return root + "/memory/" + paths.Namespace + "/" + id;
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
  ASSERT_TRUE(IsOk(inst));

  // A busy loop: its CPU time grows between two samples.
  auto t0 = std::chrono::steady_clock::now();
  auto first = engine_->Stats(bg, s.ID);
  ASSERT_TRUE(IsOk(first));
  std::this_thread::sleep_for(400ms);
  auto second = engine_->Stats(bg, s.ID);
  auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(IsOk(second));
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
