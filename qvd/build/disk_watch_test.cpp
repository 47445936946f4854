#include "qvd/build/disk_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "qvd/build/builder.h"
#include "testing/temp_dir.h"

namespace qv::build {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(BuildDiskWatch, AWriterPastTheLimitIsCancelledWithinAPeriod) {
  testing::TempDir t("qv-watch");
  constexpr int64_t kLimit = 1 << 20;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  DiskWatch watch(ctx, t.path(), kLimit, cancel);

  // The watched work: 64 KiB every 20 ms into files of its own until its
  // context ends, 32 MiB at most.
  const std::string chunk(64 << 10, 'x');
  int64_t written = 0;
  Clock::time_point over{};
  for (int i = 0; i < 512 && !ctx.Done(); ++i) {
    t.Write("w/f" + std::to_string(i), chunk);
    written += static_cast<int64_t>(chunk.size());
    if (written > kLimit && over == Clock::time_point{}) over = Clock::now();
    ctx.WaitFor(20ms);
  }
  auto stopped = Clock::now();
  ASSERT_TRUE(ctx.Done()) << "the writer ran to its own end: " << written << " bytes";
  EXPECT_TRUE(base::Is(ctx.Error(), base::ErrCanceled));
  EXPECT_LT(stopped - over, 2500ms);

  base::Err found = watch.Stop();
  auto* size = base::As<SizeError>(found);
  ASSERT_NE(size, nullptr) << found.Message();
  EXPECT_FALSE(size->files);
  EXPECT_EQ(size->limit, kLimit);
  EXPECT_GT(size->size, kLimit);
  EXPECT_LE(size->size, written);
  EXPECT_EQ(found.Message(), "the build's work dir use " + std::to_string(size->size) +
                                 " bytes, over the 1048576 byte disk limit");
  // The finding stays.
  EXPECT_EQ(watch.Stop(), found);
}

TEST(BuildDiskWatch, NoFindingBelowTheLimitOrWithoutAFolder) {
  testing::TempDir t("qv-watch");
  constexpr int64_t kLimit = 1 << 20;
  t.Write("w/f", std::string(kLimit, 'x'));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::atomic<int> cancels{0};
  auto count = [&cancels, cancel = cancel] {
    ++cancels;
    cancel();
  };
  // Exactly at the limit is not over it; a folder that is not there can't
  // be measured, which is never taken for over.
  DiskWatch at(ctx, t.path(), kLimit, count);
  DiskWatch missing(ctx, t / "nosuch", 0, count);
  std::this_thread::sleep_for(2300ms);

  auto start = Clock::now();
  EXPECT_TRUE(at.Stop().IsNil());
  EXPECT_TRUE(missing.Stop().IsNil());
  EXPECT_LT(Clock::now() - start, 1s) << "Stop waits for no period";
  EXPECT_EQ(cancels.load(), 0);
  EXPECT_FALSE(ctx.Done());
}

TEST(BuildDiskWatch, WorkThatEndsFirstEndsTheWatchUnmeasured) {
  testing::TempDir t("qv-watch");
  t.Write("w/f", std::string(4096, 'x'));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  bool cancelled_by_watch = false;
  DiskWatch watch(ctx, t.path(), 1, [&cancelled_by_watch] { cancelled_by_watch = true; });
  cancel();
  // Well past the first period: a watch still running would have found the
  // folder over its one-byte limit by now.
  std::this_thread::sleep_for(2300ms);
  EXPECT_TRUE(watch.Stop().IsNil());
  EXPECT_FALSE(cancelled_by_watch);
}

TEST(BuildOutputSize, CountsRegularFilesAndLeavesNodeDependenciesUncounted) {
  testing::TempDir t("qv-out");
  for (int i = 0; i < 7; ++i) t.Write("out/node_modules/m" + std::to_string(i) + "/index.js", "1234567890");
  for (int i = 0; i < 3; ++i) t.Write("out/lib/node_modules/n/f" + std::to_string(i), "1234567890");
  t.Write("out/server.js", "1234567890");
  t.Write("out/public/index.html", "1234567890");
  // A file named like the folder is a file of the app.
  t.Write("out/node_modules_x/node_modules", "1234567890");
  // Links add nothing, whatever they point at; nor does a pipe.
  t.Write("big", std::string(1 << 20, 'x'));
  t.Symlink("out/big", t / "big");
  t.Symlink("out/inside", "server.js");
  t.Symlink("out/dir", "public");
  ASSERT_EQ(::mkfifo((t / "out/pipe").c_str(), 0644), 0);

  const struct {
    std::string_view kind;
    uint64_t files;
  } cases[] = {{"node", 3}, {"static", 13}, {"python", 13}};
  for (const auto& c : cases) {
    safefs::Usage u = OutputSize(t / "out", c.kind);
    EXPECT_TRUE(u.err.IsNil()) << u.err.Message();
    EXPECT_EQ(u.bytes, 130u) << c.kind;
    EXPECT_EQ(u.files, c.files) << c.kind;
  }

  safefs::Usage u = OutputSize(t / "missing", "node");
  EXPECT_FALSE(u.err.IsNil());
  u = OutputSize(t / "out/dir", "node");
  EXPECT_FALSE(u.err.IsNil()) << "a link is not opened as the output folder";
}

}  // namespace
}  // namespace qv::build
