/*
 * Tests mergeEnv, cutEnv and runExec without a container, using in-memory processes. A Starter
 * supplies the start function: the first process it makes is the job, and a later one plays the
 * stop command, which can end the job. runExec blocks the test's own thread, so whatever ends the
 * job or cancels the caller happens inside the start function, before it returns. Kill and release
 * counts live in a Tally shared with the Starter, because runExec has destroyed the processes by
 * the time the test looks.
 */
#include "qvd/runtime/exec.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace qv::runtime {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

TEST(MergeEnv, LaterEntriesWinAndMoveToTheEnd) {
  struct Case {
    std::vector<std::string> base, add, want;
  };
  const std::vector<Case> cases = {
      {{"A=1", "PATH=/usr/bin", "B=2"}, {}, {"A=1", "PATH=/usr/bin", "B=2"}},
      {{"A=1", "PATH=/usr/bin", "B=2"}, {"PATH=/x", "C=3", "PATH=/bin"}, {"A=1", "B=2", "C=3", "PATH=/bin"}},
      // Every base entry of a name goes, also one without "=".
      {{"A=1", "A=2", "A", "B=2"}, {"A=3"}, {"B=2", "A=3"}},
      {{"A=1"}, {"A"}, {"A"}},
      // Names are compared whole.
      {{"AB=1", "A=1"}, {"A=2"}, {"AB=1", "A=2"}},
      {{"A=x=y"}, {"A==z"}, {"A==z"}},
  };
  for (const auto& tc : cases) EXPECT_EQ(mergeEnv(tc.base, tc.add), tc.want) << ::testing::PrintToString(tc.add);
  // The first "=" splits, so the second one belongs to the value.
  envEntry e = cutEnv("A==z");
  EXPECT_EQ(e.name, "A");
  EXPECT_EQ(e.value, "=z");
  EXPECT_TRUE(e.hasValue);
  EXPECT_FALSE(cutEnv("A").hasValue);
}

// A process the test ends by hand: it exits when told to (or when killed)
// and its output completes when told to.
// What a process went through, kept after runExec has dropped it.
struct Tally {
  std::vector<std::string> args;
  int killed = 0;
  int released = 0;
};

// Exit and end of output are separate events, as in execProc, so a test can let one happen without
// the other. mu guards both.
class fakeProc : public execProc {
 public:
  explicit fakeProc(std::vector<std::string> args) : tally(std::make_shared<Tally>()) { tally->args = std::move(args); }

  void exit(execExit e) {
    std::lock_guard l(mu);
    ex = std::move(e);
    cv.notify_all();
  }
  void finishOutput() {
    std::lock_guard l(mu);
    outDone = true;
    cv.notify_all();
  }

  // *out is written only after await reports a real exit; on a cancelled or timed-out wait it
  // stays untouched.
  bool exited(const Context* ctx, std::optional<std::chrono::milliseconds> d, execExit* out) override {
    return await(ctx, d, [&] { return ex.has_value(); }) && (*out = *ex, true);
  }
  // The process ends and its output completes even when killErr is set, so a later wait for either
  // returns at once and the failing-kill case does not sit out a time limit. 137 is 128 + 9, the
  // shell's code for SIGKILL.
  Status kill() override {
    tally->killed++;
    exit({137, {}});
    finishOutput();
    return killErr ? Status(killErr) : base::Ok();
  }
  bool output(const Context* ctx, std::optional<std::chrono::milliseconds> d) override {
    return await(ctx, d, [&] { return outDone; });
  }
  Status release() override {
    tally->released++;
    return releaseErr ? Status(releaseErr) : base::Ok();
  }

  std::shared_ptr<Tally> tally;
  Err killErr, releaseErr;

 private:
  template <class Pred>
  bool await(const Context* ctx, std::optional<std::chrono::milliseconds> d, Pred pred) {
    base::Context::Registration reg;
    if (ctx) {
      // The callback locks mu, so it is registered before this thread takes mu; run on this thread
      // with mu held, it would deadlock. A cancellation that comes before the wait is not lost,
      // since stop asks ctx->Done() itself.
      reg = ctx->OnDone([this] {
        std::lock_guard l(mu);
        cv.notify_all();
      });
    }
    std::unique_lock l(mu);
    auto stop = [&] { return pred() || (ctx && ctx->Done()); };
    if (d) {
      cv.wait_for(l, *d, stop);
    } else {
      cv.wait(l, stop);
    }
    // Asked once more under the lock: true means the event happened, even if ctx ended too; false
    // means ctx or the time limit ended the wait.
    return pred();
  }

  std::mutex mu;
  std::condition_variable cv;
  std::optional<execExit> ex;
  bool outDone = false;
};

// Starts fakes and keeps them, so the test can see what was started.
struct Starter {
  // Alive only while runExec runs.
  std::vector<fakeProc*> procs;
  std::vector<std::shared_ptr<Tally>> tallies;
  // What the stop command answers, and whether it ends the first process.
  int stopCode = 0;
  bool stopEnds = true;
  Err startErr;

  execStart fn() {
    return [this](const Context&, const std::vector<std::string>& args, const Reader& in, const Writer&,
                  const Writer&) -> Result<std::unique_ptr<execProc>> {
      if (startErr) return startErr;
      auto p = std::make_unique<fakeProc>(args);
      // A process already in procs means the job is running, so this start is the stop command.
      if (!procs.empty()) {
        // The stop command: never given input, done at once.
        EXPECT_FALSE(in);
        if (stopEnds) {
          procs[0]->exit({137, {}});
          procs[0]->finishOutput();
        }
        p->exit({stopCode, {}});
        p->finishOutput();
      }
      // The raw pointer and the tally are taken before ownership moves to runExec; the pointer
      // dangles once runExec drops the process, the tally does not.
      procs.push_back(p.get());
      tallies.push_back(p->tally);
      return std::unique_ptr<execProc>(std::move(p));
    };
  }
};

TEST(RunExec, FailuresAndStops) {
  const Err boom = base::New("boom");
  struct Case {
    std::string name;
    bool cancelFirst;               // the caller gives up before the end
    std::optional<execExit> exitAs;  // how the process ends by itself
    std::vector<std::string> stop;
    int stopCode = 0;
    Err killErr, releaseErr;
    int wantCode;
    std::string wantErr;
    int wantKills;
    size_t wantProcs;
  };
  const std::vector<Case> cases = {
      {"exit status error", false, execExit{0, boom}, {}, 0, {}, {}, -1, "boom", 0, 1},
      {"release fails, the code stands", false, execExit{5, {}}, {}, 0, {}, base::New("no release"), 5,
       "no release", 0, 1},
      {"cancelled with a stop command", true, {}, {"end", "r"}, 0, {}, {}, -1, "context canceled", 0, 2},
      {"stop command answers 1", true, {}, {"end", "r"}, 1, {}, {}, -1,
       "context canceled\nruntime: stop exec answered 1", 0, 2},
      {"cancelled without one is killed", true, {}, {}, 0, {}, {}, -1, "context canceled", 1, 1},
      {"kill fails", true, {}, {}, 0, base::New("no kill"), {}, -1, "context canceled\nruntime: kill exec: no kill",
       1, 1},
  };
  for (const auto& tc : cases) {
    Starter s;
    s.stopCode = tc.stopCode;
    Exec e;
    e.Args = {"job"};
    e.Stop = tc.stop;
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    execStart inner = s.fn();
    // Wraps the starter to prepare the job while runExec is still inside start: the count is 1
    // only after the first start, so the stop command keeps its own setup.
    execStart start = [&](const Context& c, const std::vector<std::string>& a, const Reader& in, const Writer& o,
                          const Writer& w) {
      auto p = inner(c, a, in, o, w);
      if (p && s.procs.size() == 1) {
        s.procs[0]->killErr = tc.killErr;
        s.procs[0]->releaseErr = tc.releaseErr;
        if (tc.exitAs) {
          s.procs[0]->exit(*tc.exitAs);
          s.procs[0]->finishOutput();
        }
        // ctx has already ended when runExec first waits, which makes the cancelled cases
        // independent of timing.
        if (tc.cancelFirst) cancel();
      }
      return p;
    };
    ExitResult r = runExec(ctx, start, e);
    EXPECT_EQ(r.Code, tc.wantCode) << tc.name;
    EXPECT_EQ(r.Error.Message(), tc.wantErr) << tc.name;
    ASSERT_EQ(s.tallies.size(), tc.wantProcs) << tc.name;
    EXPECT_EQ(s.tallies[0]->killed, tc.wantKills) << tc.name;
    // The stop command's process has to be released as well, exactly once like the job.
    for (const auto& t : s.tallies) EXPECT_EQ(t->released, 1) << tc.name;
    if (tc.wantProcs == 2) {
      EXPECT_THAT(s.tallies[1]->args, ElementsAre("end", "r")) << tc.name;
    }
    if (tc.cancelFirst) {
      EXPECT_TRUE(base::Is(r.Error, base::ErrCanceled)) << tc.name;
    }
  }
}

// The error comes back word for word, with no prefix added, and there is no process to kill or
// release.
TEST(RunExec, AStartThatFailsReturnsItsError) {
  Starter s;
  s.startErr = base::New("runtime: exec in c: no task");
  Exec e;
  e.Args = {"job"};
  ExitResult r = runExec(base::Context::Background(), s.fn(), e);
  EXPECT_EQ(r.Code, -1);
  EXPECT_EQ(r.Error.Message(), "runtime: exec in c: no task");
}

}  // namespace
}  // namespace qv::runtime
