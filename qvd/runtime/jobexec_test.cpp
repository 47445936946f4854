/*
 * Checks the exact argument lists that JobExec and ToolExec build, and that output writers, input
 * and environment arrive as given. No runner is started: the tests read the returned Exec and call
 * its writers directly.
 */
#include "qvd/runtime/jobexec.h"

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv::runtime {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

TEST(JobExec, LimitIsRoundedUpToWholeSecondsAndAtLeastOne) {
  struct Case {
    std::chrono::nanoseconds limit;
    std::string seconds;
  };
  // The pairs sit on the edges of the rounding: exactly 1 s stays 1, one nanosecond more gives 2,
  // and the largest duration takes the branch that avoids overflow.
  const std::vector<Case> cases = {
      {0ns, "1"},
      {-5s, "1"},
      {1ns, "1"},
      {1s, "1"},
      {1s + 1ns, "2"},
      {59001ms, "60"},
      {90200ms, "91"},
      {3600s, "3600"},
      {std::chrono::nanoseconds::max(), "9223372036"},
  };
  for (const auto& tc : cases) {
    Exec e = JobExec("echo hi", "abc123", tc.limit, {}, {});
    EXPECT_THAT(e.Args, ElementsAre("/.quorvane/jobrun", "-id", "abc123", "-t", tc.seconds, "-c", "echo hi"))
        << tc.limit.count() << "ns";
  }
}

TEST(JobExec, StopsTheRunAndWritesWhereTold) {
  std::string out, err;
  Exec e = JobExec("make && ./run", "r1", 10s, [&](std::string_view s) { out += s; },
                   [&](std::string_view s) { err += s; });
  EXPECT_THAT(e.Stop, ElementsAre("/.quorvane/jobrun", "-end", "r1"));
  // JobExec fills neither environment nor input, so both must stay unset.
  EXPECT_TRUE(e.Env.empty());
  EXPECT_FALSE(e.Stdin);
  ASSERT_TRUE(e.Stdout && e.Stderr);
  e.Stdout("o");
  e.Stderr("e");
  EXPECT_EQ(out, "o");
  EXPECT_EQ(err, "e");
}

TEST(ToolExec, WrapsTheToolWithAFreshRun) {
  std::string out;
  Exec tool;
  tool.Args = {"pg_dump"};
  tool.Env = {"PGPASSWORD=x"};
  tool.Stdin = [](char*, size_t) -> Result<size_t> { return size_t{0}; };
  tool.Stdout = [&](std::string_view s) { out += s; };
  tool.Stop = {"kill-it"};

  std::set<std::string> runs;
  // The same tool is wrapped three times; ToolExec takes it by value, so each pass starts from the
  // bare "pg_dump" and Args stays at six entries.
  for (int i = 0; i < 3; i++) {
    Exec e = ToolExec(tool);
    ASSERT_EQ(e.Args.size(), 6u);
    const std::string run = e.Args[2];
    EXPECT_THAT(run, MatchesRegex("[0-9a-f]{24}"));
    EXPECT_THAT(e.Args, ElementsAre("/.quorvane/jobrun", "-id", run, "-x", "--", "pg_dump"));
    EXPECT_THAT(e.Stop, ElementsAre("/.quorvane/jobrun", "-end", run));
    EXPECT_THAT(e.Env, ElementsAre("PGPASSWORD=x"));
    EXPECT_TRUE(e.Stdin);
    ASSERT_TRUE(e.Stdout);
    e.Stdout("x");
    runs.insert(run);
  }
  // Three distinct ids show that none is reused between calls.
  EXPECT_EQ(runs.size(), 3u);
  EXPECT_EQ(out, "xxx");

  // The tool's own "--" and empty last argument must survive unchanged after the runner's "--".
  tool.Args = {"psql", "-c", "select 1", "--", ""};
  EXPECT_THAT(ToolExec(tool).Args, ElementsAre("/.quorvane/jobrun", "-id", ::testing::_, "-x", "--", "psql", "-c",
                                               "select 1", "--", ""));
}

}  // namespace
}  // namespace qv::runtime
