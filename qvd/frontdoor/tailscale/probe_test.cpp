#include "qvd/frontdoor/tailscale/probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <atomic>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "qvd/frontdoor/tailscale/provider.h"
#include "testing/cert.h"
#include "testing/https_peer.h"
#include "testing/temp_dir.h"

namespace qv::tailscale {
namespace {

using ::testing::HasSubstr;

const base::Context bg = base::Context::Background();
constexpr char kName[] = "box.tail0test.ts.net";

// An HTTPS endpoint on loopback that answers every request with 404, or
// (when broken) closes each connection before the handshake.
class Endpoint {
 public:
  // The certificate has to carry kName as a DNS name, because the probe's handshake is for that
  // name and not for the loopback address.
  Endpoint() : cert_(testing::MakeSelfSigned(kName, std::string("DNS:") + kName)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    // The zeroed port makes the kernel choose a free one at bind; getsockname reads it back below,
    // so parallel runs don't collide.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // EXPECT and not ASSERT: a fatal assertion returns from its function, which a constructor
    // doesn't allow.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(cert_.cert_pem.data(), int(cert_.cert_pem.size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO* kb = BIO_new_mem_buf(cert_.key_pem.data(), int(cert_.key_pem.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    // The context takes its own references to the certificate and the key, so both can be freed
    // right after.
    SSL_CTX_use_certificate(ctx_, x);
    SSL_CTX_use_PrivateKey(ctx_, k);
    X509_free(x);
    EVP_PKEY_free(k);
    BIO_free(cb);
    BIO_free(kb);
    // Started last, since Serve reads fd_ and ctx_ without a lock. A client connecting before the
    // first accept waits in the listen backlog.
    t_ = std::thread([this] { Serve(); });
  }
  ~Endpoint() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown above makes the blocked accept fail, which ends Serve. Closing the socket and
    // freeing the context wait for the join, because the thread uses both until then.
    t_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  const std::string& root() const { return cert_.cert_pem; }
  // Set by the test thread and read by Serve once per accepted connection, so a change applies
  // from the next connection on.
  std::atomic<bool> broken{false};
  // Counts requests answered in full, not connections: a failed handshake leaves it unchanged.
  std::atomic<int> served{0};

 private:
  void Serve() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // Writing to a client that has already hung up raises SIGPIPE, which would end the whole test
    // program; with it blocked in this thread the write just fails.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // When broken, the connection is accepted and then closed at once. The client sees a
      // successful connect and a failed handshake, unlike an unroutable address in Dialer, which
      // never connects.
      if (!broken) {
        SSL* s = SSL_new(ctx_);
        SSL_set_fd(s, c);
        if (SSL_accept(s) == 1) {
          char buf[1024];
          // A single read stands for the whole request; its contents are not looked at.
          if (SSL_read(s, buf, sizeof buf) > 0) {
            const char ans[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            // The length leaves out the string's terminating zero byte.
            SSL_write(s, ans, sizeof ans - 1);
            served++;
          }
        }
        SSL_shutdown(s);
        SSL_free(s);
      }
      ::close(c);
    }
  }
  testing::TestCert cert_;
  int fd_ = -1, port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::thread t_;
};

// A resolver that gives fixed answers.
class Fixed final : public IPResolver {
 public:
  // Holds either a list of addresses or an error, and gives the same one for any host and on each
  // call.
  explicit Fixed(base::Result<std::vector<std::string>> r) : r_(std::move(r)) {}
  base::Result<std::vector<std::string>> LookupNetIP(const base::Context&, const std::string&) override { return r_; }

 private:
  base::Result<std::vector<std::string>> r_;
};
std::shared_ptr<IPResolver> Answers(std::vector<std::string> ips) { return std::make_shared<Fixed>(std::move(ips)); }
std::shared_ptr<IPResolver> Fails(base::Err e) { return std::make_shared<Fixed>(std::move(e)); }
base::Err NoSuchHost() {
  auto e = std::make_shared<NotFoundError>();
  // The server stays empty, so the message has no " on ..." part.
  e->name = kName;
  return base::Err(e);
}

// Public addresses reach the endpoint on loopback; the ones listed as
// unroutable never connect.
DialFunc Dialer(const Endpoint& ep, std::vector<std::string> unroutable = {}) {
  return [&ep, unroutable](const base::Context&, const std::string& addr) -> base::Result<int> {
    // Matched as a substring, because addr also carries a port and, for IPv6, brackets:
    // "2001:db8::5" is found in "[2001:db8::5]:443".
    for (auto& u : unroutable)
      if (addr.find(u) != std::string::npos) return base::New("dial tcp " + addr + ": network is unreachable");
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(ep.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return base::New("dial tcp " + addr + ": refused");
    }
    // The connected socket now belongs to the caller.
    return fd;
  };
}

const std::string kAddr = std::string("https://") + kName;

TEST(TailscaleProbe, EveryAddressAnswersTwiceInARow) {
  Endpoint ep;
  PathProbe p(ProbeNet{{Answers({"203.0.113.5", "2001:db8::5"})}, Dialer(ep), ep.root()});
  auto first = p.Round(bg, kAddr);
  ASSERT_FALSE(first);
  EXPECT_TRUE(base::Is(first.error(), ErrUnconfirmed()));
  EXPECT_EQ(first.error().Message(), "every public address answered; asking once more (2 of 2)");
  EXPECT_TRUE(p.Round(bg, kAddr)) << "a 404 is an answer";
  // Two addresses, each asked once in each of two cycles.
  EXPECT_EQ(ep.served.load(), 4);

  // An address that answered before and now fails its handshake fails the
  // cycle by its address, and has to answer twice again.
  ep.broken = true;
  // Both addresses had already answered twice, so this shows that a confirmed address is still
  // checked in later cycles. The error names the first address in the resolver's order.
  auto broken = p.Round(bg, kAddr);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Message(), ::testing::StartsWith("203.0.113.5: tailscale: TLS handshake"));
  ep.broken = false;
  auto again = p.Round(bg, kAddr);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrUnconfirmed()));
}

TEST(TailscaleProbe, AnAddressThatNeverConnectsIsLeftOut) {
  Endpoint ep;
  PathProbe p(ProbeNet{{Answers({"203.0.113.5", "2001:db8::5"})}, Dialer(ep, {"2001:db8::5"}), ep.root()});
  auto first = p.Round(bg, kAddr + ":8443");
  ASSERT_FALSE(first);
  // The unroutable address counts in neither number, so the one that connects is enough to confirm
  // the path.
  EXPECT_EQ(first.error().Message(), "every public address answered; asking once more (1 of 1)");
  EXPECT_TRUE(p.Round(bg, kAddr + ":8443"));
}

TEST(TailscaleProbe, CertificateOfAnotherAuthorityFails) {
  Endpoint ep;
  // The certificate still fits the name; only its issuer is unknown to these roots, which replace
  // the endpoint's own.
  PathProbe p(ProbeNet{{Answers({"203.0.113.5"})}, Dialer(ep), testing::MakeSelfSigned("other", "DNS:other").cert_pem});
  auto r = p.Round(bg, kAddr);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("203.0.113.5: tailscale: TLS handshake"));
}

TEST(TailscaleProbe, BadAddresses) {
  PathProbe p(ProbeNet{{Answers({"203.0.113.5"})}, nullptr, ""});
  // In turn: the wrong scheme, no host, and no scheme at all. The error quotes the address exactly
  // as given.
  for (const char* a : {"http://box.example", "https://", "box.example"}) {
    auto r = p.Round(bg, a);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), std::string("tailscale: bad address \"") + a + "\"");
  }
}

TEST(TailscaleProbe, LookupInPublicDNS) {
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<IPResolver>> resolvers;
    std::vector<std::string> ips;
    // Null when the lookup should succeed; then ips is compared, otherwise text.
    const base::Err* kind;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {"tailnet skipped", {Answers({"100.100.1.2"}), Answers({"198.51.100.7", "fd7a:115c:a1e0::9"})},
            {"198.51.100.7"}, nullptr, ""},
           {"only tailnet", {Answers({"100.64.0.1"}), Answers({"fd7a:115c:a1e0::1"})}, {}, &ErrNoPublicDNS(),
            std::string("no public DNS answer for the address from this computer: ") + kName +
                " has only tailnet addresses here"},
           {"not found", {Fails(NoSuchHost()), Fails(base::New("timeout")), Fails(base::New("refused"))}, {},
            &ErrNotInPublicDNS(), std::string("the address is not in public DNS yet: ") + kName},
           {"all fail", {Fails(base::New("timeout")), Fails(base::New("refused"))}, {}, &ErrNoPublicDNS(),
            std::string("no public DNS answer for the address from this computer: ") + kName + " (refused)"},
       }) {
    SCOPED_TRACE(c.name);
    auto r = LookupPublic(bg, kName, c.resolvers);
    if (!c.kind) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, c.ips);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), *c.kind));
    EXPECT_EQ(r.error().Message(), c.text);
  }
}

TEST(TailscaleProbe, DNSOverHTTPSAnswers) {
  std::map<std::string, std::pair<int, std::string>> pages;
  std::vector<std::string> asked;
  auto get = [&](const base::Context&, const std::string& url) -> base::Result<std::pair<int, std::string>> {
    asked.push_back(url);
    auto it = pages.find(url);
    // An unknown URL is an error, so a lookup succeeds only if it builds the query exactly as the
    // keys below spell it.
    if (it == pages.end()) return base::New("no page " + url);
    return it->second;
  };
  const std::string a = "https://doh.test/q?name=box.tail0test.ts.net&type=";
  // The type 5 record is an alias and gives no address; only the type 1 record counts. In the AAAA
  // page, "bad" is dropped without failing the rest.
  pages[a + "A"] = {200, R"({"Status":0,"Answer":[{"type":5,"data":"x.example."},{"type":1,"data":"198.51.100.7"}]})"};
  pages[a + "AAAA"] = {200, R"({"Status":0,"Answer":[{"type":28,"data":"2001:db8::7"},{"type":28,"data":"bad"}]})"};
  auto r = DoHResolver({"https://doh.test/q"}, get)->LookupNetIP(bg, kName);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, (std::vector<std::string>{"198.51.100.7", "2001:db8::7"}));

  // No such name: an empty answer marked not found; another rcode names the
  // endpoint; a status other than 200 too.
  pages[a + "A"] = {200, R"({"Status":3})"};
  pages[a + "AAAA"] = {200, R"({"Status":3})"};
  r = DoHResolver({"https://doh.test/q"}, get)->LookupNetIP(bg, kName);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotFound(r.error()));
  // The A page still says status 3, so a failure on one question outweighs "no such name" on the
  // other.
  pages[a + "AAAA"] = {200, R"({"Status":2})"};
  r = DoHResolver({"https://doh.test/q"}, get)->LookupNetIP(bg, kName);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "https://doh.test/q: DNS rcode 2");
  pages[a + "AAAA"] = {502, ""};
  r = DoHResolver({"https://doh.test/q"}, get)->LookupNetIP(bg, kName);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "https://doh.test/q: HTTP 502");
  // With no endpoints nothing is asked, and the result is an error rather than an empty list.
  r = DoHResolver({}, get)->LookupNetIP(bg, kName);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), std::string("no DNS-over-HTTPS answer for ") + kName);
}

// DNS over HTTPS, the last of the default resolvers: its request asks for
// JSON answers, trusts only the roots it is given and reads no more than
// an answer may hold.
TEST(TailscaleProbe, DNSOverHTTPSOverTheWire) {
  testing::TempDir dir("qvt-doh");
  testing::HTTPSPeer peer(QV_DOH_PEER, dir.path(), "doh");
  ASSERT_NE(peer.Port(), 0);
  const std::string ep = peer.Base() + "/dns-query";
  auto r = DoHResolver({ep}, HTTPSDoHGet(peer.CA()))->LookupNetIP(bg, kName);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, (std::vector<std::string>{"198.51.100.7", "2001:db8::7"}));
  r = DoHResolver({ep}, HTTPSDoHGet(peer.CA()))->LookupNetIP(bg, "gone.tail0test.ts.net");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotFound(r.error()));

  auto big = HTTPSDoHGet(peer.CA())(bg, peer.Base() + "/big");
  ASSERT_TRUE(big) << big.error().Message();
  EXPECT_EQ(big->first, 200);
  // A body that reaches the limit is cut there and still returned with its status, not refused.
  EXPECT_EQ(big->second.size(), 65536u);
  // Another server's certificate, or plain HTTP, gets no answer.
  EXPECT_FALSE(HTTPSDoHGet()(bg, ep));
  EXPECT_FALSE(HTTPSDoHGet(peer.CA())(bg, "http://127.0.0.1:" + std::to_string(peer.Port()) + "/dns-query"));

}

// The settings a tailnet of another's making names: its DNS-over-HTTPS
// endpoint is asked, its roots alone are trusted there and by the checks,
// and with nothing named the probe keeps its public defaults.
TEST(TailscaleProbe, SettingsNameTheResolversAndTheRoots) {
  ProbeNet none = NetFor({});
  EXPECT_TRUE(none.resolvers.empty());
  EXPECT_EQ(none.roots_pem, "");

  testing::TempDir dir("qvt-doh");
  testing::HTTPSPeer peer(QV_DOH_PEER, dir.path(), "doh");
  ASSERT_NE(peer.Port(), 0);
  auto roots = base::ReadFile(peer.CA(), 1 << 20);
  ASSERT_TRUE(roots);
  // The fields are the DNS servers, the DNS-over-HTTPS endpoints and the roots, the last as PEM
  // text and not as a file path.
  ProbeNet net = NetFor({{"127.0.0.1:1"}, {peer.Base() + "/dns-query"}, *roots});
  EXPECT_EQ(net.roots_pem, *roots);
  // The checks below pick resolvers by position: 1 is the plain DNS client, 2 the DNS-over-HTTPS
  // one.
  ASSERT_EQ(net.resolvers.size(), 3u);
  auto r = net.resolvers[2]->LookupNetIP(bg, kName);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, (std::vector<std::string>{"198.51.100.7", "2001:db8::7"}));
  // The named server is the only one the DNS client asks: nothing answers
  // on port 1.
  EXPECT_FALSE(net.resolvers[1]->LookupNetIP(bg, kName));
  // Roots of another authority get the endpoint's answer refused.
  ProbeNet other = NetFor({{}, {peer.Base() + "/dns-query"}, testing::MakeSelfSigned("other", "DNS:other").cert_pem});
  // Leaving the DNS servers empty doesn't shift the list; DNS over HTTPS is still at position 2.
  EXPECT_FALSE(other.resolvers[2]->LookupNetIP(bg, kName));
}

}  // namespace
}  // namespace qv::tailscale
