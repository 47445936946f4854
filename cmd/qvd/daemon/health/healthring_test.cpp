#include "cmd/qvd/daemon/health/healthring.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>

#include "base/files.h"
#include "testing/temp_dir.h"

namespace qv::daemon {
namespace {

size_t Filled(const std::vector<float>& v) {
  size_t n = 0;
  for (float x : v) n += IsNoData(x) ? 0 : 1;
  return n;
}

constexpr int64_t kM = 28'999'995;  // a minute index in 2025, at a quarter-hour's start

TEST(HealthRing, PointsRefusalsAndQuarterHours) {
  Ring r(2);
  // The first point: the quarter-hour's average and peak are that point.
  ASSERT_TRUE(r.Add(kM, {10, 100}));
  EXPECT_EQ(r.Average(kM / 15, 0), 10);
  EXPECT_EQ(r.Peak(kM / 15, 1), 100);
  // The same minute again, an older one, and the wrong number of values.
  EXPECT_FALSE(r.Add(kM, {99, 99}));
  EXPECT_FALSE(r.Add(kM - 1, {99, 99}));
  EXPECT_FALSE(r.Add(kM + 1, {1, 2, 3}));
  EXPECT_EQ(r.Minute(kM, 0), 10);
  // A minute with no CPU figure is left out of the CPU average only.
  ASSERT_TRUE(r.Add(kM + 1, {NoData(), 300}));
  ASSERT_TRUE(r.Add(kM + 2, {30, 200}));
  EXPECT_FLOAT_EQ(r.Average(kM / 15, 0), 20);
  EXPECT_FLOAT_EQ(r.Average(kM / 15, 1), 200);
  EXPECT_EQ(r.Peak(kM / 15, 0), 30);
  EXPECT_EQ(r.Peak(kM / 15, 1), 300);
  // A quarter-hour whose minutes have no CPU at all holds none.
  ASSERT_TRUE(r.Add(kM + 15, {NoData(), 5}));
  EXPECT_TRUE(IsNoData(r.Average(kM / 15 + 1, 0)));
  EXPECT_EQ(r.Average(kM / 15 + 1, 1), 5);
}

TEST(HealthRing, GapsClearWhatTheyPassed) {
  Ring r(2);
  for (int64_t m = kM; m < kM + 60; ++m) ASSERT_TRUE(r.Add(m, {1, 1}));
  // Three hours away: the skipped minutes read as nothing, the old ones stay.
  ASSERT_TRUE(r.Add(kM + 240, {2, 2}));
  for (int64_t m = kM + 60; m < kM + 240; ++m) ASSERT_TRUE(IsNoData(r.Minute(m, 0))) << m;
  EXPECT_EQ(r.Minute(kM + 59, 0), 1);
  EXPECT_TRUE(IsNoData(r.Average(kM / 15 + 5, 0)));
  // More than 48 hours away: nothing of the old points is left in the slots.
  ASSERT_TRUE(r.Add(kM + 240 + 3000, {3, 3}));
  EXPECT_EQ(Filled(r.fine), 2u);
  for (int64_t m = kM + 3240 - 2879; m < kM + 3240; ++m) ASSERT_TRUE(IsNoData(r.Minute(m, 0)));
  // The window decides what is read, whatever a slot holds.
  EXPECT_TRUE(IsNoData(r.Minute(kM, 0)));
}

TEST(HealthRing, FilesHaveTheirShapeAndComeBack) {
  testing::TempDir dir("qv-ring");
  auto [hf, hq] = RingPaths(dir.path(), "host");
  auto [af, aq] = RingPaths(dir.path(), "app-a1");
  EXPECT_EQ(hf, dir / "host.1m");
  EXPECT_EQ(aq, dir / "app-a1.15m");
  Ring host(4), app(2);
  ASSERT_TRUE(host.Add(kM, {1.5f, 2, 3, NoData()}));
  ASSERT_TRUE(app.Add(kM, {7, 8}));
  ASSERT_TRUE(host.SaveFine(hf));
  ASSERT_TRUE(host.SaveCoarse(hq));
  ASSERT_TRUE(app.SaveFine(af));
  ASSERT_TRUE(app.SaveCoarse(aq));
  struct stat st {};
  for (const auto& [p, size] : std::vector<std::pair<std::string, off_t>>{
           {hf, 46096}, {hq, 92176}, {af, 23056}, {aq, 46096}}) {
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, size) << p;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
  auto bytes = base::ReadFile(hf, 1 << 20);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->substr(0, 4), "QVHm");
  EXPECT_EQ(static_cast<unsigned char>((*bytes)[4]), 4);
  // Little-endian minute index at offset 8; the first value at 16.
  int64_t last = 0;
  for (int i = 7; i >= 0; --i) last = last << 8 | static_cast<unsigned char>((*bytes)[8 + i]);
  EXPECT_EQ(last, kM);
  auto [back, err] = LoadRing(hf, hq, 4);
  EXPECT_FALSE(err);
  EXPECT_EQ(back.fine_last, kM);
  EXPECT_EQ(back.Minute(kM, 0), 1.5f);
  EXPECT_TRUE(IsNoData(back.Minute(kM, 3)));
  // Missing files are no error.
  auto [none, none_err] = LoadRing(dir / "x.1m", dir / "x.15m", 2);
  EXPECT_FALSE(none_err);
  EXPECT_EQ(none.fine_last, 0);
}

TEST(HealthRing, ForeignFilesAreRefusedHalfByHalf) {
  testing::TempDir dir("qv-ring");
  Ring host(4), app(2);
  ASSERT_TRUE(host.Add(kM, {1, 2, 3, 4}));
  ASSERT_TRUE(app.Add(kM, {5, 6}));
  const std::string good_q = dir / "good.15m";
  ASSERT_TRUE(host.SaveCoarse(good_q));
  struct Case {
    const char* what;
    std::string minute_bytes;
  } cases[] = {
      {"one byte too many", host.FineBytes() + "x"},
      {"an app's file offered as the computer's", app.FineBytes()},
      {"a quarter-hour file as a minute file", host.CoarseBytes().substr(0, 46096)},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(dir / "bad.1m", c.minute_bytes, 0600));
    auto [r, err] = LoadRing(dir / "bad.1m", good_q, 4);
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(err.Message(), "not a health history file of this shape") << c.what;
    EXPECT_EQ(r.fine_last, 0) << c.what;
    EXPECT_EQ(r.coarse_last, kM / 15) << c.what << ": the other half is kept";
  }
}

TEST(HealthRing, ARestartRebuildsTheCurrentQuarterHourFromTheMinutes) {
  testing::TempDir dir("qv-ring");
  auto [f, q] = RingPaths(dir.path(), "app-x");
  Ring r(2);
  ASSERT_TRUE(r.Add(kM + 15, {10, 1}));
  // The quarter-hour file is written only when a quarter-hour begins.
  ASSERT_TRUE(r.SaveCoarse(q));
  for (int64_t m = kM + 16; m < kM + 22; ++m) ASSERT_TRUE(r.Add(m, {static_cast<float>(m - kM), 1}));
  ASSERT_TRUE(r.SaveFine(f));
  auto [back, err] = LoadRing(f, q, 2);
  ASSERT_FALSE(err);
  EXPECT_FLOAT_EQ(back.Average(kM / 15 + 1, 0), r.Average(kM / 15 + 1, 0));
  EXPECT_EQ(back.Peak(kM / 15 + 1, 0), 21);
  EXPECT_EQ(back.coarse_last, kM / 15 + 1);
}

}  // namespace
}  // namespace qv::daemon
