// The relay service client against relay_api_peer.py over TLS 1.3 on
// loopback: the node is accepted by its pinned key alone, the request is
// the one the relay reads, and every way a call can end maps to the error
// the daemon's callers test for.
#include "qvd/frontdoor/relay/relay.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "core/errors/errors.h"
#include "testing/cert.h"
#include "testing/relay_api_peer.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::relay {
namespace {

using Json = nlohmann::json;

// Null both for success and for an error without a catalogue record, so a test that needs a plain
// error checks the status as well.
const errors::Error* Cat(const base::Status& st) { return st ? nullptr : base::As<errors::Error>(st.error()); }
std::string Evidence(const errors::Error* e) {
  return e && !e->evidence.log_lines.empty() ? e->evidence.log_lines.front() : "";
}

// A loopback port that refuses connections: bound, never listened on.
class ClosedPort {
 public:
  ClosedPort() {
    // Port 0 lets the system choose, and getsockname then tells which port it was. Keeping the
    // socket open stops others from taking the port during the test.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class EdgeClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "needs python3";
    // The client's certificate, and the roots the peer checks it against.
    client = qv::testing::MakeSelfSigned("dev-test-1", "DNS:dev-test-1");
    // Written before the peer is started, because the peer is given its path.
    ASSERT_TRUE(base::WriteFileAtomic(dir / "client.pem", client.cert_pem, 0644));
    peer = std::make_unique<qv::testing::RelayAPIPeer>(QV_RELAY_API_PEER_SCRIPT, dir.path(), dir / "client.pem");
    ASSERT_NE(peer->Port(), 0) << "the fake relay didn't start";
    auto pem = base::ReadFile(peer->CA(), 1 << 20);
    ASSERT_TRUE(IsOk(pem));
    // The pin comes from the certificate file that the peer names, so Good works only while that
    // file carries the key the peer serves with.
    auto p = PinOf(*pem);
    ASSERT_TRUE(IsOk(p));
    pin = *p;
  }
  // The callbacks count handshakes and record calls in the fixture, so a Client made here must not
  // outlive the test.
  Client Make(std::vector<Node> nodes) {
    Options o;
    o.nodes = std::move(nodes);
    o.cert = [this]() -> base::Result<ClientCert> {
      ++handshakes;
      return ClientCert{client.cert_pem, client.key_pem};
    };
    o.calls = [this](const std::string& method, const std::string& url) { calls.push_back(method + " " + url); };
    return Client(std::move(o));
  }
  Node Good(const std::string& name = "edge-a") { return Node{name, peer->Addr(), "", {pin}}; }
  // The peer lists everything it has seen since it started. A test with several cases therefore
  // compares sizes before and after.
  Json Requests() { return Json::parse(peer->Control("GET", "requests")); }
  // Arms the peer to give a chosen answer to one request on the path, so each case arms its own.
  void Fail(const std::string& path, int status, const std::string& body, const std::string& type) {
    Json f = {{"path", path}, {"status", status}, {"count", 1}, {"body", body}, {"type", type}};
    ASSERT_FALSE(peer->Control("POST", "fail", f.dump()).empty());
  }

  qv::testing::TempDir dir;
  qv::testing::TestCert client;
  std::unique_ptr<qv::testing::RelayAPIPeer> peer;
  std::string pin;
  int handshakes = 0;
  std::vector<std::string> calls;
};

TEST_F(EdgeClientTest, ACallIsThePostTheRelayReadsWithTheTokenOnlyWhenThereIsOne) {
  Client c = Make({Good()});
  const Json empty = Json::object();
  Json start;
  ASSERT_TRUE(IsOk(c.Call(base::Context::Background(), "", "POST", "device-code/start", &empty, &start)));
  EXPECT_FALSE(start.value("device_code", "").empty());
  EXPECT_EQ(start.value("verification_uri", ""), "https://edge.test/activate");

  // With a token the relay sees it; a session it doesn't know is its own
  // catalogued refusal, passed on unchanged.
  const Json app = {{"name", "shop"}};
  // The null answer means that the body would be ignored on success; the error record is still
  // decoded.
  base::Status st = c.Call(base::Context::Background(), "sess-unknown", "POST", "projects", &app, nullptr);
  ASSERT_NE(Cat(st), nullptr) << (st ? "" : st.error().Message());
  EXPECT_EQ(Cat(st)->id, "QV-ACCOUNT-003");

  Json reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["path"], "/v1/device-code/start");
  EXPECT_EQ(reqs[0]["body"], "{}");
  EXPECT_EQ(reqs[0]["host"], "edge-a") << "the node's name is the server's name, not its address";
  EXPECT_EQ(reqs[0]["headers"].value("Content-Type", ""), "application/json");
  EXPECT_FALSE(reqs[0]["headers"].contains("Authorization"));
  EXPECT_EQ(reqs[1]["headers"].value("Authorization", ""), "Bearer sess-unknown");
  EXPECT_EQ(reqs[1]["body"], R"({"name":"shop"})");
  // Each call made its own connection, showing the identity's certificate.
  EXPECT_EQ(reqs[0]["client_cn"], "dev-test-1");
  // Two calls make two handshakes. Were a connection reused, the certificate would be asked for
  // once only.
  EXPECT_EQ(handshakes, 2);
  // The URL given to the callback carries the node's name, while the connection goes to its
  // loopback address.
  EXPECT_EQ(calls, (std::vector<std::string>{"POST https://edge-a/v1/device-code/start", "POST https://edge-a/v1/projects"}));
}

TEST_F(EdgeClientTest, PinsDecideWhichNodesAreTried) {
  ClosedPort closed;
  // Pins are configured in any case, so the upper-case form must decode to the same bytes.
  std::string upper = pin;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // One digit less leaves 63, which can't be 32 bytes.
  const std::string short_pin = pin.substr(1);
  const std::string other(64, 'a');
  // A case with both id and message empty must succeed. Otherwise id stands for a catalogued error
  // and message for a plain one, and a case fills one of them at most.
  struct Case {
    const char* what;
    std::vector<Node> nodes;
    const char* id;        // the catalogued error, "" for none
    std::string message;   // a plain error's message, "" for none
    size_t reached;        // calls the peer saw
  };
  // A key that isn't pinned or a refused connection moves on to the next node, but a malformed pin
  // is a configuration error that ends the call. The good node first in the list hides the bad pin
  // behind it, and the good node second in the list is not reached past one.
  const Case cases[] = {
      {"a pin in upper case", {Node{"edge-a", peer->Addr(), "", {upper}}}, "", "", 1},
      {"a node with a key not pinned, alone", {Node{"edge-a", peer->Addr(), "", {other}}}, "QV-NETWORK-001", "", 0},
      {"a node with a key not pinned, then a good one",
       {Node{"edge-x", peer->Addr(), "", {other}}, Good("edge-b")}, "", "", 1},
      {"an unreachable node, then a good one", {Node{"edge-x", closed.Addr(), "", {pin}}, Good("edge-b")}, "", "", 1},
      {"a node with a bad pin after a good one", {Good(), Node{"edge-y", peer->Addr(), "", {short_pin}}}, "", "", 1},
      {"a pin of 63 digits", {Node{"edge-y", peer->Addr(), "", {short_pin}}, Good()}, "",
       "daemon: edge edge-y: bad pin \"" + short_pin + "\"", 0},
      {"a pin that is not hexadecimal", {Node{"edge-y", peer->Addr(), "", {std::string(64, 'g')}}}, "",
       "daemon: edge edge-y: bad pin \"" + std::string(64, 'g') + "\"", 0},
  };
  size_t before = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Client c = Make(k.nodes);
    const Json empty = Json::object();
    base::Status st = c.Call(base::Context::Background(), "", "POST", "device-code/start", &empty, nullptr);
    if (std::string(k.id).empty() && k.message.empty()) {
      EXPECT_TRUE(IsOk(st));
    } else if (!std::string(k.id).empty()) {
      ASSERT_NE(Cat(st), nullptr);
      EXPECT_EQ(Cat(st)->id, k.id);
    } else {
      ASSERT_FALSE(st);
      // A bad pin is reported as a plain error, not as a catalogued network failure.
      EXPECT_EQ(Cat(st), nullptr);
      EXPECT_EQ(st.error().Message(), k.message);
    }
    const size_t now = Requests().size();
    // A handshake refused over the key must not let a request through, which is why the case of
    // the unpinned node alone expects 0.
    EXPECT_EQ(now - before, k.reached);
    before = now;
  }
}

TEST_F(EdgeClientTest, TheKeyNotPinnedIsTheEvidenceWhenNoNodeAnswers) {
  Client c = Make({Node{"edge-a", peer->Addr(), "", {std::string(64, '0')}}});
  base::Status st = c.Call(base::Context::Background(), "", "POST", "logout", nullptr, nullptr);
  ASSERT_NE(Cat(st), nullptr);
  EXPECT_EQ(Cat(st)->id, "QV-NETWORK-001");
  // The text set by the peer check must win over curl's own message for the failed handshake.
  EXPECT_EQ(Evidence(Cat(st)), "daemon: edge key not pinned");

  // With no nodes the loop has nothing to try, so the id is the same but the evidence names the
  // configuration.
  Client none = Make({});
  st = none.Call(base::Context::Background(), "", "POST", "logout", nullptr, nullptr);
  ASSERT_NE(Cat(st), nullptr);
  EXPECT_EQ(Cat(st)->id, "QV-NETWORK-001");
  EXPECT_EQ(Evidence(Cat(st)), "no Edge nodes configured");
}

TEST_F(EdgeClientTest, AnswersThatEndTheCall) {
  ClosedPort closed;
  struct Case {
    const char* what;
    int status;
    std::string body, type;
    const char* id;
    std::string evidence_prefix;
  };
  // The 17 characters before the filler and the 2 after it make the body 19 bytes longer than
  // kMaxAnswer. Cut to the limit it loses its closing quote and can't be parsed.
  const std::string long_answer = "{\"device_code\": \"" + std::string(kMaxAnswer, 'x') + "\"}";
  // An empty prefix means that the evidence isn't checked, as for the record that the relay itself
  // wrote.
  const Case cases[] = {
      {"a gateway's HTML page", 502, "<html>bad gateway</html>", "text/html", "QV-EDGE-003",
       "edge edge-a: 502 Bad Gateway"},
      {"the relay's own error record", 404,
       R"({"id": "QV-ACCOUNT-003", "category": "edge", "sentence": "Sign in first."})", "application/json",
       "QV-ACCOUNT-003", ""},
      {"an error status without a record id", 500, R"({"message": "oops"})", "application/json", "QV-EDGE-003",
       "edge edge-a: 500 Internal Server Error"},
      {"a success whose body is not JSON", 200, "<html>ok</html>", "text/html", "QV-EDGE-003", "edge answer: "},
      {"a success longer than the limit", 200, long_answer, "application/json", "QV-EDGE-003", "edge answer: "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Fail("/v1/device-code/start", k.status, k.body, k.type);
    // A node that answers ends the call: the good node after it is not asked.
    Client c = Make({Node{"edge-x", closed.Addr(), "", {pin}}, Good(), Good("edge-c")});
    const size_t before = Requests().size();
    Json ans;
    const Json empty = Json::object();
    base::Status st = c.Call(base::Context::Background(), "", "POST", "device-code/start", &empty, &ans);
    ASSERT_NE(Cat(st), nullptr);
    EXPECT_EQ(Cat(st)->id, k.id);
    if (!k.evidence_prefix.empty()) {
      // rfind from position 0 is a test for the prefix. What follows "edge answer: " is the
      // parser's wording and isn't fixed here.
      EXPECT_EQ(Evidence(Cat(st)).rfind(k.evidence_prefix, 0), 0u) << Evidence(Cat(st));
    }
    if (std::string(k.id) == "QV-ACCOUNT-003") {
      // The sentence comes from the record in the body, which shows that it was passed on and not
      // replaced by the catalogue's.
      EXPECT_EQ(Cat(st)->sentence, "Sign in first.");
    }
    // Exactly one more request: the dead node saw none, and the node behind the answering one
    // wasn't asked.
    EXPECT_EQ(Requests().size() - before, 1u);
  }
}

TEST(EdgeSegment, EscapesWhatCannotStandInAPathSegment) {
  EXPECT_EQ(Segment("prj-0001"), "prj-0001");
  EXPECT_EQ(Segment("shop.test"), "shop.test");
  // The percent sign is escaped too, so text that already looks escaped survives as it was
  // written.
  EXPECT_EQ(Segment("a/b?c d%"), "a%2Fb%3Fc%20d%25");
}

}  // namespace
}  // namespace qv::relay
