// The look-ups against name servers of the test's own on loopback: each
// answers from a table, NXDOMAIN for a name it doesn't know, and counts the
// questions it got.
#include "base/dns/dns.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace qv::dns {
namespace {

using namespace std::chrono_literals;

// Runs one background thread that reads table_ without a lock, which holds because the table is
// set before the thread starts and not changed after.
class TestServer {
 public:
  // (name, type) → the rdata of each answer record.
  using Table = std::map<std::pair<std::string, int>, std::vector<std::string>>;

  explicit TestServer(Table t) : table_(std::move(t)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    // The port in a is still 0, so the kernel picks a free one and getsockname reads it back. On
    // failure port_ stays 0 and no thread is started.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      return;
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] { Serve(); });
  }
  ~TestServer() {
    stop_ = true;
    // The thread must end before the descriptor is closed, since Serve polls and reads fd_ until
    // it sees stop_; its 50 ms poll limit keeps the wait short.
    if (th_.joinable()) th_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  uint16_t port() const { return port_; }
  int questions() const { return questions_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      unsigned char q[512];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      // A question needs at least 17 bytes: 12 of header, 1 for the name's closing zero and 4 for
      // type and class.
      if (n < 17) continue;
      questions_++;
      // The question's name, from its labels, then its type.
      size_t at = 12;
      std::string name;
      // Each label is a length byte and that many bytes. For shop.test, at goes 12, 17, 22, where
      // the zero byte ends the name; the type is then at 23 and the question ends at 27.
      while (at < size_t(n) && q[at] != 0) {
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(q + at + 1), q[at]);
        at += 1 + q[at];
      }
      at++;
      if (at + 4 > size_t(n)) continue;
      const int type = q[at] << 8 | q[at + 1];
      at += 4;
      // Copying the question back keeps its id, by which the resolver matches the reply. Whatever
      // followed the question is left out, so the counts below must not mention it.
      std::string out(reinterpret_cast<const char*>(q), at);  // header and question
      out[2] = char(0x81);                                      // an answer, recursion wanted
      auto it = table_.find({name, type});
      // The name is looked for under any type: a known name without this type gets an empty
      // answer, not NXDOMAIN.
      const bool known = std::any_of(table_.begin(), table_.end(), [&](const auto& e) { return e.first.first == name; });
      out[3] = char(known ? 0x80 : 0x83);                       // recursion offered; NXDOMAIN when unknown
      const size_t count = it == table_.end() ? 0 : it->second.size();
      out[6] = 0, out[7] = char(count), out[8] = out[9] = out[10] = out[11] = 0;
      for (size_t i = 0; i < count; i++) {
        const std::string& rd = it->second[i];
        out += std::string("\xc0\x0c", 2);
        // Class 1 and a lifetime of 60 seconds follow the type. The length 6 is given because the
        // literal has zero bytes, where the string would otherwise end.
        out += char(type >> 8), out += char(type & 0xff), out += std::string("\x00\x01\x00\x00\x00\x3c", 6);
        out += char(rd.size() >> 8), out += char(rd.size() & 0xff);
        out += rd;
      }
      ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }

  Table table_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> questions_{0};
  std::thread th_;
};

// TXT rdata: each text a length byte and its bytes.
std::string Txt(std::vector<std::string> parts) {
  std::string out;
  // One length byte limits a part to 255 bytes. The two SPF parts below become 7, text, 4, text:
  // one record of two strings.
  for (const auto& p : parts) out += char(p.size()) + p;
  return out;
}

const base::Context kBg = base::Context::Background();

TEST(DnsLookup, AnswersFromTheServersGiven) {
  // Address data contains zero bytes, so the lengths are explicit; the IPv6 one is 4 + 11 + 1 = 16
  // bytes.
  TestServer s({
      {{"_qv.shop.test", ns_t_txt}, {Txt({"quorvane-verify=abc"}), Txt({"v=spf1 ", "-all"})}},
      {{"shop.test", ns_t_a}, {std::string("\xc0\x00\x02\x07", 4)}},
      {{"shop.test", ns_t_aaaa}, {std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01"}},
      {{"empty.test", ns_t_a}, {}},
  });
  ASSERT_NE(s.port(), 0);
  Options o{{{"127.0.0.1", s.port()}}, 2s};

  struct Case {
    const char* what;
    bool txt;
    std::string name;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"two TXT records, one of two strings", true, "_qv.shop.test", {"quorvane-verify=abc", "v=spf1 -all"}},
      {"a name without TXT", true, "shop.test", {}},
      {"an unknown name", true, "nothing.test", {}},
      {"IPv4 then IPv6", false, "shop.test", {"192.0.2.7", "2001:db8::1"}},
      {"a name without addresses", false, "empty.test", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = c.txt ? LookupTXT(kBg, c.name, o) : LookupIP(kBg, c.name, o);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(DnsLookup, ASilentServerIsAnErrorWithinTheLimit) {
  // A bound socket that never answers.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  // The socket must be bound: a question to a port nobody holds would be refused at once and not
  // run into the time limit.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n), 0);
  const auto t0 = std::chrono::steady_clock::now();
  auto got = LookupTXT(kBg, "shop.test", Options{{{"127.0.0.1", ntohs(a.sin_port)}}, 1s});
  EXPECT_FALSE(got);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ::close(fd);
  // A context that has ended asks nothing.
  auto [ctx, cancel] = base::Context::WithCancel(kBg);
  cancel();
  EXPECT_FALSE(LookupTXT(ctx, "shop.test"));
}

TEST(NSResolver, TakesTheZonesServersInTurn) {
  TestServer a({{{"shop.test", ns_t_a}, {std::string("\xc0\x00\x02\x07", 4)}}});
  TestServer b({{{"other.test", ns_t_a}, {std::string("\xc0\x00\x02\x08", 4)}}});
  EXPECT_EQ(NSResolver::For({}), nullptr);
  NSResolver r({{"127.0.0.1", a.port()}, {"127.0.0.1", b.port()}});
  auto first = r.LookupIP(kBg, "shop.test");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, std::vector<std::string>{"192.0.2.7"});
  // The second server doesn't know the name: its turn says so.
  auto second = r.LookupIP(kBg, "shop.test");
  // Unlike the free LookupIP, which gives an empty list, the resolver reports a lack of addresses
  // as an error.
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "no address for shop.test at its nameservers");
  EXPECT_TRUE(r.LookupIP(kBg, "shop.test"));
  EXPECT_EQ(a.questions(), 4);  // A and AAAA, twice
  // One turn, two questions: NXDOMAIN for A doesn't stop AAAA from being asked, and a repeated
  // question would raise the count.
  EXPECT_EQ(b.questions(), 2);
}

}  // namespace
}  // namespace qv::dns
