// The check a new copy must pass before it is made live: any answer below
// 500 at / passes, redirects are followed and the last answer counts, and a
// copy that fails says why in the words the owner reads.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "base/http/server.h"
#include "cmd/qvd/daemon/run/app_start.h"
#include "testing/status.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;

// The server lives as long as this struct, so a test has to keep it for as long as it calls the
// address in base.
struct Served {
  std::unique_ptr<http::Server> srv;
  std::string base;
};

Served Serve(std::function<http::Response(const http::Request&)> h) {
  http::ServerOptions o;
  o.handler = std::move(h);
  auto s = http::Server::Start(std::move(o));
  EXPECT_TRUE(IsOk(s));
  // Port 0 lets the system pick a free port, so tests running side by side don't collide; the
  // address is built from the port that came back.
  auto port = (*s)->ListenTcp("127.0.0.1", 0);
  EXPECT_TRUE(IsOk(port));
  return Served{std::move(*s), "http://127.0.0.1:" + std::to_string(*port)};
}

http::Response Status(int code, std::string location = "") {
  http::Response r;
  r.status = code;
  if (!location.empty()) r.headers.Set("Location", std::move(location));
  return r;
}

// A loopback port that nothing listens on.
std::string ClosedBase() {
  // A server is started and closed again only to learn a port number that was free a moment ago.
  auto s = Serve([](const http::Request&) { return Status(200); });
  std::string base = s.base;
  (void)s.srv->Close(base::Context::Background());
  return base;
}

TEST(CheckHTTP, WhichAnswersPassAndWhatAFailureSays) {
  struct Case {
    const char* name;
    std::function<http::Response(const http::Request&)> handler;  // none: nothing listens
    bool pass;
    int status;        // of a failure
    const char* what;  // of a failure
  };
  const Case cases[] = {
      {"a page that is not there still answers", [](const http::Request&) { return Status(404); }, true, 0, ""},
      {"a redirect to a page that answers",
       [](const http::Request& r) { return r.target == "/" ? Status(302, "/home") : Status(200); }, true, 0, ""},
      // Without following, the 302 itself would pass.
      {"a redirect to a server error",
       [](const http::Request& r) { return r.target == "/" ? Status(302, "/broken") : Status(503); }, false, 503,
       "it answered with a server error, 503"},
      {"a server error for the whole time limit", [](const http::Request&) { return Status(503); }, false, 503,
       "it answered with a server error, 503"},
      {"no connection at all", nullptr, false, 0, "it gave no answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served s;
    // Assigning to s keeps the server alive through the check. A case without a handler gets an
    // address where nothing listens.
    std::string base = c.handler ? (s = Serve(c.handler)).base : ClosedBase();
    // The address to ask is base; 8080 is only the port named in the error. A case that never
    // passes uses up the 1200 ms.
    base::Status st = CheckHTTP(base::Context::Background(), base, 8080, 1200ms);
    if (c.pass) {
      EXPECT_TRUE(IsOk(st));
      continue;
    }
    ASSERT_FALSE(st);
    const auto* na = base::As<NotAnswering>(st.error());
    ASSERT_NE(na, nullptr) << st.error().Message();
    EXPECT_EQ(na->Port, 8080);
    EXPECT_EQ(na->Status, c.status);
    EXPECT_EQ(na->What(), c.what);
    EXPECT_TRUE(st.error().Message().starts_with("app listening on 8080 didn't answer GET /: GET " + base + "/: "))
        << st.error().Message();
    if (c.status > 0) {
      // The text can be fixed, as both failing cases with a status end in 503.
      EXPECT_EQ(st.error().Message(), "app listening on 8080 didn't answer GET /: GET " + base + "/: status 503");
    }
  }
}

TEST(CheckHTTP, ACopyThatStartsAnsweringLatePasses) {
  auto since = std::chrono::steady_clock::now();
  Served s = Serve([since](const http::Request&) {
    // Answers 502 for the first 700 ms and 200 after that. With a limit of 5 s the check passes
    // only if it asks again after a server error.
    return Status(std::chrono::steady_clock::now() - since < 700ms ? 502 : 200);
  });
  base::Status st = CheckHTTP(base::Context::Background(), s.base, 8080, 5s);
  EXPECT_TRUE(IsOk(st));
}

TEST(CheckHTTP, ACancelledCallerGetsItsOwnError) {
  const std::string base = ClosedBase();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The cancel comes from another thread after 300 ms, while the check is still waiting on a port
  // that doesn't answer.
  std::thread later([&cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  auto began = std::chrono::steady_clock::now();
  base::Status st = CheckHTTP(ctx, base, 8080, 20s);
  // Joined before the first ASSERT, which would leave the function; destroying a thread that is
  // still joinable ends the program.
  later.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled)) << st.error().Message();
  // A cancel says nothing about the app, so it must not be reported as an app that doesn't answer.
  EXPECT_EQ(base::As<NotAnswering>(st.error()), nullptr);
  // Ending well under the 20 s limit shows that the cancel cut the wait short.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

}  // namespace
}  // namespace qv::daemon
