#include "cmd/qvd/daemon/hosted/storage/storage_hold.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/status.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;

// Reads pass a hold; every change to stored files waits for it. The
// method is compared exactly and the path as decoded.
TEST(StorageHold, WhichRequestsWrite) {
  struct {
    std::string method, path;
    bool writes;
  } cases[] = {
      {"GET", "/storage/v1/object/public/pics/a.png", false},
      {"HEAD", "/storage/v1/object/pics/a.png", false},
      {"OPTIONS", "/storage/v1/object/pics/a.png", false},
      {"POST", "/storage/v1/object/list/pics", false},
      {"POST", "/storage/v1/object/sign/pics/folder/a.png", false},
      {"POST", "/storage/v1/object/list-v2", false},
      {"POST", "/storage/v1/object/list-v2/", true},
      {"POST", "/storage/v1/object/pics/a.png", true},
      {"POST", "/storage/v1/bucket", true},
      {"PUT", "/storage/v1/object/pics/a.png", true},
      {"PATCH", "/storage/v1/bucket/pics", true},
      {"DELETE", "/storage/v1/object/pics/a.png", true},
      {"get", "/storage/v1/object/pics/a.png", true},
      {"PROPFIND", "/storage/v1/object/pics", true},
  };
  for (const auto& c : cases) EXPECT_EQ(StorageWrites(c.method, c.path), c.writes) << c.method << " " << c.path;
}

// An upload that began before the hold runs on and the hold is in force
// once it ends; new writes of that app are refused meanwhile, another
// app's never; an end called twice counts once; a release ends the hold
// and one without a hold does nothing.
TEST(StorageHold, WaitsForWritesUnderWayAndRefusesNewOnes) {
  StorageFreeze f;
  auto [end, ok] = f.WriteBegin("a1");
  ASSERT_TRUE(ok);
  auto [other_end, other_ok] = f.WriteBegin("a1");
  ASSERT_TRUE(other_ok);
  other_end();
  other_end();
  EXPECT_EQ(f.Busy("a1"), 1);
  std::atomic<bool> held{false};
  std::chrono::steady_clock::time_point ended;
  std::thread hold([&] {
    ASSERT_TRUE(IsOk(f.Hold(base::Context::Background(), "a1")));
    held = true;
  });
  // The hold is in force before the upload ends: a new write of a1 waits.
  for (int i = 0; i < 500; i++) {
    auto [e, admitted] = f.WriteBegin("a1");
    if (!admitted) break;
    e();
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_FALSE(f.WriteBegin("a1").second);
  auto [b_end, b_ok] = f.WriteBegin("b2");
  EXPECT_TRUE(b_ok) << "another app's writes are never held";
  b_end();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(held) << "the hold waits for the upload under way";
  ended = std::chrono::steady_clock::now();
  end();
  hold.join();
  EXPECT_TRUE(held);
  EXPECT_LT(std::chrono::steady_clock::now() - ended, 2s);
  EXPECT_FALSE(f.WriteBegin("a1").second);
  f.Release("a1");
  auto [after, again] = f.WriteBegin("a1");
  EXPECT_TRUE(again);
  after();
  f.Release("nobody");
  EXPECT_EQ(f.Busy("a1"), 0);
}

// A write that goes on past the 120 seconds (here three minutes on a
// clock of the test's) makes the hold give up with the count and its
// budget in words; writes are admitted again at once. A cancelled context
// gives up the same way.
TEST(StorageHold, GivesUpAfterItsBudget) {
  std::chrono::system_clock::time_point now{};
  StorageFreeze f(StorageFreeze::Clock{[&] { return now; }, [&](std::chrono::milliseconds d) { now += d; }});
  auto [end, ok] = f.WriteBegin("a1");
  ASSERT_TRUE(ok);
  auto st = f.Hold(base::Context::Background(), "a1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "1 uploads or changes were still under way after 2 minutes");
  EXPECT_GE(now - std::chrono::system_clock::time_point{}, 120s);
  EXPECT_LT(now - std::chrono::system_clock::time_point{}, 121s);
  auto [e2, admitted] = f.WriteBegin("a1");
  EXPECT_TRUE(admitted);
  e2();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  st = f.Hold(ctx, "a1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "1 uploads or changes were still under way after 2 minutes");
  EXPECT_TRUE(f.WriteBegin("a1").second);
  end();
}

}  // namespace
}  // namespace qv::daemon
