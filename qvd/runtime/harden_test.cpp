/*
 * Checks the hardening edits and the runsc wrapper texts against exact expected values, without
 * starting a container. A description from base() is edited and passed to build(), which applies
 * the image edit and then the hardening edits to the default document; the assertions read the
 * resulting JSON. The wrapper tests compare whole shell scripts, or the error message in their
 * place. Tests that change the global paths put it back afterwards, because later tests in the
 * same process read the same object.
 */
#include "qvd/runtime/harden.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "gtest/gtest.h"
#include "testing/status.h"

namespace qv::runtime {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Leaves environment, mounts, caches, tmpfs size and the CPU and memory reserve unset, so a test
// sees the defaults for whatever it doesn't edit. A mount added here would shift the fixed mount
// indexes that the tests below use.
Spec base() {
  Spec s;
  s.ID = "quorvane-app-a1";
  s.Image = "quorvane.local/app/a1@sha256:0123";
  s.Args = {"node", "server.js"};
  s.UID = s.GID = 200001;
  s.Class = "runsc";
  s.Network.Name = "qv-1";
    s.Network.Bridge = "quorvane-1";
    s.Network.Subnet = "10.92.1.0/24";
  s.MemoryMB = 512;
  s.CPUs = 1.25;
  s.Pids = 128;
  return s;
}

// Image edit first, hardening after it, so the hardening has the last word on the document. A
// failed edit is reported with EXPECT, since ASSERT can't be used in a function that returns a
// value; the partly edited document is still returned.
json build(const Spec& s, const ImageConfig& img = {}) {
  json spec = DefaultSpec("quorvane", s.ID);
  std::vector<SpecOpt> opts = {withImageConfig(img, s)};
  for (auto& o : secureOpts("/run/quorvane/netns/" + s.ID, "/run/quorvane/resolv.conf", s)) opts.push_back(o);
  EXPECT_TRUE(ApplyOpts(spec, opts).has_value());
  return spec;
}

std::vector<std::string> allowedCalls(const json& spec) {
  std::vector<std::string> out;
  for (const auto& r : spec["linux"]["seccomp"]["syscalls"]) {
    // Entries with an argument filter are left out: the result holds the calls allowed whatever
    // their arguments are.
    if (r["action"] == "SCMP_ACT_ALLOW" && !r.contains("args")) {
      for (const auto& n : r["names"]) out.push_back(n);
    }
  }
  return out;
}

// The whole hardened result of a typical app copy, field by field: a
// capability left, a writable root, a host namespace, a missing mount
// option or a wrong limit each fails here.
TEST(RuntimeSecureOpts, AppCopyGolden) {
  Spec s = base();
  s.Env = {"PORT=8080", "PATH=/app/bin"};
  s.Cwd = "/app";
  s.ReadOnlyRoot = true;
  s.Mounts = {{"/var/lib/quorvane/projects/a1/releases/r1", "/app", true},
              {"/var/lib/quorvane/projects/a1/server/0", "/app/.next/server", false}};
  s.JobRunner = "/opt/quorvane/bin/quorvane-jobrun";
  s.Tmpfs = {"/var/run/postgresql"};
  s.Caches = {{"/app/.next/cache", 128}};
  s.NoFile = 65536;
  s.MemoryLowMB = 64;
  s.CPUWeight = 100;
  ImageConfig img;
  img.Env = {"NODE_ENV=production", "PATH=/usr/local/bin:/usr/bin"};
  img.Entrypoint = {"docker-entrypoint.sh"};
  img.Cmd = {"node"};
  img.WorkingDir = "/srv";
  img.User = "1000:1000";
  json spec = build(s, img);
  const json& p = spec["process"];

  EXPECT_EQ(p["args"], json({"node", "server.js"}));
  // PATH is in both lists: the description's /app/bin replaces the image's value and appears once.
  // The comparison is of arrays, so the order counts too.
  EXPECT_EQ(p["env"], json({"PATH=/app/bin", "NODE_ENV=production", "PORT=8080"}));
  // The description's numeric user wins over the image's "1000:1000", just as /app below wins over
  // the image's /srv.
  EXPECT_EQ(p["user"], json({{"uid", 200001}, {"gid", 200001}}));
  EXPECT_EQ(p["cwd"], "/app");
  json empty = json::array();
  // Comparing the whole object demands that all five sets are present and empty; a set that was
  // left out would fail as well.
  EXPECT_EQ(p["capabilities"], json({{"bounding", empty},
                                     {"effective", empty},
                                     {"inheritable", empty},
                                     {"permitted", empty},
                                     {"ambient", empty}}));
  EXPECT_EQ(p["noNewPrivileges"], true);
  EXPECT_EQ(p["rlimits"], json::array({{{"type", "RLIMIT_NOFILE"}, {"hard", 65536}, {"soft", 65536}}}));
  EXPECT_EQ(spec["root"], json({{"path", "rootfs"}, {"readonly", true}}));
  EXPECT_EQ(spec["hostname"], "quorvane-app-a1");

  const json& l = spec["linux"];
  // The network entry carries a path, so the container joins that existing namespace; the entries
  // without one get new namespaces.
  EXPECT_EQ(l["namespaces"], json::array({{{"type", "pid"}},
                                          {{"type", "ipc"}},
                                          {{"type", "uts"}},
                                          {{"type", "mount"}},
                                          {{"type", "network"}, {"path", "/run/quorvane/netns/quorvane-app-a1"}}}));
  EXPECT_FALSE(l.contains("devices"));
  EXPECT_EQ(l["cgroupsPath"], "/quorvane/quorvane-app-a1");
  // Memory is in bytes: 512 MB is 536870912. 1.25 CPUs give a quota of 125000 for each period of
  // 100000, and weight 100 gives 2598 shares. The one device rule denies read, write and mknod for
  // every device.
  EXPECT_EQ(l["resources"], json({{"devices", json::array({{{"allow", false}, {"access", "rwm"}}})},
                                  {"pids", {{"limit", 128}}},
                                  {"memory", {{"limit", 512LL * 1048576}, {"reservation", 64LL * 1048576}}},
                                  {"cpu", {{"period", 100000}, {"quota", 125000}, {"shares", 2598}}}}));

  // After containerd's seven default mounts, in this order.
  const json& m = spec["mounts"];
  // Must stop the test on failure: the slice from m.begin() + 7 below is valid only when the list
  // is long enough.
  ASSERT_EQ(m.size(), 7u + 7u);
  auto bind = [](const char* src, const char* dst, const char* rw) {
    return json{{"destination", dst}, {"type", "bind"}, {"source", src}, {"options", {"rbind", rw, "nosuid", "nodev"}}};
  };
  auto tmpfs = [](const char* dst, const char* size) {
    return json{{"destination", dst},
                {"type", "tmpfs"},
                {"source", "tmpfs"},
                {"options", {"nosuid", "nodev", "mode=1777", size}}};
  };
  // The order matters, because a later mount covers an earlier one at the same place.
  // /app/.next/server and /app/.next/cache must follow /app, or the read-only bind of /app would
  // hide them.
  json tail = json::array({
      bind("/var/lib/quorvane/projects/a1/releases/r1", "/app", "ro"),
      bind("/var/lib/quorvane/projects/a1/server/0", "/app/.next/server", "rw"),
      bind("/run/quorvane/resolv.conf", "/etc/resolv.conf", "ro"),
      bind("/opt/quorvane/bin/quorvane-jobrun", "/.quorvane/jobrun", "ro"),
      tmpfs("/tmp", "size=512m"),
      tmpfs("/var/run/postgresql", "size=16m"),
      tmpfs("/app/.next/cache", "size=128m"),
  });
  EXPECT_EQ(json(std::vector<json>(m.begin() + 7, m.end())), tail);
  // A noexec bind would keep programs under it from starting, /.quorvane/jobrun among them. Unlike
  // the comparison above, this loop also covers the default mounts.
  for (const auto& e : m) {
    if (e["type"] == "bind") {
      for (const auto& o : e["options"]) EXPECT_NE(o, "noexec") << e.dump();
    }
  }

  // Seccomp from the emptied capability sets: nothing that needs one.
  const json& sc = l["seccomp"];
  EXPECT_EQ(sc["defaultAction"], "SCMP_ACT_ERRNO");
  auto calls = allowedCalls(spec);
  for (const char* c : {"read", "write", "execve", "socket"}) {
    EXPECT_NE(std::find(calls.begin(), calls.end(), c), calls.end()) << c;
  }
  // clone is here although programs need it to start threads: allowedCalls() skips filtered
  // entries, so this refuses just an unconditional permission.
  for (const char* c : {"mount", "umount2", "chroot", "ptrace", "unshare", "setns", "bpf", "reboot", "init_module",
                        "clone", "clone3", "sethostname", "settimeofday", "kcmp", "iopl"}) {
    EXPECT_EQ(std::find(calls.begin(), calls.end(), c), calls.end()) << c << " allowed without its capability";
  }
}

TEST(RuntimeSecureOpts, DefaultsWithoutOptionalFields) {
  Spec s = base();
  s.CPUs = 0.25;
  json spec = build(s);
  // Absent keys are tested with contains(), since operator[] on a const json has no defined result
  // for a missing key.
  EXPECT_FALSE(spec["root"].contains("readonly"));
  EXPECT_EQ(spec["process"]["cwd"], "/");
  // The runtime's own open-file limit stays.
  EXPECT_EQ(spec["process"]["rlimits"], json::array({{{"type", "RLIMIT_NOFILE"}, {"hard", 1024}, {"soft", 1024}}}));
  const json& r = spec["linux"]["resources"];
  // Whole-object comparison also proves that no shares and, below, no memory reservation appear
  // when the description sets no reserve. The quota is 0.25 * 100000 = 25000.
  EXPECT_EQ(r["cpu"], json({{"period", 100000}, {"quota", 25000}}));
  EXPECT_EQ(r["memory"], json({{"limit", 512LL * 1048576}}));
  const json& m = spec["mounts"];
  // Seven default mounts plus resolv.conf at index 7 and /tmp at index 8; later tests count on
  // these positions.
  ASSERT_EQ(m.size(), 9u);
  EXPECT_EQ(m[7]["destination"], "/etc/resolv.conf");
  EXPECT_EQ(m[8]["destination"], "/tmp");
  EXPECT_EQ(m[8]["options"][3], "size=512m");
  for (const auto& e : m) EXPECT_NE(e["destination"], "/.quorvane/jobrun");
}

TEST(RuntimeSecureOpts, NoNetworkPathMeansAFreshNamespace) {
  Spec s = base();
  json spec = DefaultSpec("quorvane", s.ID);
  ASSERT_TRUE(ApplyOpts(spec, secureOpts("", "/r", s)).has_value());
  // Exactly one entry must remain. With none, the container would stay in the network namespace of
  // the runtime that starts it, while an entry without a path asks for a new one.
  int network = 0;
  for (const auto& ns : spec["linux"]["namespaces"]) {
    if (ns["type"] == "network") {
      ++network;
      EXPECT_FALSE(ns.contains("path"));
    }
  }
  EXPECT_EQ(network, 1);
}

TEST(RuntimeSecureOpts, SizesLimitsAndCommands) {
  struct Case {
    const char* name;
    std::function<void(Spec&)> edit;
    std::function<void(const json&)> check;
  };
  ImageConfig img;
  img.Entrypoint = {"/entry"};
  img.Cmd = {"serve", "--port=1"};
  // Index 8 is /tmp and index 9 the first cache, as base() has no binds or job runner; option 3 is
  // the size, after nosuid, nodev and the mode. Each case gets a fresh base(), so edits don't add
  // up.
  std::vector<Case> cases = {
      {"tmp 64", [](Spec& s) { s.TmpMB = 64; },
       [](const json& j) { EXPECT_EQ(j["mounts"][8]["options"][3], "size=64m"); }},
      {"cache of 0 gets 512",
       [](Spec& s) { s.Caches = {{"/app/.next/cache", 0}}; },
       [](const json& j) { EXPECT_EQ(j["mounts"][9]["options"][3], "size=512m"); }},
      {"cpus 1.0", [](Spec& s) { s.CPUs = 1.0; },
       [](const json& j) { EXPECT_EQ(j["linux"]["resources"]["cpu"]["quota"], 100000); }},
      {"cpus 0.5", [](Spec& s) { s.CPUs = 0.5; },
       [](const json& j) { EXPECT_EQ(j["linux"]["resources"]["cpu"]["quota"], 50000); }},
      {"weight without memory.low", [](Spec& s) { s.CPUWeight = 100; },
       [](const json& j) {
         EXPECT_EQ(j["linux"]["resources"]["cpu"]["shares"], 2598);
         EXPECT_FALSE(j["linux"]["resources"]["memory"].contains("reservation"));
       }},
      {"no reserve", [](Spec&) {},
       [](const json& j) { EXPECT_FALSE(j["linux"]["resources"]["cpu"].contains("shares")); }},
      {"args replace the image command", [](Spec& s) { s.ImageCommand = true; },
       [](const json& j) { EXPECT_EQ(j["process"]["args"], json({"node", "server.js"})); }},
      {"image command kept",
       [](Spec& s) {
         s.Args.clear();
         s.ImageCommand = true;
       },
       [](const json& j) { EXPECT_EQ(j["process"]["args"], json({"/entry", "serve", "--port=1"})); }},
      {"CMD args after the entrypoint",
       [](Spec& s) {
         // CmdArgs narrows the replacement to the image's CMD: "/entry" stays and "worker" takes
         // the place of "serve --port=1".
         s.ImageCommand = true;
         s.CmdArgs = true;
         s.Args = {"worker"};
       },
       [](const json& j) { EXPECT_EQ(j["process"]["args"], json({"/entry", "worker"})); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Spec s = base();
    c.edit(s);
    c.check(build(s, img));
  }
}

TEST(RuntimeSecureOpts, NoDevicesNeedsALinuxSection) {
  json spec = json::object();
  // Calls the edit directly on an empty object: it must return an error, not add a linux section
  // of its own.
  auto r = noDevices()(spec);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "runtime: the OCI runtime document has no linux section");
}

// The namespace becomes a folder of every container's cgroup path: a name
// that could climb out of the cgroup tree or nest a folder is refused.
TEST(RuntimeCheckNamespace, ContainerdNamesOnly) {
  struct Case {
    std::string ns;
    bool ok;
  };
  // 76 and 77 characters stand on either side of the length limit. "-a", "a-" and "a--b" fail
  // because a separator must have a word on both sides.
  for (const Case& c : std::vector<Case>{{"quorvane", true},
                                         {"qvt-4711-a1b2c3", true},
                                         {"a.b_c-d", true},
                                         {std::string(76, 'a'), true},
                                         {std::string(77, 'a'), false},
                                         {"", false},
                                         {"..", false},
                                         {"a/b", false},
                                         {"-a", false},
                                         {"a-", false},
                                         {"a--b", false},
                                         {"a b", false}}) {
    base::Status st = CheckNamespace(c.ns);
    EXPECT_EQ(st.has_value(), c.ok) << c.ns;
    // The message is read only when there is an error; a name accepted by mistake was already
    // reported above.
    if (!c.ok && !st) {
      EXPECT_NE(st.error().Message().find("is not a containerd name"), std::string::npos);
    }
  }
}

TEST(RuntimeSharesFor, RoundTripsThroughTheWeightConversion) {
  EXPECT_EQ(sharesFor(1), 2u);
  EXPECT_EQ(sharesFor(100), 2598u);
  EXPECT_EQ(sharesFor(10000), 262144u);
  // Applies the integer conversion from cgroup v1 shares (2 to 262144) to v2 weight (1 to 10000),
  // which must give back each weight. This needs shares rounded up: for weight 100, 2598 gives 1 +
  // 2596 * 9999 / 262142 = 100, while 2597 would give 99.
  for (int64_t w = 1; w <= 10000; ++w) {
    uint64_t s = sharesFor(w);
    ASSERT_EQ(1 + (static_cast<int64_t>(s) - 2) * 9999 / 262142, w) << w;
  }
}

TEST(RuntimeRunscWrapperScript, Texts) {
  const std::string head =
      "#!/bin/sh\n# quorvane: gVisor for quorvane-containerd's runc shim (BinaryName; written by the installer).\n";
  // runsc behind a mount namespace of its own with /proc/sys/net hidden.
  const std::string hidden =
      head +
      "# This runsc takes /proc/sys/net for the host's own network namespace, and this kernel shows it in every one: "
      "runsc runs where it is hidden, gVisor's network stack stays.\n"
      "exec /usr/bin/unshare --mount --propagation slave /bin/sh -c "
      "'/bin/mount -t tmpfs -o ro,size=4k none /proc/sys/net && exec \"$@\"' runsc /opt/quorvane/bin/runsc ";
  const auto hide = RunscStart::kHideNetSysctl;
  // want is the script on success and the error message on failure.
  struct Case {
    std::string platform, dir, want;
    RunscStart start = RunscStart::kDirect;
  };
  // Later lines use cases[0] and cases[6] by position, so new cases belong at the end. The debug
  // folder stands unquoted in shell text, hence the refusal of a space, "$" or a quote; a relative
  // path is refused too. A missing final slash is added, and an existing one isn't doubled.
  std::vector<Case> cases = {
      {"", "", head + "exec /opt/quorvane/bin/runsc --platform=systrap --network=sandbox \"$@\"\n"},
      {"ptrace", "/var/log/quorvane/runsc/x/",
       head + "exec /opt/quorvane/bin/runsc --platform=ptrace --network=sandbox --debug "
              "--debug-log=/var/log/quorvane/runsc/x/ \"$@\"\n"},
      {"kvm", "", "runtime: runsc platform \"kvm\""},
      {"ptrace", "logs/x", "runtime: runsc debug log \"logs/x\""},
      {"ptrace", "/var/log/a b", "runtime: runsc debug log \"/var/log/a b\""},
      {"ptrace", "/var/log/$x", "runtime: runsc debug log \"/var/log/$x\""},
      {"ptrace", "", hidden + "--platform=ptrace --network=sandbox \"$@\"\n", hide},
      {"", "/var/log/quorvane/runsc/y",
       hidden + "--platform=systrap --network=sandbox --debug --debug-log=/var/log/quorvane/runsc/y/ \"$@\"\n", hide},
      {"kvm", "", "runtime: runsc platform \"kvm\"", hide},
      {"ptrace", "/var/log/'x'", "runtime: runsc debug log \"/var/log/'x'\"", hide},
  };
  for (const auto& c : cases) {
    auto r = RunscWrapperScript(c.platform, c.dir, c.start);
    EXPECT_EQ(r ? *r : r.error().Message(), c.want) << c.platform << " " << c.dir << " " << int(c.start);
    // What a wrapper starts runsc on is read back from its text.
    if (r) {
      EXPECT_EQ(WrapperPlatform(*r), c.platform.empty() ? "systrap" : c.platform) << c.want;
    }
  }
  EXPECT_EQ(WrapperPlatform("#!/bin/sh\nexec runsc \"$@\"\n"), "systrap");
  HostPaths saved = paths;
  // With paths at its defaults, the empty platform means systrap and the start is direct, which is
  // the first case.
  EXPECT_EQ(StandardRunscWrapperScript().value(), cases[0].want);
  paths.RunscPlatform = "ptrace";
  EXPECT_EQ(StandardRunscWrapperScript().value(),
            head + "exec /opt/quorvane/bin/runsc --platform=ptrace --network=sandbox \"$@\"\n");
  paths.RunscStarting = hide;
  EXPECT_EQ(StandardRunscWrapperScript().value(), cases[6].want);
  paths = saved;
}

// Points the wrapper and the debug root into a new temporary folder, so the tests write nothing
// under the installed system's paths.
class RuntimeRunscOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before anything can fail: TearDown runs even after a fatal failure in SetUp and would
    // otherwise restore an empty copy.
    saved_ = paths;
    // mkdtemp writes the chosen name into its argument, so this has to be a writable array.
    char tmpl[] = "/tmp/qv-runsc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    paths.RunscDebugRoot = dir_ + "/runsc";
    paths.RunscWrapper = dir_ + "/runsc-quorvane";
  }
  void TearDown() override {
    paths = saved_;
    fs::remove_all(dir_);
  }
  HostPaths saved_;
  std::string dir_;
};

TEST_F(RuntimeRunscOptions, StandardAndDiagnostic) {
  Spec s = base();
  auto std_opts = runscOptionsFor(s);
  ASSERT_TRUE(std_opts.has_value());
  EXPECT_EQ(std_opts->BinaryName, paths.RunscWrapper);
  EXPECT_EQ(std_opts->Root, "/run/quorvane/runsc");
  // The wrapper hasn't been written yet: runscOptionsFor only names it, while runscOptions also
  // demands that it exists.
  auto missing = runscOptions(s);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "runtime: runsc wrapper: stat " + paths.RunscWrapper + ": no such file or directory");
  // Any content will do, as only existence is checked. The temporary stream closes at the end of
  // this statement, so the file is there for the next line.
  std::ofstream(paths.RunscWrapper) << "x";
  EXPECT_TRUE(runscOptions(s).has_value());

  s.RunscPlatform = "ptrace";
  auto no_dir = runscOptionsFor(s);
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().Message(),
            "runtime: a diagnostic runsc platform needs RunscDebugLog (its one-off wrapper lives there)");

  // A folder two levels down and the debug root itself are both refused; just a direct child is
  // accepted.
  for (std::string bad : {paths.RunscDebugRoot + "/a/b", paths.RunscDebugRoot}) {
    s.RunscDebugLog = bad;
    auto r = runscOptionsFor(s);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Message(),
              "runtime: runsc debug dir \"" + bad + "\" is not directly under " + paths.RunscDebugRoot);
  }

  // Only a debug folder: a systrap wrapper with debug flags, mode 0700.
  s.RunscPlatform = "";
  s.RunscDebugLog = paths.RunscDebugRoot + "/run1";
  // SetUp made neither the debug root nor run1, so this call has to create both before it writes
  // the wrapper.
  auto diag = runscOptions(s);
  ASSERT_TRUE(IsOk(diag));
  EXPECT_EQ(diag->BinaryName, paths.RunscDebugRoot + "/run1/runsc-quorvane");
  struct stat st {};
  ASSERT_EQ(::stat(diag->BinaryName.c_str(), &st), 0);
  // The mask 07777 includes the setuid, setgid and sticky bits, so none of those may be set
  // either.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(s.RunscDebugLog.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  std::stringstream text;
  text << std::ifstream(diag->BinaryName).rdbuf();
  EXPECT_EQ(text.str(), RunscWrapperScript("systrap", s.RunscDebugLog).value());
  EXPECT_NE(text.str().find("--platform=systrap --network=sandbox --debug --debug-log=" + s.RunscDebugLog + "/"),
            std::string::npos);
}

// A daemon under a host root writes its one-off wrappers to start that
// root's runsc: the installed system's link beside it is never run.
TEST_F(RuntimeRunscOptions, ADiagnosticWrapperStartsTheRunscOfItsHostPaths) {
  paths.Runsc = dir_ + "/opt/quorvane/bin/runsc";
  Spec s = base();
  s.RunscPlatform = "ptrace";
  s.RunscDebugLog = paths.RunscDebugRoot + "/run1";
  for (RunscStart start : {RunscStart::kDirect, RunscStart::kHideNetSysctl}) {
    paths.RunscStarting = start;
    // The leading space matches both forms: the path follows "exec" in the direct one and "runsc"
    // in the hidden one.
    EXPECT_NE(StandardRunscWrapperScript().value().find(" " + paths.Runsc + " --platform="), std::string::npos);
  }
  // Succeeds although no file exists at paths.Runsc: the existence check is for the wrapper, not
  // for the program it starts.
  auto diag = runscOptions(s);
  ASSERT_TRUE(IsOk(diag));
  std::stringstream text;
  text << std::ifstream(diag->BinaryName).rdbuf();
  // The loop leaves RunscStarting at kHideNetSysctl, yet the diagnostic wrapper is expected in the
  // direct form, with "exec" right before the path.
  EXPECT_NE(text.str().find("exec " + paths.Runsc + " --platform=ptrace "), std::string::npos) << text.str();
}

}  // namespace
}  // namespace qv::runtime
