/*
 * Exercises the job registry through its public interface: a job's life and JSON form, joining or
 * queueing, the one-at-a-time rule, trimming of history, cancelling and closing. Work runs
 * alongside the test body, so most tests hold it at a Gate, poll with waitFor until the registry
 * shows the wanted state, act, and then open the gate. Recorder keeps the events that the emit
 * hook reports, for tests that check what was announced and in which order. Calls that themselves
 * wait for jobs to end, such as Cancel, are followed by direct checks without polling.
 */
#include "qvd/jobs/jobs.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qv::jobs {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A gate a job's work waits at until the test opens it (or the job is
// cancelled).
class Gate {
 public:
  // An opened gate stays open, so work that arrives later passes at once and a test may open it
  // before the job has begun.
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits for the gate or the context; false when the context ended first.
  bool Wait(const base::Context& ctx) {
    std::unique_lock l(mu_);
    // The open flag is tested before the context, so an open gate wins even when the job has been
    // cancelled too.
    while (!open_) {
      if (ctx.Done()) return false;
      // The end of a context does not notify cv_, so the wait wakes every 5 ms to look at it
      // again. With a plain wait, cancelled work would sleep until someone opened the gate.
      cv_.wait_for(l, 5ms);
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Records every event for the test to read.
struct Recorder {
  // Guards events, which the hook fills while the test reads them.
  std::mutex mu;
  std::vector<Event> events;
  Hooks hooks() {
    Hooks h;
    // The hook keeps a pointer to this Recorder, so the Recorder has to be declared before the
    // Registry and thus destroyed after it.
    h.emit = [this](const Event& e) {
      std::lock_guard l(mu);
      events.push_back(e);
    };
    return h;
  }
  size_t count(const std::string& id) {
    std::lock_guard l(mu);
    size_t n = 0;
    for (const auto& e : events) n += e.job.id == id;
    return n;
  }
};

// Work that reports a step and then waits at the gate.
Work waiting(Gate& g, std::atomic<int>* calls = nullptr) {
  // The gate and the counter are captured by reference and pointer and must outlive the work.
  return [&g, calls](const base::Context& ctx, jobs::Run& run) -> base::Status {
    // Counted before the first step and before the gate, so a count of 1 means the work was
    // entered, even if it is cancelled later.
    if (calls) (*calls)++;
    run.Step("building", "");
    if (!g.Wait(ctx)) return ctx.Error();
    return base::Ok();
  };
}

bool waitFor(const std::function<bool()>& cond) {
  // 2000 tries with 2 ms between them give a condition at least 4 seconds before the test fails.
  for (int i = 0; i < 2000; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

std::string state(Registry& r, const std::string& id) {
  auto j = r.Get(id);
  // A forgotten id becomes a plain word, so a comparison fails with a readable value instead of
  // reading an empty optional.
  return j ? j->state : "gone";
}

TEST(RegistryTest, IdsAndLifecycle) {
  Recorder rec;
  Registry reg(rec.hooks());
  Started s = reg.Start("app", true, [](const base::Context&, jobs::Run& run) -> base::Status {
    run.Step("getting-files", "fetching");
    run.Detail("still fetching");
    run.Step("building", "npm run build");
    run.Release("3-abc", releases::Safety{});
    return base::Ok();
  });
  ASSERT_TRUE(s.made);
  EXPECT_THAT(s.job.id, ::testing::MatchesRegex("j_[a-z2-7]{12}"));
  // The returned record is the one from queueing time, so this holds even if the work has already
  // begun.
  EXPECT_EQ(s.job.state, "queued");
  EXPECT_TRUE(s.job.first_time);
  ASSERT_TRUE(waitFor([&] { return state(reg, s.job.id) == "done"; }));
  Job j = *reg.Get(s.job.id);
  EXPECT_EQ(j.step, "live");
  // Two steps reported by the work plus the "live" step that success appends.
  ASSERT_EQ(j.steps.size(), 3u);
  EXPECT_EQ(j.steps[0].step, "getting-files");
  EXPECT_EQ(j.steps[0].detail, "still fetching");  // the detail replaced the step's own
  EXPECT_EQ(j.steps[1].detail, "npm run build");   // the next step carries its own
  EXPECT_EQ(j.steps[2].step, "live");
  for (const auto& st : j.steps) EXPECT_TRUE(st.ended_at.has_value());
  EXPECT_TRUE(j.ended_at.has_value());
  EXPECT_EQ(j.release_id, "3-abc");
  EXPECT_EQ(reg.Active("app"), "");
  // queued, two steps, a detail, the end.
  ASSERT_TRUE(waitFor([&] { return rec.count(j.id) == 5; }));
  // Taken only after the wait above, because count() locks the same non-recursive mutex.
  std::lock_guard l(rec.mu);
  EXPECT_EQ(rec.events[0].job.state, "queued");
  // The order is 0 queued, 1 "getting-files", 2 the new detail, 3 "building", 4 the end. Release
  // is not among them: it changes the record but the test expects no event for it.
  EXPECT_EQ(rec.events[2].detail, "still fetching");
  EXPECT_EQ(rec.events[4].job.state, "done");

  nlohmann::ordered_json js = ToJSON(j);
  std::vector<std::string> keys;
  for (auto it = js.begin(); it != js.end(); ++it) keys.push_back(it.key());
  // ordered_json keeps insertion order, so this pins the order of the keys as well as their names.
  // There is no "error" key, since the job succeeded.
  EXPECT_THAT(keys, ElementsAre("job_id", "project", "state", "step", "started_at", "ended_at", "first_time", "steps",
                                "release_id", "safety"));
}

TEST(RegistryTest, EndsAsTheWorkSays) {
  struct Case {
    std::string name;
    Work work;
    // Whether the map_error hook is installed for this case.
    bool map;
    std::string state, step;
  } cases[] = {
      {"end at offline",
       [](const base::Context&, jobs::Run& run) {
         run.Step("checking");
         run.EndAt("offline");
         return base::Ok();
       },
       true, "done", "offline"},
      {"failed, mapped",
       [](const base::Context&, jobs::Run& run) -> base::Status {
         run.Step("building");
         // A failure appends no step of its own, so the expected last step is the one the work was
         // in. Work that fails before any step leaves it empty, as in the next case.
         return base::New("build: exit 1");
       },
       true, "failed", "building"},
      {"failed, no hook", [](const base::Context&, jobs::Run&) -> base::Status { return base::New("x"); }, false, "failed",
       ""},
      {"done without steps", [](const base::Context&, jobs::Run&) { return base::Ok(); }, true, "done", "live"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hooks h;
    // Declared before the Registry, like the mutex, because the hook writes to both by reference.
    std::vector<Job> endings;
    std::mutex mu;
    h.ending = [&](const Job& j) {
      std::lock_guard l(mu);
      endings.push_back(j);
    };
    if (c.map) {
      h.map_error = [](const std::string& app, const base::Err& err) -> std::optional<errors::Error> {
        auto e = errors::New("QV-MACHINE-004");
        if (!e) return std::nullopt;
        e->project_id = app;
        // Carries the work's own message into the result, so the check below shows that the hook
        // was given that very error.
        e->evidence.log_lines = {err.Message()};
        return *e;
      };
    }
    Registry reg(h);
    Started s = reg.Start("a", false, c.work);
    // Once the ended record can be read, the ending hook has already returned, since it is called
    // before the record is stored. The count of endings below therefore needs no wait of its own.
    ASSERT_TRUE(waitFor([&] { return reg.Get(s.job.id)->ended_at.has_value(); }));
    Job j = *reg.Get(s.job.id);
    EXPECT_EQ(j.state, c.state);
    EXPECT_EQ(j.step, c.step);
    if (c.state == "failed") {
      // Without the hook a failed job has the state "failed" but no error attached.
      EXPECT_EQ(j.error.has_value(), c.map);
      if (c.map) {
        EXPECT_THAT(j.error->evidence.log_lines, ElementsAre("build: exit 1"));
      }
    }
    std::lock_guard l(mu);
    ASSERT_EQ(endings.size(), 1u);
    EXPECT_EQ(endings[0].state, c.state);
  }
}

TEST(RegistryTest, JoinOrQueue) {
  struct Case {
    std::string name;
    std::string first_source;
    bool first_preview;
    bool first_begun;  // let the first job's work start before the request
    std::string second_source;
    bool second_preview;
    bool joins;
  } cases[] = {
      {"same source while running", "git a", false, true, "git a", false, true},
      {"same source while queued", "git a", false, false, "git a", false, true},
      {"other source while queued", "git a", false, false, "git b", false, true},
      {"other source while running", "git a", false, true, "git b", false, false},
      {"preview joins a full publish", "git a", false, true, "git a", true, true},
      {"full publish behind a preview", "git a", true, true, "git a", false, false},
      // A request without a source key is not a publish; joining would
      // drop its work, so it queues behind.
      {"backup behind a running publish", "git a", false, true, "", false, false},
      {"backup behind a queued publish", "git a", false, false, "", false, false},
      {"publish behind a queued backup", "", false, false, "git a", false, false},
      {"backup behind a backup", "", false, true, "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    Registry reg(rec.hooks());
    Gate blocker_gate, first_gate, second_gate;
    // A job in front keeps the first one queued (not begun) when asked.
    std::string blocker;
    // The blocker has no source key, so the first publish cannot join it and stays queued until
    // the blocker's gate opens.
    if (!c.first_begun) blocker = reg.Start("app", false, waiting(blocker_gate)).job.id;
    std::atomic<int> first_calls{0}, second_calls{0};
    Started first = reg.StartPublish("app", c.first_source, false, c.first_preview, waiting(first_gate, &first_calls));
    if (c.first_begun) {
      // A job is "running" from its first step, so from here on the work has surely begun and only
      // an equal source may join.
      ASSERT_TRUE(waitFor([&] { return state(reg, first.job.id) == "running"; }));
    }
    size_t events_before = rec.count(first.job.id);
    Started second =
        reg.StartPublish("app", c.second_source, false, c.second_preview, waiting(second_gate, &second_calls));
    EXPECT_EQ(!second.made, c.joins);
    if (c.joins) {
      EXPECT_EQ(second.job.id, first.job.id);
      EXPECT_EQ(rec.count(first.job.id), events_before);  // joining emits nothing
    } else {
      EXPECT_NE(second.job.id, first.job.id);
      // Active names the newest job, which is the queued second one although the first is still at
      // work.
      EXPECT_EQ(reg.Active("app"), second.job.id);
    }
    // All three gates are opened whatever the case, so that every job can end and Active becomes
    // empty.
    blocker_gate.Open();
    first_gate.Open();
    second_gate.Open();
    ASSERT_TRUE(waitFor([&] { return reg.Active("app").empty(); }));
    EXPECT_EQ(first_calls.load(), 1);
    EXPECT_EQ(second_calls.load(), c.joins ? 0 : 1);  // work asked for and not joined always runs
  }
}

TEST(RegistryTest, OneJobOfAnAppAtATime) {
  Registry reg;
  Gate g1, g2;
  std::atomic<int> second_calls{0};
  Started a = reg.StartPublish("app", "k1", false, false, waiting(g1));
  ASSERT_TRUE(waitFor([&] { return state(reg, a.job.id) == "running"; }));
  Started b = reg.StartPublish("app", "k2", false, false, waiting(g2, &second_calls));
  Started other = reg.Start("other", false, [](const base::Context&, jobs::Run&) { return base::Ok(); });
  ASSERT_TRUE(waitFor([&] { return state(reg, other.job.id) == "done"; }));  // other apps don't wait
  // That something does not happen cannot be polled for, so a wrongly started second job gets 20
  // ms to show itself.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(second_calls.load(), 0);
  EXPECT_EQ(state(reg, b.job.id), "queued");
  g1.Open();
  ASSERT_TRUE(waitFor([&] { return second_calls.load() == 1; }));
  g2.Open();
  ASSERT_TRUE(waitFor([&] { return state(reg, b.job.id) == "done"; }));
}

TEST(RegistryTest, KeepsTheLastTwentyOfAnApp) {
  Registry reg;
  Gate g;
  Started old = reg.Start("app", false, waiting(g));  // stays running
  ASSERT_TRUE(waitFor([&] { return state(reg, old.job.id) == "running"; }));
  std::vector<std::string> ids;
  // Each new job queues behind the running one, so they pile up unended.
  for (int i = 0; i < 25; i++) ids.push_back(reg.Start("app", false, [](const base::Context&, jobs::Run&) { return base::Ok(); }).job.id);
  g.Open();
  ASSERT_TRUE(waitFor([&] { return reg.Active("app").empty(); }));
  // While they were active none was forgotten; one more start trims to 20.
  EXPECT_TRUE(reg.Get(old.job.id).has_value());
  Started last = reg.Start("app", false, [](const base::Context&, jobs::Run&) { return base::Ok(); });
  ASSERT_TRUE(waitFor([&] { return state(reg, last.job.id) == "done"; }));
  EXPECT_FALSE(reg.Get(old.job.id).has_value());
  int kept = 0;
  for (const auto& id : ids) kept += reg.Get(id).has_value();
  // Of 27 jobs the newest 20 stay: the last one and ids[6] to ids[24], which are 19. The old job
  // and ids[0] to ids[5] are gone.
  EXPECT_EQ(kept, 19);
  EXPECT_FALSE(reg.Get(ids[5]).has_value());
  EXPECT_TRUE(reg.Get(ids[6]).has_value());

  // A running job at the front of the history is never forgotten, even
  // with more than 20 ended jobs behind it.
  Registry r2;
  Gate g2;
  Started front = r2.Start("app", false, waiting(g2));
  ASSERT_TRUE(waitFor([&] { return state(r2, front.job.id) == "running"; }));
  std::vector<std::string> ended;
  for (int i = 0; i < 25; i++) {
    Started s = r2.Start("app", false, [](const base::Context&, jobs::Run&) { return base::Ok(); });
    // Cancelled while queued behind the front job, so 25 ended records gather without any of their
    // work running.
    EXPECT_EQ(r2.Cancel(s.job.id).job.state, "cancelled");
    ended.push_back(s.job.id);
  }
  EXPECT_TRUE(r2.Get(front.job.id).has_value());
  // The oldest ended job is expected to stay as well, although 24 more ended after it: nothing
  // behind a running front job is dropped.
  EXPECT_TRUE(r2.Get(ended.front()).has_value());
  g2.Open();
}

TEST(RegistryTest, CancelWalksThePublishChain) {
  Registry reg;
  Gate g1, g3;
  Started running = reg.StartPublish("app", "k1", false, false, waiting(g1));
  ASSERT_TRUE(waitFor([&] { return state(reg, running.job.id) == "running"; }));
  Started waiting_pub = reg.StartPublish("app", "k2", false, false, waiting(g3));
  ASSERT_TRUE(waiting_pub.made);
  // Cancel returns once the affected jobs have ended, so the states below are read directly.
  Cancelled c = reg.Cancel(waiting_pub.job.id);
  EXPECT_FALSE(c.err);
  EXPECT_EQ(c.job.state, "cancelled");
  EXPECT_TRUE(c.job.steps.empty());  // its work never ran
  EXPECT_EQ(state(reg, running.job.id), "cancelled");  // the publish it waited for went too

  // A backup waiting behind a publish takes only itself.
  Gate g4, g5;
  Started pub = reg.StartPublish("app", "k3", false, false, waiting(g4));
  ASSERT_TRUE(waitFor([&] { return state(reg, pub.job.id) == "running"; }));
  Started backup = reg.StartJob("app", false, false, waiting(g5));
  ASSERT_TRUE(backup.made);
  Gate g6;
  // The newest publish under way is the "k3" one, which has begun with another key, so this
  // request makes its own job and queues behind the backup.
  Started behind = reg.StartPublish("app", "k4", false, false, waiting(g6));
  // The backup is not a publish, so the walk to earlier jobs does not go past it and the publish
  // in front goes on.
  EXPECT_EQ(reg.Cancel(backup.job.id).job.state, "cancelled");
  EXPECT_EQ(state(reg, pub.job.id), "running");
  // The job queued behind the cancelled backup now waits for nothing: it
  // may start while the publish still works.
  ASSERT_TRUE(waitFor([&] { return state(reg, behind.job.id) == "running"; }));
  // A second cancel changes nothing; it gives back the stored record together with ErrFinished.
  Cancelled again = reg.Cancel(backup.job.id);
  EXPECT_TRUE(base::Is(again.err, ErrFinished()));
  EXPECT_EQ(again.job.id, backup.job.id);
  EXPECT_TRUE(base::Is(reg.Cancel("j_nosuchjob000").err, ErrNotFound()));
  reg.CancelProject("app");
  EXPECT_EQ(state(reg, pub.job.id), "cancelled");
  EXPECT_EQ(state(reg, behind.job.id), "cancelled");
}

TEST(RegistryTest, CloseReportsJobsThatWontStop) {
  {
    Registry reg;
    Gate g;
    reg.Start("a", false, waiting(g));
    // The gate is never opened, so the job can end only through its context, which has to happen
    // within the 2 s for the list to be empty.
    EXPECT_TRUE(reg.Close(2s).empty());
    // After Close a start still returns a record with made set, but one that is already cancelled
    // and ended.
    Started late = reg.Start("a", false, [](const base::Context&, jobs::Run&) { return base::Ok(); });
    EXPECT_TRUE(late.made);
    EXPECT_EQ(late.job.state, "cancelled");
    EXPECT_TRUE(late.job.ended_at.has_value());
  }
  {
    std::atomic<bool> release{false};
    auto reg = std::make_unique<Registry>();
    // Work that ignores its context until the test lets it go.
    Started stubborn = reg->Start("b", false, [&](const base::Context&, jobs::Run& run) {
      run.Step("stuck");
      while (!release) std::this_thread::sleep_for(1ms);
      return base::Ok();
    });
    Started fine = reg->Start("c", false, [](const base::Context&, jobs::Run&) { return base::Ok(); });
    ASSERT_TRUE(waitFor([&] { return state(*reg, stubborn.job.id) == "running"; }));
    ASSERT_TRUE(waitFor([&] { return state(*reg, fine.job.id) == "done"; }));
    // Only the job that ignores its context is named; the finished one on the other app is not.
    EXPECT_THAT(reg->Close(100ms), ElementsAre(stubborn.job.id));
    release = true;
    // The work reads the flag by reference, so it has to be over before this scope ends.
    ASSERT_TRUE(waitFor([&] { return state(*reg, stubborn.job.id) != "running"; }));
  }
  {
    // A Close that comes while a job is being started, here from the report
    // of its queued record, counts that job too.
    Registry* self = nullptr;
    std::vector<std::string> named;
    Hooks h;
    h.emit = [&](const Event& e) {
      // Only the queued report calls Close; the later events of the job must not call it again.
      // This works only while Start holds no lock that Close needs as it calls the hook. The job
      // cannot end before Start goes on, so Close uses up its 200 ms and names it.
      if (e.job.state == "queued") named = self->Close(200ms);
    };
    Registry reg(h);
    self = &reg;
    // By the time the work could run its context has been cancelled, and returning the context's
    // error ends the job as "cancelled".
    Started started = reg.Start("d", false, [](const base::Context& ctx, jobs::Run&) { return ctx.Error(); });
    EXPECT_THAT(named, ElementsAre(started.job.id));
    ASSERT_TRUE(waitFor([&] { return state(reg, started.job.id) == "cancelled"; }));
  }
}

}  // namespace
}  // namespace qv::jobs
