/*
 * Checks the logger's line format, prefixes and whole-line writes, and the limiter's timing. The
 * logger tests redirect the process-wide output to a sink or a pipe and put descriptor 2 back
 * before they inspect what arrived. The limiter tests read time from a local variable through a
 * lambda, so minutes pass without sleeping.
 */
#include "base/log.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qv::base {
namespace {

// Sets the zone for one scope. The tzset calls make localtime_r see the change, which reaches the
// whole process, not just this thread.
class TzGuard {
 public:
  explicit TzGuard(const char* tz) {
    if (const char* o = std::getenv("TZ")) old_ = o;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TzGuard() {
    if (old_.empty())
      ::unsetenv("TZ");
    else
      ::setenv("TZ", old_.c_str(), 1);
    ::tzset();
  }

 private:
  std::string old_;
};

TEST(Log, LineFormatInLocalTime) {
  using namespace std::chrono;
  // 2024-02-29 23:59:59.999 UTC.
  auto t = system_clock::time_point(seconds(1709251199)) + milliseconds(999);
  // POSIX zone signs count westward, so XYZ-9 is nine hours ahead of UTC: 23:59:59 on 29 February
  // becomes 08:59:59 on 1 March. The extra 999 ms must not round the second up.
  struct Case {
    const char* tz;
    std::string msg;
    std::string want;
  } cases[] = {
      {"UTC0", "qvd: started", "2024/02/29 23:59:59 qvd: started\n"},
      {"UTC0", "ends with newline\n", "2024/02/29 23:59:59 ends with newline\n"},
      {"UTC0", "", "2024/02/29 23:59:59 \n"},
      {"XYZ-9", "ahead", "2024/03/01 08:59:59 ahead\n"},
      {"XYZ+5", "behind", "2024/02/29 18:59:59 behind\n"},
  };
  for (const auto& c : cases) {
    TzGuard tz(c.tz);
    EXPECT_EQ(FormatLogLine(t, c.msg), c.want) << c.tz;
  }
}

TEST(Log, LoggerPrefixesAndSink) {
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  Logger qvd("qvd: ");
  qvd.Logf("listening on {}", "/run/q.sock");
  qvd.With("ERROR ").Log("disk full");
  Logger::Discard().Log("never seen");
  Logf("{} {}", "plain", 7);
  // The sink holds a reference to lines, so it has to go before this scope ends.
  SetLogSink(nullptr);
  ASSERT_EQ(lines.size(), 3u);
  std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  const char* want[] = {"qvd: listening on /run/q.sock\n", "qvd: ERROR disk full\n", "plain 7\n"};
  for (size_t i = 0; i < 3; i++) {
    ASSERT_GE(lines[i].size(), 20u);
    EXPECT_TRUE(std::regex_match(lines[i].substr(0, 20), stamp)) << lines[i];
    EXPECT_EQ(lines[i].substr(20), want[i]);
  }
}

// Lines from many threads reach a pipe whole: each is one write.
TEST(Log, ThreadsNeverInterleave) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  SetLogFd(p[1]);
  std::string got;
  std::thread reader([&] {
    char buf[8192];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++)
    ts.emplace_back([t] {
      // With the stamp and newline a line stays under 230 bytes, well below PIPE_BUF, so the
      // kernel does not split its write.
      std::string body(200, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; i++) Logf("t{} {} {}", t, i, body);
    });
  for (auto& t : ts) t.join();
  SetLogFd(2);
  ::close(p[1]);
  // The reader stops only at end of file, which needs the write end closed first.
  reader.join();
  ::close(p[0]);

  std::istringstream in(got);
  std::string line;
  int count = 0;
  std::regex shape(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d t(\d) \d+ ([a-h])\2{199})");
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 80);
    EXPECT_EQ(m[2].str()[0], 'a' + std::stoi(m[1].str()));
    count++;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(Limiter, OneLinePerKeyPerPeriod) {
  using namespace std::chrono;
  Limiter::Clock::time_point now{};
  Limiter lim(minutes(1), [&] { return now; });
  // A period runs from the last allowed line: app-b passes at 59s, is refused at 118s and passes
  // at exactly 119s.
  struct Step {
    seconds at;
    const char* key;
    bool allowed;
  } steps[] = {
      {0s, "app-a", true},   {1s, "app-a", false}, {59s, "app-a", false},
      {59s, "app-b", true},  {60s, "app-a", true},  {61s, "app-a", false},
      {118s, "app-b", false}, {119s, "app-b", true}, {300s, "app-a", true},
  };
  for (const auto& s : steps) {
    now = Limiter::Clock::time_point{} + s.at;
    EXPECT_EQ(lim.Allow(s.key), s.allowed) << s.key << " at " << s.at.count() << "s";
  }
}

TEST(Limiter, ForgettingOldKeysKeepsRecentOnesLimited) {
  using namespace std::chrono;
  Limiter::Clock::time_point now{};
  Limiter lim(minutes(1), [&] { return now; });
  ASSERT_TRUE(lim.Allow("recent"));
  now += 30s;
  // Enough keys to cross the 1024-entry cleanup threshold; at 30s no entry has expired, so both
  // refusals below must hold.
  for (int i = 0; i < 3000; i++) ASSERT_TRUE(lim.Allow("k" + std::to_string(i)));
  EXPECT_FALSE(lim.Allow("recent"));
  EXPECT_FALSE(lim.Allow("k5"));
  // Now 61s after the first line for this key.
  now += 31s;
  EXPECT_TRUE(lim.Allow("recent"));
}

}  // namespace
}  // namespace qv::base
