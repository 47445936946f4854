// The cgroup readers and writers on trees made in a temporary folder: a
// version 2 tree (what users' machines have) and a version 1 tree laid out
// as this kind of machine has it. containerd_usage_test.cpp reads the
// cgroup of a real running container.
#include "qvd/runtime/cgroup.h"

#include <cerrno>

#include "base/fd.h"
#include "gtest/gtest.h"
#include "qvd/runtime/harden.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::runtime {
namespace {

using qv::testing::TempDir;

TEST(RuntimeCgroup, DirOfPlainAndSystemdPaths) {
  const struct {
    std::string root, path, want;
  } cases[] = {
      {"/sys/fs/cgroup", "/quorvane/abc", "/sys/fs/cgroup/quorvane/abc"},
      {"/sys/fs/cgroup", "quorvane/abc", "/sys/fs/cgroup/quorvane/abc"},
      {"/sys/fs/cgroup", "system.slice:quorvane:abc", "/sys/fs/cgroup/system.slice/quorvane-abc.scope"},
      {"/sys/fs/cgroup", "a-b-c.slice:p:n", "/sys/fs/cgroup/a.slice/a-b.slice/a-b-c.slice/p-n.scope"},
      {"/sys/fs/cgroup", "a-b.slice:cri:x", "/sys/fs/cgroup/a.slice/a-b.slice/cri-x.scope"},
      {"/sys/fs/cgroup/memory", "/quorvane/abc", "/sys/fs/cgroup/memory/quorvane/abc"},
      // A path that begins with "/" is a folder even when it holds ":".
      {"/sys/fs/cgroup", "/odd:name", "/sys/fs/cgroup/odd:name"},
  };
  // Printing the path tells which row failed, as the loop goes on after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(CgroupDir(c.root, c.path), c.want) << c.path;
}

// Each row builds a fresh folder and checks either both numbers or the complete error message. The
// rows cover a repeated key, where the last value wins, a line with three fields, a negative
// number, and 9223372036854775808, which is one more than a signed 64-bit value holds.
TEST(RuntimeCgroup, StatsOfAVersion2Folder) {
  const struct {
    std::string memory, cpu;
    int64_t usec, bytes;
    std::string err;  // after "runtime: <dir>/"
  } cases[] = {
      {"4096\n", "usage_usec 5\nuser_usec 3\nsystem_usec 2\n", 5, 4096, ""},
      {"0", "usage_usec 5\nusage_usec 9", 9, 0, ""},
      {"1", "usage_usec 5\nnr_periods 1 2", 0, 0, "cpu.stat: bad line"},
      {"max\n", "usage_usec 5", 0, 0, "memory.current: not a size"},
      {"-1", "usage_usec 5", 0, 0, "memory.current: not a size"},
      {"1", "user_usec 3\nsystem_usec 1", 0, 0, "cpu.stat: no usage_usec"},
      {"1", "usage_usec -4", 0, 0, "cpu.stat: bad usage_usec"},
      {"1", "usage_usec 9223372036854775808", 0, 0, "cpu.stat: bad usage_usec"},
      // Up to 4096 bytes a file is read whole.
      {"1", "usage_usec 7" + std::string(4096 - 12, ' '), 7, 1, ""},
  };
  for (const auto& c : cases) {
    TempDir t("qv-cg");
    t.Write("c/memory.current", c.memory);
    t.Write("c/cpu.stat", c.cpu);
    auto r = ReadStats(t / "c");
    if (c.err.empty()) {
      ASSERT_TRUE(IsOk(r)) << c.cpu;
      EXPECT_EQ(r->CPUUsec, c.usec);
      EXPECT_EQ(r->MemoryBytes, c.bytes);
    } else {
      ASSERT_FALSE(r.has_value()) << c.cpu;
      EXPECT_EQ(r.error().Message(), "runtime: " + (t / "c") + "/" + c.err);
    }
  }

  TempDir t("qv-cg");
  t.Write("c/memory.current", "1");
  // "usage_usec 7" is 12 characters, so the padding brings this file to 4097 bytes, one over the
  // cap; the last row above stops at exactly 4096.
  t.Write("c/cpu.stat", "usage_usec 7" + std::string(4097 - 12, ' '));
  auto r = ReadStats(t / "c");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "runtime: " + (t / "c/cpu.stat") + " is too long");
  // A file that is not there is the system's error, as it came.
  r = ReadStats(t / "gone");
  ASSERT_FALSE(r.has_value());
  // The errno must survive in the error, so that a caller can tell a removed cgroup from a bad
  // file.
  EXPECT_EQ(base::ErrnoOf(r.error()), ENOENT) << r.error().Message();
}

// A container's folder with every file a version 2 cgroup has, below a
// hosted parent with a reserve.
void WriteV2Container(const TempDir& t) {
  // This file alone makes CgroupV2 choose the version 2 branch; without it the same calls would
  // look below memory/, cpu/ and the other controllers.
  t.Write("cgroup.controllers", "cpu memory pids\n");
  // The parent's reserve differs from the container's own 0 below, so mixing up the two would
  // show. The folder name has to equal paths.Namespace for the hosted parent functions to find it.
  t.Write("quorvane/memory.low", "2147483648\n");
  t.Write("quorvane/abc/memory.current", "52428800\n");
  t.Write("quorvane/abc/cpu.stat", "usage_usec 1500\nuser_usec 1000\nsystem_usec 500\n");
  // The counters differ from one another, so a field filled from the wrong key is caught.
  t.Write("quorvane/abc/memory.events", "low 0\nhigh 0\nmax 3\noom 2\noom_kill 1\noom_group_kill 0\n");
  // 65 * 1048576 bytes, so the peak must read as exactly 65 MiB.
  t.Write("quorvane/abc/memory.peak", "68157440\n");
  t.Write("quorvane/abc/pids.events", "max 4\n");
  t.Write("quorvane/abc/pids.peak", "17\n");
  t.Write("quorvane/abc/memory.max", "67108864\n");
  t.Write("quorvane/abc/pids.max", "64\n");
  t.Write("quorvane/abc/cpu.max", "50000 100000\n");
  t.Write("quorvane/abc/memory.low", "0\n");
  t.Write("quorvane/abc/cpu.weight", "100\n");
}

TEST(RuntimeCgroup, UsageOfAVersion2Folder) {
  TempDir t("qv-cg");
  WriteV2Container(t);
  Usage u = UsageAt(t.path(), "/quorvane/abc");
  EXPECT_EQ(u.Err, "");
  EXPECT_EQ(u.Cgroup, t / "quorvane/abc");
  EXPECT_EQ(u.MemoryMaxHits, 3);
  EXPECT_EQ(u.MemoryOOM, 2);
  EXPECT_EQ(u.MemoryOOMKill, 1);
  EXPECT_EQ(u.MemoryPeakMB, 65);
  EXPECT_EQ(u.PidsMaxHits, 4);
  EXPECT_EQ(u.PidsPeak, 17);
  EXPECT_EQ(u.MemoryMax, "67108864");
  EXPECT_EQ(u.PidsMax, "64");
  EXPECT_EQ(u.CPUMax, "50000 100000");
  EXPECT_EQ(u.MemoryLow, "0");
  EXPECT_EQ(u.CPUWeight, "100");
  // Neither the container's folder nor the root is in the list, and the newline of the file is
  // trimmed.
  EXPECT_EQ(u.AncestorLow, std::vector<std::string>{t / "quorvane=2147483648"});

  auto s = StatsAt(t.path(), "/quorvane/abc");
  ASSERT_TRUE(IsOk(s));
  EXPECT_EQ(s->CPUUsec, 1500);
  EXPECT_EQ(s->MemoryBytes, 52428800);

  // Without the peaks, those two are named in the order they are read;
  // a value that does not parse counts as 0.
  ::unlink((t / "quorvane/abc/memory.peak").c_str());
  ::unlink((t / "quorvane/abc/pids.peak").c_str());
  // Three odd lines: a value that is no number counts as 0, a key without a value is skipped, and
  // blanks around a pair are trimmed, so oom_kill still reads 6.
  t.Write("quorvane/abc/memory.events", "max x\noom\n oom_kill 6 \n");
  u = ReadUsage(t / "quorvane/abc", t.path());
  EXPECT_EQ(u.Err, "missing memory.peak, pids.peak");
  EXPECT_EQ(u.MemoryMaxHits, 0);
  EXPECT_EQ(u.MemoryOOM, 0);
  EXPECT_EQ(u.MemoryOOMKill, 6);
  EXPECT_EQ(u.MemoryPeakMB, 0);
  EXPECT_EQ(u.CPUWeight, "100");

  // A container already removed: nothing but the note.
  u = ReadUsage(t / "quorvane/gone", t.path());
  // With the folder itself absent, the note replaces the long list of missing files.
  EXPECT_EQ(u.Err, "cgroup " + (t / "quorvane/gone") + " is gone");
  EXPECT_EQ(u.MemoryMaxHits + u.MemoryOOM + u.MemoryOOMKill + u.MemoryPeakMB + u.PidsMaxHits + u.PidsPeak, 0);
  EXPECT_EQ(u.MemoryMax + u.PidsMax + u.CPUMax + u.MemoryLow + u.CPUWeight, "");
}

TEST(RuntimeCgroup, AncestorReservesUpToTheRoot) {
  TempDir t("qv-cg");
  t.Write("a/b/memory.low", " 5\n");
  t.Write("a/b/c/memory.low", "9");
  // Nearest first; a parent without the file is "missing"; the root and the
  // folder itself never appear.
  EXPECT_EQ(AncestorLow(t.path(), t / "a/b/c"), (std::vector<std::string>{t / "a/b=5", t / "a=missing"}));
  // Trailing slashes on either argument must not change the result, as both are cleaned before
  // they are compared.
  EXPECT_EQ(AncestorLow(t.path() + "/", t / "a/b/c/"), (std::vector<std::string>{t / "a/b=5", t / "a=missing"}));
  // The only folder above a is the root, where the climb stops before reading anything.
  EXPECT_TRUE(AncestorLow(t.path(), t / "a").empty());
  // Outside the root nothing is read.
  EXPECT_TRUE(AncestorLow(t / "a/b/c", t / "x/y").empty());
  // Holds whether or not the host has this folder, because an unreadable reserve still adds its
  // "=missing" entry.
  EXPECT_EQ(AncestorLow("/sys/fs/cgroup", "/sys/fs/cgroup/quorvane/abc").size(), 1u);
}

TEST(RuntimeCgroup, ParentReserve) {
  TempDir t("qv-cg");
  t.Write("cgroup.controllers", "memory\n");
  // The hosted parent is made when missing.
  ASSERT_TRUE(SetParentLowAt(t.path(), 1, false).has_value());
  // Nothing but cgroup.controllers existed before the call, so the folder was made too. The value
  // is written without a newline.
  EXPECT_EQ(t.Read("quorvane/memory.low"), "1048576");

  t.Write("quorvane/memory.low", "4294967296\n");
  ASSERT_TRUE(SetParentLowAt(t.path(), 2048, true).has_value());
  // The newline is still there, which shows that the larger reserve was left alone and not
  // rewritten with the same number.
  EXPECT_EQ(t.Read("quorvane/memory.low"), "4294967296\n");
  ASSERT_TRUE(SetParentLowAt(t.path(), 2048, false).has_value());
  // Without atLeast a reserve is also lowered: 2048 * 1048576 replaces the 4 GiB written above.
  EXPECT_EQ(t.Read("quorvane/memory.low"), "2147483648");
  // atLeast raises a smaller reserve, and one it cannot read.
  ASSERT_TRUE(SetParentLowAt(t.path(), 4096, true).has_value());
  EXPECT_EQ(t.Read("quorvane/memory.low"), "4294967296");
  // "max" does not parse as a number, so atLeast has nothing to compare with and writes 3 *
  // 1048576.
  t.Write("quorvane/memory.low", "max");
  ASSERT_TRUE(SetParentLowAt(t.path(), 3, true).has_value());
  EXPECT_EQ(t.Read("quorvane/memory.low"), "3145728");

  // A parent that cannot be made.
  TempDir f("qv-cg");
  f.Write("cgroup.controllers", "memory\n");
  // A plain file at the folder's path makes creating the folder fail before any value is written.
  f.Write("quorvane", "a file where the folder should be");
  auto st = SetParentLowAt(f.path(), 1, false);
  ASSERT_FALSE(st.has_value());
  // Only the start of the message is fixed, since the rest comes from the failed call.
  EXPECT_TRUE(st.error().Message().starts_with("runtime: cgroup " + (f / "quorvane") + ": ")) << st.error().Message();
}

// The first row works out as 5000 - 100 - 200 - 300 = 4400, with "slab" left in because only exact
// keys match. In the second the cache exceeds the usage, which gives 0 and not -200. The third has
// no usable cache line, so nothing is taken off, and in the last the usage itself is no number.
TEST(RuntimeCgroup, MemoryInUseLeavesCacheOut) {
  const struct {
    std::string current, stat;
    int64_t want;
  } cases[] = {
      {"5000\n", "anon 4000\nactive_file 100\ninactive_file 200\nslab_reclaimable 300\nslab 900\n", 4400},
      {"1000", "active_file 600\ninactive_file 400\nslab_reclaimable 200\n", 0},
      {"1000", "active_file x\nfile 900\nactive_file\n", 1000},
      {"max", "active_file 1\n", 0},
  };
  for (const auto& c : cases) {
    TempDir t("qv-cg");
    t.Write("cgroup.controllers", "memory\n");
    t.Write("quorvane/memory.current", c.current);
    t.Write("quorvane/memory.stat", c.stat);
    EXPECT_EQ(CgroupInUse(t / "quorvane"), c.want) << c.current << " " << c.stat;
    // Must agree with the line above, as the hosted parent is the same folder, found from the
    // root.
    EXPECT_EQ(HostedInUse(t.path()), c.want);
  }
  TempDir t("qv-cg");
  t.Write("quorvane/memory.current", "1000");
  // The result is 0 and not 1000: usage without its cache figures is not reported.
  EXPECT_EQ(CgroupInUse(t / "quorvane"), 0) << "no memory.stat";
}

TEST(RuntimeCgroup, CPUWeightBounds) {
  TempDir t("qv-cg");
  t.Write("cgroup.controllers", "cpu\n");
  t.Write("quorvane/abc/cpu.weight", "100\n");
  for (int w : {0, 10001, -5}) {
    auto st = WriteCPUWeight(t / "quorvane/abc", w);
    ASSERT_FALSE(st.has_value()) << w;
    EXPECT_EQ(st.error().Message(), "runtime: cpu.weight " + std::to_string(w) + " must be 1..10000");
  }
  // Still the old text, newline included, so the refusals came before the file was opened and
  // emptied.
  EXPECT_EQ(t.Read("quorvane/abc/cpu.weight"), "100\n");
  ASSERT_TRUE(WriteCPUWeight(t / "quorvane/abc", 10000).has_value());
  EXPECT_EQ(t.Read("quorvane/abc/cpu.weight"), "10000");
  ASSERT_TRUE(SetCPUWeightAt(t.path(), "/quorvane/abc", 25).has_value());
  // Two characters replace five, which works only if the old content is cut off first.
  EXPECT_EQ(t.Read("quorvane/abc/cpu.weight"), "25");
  // The folder does not exist, and writing a weight does not make it.
  EXPECT_FALSE(WriteCPUWeight(t / "quorvane/nosuch", 25).has_value());
}

// The controllers of this kind of machine, each a hierarchy of its own.
void WriteV1Container(const TempDir& t) {
  t.Write("memory/quorvane/abc/memory.usage_in_bytes", "52428800\n");
  t.Write("memory/quorvane/abc/memory.failcnt", "3\n");
  t.Write("memory/quorvane/abc/memory.oom_control", "oom_kill_disable 0\nunder_oom 0\noom_kill 2\n");
  t.Write("memory/quorvane/abc/memory.max_usage_in_bytes", "68157440\n");
  t.Write("memory/quorvane/abc/memory.limit_in_bytes", "67108864\n");
  // The largest signed value rounded down to a 4096-byte page, which must read back as "max".
  t.Write("memory/quorvane/abc/memory.soft_limit_in_bytes", "9223372036854771712\n");
  t.Write("memory/quorvane/memory.soft_limit_in_bytes", "2147483648\n");
  // Nanoseconds that are not a whole number of microseconds, to show that the rest is dropped and
  // not rounded up.
  t.Write("cpuacct/quorvane/abc/cpuacct.usage", "1500999\n");
  t.Write("cpu/quorvane/abc/cpu.cfs_quota_us", "50000\n");
  t.Write("cpu/quorvane/abc/cpu.cfs_period_us", "100000\n");
  // Written through sharesFor, so the expected weight of 300 depends on the two conversions
  // matching and not on a fixed share count.
  t.Write("cpu/quorvane/abc/cpu.shares", std::to_string(sharesFor(300)) + "\n");
  t.Write("pids/quorvane/abc/pids.events", "max 4\n");
  t.Write("pids/quorvane/abc/pids.peak", "17\n");
  t.Write("pids/quorvane/abc/pids.max", "max\n");
}

TEST(RuntimeCgroup, Version1HierarchiesInVersion2Forms) {
  // The tree has no cgroup.controllers, which is what selects the version 1 branch.
  TempDir t("qv-cg");
  WriteV1Container(t);
  auto s = StatsAt(t.path(), "/quorvane/abc");
  ASSERT_TRUE(IsOk(s));
  EXPECT_EQ(s->CPUUsec, 1500);
  EXPECT_EQ(s->MemoryBytes, 52428800);

  Usage u = UsageAt(t.path(), "/quorvane/abc");
  EXPECT_EQ(u.Err, "");
  // The record names the memory controller's folder, although its values come from three
  // hierarchies.
  EXPECT_EQ(u.Cgroup, t / "memory/quorvane/abc");
  EXPECT_EQ(u.MemoryMaxHits, 3);
  EXPECT_EQ(u.MemoryOOMKill, 2);
  EXPECT_EQ(u.MemoryPeakMB, 65);
  EXPECT_EQ(u.PidsMaxHits, 4);
  EXPECT_EQ(u.PidsPeak, 17);
  EXPECT_EQ(u.MemoryMax, "67108864");
  EXPECT_EQ(u.PidsMax, "max");
  EXPECT_EQ(u.CPUMax, "50000 100000");
  EXPECT_EQ(u.MemoryLow, "max");
  EXPECT_EQ(u.CPUWeight, "300");
  EXPECT_EQ(u.AncestorLow, std::vector<std::string>{t / "memory/quorvane=2147483648"});

  t.Write("cpu/quorvane/abc/cpu.cfs_quota_us", "-1\n");
  t.Write("memory/quorvane/abc/memory.limit_in_bytes", "9223372036854771712\n");
  ::unlink((t / "pids/quorvane/abc/pids.peak").c_str());
  u = UsageAt(t.path(), "/quorvane/abc");
  EXPECT_EQ(u.CPUMax, "max 100000");
  EXPECT_EQ(u.MemoryMax, "max");
  // The memory folder still exists, so the file is named instead of the cgroup being called gone.
  EXPECT_EQ(u.Err, "missing pids.peak");

  // Weights go in as cpu.shares and read back as the weight they were.
  for (int w : {1, 2, 25, 100, 400, 777, 9999, 10000}) {
    ASSERT_TRUE(SetCPUWeightAt(t.path(), "/quorvane/abc", w).has_value()) << w;
    EXPECT_EQ(t.Read("cpu/quorvane/abc/cpu.shares"), std::to_string(sharesFor(w)));
    // Both ends of the range and values between them must survive the trip exactly; a rounding
    // mismatch between the two conversions would show as a weight off by one.
    EXPECT_EQ(UsageAt(t.path(), "/quorvane/abc").CPUWeight, std::to_string(w));
  }
  EXPECT_FALSE(SetCPUWeightAt(t.path(), "/quorvane/abc", 0).has_value());

  // The reserve of the hosted parent is the memory controller's soft limit.
  ASSERT_TRUE(SetParentLowAt(t.path(), 1024, true).has_value());
  // 1024 MiB is less than the 2 GiB already held, so the file keeps its old text and its newline.
  EXPECT_EQ(t.Read("memory/quorvane/memory.soft_limit_in_bytes"), "2147483648\n");
  ASSERT_TRUE(SetParentLowAt(t.path(), 1024, false).has_value());
  EXPECT_EQ(t.Read("memory/quorvane/memory.soft_limit_in_bytes"), "1073741824");
  EXPECT_EQ(t.Read("quorvane/memory.low"), "") << "no version 2 file on a version 1 host";
  // The kernel's unlimited soft limit, a fresh parent's, holds no reserve.
  t.Write("memory/quorvane/memory.soft_limit_in_bytes", "9223372036854771712\n");
  // As a plain number the unlimited value is far above 1 GiB and would count as large enough;
  // treating it as no reserve is what makes this call write.
  ASSERT_TRUE(SetParentLowAt(t.path(), 1024, true).has_value());
  EXPECT_EQ(t.Read("memory/quorvane/memory.soft_limit_in_bytes"), "1073741824");

  t.Write("memory/quorvane/memory.usage_in_bytes", "9000\n");
  t.Write("memory/quorvane/memory.stat",
          "cache 0\nactive_file 0\ntotal_cache 3000\ntotal_active_file 1000\ntotal_inactive_file 2000\n");
  // 9000 - 1000 - 2000 = 6000. Only the two total_ file lines are taken off; total_cache and the
  // parent's own active_file are not.
  EXPECT_EQ(HostedInUse(t.path()), 6000);

  // Gone between two samples.
  auto g = StatsAt(t.path(), "/quorvane/gone");
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(base::ErrnoOf(g.error()), ENOENT);
  // On version 1 the folder reported as gone is the memory controller's.
  EXPECT_EQ(UsageAt(t.path(), "/quorvane/gone").Err, "cgroup " + (t / "memory/quorvane/gone") + " is gone");
}

}  // namespace
}  // namespace qv::runtime
