/*
 * Runs PushLoop against a World held in memory, whose maps stand for the registry, the remotes and
 * the jobs. World::Uses wires the loop's functions to those maps and records what the loop asked,
 * published, noted and logged. Tests play the rest of the daemon by editing the maps between
 * passes: they end a job, record a failed commit or make one live. The first test lets Run work on
 * a thread in real time; the others call Tick themselves, and the back-off test also moves the
 * clock.
 */
#include "cmd/qvd/daemon/publish/update_on_push.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "qvd/build/gitnet.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;

// The apps, remotes and jobs the loop sees, all in memory, on a clock the
// test moves.
struct World {
  // Needed for the threaded test: the loop's thread reads remote and appends to asked and
  // published while the test looks at them. The tests that call Tick stay on one thread and don't
  // lock.
  std::mutex mu;
  PushLoop::Time now{std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}};
  std::map<std::string, Project> apps;
  std::map<std::string, std::string> live;    // app → live commit
  std::map<std::string, std::string> remote;  // app → the remote's commit
  std::map<std::string, base::Err> remote_err;
  // publish sets a new job to true; a test sets it to false to end the job, and the next Tick
  // frees the slot.
  std::map<std::string, bool> jobs;  // job → running
  std::vector<std::string> asked, published, notes, logs;
  int next_job = 0;

  // An empty live_commit leaves the app out of live, which the loop reads as never published. The
  // update settings stay untouched, and Skip takes that as switched on.
  void Add(const std::string& id, const std::string& live_commit, const std::string& remote_commit) {
    Project p;
    p.id = id;
    p.source.kind = kSourceGit;
    p.source.git_url = "https://git.example.com/" + id;
    p.source.owner = 1000;
    apps[id] = p;
    if (!live_commit.empty()) live[id] = live_commit;
    remote[id] = remote_commit;
  }

  // The functions hold this, so the World must outlive the loop made from them and stay where it
  // is.
  PushLoop::Uses Uses() {
    PushLoop::Uses u;
    u.now = [this] { return now; };
    u.ids = [this] {
      std::vector<std::string> v;
      for (auto& [id, _] : apps) v.push_back(id);
      return v;
    };
    u.get = [this](const std::string& id) -> std::optional<Project> {
      auto it = apps.find(id);
      if (it == apps.end()) return std::nullopt;
      return it->second;
    };
    // The registry never reports a busy app here, so in these tests it is only the loop's own slot
    // that makes a publish wait.
    u.active = [](const std::string&) -> std::optional<PushLoop::Job> { return std::nullopt; };
    u.running = [this](const std::string& job) { return jobs[job]; };
    u.live_commit = [this](const std::string& id) -> std::optional<std::string> {
      auto it = live.find(id);
      if (it == live.end()) return std::nullopt;
      return it->second;
    };
    u.ls_remote = [this](const base::Context&, const Project& p) -> base::Result<PushLoop::Remote> {
      std::lock_guard l(mu);
      asked.push_back(p.id);
      if (auto e = remote_err.find(p.id); e != remote_err.end() && e->second) return e->second;
      return PushLoop::Remote{remote[p.id], "main"};
    };
    u.hold = [] { return std::string(); };
    u.publish = [this](const base::Context&, const Project& p, const std::string& commit) -> base::Result<std::string> {
      std::lock_guard l(mu);
      published.push_back(p.id + "@" + commit);
      std::string job = "job" + std::to_string(++next_job);
      jobs[job] = true;
      return job;
    };
    u.note = [this](const std::string& id, const std::string& text) { notes.push_back(id + ": " + text); };
    u.log = [this](const std::string& line) { logs.push_back(line); };
    return u;
  }
};

// Full 40-character commits, so the expected texts also show the cut to 12.
const std::string kC1(40, '1'), kC2(40, '2'), kC3(40, '3');

TEST(UpdateOnPush, NewCommitIsPublishedWithinOnePoll) {
  World w;
  w.Add("app-a", kC1, kC1);
  PushLoop loop(w.Uses());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread run([&, c = ctx] { loop.Run(c, 30ms); });
  // About three periods of 30 ms: enough passes to show that a remote standing at the live commit
  // starts nothing.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard l(w.mu);
    EXPECT_TRUE(w.published.empty()) << "the live commit is not published again";
    w.remote["app-a"] = kC2;
  }
  // One period (and a little) later the new commit's publish has started.
  bool seen = false;
  // Polls for up to 200 ms, several periods, so a slow machine has some room.
  for (int i = 0; i < 20 && !seen; ++i) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard l(w.mu);
    seen = !w.published.empty();
  }
  // The thread is stopped before the first ASSERT, which would leave the function on failure;
  // destroying a thread that is still joinable ends the process. notes has no lock and is read
  // only after the join.
  cancel();
  run.join();
  ASSERT_TRUE(seen);
  EXPECT_EQ(w.published.front(), "app-a@" + kC2);
  EXPECT_EQ(w.notes.front(), "app-a: New commit 222222222222 on main: publishing it.");
}

TEST(UpdateOnPush, FailedCommitWaitsForANewOneAndOneSlotAtATime) {
  World w;
  w.Add("app-a", kC1, kC2);
  w.Add("app-b", kC1, kC2);
  PushLoop loop(w.Uses());
  auto ctx = base::Context::Background();
  // Both apps have a new commit. app-a takes the slot with job1, and app-b finds it taken in the
  // same pass.
  loop.Tick(ctx);
  // Only the first in id order publishes; the other waits for its job.
  ASSERT_EQ(w.published, std::vector<std::string>{"app-a@" + kC2});
  EXPECT_EQ(w.logs.back(), "qvd: update on push app-b: new commit 222222222222 waits for app-a's publish job1 to end");

  // The publish fails: its commit is recorded and not tried again.
  w.jobs["job1"] = false;
  w.apps["app-a"].updates.failed_commit = kC2;
  // The first of these passes frees the slot, passes over app-a's failed commit and starts job2
  // for app-b. In the second, job2 still runs, so nothing new starts.
  loop.Tick(ctx);
  loop.Tick(ctx);
  EXPECT_EQ(w.published, (std::vector<std::string>{"app-a@" + kC2, "app-b@" + kC2}));
  w.jobs["job2"] = false;
  w.live["app-b"] = kC2;
  // Ends job2's hold on the slot. app-b's remote now equals its live commit and app-a's its failed
  // one, so the count stays at two.
  loop.Tick(ctx);
  EXPECT_EQ(w.published.size(), 2u);
  // A newer commit publishes as usual.
  w.remote["app-a"] = kC3;
  loop.Tick(ctx);
  EXPECT_EQ(w.published.back(), "app-a@" + kC3);
}

TEST(UpdateOnPush, TurnedOffOrNeverPublishedIsNotAsked) {
  World w;
  w.Add("app-a", kC1, kC2);
  w.Add("app-n", "", kC2);  // never published
  // set must be true as well, because git_push alone counts for nothing while no choice was made.
  w.apps["app-a"].updates.set = true;
  w.apps["app-a"].updates.git_push = false;
  PushLoop loop(w.Uses());
  // Three passes but one log line for each app, since Say doesn't repeat a reason.
  for (int i = 0; i < 3; ++i) loop.Tick(base::Context::Background());
  EXPECT_TRUE(w.asked.empty());
  EXPECT_TRUE(w.published.empty());
  EXPECT_EQ(w.logs, (std::vector<std::string>{"qvd: update on push app-a: skipped: update on push is off",
                                              "qvd: update on push app-n: skipped: never published"}));
}

TEST(UpdateOnPush, FailedChecksBackOffWithOneNote) {
  World w;
  w.Add("app-a", kC1, kC1);
  build::GitError g;
  g.failure = "token_refused";
  g.host = "git.example.com";
  w.remote_err["app-a"] = build::MakeGitError(g);
  PushLoop loop(w.Uses());
  auto ctx = base::Context::Background();
  // Each pass comes exactly when the five-minute back-off runs out, and a back-off that ends now
  // no longer holds. So all ten passes ask, and only the first failure gives a note.
  for (int i = 0; i < 10; ++i) {
    loop.Tick(ctx);
    w.now += 5min;
  }
  EXPECT_EQ(w.asked.size(), 10u);
  ASSERT_EQ(w.notes.size(), 1u);
  EXPECT_EQ(w.notes[0],
            "app-a: Couldn't check https://git.example.com/app-a for new commits: the access token for git.example.com "
            "was refused. Trying again every 5 minutes.");
  // The clock stands at 50 minutes, so this failure sets the back-off to 55. The pass at 51
  // doesn't ask; the one at 55 does.
  loop.Tick(ctx);  // the 11th check
  w.now += 1min;
  loop.Tick(ctx);  // within the back-off: not asked
  EXPECT_EQ(w.asked.size(), 11u);
  w.remote_err.clear();
  w.now += 4min;
  loop.Tick(ctx);
  EXPECT_EQ(w.asked.size(), 12u);
  EXPECT_EQ(w.notes.back(), "app-a: Checking https://git.example.com/app-a for new commits again.");
  EXPECT_EQ(PushLoop::Reason(base::New("x")), "it couldn't be reached");
  EXPECT_EQ(PushLoop::Reason(ErrOwnerGone()), "the account that added it is no longer on this computer");
}

}  // namespace
}  // namespace qv::daemon
