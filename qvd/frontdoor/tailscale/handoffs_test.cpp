#include "qvd/frontdoor/tailscale/handoffs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace qv::tailscale {
namespace {

using namespace std::chrono_literals;

// A connection that only counts its closes.
class Counted final : public frontdoor::Stream {
 public:
  void AsyncRead(void*, std::size_t, Handler) override {}
  void AsyncWrite(const void*, std::size_t, Handler) override {}
  void Close() override { ++closes; }
  std::string LocalAddr() const override { return "local"; }
  std::string RemoteAddr() const override { return "remote"; }
  void SetReadDeadline(Time) override {}
  void SetWriteDeadline(Time) override {}
  std::atomic<int> closes{0};
};

frontdoor::Conn ConnFor(const std::shared_ptr<Counted>& s, const std::string& project) {
  frontdoor::Conn c;
  c.conn = s;
  c.project = project;
  return c;
}

// An offer runs on a thread of its own: a deadlocked one must fail the
// test, not hang it. Its thread is left behind only then.
bool Returns(std::function<void()> f, std::chrono::seconds within = 10s) {
  std::packaged_task<void()> task(std::move(f));
  auto done = task.get_future();
  std::thread t(std::move(task));
  if (done.wait_for(within) != std::future_status::ready) {
    t.detach();
    return false;
  }
  t.join();
  return true;
}

TEST(Handoffs, TheFrontTakesWhatIsOfferedAndWhatIsLeftIsClosed) {
  Handoffs h;
  auto taken = std::make_shared<Counted>();
  base::Context live = base::Context::Background();
  std::future<std::optional<frontdoor::Conn>> next = std::async(std::launch::async, [&] { return h.Next(); });
  ASSERT_TRUE(Returns([&] { h.Offer(ConnFor(taken, "shop"), live); }));
  auto got = next.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->project, "shop");
  EXPECT_EQ(taken->closes, 0) << "a connection the front took is the front's";

  // A listener that ends while its connection waits: the connection is
  // closed and never handed on.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto dropped = std::make_shared<Counted>();
  std::thread later([&, cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  EXPECT_TRUE(Returns([&] { h.Offer(ConnFor(dropped, "shop"), ctx); }));
  later.join();
  EXPECT_EQ(dropped->closes, 1);

  // A listener that had already ended when its connection came (the door
  // closing as a visitor arrives): the offer returns at once.
  auto late = std::make_shared<Counted>();
  EXPECT_TRUE(Returns([&] { h.Offer(ConnFor(late, "shop"), ctx); })) << "an offer after its listener ended hangs";
  EXPECT_EQ(late->closes, 1);

  // The end wakes a waiting Next for good, and neither dropped connection
  // is in what it hands out.
  next = std::async(std::launch::async, [&] { return h.Next(); });
  h.End();
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(next.get());
  EXPECT_FALSE(h.Next());
}

}  // namespace
}  // namespace qv::tailscale
