// The engine's pieces that need no containerd: log lines, labels and the
// mapping of not-found errors.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "gtest/gtest.h"
#include "qvd/runtime/containerd.h"

namespace qv::runtime {
namespace {

using namespace std::chrono_literals;

// Gives each test a log path in its own temporary folder and a clock that moves only when it is
// read, so the stamps can be compared exactly.
class RuntimeLineWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-lines-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/app.log";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Reads the file anew on each call, so a test can look at the log between two writes; a file
  // that can't be opened reads as empty.
  std::string log() const {
    std::stringstream s;
    s << std::ifstream(path_).rdbuf();
    return s.str();
  }
  // 12:00:00.5 UTC on the first call, one second later on each next one.
  LineWriter::Now clock() {
    // The function keeps a pointer to the fixture and counts in ticks_, so clocks taken from the
    // same fixture share one sequence.
    return [this] {
      return std::chrono::system_clock::time_point(1'797'336'000s) + 500ms + std::chrono::seconds(ticks_++);
    };
  }
  std::string dir_, path_;
  int ticks_ = 0;
};

TEST_F(RuntimeLineWriter, LinesCarryTheStampOfTheCallThatEndsThem) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  auto mu = std::make_shared<std::mutex>();
  LineWriter w(mu, path_, "[web] ", clock());
  // All 4 bytes count as written, though the "\r" is dropped and "b" is only held back until its
  // line ends.
  EXPECT_EQ(w.Write("a\r\nb"), 4u);
  EXPECT_EQ(log(), "2026-12-15T12:00:00.5Z [web] a\n");
  EXPECT_EQ(w.Write("\n"), 1u);
  // "b" came with the first call but carries the time of the second, which brought its newline.
  EXPECT_EQ(log(), "2026-12-15T12:00:00.5Z [web] a\n2026-12-15T12:00:01.5Z [web] b\n");
}

TEST_F(RuntimeLineWriter, LongLinesAreCutAt64KiB) {
  auto mu = std::make_shared<std::mutex>();
  LineWriter w(mu, path_, "", clock());
  std::string big(70000, 'x');
  // 70000 bytes without a newline are 65536 + 4464: the first part is written as a line of its
  // own, the rest is kept. The count covers both.
  EXPECT_EQ(w.Write(big), 70000u);
  std::string got = log();
  // The prefix is empty, so the first space ends the stamp and the text starts right after it.
  size_t sp = got.find(' ');
  ASSERT_NE(sp, std::string::npos);
  EXPECT_EQ(got.substr(sp + 1), std::string(65536, 'x') + "\n");
  // The 4464 bytes kept come out whole with the next newline.
  w.Write("\n");
  got = log();
  size_t second = got.find('\n') + 1;
  std::string line2 = got.substr(second);
  EXPECT_EQ(line2.substr(line2.find(' ') + 1), std::string(4464, 'x') + "\n");
}

TEST_F(RuntimeLineWriter, UnwritableLogLosesTheLinesButNotTheCount) {
  auto mu = std::make_shared<std::mutex>();
  LineWriter w(mu, dir_ + "/missing/dir/log", "", clock());
  // The parent folders don't exist, so the log can't be opened; the caller still gets the full 5
  // and doesn't see a short write.
  EXPECT_EQ(w.Write("lost\n"), 5u);
}

TEST(RuntimeLabels, StopLabelRoundTrip) {
  struct Case {
    int signal;
    std::chrono::nanoseconds grace;
    std::string label;
    int readSignal;
    int readSeconds;
  };
  // The label is "signal/seconds". Writing fills in 15 for signal 0 and 10 for a grace of zero or
  // less, and cuts to whole seconds, so 500ms becomes "15/0". Reading is stricter: a grace of 0 or
  // above 120, or signal 9, gives the default 15/10 for both values, so "9/5" does not keep its 5.
  std::vector<Case> cases = {
      {0, 0ns, "15/10", 15, 10},    {0, 1500ms, "15/1", 15, 1},  {0, 500ms, "15/0", 15, 10},
      {2, 30s, "2/30", 2, 30},      {3, 120s, "3/120", 3, 120},  {9, 5s, "9/5", 15, 10},
      {15, 121s, "15/121", 15, 10}, {0, -1s, "15/10", 15, 10},
  };
  for (const auto& c : cases) {
    Spec s;
    s.StopSignal = c.signal;
    s.StopGrace = c.grace;
    EXPECT_EQ(StopLabel(s), c.label);
    StopRule r = ParseStopLabel(c.label);
    EXPECT_EQ(r.signal, c.readSignal) << c.label;
    EXPECT_EQ(r.grace.count(), c.readSeconds) << c.label;
  }
  // A label that is malformed in either half falls back as a whole; "15/1x" must not be read as a
  // grace of 1.
  for (std::string bad : {"", "15", "x/10", "15/", "15/1x", "/10"}) {
    StopRule r = ParseStopLabel(bad);
    EXPECT_EQ(r.signal, 15) << bad;
    EXPECT_EQ(r.grace, 10s) << bad;
  }
}

TEST(RuntimeLabels, NetworkLabel) {
  Network n;
  n.Name = "qv-3";
  n.Bridge = "quorvane-3";
  n.Subnet = "10.92.3.0/24";
  n.PortIsolation = true;
  // PortIsolation is set but leaves no trace in the label.
  EXPECT_EQ(NetworkLabel(n), "qv-3|quorvane-3|10.92.3.0/24");
  n.NoEgress = true;
  n.RangeStart = "10.92.3.10";
  // The range is added once a start is given, and the dash stays even with an empty end.
  EXPECT_EQ(NetworkLabel(n), "qv-3|quorvane-3|10.92.3.0/24|noegress|range=10.92.3.10-");
}

TEST(RuntimeGone, WrapsOnlyNotFound) {
  Err nf = Err::Make<ContainerdError>(5, "container \"x\" in namespace \"quorvane\": not found");
  Err g = Gone(nf);
  EXPECT_TRUE(base::Is(g, ErrGone));
  // The original error must stay findable too, not just its text.
  EXPECT_TRUE(base::Is(g, nf));
  EXPECT_EQ(g.Message(), "runtime: the container is gone: container \"x\" in namespace \"quorvane\": not found");
  Err other = Err::Make<ContainerdError>(9, "failed precondition");
  // Other errors come back unchanged and nil stays nil, so a caller can pass a result through Gone
  // without checking it first.
  EXPECT_EQ(Gone(other), other);
  EXPECT_TRUE(Gone(Err()).IsNil());
}

}  // namespace
}  // namespace qv::runtime
