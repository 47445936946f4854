#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_value.h"
#include "qvd/identity/identity.h"
#include "qvd/frontdoor/relay/tunnel/proxy_header.h"
#include "qvd/frontdoor/relay/tunnel/quic.h"
#include "qvd/frontdoor/relay/tunnel/sync_io.h"
#include "qvd/frontdoor/relay/tunnel/test_node.h"
#include "qvd/frontdoor/relay/tunnel/tunnel.h"
#include "qvd/frontdoor/relay/tunnel/visitor.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::tunnel {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using testnode::TestNode;

base::Context Within(std::chrono::milliseconds d) {
  return base::Context::WithTimeout(base::Context::Background(), d).ctx;
}

// The waits of the node loop, cut down so that reconnects fit in a test.
Timings Fast() {
  Timings t;
  t.silence = 600ms;
  t.watch = 50ms;
  t.backoff = 100ms;
  t.backoff_max = 400ms;
  t.limit = 1000ms;
  t.greeting = 2s;
  t.tcp_dial = 2s;
  t.header = 500ms;
  return t;
}

std::string Record(const std::string& kind, const std::string& host, size_t pad_to = 0) {
  std::string r = "{\"kind\":\"" + kind + "\",\"hostname\":\"" + host + "\"";
  if (pad_to) {
    r += ",\"pad\":\"";
    r += std::string(pad_to - r.size() - 2, 'p');
    r += "\"";
  }
  return r + "}";
}

std::string Header(const std::string& record, const std::string& src = "198.51.100.9", uint16_t port = 40000) {
  std::string dst = src.find(':') != std::string::npos ? "::1" : "127.0.0.1";
  return BuildProxyV2(src, port, dst, 443, {{kRecordTLV, record}});
}

// What the node sees on a stream within d: "eof" when the client closed
// the stream, "gone" when the whole connection went with it.
std::string Outcome(frontdoor::Stream& s, std::chrono::milliseconds d) {
  s.SetReadDeadline(steady_clock::now() + d);
  char buf[4096];
  auto n = ReadSome(s, buf, sizeof buf);
  s.SetReadDeadline({});
  if (n) return "data:" + std::string(buf, *n);
  if (n.error().Message() == "EOF") return "eof";
  if (n.error().Message() == std::make_error_code(std::errc::timed_out).message()) return "timeout";
  return "gone";
}

class Tunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    auto id = identity::Load(dir_ / "identity");
    ASSERT_TRUE(IsOk(id));
    auto cert = id->TLSCertificate("dev-123");
    ASSERT_TRUE(IsOk(cert));
    cert_ = *cert;
  }
  void TearDown() override {
    if (client_) (void)client_->Close();
  }

  Config Make(const TestNode& node, Timings t = Fast()) {
    Config c;
    c.edges = {{"node-a", node.Addr(), {node.KeyPin()}}};
    c.cert = cert_;
    c.device_id = "dev-123";
    c.version = "1.0.15";
    c.timings = t;
    return c;
  }

  bool WaitUp(bool up = true, std::chrono::milliseconds d = 5s) {
    auto until = steady_clock::now() + d;
    while (steady_clock::now() < until) {
      if (client_->Status()["node-a"].up == up) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  static bool HasFrame(const TestNode& n, const std::string& f) {
    auto fs = n.Frames();
    return std::find(fs.begin(), fs.end(), f) != fs.end();
  }

  testing::TempDir dir_{"qv-tunnel"};
  identity::ClientCertificate cert_;
  std::shared_ptr<Client> client_;
};

TEST_F(Tunnel, GreetsWithHelloSendsRoutesOnlyOnceSetAndAnswersPings) {
  TestNode node;
  client_ = Dial(Make(node));
  ASSERT_TRUE(WaitUp());
  auto st = client_->Status()["node-a"];
  EXPECT_EQ(st.transport, "tcp");
  EXPECT_EQ(st.error, "");
  EXPECT_EQ(node.ClientName(), "dev-123");
  ASSERT_TRUE(node.WaitUntil([&] { return HasFrame(node, R"({"type":"pong","seq":2})"); }, 3s));
  auto frames = node.Frames();
  EXPECT_EQ(frames[0], R"({"type":"hello","proto":1,"device_id":"dev-123","qvd_version":"1.0.15"})");
  // No SetRoutes yet: nothing but pongs after the greeting.
  for (size_t i = 1; i < frames.size(); i++) EXPECT_EQ(frames[i].rfind(R"({"type":"pong")", 0), 0u) << frames[i];

  client_->SetRoutes({"a.example", "b.example", "a.example"});
  EXPECT_TRUE(node.WaitUntil([&] { return HasFrame(node, R"({"type":"routes","hostnames":["a.example","b.example"]})"); }, 3s));
}

TEST_F(Tunnel, RoutesSetBeforeTheNodeIsUpAreTheFirstFrameAfterTheGreeting) {
  TestNode node;
  auto c = Make(node);
  client_ = Dial(c);
  client_->SetRoutes({});
  ASSERT_TRUE(WaitUp());
  ASSERT_TRUE(node.WaitUntil([&] { return node.Frames().size() >= 2; }, 3s));
  EXPECT_EQ(node.Frames()[1], R"({"type":"routes","hostnames":[]})");
  // A reconnect sends the stored list again, first thing.
  client_->SetRoutes({"c.example"});
  node.Drop();
  ASSERT_TRUE(node.WaitUntil([&] { return node.Hellos().size() == 2; }, 5s));
  ASSERT_TRUE(node.WaitUntil([&] {
    auto f = node.Frames();
    auto hello = std::find_if(f.begin() + 1, f.end(), [](auto& s) { return s.find("\"hello\"") != std::string::npos; });
    return hello != f.end() && hello + 1 != f.end() && *(hello + 1) == R"({"type":"routes","hostnames":["c.example"]})";
  }, 3s));
}

TEST_F(Tunnel, PongCopiesTheSeqAndLeavesOutAZeroOne) {
  testnode::Options o;
  o.ping_every = 0ms;
  TestNode node(o);
  auto t = Fast();
  t.silence = 10s;
  client_ = Dial(Make(node, t));
  ASSERT_TRUE(WaitUp());
  ASSERT_TRUE(node.WaitUntil([&] { return node.Up(); }, 3s));
  ASSERT_TRUE(IsOk(node.Send(R"({"type":"ping"})")));
  ASSERT_TRUE(IsOk(node.Send(R"({"type":"ping","seq":7})")));
  ASSERT_TRUE(node.WaitUntil([&] { return node.Frames().size() >= 3; }, 3s));
  EXPECT_EQ(node.Frames()[1], R"({"type":"pong"})");
  EXPECT_EQ(node.Frames()[2], R"({"type":"pong","seq":7})");
}

TEST_F(Tunnel, ASilentNodeIsLeftAndDialledAgain) {
  TestNode node;
  client_ = Dial(Make(node));
  ASSERT_TRUE(WaitUp());
  // Pinging, the node keeps its one connection well past the silence limit.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(node.Hellos().size(), 1u);
  testnode::Options quiet;
  quiet.ping_every = 0ms;
  node.SetOptions(quiet);
  ASSERT_TRUE(node.WaitUntil([&] { return node.Hellos().size() >= 2; }, 3s));
  auto h = node.Hellos();
  EXPECT_GE(h[1] - h[0], 1200ms + 600ms);
}

TEST_F(Tunnel, RejectionsSetTheCatalogueIdAndDecideTheNextDial) {
  struct Case {
    std::string code, id;
    bool redial;
    std::chrono::milliseconds min_gap;
  } cases[] = {
      {"limit", "QV-ACCOUNT-002", true, 1000ms},
      {"auth", "QV-ACCOUNT-003", false, 0ms},
      {"proto", "QV-EDGE-003", false, 0ms},
      {"unavailable", "QV-EDGE-002", true, 80ms},
      {"shrug", "", true, 80ms},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.code);
    testnode::Options o;
    o.answer = "reject";
    o.code = c.code;
    TestNode node(o);
    client_ = Dial(Make(node));
    ASSERT_TRUE(node.WaitUntil([&] { return node.Hellos().size() >= 1; }, 3s));
    auto deadline = steady_clock::now() + 2000ms;
    bool again = node.WaitUntil([&] { return node.Hellos().size() >= 2; }, 2000ms);
    EXPECT_EQ(again, c.redial);
    if (again) {
      auto h = node.Hellos();
      EXPECT_GE(h[1] - h[0], c.min_gap);
      if (c.code == "limit") {
        EXPECT_LE(h[1] - h[0], 1200ms + 500ms);
      }
    }
    std::this_thread::sleep_until(deadline);
    auto st = client_->Status()["node-a"];
    EXPECT_FALSE(st.up);
    EXPECT_EQ(st.error, c.id);
    auto start = steady_clock::now();
    ASSERT_TRUE(IsOk(client_->Close()));
    EXPECT_LT(steady_clock::now() - start, 1s);
    client_ = nullptr;
  }
}

TEST_F(Tunnel, BackoffDoublesOnFailuresAndStartsOverAfterASteadyConnection) {
  testnode::Options o;
  o.answer = "reject";
  o.code = "unavailable";
  TestNode node(o);
  auto t = Fast();
  t.backoff = 200ms;
  t.backoff_max = 1600ms;
  t.steady = 300ms;
  client_ = Dial(Make(node, t));
  auto gap = [&](size_t i) { return node.Hellos()[i] - node.Hellos()[i - 1]; };
  ASSERT_TRUE(node.WaitUntil([&] { return node.Hellos().size() >= 3; }, 3s));
  EXPECT_GE(gap(1), 160ms);
  EXPECT_LE(gap(1), 240ms + 200ms);
  EXPECT_GE(gap(2), 320ms);
  EXPECT_LE(gap(2), 480ms + 200ms);
  node.SetOptions({});
  ASSERT_TRUE(node.WaitUntil([&] { return node.Hellos().size() >= 4 && node.Up(); }, 3s));
  EXPECT_GE(gap(3), 640ms);
  // Dropped before it was steady: the back-off keeps growing.
  node.Drop();
  ASSERT_TRUE(node.WaitUntil([&] { return node.Hellos().size() >= 5 && node.Up(); }, 4s));
  EXPECT_GE(gap(4), 1280ms);
  EXPECT_LE(gap(4), 1920ms + 300ms);
  // Dropped after a steady run: dialled again after about the first wait.
  std::this_thread::sleep_for(500ms);
  auto dropped = steady_clock::now();
  node.Drop();
  ASSERT_TRUE(node.WaitUntil([&] { return node.Hellos().size() >= 6; }, 3s));
  EXPECT_GE(node.Hellos()[5] - dropped, 160ms);
  // Had it not started over, the wait would be over 1280 ms.
  EXPECT_LE(node.Hellos()[5] - dropped, 600ms);
}

TEST_F(Tunnel, AnyFirstFrameButAWelcomeOfProtoOneFailsTheGreeting) {
  for (std::string raw : {R"({"type":"welcome","proto":2})", R"({"type":"ping","seq":1})", R"({"type":"welcome"})"}) {
    SCOPED_TRACE(raw);
    testnode::Options o;
    o.raw = raw;
    TestNode node(o);
    client_ = Dial(Make(node));
    ASSERT_TRUE(node.WaitUntil([&] { return node.Hellos().size() >= 2; }, 3s)) << "dialled again with back-off";
    auto st = client_->Status()["node-a"];
    EXPECT_FALSE(st.up);
    EXPECT_EQ(st.error, "");
    (void)client_->Close();
    client_ = nullptr;
  }
}

TEST_F(Tunnel, ANodeWhoseKeyIsNotPinnedIsNeverGreeted) {
  for (bool no_pins : {false, true}) {
    TestNode node;
    auto c = Make(node);
    c.edges[0].pins = no_pins ? std::vector<std::array<uint8_t, 32>>{} : std::vector<std::array<uint8_t, 32>>{{}};
    client_ = Dial(c);
    std::this_thread::sleep_for(700ms);
    EXPECT_TRUE(node.Hellos().empty());
    EXPECT_FALSE(client_->Status()["node-a"].up);
    (void)client_->Close();
    client_ = nullptr;
  }
}

TEST_F(Tunnel, AControlFrameOfExactly65536BytesIsReadOneMoreEndsTheConnection) {
  TestNode node;
  client_ = Dial(Make(node));
  ASSERT_TRUE(WaitUp());
  ASSERT_TRUE(node.WaitUntil([&] { return node.Up(); }, 3s));
  auto frame = [](size_t n) {
    std::string body = R"({"type":"other","pad":")";
    body += std::string(n - body.size() - 2, 'x');
    body += "\"}";
    std::string f = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    return f + body;
  };
  ASSERT_TRUE(IsOk(node.SendRaw(frame(65536))));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(node.Up());
  EXPECT_EQ(node.Hellos().size(), 1u);
  ASSERT_TRUE(IsOk(node.SendRaw(frame(65537))));
  EXPECT_TRUE(node.WaitUntil([&] { return node.Hellos().size() == 2; }, 3s));
}

TEST_F(Tunnel, RoutesAcknowledgementRefusesAndDropsStaleTestNames) {
  for (std::string domain : {"example", ""}) {
    SCOPED_TRACE("test domain '" + domain + "'");
    TestNode node;
    auto c = Make(node);
    c.test_domain = domain;
    std::mutex mu;
    std::vector<std::string> stale;
    c.on_stale = [&](const std::string& h) {
      std::lock_guard lk(mu);
      stale.push_back(h);
    };
    client_ = Dial(c);
    client_->SetRoutes({"x.example", "own.test", "np.test"});
    ASSERT_TRUE(WaitUp());
    const std::string ack =
        R"({"type":"routes_ack","accepted":["np.test"],"refused":[{"hostname":"x.example","reason":"not_owned"},)"
        R"({"hostname":"own.test","reason":"not_owned"},{"hostname":"np.test","reason":"not_public"},)"
        R"({"hostname":"odd.test","reason":"busy"}]})";
    ASSERT_TRUE(node.WaitUntil([&] { return node.Up(); }, 3s));
    ASSERT_TRUE(IsOk(node.Send(ack)));
    std::map<std::string, std::string> want = {{"own.test", "QV-DOMAIN-005"}, {"np.test", "QV-EDGE-001"}};
    if (domain.empty()) want["x.example"] = "QV-DOMAIN-005";
    ASSERT_TRUE(node.WaitUntil([&] { return client_->Status()["node-a"].refused == want; }, 3s));
    const std::string shortened = R"({"type":"routes","hostnames":["own.test","np.test"]})";
    if (domain.empty()) {
      std::this_thread::sleep_for(200ms);
      EXPECT_FALSE(HasFrame(node, shortened));
      std::lock_guard lk(mu);
      EXPECT_TRUE(stale.empty());
    } else {
      ASSERT_TRUE(node.WaitUntil([&] { return HasFrame(node, shortened); }, 3s));
      // The same acknowledgement again changes nothing: no frame, no call.
      auto before = node.Frames().size();
      ASSERT_TRUE(IsOk(node.Send(ack)));
      std::this_thread::sleep_for(300ms);
      auto frames = node.Frames();
      for (size_t i = before; i < frames.size(); i++) EXPECT_EQ(frames[i].find("routes"), std::string::npos) << frames[i];
      std::lock_guard lk(mu);
      EXPECT_EQ(stale, std::vector<std::string>{"x.example"});
    }
    (void)client_->Close();
    client_ = nullptr;
  }
}

TEST_F(Tunnel, CloseDuringBackoffIsPromptAndAcceptThenFailsAsClosed) {
  testnode::Options o;
  o.answer = "reject";
  o.code = "unavailable";
  TestNode node(o);
  auto t = Fast();
  t.backoff = 20s;
  client_ = Dial(Make(node, t));
  ASSERT_TRUE(node.WaitUntil([&] { return node.Hellos().size() == 1; }, 3s));
  std::this_thread::sleep_for(200ms);
  auto start = steady_clock::now();
  ASSERT_TRUE(IsOk(client_->Close()));
  EXPECT_LT(steady_clock::now() - start, 1s);
  auto a = client_->Accept(Within(5s));
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(base::Is(a.error(), ErrClosed));
}

// Visitor streams, as a node opens them.
class Visitors : public Tunnel {
 protected:
  void SetUp() override {
    Tunnel::SetUp();
    node_ = std::make_unique<TestNode>();
    client_ = Dial(Make(*node_));
    client_->SetRoutes({"a.example", "b.example"});
    ASSERT_TRUE(WaitUp());
    ASSERT_TRUE(node_->WaitUntil([&] { return node_->Up(); }, 3s));
  }
  void TearDown() override {
    Tunnel::TearDown();
    node_.reset();
  }
  std::shared_ptr<frontdoor::Stream> Open(const std::string& bytes) {
    auto s = node_->OpenStream();
    EXPECT_TRUE(IsOk(s));
    if (!s) return nullptr;
    EXPECT_TRUE(IsOk(WriteAll(**s, bytes)));
    return *s;
  }
  std::unique_ptr<TestNode> node_;
};

TEST_F(Visitors, BadHeadersAreResetAndNeverReachAccept) {
  std::string good = Record("testlink-http", "a.example");
  std::string v6 = BuildProxyV2("2001:db8::1", 5, "::1", 443, {{kRecordTLV, good}});
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"version 1 text header", "PROXY TCP4 198.51.100.9 127.0.0.1 40000 443\r\n"},
      {"LOCAL command", BuildProxyV2("198.51.100.9", 1, "127.0.0.1", 443, {{kRecordTLV, good}}, true)},
      {"UDP source", BuildProxyV2("198.51.100.9", 1, "127.0.0.1", 443, {{kRecordTLV, good}}, false, true)},
      {"no record", BuildProxyV2("198.51.100.9", 1, "127.0.0.1", 443, {{0xE1, good}})},
      {"two records", BuildProxyV2("198.51.100.9", 1, "127.0.0.1", 443, {{kRecordTLV, good}, {kRecordTLV, good}})},
      {"record of 513 bytes", Header(Record("testlink-http", "a.example", 513))},
      {"record that runs past the header", [&] {
         std::string h = Header(good);
         h[h.size() - good.size() - 1] = char(0xff);  // its length's low byte
         return h;
       }()},
      {"kind in upper case", Header(Record("TESTLINK-HTTP", "a.example"))},
      {"unknown kind", Header(Record("ssh", "a.example"))},
      {"host name not routed", Header(Record("testlink-http", "c.example"))},
      {"host name differing in case", Header(Record("testlink-http", "A.example"))},
      {"record not JSON", Header("{kind")},
      {"kind not a string", Header(R"({"kind":1,"hostname":"a.example"})")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = Open(c.bytes + "GET / HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(s);
    EXPECT_EQ(Outcome(*s, 2s), "eof");
  }
  // The same connection still takes a good stream, IPv6 source and all.
  auto s = Open(v6);
  auto a = client_->Accept(Within(3s));
  ASSERT_TRUE(IsOk(a));
  EXPECT_EQ(a->src_ip, "2001:db8::1");
  EXPECT_EQ(a->src_port, 5);
  a->conn->Close();
  // A host name that SetRoutes has just taken away is refused from then on.
  client_->SetRoutes({"a.example"});
  auto gone = Open(Header(Record("testlink-http", "b.example")));
  ASSERT_TRUE(gone);
  EXPECT_EQ(Outcome(*gone, 2s), "eof");
}

TEST_F(Visitors, AGoodStreamCarriesTheVisitorAndTheBytesThatCameWithItsHeader) {
  // A record of exactly 512 bytes, a v4-mapped source, visitor bytes in the
  // same write as the header.
  auto s = Open(Header(Record("tls-passthrough", "b.example", 512), "::ffff:203.0.113.7", 51234) + "\x16\x03\x01hello");
  ASSERT_TRUE(s);
  auto a = client_->Accept(Within(3s));
  ASSERT_TRUE(IsOk(a));
  EXPECT_EQ(a->kind, "tls-passthrough");
  EXPECT_EQ(a->hostname, "b.example");
  EXPECT_EQ(a->node, "node-a");
  EXPECT_EQ(a->src_ip, "203.0.113.7");
  EXPECT_EQ(a->src_port, 51234);
  char got[8];
  ASSERT_TRUE(IsOk(ReadExact(*a->conn, got, 8)));
  EXPECT_EQ(std::string(got, 8), "\x16\x03\x01hello");
  ASSERT_TRUE(IsOk(WriteAll(*a->conn, "answer")));
  EXPECT_EQ(Outcome(*s, 2s), "data:answer");
  a->conn->Close();
  EXPECT_EQ(Outcome(*s, 2s), "eof");
}

TEST_F(Visitors, AHeaderTricklingInPastItsTimeIsResetEvenWhenValid) {
  std::string h = Header(Record("testlink-http", "a.example"));
  auto s = node_->OpenStream();
  ASSERT_TRUE(IsOk(s));
  auto start = steady_clock::now();
  bool reset = false;
  for (char c : h) {
    if (!WriteAll(**s, std::string(1, c))) {
      reset = true;
      break;
    }
    if (Outcome(**s, 20ms) == "eof") {
      reset = true;
      break;
    }
  }
  if (!reset) reset = Outcome(**s, 2s) == "eof";
  EXPECT_TRUE(reset);
  EXPECT_GE(steady_clock::now() - start, 450ms);
  auto a = client_->Accept(Within(300ms));
  EXPECT_FALSE(a.has_value());
}

TEST_F(Visitors, A65thStreamWaitsForRoomAndClosingResetsEveryStreamNotTaken) {
  std::vector<std::shared_ptr<frontdoor::Stream>> ss;
  for (int i = 0; i < 66; i++) ss.push_back(Open(Header(Record("testlink-http", "a.example"), "198.51.100.9", uint16_t(1000 + i))));
  std::this_thread::sleep_for(500ms);
  // Nobody took any: the ones past 64 wait rather than being reset.
  EXPECT_EQ(Outcome(*ss[65], 100ms), "timeout");
  auto first = client_->Accept(Within(3s));
  ASSERT_TRUE(IsOk(first));
  EXPECT_EQ(first->src_port, 1000);
  ASSERT_TRUE(IsOk(client_->Close()));
  for (int i = 1; i < 66; i++) {
    auto o = Outcome(*ss[i], 2s);
    EXPECT_TRUE(o == "eof" || o == "gone") << i << ": " << o;
  }
  first->conn->Close();
}

// A tiny HTTP app on loopback: answers one request with the forwarded
// visitor address it was given.
class App {
 public:
  App() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    t_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[1024];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, size_t(n));
      }
      std::string who;
      auto at = req.find("X-Forwarded-For: ");
      if (at != std::string::npos) who = req.substr(at + 17, req.find("\r\n", at) - at - 17);
      std::string body = "hello " + who;
      std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body;
      (void)!write(c, resp.data(), resp.size());
      close(c);
    });
  }
  ~App() {
    shutdown(fd_, SHUT_RDWR);
    t_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_;
  std::thread t_;
};

TEST_F(Visitors, AVisitorReachesALoopbackAppThroughAcceptWithItsAddress) {
  App app;
  auto s = Open(Header(Record("testlink-http", "a.example"), "203.0.113.50", 6000) +
                "GET / HTTP/1.1\r\nHost: a.example\r\n\r\n");
  ASSERT_TRUE(s);
  auto a = client_->Accept(Within(3s));
  ASSERT_TRUE(IsOk(a));
  // What the front does in the daemon, cut to the bone: read the request
  // head, add the visitor's address, pass it on, send back the answer.
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ReadSome(*a->conn, &c, 1)) head.push_back(c);
  head.insert(head.size() - 2, "X-Forwarded-For: " + a->src_ip + "\r\n");
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(app.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(write(fd, head.data(), head.size()), ssize_t(head.size()));
  std::string resp;
  char buf[1024];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) resp.append(buf, size_t(n));
  close(fd);
  ASSERT_TRUE(IsOk(WriteAll(*a->conn, resp)));
  a->conn->Close();
  std::string seen;
  for (;;) {
    auto o = Outcome(*s, 2s);
    if (o.rfind("data:", 0) != 0) break;
    seen += o.substr(5);
  }
  EXPECT_NE(seen.find("200 OK"), std::string::npos);
  EXPECT_NE(seen.find("hello 203.0.113.50"), std::string::npos) << seen;
}

// Over QUIC the client reaches the node at the same address, the node's UDP
// port standing beside its TCP one.
class OverQUIC : public Tunnel {
 protected:
  void SetUp() override {
    Tunnel::SetUp();
    testnode::Options o;
    o.quic = true;
    node_ = std::make_unique<TestNode>(o);
  }
  void TearDown() override {
    Tunnel::TearDown();
    node_.reset();
  }
  std::unique_ptr<TestNode> node_;
};

TEST_F(OverQUIC, GreetsSendsRoutesAnswersPingsAndCarriesVisitorStreams) {
  client_ = Dial(Make(*node_));
  client_->SetRoutes({"a.example", "b.example"});
  ASSERT_TRUE(WaitUp());
  EXPECT_EQ(client_->Status()["node-a"].transport, "quic");
  EXPECT_EQ(node_->ClientName(), "dev-123");
  ASSERT_TRUE(node_->WaitUntil([&] { return HasFrame(*node_, R"({"type":"pong","seq":2})"); }, 3s));
  auto frames = node_->Frames();
  EXPECT_EQ(frames[0], R"({"type":"hello","proto":1,"device_id":"dev-123","qvd_version":"1.0.15"})");
  EXPECT_EQ(frames[1], R"({"type":"routes","hostnames":["a.example","b.example"]})");

  // A good visitor stream: its header and the visitor's first bytes in one
  // write; the answer goes back and a clean close ends the node's side.
  auto s = node_->OpenStream();
  ASSERT_TRUE(IsOk(s));
  ASSERT_TRUE(IsOk(WriteAll(**s, Header(Record("testlink-http", "b.example"), "::ffff:203.0.113.7", 51234) +
                                       "GET / HTTP/1.1\r\n\r\n")));
  auto a = client_->Accept(Within(3s));
  ASSERT_TRUE(IsOk(a));
  EXPECT_EQ(a->kind, "testlink-http");
  EXPECT_EQ(a->hostname, "b.example");
  EXPECT_EQ(a->src_ip, "203.0.113.7");
  EXPECT_EQ(a->src_port, 51234);
  EXPECT_EQ(a->conn->RemoteAddr(), "127.0.0.1:" + node_->Addr().substr(node_->Addr().rfind(':') + 1));
  char got[18];
  ASSERT_TRUE(IsOk(ReadExact(*a->conn, got, sizeof got)));
  EXPECT_EQ(std::string(got, sizeof got), "GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(IsOk(WriteAll(*a->conn, "answer")));
  EXPECT_EQ(Outcome(**s, 2s), "data:answer");
  a->conn->Close();
  EXPECT_EQ(Outcome(**s, 2s), "eof");
  auto qs = std::dynamic_pointer_cast<quic::Stream>(*s);
  ASSERT_TRUE(qs);
  EXPECT_TRUE(node_->WaitUntil([&] { return qs->PeerStopSending().has_value(); }, 2s));
  EXPECT_EQ(qs->PeerStopSending().value_or(99), 0u);
  EXPECT_FALSE(qs->PeerReset().has_value());

  // A bad header, or one that does not arrive in time, is reset with code
  // 1, not ended; nothing reaches Accept.
  for (std::string head : {std::string("PROXY TCP4 198.51.100.9 127.0.0.1 40000 443\r\n"),
                           Header(Record("testlink-http", "a.example")).substr(0, 20)}) {
    auto bad = node_->OpenStream();
    ASSERT_TRUE(IsOk(bad));
    ASSERT_TRUE(IsOk(WriteAll(**bad, head)));
    EXPECT_EQ(Outcome(**bad, 2s), "gone");
    auto qb = std::dynamic_pointer_cast<quic::Stream>(*bad);
    ASSERT_TRUE(qb);
    EXPECT_EQ(qb->PeerReset().value_or(99), 1u);
  }
  EXPECT_FALSE(IsOk(client_->Accept(Within(300ms))));
  EXPECT_TRUE(client_->Status()["node-a"].up);
}

TEST_F(OverQUIC, StreamsCarryFarMoreThanTheirWindowBothWays) {
  client_ = Dial(Make(*node_));
  client_->SetRoutes({"a.example"});
  ASSERT_TRUE(WaitUp());
  auto s = node_->OpenStream();
  ASSERT_TRUE(IsOk(s));
  std::string up(3 << 20, '\0'), down(2 << 20, '\0');
  for (size_t i = 0; i < up.size(); i++) up[i] = char(i * 7 + i / 4093);
  for (size_t i = 0; i < down.size(); i++) down[i] = char(i * 13 + i / 977);
  auto sent_up = std::async(std::launch::async, [&] { return WriteAll(**s, Header(Record("testlink-http", "a.example")) + up); });
  auto a = client_->Accept(Within(3s));
  ASSERT_TRUE(IsOk(a));
  auto sent_down = std::async(std::launch::async, [&] { return WriteAll(*a->conn, down); });
  std::string got_up(up.size(), '\0'), got_down(down.size(), '\0');
  auto read_down = std::async(std::launch::async, [&] { return ReadExact(**s, got_down.data(), got_down.size()); });
  EXPECT_TRUE(IsOk(ReadExact(*a->conn, got_up.data(), got_up.size())));
  EXPECT_TRUE(IsOk(read_down.get()));
  EXPECT_TRUE(IsOk(sent_up.get()));
  EXPECT_TRUE(IsOk(sent_down.get()));
  EXPECT_TRUE(got_up == up);
  EXPECT_TRUE(got_down == down);
  a->conn->Close();
}

TEST_F(OverQUIC, ASilentNodeIsLeftAndDialledAgainOverQUIC) {
  client_ = Dial(Make(*node_));
  ASSERT_TRUE(WaitUp());
  auto o = testnode::Options{};
  o.ping_every = 0ms;
  node_->SetOptions(o);
  ASSERT_TRUE(node_->WaitUntil([&] { return node_->Hellos().size() >= 2; }, 5s));
  node_->SetOptions({});
  EXPECT_TRUE(WaitUp());
  EXPECT_EQ(client_->Status()["node-a"].transport, "quic");
  // Closing the client ends its QUIC connection cleanly, with code 0.
  EXPECT_FALSE(node_->LastQUICClose().has_value());
  (void)client_->Close();
  EXPECT_TRUE(node_->WaitUntil([&] { return node_->LastQUICClose().has_value(); }, 2s));
  EXPECT_EQ(node_->LastQUICClose().value_or(99), 0u);
}

TEST_F(OverQUIC, ANodeWhoseKeyIsNotPinnedIsNeverGreeted) {
  auto c = Make(*node_);
  c.edges[0].pins = {Pin{}};
  client_ = Dial(c);
  // The QUIC handshake itself completes; the client then turns the node
  // down before any greeting, on QUIC as on the fallback.
  EXPECT_TRUE(node_->WaitUntil([&] { return node_->QUICConnections() >= 2; }, 3s));
  EXPECT_TRUE(node_->Hellos().empty());
  EXPECT_FALSE(client_->Status()["node-a"].up);
}

TEST_F(Tunnel, FallsBackToTCPWhenUDPIsBlocked) {
  // Nothing on the UDP port answers at once; a port that swallows every
  // datagram costs the whole QUIC dial time first.
  struct Case {
    const char* what;
    bool swallow;
    std::chrono::milliseconds at_least, at_most;
  } cases[] = {
      {"nothing listening on UDP", false, 0ms, 1500ms},
      {"UDP dropped", true, 2800ms, 3000ms + 2000ms},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    TestNode node;
    int udp = -1;
    if (k.swallow) {
      udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(uint16_t(std::stoi(node.Addr().substr(node.Addr().rfind(':') + 1))));
      ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    auto t = Fast();
    t.quic_dial = 3s;
    auto start = steady_clock::now();
    client_ = Dial(Make(node, t));
    ASSERT_TRUE(WaitUp(true, 6s));
    auto took = steady_clock::now() - start;
    EXPECT_EQ(client_->Status()["node-a"].transport, "tcp");
    EXPECT_GE(took, k.at_least);
    EXPECT_LE(took, k.at_most);
    (void)client_->Close();
    client_.reset();
    if (udp >= 0) close(udp);
  }
}

}  // namespace
}  // namespace qv::tunnel
