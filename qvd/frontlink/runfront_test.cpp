// The front's own side: its state folder, the dial ladder on a test clock,
// and sessions against a daemon played by the test.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/unix_socket.h"
#include "qvd/front/front_socket.h"
#include "qvd/frontlink/conn.h"
#include "qvd/frontlink/records.h"
#include "qvd/frontlink/runfront.h"
#include "qvd/frontlink/testkit.h"
#include "qvd/frontlink/wire.h"
#include "testing/cert.h"
#include "testing/temp_dir.h"

namespace qv::frontlink {
namespace {

using ::testing::HasSubstr;
using std::chrono::milliseconds;

TEST(FrontProcess, StateFolderChecks) {
  testing::TempDir t("qv-state");
  std::string good = t / "good", loose = t / "loose", other = t / "other", file = t / "file", link = t / "link";
  ::mkdir(good.c_str(), 0700);
  ::mkdir(loose.c_str(), 0700);
  ::chmod(loose.c_str(), 0770);
  ::mkdir(other.c_str(), 0700);
  ASSERT_EQ(::chown(other.c_str(), 54321, 54321), 0);
  t.Write("file", "x", 0600);
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  EXPECT_TRUE(CheckStateDir(good).has_value());
  struct Case {
    std::string dir, want;
  } cases[] = {
      {t / "missing", "no such file or directory"},
      {file, "frontlink: " + file + " is not a directory"},
      {link, "frontlink: " + link + " is not a directory"},
      {loose, "frontlink: others can write " + loose},
      {other, "frontlink: " + other + " is not this user's"},
  };
  for (const auto& c : cases) {
    auto st = CheckStateDir(c.dir);
    ASSERT_FALSE(st.has_value()) << c.dir;
    EXPECT_THAT(st.error().Message(), HasSubstr(c.want));
  }
}

TEST(FrontProcess, DialLadderOnATestClock) {
  testing::TempDir t("qv-dial");
  ::chmod(t.path().c_str(), 0700);
  std::vector<long> pauses;
  FrontConfig cfg;
  cfg.sock = t / "nobody.sock";
  cfg.state_dir = t.path();
  cfg.pause = [&](const base::Context&, milliseconds d) {
    pauses.push_back(long(d.count()));
    return pauses.size() == 10;
  };
  EXPECT_TRUE(RunFront(base::Context::Background(), cfg).has_value());
  EXPECT_EQ(pauses, (std::vector<long>{50, 100, 200, 400, 800, 1600, 3200, 5000, 5000, 5000}));

  // A daemon that drops every connection at once: redialled after 50 ms
  // each time, one log line per drop.
  auto ln = front::Listen(t / "run/front.sock", -1, int(::geteuid()));
  ASSERT_TRUE(ln.has_value());
  std::thread drop([&] {
    for (;;)
      if (!(*ln)->Accept()) return;
  });
  std::vector<std::string> logged;
  std::mutex mu;
  base::SetLogSink([&](std::string_view l) {
    std::lock_guard lk(mu);
    logged.emplace_back(l);
  });
  pauses.clear();
  cfg.sock = t / "run/front.sock";
  cfg.log = base::Logger();
  cfg.pause = [&](const base::Context&, milliseconds d) {
    pauses.push_back(long(d.count()));
    return pauses.size() == 3;
  };
  EXPECT_TRUE(RunFront(base::Context::Background(), cfg).has_value());
  base::SetLogSink(nullptr);
  (*ln)->Close();
  drop.join();
  EXPECT_EQ(pauses, (std::vector<long>{50, 50, 50}));
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_THAT(logged[0], HasSubstr("front: core connection: "));
}

// A daemon played by the test on one end of a socket pair; the session
// runs on the other.
struct FakeCore {
  testing::TempDir state{"qv-sess"};
  FrontConfig cfg;
  std::unique_ptr<Conn> c;
  std::future<base::Err> ended;
  FakeCore() {
    auto p = base::UnixSocketPair();
    c = std::make_unique<Conn>(std::move(p->a));
    cfg.sock = state / "run/front.sock";
    cfg.state_dir = state.path();
    ended = std::async(std::launch::async, [this, fd = std::move(p->b)]() mutable {
      return ServeCore(base::Context::Background(), std::move(fd), cfg);
    });
  }
  Message Next() {
    auto f = c->ReadFrame(std::chrono::seconds(10));
    EXPECT_TRUE(f.has_value());
    auto m = Decode(f ? *f : "", false);
    EXPECT_TRUE(m.has_value());
    return m ? *m : Message{};
  }
  // The next frame but the visit reports, which the front sends on its own
  // for every request it serves.
  std::string Raw() {
    for (;;) {
      std::string f = c->ReadFrame(std::chrono::seconds(10)).value_or("");
      if (!f.starts_with(R"({"t":"visits")")) return f;
    }
  }
  void Say(const std::string& env) { ASSERT_TRUE(c->WriteFrame(env).has_value()); }
  std::string End() { return ended.get().Message(); }
};

constexpr const char* kSetup =
    R"({"t":"setup","a":{"host_id":"h","gate_key":"AAE=","projects":{},"routes":{},"upstreams":{},"shielded":[]}})";

TEST(FrontProcess, SessionOpensWithHelloAndNeedsSetupFirst) {
  {
    FakeCore d;
    EXPECT_EQ(d.Raw(), R"({"t":"hello","a":{"version":6}})");
    d.Say(R"({"t":"set_routes","a":{"routes":{}}})");
    EXPECT_EQ(d.End(), "frontlink: set_routes before setup");
  }
  {
    FakeCore d;
    d.Next();
    d.Say(R"({"t":"exit"})");
    EXPECT_EQ(d.End(), "frontlink: the core told this front to exit");
  }
}

TEST(FrontProcess, SessionAnswersCallsAndServesHandedListeners) {
  auto cert = testing::MakeSelfSigned("lan.test", "DNS:app.lan.test");
  testkit::App app("upstream");
  std::vector<std::shared_ptr<front::Listener>> lns;
  for (int i = 0; i < 3; i++) lns.push_back(*front::ListenTCP("127.0.0.1", 0));
  auto session = [&] {
    FakeCore d;
    d.Next();
    d.Say(kSetup);
    d.Say(R"({"t":"set_upstreams","a":{"project":"b","urls":[")" + app.URL() + R"("]}})");
    d.Say(R"({"t":"set_projects","a":{"routes":{"b":{"project":"b"}}}})");
    // Three apps, three listeners in one message, paired by position.
    LanMsg lan;
    lan.cert.assign(cert.cert_pem.begin(), cert.cert_pem.end());
    lan.key.assign(cert.key_pem.begin(), cert.key_pem.end());
    lan.apps = {{"a", "a.lan.test"}, {"b", "app.lan.test"}, {"c", "c.lan.test"}};
    std::string env = *EncodeRecord("set_lan", 0, lan);
    std::vector<int> fds = {lns[0]->Fd(), lns[1]->Fd(), lns[2]->Fd()};
    ASSERT_TRUE(d.c->WriteFrameWithFds(env, fds).has_value());

    d.Say(R"({"t":"ts_status","id":1,"a":{"project":"b"}})");
    EXPECT_EQ(d.Raw(), R"({"t":"answer","id":1,"a":{"status":{"state":"offline"}}})");
    std::string cn;
    EXPECT_THAT(testkit::TLSGet(testkit::Port(*lns[1]), &cn), HasSubstr("upstream"));
    EXPECT_EQ(cn, "lan.test");
    // A call that fails is answered with its error and no payload; an
    // unknown cancel changes nothing.
    d.Say(R"({"t":"cancel","id":77})");
    d.Say(R"({"t":"ts_expose","id":2,"a":{"project":"b","hostnames":["b"]}})");
    EXPECT_EQ(d.Raw(), R"({"t":"answer","id":2,"err":{"msg":"the Tailscale front door is closed"}})");
    d.Say(R"({"t":"close","id":3})");
    EXPECT_EQ(d.Raw(), R"({"t":"answer","id":3})");
    d.Say(R"({"t":"ts_free","id":4})");
    EXPECT_EQ(d.Raw(), R"({"t":"answer","id":4,"a":{"n":-1}})");
    // Apps without their listeners end the session; nothing stays open.
    d.Say(*EncodeRecord("set_lan", 0, lan));
    EXPECT_EQ(d.End(), "frontlink: set_lan without its listeners");
  };
  session();
  size_t fds = testkit::OpenFds();
  // A second session on the same listeners: the first session's end left
  // them listening (the daemon's copies are never shut down by the front)
  // and left no descriptor behind.
  session();
  EXPECT_EQ(testkit::OpenFds(), fds);
  EXPECT_FALSE(lns[1]->Closed());
}

// The certificates the daemon got reach the front apart: a relay stream
// handed over on its own descriptor ends its TLS there with the own
// domain's certificate, and the authority's check gets the challenge one.
TEST(FrontProcess, OwnDomainCertificatesServeTheRelayStreamsHandedOver) {
  ::signal(SIGPIPE, SIG_IGN);  // the test's end of a stream the front closed
  auto own = testing::MakeSelfSigned("shop.test", "DNS:shop.test");
  auto chall = testing::MakeSelfSigned("challenge", "DNS:shop.test");
  testkit::App app("the shop");
  FakeCore d;
  d.Next();
  d.Say(kSetup);
  d.Say(R"({"t":"set_upstreams","a":{"project":"b","urls":[")" + app.URL() + R"("]}})");
  d.Say(R"({"t":"set_routes","a":{"routes":{"shop.test":{"project":"b"}}}})");
  CertsMsg certs;
  certs.certs = {{"shop.test", false, own.cert_pem, own.key_pem}, {"shop.test", true, chall.cert_pem, chall.key_pem}};
  d.Say(*EncodeRecord("set_certs", 1, certs));
  EXPECT_EQ(d.Raw(), R"({"t":"answer","id":1})");

  // One stream handed over: the test keeps the other end of its pair.
  auto visit = [&](std::string_view alpn, std::string* cn) {
    auto pair = base::UnixSocketPair();
    EXPECT_TRUE(pair.has_value());
    if (!pair) return std::string();
    std::string env = *EncodeRecord("edge_stream", 0, EdgeStreamMsg{"tls-passthrough", "shop.test", "203.0.113.9"});
    const int fd = pair->b.Get();
    EXPECT_TRUE(d.c->WriteFrameWithFds(env, std::span<const int>(&fd, 1)).has_value());
    pair->b.Reset();
    return testkit::TLSGetOn(pair->a.Release(), "shop.test", cn, "/", alpn);
  };
  std::string cn;
  EXPECT_THAT(visit(std::string_view("\x08http/1.1", 9), &cn), HasSubstr("the shop"));
  EXPECT_EQ(cn, "shop.test");
  cn.clear();
  (void)visit(std::string_view("\x0a" "acme-tls/1", 11), &cn);
  EXPECT_EQ(cn, "challenge");

  // The daemon's later list replaces the whole copy.
  certs.certs = {};
  d.Say(*EncodeRecord("set_certs", 2, certs));
  EXPECT_EQ(d.Raw(), R"({"t":"answer","id":2})");
  cn.clear();
  EXPECT_EQ(visit(std::string_view("\x08http/1.1", 9), &cn), "");
  EXPECT_EQ(cn, "");
  d.Say(R"({"t":"exit"})");
  EXPECT_EQ(d.End(), "frontlink: the core told this front to exit");
}

// The front's proxy tells the daemon of every visit and of every block it
// makes, and takes the blocks the daemon stored after each setup.
TEST(FrontProcess, VisitsAndBlocksGoToTheDaemonAndStoredBlocksComeBack) {
  auto cert = testing::MakeSelfSigned("lan.test", "DNS:app.lan.test");
  testkit::App app("missing", 404);
  auto ln = *front::ListenTCP("127.0.0.1", 0);
  FakeCore d;
  d.Next();
  d.Say(R"({"t":"setup","a":{"host_id":"h","gate_key":"AAE=","projects":{"b":{"project":"b"}},"routes":{},)"
        R"("upstreams":{"b":[")" + app.URL() + R"("]},"shielded":["b"]}})");
  LanMsg lan;
  lan.cert.assign(cert.cert_pem.begin(), cert.cert_pem.end());
  lan.key.assign(cert.key_pem.begin(), cert.key_pem.end());
  lan.apps = {{"b", "app.lan.test"}};
  std::vector<int> fds = {ln->Fd()};
  ASSERT_TRUE(d.c->WriteFrameWithFds(*EncodeRecord("set_lan", 0, lan), fds).has_value());
  const int port = testkit::Port(*ln);
  // The upstream's 404s to a scanner's paths block the visitor.
  for (int i = 0; i < 3; i++) EXPECT_THAT(testkit::TLSGet(port, nullptr, "/.env"), HasSubstr(" 404 "));
  EXPECT_THAT(testkit::TLSGet(port), HasSubstr("This address is blocked for a while."));
  std::optional<Block> block;
  int visits = 0;
  for (int i = 0; i < 20 && (!block || visits < 4); i++) {
    Message m = d.Next();
    if (m.kind == "block") block = std::any_cast<Block>(m.arg);
    if (m.kind == "visits") {
      for (const auto& v : std::any_cast<VisitsMsg>(m.arg).lines) {
        EXPECT_EQ(v.project, "b");
        EXPECT_EQ(v.line.status, visits++ < 3 ? 404 : 403);
      }
    }
  }
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->project, "b");
  EXPECT_EQ(block->visitor, "127.0.0.1");
  EXPECT_EQ(block->rule, "scanner");
  EXPECT_EQ(visits, 4);

  // Lifted, then given back by the daemon as a stored block; an ended one
  // blocks nobody.
  d.Say(R"({"t":"unblock","id":5,"a":{"project":"b","visitor":"127.0.0.1"}})");
  bool answered = false;
  for (int i = 0; i < 10 && !answered; i++) answered = d.Next().kind == "answer";
  EXPECT_TRUE(answered);
  EXPECT_THAT(testkit::TLSGet(port), HasSubstr("missing"));
  BlocksMsg stored;
  stored.blocks = {{"b", "127.0.0.1", "scanner", std::chrono::system_clock::now() - std::chrono::minutes(1)}};
  d.Say(*EncodeRecord("blocks", 0, stored));
  EXPECT_THAT(testkit::TLSGet(port), HasSubstr("missing"));
  stored.blocks[0].until = std::chrono::system_clock::now() + std::chrono::minutes(30);
  d.Say(*EncodeRecord("blocks", 0, stored));
  EXPECT_THAT(testkit::TLSGet(port), HasSubstr("This address is blocked for a while."));
  d.Say(R"({"t":"exit"})");
  d.End();
  ln->Close();
}

}  // namespace
}  // namespace qv::frontlink
