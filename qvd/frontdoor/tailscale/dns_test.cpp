// The probe's own DNS client against DNS servers on loopback that answer
// as the test says: over UDP, over TCP after a cut-short answer, no such
// name, a failing server, one that cannot be reached and one that never
// answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qvd/frontdoor/tailscale/probe.h"

namespace qv::tailscale {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const base::Context bg = base::Context::Background();
constexpr char kName[] = "box.tail0test.ts.net";

// What the server sends back for one question.
struct Reply {
  int rcode = 0;
  std::vector<std::string> ips{};  // of the asked type; others are left out
  bool truncated = false;
  bool silent = false;
};

// One DNS server on a loopback port, UDP and TCP on the same number.
class DNSServer {
 public:
  // answer(qtype, over_tcp)
  explicit DNSServer(std::function<Reply(int, bool)> answer) : answer_(std::move(answer)) {
    for (int tries = 0; tries < 20 && tcp_ < 0; tries++) {
      if (udp_ >= 0) ::close(udp_);
      udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (::bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
      ::getsockname(udp_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
      int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(t, 8) == 0) {
        tcp_ = t;
      } else {
        ::close(t);
      }
    }
    EXPECT_GE(tcp_, 0) << "no loopback port free for UDP and TCP at once";
    t_ = std::thread([this] { Serve(); });
  }
  ~DNSServer() {
    stop_ = true;
    t_.join();
    ::close(udp_);
    if (tcp_ >= 0) ::close(tcp_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::atomic<int> udp_asked{0}, tcp_asked{0};

 private:
  static uint16_t U16(const std::string& m, size_t at) { return uint16_t(uint8_t(m[at]) << 8 | uint8_t(m[at + 1])); }

  // The answer message to query q, or empty to stay silent.
  std::string Answer(const std::string& q, bool tcp) {
    size_t at = 12;
    while (at < q.size() && q[at] != 0) at += 1 + uint8_t(q[at]);
    const size_t qend = at + 5;
    if (qend > q.size()) return "";
    const int type = U16(q, at + 1);
    Reply r = answer_(type, tcp);
    if (r.silent) return "";
    std::string m;
    auto u16 = [&](int v) {
      m.push_back(char(v >> 8));
      m.push_back(char(v & 0xff));
    };
    u16(U16(q, 0));
    u16(0x8180 | (r.truncated ? 0x0200 : 0) | r.rcode);
    u16(1);
    // A name with addresses is an alias first, as names behind a content
    // network usually are: the client must step over compressed names.
    u16(int(r.ips.size()) + (r.ips.empty() ? 0 : 1));
    u16(0);
    u16(0);
    m += q.substr(12, qend - 12);
    if (!r.ips.empty()) {
      u16(0xc00c);
      u16(5);
      u16(1);
      u16(0);
      u16(60);
      u16(2);
      u16(0xc00c);
    }
    for (const std::string& ip : r.ips) {
      u16(0xc00c);
      unsigned char raw[16];
      const bool v6 = ip.find(':') != std::string::npos;
      ::inet_pton(v6 ? AF_INET6 : AF_INET, ip.c_str(), raw);
      u16(v6 ? 28 : 1);
      u16(1);
      u16(0);
      u16(60);
      u16(v6 ? 16 : 4);
      m.append(reinterpret_cast<char*>(raw), v6 ? 16 : 4);
    }
    return m;
  }

  void Serve() {
    while (!stop_) {
      pollfd p[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
      if (::poll(p, tcp_ >= 0 ? 2 : 1, 20) <= 0) continue;
      if (p[0].revents & POLLIN) {
        char buf[4096];
        sockaddr_storage from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n > 0) {
          udp_asked++;
          std::string a = Answer(std::string(buf, size_t(n)), false);
          if (!a.empty()) ::sendto(udp_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
        }
      }
      if (tcp_ >= 0 && (p[1].revents & POLLIN)) {
        int c = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        timeval tv{2, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string in;
        char buf[4096];
        while (in.size() < 2 || in.size() < 2 + size_t(U16(in, 0))) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          in.append(buf, size_t(n));
        }
        if (in.size() >= 2 && in.size() >= 2 + size_t(U16(in, 0))) {
          tcp_asked++;
          std::string a = Answer(in.substr(2, U16(in, 0)), true);
          if (!a.empty()) {
            std::string framed{char(a.size() >> 8), char(a.size() & 0xff)};
            framed += a;
            (void)!::write(c, framed.data(), framed.size());
          }
        }
        ::close(c);
      }
    }
  }

  std::function<Reply(int, bool)> answer_;
  int udp_ = -1, tcp_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// A loopback port where nothing listens: UDP to it is refused at once.
std::string ClosedPort() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

Reply Addresses(int type, bool) {
  return type == 1 ? Reply{0, {"198.51.100.7"}} : Reply{0, {"2001:db8::7"}};
}

TEST(TailscalePublicDNS, AnswersOverUDPAndTCP) {
  struct Case {
    const char* name;
    std::function<Reply(int, bool)> answer;
    std::vector<std::string> ips;  // empty: the error below
    bool not_found;
    std::string text;
    bool over_tcp;
  };
  for (const Case& c : std::vector<Case>{
           {"both families", Addresses, {"198.51.100.7", "2001:db8::7"}, false, "", false},
           // The UDP answer is cut short and names less; the TCP one is whole.
           {"cut short",
            [](int type, bool tcp) {
              if (!tcp) return Reply{0, {"203.0.113.1"}, true};
              return type == 1 ? Reply{0, {"198.51.100.7", "198.51.100.8"}} : Reply{};
            },
            {"198.51.100.7", "198.51.100.8"},
            false,
            "",
            true},
           {"no such name", [](int, bool) { return Reply{3}; }, {}, true, "no such host", false},
           {"a name without addresses", [](int, bool) { return Reply{}; }, {}, true, "no such host", false},
           {"server failure", [](int, bool) { return Reply{2}; }, {}, false, "DNS rcode 2", false},
       }) {
    SCOPED_TRACE(c.name);
    DNSServer server(c.answer);
    auto r = PublicResolver({server.Addr()}, 2s)->LookupNetIP(bg, kName);
    EXPECT_EQ(server.tcp_asked > 0, c.over_tcp);
    if (!c.ips.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, c.ips);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(IsNotFound(r.error()), c.not_found) << r.error().Message();
    EXPECT_THAT(r.error().Message(), HasSubstr(c.text));
    EXPECT_THAT(r.error().Message(), HasSubstr(server.Addr())) << "the server asked is named";
  }
}

// The second server is asked only when the first cannot be reached or
// does not answer in time; a server that answers "no such name" is
// believed.
TEST(TailscalePublicDNS, TheSecondServerWhenTheFirstFails) {
  DNSServer good(Addresses);
  DNSServer silent([](int, bool) { return Reply{0, {}, false, true}; });
  DNSServer nx([](int, bool) { return Reply{3}; });
  struct Case {
    const char* name;
    std::vector<std::string> servers;
    bool answered;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {"refused first", {ClosedPort(), good.Addr()}, true, ""},
           {"silent first", {silent.Addr(), good.Addr()}, true, ""},
           {"no such name first", {nx.Addr(), good.Addr()}, false, "no such host"},
           {"only silent", {silent.Addr()}, false, "i/o timeout"},
           {"only refused", {ClosedPort()}, false, "refused"},
       }) {
    SCOPED_TRACE(c.name);
    const int before = good.udp_asked;
    const auto t0 = std::chrono::steady_clock::now();
    auto r = PublicResolver(c.servers, 300ms)->LookupNetIP(bg, kName);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, 5s);
    if (c.answered) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, (std::vector<std::string>{"198.51.100.7", "2001:db8::7"}));
      EXPECT_EQ(good.udp_asked - before, 2);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr(c.text));
    EXPECT_EQ(good.udp_asked, before);
    if (c.text == "i/o timeout") {
      EXPECT_GE(took, 600ms) << "each question waits out its time";
    }
  }
}

// A cancelled probe does not sit out the servers' time.
TEST(TailscalePublicDNS, EndsWithItsContext) {
  DNSServer silent([](int, bool) { return Reply{0, {}, false, true}; });
  auto [ctx, cancel] = base::Context::WithTimeout(bg, 200ms);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = PublicResolver({silent.Addr(), silent.Addr()}, 10s)->LookupNetIP(ctx, kName);
  cancel();
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

// Behind a resolver of this computer that knows only the tailnet address,
// the public lookup finds the address a visitor would get.
TEST(TailscalePublicDNS, FoundPastATailnetOnlyAnswer) {
  class TailnetOnly final : public IPResolver {
   public:
    base::Result<std::vector<std::string>> LookupNetIP(const base::Context&, const std::string&) override {
      return std::vector<std::string>{"100.101.102.103", "fd7a:115c:a1e0::5"};
    }
  };
  DNSServer server(Addresses);
  auto r = LookupPublic(bg, kName, {std::make_shared<TailnetOnly>(), PublicResolver({server.Addr()}, 2s)});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, (std::vector<std::string>{"198.51.100.7", "2001:db8::7"}));
}

}  // namespace
}  // namespace qv::tailscale
