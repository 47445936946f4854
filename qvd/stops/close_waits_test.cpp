// Each kind of background work the daemon's parts start, started and then
// closed at once. When the close returns, the work is over, or it ignored
// its context and the close named it and let it go.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "base/context.h"
#include "base/done.h"
#include "qvd/frontdoor/tailscale/tailscaled.h"
#include "qvd/jobs/jobs.h"
#include "qvd/runtime/apps.h"
#include "qvd/frontdoor/relay/tunnel/quic.h"
#include "testing/cert.h"
#include "testing/temp_dir.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using base::Context;

// The threads of this process, but for the one that ends deadlines, which
// the first deadline starts for good.
int Threads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != base::kDeadlineThreadName) ++n;
  }
  return n;
}

// Work that takes a moment to wind down: marks itself over only after a
// pause, as it goes. Held by a job's work, or by the thread of a drain hook
// (thread-local, so it goes when the thread itself ends).
struct Lingering {
  Lingering() = default;
  Lingering(const Lingering&) = delete;
  Lingering& operator=(const Lingering&) = delete;
  std::shared_ptr<std::atomic<bool>> over;
  ~Lingering() {
    if (!over) return;
    std::this_thread::sleep_for(150ms);
    *over = true;
  }
};

// What one kind of work left when its close returned.
struct Outcome {
  bool over = false;
  std::vector<std::string> named;  // what the close said it let go
};

// An engine whose copies start at once and stop when told.
class QuietEngine : public runtime::Engine {
 public:
  runtime::ExitResult Run(const Context&, runtime::Spec, const runtime::Writer&) override {
    return {-1, base::New("test: no runs")};
  }
  base::Result<runtime::Instance> Start(const Context&, runtime::Spec spec) override {
    runtime::Instance i;
    i.ID = spec.ID;
    i.IP = "10.92.3.7";
    return i;
  }
  base::Result<runtime::State> Status(const Context&, const std::string&) override { return runtime::State::kRunning; }
  base::Status Stop(const Context&, const std::string& id) override {
    std::lock_guard l(mu);
    stopped.push_back(id);
    return base::Ok();
  }
  std::mutex mu;
  std::vector<std::string> stopped;
};

// A project with one live copy that a second replaces; the drain of the
// first runs hook. Once it runs, closes the drains within limit.
Outcome Replace(std::function<void(const Context&)> hook, std::chrono::milliseconds limit) {
  testing::TempDir t{"qv-stops"};
  t.Write("rel/12-3f9a0c1d2e4b/output/server.js", "//");
  QuietEngine engine;
  Outcome out;
  {
    runtime::Apps apps;
    apps.Engine = &engine;
    apps.Root = t / "projects";
    apps.Image = "registry.test/library/node@sha256:" + std::string(64, 'a');
    apps.Dial = [](const Context&, const std::string&) { return base::Ok(); };
    base::Done began;
    apps.Drain = [hook, began](const Context& ctx, const std::string&, const runtime::Instance&) {
      began.Close();
      hook(ctx);
    };
    runtime::App a;
    a.Project = "abcdefgh2345";
    a.NetIndex = 3;
    a.Release = t / "rel/12-3f9a0c1d2e4b";
    a.Start = {"node", "server.js"};
    a.Copy = 1;
    auto first = apps.StartStaged(Context::Background(), a);
    EXPECT_TRUE(first);
    if (!first) return out;
    (void)apps.Promote(Context::Background(), a.Project, {*first});
    a.Copy = 2;
    auto second = apps.StartStaged(Context::Background(), a);
    EXPECT_TRUE(second);
    if (!second) return out;
    (void)apps.Promote(Context::Background(), a.Project, {*second});
    EXPECT_TRUE(began.WaitFor(5s));
    out.named = apps.CloseDrains(limit);
    // Drained or not, the replaced copy has stopped by now.
    std::lock_guard l(engine.mu);
    out.over = std::count(engine.stopped.begin(), engine.stopped.end(), first->ID) > 0;
  }
  return out;
}

// A tailscaled stand-in: answers the calls a start makes and holds the
// bus open, silent, until its client goes. One connection at a time, on
// one thread.
class StandIn {
 public:
  explicit StandIn(const std::string& path) {
    lfd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(lfd_, 8), 0);
    EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~StandIn() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(lfd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

 private:
  // Waits for fd or the stop; false on the stop.
  bool Await(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    return ::poll(p, 2, -1) > 0 && !(p[1].revents & POLLIN);
  }
  void Serve() {
    while (Await(lfd_)) {
      int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos && Await(c)) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, size_t(n));
      }
      std::string head = req.substr(0, req.find("\r\n"));
      std::string answer;
      if (head.find("watch-ipn-bus") != std::string::npos) {
        answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
      } else if (head.rfind("POST", 0) == 0) {
        answer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
      } else {
        std::string body = head.find("status") != std::string::npos ? R"({"BackendState":"Running"})" : "{}";
        answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body;
      }
      (void)!::write(c, answer.data(), answer.size());
      // The bus stays open until the client hangs up; the rest end here.
      if (head.find("watch-ipn-bus") != std::string::npos) {
        while (Await(c) && ::read(c, buf, sizeof buf) > 0) {
        }
      }
      ::close(c);
    }
  }
  int lfd_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

class NoProcess final : public tailscale::NodeProcess {
 public:
  base::Result<int> Listen(const Context&) override { return base::New("test: no listening here"); }
  void Stop() override {}
};

struct Kind {
  const char* name;
  std::function<Outcome()> run;
  std::vector<std::string> named;  // what the close must name
};

TEST(CloseWaits, EveryKindOfBackgroundWorkIsOverWhenItsCloseReturns) {
  base::Done never;  // for the hook that ignores its context
  const std::vector<Kind> kinds = {
      {"a job's work",
       [] {
         auto over = std::make_shared<std::atomic<bool>>(false);
         jobs::Registry reg;
         auto held = std::make_shared<Lingering>();
         held->over = over;
         reg.Start("app", false, [held](const Context& ctx, jobs::Run&) -> base::Status {
           ctx.Wait();
           return base::Ok();
         });
         held.reset();
         Outcome out;
         out.named = reg.Close(5000ms);
         out.over = *over;
         return out;
       },
       {}},
      {"a drain hook that ends with its context",
       [] {
         auto over = std::make_shared<std::atomic<bool>>(false);
         Outcome out = Replace(
             [over](const Context& ctx) {
               thread_local Lingering held;
               held.over = over;
               ctx.Wait();
             },
             5000ms);
         out.over = out.over && *over;
         return out;
       },
       {}},
      {"a drain hook that ignores its context",
       [never] { return Replace([never](const Context&) { never.Wait(); }, 200ms); },
       {runtime::AppCopyID("abcdefgh2345", "12-3f9a0c1d2e4b", "", 1)}},
      {"a Tailscale node's bus watch",
       [] {
         testing::TempDir t{"qv-stops"};
         StandIn standin(t / "tailscaled.sock");
         tailscale::TailscaledOptions o;
         o.launch = [](const Context&, const tailscale::NodeConfig&)
             -> base::Result<std::unique_ptr<tailscale::NodeProcess>> { return std::make_unique<NoProcess>(); };
         Outcome out;
         auto node = tailscale::TailscaledFactory(o)->Make({.hostname = "stops", .dir = t.path()});
         EXPECT_TRUE(node);
         if (!node) return out;
         EXPECT_TRUE((*node)->Start(Context::Background()));
         const int before = Threads();
         auto events = (*node)->Watch(Context::Background());
         EXPECT_TRUE(events);
         (void)(*node)->Close();
         out.over = Threads() == before;
         return out;
       },
       {}},
      {"a QUIC endpoint's thread, both ends",
       [] {
         Outcome out;
         const int before = Threads();
         auto cert = testing::MakeSelfSigned("stops");
         tunnel::quic::Settings s;
         s.alpn = "qv-stops";
         s.identity = {cert.cert_pem, cert.key_pem};
         auto l = tunnel::quic::Listen(0, s);
         EXPECT_TRUE(l);
         if (!l) return out;
         auto c = tunnel::quic::Dial(Context::Background(), "127.0.0.1:" + std::to_string((*l)->Port()), "stops", s,
                                     5000ms);
         EXPECT_TRUE(c);
         if (!c) return out;
         auto cs = (*c)->Open();
         EXPECT_TRUE(cs);
         if (!cs) return out;
         char x = 'x';
         (*cs)->AsyncWrite(&x, 1, [](std::error_code, size_t) {});
         auto [actx, cancel] = Context::WithTimeout(Context::Background(), 5s);
         auto peer = (*l)->Accept(actx);
         EXPECT_TRUE(peer);
         if (!peer) return out;
         auto ss = (*peer)->Accept(actx);
         EXPECT_TRUE(ss);
         if (!ss) return out;
         // A read that waits on the server's stream: the listener's close
         // fails it on the endpoint's thread, whose end it then slows.
         auto over = std::make_shared<std::atomic<bool>>(false);
         base::Done read, failed;
         char got[2];
         (*ss)->AsyncRead(got, 1, [&, over, me = std::this_thread::get_id()](std::error_code, size_t) {
           read.Close();
           (*ss)->AsyncRead(got + 1, 1, [over, me, failed](std::error_code ec, size_t) {
             if (ec && std::this_thread::get_id() != me) {
               thread_local Lingering held;
               held.over = over;
             }
             failed.Close();
           });
         });
         EXPECT_TRUE(read.WaitFor(5s));
         (*l)->Close();
         EXPECT_TRUE(failed.IsClosed());
         (*c)->Close(0);
         out.over = *over && Threads() == before;
         return out;
       },
       {}},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    Outcome out = k.run();
    EXPECT_TRUE(out.over);
    EXPECT_EQ(out.named, k.named);
  }
  never.Close();
}

}  // namespace
}  // namespace qv
