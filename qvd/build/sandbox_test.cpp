// A plan's install and build commands through a recording engine: the
// container the build asks for, what it refuses before any container, and
// how each way a run can end becomes the build's error. No containerd here;
// sandbox_live_test.cpp runs the same builds for real.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/text.h"
#include "qvd/build/builder.h"
#include "qvd/build/script.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::build {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stands for the requester when the tests run as root, so the requester's uid differs from the
// daemon's. Otherwise the test's own uid is used.
constexpr int64_t kTestUID = 61234;

// A file that can't be opened reads as an empty string, so a missing log shows up as a failed
// search in the caller, not as an exception.
std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A file of this size that takes no room: sizes here are counted by length.
void Sparse(const std::string& path, int64_t size) {
  fs::create_directories(fs::path(path).parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // A failed ASSERT returns from this helper only; the test marks the failure and the caller goes
  // on.
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// Whether the lowest build uid is free, which it is whenever no build of
// this process holds one.
bool BuildUIDsFree() {
  auto u = runtime::AcquireBuildUID();
  if (!u) return false;
  // Released before the comparison, so that the check itself never leaves a uid held. False also
  // when no uid could be had at all.
  u->release();
  return u->uid == runtime::kBuildUIDBase;
}

// Records what it is asked to run and plays the container's part with act.
class FakeEngine : public runtime::Engine {
 public:
  using Act = std::function<runtime::ExitResult(const base::Context&, const runtime::Spec&, const runtime::Writer&)>;
  // Plays the container while Run is on the stack. Left empty, a run prints nothing, writes
  // nothing and exits with 0.
  Act act;
  // Copies of the specs in call order. They pile up over the builds of one fixture, so a test that
  // counts them clears them between cases.
  std::vector<runtime::Spec> runs;

  runtime::ExitResult Run(const base::Context& ctx, runtime::Spec spec, const runtime::Writer& out) override {
    // Recorded before act plays, so a run that fails or is stopped is counted too.
    runs.push_back(spec);
    if (act) return act(ctx, spec, out);
    return {0, {}};
  }
  // A build that tried to start a long-lived instance would get this error instead of passing
  // unnoticed.
  base::Result<runtime::Instance> Start(const base::Context&, runtime::Spec) override {
    return base::New("fake: builds never start");
  }
  base::Result<runtime::State> Status(const base::Context&, const std::string&) override {
    return runtime::State::kMissing;
  }
  base::Status Stop(const base::Context&, const std::string&) override { return base::Ok(); }
};

// A builder wired to the fake engine, with all its folders below one temporary folder. The
// callbacks capture this and the builder points at engine, so a Fixture has to stay where it was
// made. Members are destroyed in reverse order: the builder goes before the engine, and the
// temporary folder goes last.
struct Fixture {
  testing::TempDir t{"qv-sandbox-build"};
  FakeEngine engine;
  Builder b;
  Source src;
  std::string said, journal;
  // Who was given what, in order.
  std::vector<std::string> chowns;

  // The temporary folder is opened to 0755 because as root the requester is another uid, which has
  // to be able to pass through it to reach the site.
  Fixture() {
    ::chmod(t.path().c_str(), 0755);
    b.root = t / "builds";
    b.self = QVD_BINARY;
    b.engine = &engine;
    // A well-formed digest is 64 hex digits. The fake engine fetches nothing, so it need not
    // exist.
    b.image = "registry.test/library/node@sha256:" + std::string(64, 'a');
    b.network = {"quorvane-build", "quorvane-bld0", "10.91.0.0/24", false, false, "", ""};
    b.spec_dump = t / "specs";
    b.journal = [this](std::string_view s) { journal += s; };
    // As root the folders really change hands; otherwise only the
    // requester's own copy can, and the rest is recorded.
    bool root = ::geteuid() == 0;
    // Records each change as the path below the root, a space, then uid:gid, for example
    // "/vite-site/home 5:5" for uid and gid 5. It expects paths that begin with b.root. The entry
    // is made before the change is tried, so a failed one is listed as well.
    b.chown = [this, root](const std::string& path, int64_t uid, int64_t gid) -> base::Status {
      chowns.push_back(path.substr(b.root.size()) + " " + std::to_string(uid) + ":" + std::to_string(gid));
      // lchown changes a symbolic link itself and not what it points to.
      if (root && ::lchown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0)
        return base::SysErr("lchown " + path, errno);
      return base::Ok();
    };
    // As root a foreign uid asks for the build; otherwise the requester is the test's own user,
    // the one user whose files it can make without privileges.
    src.uid = root ? kTestUID : ::geteuid();
    src.gid = root ? kTestUID : ::getegid();
    src.repo = t / "site";
    t.Write("site/package.json", R"({"scripts":{"build":"vite build"}})");
  }
  // Builds the fixture's site with the given plan and gathers what the requester is told in said,
  // which only grows until a test clears it. The id names the build's folder below the root, so
  // each build of a fixture takes a new one.
  base::Status Run(const std::string& id, const detect::Plan& plan, Result& r) {
    Journal log = [this](std::string_view s) { said += s; };
    return b.BuildPlan(base::Context::Background(), id, src, plan, log, r);
  }
};

detect::Plan StaticPlan(std::string framework, std::string output) {
  detect::Plan p;
  p.kind = "static";
  p.framework = std::move(framework);
  p.pm = "npm";
  p.install = {"npm", "ci"};
  p.build = {"npm", "run", "build"};
  p.output = std::move(output);
  return p;
}

// Its output is ".", the project folder itself, which is why the error for an empty build names
// "." below.
detect::Plan NodePlan() {
  detect::Plan p;
  p.kind = "node";
  p.framework = "node";
  p.pm = "npm";
  p.install = {"npm", "ci"};
  p.build = {"npm", "run", "build"};
  p.output = ".";
  p.start = {"npm", "start"};
  return p;
}

// What the container sees of its folders while it runs.
struct Seen {
  // Filled in during the run, as that is when ownership matters. A stat that fails leaves the
  // zero, which then doesn't match the build uid.
  uid_t out_uid = 0, home_uid = 0, src_uid = 0;
  gid_t src_gid = 0;
  mode_t home_mode = 0, src_mode = 0;
  uint32_t free_uid = 0;  // the uid another build would get meanwhile
};

TEST(SandboxBuild, TheBuildContainer) {
  Fixture f;
  // Three sources with an overlap: NEXT_PUBLIC_API is both a site variable and a key. The cases
  // show which kind of plan gets which source, and that the key's /v2 wins over /api.
  f.src.env = {"NEXT_PUBLIC_A=1", "NEXT_PUBLIC_B=2"};
  f.src.site_env = {"VITE_SUPABASE_URL=https://db.test", "NEXT_PUBLIC_API=/api"};
  f.src.keys = {"NEXT_PUBLIC_API=/v2", "anonKey=k"};
  const std::vector<std::string> fixed = {"HOME=/home/quorvane", "USER=quorvane"};
  const std::vector<std::string> tools = {"COREPACK_ENABLE_DOWNLOAD_PROMPT=0", "NPM_CONFIG_UPDATE_NOTIFIER=false",
                                          "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  struct Case {
    std::string id;
    detect::Plan plan;
    std::string ci;
    std::vector<std::string> vars;  // after the fixed entries
  };
  std::vector<Case> cases = {
      // A website sees its site variables, a key replacing the one of its
      // name; Create React App builds fail on warnings when CI is set.
      {"cra-site", StaticPlan("cra", "build"), "CI=false",
       {"VITE_SUPABASE_URL=https://db.test", "NEXT_PUBLIC_API=/v2", "anonKey=k"}},
      {"vite-site", StaticPlan("vite", "dist"), "CI=true",
       {"VITE_SUPABASE_URL=https://db.test", "NEXT_PUBLIC_API=/v2", "anonKey=k"}},
      {"node-app", NodePlan(), "CI=true", {"NEXT_PUBLIC_A=1", "NEXT_PUBLIC_B=2", "NEXT_PUBLIC_API=/v2", "anonKey=k"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // One fixture serves all the cases, and the checks below compare whole lists and texts, so
    // what the last build left has to go first.
    f.engine.runs.clear();
    f.chowns.clear();
    f.said.clear();
    f.journal.clear();
    Seen seen;
    // Mounts are taken by position: 0 is the source, 1 the output, 2 the home, the order checked
    // below. at() throws if one is missing.
    f.engine.act = [&](const base::Context&, const runtime::Spec& s, const runtime::Writer& out) {
      struct stat st {};
      if (::stat(s.Mounts.at(1).Source.c_str(), &st) == 0) seen.out_uid = st.st_uid;
      if (::stat(s.Mounts.at(2).Source.c_str(), &st) == 0) {
        seen.home_uid = st.st_uid;
        // The mask drops the file type and keeps the permission bits with setuid, setgid and
        // sticky.
        seen.home_mode = st.st_mode & 07777;
      }
      if (::stat(s.Mounts.at(0).Source.c_str(), &st) == 0) {
        seen.src_uid = st.st_uid;
        seen.src_gid = st.st_gid;
        seen.src_mode = st.st_mode & 07777;
      }
      // Asks for a uid as a second build would while this one runs, and gives it straight back so
      // that it doesn't spoil BuildUIDsFree later.
      if (auto other = runtime::AcquireBuildUID()) {
        seen.free_uid = other->uid;
        other->release();
      }
      out("qv-step: installing\nadded 1 package\nqv-step: building\n");
      // The stream is a temporary, so the file is closed before the act returns. Without a file
      // here the build would fail for having produced nothing.
      std::ofstream(s.Mounts.at(1).Source + "/index.html") << "built";
      return runtime::ExitResult{0, {}};
    };
    Result r;
    base::Status st = f.Run(c.id, c.plan, r);
    ASSERT_TRUE(IsOk(st));
    // Install and build share a single container, driven by one script.
    ASSERT_EQ(f.engine.runs.size(), 1u);
    const runtime::Spec& s = f.engine.runs[0];

    EXPECT_EQ(s.ID, "quorvane-build-" + c.id);
    EXPECT_EQ(s.Image, f.b.image);
    EXPECT_EQ(s.Args, (std::vector<std::string>{"sh", "-c", Script(c.plan)}));
    // The whole list is compared, order included: fixed entries, CI, tools, then the plan's
    // variables. In a site's list the replaced NEXT_PUBLIC_API keeps its place and anonKey is
    // added at the end.
    std::vector<std::string> env = fixed;
    env.push_back(c.ci);
    env.insert(env.end(), tools.begin(), tools.end());
    env.insert(env.end(), c.vars.begin(), c.vars.end());
    EXPECT_EQ(s.Env, env);
    EXPECT_EQ(s.Cwd, "/home/quorvane");
    EXPECT_GE(s.UID, runtime::kBuildUIDBase);
    EXPECT_LT(s.UID, runtime::kBuildUIDBase + runtime::kBuildUIDSlots);
    // The group has the same number as the user. The source copy's group is set to it, which is
    // how the build can read a folder it doesn't own.
    EXPECT_EQ(s.GID, s.UID);
    ASSERT_EQ(s.Mounts.size(), 3u);
    std::vector<std::tuple<std::string, std::string, bool>> mounts;
    for (const auto& m : s.Mounts) mounts.emplace_back(m.Source, m.Dest, m.ReadOnly);
    // The source is mounted read-only; the build can write to its output and its home.
    EXPECT_EQ(mounts, (std::vector<std::tuple<std::string, std::string, bool>>{
                          {r.source, "/src", true}, {r.output, "/out", false}, {r.dir + "/home", "/home/quorvane", false}}));
    EXPECT_EQ(s.Class, "runsc");
    EXPECT_EQ(s.Network.Name, "quorvane-build");
    EXPECT_EQ(s.Network.Bridge, "quorvane-bld0");
    EXPECT_EQ(s.Network.Subnet, "10.91.0.0/24");
    EXPECT_EQ(s.MemoryMB, 4096);
    EXPECT_EQ(s.CPUs, 2);
    EXPECT_EQ(s.Pids, 4096);
    EXPECT_EQ(s.NoFile, 65536u);
    EXPECT_EQ(s.Labels, (std::map<std::string, std::string>{{"qv.build", c.id}}));
    EXPECT_EQ(s.DumpSpec, f.b.spec_dump + "/" + c.id + ".json");
    // Nothing an app copy has: no image command, log, read-only root,
    // memory folders, caches, job runner, stop settings or reserves.
    EXPECT_FALSE(s.ImageCommand || s.CmdArgs || s.ReadOnlyRoot || s.LogStamp);
    EXPECT_TRUE(s.LogPath.empty() && s.LogPrefix.empty() && s.JobRunner.empty() && s.Tmpfs.empty() &&
                s.Caches.empty());
    EXPECT_EQ(s.TmpMB + s.MemoryLowMB + s.CPUWeight + s.StopSignal, 0);
    EXPECT_EQ(s.StopGrace, 0ns);
    EXPECT_EQ(s.Usage, nullptr);
    EXPECT_TRUE(s.Validate({f.b.root}).has_value()) << "the engine would refuse it";

    // The uid is held while the container runs and given back after it.
    EXPECT_NE(seen.free_uid, s.UID);
    EXPECT_TRUE(BuildUIDsFree());
    // Only root can give files to other uids. For other users the change is merely recorded, and
    // the list of chowns below is the check.
    if (::geteuid() == 0) {
      EXPECT_EQ(seen.out_uid, s.UID);
      EXPECT_EQ(seen.home_uid, s.UID);
      EXPECT_EQ(seen.home_mode, 0700u);
      EXPECT_EQ(seen.src_uid, static_cast<uid_t>(f.src.uid)) << "the copy stays the requester's";
      EXPECT_EQ(seen.src_gid, s.UID) << "and only the build uid may read it";
      // With 0750 the requester has full access, the build's group can read and enter, and
      // everyone else is kept out.
      EXPECT_EQ(seen.src_mode, 0750u);
    }
    std::string u = std::to_string(s.UID);
    std::string req = std::to_string(f.src.uid);
    // A folder copied by another user's helper is written by the daemon
    // and given to them only for the build; one copied in this process is
    // theirs from the start.
    std::vector<std::string> given;
    // Run as an ordinary user, this gives four entries: src to the requester's own group first,
    // then out, home and src with the build's group. Run as root, the first is absent and three
    // remain.
    if (f.src.uid == static_cast<int64_t>(::geteuid()))
      given.push_back("/" + c.id + "/src " + req + ":" + std::to_string(f.src.gid));
    for (const std::string& g : {"/" + c.id + "/out " + u + ":" + u, "/" + c.id + "/home " + u + ":" + u,
                                 "/" + c.id + "/src " + req + ":" + u})
      given.push_back(g);
    EXPECT_EQ(f.chowns, given);

    std::string found = "qv-say: found " + c.plan.kind + "\n";
    std::string printed = "qv-step: installing\nadded 1 package\nqv-step: building\n";
    EXPECT_EQ(f.said, "qv-say: reading\n" + found + printed);
    std::string done = "qv: build " + c.id + ": done\n";
    // Checked first because the subtraction below is unsigned: a journal shorter than the line
    // would wrap round and make substr throw.
    ASSERT_GE(f.journal.size(), done.size());
    EXPECT_EQ(f.journal.substr(f.journal.size() - done.size()), done);
    std::string log = Slurp(r.log);
    // The three parts have to stand next to each other in the log file: what was found, what the
    // container printed, and the closing line.
    EXPECT_NE(log.find(found + printed + done), std::string::npos) << log;
  }
}

TEST(SandboxBuild, VariablesAreRefusedBeforeAnyContainer) {
  Fixture f;
  // Begins with the prefix that marks a secret key, so a value can be refused even where its name
  // is allowed.
  std::string secret = std::string(kSecretKeyPrefix) + "x";
  struct Case {
    std::string name;
    detect::Plan plan;
    std::vector<std::string> env, site_env, keys;
    std::string error;  // empty: built
  };
  std::vector<Case> cases = {
      {"private variable", NodePlan(), {"NEXT_PUBLIC_A=1", "DATABASE_URL=postgres://x"}, {}, {},
       "build: \"DATABASE_URL\" isn't a public build variable"},
      {"secret in a public one", NodePlan(), {"NEXT_PUBLIC_KEY=" + secret}, {}, {},
       "build: \"NEXT_PUBLIC_KEY\" isn't a public build variable"},
      {"site variable", StaticPlan("vite", "dist"), {}, {"API_URL=x"}, {},
       "build: \"API_URL\" isn't a public build variable"},
      // A website never sees the app's variables, so they aren't judged.
      {"app variable of a site", StaticPlan("vite", "dist"), {"API_URL=x"}, {"VITE_SUPABASE_URL=u"}, {}, ""},
      {"secret key", NodePlan(), {}, {}, {"anonKey=a", "serviceKey=" + secret},
       "build: \"serviceKey\" isn't a public key a build may see"},
      {"key without a value", NodePlan(), {}, {}, {"anonKey"}, "build: \"anonKey\" isn't a public key a build may see"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.engine.runs.clear();
    // Leaves a file in the output so that the one accepted case really builds, and its single run
    // can be counted.
    f.engine.act = [](const base::Context&, const runtime::Spec& s, const runtime::Writer&) {
      std::ofstream(s.Mounts.at(1).Source + "/index.html") << "built";
      return runtime::ExitResult{0, {}};
    };
    f.src.env = c.env;
    f.src.site_env = c.site_env;
    f.src.keys = c.keys;
    Result r;
    base::Status st = f.Run("vars-" + std::to_string(n++), c.plan, r);
    if (c.error.empty()) {
      EXPECT_TRUE(IsOk(st));
      EXPECT_EQ(f.engine.runs.size(), 1u);
    } else {
      ASSERT_FALSE(st);
      // The whole text is compared, so an error may name the variable but not show its value,
      // which could be a secret.
      EXPECT_EQ(st.error().Message(), c.error);
      EXPECT_TRUE(f.engine.runs.empty()) << "a container was made";
    }
    // A refused build must not keep a uid either.
    EXPECT_TRUE(BuildUIDsFree());
  }
}

// Each way a run ends, and the step, code and cause the build reports.
TEST(SandboxBuild, HowARunEnds) {
  Fixture f;
  // Kept as an object so that the test can find this very error as the cause beneath the build's
  // own message.
  const base::Err engine_err = base::New("runtime: start quorvane-build-x: no shim");
  using Act = FakeEngine::Act;
  // Makes an act that prints, optionally leaves an output file, and exits with code. It captures
  // by copy because the act runs long after this call has returned.
  auto exits = [](std::string printed, int code, bool output = false) -> Act {
    return [=](const base::Context&, const runtime::Spec& s, const runtime::Writer& out) {
      out(printed);
      if (output) std::ofstream(s.Mounts.at(1).Source + "/index.html") << "built";
      return runtime::ExitResult{code, {}};
    };
  };
  std::string many;
  // Enough lines to push the marker far up: that case prints "building" and still expects
  // "installing", the same step as a run with no marker.
  for (int i = 0; i < 30; ++i) many += "warn " + std::to_string(i) + "\n";
  // What the build itself says before the container starts. The expected errors quote it ahead of
  // the container's lines, without the final newline.
  const std::string head = "qv-say: reading\nqv-say: found node\n";
  struct Case {
    std::string name;
    Act act;
    std::string step;
    int code;
    std::string error;  // the whole text; empty: none
  };
  std::vector<Case> cases = {
      {"fails before its first marker", exits("sh: corepack: not found\n", 127), "installing", 127,
       "build: installing failed (exit 127):\n" + head + "sh: corepack: not found"},
      {"install fails", exits("qv-step: installing\nnpm ERR! 404\n", 1), "installing", 1,
       "build: installing failed (exit 1):\n" + head + "qv-step: installing\nnpm ERR! 404"},
      {"killed while building", exits("qv-step: installing\nqv-step: building\n", 137), "building", 137,
       "build: building failed (exit 137):\n" + head + "qv-step: installing\nqv-step: building"},
      {"fails 30 lines after its marker", exits("qv-step: building\n" + many, 2), "installing", 2, ""},
      {"the engine fails",
       [&](const base::Context&, const runtime::Spec&, const runtime::Writer& out) {
         out("qv-step: installing\nqv-step: building\n");
         // The -1 doesn't reach the requester: the case expects code 0, with the engine's error as
         // the cause.
         return runtime::ExitResult{-1, engine_err};
       },
       "building", 0, "build: building: runtime: start quorvane-build-x: no shim"},
      {"leaves nothing", exits("qv-step: building\n", 0), "building", 0,
       "build: building: the build produced nothing in ."},
      {"built", exits("qv-step: building\n", 0, true), "", 0, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.engine.act = c.act;
    f.journal.clear();
    Result r;
    base::Status st = f.Run("end-" + std::to_string(n++), NodePlan(), r);
    // Checked before the branches, so that it holds for every ending, good or bad.
    EXPECT_TRUE(BuildUIDsFree());
    if (c.step.empty()) {
      EXPECT_TRUE(IsOk(st));
      EXPECT_NE(f.journal.find("qv: build " + r.id + ": done\n"), std::string::npos);
      continue;
    }
    ASSERT_FALSE(st);
    // The closing "done" line belongs to builds that succeeded only.
    EXPECT_EQ(f.journal.find(": done"), std::string::npos);
    const auto* e = base::As<Error>(st.error());
    ASSERT_NE(e, nullptr) << st.error().Message();
    EXPECT_EQ(e->step, c.step);
    EXPECT_EQ(e->code, c.code);
    if (!c.error.empty()) {
      EXPECT_EQ(st.error().Message(), c.error);
    }
    if (c.name == "the engine fails") {
      EXPECT_TRUE(base::Is(st.error(), engine_err));
      // Its reason is in the journal: the owner's error names only the step.
      EXPECT_NE(f.journal.find("qv: build " + r.id + ": the sandbox ended with: " + engine_err.Message() + "\n"),
                std::string::npos)
          << f.journal;
    }
    if (c.name == "leaves nothing") {
      // The typed error carries the plan's output folder, so a caller needn't parse the message.
      const auto* o = base::As<OutputError>(st.error());
      ASSERT_NE(o, nullptr);
      EXPECT_EQ(o->folder, ".");
    }
  }
}

// A build that writes past its disk limit is stopped by the watch within a
// period, and the limit is what it reports, not the kill that followed.
TEST(SandboxBuild, TheDiskWatchStopsTheRun) {
  Fixture f;
  // 1 MiB, against the 8 MiB written below.
  f.src.disk_limit = 1 << 20;
  bool ended = false;
  std::chrono::steady_clock::duration late{};
  f.engine.act = [&](const base::Context& ctx, const runtime::Spec& s, const runtime::Writer& out) {
    out("qv-step: installing\n");
    // Written to the home and not to the output: the limit covers the build's whole work folder.
    // The file is sparse, so it is its length that counts.
    Sparse(s.Mounts.at(2).Source + "/app/node_modules/big", 8 << 20);
    auto written = std::chrono::steady_clock::now();
    // Returns true once the context has ended. The 10s only bound the wait, so a watch that
    // doesn't act fails the test instead of hanging it.
    ended = ctx.WaitFor(10s);
    late = std::chrono::steady_clock::now() - written;
    // 137 is 128 + 9, the usual exit code of a process ended by SIGKILL. The error must report
    // code 0 and the limit instead.
    return runtime::ExitResult{137, {}};
  };
  Result r;
  base::Status st = f.Run("disk", NodePlan(), r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(ended) << "the container's context was not ended";
  EXPECT_LT(late, 3s) << "one period of the watch is 2s";
  const auto* e = base::As<Error>(st.error());
  ASSERT_NE(e, nullptr);
  // The script had only announced "installing", yet going over the disk limit is reported under
  // "building".
  EXPECT_EQ(e->step, "building");
  EXPECT_EQ(e->code, 0);
  const auto* size = base::As<SizeError>(st.error());
  ASSERT_NE(size, nullptr) << st.error().Message();
  // False says that bytes, not the number of files, went over.
  EXPECT_FALSE(size->files);
  EXPECT_EQ(size->limit, 1 << 20);
  // Strictly more than the big file alone, since the rest of the work folder counts too.
  EXPECT_GT(size->size, 8 << 20);
  EXPECT_EQ(st.error().Message().rfind("build: building: the build's work dir use ", 0), 0u) << st.error().Message();
  EXPECT_TRUE(BuildUIDsFree());

  // The time limit ends the container too; the step is the script's.
  f.b.timeout = 200ms;
  // Takes the 1 MiB limit away so that it is the deadline that ends this run.
  f.src.disk_limit = 0;
  f.engine.act = [&](const base::Context& ctx, const runtime::Spec&, const runtime::Writer& out) {
    out("qv-step: installing\nqv-step: building\n");
    ended = ctx.WaitFor(10s);
    // Wraps the context's own error, which keeps ErrDeadlineExceeded in the chain for the check
    // below.
    return runtime::ExitResult{-1, base::Wrap(ctx.Error(), "runtime: wait quorvane-build-slow")};
  };
  st = f.Run("slow", NodePlan(), r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(ended) << "the time limit did not end the container's context";
  ASSERT_NE(base::As<Error>(st.error()), nullptr);
  EXPECT_EQ(base::As<Error>(st.error())->step, "building");
  EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded)) << st.error().Message();
  EXPECT_TRUE(BuildUIDsFree());
}

// What the output may hold: bytes count everywhere, files not below
// node_modules of a Node.js app.
TEST(SandboxBuild, OutputLimits) {
  Fixture f;
  struct Case {
    std::string name;
    detect::Plan plan;
    // Empty files to make in the output: files go below a/, node_modules below node_modules/m.
    int files, node_modules;
    int64_t extra_bytes;  // one sparse file more of this size, 0: none
    std::string error;    // empty: built
  };
  const int64_t max = kMaxOutputBytes;
  // The sparse file counts as a file as well. 19999 + 1 is exactly 20000 files and passes with
  // 2147483648 bytes, so both limits are inclusive; 20000 + 1 is refused. The Node.js app passes
  // with 20001 files below node_modules because only its 100 others count, while the same folder
  // in a website is refused.
  std::vector<Case> cases = {
      {"at both limits", StaticPlan("vite", "dist"), 19999, 0, max, ""},
      {"one file more", StaticPlan("vite", "dist"), 20000, 0, max,
       "build: building: the build output is too large: 2147483648 bytes in 20001 files (limit 2 GB, 20,000 files)"},
      {"one byte more", StaticPlan("vite", "dist"), 0, 0, max + 1,
       "build: building: the build output is too large: 2147483649 bytes in 1 files (limit 2 GB, 20,000 files)"},
      {"dependencies of a Node.js app", NodePlan(), 100, 20001, 0, ""},
      {"dependencies of a website", StaticPlan("vite", "dist"), 0, 20001, 0,
       "build: building: the build output is too large: 0 bytes in 20001 files (limit 2 GB, 20,000 files)"},
      {"only dependencies, too many bytes", NodePlan(), 0, 1, max + 1,
       "build: building: the build output is too large: 2147483649 bytes in 0 files (limit 2 GB, 20,000 files)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.engine.act = [&](const base::Context&, const runtime::Spec& s, const runtime::Writer&) {
      const std::string out = s.Mounts.at(1).Source;
      fs::create_directories(out + "/a");
      // Each stream only creates an empty file, so the bytes come from extra_bytes alone and the
      // totals in the errors are exact.
      for (int i = 0; i < c.files; ++i) std::ofstream(out + "/a/" + std::to_string(i));
      if (c.node_modules > 0) fs::create_directories(out + "/node_modules/m");
      for (int i = 0; i < c.node_modules; ++i) std::ofstream(out + "/node_modules/m/" + std::to_string(i));
      // For the Node.js case the big file lies below node_modules, which is why its error speaks
      // of 2147483649 bytes in 0 files.
      if (c.extra_bytes > 0) Sparse(out + (c.node_modules > 0 ? "/node_modules/m/big" : "/big"), c.extra_bytes);
      return runtime::ExitResult{0, {}};
    };
    Result r;
    std::string id = "limits-" + std::to_string(n++);
    base::Status st = f.Run(id, c.plan, r);
    if (c.error.empty()) {
      EXPECT_TRUE(IsOk(st));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
      // Too large an output has the same error type as an empty one.
      EXPECT_NE(base::As<OutputError>(st.error()), nullptr);
    }
    // Clears the build's folder before the next case, as a case can leave over 20,000 files.
    ASSERT_TRUE(f.b.Remove(id));
  }
}

// An image plan is built elsewhere: no uid, no folder for one, no container.
TEST(SandboxBuild, AnImagePlanTakesNoUID) {
  Fixture f;
  detect::Plan image;
  image.kind = "image";
  image.framework = "python";
  // The plan does have an install command, so it is the kind that keeps it from being run here.
  image.install = {"pip", "install", "-r", "requirements.txt"};
  Result r;
  ASSERT_TRUE(f.Run("img", image, r));
  EXPECT_TRUE(f.engine.runs.empty());
  // The output folder is made but stays empty, which fails a Node.js build and is accepted for an
  // image.
  EXPECT_TRUE(fs::is_empty(r.output));
  EXPECT_FALSE(fs::exists(r.dir + "/home"));
  // Entries read "path uid:gid", so the leading space ties the match to the start of the uid.
  for (const auto& c : f.chowns) EXPECT_EQ(c.find(" 21"), std::string::npos) << c;
  EXPECT_EQ(f.said, "qv-say: reading\nqv-say: found python\n");
}

}  // namespace
}  // namespace qv::build
