// Both sides of the link in one process: the daemon's Core on the real
// front socket and the front's own session dialled into it, as the front
// program runs it. What a link that lives for days, with many apps, costs.
#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/unix_socket.h"
#include "qvd/frontlink/core.h"
#include "qvd/frontlink/runfront.h"
#include "qvd/frontlink/testkit.h"
#include "testing/temp_dir.h"

namespace qv::frontlink {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Threads this process holds: those that run and those that ended but
// were never joined (each still holds its stack, which is a mapping).
struct Held {
  size_t threads = 0, mappings = 0;
  static Held Now() {
    Held h;
    if (DIR* d = ::opendir("/proc/self/task")) {
      while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') h.threads++;
      ::closedir(d);
    }
    std::ifstream maps("/proc/self/maps");
    for (std::string l; std::getline(maps, l);) h.mappings++;
    return h;
  }
};

struct Pair {
  testing::TempDir dir{"qv-link"};
  std::mutex mu;
  std::string log;
  std::unique_ptr<Core> core;
  FrontConfig front;
  base::CancelFunc stop;
  std::future<base::Err> ended;

  Pair() {
    base::SetLogSink([this](std::string_view l) {
      std::lock_guard lk(mu);
      log += l;
    });
    CoreConfig c;
    c.sock = dir / "run/front/front.sock";
    c.peer_uid = int(::geteuid());
    c.host_id = "host";
    c.gate_key = std::vector<uint8_t>(32, 1);
    c.log = base::Logger("qvd: ");
    core = std::move(*Core::New(std::move(c)));
    front.sock = dir / "run/front/front.sock";
    front.state_dir = dir.path();
    front.log = base::Logger("");
  }
  // The front's session on a connection of its own; the daemon's side
  // sets it up.
  void Dial() {
    auto c = base::Context::WithCancel(base::Context::Background());
    stop = c.cancel;
    ended = std::async(std::launch::async, [this, ctx = c.ctx] {
      auto fd = base::ConnectUnix(front.sock);
      if (!fd) return fd.error();
      return ServeCore(ctx, std::move(*fd), front);
    });
  }
  bool Connected(std::chrono::milliseconds within = std::chrono::seconds(10)) {
    for (auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;) {
      if (core->Connected()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return core->Connected();
  }
  std::string Log() {
    std::lock_guard lk(mu);
    return log;
  }
  ~Pair() {
    if (stop) stop();
    if (ended.valid()) ended.wait();
    core.reset();
    base::SetLogSink(nullptr);
  }
};

// Every call from the daemon runs on a task of the front's own; the
// dashboard polls for days. Calls that ended leave no thread behind on
// either side.
TEST(FrontLink, TenThousandCallsOnOneLinkLeaveNoThreads) {
  Pair p;
  p.core->SetUpstreams("app", {"http://10.92.0.2:3000"});
  p.Dial();
  ASSERT_TRUE(p.Connected()) << p.Log();
  for (int i = 0; i < 50; i++) ASSERT_EQ(p.core->RequestsHour("app"), 0);
  const Held before = Held::Now();
  for (int i = 0; i < 10000; i++) ASSERT_EQ(p.core->RequestsHour("app"), 0) << "call " << i << "\n" << p.Log();
  const Held after = Held::Now();
  EXPECT_LE(after.threads, before.threads + 8) << before.threads << " threads before";
  EXPECT_LE(after.mappings, before.mappings + 200) << before.mappings << " mappings before";
  EXPECT_TRUE(p.core->Connected());
}

// Fronts that connect and go, again and again: each connection's task on
// the daemon's side is joined once it ends.
TEST(FrontLink, FrontsThatComeAndGoLeaveNoThreadsInTheDaemon) {
  Pair p;
  auto once = [&] {
    auto fd = base::ConnectUnix(p.front.sock);
    ASSERT_TRUE(fd.has_value());
  };
  for (int i = 0; i < 50; i++) once();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const Held before = Held::Now();
  for (int i = 0; i < 10000; i++) once();
  // The last connections' tasks may still be ending.
  Held after;
  for (int i = 0; i < 100; i++) {
    after = Held::Now();
    if (after.threads <= before.threads + 8 && after.mappings <= before.mappings + 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LE(after.threads, before.threads + 8) << before.threads << " threads before";
  EXPECT_LE(after.mappings, before.mappings + 200) << before.mappings << " mappings before";
}

// Three hundred apps, each with header rules, by app id and by host name:
// the setup and a later route push are well over 64 KiB, and the link
// holds through both.
TEST(FrontLink, ALinkWithThreeHundredAppsWithHeaderRulesHolds) {
  Pair p;
  std::map<std::string, proxy::Route> projects, routes;
  for (int i = 0; i < 300; i++) {
    const std::string app = "app-" + std::to_string(i);
    proxy::Route r{app};
    for (const char* path : {"/*", "/assets/*", "/api/*"})
      r.headers.push_back({path,
                           {{"Cache-Control", "public, max-age=31536000, immutable"},
                            {"Content-Security-Policy", "default-src 'self'; img-src 'self' data:"}}});
    projects[app] = r;
    routes[app + ".example.test"] = r;
    p.core->SetUpstreams(app, {"http://10.92." + std::to_string(i % 250) + ".2:3000"});
  }
  p.core->SetProjects(projects);
  p.core->SetRoutes(routes);
  p.Dial();
  ASSERT_TRUE(p.Connected()) << p.Log();
  EXPECT_EQ(p.core->RequestsHour("app-299"), 0);
  // A push of every route again, one rule more each.
  for (auto& [k, r] : projects) r.headers.push_back({"/extra/*", {{"X-Frame-Options", "DENY"}}});
  p.core->SetProjects(projects);
  EXPECT_EQ(p.core->RequestsHour("app-0"), 0);
  EXPECT_TRUE(p.core->Connected());
  // One session the whole time: nothing was dropped and dialled again.
  EXPECT_EQ(p.ended.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_THAT(p.Log(), Not(HasSubstr("front: ")));
}

}  // namespace
}  // namespace qv::frontlink
