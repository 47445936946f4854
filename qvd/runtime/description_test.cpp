/*
 * Checks the rules of Spec::Validate and the small helpers declared beside it, mostly by comparing
 * whole error messages, so a changed wording fails here as much as a changed rule. The validation
 * table starts each case from one good Spec, applies a single edit and expects either success or
 * the text of the first rule broken; cases that break several rules at once fix the order of the
 * checks. The fixture supplies real folders and files, because some rules look at the disk. The
 * build uid test fills and empties a slot set shared by the whole process, so it has to give back
 * what it takes.
 */
#include "qvd/runtime/description.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "gtest/gtest.h"
#include "testing/status.h"

namespace qv::runtime {
namespace {

namespace fs = std::filesystem;

// Gives each test its own temporary tree with two allowed roots and, outside both of them, a job
// runner file that passes the rules.
class RuntimeSpecValidate : public ::testing::Test {
 protected:
  // The tree is made anew for each test; mkdtemp replaces the X's in place, so the template has to
  // be a writable array and not a string literal.
  void SetUp() override {
    char tmpl[] = "/tmp/qv-desc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The order of the two roots matters: the expected messages print the list in this order.
    roots_ = {dir_ + "/builds", dir_ + "/projects"};
    for (auto& r : roots_) fs::create_directories(r + "/app1");
    runner_ = dir_ + "/bin/jobrun";
    fs::create_directories(dir_ + "/bin");
    // Mode 0755 leaves the write bit to the owner alone, which the job runner rule asks for; the
    // 0775 case below is refused.
    writeExec(runner_, 0755);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The mode is set by chmod and not left to the creation of the file, since the umask would cut
  // bits such as the group write bit of 0775. The temporary stream is closed at the end of its
  // statement, so the text is on disk before chmod runs.
  static void writeExec(const std::string& path, mode_t mode) {
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), mode);
  }

  // The Spec that each case edits. It must break no rule itself, or a case would report that rule
  // and not its own. Mounts, caches and the job runner stay empty, so their rules come into play
  // only in the cases that set them.
  Spec good() const {
    Spec s;
    s.ID = "quorvane-app-a1";
    s.Image = "quorvane.local/app/a1@sha256:0123";
    s.Args = {"node", "server.js"};
    s.UID = s.GID = 200001;
    s.Class = "runsc";
    s.Network.Name = "qv-1";
    s.Network.Bridge = "quorvane-1";
    s.Network.Subnet = "10.92.1.0/24";
    s.MemoryMB = 1024;
    s.CPUs = 1;
    s.Pids = 256;
    return s;
  }

  std::string dir_;
  std::vector<std::string> roots_;
  std::string runner_;
};

// The expected text names the first rule broken, so moving a check inside Validate can fail a case
// even when each rule still holds.
TEST_F(RuntimeSpecValidate, RulesInOrder) {
  // One 'a' and 62 'b' make 63 characters after the dash, the longest id accepted; the next case
  // adds a 'c' to reach 64 and is refused.
  const std::string id63 = "quorvane-a" + std::string(62, 'b');
  // An edit may also create files below dir_, not just change the Spec.
  struct Case {
    const char* name;
    std::function<void(Spec&)> edit;
    std::string want;  // "" means valid
  };
  // The error text prints the roots in brackets with a space between them, as in "[/x/builds
  // /x/projects]".
  const std::string rootsList = "[" + roots_[0] + " " + roots_[1] + "]";
  // Some neighbours differ in one detail that picks the rule. Memory of -5 is below the memory.low
  // of 0, so the reserve rule answers first; memory of 0 equals it, passes that rule and is caught
  // by the one that requires limits. For mounts, a root itself is refused, and so is the first
  // root with "x/a" appended: it begins with the same text but is no folder below the root, so a
  // plain prefix comparison would wrongly let it in.
  std::vector<Case> cases = {
      {"good", [](Spec&) {}, ""},
      {"id of 63 after the dash", [&](Spec& s) { s.ID = id63; }, ""},
      {"id of 64 after the dash", [&](Spec& s) { s.ID = id63 + "c"; },
       "runtime: bad container id \"" + id63 + "c\""},
      {"upper case id", [](Spec& s) { s.ID = "quorvane-App"; }, "runtime: bad container id \"quorvane-App\""},
      {"id starting with a dash", [](Spec& s) { s.ID = "quorvane--x"; }, "runtime: bad container id \"quorvane--x\""},
      {"tag only image, before anything but the id",
       [](Spec& s) {
         // Three rules are broken at once here: the image has no digest, the uid is out of range
         // and the memory is 0. Only the image is reported, so its check comes before the other
         // two.
         s.Image = "node:22";
         s.UID = 1;
         s.MemoryMB = 0;
       },
       "runtime: image \"node:22\" is not pinned by digest"},
      {"uid differs from gid", [](Spec& s) { s.GID = 200002; },
       "runtime: uid/gid 200001/200002 is outside the sandbox range 200000-265535"},
      {"uid below the range", [](Spec& s) { s.UID = s.GID = 1000; },
       "runtime: uid/gid 1000/1000 is outside the sandbox range 200000-265535"},
      {"uid above the range", [](Spec& s) { s.UID = s.GID = 265536; },
       "runtime: uid/gid 265536/265536 is outside the sandbox range 200000-265535"},
      {"memory.low equal to the limit and weight 10000",
       [](Spec& s) {
         // Both values sit exactly on their upper bounds, 1024 of 1024 MB and 10000 of 10000, and
         // both bounds are inclusive.
         s.MemoryLowMB = 1024;
         s.CPUWeight = 10000;
       },
       ""},
      {"weight 10001", [](Spec& s) { s.CPUWeight = 10001; },
       "runtime: quorvane-app-a1: memory.low 0 MB must be 0..memory.max, cpu.weight 10001 0..10000"},
      {"weight -1", [](Spec& s) { s.CPUWeight = -1; },
       "runtime: quorvane-app-a1: memory.low 0 MB must be 0..memory.max, cpu.weight -1 0..10000"},
      {"negative memory reported by the reserve rule", [](Spec& s) { s.MemoryMB = -5; },
       "runtime: quorvane-app-a1: memory.low 0 MB must be 0..memory.max, cpu.weight 0 0..10000"},
      {"memory 0 with memory.low 0", [](Spec& s) { s.MemoryMB = 0; }, "runtime: memory, CPU and pids limits are required"},
      {"no CPUs", [](Spec& s) { s.CPUs = 0; }, "runtime: memory, CPU and pids limits are required"},
      {"no pids", [](Spec& s) { s.Pids = 0; }, "runtime: memory, CPU and pids limits are required"},
      {"image command without args",
       [](Spec& s) {
         // Empty Args are accepted only because ImageCommand says that the image brings its own
         // command.
         s.Args.clear();
         s.ImageCommand = true;
       },
       ""},
      {"no command", [](Spec& s) { s.Args.clear(); }, "runtime: no command"},
      {"no command comes before the CMD rule",
       [](Spec& s) {
         s.Args.clear();
         s.CmdArgs = true;
       },
       "runtime: no command"},
      {"CMD args without image command", [](Spec& s) { s.CmdArgs = true; },
       "runtime: CMD arguments need an image command and arguments"},
      {"CMD args with image command but no args",
       [](Spec& s) {
         // ImageCommand gets this Spec past the "no command" rule, so the empty Args are caught by
         // the CMD rule, which needs both.
         s.Args.clear();
         s.ImageCommand = true;
         s.CmdArgs = true;
       },
       "runtime: CMD arguments need an image command and arguments"},
      {"empty class", [](Spec& s) { s.Class = ""; }, "runtime: unknown class \"\""},
      {"kata class", [](Spec& s) { s.Class = "kata"; }, ""},
      {"bad bridge", [](Spec& s) { s.Network.Bridge = "br0"; s.Network.NoEgress = true; s.Network.RangeStart = "10.92.1.5"; },
       "runtime: bad network {Name:qv-1 Bridge:br0 Subnet:10.92.1.0/24 NoEgress:true PortIsolation:false "
       "RangeStart:10.92.1.5 RangeEnd:}"},
      {"bridge suffix too long", [](Spec& s) { s.Network.Bridge = "quorvane-12345"; },
       "runtime: bad network {Name:qv-1 Bridge:quorvane-12345 Subnet:10.92.1.0/24 NoEgress:false "
       "PortIsolation:false RangeStart: RangeEnd:}"},
      {"subnet without a slash", [](Spec& s) { s.Network.Subnet = "10.92.1.0"; },
       "runtime: bad network {Name:qv-1 Bridge:quorvane-1 Subnet:10.92.1.0 NoEgress:false PortIsolation:false "
       "RangeStart: RangeEnd:}"},
      {"mount source is a root", [&](Spec& s) { s.Mounts = {{roots_[0], "/data", false}}; },
       "runtime: mount source \"" + roots_[0] + "\" is outside the allowed roots " + rootsList},
      {"mount source beside a root", [&](Spec& s) { s.Mounts = {{roots_[0] + "x/a", "/data", false}}; },
       "runtime: mount source \"" + roots_[0] + "x/a\" is outside the allowed roots " + rootsList},
      {"mount one folder below a root", [&](Spec& s) { s.Mounts = {{roots_[1] + "/app1", "/app", true}}; }, ""},
      {"mount source with a trailing slash", [&](Spec& s) { s.Mounts = {{roots_[1] + "/app1/", "/app", false}}; },
       "runtime: mount \"" + roots_[1] + "/app1/\" -> \"/app\" must be clean absolute paths"},
      {"mount source with dot-dot", [&](Spec& s) { s.Mounts = {{roots_[1] + "/../etc", "/x", false}}; },
       "runtime: mount \"" + roots_[1] + "/../etc\" -> \"/x\" must be clean absolute paths"},
      {"relative mount dest", [&](Spec& s) { s.Mounts = {{roots_[1] + "/app1", "app", false}}; },
       "runtime: mount \"" + roots_[1] + "/app1\" -> \"app\" must be clean absolute paths"},
      {"mount at the copy's .next/server", [&](Spec& s) { s.Mounts = {{roots_[1] + "/app1", "/app/.next/server", false}}; },
       ""},
      {"mount at /app//.next/server is cleaned first",
       [&](Spec& s) { s.Mounts = {{roots_[1] + "/app1", "/app//.next/server", false}}; }, ""},
      {"mount inside /app", [&](Spec& s) { s.Mounts = {{roots_[1] + "/app1", "/app/data", false}}; },
       "runtime: mount \"/app/data\" inside /app is not the copy's own .next/server"},
      {"job runner relative", [](Spec& s) { s.JobRunner = "bin/jobrun"; },
       "runtime: job runner \"bin/jobrun\" must be a clean absolute path"},
      {"job runner good", [&](Spec& s) { s.JobRunner = runner_; }, ""},
      {"job runner missing", [&](Spec& s) { s.JobRunner = dir_ + "/bin/none"; },
       "runtime: job runner: lstat " + dir_ + "/bin/none: no such file or directory"},
      {"job runner inside a root",
       [&](Spec& s) {
         // The file exists and has the same mode as the good runner, so its place below a root is
         // what gets it refused.
         writeExec(roots_[0] + "/app1/jobrun", 0755);
         s.JobRunner = roots_[0] + "/app1/jobrun";
       },
       "runtime: job runner \"" + roots_[0] + "/app1/jobrun\" is inside " + roots_[0] + ", where sandboxes write"},
      {"job runner group writable",
       [&](Spec& s) {
         // The file lies outside the roots, so only the added group write bit sets it apart from
         // the good runner.
         writeExec(dir_ + "/bin/gw", 0775);
         s.JobRunner = dir_ + "/bin/gw";
       },
       "runtime: job runner \"" + dir_ + "/bin/gw\" must be a regular file only root may write"},
      {"job runner symlink to a good file",
       [&](Spec& s) {
         // The target passes on its own, but the link is judged by itself and is not a regular
         // file; following it would hide that the path can be pointed elsewhere.
         fs::create_symlink(runner_, dir_ + "/bin/link");
         s.JobRunner = dir_ + "/bin/link";
       },
       "runtime: job runner \"" + dir_ + "/bin/link\" must be a regular file only root may write"},
      {"cache of 256 with 1024 memory", [](Spec& s) { s.Caches = {{"/app/.next/cache", 256}}; }, ""},
      {"cache of 256 with 200 memory",
       [](Spec& s) {
         // Path and size are the same as in the accepted case above; 256 MB is refused now because
         // it exceeds the memory limit of 200 MB.
         s.MemoryMB = 200;
         s.Caches = {{"/app/.next/cache", 256}};
       },
       "runtime: cache \"/app/.next/cache\" of 256 MB is not the app's own memory cache"},
      {"cache of 0", [](Spec& s) { s.Caches = {{"/app/.next/cache", 0}}; },
       "runtime: cache \"/app/.next/cache\" of 0 MB is not the app's own memory cache"},
      {"cache elsewhere", [](Spec& s) { s.Caches = {{"/cache", 16}}; },
       "runtime: cache \"/cache\" of 16 MB is not the app's own memory cache"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps edits from piling up. Files made by an edit do stay until
    // TearDown, so cases use different file names.
    Spec s = good();
    c.edit(s);
    auto r = s.Validate(roots_);
    if (c.want.empty()) {
      EXPECT_TRUE(IsOk(r)) << c.name;
    } else {
      // This has to be an ASSERT: error() may not be read from a result that holds a value. The
      // price is that a case wrongly accepted ends the whole loop, while the other checks let it
      // go on.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Message(), c.want) << c.name;
    }
  }
}

// The class names the sandbox and not the shim: "runsc" runs under a shim with runc in its name,
// yet "runc" itself is refused as a class.
TEST(RuntimeClass, Shims) {
  EXPECT_EQ(Shim("runsc").value(), "io.containerd.runc.v2");
  EXPECT_EQ(Shim("kata").value(), "io.containerd.kata.v2");
  EXPECT_EQ(Shim("runc").error().Message(), "runtime: unknown class \"runc\"");
  EXPECT_EQ(DefaultClass, "runsc");
}

TEST(RuntimeInstance, Upstream) {
  Instance i;
  i.ID = "quorvane-app-x";
  i.IP = "10.92.3.17";
  // Port is still 0 here, so 8080 is filled in by Upstream and is not stored in the Instance.
  EXPECT_EQ(i.Upstream(), "http://10.92.3.17:8080");
  i.Port = 3000;
  EXPECT_EQ(i.Upstream(), "http://10.92.3.17:3000");
}

TEST(RuntimeRecords, JSONKeys) {
  // ConfigPath is empty and its key is missing from the expected text. Comparing the whole dump
  // also fixes the order of the keys, which ordered_json keeps as inserted.
  Info info{"io.containerd.runc.v2", "containerd.runc.v1.Options", "", "/opt/w", "/run/r", 42};
  EXPECT_EQ(nlohmann::ordered_json(info).dump(),
            R"({"runtime":"io.containerd.runc.v2","options_type":"containerd.runc.v1.Options",)"
            R"("binary_name":"/opt/w","root":"/run/r","task_pid":42})");
  Usage u;
  u.Cgroup = "/sys/fs/cgroup/x";
  u.MemoryPeakMB = 12;
  nlohmann::ordered_json j = u;
  // Empty optional fields must leave no key at all, not an empty list or string.
  EXPECT_FALSE(j.contains("ancestor_low"));
  EXPECT_FALSE(j.contains("error"));
  u.AncestorLow = {"0"};
  u.Err = "memory.peak";
  // j is a copy made at conversion, so the changes to u show only after converting again.
  j = u;
  EXPECT_EQ(j["ancestor_low"], nlohmann::ordered_json::array({"0"}));
  EXPECT_EQ(j["error"], "memory.peak");
  EXPECT_EQ(j["memory_peak_mb"], 12);
}

// One test owns the process-wide slot set, so the counts below are exact.
TEST(RuntimeBuildUID, LowestFirstExhaustionAndDoubleRelease) {
  auto first = AcquireBuildUID();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->uid, 210000u);
  std::vector<BuildUID> held;
  // Starts at 1 because first already holds slot 0. So held[i - 1] has uid 210000 + i, which the
  // release of held[4] below relies on.
  for (int i = 1; i < kBuildUIDSlots; ++i) {
    auto r = AcquireBuildUID();
    ASSERT_TRUE(r.has_value()) << i;
    held.push_back(*r);
  }
  // The last slot is 210000 + 10000 - 1 = 219999, still inside the sandbox range that ends at
  // 265535.
  EXPECT_EQ(held.back().uid, 210000u + kBuildUIDSlots - 1);
  auto none = AcquireBuildUID();
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::Is(none.error(), ErrNoBuildSlot));

  // Release one twice: it is freed once, and the uid handed out again in
  // between stays taken.
  first->release();
  // Only the slot just released is free, so the uid must be 210000 again.
  auto again = AcquireBuildUID();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->uid, 210000u);
  first->release();
  auto still_none = AcquireBuildUID();
  EXPECT_FALSE(still_none.has_value()) << "a second release freed a uid in use";

  // Frees a slot in the middle while those on both sides stay taken, so the search has to find the
  // gap and cannot just count upwards.
  held[4].release();  // uid 210005
  auto lowest = AcquireBuildUID();
  ASSERT_TRUE(lowest.has_value());
  EXPECT_EQ(lowest->uid, 210005u);

  // The slots outlive this test, so all are given back. The slot of first now belongs to again and
  // that of held[4] to lowest; the loop's second release of held[4] does nothing.
  again->release();
  lowest->release();
  for (auto& h : held) h.release();
  // With many slots free, the lowest one is handed out and not the one released last.
  auto fresh = AcquireBuildUID();
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->uid, 210000u);
  fresh->release();
}

TEST(RuntimeCleanPath, GoForms) {
  // A ".." at the root is dropped, but a relative path keeps one that has nothing left to cancel:
  // in "a/../.." the first removes "a" and the second remains.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."}, {"/", "/"}, {"/a/b/", "/a/b"}, {"/a//b", "/a/b"}, {"/a/./b", "/a/b"}, {"/a/../b", "/b"},
      {"/../a", "/a"}, {"a/../..", ".."}, {"/app//.next/server", "/app/.next/server"}};
  for (auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace qv::runtime
