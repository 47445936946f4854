/*
 * Checks Apps against a fake engine that records its calls, so starts, promotions, drains, stops,
 * workers and one-off runs are judged by the order of those calls and by the descriptions handed
 * over. A Fixture joins the fake engine, a fake dialer and a temporary Root, and a test sets hooks
 * to make a step fail or block. Staging a copy first stops any leftover of the same id, so a copy
 * that was later really stopped counts two stops. Drains and stops may run on other threads, so
 * the fakes keep their records behind mutexes. The tests of the Next.js folders work on a real
 * temporary tree.
 */
#include "qvd/runtime/apps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "base/log.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::runtime {

// Lists workers the way their start will, without the start.
struct AppsPeer {
  // Puts the worker into the tables with no engine call, so a test that compares call lists sees
  // just the calls of the step it checks.
  static void AddWorker(Apps& a, const std::string& project, Instance w) { a.AddWorker(project, w); }
};

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Twelve characters from a-z and 2-7, which fits the project id pattern of 6 to 32; a 0, 1, 8 or 9
// in it would have every start refused.
const std::string kProject = "abcdefgh2345";
// 64 hex digits are what a sha256 digest has, so this is a well-formed pinned reference.
const std::string kNodeImage = "registry.test/library/node@sha256:" + std::string(64, 'a');

// Records every call in order ("start <id>", "stop <id>", ...) and answers
// as its hooks say; by default every start succeeds with a fixed address
// and every stop and status succeed.
class RecordingEngine : public Engine {
 public:
  // Hooks run after the call is noted and with mu_ released, so a hook may block, or ask this
  // engine for its calls, without a deadlock.
  std::function<Result<Instance>(const Spec&)> on_start;
  std::function<base::Status(const std::string&)> on_stop;
  // The one answer Status gives for whatever id is asked. It has no lock, so set it before the
  // call that will read it.
  State state = State::kRunning;

  std::function<ExitResult(const Spec&, const Writer&)> on_run;
  // Without on_run a run fails with code -1 and an error, so a test that reaches a run it did not
  // prepare for notices it.
  ExitResult Run(const Context&, Spec spec, const Writer& out) override {
    Note("run " + spec.ID);
    {
      std::lock_guard l(mu_);
      specs_.push_back(spec);
    }
    if (on_run) return on_run(spec, out);
    return {-1, base::New("fake: no runs")};
  }
  // Fills in just ID and IP. Release, Port and Copy, which tests read from a staged instance, are
  // therefore put there by Apps. All copies share one address, the one the Fixture's dialer
  // answers for on port 8080.
  Result<Instance> Start(const Context&, Spec spec) override {
    Note("start " + spec.ID);
    {
      std::lock_guard l(mu_);
      specs_.push_back(spec);
    }
    if (on_start) return on_start(spec);
    Instance i;
    i.ID = spec.ID;
    i.IP = "10.92.3.7";
    return i;
  }
  Result<State> Status(const Context&, const std::string& id) override {
    Note("status " + id);
    return state;
  }
  // The call is noted before the hook runs, so a stop that fails or is still blocked counts as
  // well.
  base::Status Stop(const Context&, const std::string& id) override {
    Note("stop " + id);
    if (on_stop) return on_stop(id);
    return base::Ok();
  }

  // Returns a copy taken under the lock, so a test can walk it while a background drain adds more
  // calls.
  std::vector<std::string> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  // The calls of one kind ("stop", "start") in order, ids only.
  std::vector<std::string> Of(const std::string& kind) {
    // The space after the kind is part of the match and is cut off with it: "stop x" gives "x". A
    // weight call keeps its number, so "weight x 400" gives "x 400".
    std::vector<std::string> out;
    for (const auto& c : Calls())
      if (c.rfind(kind + " ", 0) == 0) out.push_back(c.substr(kind.size() + 1));
    return out;
  }
  // Compares whole entries, so a count for one id never takes in a longer id that begins the same
  // way.
  int Count(const std::string& call) {
    auto c = Calls();
    return static_cast<int>(std::count(c.begin(), c.end(), call));
  }
  // Descriptions from Start and Run share this list in call order, so back() is the latest of
  // either kind.
  std::vector<Spec> Specs() {
    std::lock_guard l(mu_);
    return specs_;
  }

 protected:
  void Note(std::string c) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(c));
  }

 private:
  // Guards calls_ and specs_. It is never held while a hook runs.
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<Spec> specs_;
};

// The same, with pausing and CPU weights.
class FullEngine : public RecordingEngine, public Pauser, public Weighter {
 public:
  // Lets a test fail the weight change for chosen ids; the call is noted with its weight either
  // way.
  std::function<base::Status(const std::string&)> on_weight;
  base::Status Pause(const Context&, const std::string& id) override {
    Note("pause " + id);
    return base::Ok();
  }
  base::Status Resume(const Context&, const std::string& id) override {
    Note("resume " + id);
    return base::Ok();
  }
  base::Status SetCPUWeight(const Context&, const std::string& id, int weight) override {
    Note("weight " + id + " " + std::to_string(weight));
    if (on_weight) return on_weight(id);
    return base::Ok();
  }
};

// A gate a hook waits at until the test opens it.
class Gate {
 public:
  // Opening is final: there is no way to close the gate again. All waiters are woken, since
  // several drains can wait at one gate.
  void Open() {
    {
      std::lock_guard l(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // The predicate covers a gate opened before the wait began, as well as spurious wake-ups.
  void Wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// One Apps with everything it reaches replaced by fakes. Its hooks hold pointers to this object,
// so it must stay where it was built.
struct Fixture {
  testing::TempDir t{"qv-apps"};
  FullEngine engine;
  // Declared after t and engine and so destroyed before them: the destructor of Apps waits for
  // stops that still use the engine.
  Apps apps;
  std::mutex dial_mu;
  std::vector<std::string> dials;
  // One entry per dial, index for index with dials, so the pause between two passes over the ports
  // can be measured.
  std::vector<base::Clock::time_point> dial_times;
  // The addresses that answer; every other address refuses.
  std::set<std::string> answering{"10.92.3.7:8080"};

  // Another engine can stand in for the full one, for example one that can't pause. It is
  // borrowed, so declare it before the Fixture.
  explicit Fixture(Engine* e = nullptr) {
    apps.Engine = e ? e : &engine;
    apps.Root = t / "projects";
    apps.Image = kNodeImage;
    // The path is just compared in the descriptions; the fake engine starts no program, so the
    // file need not exist.
    apps.JobRunner = "/opt/quorvane/bin/quorvane-jobrun";
    // Answers or refuses at once, without a network. Any delay between dials is therefore the
    // waiting of Apps itself.
    apps.Dial = [this](const Context&, const std::string& addr) -> base::Status {
      std::lock_guard l(dial_mu);
      dials.push_back(addr);
      dial_times.push_back(base::Clock::now());
      if (answering.count(addr)) return base::Ok();
      return base::New("connection refused");
    };
    // Gives the default release a real output folder. Releases such as 1-aaaa, which other tests
    // name, have no folder and still start, because the fake engine mounts nothing.
    t.Write("rel/12-3f9a0c1d2e4b/output/server.js", "//");
  }
  App Node(std::string release = "12-3f9a0c1d2e4b", int copy = 1, std::string gen = "") {
    App a;
    a.Project = kProject;
    a.NetIndex = 3;
    a.Release = t / ("rel/" + release);
    a.Start = {"node", "server.js"};
    a.Copy = copy;
    a.Gen = std::move(gen);
    return a;
  }
  // An image app is one with Image set. It may leave Start empty and then runs the image's own
  // command, where a Node.js app without Start is refused.
  App ImageApp() {
    App a = Node();
    a.Start = {};
    a.Image = "quorvane.local/abcdefgh2345:12-3f9a0c1d2e4b";
    return a;
  }
  // Stages without promoting. A failure is reported but the test goes on with an empty Instance,
  // so later checks may fail as a consequence.
  Instance Started(const App& a) {
    auto r = apps.StartStaged(Context::Background(), a);
    EXPECT_TRUE(IsOk(r));
    return r ? *r : Instance{};
  }
  // Ids in the order Copies gives them, which is the order of the list last promoted.
  std::vector<std::string> LiveIDs() {
    std::vector<std::string> ids;
    for (const auto& c : apps.Copies(kProject)) ids.push_back(c.ID);
    return ids;
  }
};

// The generation and copy parts appear only when they say something: an empty generation is left
// out, and so is a copy of 0 or 1. Generation "K1" with copy 3 puts "gk1-c3-" before the release.
// Cleaning lowers the case and turns "_" and "." into "-", so "Rel_1.2" ends up as "rel-1-2".
TEST(AppCopyID, PartsInOrderAndCleaned) {
  struct Case {
    std::string release, gen;
    int k;
    std::string want;
  } cases[] = {
      {"12-3f9a0c1d2e4b", "", 1, "quorvane-app-abcdefgh2345-12-3f9a0c1d2e4b"},
      {"12-3f9a0c1d2e4b", "K1", 3, "quorvane-app-abcdefgh2345-gk1-c3-12-3f9a0c1d2e4b"},
      {"12-3f9a0c1d2e4b", "", 0, "quorvane-app-abcdefgh2345-12-3f9a0c1d2e4b"},
      {"12-3f9a0c1d2e4b", "", 2, "quorvane-app-abcdefgh2345-c2-12-3f9a0c1d2e4b"},
      {"Rel_1.2", "", 1, "quorvane-app-abcdefgh2345-rel-1-2"},
      {"r", "a.B_c", 1, "quorvane-app-abcdefgh2345-ga-b-c-r"},
  };
  for (const auto& c : cases) EXPECT_EQ(AppCopyID(kProject, c.release, c.gen, c.k), c.want) << c.release << " " << c.gen;
}

// 0 means there is no port to use. Two exposed ports give 0 because neither can be preferred, and
// "80x" gives 0 because digits followed by something else are not read as 80.
TEST(ExposedPort, OnlyOneTCPPortInRange) {
  struct Case {
    std::vector<std::string> exposed;
    int want;
  } cases[] = {
      {{"8080"}, 8080},      {{"8080/tcp"}, 8080}, {{"8080/udp"}, 0}, {{"0"}, 0},
      {{"65536"}, 0},        {{"65535"}, 65535},   {{"80", "443"}, 0}, {{}, 0},
      {{"/tcp"}, 0},         {{"80x"}, 0},         {{"-80"}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ExposedPort(c.exposed), c.want) << ::testing::PrintToString(c.exposed);
}

TEST(AppsStart, NodeDescription) {
  Fixture f;
  App a = f.Node();
  a.DataDir = f.t / "data";
  a.Hosts = f.t / "hosts";
  a.Env = {"SECRET=1", "B=2"};
  a.NoEgress = true;
  Instance inst = f.Started(a);
  ASSERT_EQ(f.engine.Specs().size(), 1u);
  // Specs returns a fresh copy each time, so one description is kept here and all checks below
  // look at the same one.
  Spec s = f.engine.Specs()[0];
  EXPECT_EQ(s.ID, "quorvane-app-abcdefgh2345-12-3f9a0c1d2e4b");
  EXPECT_EQ(s.Image, kNodeImage);
  EXPECT_THAT(s.Args, ElementsAre("node", "server.js"));
  EXPECT_FALSE(s.ImageCommand);
  // The order is part of the check: fixed variables first, then DATA_DIR because a data folder was
  // given, and the app's own variables last in the order it listed them.
  EXPECT_THAT(s.Env, ElementsAre("PORT=8080", "HOST=0.0.0.0", "HOME=/tmp", "USER=quorvane", "NODE_ENV=production",
                                 "npm_config_cache=/tmp/.npm", "npm_config_update_notifier=false",
                                 "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                 "DATA_DIR=/data", "SECRET=1", "B=2"));
  EXPECT_EQ(s.Cwd, "/app");
  // NetIndex 3 again: the uid and gid follow the project's network index, so projects with
  // different indexes run under different ids.
  EXPECT_EQ(s.UID, 200003u);
  EXPECT_EQ(s.GID, 200003u);
  ASSERT_EQ(s.Mounts.size(), 3u);
  // The output folder is mounted, not the release folder above it, and read-only, since copies of
  // one release share it.
  EXPECT_EQ(s.Mounts[0].Source, a.Release + "/output");
  EXPECT_EQ(s.Mounts[0].Dest, "/app");
  EXPECT_TRUE(s.Mounts[0].ReadOnly);
  EXPECT_EQ(s.Mounts[1].Source, a.DataDir);
  EXPECT_EQ(s.Mounts[1].Dest, "/data");
  EXPECT_FALSE(s.Mounts[1].ReadOnly);
  EXPECT_EQ(s.Mounts[2].Source, a.Hosts);
  EXPECT_EQ(s.Mounts[2].Dest, "/etc/hosts");
  EXPECT_TRUE(s.Mounts[2].ReadOnly);
  EXPECT_EQ(s.Class, "runsc");
  EXPECT_EQ(s.Network.Name, "quorvane-app-abcdefgh2345");
  EXPECT_EQ(s.Network.Subnet, "10.92.3.0/24");
  EXPECT_TRUE(s.Network.NoEgress);
  // The app set no sizes, so these are the defaults; MemorySizes below shows how the temporary
  // space and the low mark follow from the memory.
  EXPECT_EQ(s.MemoryMB, 2048);
  EXPECT_EQ(s.CPUs, 2);
  EXPECT_EQ(s.Pids, 1024);
  EXPECT_EQ(s.MemoryLowMB, 512);
  EXPECT_EQ(s.CPUWeight, 100);
  EXPECT_TRUE(s.ReadOnlyRoot);
  EXPECT_EQ(s.TmpMB, 512);
  EXPECT_EQ(s.Labels, (std::map<std::string, std::string>{{"qv.project", kProject}, {"qv.release", "12-3f9a0c1d2e4b"}}));
  // Without a LogPath hook the log lies below Root in the project's folder. The tests that write
  // app.log themselves rely on this path.
  EXPECT_EQ(s.LogPath, f.t / ("projects/" + kProject + "/app.log"));
  EXPECT_TRUE(s.LogStamp);
  EXPECT_EQ(s.JobRunner, "/opt/quorvane/bin/quorvane-jobrun");
  EXPECT_TRUE(s.Caches.empty());
  EXPECT_TRUE(s.Tmpfs.empty());
  EXPECT_EQ(s.LogPrefix, "");
  EXPECT_FALSE(s.CmdArgs);

  EXPECT_EQ(inst.ID, s.ID);
  EXPECT_EQ(inst.IP, "10.92.3.7");
  EXPECT_EQ(inst.Release, "12-3f9a0c1d2e4b");
  EXPECT_EQ(inst.Port, 8080);
  EXPECT_EQ(inst.Copy, 1);
  EXPECT_EQ(inst.Worker, "");
  // Staged means not live.
  EXPECT_FALSE(f.apps.Current(kProject));
}

// An image brings its own file system, so there is no /app mount, no working folder and none of
// the Node.js variables; PORT, HOST and HOME are still set, and the app's own follow.
TEST(AppsStart, ImageDescription) {
  Fixture f;
  App a = f.ImageApp();
  a.Start = {"httpd", "-f"};
  a.Port = 9000;  // PORT stays 8080 whatever the app listens on
  a.MemoryMB = 200;
  a.CPUs = 0.5;
  a.CPUWeight = 25;
  a.Class = "runsc";
  a.Copy = 2;
  a.Gen = "k1";
  a.Env = {"A=1"};
  // An app that names its port is probed there alone, so the default answering address on 8080
  // would leave this start waiting until it fails.
  f.answering = {"10.92.3.7:9000"};
  Instance inst = f.Started(a);
  ASSERT_EQ(f.engine.Specs().size(), 1u);
  Spec s = f.engine.Specs()[0];
  EXPECT_EQ(s.ID, "quorvane-app-abcdefgh2345-gk1-c2-12-3f9a0c1d2e4b");
  EXPECT_EQ(s.Image, a.Image);
  EXPECT_THAT(s.Args, ElementsAre("httpd", "-f"));
  // Stays true although a start command was given; that command travels in Args.
  EXPECT_TRUE(s.ImageCommand);
  EXPECT_THAT(s.Env, ElementsAre("PORT=8080", "HOST=0.0.0.0", "HOME=/tmp", "A=1"));
  EXPECT_EQ(s.Cwd, "");
  EXPECT_TRUE(s.Mounts.empty());
  EXPECT_EQ(s.MemoryMB, 200);
  EXPECT_EQ(s.CPUs, 0.5);
  EXPECT_EQ(s.MemoryLowMB, 200);
  // A quarter of 200 is 50, which is raised to the smallest size of 64.
  EXPECT_EQ(s.TmpMB, 64);
  EXPECT_EQ(s.CPUWeight, 25);
  EXPECT_FALSE(s.Network.NoEgress);
  EXPECT_EQ(inst.Port, 9000);
  EXPECT_EQ(inst.Copy, 2);
}

// Temporary space is a quarter of the memory, kept within 64 and 512: 600 gives 150, 200 gives 64.
// The low mark is the memory but at most 512. The Next.js cache is a quarter kept within 64 and
// 256, yet never more than the memory itself: 50 gives 12, raised to 64, then cut to 50. A memory
// of 0 means 2048.
TEST(AppsStart, MemorySizes) {
  struct Case {
    int64_t memory;
    bool next;
    int64_t want_mem, want_tmp, want_low, want_cache;  // cache -1: none
  } cases[] = {
      {0, false, 2048, 512, 512, -1},  {200, true, 200, 64, 200, 64},  {2048, true, 2048, 512, 512, 256},
      {50, true, 50, 64, 50, 50},      {1024, true, 1024, 256, 512, 256}, {600, true, 600, 150, 512, 150},
  };
  for (const auto& c : cases) {
    Fixture f;
    App a = f.Node();
    a.MemoryMB = c.memory;
    a.NextCache = c.next;
    f.Started(a);
    ASSERT_EQ(f.engine.Specs().size(), 1u);
    Spec s = f.engine.Specs()[0];
    SCOPED_TRACE(c.memory);
    EXPECT_EQ(s.MemoryMB, c.want_mem);
    EXPECT_EQ(s.TmpMB, c.want_tmp);
    EXPECT_EQ(s.MemoryLowMB, c.want_low);
    if (c.want_cache < 0) {
      EXPECT_TRUE(s.Caches.empty());
    } else {
      ASSERT_EQ(s.Caches.size(), 1u);
      EXPECT_EQ(s.Caches[0].Dest, "/app/.next/cache");
      EXPECT_EQ(s.Caches[0].MB, c.want_cache);
    }
  }
  // An image app never gets the Next.js cache.
  Fixture f;
  App a = f.ImageApp();
  a.NextCache = true;
  f.Started(a);
  ASSERT_EQ(f.engine.Specs().size(), 1u);
  EXPECT_TRUE(f.engine.Specs()[0].Caches.empty());
}

// These are refused by the description alone. Each case starts from a valid Node.js app and spoils
// one thing, so the message can come from no other check.
TEST(AppsStart, Refusals) {
  struct Case {
    std::function<void(App&)> edit;
    std::string want;
  } cases[] = {
      {[](App& a) { a.Project = "ABCDEFGH"; }, "runtime: bad project id \"ABCDEFGH\""},
      {[](App& a) { a.Project = "abc18"; }, "runtime: bad project id \"abc18\""},
      {[](App& a) { a.Start.clear(); }, "runtime: no start command"},
      {[](App& a) {
         // Setting Image turns the Node.js app into an image app, which is what makes its class
         // matter.
         a.Image = "img";
         a.Class = "kata";
       },
       "runtime: an image app runs only in runsc, not kata"},
      {[](App& a) { a.NetIndex = 254; }, "runtime: app network index 254 out of range"},
  };
  for (const auto& c : cases) {
    Fixture f;
    App a = f.Node();
    c.edit(a);
    auto r = f.apps.StartStaged(Context::Background(), a);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
    // Not even the stop of a leftover may happen: a refused start must leave a container with that
    // id untouched.
    EXPECT_TRUE(f.engine.Calls().empty()) << c.want;
  }
}

TEST(AppsStart, LiveIDIsRefused) {
  Fixture f;
  // Start makes the copy live, unlike StartStaged, so the second attempt meets its own id among
  // the live copies. The refusal must come before the leftover stop, which would take down the
  // running app.
  ASSERT_TRUE(f.apps.Start(Context::Background(), f.Node()));
  auto again = f.apps.StartStaged(Context::Background(), f.Node());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "runtime: release 12-3f9a0c1d2e4b is already the live app");
  // The live copy was left alone: one leftover stop before the first start.
  EXPECT_THAT(f.engine.Of("stop"), ElementsAre("quorvane-app-abcdefgh2345-12-3f9a0c1d2e4b"));
}

// Which ports a copy is probed on, in order, by what the app says.
TEST(AppsStart, CandidatePorts) {
  // An app's own Port is the sole candidate. Otherwise the list begins with 8080, and an image app
  // adds its compose port and then its exposed port if there is exactly one. Repeats are dropped:
  // compose 3000 with 8080/tcp exposed gives 8080, 3000. A Node.js app takes no notice of compose
  // and exposed ports.
  struct Case {
    std::string name;
    bool image;
    int port, compose;
    std::vector<std::string> exposed;
    std::vector<std::string> want;
  } cases[] = {
      {"image, compose and one exposed", true, 0, 3000, {"8080/tcp"}, {"8080", "3000"}},
      {"image, exposed only", true, 0, 0, {"9000"}, {"8080", "9000"}},
      {"image, all three differ", true, 0, 3000, {"9000/tcp"}, {"8080", "3000", "9000"}},
      {"image, two exposed", true, 0, 0, {"9000", "9001"}, {"8080"}},
      {"image with its port", true, 5000, 3000, {"9000"}, {"5000"}},
      {"node", false, 0, 3000, {"9000"}, {"8080"}},
      {"node with its port", false, 4000, 0, {}, {"4000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // With nothing answering, the wait runs to its limit and shows the full list several times
    // over.
    f.answering.clear();
    f.apps.Ready = 500ms;
    App a = c.image ? f.ImageApp() : f.Node();
    a.Port = c.port;
    a.ComposePort = c.compose;
    a.Exposed = c.exposed;
    auto r = f.apps.StartStaged(Context::Background(), a);
    ASSERT_FALSE(r);
    std::vector<std::string> want_first;
    for (const auto& p : c.want) want_first.push_back("10.92.3.7:" + p);
    std::lock_guard l(f.dial_mu);
    // Every pass tries the same list, and the passes come 200 ms apart.
    ASSERT_GE(f.dials.size(), 2 * want_first.size());
    // A remainder would mean that the deadline cut a pass short and some candidate was tried less
    // often than the others.
    ASSERT_EQ(f.dials.size() % want_first.size(), 0u);
    for (size_t i = 0; i < f.dials.size(); ++i) EXPECT_EQ(f.dials[i], want_first[i % want_first.size()]);
    size_t n = want_first.size();
    // Entry n is the first dial of the second pass and entry 0 that of the first. 10 ms are
    // allowed below the 200 ms pause for timer slack.
    EXPECT_GE(f.dial_times[n] - f.dial_times[0], 190ms);
    EXPECT_LE(f.dials.size() / n, 4u);  // 500 ms hold three or so passes, not a busy loop
  }
}

// 8080 is tried first and refused, then 3000 answers. The instance must carry the port that
// answered, since it is where requests will be sent.
TEST(AppsStart, ImageAnswersOnALaterCandidate) {
  Fixture f;
  f.answering = {"10.92.3.7:3000"};
  App a = f.ImageApp();
  a.ComposePort = 3000;
  Instance i = f.Started(a);
  EXPECT_EQ(i.Port, 3000);
}

TEST(AppsStart, NotListeningStopsTheCopyAndQuotesTheLog) {
  Fixture f;
  f.answering.clear();
  f.apps.Ready = 300ms;
  // Written before the start, as the fake engine logs nothing. The blank line at the end must not
  // show up in the quoted tail.
  f.t.Write("projects/" + kProject + "/app.log", "booting\nlistening on 3000\n\n");
  auto r = f.apps.StartStaged(Context::Background(), f.Node());
  ASSERT_FALSE(r);
  // The error matches both: ErrNotReady says what failed, the deadline says why. A caller can test
  // for either.
  EXPECT_TRUE(base::Is(r.error(), ErrNotReady));
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded));
  EXPECT_EQ(r.error().Message(),
            "runtime: app is not listening on 8080 within 300ms: context deadline exceeded: booting\nlistening on 3000");
  const std::string id = "quorvane-app-abcdefgh2345-12-3f9a0c1d2e4b";
  auto calls = f.engine.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "stop " + id);
  EXPECT_EQ(f.engine.Count("stop " + id), 2);  // the leftover stop, then this one
}

// The wait also asks the engine for the copy's state. A container that has stopped can't begin to
// answer, so waiting for the rest of the limit would be pointless.
TEST(AppsStart, StoppedContainerEndsTheWait) {
  Fixture f;
  f.answering.clear();
  f.engine.state = State::kStopped;
  auto begun = base::Clock::now();
  auto r = f.apps.StartStaged(Context::Background(), f.Node());
  ASSERT_FALSE(r);
  EXPECT_LT(base::Clock::now() - begun, 5s);  // not the 30 s of the default wait
  EXPECT_TRUE(base::Is(r.error(), ErrAppStopped));
  EXPECT_TRUE(base::Is(r.error(), ErrNotReady));
  // The message names the limit of 30s and not the time that passed; the reason follows it, and
  // "(no log)" stands in for the tail of a log that does not exist.
  EXPECT_EQ(r.error().Message(),
            "runtime: app is not listening on 8080 within 30s: runtime: the app stopped before it answered: (no log)");
}

TEST(AppsStart, CancelledWaitIsTheContextsError) {
  Fixture f;
  f.answering.clear();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The init-capture copies cancel, because a structured binding can't be captured by its plain
  // name in C++17.
  std::thread later([c = cancel] {
    std::this_thread::sleep_for(300ms);
    c();
  });
  auto r = f.apps.StartStaged(ctx, f.Node());
  // Joined before the first ASSERT: an early return with a joinable thread would end the whole
  // process.
  later.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
  // The copy is still stopped, under a context the cancellation did not end.
  EXPECT_EQ(f.engine.Count("stop quorvane-app-abcdefgh2345-12-3f9a0c1d2e4b"), 2);
}

TEST(AppsStart, EngineFailureRemovesTheCopiesFolder) {
  Fixture f;
  // The release needs a .next/server folder with something in it, or no copies folder is seeded
  // and the check in the hook has nothing to find.
  f.t.Write("rel/12-3f9a0c1d2e4b/output/.next/server/page.html", "p");
  f.engine.on_start = [&](const Spec& s) -> Result<Instance> {
    // The folder was seeded and mounted before the engine was asked.
    EXPECT_TRUE(std::filesystem::is_regular_file(f.apps.CopiesDir(kProject) + "/" + s.ID + "/page.html"));
    return base::New("fake: no room");
  };
  App a = f.Node();
  a.NextServer = true;
  auto r = f.apps.StartStaged(Context::Background(), a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "fake: no room");
  // Seeding happens before the engine is asked, so a refusal by the engine must undo it; otherwise
  // each failed start would leave a folder behind.
  EXPECT_FALSE(std::filesystem::exists(f.apps.CopiesDir(kProject) + "/quorvane-app-abcdefgh2345-12-3f9a0c1d2e4b"));
}

TEST(AppsStart, NextServerFolderIsMountedWritable) {
  Fixture f;
  f.t.Write("rel/12-3f9a0c1d2e4b/output/.next/server/app/index.html", "<p>");
  // Accepts any change of owner without making it, so the test runs alike as root and as an
  // ordinary user.
  f.apps.Chown = [](const std::string&, uint32_t, uint32_t) { return base::Ok(); };
  App a = f.Node();
  a.NextServer = true;
  a.Copy = 2;
  Instance i = f.Started(a);
  Spec s = f.engine.Specs().at(0);
  ASSERT_EQ(s.Mounts.size(), 2u);
  // The writable folder comes after the mount of /app, because it lies inside it; mounted first,
  // it would be hidden below the read-only output.
  EXPECT_EQ(s.Mounts[1].Source, f.apps.CopiesDir(kProject) + "/" + i.ID);
  EXPECT_EQ(s.Mounts[1].Dest, "/app/.next/server");
  EXPECT_FALSE(s.Mounts[1].ReadOnly);
  EXPECT_EQ(f.t.Read("projects/" + kProject + "/copies/" + i.ID + "/app/index.html"), "<p>");
  // Stopping the copy takes its folder with it.
  ASSERT_TRUE(f.apps.Discard(Context::Background(), kProject, {i}));
  EXPECT_FALSE(std::filesystem::exists(s.Mounts[1].Source));

  // A release without .next/server, or an image app, gets no such mount.
  Fixture g;
  App b = g.Node();
  b.NextServer = true;
  g.Started(b);
  EXPECT_EQ(g.engine.Specs().at(0).Mounts.size(), 1u);
}

TEST(AppsPromote, ReplacesAtOnceWithoutDrain) {
  Fixture f;
  auto ctx = Context::Background();
  Instance a = f.Started(f.Node("1-aaaa"));
  // With nothing live there is nothing to stop, so the returned Done is closed already.
  ASSERT_TRUE(f.apps.Promote(ctx, kProject, {a}).IsClosed());
  Instance b = f.Started(f.Node("2-bbbb"));
  base::Done done = f.apps.Promote(ctx, kProject, {b});
  // Without a drain hook the old copy is gone before Promote returns.
  EXPECT_TRUE(done.IsClosed());
  // The stop is the last call, after the start of b: the old copy goes only once the new one is
  // up.
  EXPECT_EQ(f.engine.Calls().back(), "stop " + a.ID);
  EXPECT_THAT(f.LiveIDs(), ElementsAre(b.ID));
  EXPECT_EQ(f.apps.Current(kProject)->ID, b.ID);
  EXPECT_THAT(f.apps.Projects(), ElementsAre(kProject));
}

TEST(AppsPromote, DrainsThenStopsInTheBackground) {
  Fixture f;
  Gate gate;
  std::mutex mu;
  std::vector<std::string> drained;
  std::optional<base::Clock::time_point> deadline;
  base::Clock::time_point called;
  f.apps.Drain = [&](const Context& ctx, const std::string& project, const Instance& old) {
    {
      std::lock_guard l(mu);
      drained.push_back(project + " " + old.ID);
      deadline = ctx.Deadline();
      called = base::Clock::now();
    }
    gate.Wait();
  };
  // Two old copies, to see that each gets its own drain and its own stop.
  Instance a1 = f.Started(f.Node("1-aaaa", 1));
  Instance a2 = f.Started(f.Node("1-aaaa", 2));
  auto [pctx, cancel] = Context::WithCancel(Context::Background());
  ASSERT_TRUE(f.apps.Promote(pctx, kProject, {a1, a2}).IsClosed());
  Instance b = f.Started(f.Node("2-bbbb"));
  base::Done done = f.apps.Promote(pctx, kProject, {b});
  // The promoting caller going away does not cut the drain short.
  cancel();
  // The live list changes at once, while both old copies are still held at the gate.
  EXPECT_THAT(f.LiveIDs(), ElementsAre(b.ID));
  EXPECT_FALSE(done.WaitFor(200ms));
  EXPECT_EQ(f.engine.Count("stop " + a1.ID), 1);  // only its leftover stop so far
  {
    std::lock_guard l(mu);
    // Both hooks have been entered although the gate has let none through, so the copies drain
    // side by side and not one after the other.
    EXPECT_EQ(drained.size(), 2u);
    ASSERT_TRUE(deadline);
    // The hook's context carries the drain limit counted from about the moment of the call. It
    // can't come from pctx, which has no deadline.
    EXPECT_LE(*deadline - called, kDrainLimit);
    EXPECT_GE(*deadline - called, kDrainLimit - 1s);
  }
  gate.Open();
  ASSERT_TRUE(done.WaitFor(5s));
  f.apps.WaitStops();
  // The leftover stop before its start, and the one after its drain.
  EXPECT_EQ(f.engine.Count("stop " + a1.ID), 2);
  EXPECT_EQ(f.engine.Count("stop " + a2.ID), 2);
  EXPECT_EQ(f.engine.Count("stop " + b.ID), 1);
}

TEST(AppsPromote, SameListReplacesNothingEmptyListStopsAll) {
  Fixture f;
  // A hook that returns at once still moves the stops to the background, so the empty list below
  // has to be waited for.
  f.apps.Drain = [](const Context&, const std::string&, const Instance&) {};
  auto ctx = Context::Background();
  Instance a = f.Started(f.Node("1-aaaa", 1));
  Instance b = f.Started(f.Node("1-aaaa", 2));
  ASSERT_TRUE(f.apps.Promote(ctx, kProject, {a, b}).IsClosed());
  // Neither of the two promotions that follow may add a call: no copy left the list, so there is
  // nothing to stop.
  auto before = f.engine.Calls().size();
  EXPECT_TRUE(f.apps.Promote(ctx, kProject, {a, b}).IsClosed());
  // Order given to Promote is the live order; ids alone decide what stays.
  Instance b_again = b;
  // A changed address under the same id must not count as a new copy, or the running container
  // would be stopped as replaced.
  b_again.IP = "elsewhere";
  EXPECT_TRUE(f.apps.Promote(ctx, kProject, {b_again, a}).IsClosed());
  EXPECT_EQ(f.engine.Calls().size(), before);
  EXPECT_THAT(f.LiveIDs(), ElementsAre(b.ID, a.ID));

  base::Done done = f.apps.Promote(ctx, kProject, {});
  EXPECT_TRUE(f.apps.Projects().empty());
  EXPECT_FALSE(f.apps.Current(kProject));
  ASSERT_TRUE(done.WaitFor(5s));
  EXPECT_EQ(f.engine.Count("stop " + a.ID), 2);
  EXPECT_EQ(f.engine.Count("stop " + b.ID), 2);
}

TEST(AppsPromote, HookThatIgnoresItsContextIsCutAtTheLimit) {
  Fixture f;
  // Shared, since the hook's thread may outlast this test by a moment.
  auto never = std::make_shared<Gate>();
  // Holds its own reference to the gate, so the hook's thread can go on using it after this
  // function has returned.
  f.apps.Drain = [never](const Context&, const std::string&, const Instance&) { never->Wait(); };
  auto ctx = Context::Background();
  Instance a = f.Started(f.Node("1-aaaa"));
  f.apps.Promote(ctx, kProject, {a});
  Instance b = f.Started(f.Node("2-bbbb"));
  auto begun = base::Clock::now();
  base::Done done = f.apps.Promote(ctx, kProject, {b});
  ASSERT_TRUE(done.WaitFor(kDrainLimit + 5s));
  auto took = base::Clock::now() - begun;
  // The old copy goes no earlier than the limit, less 100 ms for timers, and goes even though the
  // hook never came back.
  EXPECT_GE(took, kDrainLimit - 100ms);
  EXPECT_EQ(f.engine.Count("stop " + a.ID), 2);
  // Lets the abandoned hook thread finish.
  never->Open();
}

// A stop that outlasts the close of the drains is still waited for, by the
// destructor: it uses the engine and the tables to the end.
TEST(AppsPromote, AStopThatOutlastsCloseDrainsIsWaitedForOnDestruction) {
  // The gate, the flag and the thread stand outside the block, so they outlive the Fixture whose
  // destructor depends on them.
  Gate release;
  std::atomic<bool> stopped{false};
  std::thread opener;
  {
    Fixture f;
    f.apps.Drain = [](const Context&, const std::string&, const Instance&) {};
    auto ctx = Context::Background();
    Instance a = f.Started(f.Node("1-aaaa"));
    f.apps.Promote(ctx, kProject, {a});
    Instance b = f.Started(f.Node("2-bbbb"));
    // Set after both starts: each start stops a leftover first and would otherwise block here.
    f.engine.on_stop = [&](const std::string&) {
      release.Wait();
      stopped = true;
      return base::Ok();
    };
    base::Done done = f.apps.Promote(ctx, kProject, {b});
    // The drain hook returns at once, so what is still under way when the 50 ms end is the stop,
    // held at the gate.
    EXPECT_TRUE(f.apps.CloseDrains(50ms).empty());
    EXPECT_FALSE(stopped);
    opener = std::thread([&] {
      std::this_thread::sleep_for(100ms);
      release.Open();
    });
  }
  // Reached after the Fixture's destructor. The gate opens 100 ms after the opener began, so the
  // flag is set only if the destructor waited for the stop.
  EXPECT_TRUE(stopped);
  opener.join();
}

TEST(AppsPromote, FailedStopOfReplacedCopyIsLoggedAndForgotten) {
  Fixture f;
  auto ctx = Context::Background();
  Instance a = f.Started(f.Node("1-aaaa"));
  f.apps.Promote(ctx, kProject, {a});
  Instance b = f.Started(f.Node("2-bbbb"));
  // Put in place after the starts, because a leftover that can't be stopped would make them fail.
  f.engine.on_stop = [](const std::string&) { return base::Status(base::New("fake: stuck")); };
  std::vector<std::string> lines;
  // The sink refers to a local vector and is set for the whole process, so it is taken away right
  // after the one call it watches. Without a drain hook the stop happens inside Promote, so its
  // line arrives in time.
  base::SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  base::Done done = f.apps.Promote(ctx, kProject, {b});
  base::SetLogSink(nullptr);
  EXPECT_TRUE(done.IsClosed());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("qvd: ERROR stopping replaced app " + a.ID + ": fake: stuck"));
  // The failure does not bring the old copy back into the list; b is live either way.
  EXPECT_THAT(f.LiveIDs(), ElementsAre(b.ID));
}

// A start of an id whose drain is under way takes over: it stops the old
// container as a leftover, and the drain then leaves the new one alone.
TEST(AppsBusy, StartOfADrainingIDTakesOver) {
  Fixture f;
  Gate gate;
  f.apps.Drain = [&gate](const Context&, const std::string&, const Instance&) { gate.Wait(); };
  auto ctx = Context::Background();
  Instance x = f.Started(f.Node("1-aaaa"));
  f.apps.Promote(ctx, kProject, {x});
  Instance y = f.Started(f.Node("2-bbbb"));
  base::Done done = f.apps.Promote(ctx, kProject, {y});
  // x is draining; the owner rolls back to it.
  Instance x2 = f.Started(f.Node("1-aaaa"));
  EXPECT_EQ(x2.ID, x.ID);
  // One leftover stop before the first start and one before this start. The drain must add no
  // third, since by then the id belongs to the new container.
  EXPECT_EQ(f.engine.Count("stop " + x.ID), 2);
  gate.Open();
  ASSERT_TRUE(done.WaitFor(5s));
  f.apps.WaitStops();
  EXPECT_EQ(f.engine.Count("stop " + x.ID), 2) << "the drain stopped the copy that took over";
  // Needs a wait, as y is now the copy that drains in the background.
  EXPECT_EQ(f.apps.Promote(ctx, kProject, {x2}).WaitFor(5s), true);
  EXPECT_THAT(f.LiveIDs(), ElementsAre(x.ID));
}

TEST(AppsBusy, OneIDAtATimeAndAWaitEndsWithItsContext) {
  Fixture f;
  auto ctx = Context::Background();
  Instance a = f.Started(f.Node());
  f.apps.Promote(ctx, kProject, {a});
  Gate stop_gate;
  std::atomic<bool> in_stop{false};
  f.engine.on_stop = [&](const std::string&) {
    in_stop = true;
    stop_gate.Wait();
    return base::Ok();
  };
  // Runs on its own thread because the hook blocks it. The loop below waits until the engine was
  // really entered, so the marker is known to be held.
  std::thread stopper([&] { EXPECT_TRUE(f.apps.StopCopy(ctx, kProject, a.ID)); });
  while (!in_stop) std::this_thread::sleep_for(5ms);
  // The stop holds a's marker: a pause of a waits, and gives up with its
  // context.
  auto [short_ctx, cancel] = Context::WithTimeout(ctx, 150ms);
  auto begun = base::Clock::now();
  auto p = f.apps.Pause(short_ctx, kProject);
  cancel();
  ASSERT_FALSE(p);
  EXPECT_TRUE(base::Is(p.error(), base::ErrDeadlineExceeded));
  EXPECT_GE(base::Clock::now() - begun, 140ms);
  // The pause gave up while waiting and never got as far as the engine.
  EXPECT_EQ(f.engine.Count("pause " + a.ID), 0);
  // A second stop of the same id waits for the first and then finds it gone.
  std::thread second([&] { EXPECT_TRUE(f.apps.StopCopy(ctx, kProject, a.ID)); });
  // Gives the second stop time to start waiting, so the two really overlap.
  std::this_thread::sleep_for(100ms);
  stop_gate.Open();
  stopper.join();
  second.join();
  EXPECT_EQ(f.engine.Count("stop " + a.ID), 2);  // the leftover stop and one real stop
  EXPECT_TRUE(f.apps.Projects().empty());
}

TEST(AppsDiscard, RefusesTheLiveCopyAndStopsTheRest) {
  Fixture f;
  auto ctx = Context::Background();
  Instance live = f.Started(f.Node("1-aaaa"));
  f.apps.Promote(ctx, kProject, {live});
  Instance s1 = f.Started(f.Node("2-bbbb", 1));
  Instance s2 = f.Started(f.Node("2-bbbb", 2));
  // The live copy stands in the middle, so the stop of s2 proves that the refusal does not end the
  // work on the rest of the list.
  auto st = f.apps.Discard(ctx, kProject, {s1, live, s2});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "runtime: refusing to discard the live app");
  EXPECT_EQ(f.engine.Count("stop " + s1.ID), 2);
  EXPECT_EQ(f.engine.Count("stop " + s2.ID), 2);
  // Its leftover stop alone; Discard sent it none.
  EXPECT_EQ(f.engine.Count("stop " + live.ID), 1);
  EXPECT_THAT(f.LiveIDs(), ElementsAre(live.ID));
  EXPECT_TRUE(f.apps.Discard(ctx, kProject, {}));
}

TEST(AppsStop, WorkersFirstThenCopiesOneByOne) {
  Fixture f;
  auto ctx = Context::Background();
  Instance c1 = f.Started(f.Node("1-aaaa", 1));
  Instance c2 = f.Started(f.Node("1-aaaa", 2));
  f.apps.Promote(ctx, kProject, {c1, c2});
  Instance w;
  w.ID = "quorvane-app-abcdefgh2345-w5-queue-1-aaaa";
  w.Worker = "queue";
  AppsPeer::AddWorker(f.apps, kProject, w);

  // A worker that can't be stopped leaves the copies alone.
  f.engine.on_stop = [&](const std::string& id) {
    // Only the worker's stop fails, so a copy that was asked to stop would be gone from the live
    // list.
    return id == w.ID ? base::Status(base::New("fake: worker stuck")) : base::Ok();
  };
  auto failed = f.apps.Stop(ctx, kProject);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "fake: worker stuck");
  // Both copies still serve, and the same Stop can be tried again, as happens next.
  EXPECT_THAT(f.LiveIDs(), ElementsAre(c1.ID, c2.ID));

  f.engine.on_stop = nullptr;
  // Earlier calls include the leftover stops and the failed attempt, so the order is checked from
  // here on.
  auto mark = f.engine.Calls().size();
  ASSERT_TRUE(f.apps.Stop(ctx, kProject));
  auto calls = f.engine.Calls();
  EXPECT_THAT(std::vector<std::string>(calls.begin() + static_cast<long>(mark), calls.end()),
              ElementsAre("stop " + w.ID, "stop " + c1.ID, "stop " + c2.ID));
  EXPECT_TRUE(f.apps.Projects().empty());
  EXPECT_TRUE(f.apps.StopWorkers(ctx, kProject));  // none left: nil at once
}

TEST(AppsStop, StopCopyFailureKeepsTheCopyLive) {
  Fixture f;
  auto ctx = Context::Background();
  Instance a = f.Started(f.Node());
  f.apps.Promote(ctx, kProject, {a});
  f.engine.on_stop = [](const std::string&) { return base::Status(base::New("fake: stuck")); };
  EXPECT_FALSE(f.apps.StopCopy(ctx, kProject, a.ID));
  // A copy leaves the list only when its stop worked; otherwise a running container would be
  // forgotten.
  EXPECT_THAT(f.LiveIDs(), ElementsAre(a.ID));
  // The engine would still refuse any stop, so success shows that an id which is not live is
  // settled without asking it.
  EXPECT_TRUE(f.apps.StopCopy(ctx, kProject, "quorvane-app-abcdefgh2345-not-live"));
}

TEST(AppsPause, CopiesThenWorkersAndRefusals) {
  {
    // Workers alone are not enough to pause an app.
    Fixture f;
    Instance w;
    w.ID = "quorvane-app-abcdefgh2345-w1-q-1-aaaa";
    AppsPeer::AddWorker(f.apps, kProject, w);
    auto p = f.apps.Pause(Context::Background(), kProject);
    ASSERT_FALSE(p);
    EXPECT_TRUE(base::Is(p.error(), ErrNoPause));
    EXPECT_EQ(p.error().Message(), "runtime: the engine can't pause an app");
    EXPECT_TRUE(f.engine.Calls().empty());
  }
  {
    // An engine without pausing.
    RecordingEngine plain;
    // The engine is declared before the Fixture that borrows it, and so outlives it.
    Fixture f(&plain);
    auto ctx = Context::Background();
    Instance a = f.Started(f.Node());
    f.apps.Promote(ctx, kProject, {a});
    auto p = f.apps.Resume(ctx, kProject);
    ASSERT_FALSE(p);
    EXPECT_TRUE(base::Is(p.error(), ErrNoPause));
  }
  Fixture f;
  auto ctx = Context::Background();
  Instance c1 = f.Started(f.Node("1-aaaa", 1));
  Instance c2 = f.Started(f.Node("1-aaaa", 2));
  // Promoted against the order of their copy numbers, to show that pausing follows the live list
  // and not the numbers or ids.
  f.apps.Promote(ctx, kProject, {c2, c1});
  Instance w;
  w.ID = "quorvane-app-abcdefgh2345-w1-q-1-aaaa";
  AppsPeer::AddWorker(f.apps, kProject, w);
  ASSERT_TRUE(f.apps.Pause(ctx, kProject));
  ASSERT_TRUE(f.apps.Resume(ctx, kProject));
  // Copies come before workers both when pausing and when resuming; the order is not turned round.
  EXPECT_THAT(f.engine.Of("pause"), ElementsAre(c2.ID, c1.ID, w.ID));
  EXPECT_THAT(f.engine.Of("resume"), ElementsAre(c2.ID, c1.ID, w.ID));
}

TEST(AppsStatus, MissingWithoutAskingTheEngine) {
  Fixture f;
  auto st = f.apps.Status(Context::Background(), kProject);
  ASSERT_TRUE(st);
  // No live copy is enough to know the answer, so a project without an app costs no engine call.
  EXPECT_EQ(*st, State::kMissing);
  EXPECT_TRUE(f.engine.Calls().empty());
  Instance a = f.Started(f.Node());
  f.apps.Promote(Context::Background(), kProject, {a});
  f.engine.state = State::kPaused;
  st = f.apps.Status(Context::Background(), kProject);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, State::kPaused);
  // The state comes from the engine on each call and not from the tables, so a change made behind
  // Apps is seen.
  EXPECT_EQ(f.engine.Calls().back(), "status " + a.ID);
}

TEST(AppsCPUWeight, EveryCopyAndWorkerGoneOnesDropped) {
  Fixture f;
  auto ctx = Context::Background();
  Instance c1 = f.Started(f.Node("1-aaaa", 1));
  Instance c2 = f.Started(f.Node("1-aaaa", 2));
  f.apps.Promote(ctx, kProject, {c1, c2});
  Instance w;
  w.ID = "quorvane-app-abcdefgh2345-w1-q-1-aaaa";
  AppsPeer::AddWorker(f.apps, kProject, w);
  f.engine.on_weight = [&](const std::string& id) -> base::Status {
    // Wrapped, so the check has to look through the chain. A container that has gone needs no
    // weight, so this error is dropped from the result.
    if (id == c1.ID) return base::Wrap(ErrGone, "fake");
    if (id == c2.ID) return base::New("fake: read-only cgroup");
    return base::Ok();
  };
  auto st = f.apps.SetCPUWeight(ctx, kProject, 400);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "fake: read-only cgroup");
  // All three were asked although the first two failed: one bad copy must not keep the rest at the
  // old weight.
  EXPECT_THAT(f.engine.Of("weight"), ElementsAre(c1.ID + " 400", c2.ID + " 400", w.ID + " 400"));

  RecordingEngine plain;
  Fixture g(&plain);
  // Refused before looking for copies; this project has none.
  auto none = g.apps.SetCPUWeight(ctx, kProject, 25);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "runtime: the engine can't change an app's cpu.weight");
}

// ftruncate sets the length without writing data, so a file of ten MiB costs no disk space. A
// failed ASSERT leaves just this helper, not the test that called it.
void SizedFile(const std::string& path, off_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

TEST(AppsLog, RotatesAtTenMiB) {
  struct Case {
    off_t size;
    // The limit itself already rotates; one byte less does not.
    bool rotated;
  } cases[] = {{kAppLogRotateBytes - 1, false}, {kAppLogRotateBytes, true}, {kAppLogRotateBytes + 5, true}};
  for (const auto& c : cases) {
    Fixture f;
    f.apps.LogPath = [&f](const std::string& p) { return f.t / ("data/projects/" + p + "/logs/app.log"); };
    std::string log = f.t / ("data/projects/" + kProject + "/logs/app.log");
    ASSERT_TRUE(f.apps.PrepareLog(kProject));  // makes the folders
    struct stat st {};
    ASSERT_EQ(::stat((f.t / ("data/projects/" + kProject + "/logs")).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750);
    SizedFile(log, c.size);
    // Five bytes, so the size alone tells whether the previous .1 survived or was replaced by the
    // rotated log.
    f.t.Write("data/projects/" + kProject + "/logs/app.log.1", "older");
    // The rotation happens on the way to a start.
    f.Started(f.Node());
    EXPECT_EQ(f.engine.Specs().at(0).LogPath, log);
    struct stat now {};
    bool log_there = ::stat(log.c_str(), &now) == 0;
    struct stat old {};
    ASSERT_EQ(::stat((log + ".1").c_str(), &old), 0);
    if (c.rotated) {
      // The rotation renames the log away and the fake engine writes no new one, so the path is
      // empty until something logs again.
      EXPECT_FALSE(log_there) << c.size;
      EXPECT_EQ(old.st_size, c.size);
    } else {
      EXPECT_TRUE(log_there);
      EXPECT_EQ(now.st_size, c.size);
      EXPECT_EQ(old.st_size, 5);
    }
  }
}

TEST(AppsLog, Tail) {
  Fixture f;
  EXPECT_EQ(f.apps.LogTail(kProject), "(no log)");
  std::string twenty, want;
  for (int i = 1; i <= 20; ++i) {
    twenty += "line " + std::to_string(i) + "\n";
    if (i > 5) want += (want.empty() ? "" : "\n") + std::string("line ") + std::to_string(i);
  }
  f.t.Write("projects/" + kProject + "/app.log", twenty + "\n\n");
  EXPECT_EQ(f.apps.LogTail(kProject), want);
  f.t.Write("projects/" + kProject + "/app.log", "a\n\nb");
  // Blank lines inside the text stay, as does a last line without a newline.
  EXPECT_EQ(f.apps.LogTail(kProject), "a\n\nb");
}

// The checks look at .next and its inner folder without following links.
TEST(AppsNext, Checks) {
  testing::TempDir t("qv-next");
  std::filesystem::create_directories(t / "both/.next/cache");
  std::filesystem::create_directories(t / "both/.next/server");
  std::filesystem::create_directories(t / "server-only/.next/server");
  std::filesystem::create_directories(t / "real/.next/server");
  std::filesystem::create_directories(t / "real/.next/cache");
  std::filesystem::create_directories(t / "linked");
  // .next itself is a link to a folder that holds both, so a check that followed links would
  // answer yes twice.
  t.Symlink("linked/.next", t / "real/.next");
  std::filesystem::create_directories(t / "inner-link/.next");
  t.Symlink("inner-link/.next/server", t / "real/.next/server");
  // Here .next is a real folder but cache is a plain file, which is not enough.
  t.Write("file/.next/cache", "");
  struct Case {
    std::string out;
    bool cache, server;
  } cases[] = {{"both", true, true},         {"server-only", false, true}, {"linked", false, false},
               {"inner-link", false, false}, {"file", false, false},       {"missing", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(NextCacheOK(t / c.out), c.cache) << c.out;
    EXPECT_EQ(NextServerOK(t / c.out), c.server) << c.out;
  }
}

// A small .next/server tree with each kind of entry the seeding treats differently: files with odd
// modes, a folder, links and a pipe.
struct NextFixture {
  testing::TempDir t{"qv-next-seed"};
  Apps apps;
  std::vector<std::string> owners;
  const std::string id = "quorvane-app-abcdefgh2345-12-3f9a0c1d2e4b";

  NextFixture() {
    apps.Root = t / "projects";
    apps.Chown = [this](const std::string& path, uint32_t uid, uint32_t gid) {
      // Cuts off Root so that the list can be compared without the name of the temporary folder.
      owners.push_back(path.substr(apps.Root.size()) + " " + std::to_string(uid) + ":" + std::to_string(gid));
      return base::Ok();
    };
    t.Write("out/.next/server/a.html", "a", 0600);
    t.Write("out/.next/server/run.sh", "#!", 0700);
    t.Write("out/.next/server/pages/b.json", "{}", 0664);
    // Lies outside the tree being copied, and the link below leads to it. From pages, four steps
    // up pass server, .next and out and end at the temporary folder.
    t.Write("secret/key", "never copied", 0600);
    t.Symlink("out/.next/server/pages/escape", "../../../../secret/key");
    t.Symlink("out/.next/server/near", "a.html");
    // Neither file, folder nor link, so the walk leaves it out and goes on.
    EXPECT_EQ(::mkfifo((t / "out/.next/server/pipe").c_str(), 0644), 0);
  }
  std::string Copy() const { return apps.CopiesDir("abcdefgh2345") + "/" + id; }
};

// Uses lstat, so a link reports itself and not its target. The type bits are included: mask with
// 07777 for the mode, or pass the value to S_ISLNK.
mode_t ModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

TEST(AppsNext, SeedsTheCopysServerFolder) {
  NextFixture f;
  // Whatever an earlier copy of this id left is gone, not merged.
  f.t.Write("projects/abcdefgh2345/copies/" + f.id + "/stale.html", "old");
  auto r = f.apps.SeedNextServer(f.t / "out", "abcdefgh2345", f.id, 200003);
  ASSERT_TRUE(IsOk(r));
  std::string c = f.Copy();
  EXPECT_EQ(*r, c);
  EXPECT_FALSE(std::filesystem::exists(c + "/stale.html"));
  // The folder above the copies lets others pass through but not list it, so the sandbox's uid
  // reaches its own folder by name.
  EXPECT_EQ(ModeOf(f.apps.CopiesDir("abcdefgh2345")) & 07777, 0711);
  EXPECT_EQ(ModeOf(c) & 07777, 0755);
  EXPECT_EQ(ModeOf(c + "/pages") & 07777, 0755);
  // Source modes are not carried over: 0600 and 0664 both become 0644, while any execute bit, as
  // in run.sh's 0700, gives 0755. The sandbox can thus read files that the builder kept private.
  EXPECT_EQ(ModeOf(c + "/a.html") & 07777, 0644);
  EXPECT_EQ(ModeOf(c + "/run.sh") & 07777, 0755);
  EXPECT_EQ(ModeOf(c + "/pages/b.json") & 07777, 0644);
  EXPECT_EQ(f.t.Read("projects/abcdefgh2345/copies/" + f.id + "/pages/b.json"), "{}");
  // Links keep their target text; what they point at is never read.
  EXPECT_TRUE(S_ISLNK(ModeOf(c + "/pages/escape")));
  EXPECT_EQ(std::filesystem::read_symlink(c + "/pages/escape"), "../../../../secret/key");
  EXPECT_TRUE(S_ISLNK(ModeOf(c + "/near")));
  // symlink_status does not follow links, so this also rules out a link left in place of the pipe.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(c + "/pipe")));
  std::string pre = "/abcdefgh2345/copies/" + f.id;
  // The exact list shows that each entry created gets its owner once, links included, and that the
  // skipped pipe gets none. The walk goes by name and visits a folder before what is in it.
  EXPECT_THAT(f.owners, ElementsAre(pre + " 200003:200003", pre + "/a.html 200003:200003",
                                    pre + "/near 200003:200003", pre + "/pages 200003:200003",
                                    pre + "/pages/b.json 200003:200003", pre + "/pages/escape 200003:200003",
                                    pre + "/run.sh 200003:200003"));
}

TEST(AppsNext, FailedSeedLeavesNoFolder) {
  NextFixture f;
  f.apps.Chown = [](const std::string& path, uint32_t, uint32_t) -> base::Status {
    // a.html and near come before pages in the walk, so the failure strikes when part of the tree
    // is already written and has to be removed again.
    if (path.find("pages") != std::string::npos) return base::New("fake: chown refused");
    return base::Ok();
  };
  auto r = f.apps.SeedNextServer(f.t / "out", "abcdefgh2345", f.id, 200003);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "runtime: seed " + f.id + "'s .next/server: fake: chown refused");
  EXPECT_FALSE(std::filesystem::exists(f.Copy()));

  // An output whose .next/server is a link is not a tree to copy.
  NextFixture g;
  std::filesystem::create_directories(g.t / "other/.next");
  // The link leads to a good tree, so the refusal is about the link itself and not about what it
  // holds.
  g.t.Symlink("other/.next/server", g.t / "out/.next/server");
  auto l = g.apps.SeedNextServer(g.t / "other", "abcdefgh2345", g.id, 200003);
  ASSERT_FALSE(l);
  EXPECT_THAT(l.error().Message(), HasSubstr("not a directory"));
}

TEST(AppsNext, WithoutChownAsRootTheOwnerIsTheUid) {
  NextFixture f;
  // With no hook, root changes owners for real through lchown, and any other user skips that step,
  // because it may not give files away.
  f.apps.Chown = nullptr;
  auto r = f.apps.SeedNextServer(f.t / "out", "abcdefgh2345", f.id, 200003);
  ASSERT_TRUE(IsOk(r));
  struct stat st {};
  // lstat on the link checks the link's own owner; a chown that followed it would have changed its
  // target instead.
  ASSERT_EQ(::lstat((*r + "/pages/escape").c_str(), &st), 0);
  uid_t want = ::geteuid() == 0 ? 200003 : ::geteuid();
  EXPECT_EQ(st.st_uid, want);
  ASSERT_EQ(::lstat((*r + "/a.html").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, want);
  EXPECT_EQ(st.st_gid, ::geteuid() == 0 ? 200003 : ::getegid());
}

TEST(AppsNext, SweepAndRemove) {
  testing::TempDir t("qv-sweep");
  Apps apps;
  apps.Root = t / "projects";
  // A Root that does not exist yet has no copies to sweep and counts as success, so a first start
  // on a fresh machine works.
  EXPECT_TRUE(apps.SweepCopies());  // no Root at all
  std::filesystem::create_directories(apps.Root);
  EXPECT_TRUE(apps.SweepCopies());
  t.Write("projects/aaaaaaaa/copies/quorvane-app-x/page.html", "p");
  t.Write("projects/bbbbbbbb/copies/quorvane-app-y/deep/page.html", "p");
  t.Write("projects/bbbbbbbb/app.log", "kept");
  // A folder named copies deeper inside a project is not one of ours: the sweep looks only at
  // copies directly below each project.
  t.Write("projects/cccccccc/data/copies/kept", "kept");
  // Removing a folder that is not there succeeds, so a stop may be repeated.
  EXPECT_TRUE(apps.RemoveCopy("aaaaaaaa", "quorvane-app-none"));
  ASSERT_TRUE(apps.RemoveCopy("aaaaaaaa", "quorvane-app-x"));
  // Just the one copy's folder goes; its parent stays for the project's other copies.
  EXPECT_TRUE(std::filesystem::exists(apps.CopiesDir("aaaaaaaa")));
  EXPECT_FALSE(std::filesystem::exists(apps.CopiesDir("aaaaaaaa") + "/quorvane-app-x"));
  ASSERT_TRUE(apps.SweepCopies());
  EXPECT_FALSE(std::filesystem::exists(apps.CopiesDir("aaaaaaaa")));
  EXPECT_FALSE(std::filesystem::exists(apps.CopiesDir("bbbbbbbb")));
  EXPECT_EQ(t.Read("projects/bbbbbbbb/app.log"), "kept");
  EXPECT_EQ(t.Read("projects/cccccccc/data/copies/kept"), "kept");
}

TEST(WorkerIDs, KeysAndIds) {
  // The 10 is the length of the key "queue-main". Without it, a key "a" with release "b-1" and a
  // key "a-b" with release "1" would give the same id, since both parts may hold dashes.
  EXPECT_EQ(WorkerID(kProject, "12-3f9a0c1d2e4b", "Queue_Main"),
            "quorvane-app-abcdefgh2345-w10-queue-main-12-3f9a0c1d2e4b");
  // Names that differ only in case or in "_" against "-" share one id, so a project can't run both
  // side by side.
  EXPECT_EQ(WorkerID(kProject, "12-3f9a0c1d2e4b", "queue-main"), WorkerID(kProject, "12-3f9a0c1d2e4b", "Queue_Main"));
  // One-off runs are marked with "o" where workers have "w", so a run named like a worker has
  // another id.
  EXPECT_EQ(OnceID(kProject, "12-3f9a0c1d2e4b", "release"), "quorvane-app-abcdefgh2345-o7-release-12-3f9a0c1d2e4b");
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {{"web", true},          {"Queue_Main", true}, {"a", true},  {std::string(20, 'a'), true},
               {"web--2", false},      {"-a", false},        {"a-", false}, {std::string(21, 'a'), false},
               {"", false},            {"a b", false},       {"é", false}};
  // Lowering the case and turning "_" into "-" mend a name, but a space or a non-ASCII letter is
  // kept and then refused. Twenty characters are the most, and dashes may neither stand at an end
  // nor follow each other.
  for (const auto& c : cases) EXPECT_EQ(WorkerKeyOK(WorkerKey(c.name)), c.ok) << c.name;
}

TEST(AppsStartWorker, RefusalsBeforeTheEngine) {
  Fixture f;
  auto ctx = Context::Background();
  struct Case {
    std::function<void(App&, Worker&)> edit;
    std::string want;
  } cases[] = {
      {[](App& a, Worker&) { a.Project = "BAD"; }, "runtime: bad project id \"BAD\""},
      {[](App&, Worker& w) { w.Name = "web--2"; }, "runtime: bad worker name \"web--2\""},
      {[](App&, Worker& w) { w.Name = std::string(21, 'q'); }, "runtime: bad worker name"},
      {[](App&, Worker& w) { w.Command.clear(); }, "runtime: a worker needs a command"},
      {[](App& a, Worker&) {
         a.Image = "quorvane.local/x";
         a.Class = "runc";
       },
       "runtime: an image app runs only in runsc, not runc"},
  };
  for (const auto& c : cases) {
    App a = f.Node();
    Worker w{"queue", {"node", "queue.js"}, false};
    c.edit(a, w);
    auto r = f.apps.StartWorker(ctx, a, w);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr(c.want));
  }
  // Asked once after all cases, as they share this engine: none of them got as far as a leftover
  // stop.
  EXPECT_TRUE(f.engine.Calls().empty());
}

TEST(AppsStartWorker, DescriptionListingAndRestart) {
  Fixture f;
  auto ctx = Context::Background();
  App a = f.Node();
  // Set so that the checks on the mounts and DATA_DIR below prove something: a worker must not get
  // the data folder even when the app has one.
  a.DataDir = f.t / "data";
  Worker w{"Queue_Main", {"node", "queue.js", "--fast"}, true};
  auto r = f.apps.StartWorker(ctx, a, w);
  ASSERT_TRUE(IsOk(r));
  const std::string id = "quorvane-app-abcdefgh2345-w10-queue-main-12-3f9a0c1d2e4b";
  EXPECT_EQ(r->ID, id);
  EXPECT_EQ(r->Release, "12-3f9a0c1d2e4b");
  EXPECT_EQ(r->Worker, "Queue_Main");
  // Copy and Port stay 0: a worker serves no requests and is not probed, so its start is done once
  // the engine has started it.
  EXPECT_EQ(r->Copy, 0);
  EXPECT_EQ(r->Port, 0);
  Spec s = f.engine.Specs().back();
  EXPECT_THAT(s.Args, ElementsAre("node", "queue.js", "--fast"));
  EXPECT_FALSE(s.CmdArgs);  // a node app has no entrypoint to keep
  EXPECT_EQ(s.Labels["qv.worker"], "Queue_Main");
  EXPECT_EQ(s.LogPrefix, "[Queue_Main] ");
  EXPECT_TRUE(s.LogStamp);
  EXPECT_TRUE(s.JobRunner.empty());
  EXPECT_TRUE(s.Caches.empty());
  for (const auto& m : s.Mounts) EXPECT_NE(m.Dest, "/data");
  for (const auto& e : s.Env) EXPECT_NE(e.rfind("DATA_DIR=", 0), 0u) << e;
  ASSERT_EQ(f.apps.Workers(kProject).size(), 1u);
  EXPECT_THAT(f.apps.WorkerProjects(), ElementsAre(kProject));

  // Starting it again stops the leftover first and keeps one listing.
  ASSERT_TRUE(f.apps.StartWorker(ctx, a, w));
  EXPECT_THAT(f.engine.Calls(), ElementsAre("stop " + id, "start " + id, "stop " + id, "start " + id));
  EXPECT_EQ(f.apps.Workers(kProject).size(), 1u);

  // An image app keeps its entrypoint only when asked.
  App img = f.ImageApp();
  ASSERT_TRUE(f.apps.StartWorker(ctx, img, Worker{"mail", {"send"}, true}));
  EXPECT_TRUE(f.engine.Specs().back().CmdArgs);
  EXPECT_EQ(f.apps.Workers(kProject).size(), 2u);

  // A failed start lists nothing; a failed stop keeps the worker listed.
  f.engine.on_start = [](const Spec&) -> Result<Instance> { return base::New("fake: no room"); };
  // The leftover stop still ran for "other", but the worker is listed only after a start that
  // worked.
  EXPECT_FALSE(f.apps.StartWorker(ctx, a, Worker{"other", {"x"}, false}));
  EXPECT_EQ(f.apps.Workers(kProject).size(), 2u);
  f.engine.on_stop = [&](const std::string& sid) -> base::Status {
    if (sid == id) return base::New("fake: stuck");
    return base::Ok();
  };
  // The failing worker does not end the round: "mail" is stopped and dropped, and the one that is
  // stuck stays listed so that it can be tried again.
  auto st = f.apps.StopWorkers(ctx, kProject);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("fake: stuck"));
  ASSERT_EQ(f.apps.Workers(kProject).size(), 1u);
  EXPECT_EQ(f.apps.Workers(kProject)[0].ID, id);
  f.engine.on_stop = nullptr;
  EXPECT_TRUE(f.apps.StopWorker(ctx, kProject, id));
  EXPECT_TRUE(f.apps.Workers(kProject).empty());
  EXPECT_TRUE(f.apps.WorkerProjects().empty());
}

TEST(AppsRunOnce, RefusalsAreMinusOneBeforeTheEngine) {
  auto ctx = Context::Background();
  struct Case {
    std::string name, command;
    bool runner;
    std::string want;
  } cases[] = {
      {"release", " \t\n ", true, "runtime: a run needs a command"},
      {"re lease", "true", true, "runtime: bad run name \"re lease\""},
      {"release", "true", false, "runtime: no job runner"},
  };
  // A code of -1 can't be an exit code, which lies between 0 and 255, so a refusal is never
  // mistaken for the result of a command.
  for (const auto& c : cases) {
    Fixture f;
    if (!c.runner) f.apps.JobRunner.clear();
    auto r = f.apps.RunOnce(ctx, f.Node(), c.name, c.command, 10s, nullptr);
    EXPECT_EQ(r.Code, -1);
    ASSERT_TRUE(r.Error);
    EXPECT_EQ(r.Error.Message(), c.want);
    if (!c.runner) {
      EXPECT_TRUE(base::Is(r.Error, ErrNoJobRunner));
    }
    EXPECT_TRUE(f.engine.Calls().empty());
  }
}

TEST(AppsRunOnce, ThroughTheJobRunnerWithItsCodeAndOutput) {
  Fixture f;
  auto ctx = Context::Background();
  App a = f.Node();
  a.DataDir = f.t / "data";
  std::string streamed;
  // Writes in two pieces and exits with 3, to see that output is passed on as it comes and that a
  // command's own failure is a code, not an Error.
  f.engine.on_run = [](const Spec&, const Writer& out) -> ExitResult {
    out("migrating\n");
    out("done\n");
    return {3, {}};
  };
  auto r = f.apps.RunOnce(ctx, a, "release", "npm run migrate", 1500ms,
                          [&](std::string_view b) { streamed.append(b); });
  EXPECT_EQ(r.Code, 3);
  EXPECT_FALSE(r.Error);
  EXPECT_EQ(streamed, "migrating\ndone\n");
  const std::string id = "quorvane-app-abcdefgh2345-o7-release-12-3f9a0c1d2e4b";
  // One stop for a leftover of the same id, then the run.
  EXPECT_THAT(f.engine.Calls(), ElementsAre("stop " + id, "run " + id));
  Spec s = f.engine.Specs().back();
  ASSERT_EQ(s.Args.size(), 7u);
  EXPECT_EQ(s.Args[0], "/.quorvane/jobrun");
  EXPECT_EQ(s.Args[1], "-id");
  // The runner's id is made anew for each run, so its form is checked and not its value.
  EXPECT_THAT(s.Args[2], ::testing::MatchesRegex("[0-9a-f]{24}"));
  EXPECT_EQ(s.Args[3], "-t");
  EXPECT_EQ(s.Args[4], "2");  // rounded up
  EXPECT_EQ(s.Args[5], "-c");
  // The command line is one argument, unsplit, so its quotes and spaces reach the runner as they
  // were written.
  EXPECT_EQ(s.Args[6], "npm run migrate");
  EXPECT_EQ(s.JobRunner, "/opt/quorvane/bin/quorvane-jobrun");
  EXPECT_EQ(s.Labels["qv.once"], "release");
  for (const auto& m : s.Mounts) EXPECT_NE(m.Dest, "/data");
  // A run is over when RunOnce returns, so it must not stay behind in the worker list, where
  // StopWorkers would look for it.
  EXPECT_TRUE(f.apps.Workers(kProject).empty());

  // A leftover that can't be stopped is a failure before the run.
  f.engine.on_stop = [](const std::string&) -> base::Status { return base::New("fake: stuck"); };
  r = f.apps.RunOnce(ctx, a, "release", "true", 1s, nullptr);
  // The run must not begin while an old container may still hold the id, so this counts as a run
  // that never started.
  EXPECT_EQ(r.Code, -1);
  EXPECT_EQ(r.Error.Message(), "runtime: stop leftover " + id + ": fake: stuck");
}

}  // namespace
}  // namespace qv::runtime
