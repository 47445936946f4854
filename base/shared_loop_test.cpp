#include "base/shared_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace qv::base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The last hold's release returns only after the work still queued has run,
// handlers that queue more included, and leaves no thread behind; a second
// user keeps the loop going when the first lets go.
TEST(SharedLoop, TheLastReleaseWaitsForTheWorkLeftAndEndsTheThread) {
  SharedLoop loop("test");
  EXPECT_FALSE(loop.Running());
  SharedLoop::Hold a = loop.Take();
  SharedLoop::Hold b = loop.Take();
  ASSERT_TRUE(loop.Running());

  std::atomic<int> ran{0};
  auto timer = std::make_shared<asio::steady_timer>(loop.Context(), 200ms);
  timer->async_wait([&, timer](const boost::system::error_code&) {
    asio::post(loop.Context(), [&] { ran = 2; });
    ran = 1;
  });
  a.Release();
  EXPECT_TRUE(loop.Running());
  b.Release();
  EXPECT_EQ(ran.load(), 2);
  EXPECT_FALSE(loop.Running());

  // Taken again, it runs again.
  SharedLoop::Hold c = loop.Take();
  std::promise<void> again;
  asio::post(loop.Context(), [&] { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(5s), std::future_status::ready);
  c.Release();
  EXPECT_FALSE(loop.Running());
}

// Work that never ends (a wait an hour long) stops the loop once the limit
// has passed, rather than holding its owner's close; reached with no hold,
// the loop runs for good; a hold released inside a handler can't deadlock.
TEST(SharedLoop, EndlessWorkLoopsWithoutAHoldAndReleasesOnTheLoop) {
  {
    SharedLoop loop("test", 100ms);
    SharedLoop::Hold h = loop.Take();
    asio::steady_timer forever(loop.Context(), 1h);
    forever.async_wait([](const boost::system::error_code&) {});
    const auto t0 = std::chrono::steady_clock::now();
    h.Release();
    EXPECT_FALSE(loop.Running());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  }
  {
    SharedLoop loop("test");
    std::promise<void> ran;
    asio::post(loop.Context(), [&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
    SharedLoop::Hold h = loop.Take();
    h.Release();
    EXPECT_TRUE(loop.Running());
  }
  {
    SharedLoop loop("test");
    auto h = std::make_shared<SharedLoop::Hold>(loop.Take());
    std::promise<void> released;
    asio::post(loop.Context(), [&, h] {
      h->Release();
      released.set_value();
    });
    ASSERT_EQ(released.get_future().wait_for(5s), std::future_status::ready);
    SharedLoop::Hold again = loop.Take();
    std::promise<void> ran;
    asio::post(loop.Context(), [&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  }
}

}  // namespace
}  // namespace qv::base
