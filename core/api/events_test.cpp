/*
 * Checks the event stream twice: directly on Events, then through GET /v1/events on a running test
 * server. The direct tests emit events and read them back by cursor, covering the ring's limit,
 * the dropped url, the JSON form and how a wait ends. The route test shares one Events object with
 * the server, so what it emits shows up in the replies. Expected numbers are counted from Last()
 * taken at the start, because the first sequence number depends on the wall clock.
 */
#include "core/api/events.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/json_value.h"
#include "core/api/server_fixture_test.h"

namespace qv::api {
namespace {

using namespace std::chrono_literals;

Event Ev(std::string type, std::string url = "", std::string project = "", std::string state = "") {
  Event e;
  e.type = std::move(type);
  e.url = std::move(url);
  e.project = std::move(project);
  e.state = std::move(state);
  return e;
}

TEST(Events, RingKeepsTheNewestAndCursorsMoveOn) {
  Events ev;
  int64_t start = ev.Last();
  // A new stream starts at whole milliseconds times 1000, so the last three digits are zero until
  // the first Emit.
  EXPECT_EQ(start % 1000, 0);
  // One more than kKeep, so exactly one event, detail "0", falls out of the ring.
  for (int i = 0; i < 1001; ++i) {
    Event e = Ev("progress");
    e.detail = std::to_string(i);
    ev.Emit(e);
  }
  auto all = ev.Since(0);
  ASSERT_EQ(all.events.size(), 1000u);
  EXPECT_EQ(all.events.front().detail, "1");  // the first was pushed out
  EXPECT_EQ(all.events.back().seq, start + 1001);
  EXPECT_EQ(all.next, start + 1001);

  auto none = ev.Since(all.next);
  EXPECT_TRUE(none.events.empty());
  EXPECT_EQ(none.next, all.next);
  // With next at start + 1001 the cursor is start + 999, and only start + 1000 and start + 1001
  // are greater.
  auto two = ev.Since(all.next - 2);
  ASSERT_EQ(two.events.size(), 2u);
  EXPECT_EQ(ev.Since(all.next + 50).next, all.next + 50);  // a cursor ahead stays
}

TEST(Events, OnlyFrontDoorActionsKeepTheirAddress) {
  Events ev;
  auto a = ev.Emit(Ev("project_error", "https://x"));
  auto b = ev.Emit(Ev("frontdoor_action", "https://login"));
  EXPECT_EQ(a.url, "");
  EXPECT_EQ(b.url, "https://login");
  // Emit returns the event as stored, with its number, its time and the cleared url, so both print
  // alike.
  EXPECT_EQ(EventJSON(ev.Since(0).events[0]).dump(), EventJSON(a).dump());
}

TEST(Events, JSONAndReduction) {
  // Fixes only the time field; sequence numbers still start from the system clock.
  auto fixed = std::chrono::system_clock::time_point(std::chrono::seconds(1765800000));
  Events ev([&] { return fixed; });
  Event in = Ev("project_online", "", "app1", "online");
  in.address = "https://a";
  auto e = ev.Emit(in);
  auto j = EventJSON(e);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The JSON object keeps the order of insertion, so this pins the order of the keys as well as
  // which ones are left out when empty.
  EXPECT_EQ(keys, (std::vector<std::string>{"seq", "time", "type", "project", "state", "address"}));
  EXPECT_EQ(j["time"], "2025-12-15T12:00:00Z");
  auto r = EventJSON(Reduced(e));
  EXPECT_EQ(r.size(), 4u);
  EXPECT_EQ(r["state"], "online");
  EXPECT_FALSE(r.contains("project"));
}

TEST(Events, WaitWakesOnEmitAndEndsWithItsContext) {
  Events ev;
  int64_t cur = ev.Last();
  std::thread t([&] {
    // Gives the main thread time to start waiting. The test holds either way, since Wait checks
    // the last number before it sleeps.
    std::this_thread::sleep_for(50ms);
    ev.Emit(Ev("progress"));
  });
  ev.Wait(base::Context::Background(), cur);
  EXPECT_GT(ev.Last(), cur);
  t.join();

  auto deadline = base::Context::WithTimeout(base::Context::Background(), 100ms);
  auto before = std::chrono::steady_clock::now();
  // Nothing is emitted here, so only the end of the context can finish the wait. The 5 seconds
  // below leave room for a slow machine.
  ev.Wait(deadline.ctx, ev.Last());
  EXPECT_TRUE(deadline.ctx.Done());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);

  auto ended = base::Context::WithCancel(base::Context::Background());
  ended.cancel();
  ev.Wait(ended.ctx, ev.Last());  // returns at once, no deadlock
}

}  // namespace
}  // namespace qv::api

namespace qv::api {
namespace {

using EventRouteTest = testing::ServerTest;
using testing::MemExchange;

TEST_F(EventRouteTest, CursorsWaitsAndReach) {
  testing::GatedBackend b;
  b.reached = {"mine"};
  Events events;
  Config c = BaseConfig(&b);
  c.events = &events;
  StartWith(c);
  // A minus sign is not a digit, so negatives fail like letters do, and one bad value refuses the
  // request even when the other is good.
  for (const char* bad : {"since=-1", "since=abc", "wait=x", "since=1&wait=-2"}) {
    SCOPED_TRACE(bad);
    MemExchange w = Call("GET", std::string("/v1/events?") + bad, As(1000));
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.id(), "QV-MACHINE-003");
  }
  int64_t start = events.Last();
  Json none = Call("GET", "/v1/events?since=" + std::to_string(start), As(1000)).json();
  EXPECT_EQ(none, (Json{{"events", Json::array()}, {"next", start}}));

  events.Emit(Event{.type = "project_online", .project = "mine", .state = "online", .address = "a"});
  events.Emit(Event{.type = "project_online", .project = "theirs", .state = "online", .address = "b"});
  // Has no project, so it is never reduced, whoever asks.
  events.Emit(Event{.type = "progress", .step = "build"});
  // A wait for an event that is already there returns at once.
  Json got = Call("GET", "/v1/events?wait=3600&since=" + std::to_string(start), As(1000)).json();
  ASSERT_EQ(got["events"].size(), 3u);
  EXPECT_EQ(got["next"], start + 3);
  EXPECT_EQ(got["events"][0]["address"], "a");
  Json theirs = got["events"][1];
  // The four keys are seq, time, type and state. The event keeps its place in the list, but its
  // project and address are gone.
  EXPECT_EQ(theirs.size(), 4u) << theirs.dump();
  EXPECT_EQ(theirs["state"], "online");
  EXPECT_FALSE(theirs.contains("project"));
  EXPECT_EQ(got["events"][2]["step"], "build");
  // The admin sees everything whole.
  EXPECT_EQ(Call("GET", "/v1/events?since=" + std::to_string(start), As(0)).json()["events"][1]["address"], "b");

  // A waiting request ends with the next event.
  std::thread later([&events] { events.Emit(Event{.type = "progress"}); });
  // The cursor start + 3 is the last event already seen. Whether the thread emits before or during
  // the request, the reply holds just the fourth event.
  Json woke = Call("GET", "/v1/events?wait=30&since=" + std::to_string(start + 3), As(1000)).json();
  later.join();
  EXPECT_EQ(woke["next"], start + 4);
  EXPECT_EQ(woke["events"].size(), 1u);
}

}  // namespace
}  // namespace qv::api
