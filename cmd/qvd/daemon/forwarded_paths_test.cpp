// The owner's calls carried on to a paired machine, read at the other end:
// two paired daemons, then the paired machine's door leads to a listener
// that keeps each request line it is sent and answers every call. Whatever
// this machine lets through must be read there as the very path this
// machine judged, for every row a paired machine serves and every escape
// a caller can put in its path, from the socket and from the online
// dashboard.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/hex.h"
#include "cmd/qvd/daemon/api_server_part.h"
#include "cmd/qvd/daemon/online/online.h"
#include "cmd/qvd/daemon/online/ui_server.h"
#include "cmd/qvd/daemon/testing/paired_daemons_test.h"
#include "core/api/forward_cases_test.h"
#include "core/api/mem_exchange_test.h"
#include "core/api/online_rules.h"
#include "core/api/route_table.h"
#include "core/api/server.h"
#include "testing/loopback.h"

namespace qv::daemon {
namespace {

using api::testing::ForwardCase;
using api::testing::MachinesOwn;
using api::testing::MemExchange;
using api::testing::TargetOK;

// A plain listener on loopback standing for the paired machine behind its
// TLS door: it keeps the request line of each call and answers {}.
class LineKeeper {
 public:
  LineKeeper() {
    auto listening = qv::testing::ListenLoopback(&port_);
    EXPECT_TRUE(IsOk(listening));
    fd_ = listening ? listening->Release() : -1;
    loop_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        Answer(c);
        ::close(c);
      }
    });
  }
  ~LineKeeper() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    loop_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(lines_, {});
  }

 private:
  void Answer(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lk(mu_);
      lines_.push_back(head.substr(0, head.find("\r\n")));
    }
    (void)base::WriteAll(c, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                            "Connection: close\r\n\r\n{}");
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread loop_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class ForwardedPathsTest : public paired::PairedDaemons {};

TEST_F(ForwardedPathsTest, ThePairedMachineReadsThePathThisOneJudged) {
  ASSERT_EQ(Pair().status, 200);
  LineKeeper keeper;
  a.door = std::make_unique<paired::TLSDoor>(a.host, [&] { return keeper.port(); });

  auto* part = dynamic_cast<ApiServerPart*>(b.d->parts().api.get());
  ASSERT_TRUE(part && part->server());
  std::shared_ptr<OnlineServer> online = OnlineOf(*b.d)->Server();
  ASSERT_TRUE(online);
  const api::Cred owner{static_cast<int64_t>(u.uid()), static_cast<int64_t>(u.gid()), 1, 1};
  auto session = online->ui().AddSession(owner, "", std::chrono::system_clock::now() + std::chrono::hours(1));
  ASSERT_TRUE(IsOk(session));

  enum class Caller { kSocket, kOnline };
  auto call = [&](Caller who, const std::string& method, const std::string& raw) {
    http::Request r;
    r.method = method;
    r.target = r.path = raw;
    r.content_length = 0;
    r.ctx = base::Context::Background();
    MemExchange w;
    if (who == Caller::kSocket) {
      part->server()->ServeHTTP(r, api::WithPeer(r.ctx, owner, ""), w);
    } else {
      r.headers.Set("Host", b.host);
      r.headers.Set("Origin", "https://" + b.host);
      r.headers.Set("Authorization", "Bearer " + *session);
      r.peer.kind = http::Peer::Kind::kTcp;
      r.peer.address = "198.51.100.20:40000";
      online->Serve(r, w);
    }
    return w;
  };
  const auto no_body = [] { return std::optional<std::string>(""); };
  const std::string prefix = "/v1/machines/" + a.name;

  // One call as sent: what reached the paired machine must be the inner
  // path read here, and a route there that this caller may carry on. An
  // honest call of a row the caller may carry on must arrive as that row,
  // with its parameter.
  int sent = 0, refused = 0;
  auto check = [&](Caller who, const ForwardCase& k) {
    const api::RouteRow& row = *k.row;
    const std::string method(row.route.method);
    const std::string what = std::string(who == Caller::kSocket ? "socket " : "online ") + method + " " + k.inner;
    const bool carried = !MachinesOwn(row.route.path) &&
                         (who == Caller::kSocket ||
                          (api::OnlineAllows(row.rules, no_body) && !row.route.path.starts_with("/v1/machine")));
    MemExchange w = call(who, method, prefix + k.inner);
    std::vector<std::string> lines = keeper.Take();
    ASSERT_LE(lines.size(), 1u) << what;
    if (lines.empty()) {
      ++refused;
      EXPECT_GE(w.status(), 400) << what << ": " << w.body();
      EXPECT_FALSE(k.honest && carried) << what << " was not carried on: " << w.status() << " " << w.body();
      return;
    }
    ++sent;
    EXPECT_EQ(w.status(), 200) << what << ": " << w.body();
    const std::string& line = lines[0];
    const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    ASSERT_TRUE(sp1 != std::string::npos && sp2 > sp1) << what << ": " << line;
    EXPECT_EQ(line.substr(0, sp1), method) << what;
    EXPECT_EQ(line.substr(sp2), " HTTP/1.1") << what << ": " << line;
    const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    EXPECT_TRUE(TargetOK(target)) << what << " was sent as " << line;
    // The paired machine's router reads the request line's path.
    api::PathRead there = api::ReadPath(method, target.substr(0, target.find('?')));
    EXPECT_EQ(there.path, base::PercentUnescape(k.inner).value_or("(no path)")) << what << " arrived as " << target;
    EXPECT_NE(there.kind, api::PathRead::Kind::kBad) << what << " arrived as " << target;
    if (there.match) {
      const api::RouteRow& served = api::Table()[there.match->index];
      EXPECT_FALSE(MachinesOwn(served.route.path)) << what << " is served there as " << served.route.path;
      if (who == Caller::kOnline) {
        EXPECT_TRUE(api::OnlineAllows(served.rules, no_body) && !served.route.path.starts_with("/v1/machine"))
            << what << " is served there as " << served.route.path << ", which the online dashboard may not call";
      }
    }
    if (k.honest && carried) {
      ASSERT_TRUE(there.match && there.match->route == row.route) << what << " arrived as " << target;
      if (!k.param.empty()) {
        EXPECT_EQ(there.match->params[k.param], k.value) << what;
      }
    }
  };

  const std::vector<ForwardCase> cases = api::testing::ForwardCases();
  for (const ForwardCase& k : cases)
    for (Caller who : {Caller::kSocket, Caller::kOnline}) check(who, k);
  // Neither half is empty: the escapes were carried on and refused both.
  EXPECT_GT(sent, 1000);
  EXPECT_GT(refused, 100);
  std::cerr << cases.size() << " calls, each from both: " << sent << " carried on, " << refused << " refused here\n";
  // The door leads to the keeper no longer once it is gone.
  a.door.reset();
}

}  // namespace
}  // namespace qv::daemon
