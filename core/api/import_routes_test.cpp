// The Backend import routes: their checks, the import run on a task of the
// server's own beyond its request, and the status each app keeps.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/api/server_fixture_test.h"

namespace qv::api {
namespace {

using namespace std::chrono_literals;

// An import backend whose runs wait until the test lets them end, each
// with the outcome the test set.
class ImportsBackend : public testing::FakeBackend, public ImportBackend {
 public:
  // "gone" makes the status route fail its project lookup, so it answers 404 without consulting
  // the import table.
  R<Project> GetProject(const Ctx&, const std::string& id) override {
    if (id == "gone") return ErrNotFound;
    return Project{.id = id};
  }
  // Logs the JSON that the route built, which shows the fields it passed on. "busy" fails after
  // the logging and before there is a Run, the case of a start that is refused at once.
  R<Run> StartImport(const std::string& id, const Json& in) override {
    calls.push_back("StartImport " + id + " " + base::json::Marshal(in));
    if (id == "busy") return base::Err::Make<errors::Error>(*errors::New("QV-DATABASE-028"));
    return Run([this](const Ctx& ctx) -> R<Json> {
      // Wakes the wait below when the context ends. Taking mu first keeps the notification from
      // falling between the wait's check of ctx.Done() and its sleep, where it would be lost.
      // Because woken is declared before lk, mu is already released when woken is destroyed.
      auto woken = ctx.OnDone([this] {
        std::lock_guard lk(mu);
        cv.notify_all();
      });
      std::unique_lock lk(mu);
      started = true;
      deadline = ctx.Deadline();
      // WaitStarted sleeps on the same condition variable as the run itself, hence notify_all and
      // a separate predicate for each waiter.
      cv.notify_all();
      cv.wait(lk, [&] { return release || ctx.Done(); });
      ended_by_ctx = ctx.Done();
      // An ended context wins over a released outcome, so a run stopped by the server reports the
      // context's error.
      if (ctx.Done()) return ctx.Error();
      return outcome;
    });
  }
  void WaitStarted() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return started; });
  }
  // Sets outcome and release under one lock, so a woken run sees both. release stays true
  // afterwards: a later run would end at once unless the test resets it.
  void Release(R<Json> r) {
    std::lock_guard lk(mu);
    outcome = std::move(r);
    release = true;
    cv.notify_all();
  }

  // Guards the fields below, which the run's task and the test's thread share.
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, release = false, ended_by_ctx = false;
  std::optional<base::Clock::time_point> deadline;
  R<Json> outcome = Json::object();
};

using ImportRoutesTest = testing::ServerTest;

TEST_F(ImportRoutesTest, ChecksFirstThenRunsBeyondTheRequestAndKeepsTheOutcome) {
  ImportsBackend b;
  StartWith(BaseConfig(&b));
  // The "extra" field must not reach the backend: the "busy" row expects only database_url and
  // service_key in the logged call.
  const std::string url = R"({"database_url":"postgresql://u:p@h/db","service_key":"k","extra":1})";
  const testing::RouteCase cases[] = {
      {"blank address", "POST", "/v1/projects/p1/backend/import", As(1000), R"({"database_url":"   "})", 400,
       "QV-MACHINE-003", ""},
      {"no body", "POST", "/v1/projects/p1/backend/import", As(1000), "", 400, "QV-MACHINE-003", ""},
      {"a paired machine", "POST", "/v1/projects/p1/backend/import", As(0, "machine:box"), url, 403, "QV-MACHINE-003",
       ""},
      {"its status for a paired machine", "GET", "/v1/projects/p1/backend/import", As(0, "machine:box"), "", 403,
       "QV-MACHINE-003", ""},
      {"an unknown app", "GET", "/v1/projects/gone/backend/import", As(1000), "", 404, "QV-MACHINE-003", ""},
      {"refused at once", "POST", "/v1/projects/busy/backend/import", As(1000), url, 422, "QV-DATABASE-028",
       R"(StartImport busy {"database_url":"postgresql://u:p@h/db","service_key":"k"})"},
  };
  CheckRoutes(b.calls, cases);
  EXPECT_EQ(Call("GET", "/v1/projects/p1/backend/import", As(1000)).json(), Json({{"state", "none"}}));
  EXPECT_EQ(Call("GET", "/v1/projects/busy/backend/import", As(1000)).json(), Json({{"state", "none"}}))
      << "a refused start records nothing";

  // The request's own context ends at once, as a client that hangs up
  // after the answer: the import goes on.
  auto [req_ctx, hang_up] = base::Context::WithCancel(As(1000));
  testing::MemExchange w = Call("POST", "/v1/projects/p1/backend/import", req_ctx, url);
  EXPECT_EQ(w.status(), 202) << w.body();
  EXPECT_EQ(w.json(), Json({{"state", "running"}}));
  hang_up();
  // The 202 can arrive before the task has begun, so wait for the run before reading the deadline
  // it records.
  b.WaitStarted();
  ASSERT_TRUE(b.deadline.has_value()) << "at most an hour";
  // The hour counts from the start of the run, so slightly less than 1h is left by now. The two
  // bounds accept anything above 59 minutes and up to 1h.
  EXPECT_LE(*b.deadline - base::Clock::now(), 1h);
  EXPECT_GT(*b.deadline - base::Clock::now(), 59min);
  EXPECT_EQ(Call("GET", "/v1/projects/p1/backend/import", As(1000)).json()["state"], "running");
  b.Release(Json{{"users", 2}});
  Json status = Json::object();
  // The task stores the outcome some time after Release returns, so the status is polled, with at
  // most 200 sleeps of 10 ms, about 2 seconds.
  for (int i = 0; i < 200 && status.value("state", "") != "done"; i++) {
    std::this_thread::sleep_for(10ms);
    status = Call("GET", "/v1/projects/p1/backend/import", As(1000)).json();
  }
  EXPECT_EQ(status, Json({{"state", "done"}, {"result", {{"users", 2}}}}));
  EXPECT_FALSE(b.ended_by_ctx);
  // Nothing of the request's body is in the audit log.
  for (const Json& l : AuditLines()) EXPECT_EQ(base::json::Marshal(l).find("u:p@h"), std::string::npos);
}

TEST_F(ImportRoutesTest, FailuresAreKeptCataloguedAndTheServersStopEndsARun) {
  ImportsBackend b;
  StartWith(BaseConfig(&b));
  const std::string url = R"({"database_url":"postgresql://u:p@h/db"})";
  // Starts one import, ends it with the given outcome and returns the status that was kept. The
  // flags are cleared first; otherwise WaitStarted would return on the previous run's flag and the
  // new run could end with the previous outcome. The loop treats a status without a state as
  // "running", so the empty object it begins with doesn't end it.
  auto run_to_end = [&](R<Json> outcome) {
    {
      std::lock_guard lk(b.mu);
      b.started = b.release = false;
    }
    EXPECT_EQ(Call("POST", "/v1/projects/p1/backend/import", As(1000), url).status(), 202);
    b.WaitStarted();
    b.Release(std::move(outcome));
    Json status = Json::object();
    for (int i = 0; i < 200 && status.value("state", "running") == "running"; i++) {
      std::this_thread::sleep_for(10ms);
      status = Call("GET", "/v1/projects/p1/backend/import", As(1000)).json();
    }
    return status;
  };
  // The catalogued error is found through its "load" wrapping, so the status keeps its own id.
  Json failed = run_to_end(base::Wrap(base::Err::Make<errors::Error>(*errors::New("QV-DATABASE-030")), "load"));
  EXPECT_EQ(failed["state"], "failed");
  EXPECT_EQ(failed["error"]["id"], "QV-DATABASE-030");
  // An error outside the catalogue is kept as the general QV-MACHINE-004, and its text goes to the
  // log.
  Json odd = run_to_end(base::New("disk on fire"));
  EXPECT_EQ(odd["state"], "failed");
  EXPECT_EQ(odd["error"]["id"], "QV-MACHINE-004");
  EXPECT_TRUE(logs.Has("api: an import: disk on fire"));

  // One more that never ends by itself: the server's stop ends it and
  // waits for it.
  {
    std::lock_guard lk(b.mu);
    b.started = b.release = false;
  }
  EXPECT_EQ(Call("POST", "/v1/projects/p1/backend/import", As(1000), url).status(), 202);
  // Makes sure that Close meets a run in progress, not one still to begin.
  b.WaitStarted();
  ASSERT_TRUE(IsOk(server->Close()));
  // Read without mu, which relies on Close having waited for the run's task to end.
  EXPECT_TRUE(b.ended_by_ctx);
}

}  // namespace
}  // namespace qv::api
