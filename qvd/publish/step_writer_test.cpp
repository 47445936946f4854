#include "qvd/publish/step_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/api/build_steps.h"
#include "qvd/jobs/jobs.h"
#include "testing/status.h"

namespace qv::publish {
namespace {

using namespace std::chrono_literals;

// The bytes written to the build log.
struct Log {
  std::string text;
  LogSink sink() {
    return [this](std::string_view b) -> base::Result<size_t> {
      text += b;
      return b.size();
    };
  }
};

// The finished record of a job whose work is body.
jobs::Job RunJob(const std::function<void(jobs::Run&)>& body, jobs::Hooks hooks = {}) {
  jobs::Registry reg(std::move(hooks));
  jobs::Started s = reg.StartJob("a1", false, false, [&](const base::Context&, jobs::Run& run) -> base::Status {
    body(run);
    return base::Ok();
  });
  for (int i = 0; i < 2500; ++i) {
    auto j = reg.Get(s.job.id);
    if (j && j->state != "queued" && j->state != "running") return *j;
    std::this_thread::sleep_for(2ms);
  }
  ADD_FAILURE() << "the job did not end";
  return s.job;
}

// Feeds text in chunks of n bytes, so lines arrive cut anywhere.
void Feed(StepWriter& w, std::string_view text, size_t n) {
  for (size_t at = 0; at < text.size(); at += n) {
    auto got = w.Write(text.substr(at, n));
    ASSERT_TRUE(IsOk(got));
    EXPECT_EQ(*got, std::min(n, text.size() - at));
  }
}

TEST(StepWriter, MarkersBecomeStepsAndFriendlyLines) {
  const std::string out =
      "qv-say: reading\n"
      "qv-say: found node\n"
      "qv-say: found cobol\n"
      "qv-say: hello there\n"
      "  qv-step: installing \t\n"
      "qv-step: installing\n"
      "added 123 packages in 3s\n"
      "\tqv-step: building\n"
      "added 5 packages in 1s\n"
      "qv-step: testing\n"
      "done\n";
  const std::string want =
      "Reading your project\u2026\n"
      "Found: Web app \u00b7 Node\n"
      "qv-say: hello there\n"
      "Installing packages\u2026\n"
      "added 123 packages in 3s\n"
      "Building\u2026\n"
      "added 5 packages in 1s\n"
      "done\n";
  for (size_t chunk : {size_t{1}, size_t{7}, out.size()}) {
    Log log;
    jobs::Job job = RunJob([&](jobs::Run& run) {
      StepWriter w(&run, log.sink());
      Feed(w, out, chunk);
      EXPECT_TRUE(w.Flush());
    });
    EXPECT_EQ(log.text, want) << "chunks of " << chunk;
    // One installing step for the marker given twice; the package count
    // only while installing.
    ASSERT_EQ(job.steps.size(), 3u) << "chunks of " << chunk;
    EXPECT_EQ(job.steps[0].step, "installing");
    EXPECT_EQ(job.steps[0].detail, "123 packages");
    EXPECT_EQ(job.steps[1].step, "building");
    EXPECT_EQ(job.steps[1].detail, "");
    EXPECT_EQ(job.steps[2].step, "live");
  }
  // Without a job the same lines are written and nothing is reported.
  Log log;
  StepWriter w(nullptr, log.sink());
  Feed(w, out, 5);
  EXPECT_EQ(log.text, want);
}

// An image build's steps reach the job as its building step's detail, one
// event each, in words the clients read back; the build log is left alone.
TEST(StepWriter, AnImageBuildsStepsAreTheBuildingStepsDetail) {
  std::mutex mu;
  std::vector<std::string> told;  // "step: detail" of every event with a detail
  jobs::Hooks hooks;
  hooks.emit = [&](const jobs::Event& e) {
    std::lock_guard lk(mu);
    if (!e.detail.empty()) told.push_back(e.job.step + ": " + e.detail);
  };
  Log log;
  jobs::Job job = RunJob(
      [&](jobs::Run& run) {
        StepWriter w(&run, log.sink());
        Feed(w, "qv-step: building\n", 64);
        build::StepFeed steps = w.Steps();
        steps({1, 2, "", "FROM node:22"});
        steps({2, 2, "build", "RUN npm ci: all of it"});
        steps({});
      },
      std::move(hooks));
  EXPECT_EQ(log.text, "Building\u2026\n");
  const std::vector<std::string> details = {"Step 1 of 2: FROM node:22", "Step 2 of 2 (build): RUN npm ci: all of it",
                                            "Writing the image"};
  std::lock_guard lk(mu);
  ASSERT_EQ(told.size(), details.size());
  for (size_t i = 0; i < details.size(); ++i) EXPECT_EQ(told[i], "building: " + details[i]);
  ASSERT_GE(job.steps.size(), 1u);
  EXPECT_EQ(job.steps[0].detail, "Writing the image");
  // What the clients read back names the step; any other detail is none.
  const std::vector<std::pair<std::string, std::string>> names = {
      {details[0], "Step 1 of 2"},
      {details[1], "Step 2 of 2 (build)"},
      {details[2], "Writing the image"},
      {"123 packages", ""},
      {"Runs your Procfile's release: line (migrate) before going live.", ""},
      {"Step 0 of 2: RUN x", ""},
  };
  for (const auto& [detail, name] : names) EXPECT_EQ(api::BuildStepName(detail), name) << detail;
  // Without a job nothing is told.
  StepWriter none(nullptr, log.sink());
  none.Steps()({1, 1, "", "RUN true"});
}

TEST(StepWriter, LongLinesAreCutAndTheirRestDropped) {
  const std::string cut(kStepLineBytes, 'x');
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"100,000 bytes then a short line", std::string(100000, 'x') + "\nshort\n", cut + "\u2026\nshort\n"},
      {"exactly the limit", cut + "\nshort\n", cut + "\nshort\n"},
      {"one byte over", cut + "y\nshort\n", cut + "\u2026\nshort\n"},
      // The cut falls inside a two-byte character, whose first byte goes.
      {"cut inside a character", std::string(kStepLineBytes - 1, 'x') + "\u00e9\nshort\n",
       std::string(kStepLineBytes - 1, 'x') + "\u2026\nshort\n"},
      {"an unfinished line", "first\nlast", "first\nlast\n"},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{4096}, c.in.size()}) {
      Log log;
      StepWriter w(nullptr, log.sink());
      Feed(w, c.in, chunk);
      EXPECT_TRUE(w.Flush());
      EXPECT_EQ(log.text, c.want) << c.name << ", chunks of " << chunk;
    }
  }
  // A flush ends the dropping: the next line is whole again.
  Log log;
  StepWriter w(nullptr, log.sink());
  ASSERT_TRUE(w.Write(std::string(kStepLineBytes + 10, 'x')));
  EXPECT_TRUE(w.Flush());
  ASSERT_TRUE(w.Write("more of it\nnext\n"));
  EXPECT_EQ(log.text, cut + "\u2026\nmore of it\nnext\n");
}

TEST(StepWriter, AFailedLogWriteFailsTheWrite) {
  int writes = 0;
  StepWriter w(nullptr, [&](std::string_view) -> base::Result<size_t> {
    ++writes;
    return base::New("applog: disk full");
  });
  auto got = w.Write("one\ntwo\n");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "applog: disk full");
  EXPECT_EQ(writes, 1);
  // As a builder's output the failure is kept for the caller.
  StepWriter out(nullptr, [](std::string_view) -> base::Result<size_t> { return base::New("applog: gone"); });
  build::Journal j = out.Journal();
  j("a\n");
  j("b\n");
  ASSERT_TRUE(out.Failed());
  EXPECT_EQ(out.Failed().Message(), "applog: gone");
}

TEST(JournalWriter, EveryNonEmptyLineIsOneLogLine) {
  std::mutex mu;
  std::vector<std::string> lines;
  base::SetLogSink([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  JournalWriter w(base::Logger("qvd: "));
  EXPECT_EQ(w.Write("qv: build b1: plan static\n\nqv: build b1: done\n\n\n"), 48u);
  w.Journal()("last");
  base::SetLogSink(nullptr);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with(" qvd: qv: build b1: plan static\n")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" qvd: qv: build b1: done\n")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with(" qvd: last\n")) << lines[2];
}

}  // namespace
}  // namespace qv::publish
