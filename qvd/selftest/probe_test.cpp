/*
 * Pins down the exact wording and verdicts of the probe diagnosis, since that text is what a user
 * sees. The diagnosis tests run tables of exit codes, outputs and counters through GvisorCrash,
 * CrashCause and NetCause, and the log tests work on real files in a temporary folder. The limit
 * tests start from Held, a cgroup reading that satisfies ProbeLimits, and spoil it one value at a
 * time. A change to a message in the code under test has to be made here as well.
 */
#include "qvd/selftest/probe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_dir.h"

namespace qv::selftest {
namespace {

// Sets just one of the three memory counters, which is enough to count as a hit; the peak only
// feeds the message.
runtime::Usage MemHit(int64_t peak) {
  runtime::Usage u;
  u.MemoryOOMKill = 1;
  u.MemoryPeakMB = peak;
  return u;
}

// Each row goes through both functions, so the crash verdict and the wording are checked against
// each other. The silent row's output is spaces and a newline, which still counts as blank.
TEST(Diagnosis, CrashesAndTheirCauses) {
  struct Case {
    const char* name;
    int exit;
    std::string out;
    runtime::Usage u;
    bool crash;
    std::string cause;
  } cases[] = {
      {"segv, silent", 139, "  \n", {}, true,
       "the probe crashed (SIGSEGV): no output from node, so gVisor itself may have crashed"},
      {"killed at memory limit", 137, "", MemHit(2048), false,
       "the probe was killed (SIGKILL): the sandbox hit its memory limit (peak 2048 MB)"},
      {"abort, heap", 134, "FATAL ERROR: Reached heap limit", {}, false,
       "the probe crashed (SIGABRT): node ran out of memory"},
      {"segv at memory limit", 139, "", MemHit(5), false,
       "the probe crashed (SIGSEGV): the sandbox hit its memory limit (peak 5 MB)"},
      {"no thread", 1, "uv_thread_create failed", {}, false,
       "the probe ended with exit 1 and no result: node could not start a thread"},
      {"plain exit", 2, "something", {}, false, "the probe ended with exit 2 and no result"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GvisorCrash(c.exit, c.out, c.u), c.crash) << c.name;
    EXPECT_EQ(CrashCause(c.exit, c.out, c.u), c.cause) << c.name;
  }
  // A silent SIGSEGV would be a gVisor crash, but the process limit explains it, so the verdict is
  // false and the text names only that limit.
  runtime::Usage pids;
  pids.PidsMaxHits = 3;
  pids.PidsPeak = 1024;
  EXPECT_FALSE(GvisorCrash(139, "", pids));
  EXPECT_EQ(CrashCause(139, "", pids), "the probe crashed (SIGSEGV): the sandbox hit its process limit (peak 1024)");
}

// The exit codes 3 and 4 play no part once a result line is found. The last row has no such line
// and so gets CrashCause's answer.
TEST(Diagnosis, NetworkCauses) {
  struct Case {
    int exit;
    std::string out, cause;
  } cases[] = {
      {3, "QV-NET status 407\n", "registry.npmjs.org answered HTTP 407 (a proxy or captive portal in the way?)"},
      {4, "QV-NET error EAI_AGAIN getaddrinfo EAI_AGAIN registry.npmjs.org\n",
       "DNS failed (EAI_AGAIN): the sandbox could not look up registry.npmjs.org"},
      {4, "QV-NET error SELF_SIGNED_CERT_IN_CHAIN self signed\n",
       "TLS failed (SELF_SIGNED_CERT_IN_CHAIN): an intercepting proxy?"},
      {4, "QV-NET error ECONNREFUSED x\n", "connection refused (ECONNREFUSED)"},
      {4, "QV-NET error AbortError aborted\n",
       "no answer within 20 s (AbortError): outbound HTTPS from the sandbox looks blocked"},
      {4, "QV-NET error ENETUNREACH x\n", "no route out (ENETUNREACH)"},
      {4, "QV-NET error econnreset x\n", "failed (econnreset)"},
      // The last result line is the one judged.
      {4, "QV-NET status 200\nQV-NET error ECONNRESET socket hang up\n", "connection reset (ECONNRESET)"},
      {4, "QV-NET error ECONNRESET x\nQV-NET status 502\n",
       "registry.npmjs.org answered HTTP 502 (a proxy or captive portal in the way?)"},
      {139, "", "the probe crashed (SIGSEGV): no output from node, so gVisor itself may have crashed"},
  };
  for (const auto& c : cases) EXPECT_EQ(NetCause(c.exit, c.out, {}), c.cause) << c.out;
}

TEST(Diagnosis, LastLinesAndCapture) {
  EXPECT_TRUE(LastLines(" \n\n  \n", 20).empty());
  std::string text;
  for (int i = 1; i <= 25; ++i) text += "  line " + std::to_string(i) + "  \n\n";
  auto last = LastLines(text, 20);
  ASSERT_EQ(last.size(), 20u);
  EXPECT_EQ(last.front(), "line 6");
  EXPECT_EQ(last.back(), "line 25");

  LimitWriter w(65536);
  std::string big(100000, 'x');
  // The replacement is as long as what it replaces. Bytes 0 to 65532 are x, then come a newline
  // and "HE", which makes 65536, so the cap falls inside HEAD. The first write already passes the
  // cap, and the second must add nothing.
  big.replace(65533, 10, "\nHEAD\nTAIL");
  w.Write(big.substr(0, 70000));
  w.Write(big.substr(70000));
  EXPECT_EQ(w.Text().size(), 65536u);
  EXPECT_EQ(LastLines(w.Text(), 20).back(), "HE");  // cut at the cap
}

TEST(Diagnosis, RunscLogsAreRotatedReadAndCapped) {
  testing::TempDir tmp;
  namespace fs = std::filesystem;
  const std::string root = tmp.path();
  // Five folders but four stamps: keeping three drops the first stamp with both its folders.
  for (std::string d : {"20260101T000000Z-1-a-ptrace", "20260101T000000Z-2-b-ptrace", "20260102T000000Z-1-a-ptrace",
                        "20260103T000000Z-1-a-ptrace", "20260104T000000Z-3-x-ptrace"})
    fs::create_directories(root + "/" + d);
  std::ofstream(root + "/plain-file") << "kept";
  RotateRunscLogs(root, 3);
  EXPECT_FALSE(fs::exists(root + "/20260101T000000Z-1-a-ptrace"));
  EXPECT_FALSE(fs::exists(root + "/20260101T000000Z-2-b-ptrace"));
  EXPECT_TRUE(fs::exists(root + "/20260102T000000Z-1-a-ptrace"));
  EXPECT_TRUE(fs::exists(root + "/20260104T000000Z-3-x-ptrace"));
  EXPECT_TRUE(fs::exists(root + "/plain-file"));

  const std::string dir = root + "/20260104T000000Z-3-x-ptrace";
  {
    // The block closes both streams, so their text is on disk before the logs are read.
    std::ofstream a(dir + "/runsc.log.boot");
    a << "I all fine\nW Panic: something\n" << std::string(2 << 20, 'y') << "\nE failed to start\n";
    std::ofstream b(dir + "/runsc.log.gofer");
    b << "fatal error: " << std::string(400, 'z') << "\n";
  }
  // The boot log's 2 MiB line ends its reading, so its last line is missed.
  auto lines = RunscLogLines(dir, 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "runsc.log.boot: W Panic: something");
  EXPECT_EQ(lines[1].substr(0, 30), "runsc.log.gofer: fatal error: ");
  // The first call cut the boot log to its last MiB, which removed the Panic line. What is left of
  // the long line is 1048557 bytes, 19 fewer than 1 MiB, so reading now goes past it and reaches
  // the last line.
  lines = RunscLogLines(dir, 5);
  // Capped to its last MiB, the boot log now starts inside the long line.
  EXPECT_EQ(fs::file_size(dir + "/runsc.log.boot"), size_t{1} << 20);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "runsc.log.boot: E failed to start");
  // The gofer line is cut to 300 bytes before the file name goes in front, and the ellipsis comes
  // on top of the 300.
  EXPECT_EQ(lines[1].size(), std::string("runsc.log.gofer: ").size() + 300 + std::string("\u2026").size());
}

}  // namespace
}  // namespace qv::selftest

namespace qv::selftest {
namespace {

// The readings ProbeLimits asks for, in the cgroup's own units: 2048 MiB is 2147483648 bytes, 512
// MiB is 536870912, and 2 CPUs are a quota of 200000 in a period of 100000.
runtime::Usage Held() {
  runtime::Usage u;
  u.Cgroup = "/sys/fs/cgroup/quorvane/x";
  u.MemoryMax = "2147483648";
  u.PidsMax = "1024";
  u.CPUMax = "200000 100000";
  u.MemoryLow = "536870912";
  u.CPUWeight = "100";
  u.AncestorLow = {"/sys/fs/cgroup/quorvane=536870912"};
  return u;
}

TEST(Limits, EnforcedOrNamedWhereNot) {
  auto [ok, detail] = LimitsEnforced(Held(), ProbeLimits());
  EXPECT_TRUE(ok) << detail;
  EXPECT_EQ(detail,
            "memory.max 2147483648, memory.low 536870912 (ancestors /sys/fs/cgroup/quorvane=536870912), cpu.max "
            "200000 100000, cpu.weight 100, pids.max 1024 in /sys/fs/cgroup/quorvane/x");
  // Each case spoils one value, so the detail must hold that problem and nothing else.
  struct Case {
    std::function<void(runtime::Usage&)> set;
    std::string problem;
  } fails[] = {
      {[](runtime::Usage& u) { u.MemoryMax = "max"; }, "memory.max \"max\", want 2048 MiB"},
      {[](runtime::Usage& u) { u.CPUMax = "max 100000"; }, "cpu.max \"max 100000\", want 2 CPU"},
      {[](runtime::Usage& u) { u.CPUMax = "150000 100000"; }, "cpu.max \"150000 100000\", want 2 CPU"},
      {[](runtime::Usage& u) { u.AncestorLow = {"/a=0"}; },
       "ancestor /a memory.low \"0\", below the 512 MiB reserve (no effective protection)"},
      {[](runtime::Usage& u) { u.AncestorLow = {"/a=missing"}; },
       "ancestor /a memory.low \"missing\", below the 512 MiB reserve (no effective protection)"},
      {[](runtime::Usage& u) { u.AncestorLow = {"/a=max"}; },
       "ancestor /a memory.low \"max\", below the 512 MiB reserve (no effective protection)"},
      {[](runtime::Usage& u) { u.PidsMax = ""; }, "pids.max \"\", want 1024"},
  };
  for (const auto& c : fails) {
    // A fresh reading for each case, so that one case's change can't leak into the next.
    runtime::Usage u = Held();
    c.set(u);
    auto [fok, fdetail] = LimitsEnforced(u, ProbeLimits());
    EXPECT_FALSE(fok) << c.problem;
    EXPECT_EQ(fdetail, c.problem + " in /sys/fs/cgroup/quorvane/x") << c.problem;
  }
  // Where a cgroup v1 memory hierarchy kept no reserve and nothing else
  // failed, the detail says it is the host's doing.
  runtime::Usage v1 = Held();
  // The path under /sys/fs/cgroup/memory/ is what marks the hierarchy as version 1; the same
  // values under another path get no remark about the host.
  v1.Cgroup = "/sys/fs/cgroup/memory/quorvane/x";
  v1.MemoryLow = "max";
  v1.AncestorLow = {"/sys/fs/cgroup/memory/quorvane=max"};
  const std::string v1_reserve =
      "memory.low \"max\", want 512 MiB; ancestor /sys/fs/cgroup/memory/quorvane memory.low \"max\", below the 512 "
      "MiB reserve (no effective protection) in /sys/fs/cgroup/memory/quorvane/x";
  auto [v1ok, v1detail] = LimitsEnforced(v1, ProbeLimits());
  EXPECT_FALSE(v1ok);
  EXPECT_EQ(v1detail, v1_reserve + "; this computer's cgroup v1 memory hierarchy ignores the memory reserve, so no "
                                   "app gets one here");
  // One failure besides the reserve is enough to drop the remark, because the host no longer
  // explains everything.
  v1.PidsMax = "max";
  EXPECT_EQ(LimitsEnforced(v1, ProbeLimits()).second,
            "memory.low \"max\", want 512 MiB; ancestor /sys/fs/cgroup/memory/quorvane memory.low \"max\", below the "
            "512 MiB reserve (no effective protection); pids.max \"max\", want 1024 in /sys/fs/cgroup/memory/quorvane/x");
  runtime::Usage u = Held();
  // 1.99 CPUs lies within the 1% allowed around 2.
  u.CPUMax = "199000 100000";
  EXPECT_TRUE(LimitsEnforced(u, ProbeLimits()).first);
  // Without a reserve or a weight wanted, neither is looked at.
  u = Held();
  // Each of these values would fail if it were compared, so a pass shows that the zeros in want
  // switch the checks off. Err is only shown after the cgroup path and is no failure by itself.
  u.MemoryLow = u.CPUWeight = "";
  u.AncestorLow = {"/a=missing"};
  u.Err = "memory.low: gone";
  runtime::Spec want = ProbeLimits();
  want.MemoryLowMB = want.CPUWeight = 0;
  auto [wok, wdetail] = LimitsEnforced(u, want);
  EXPECT_TRUE(wok) << wdetail;
  EXPECT_TRUE(wdetail.ends_with(" in /sys/fs/cgroup/quorvane/x (memory.low: gone)")) << wdetail;
}

}  // namespace
}  // namespace qv::selftest
