// The owner's calls carried on to a paired machine, read at the other end:
// two paired daemons, then the paired machine's door leads to a listener
// that keeps each request line it is sent and answers every call. Whatever
// this machine lets through must be read there as the very path this
// machine judged, for every row a paired machine serves and every escape
// a caller can put in its path, from the socket and from the online
// dashboard.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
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
#include "core/api/mem_exchange_test.h"
#include "core/api/online_rules.h"
#include "core/api/route_table.h"
#include "core/api/server.h"

namespace qv::daemon {
namespace {

using api::testing::MemExchange;

// A plain listener on loopback standing for the paired machine behind its
// TLS door: it keeps the request line of each call and answers {}.
class LineKeeper {
 public:
  LineKeeper() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 16);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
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

// The calls that paired computers make of each other, which the owner may
// never carry on.
bool MachinesOwn(std::string_view path) {
  return path == "/v1/machine" || path.starts_with("/v1/machine/") || path.starts_with("/v1/machine-backups") ||
         path == "/v1/pair" || path.starts_with("/v1/pair/");
}

// Whether a request target holds only what one may hold: no space, no
// "#", every "%" an escape.
bool TargetOK(std::string_view t) {
  for (size_t i = 0; i < t.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(t[i]);
    if (c == '%') {
      if (i + 2 >= t.size() || base::HexDigit(t[i + 1]) < 0 || base::HexDigit(t[i + 2]) < 0) return false;
      i += 2;
    } else if (!std::isalnum(c) && std::string_view("-._~!$&'()*+,;=:@/?").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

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
  // honest call (a parameter as the client escapes it) of a row the caller
  // may carry on must arrive as that row with that parameter.
  struct Want {
    const api::RouteRow* row = nullptr;
    std::string param, value;  // the parameter varied, decoded
  };
  int sent = 0, refused = 0;
  auto check = [&](Caller who, const api::RouteRow& row, const std::string& raw, const Want& honest) {
    const std::string method(row.route.method);
    const std::string what = std::string(who == Caller::kSocket ? "socket " : "online ") + method + " " + raw;
    MemExchange w = call(who, method, prefix + raw);
    std::vector<std::string> lines = keeper.Take();
    ASSERT_LE(lines.size(), 1u) << what;
    if (lines.empty()) {
      ++refused;
      EXPECT_GE(w.status(), 400) << what << ": " << w.body();
      EXPECT_TRUE(honest.row == nullptr) << what << " was not carried on: " << w.status() << " " << w.body();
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
    EXPECT_EQ(there.path, base::PercentUnescape(raw).value_or("(no path)")) << what << " arrived as " << target;
    EXPECT_NE(there.kind, api::PathRead::Kind::kBad) << what << " arrived as " << target;
    if (there.match) {
      const api::RouteRow& served = api::Table()[there.match->index];
      EXPECT_FALSE(MachinesOwn(served.route.path)) << what << " is served there as " << served.route.path;
      if (who == Caller::kOnline) {
        EXPECT_TRUE(api::OnlineAllows(served.rules, no_body) && !served.route.path.starts_with("/v1/machine"))
            << what << " is served there as " << served.route.path << ", which the online dashboard may not call";
      }
    }
    if (honest.row != nullptr) {
      ASSERT_TRUE(there.match && there.match->route == honest.row->route) << what << " arrived as " << target;
      if (!honest.param.empty()) EXPECT_EQ(there.match->params[honest.param], honest.value) << what;
    }
  };

  const std::vector<std::string> word_forms = {"%3F", "%23", "%252F", "%20", "%25", "%"};
  const std::vector<std::string> param_forms = {"%3F", "%23", "%252F", "%20", "%25"};
  int rows = 0;
  for (const api::RouteRow& row : api::Table()) {
    if (row.rules.machine == api::MachineUse::kNo) continue;
    ++rows;
    // The pattern's segments; parameters filled with p1.
    std::vector<std::string> segs;
    std::string_view pattern = row.route.path;
    for (size_t i = 1; i <= pattern.size();) {
      size_t j = std::min(pattern.find('/', i), pattern.size());
      segs.emplace_back(pattern.substr(i, j - i));
      i = j + 1;
    }
    auto path = [&](size_t at, const std::string& seg) {
      std::string out;
      for (size_t k = 0; k < segs.size(); ++k) {
        out += '/';
        out += k == at ? seg : segs[k].starts_with('{') ? std::string("p1") : segs[k];
      }
      return out;
    };
    for (Caller who : {Caller::kSocket, Caller::kOnline}) {
      const bool carried = !MachinesOwn(row.route.path) &&
                           (who == Caller::kSocket ||
                            (api::OnlineAllows(row.rules, no_body) && !row.route.path.starts_with("/v1/machine")));
      check(who, row, path(segs.size(), ""), carried ? Want{&row} : Want{});
      for (size_t k = 0; k < segs.size(); ++k) {
        const std::string& seg = segs[k];
        if (seg.starts_with('{')) {
          std::string name = seg.substr(1, seg.find_first_of(".}") - 1);
          for (const std::string& f : param_forms) {
            const std::string value = "p" + f + "1";
            check(who, row, path(k, value), carried ? Want{&row, name, *base::PercentUnescape(value)} : Want{});
          }
          continue;
        }
        // Each letter of a fixed word escaped as an escape, and each form
        // at the word's end.
        for (size_t c = 0; c < seg.size(); ++c) {
          if (!std::isalpha(static_cast<unsigned char>(seg[c]))) continue;
          char hex[8];
          std::snprintf(hex, sizeof hex, "%%25%02X", static_cast<unsigned char>(seg[c]));
          check(who, row, path(k, seg.substr(0, c) + hex + seg.substr(c + 1)), {});
        }
        for (const std::string& f : word_forms) check(who, row, path(k, seg + f), {});
      }
    }
  }
  EXPECT_GT(rows, 30);
  // Neither half is empty: the escapes were carried on and refused both.
  EXPECT_GT(sent, 1000);
  EXPECT_GT(refused, 100);
  std::cerr << rows << " rows: " << sent << " calls carried on, " << refused << " refused here\n";
  // The door leads to the keeper no longer once it is gone.
  a.door.reset();
}

}  // namespace
}  // namespace qv::daemon
