/*
 * Runs the client against HTTPS servers on the loopback interface and checks what it sends, what
 * it keeps and how it fails. The fixture's client has its own dial function, which connects to the
 * test server whatever the host, so peer.example needs no name lookup and the public address check
 * is not in the way; that check has a test of its own. Dial counts, the last host and port asked
 * for, and the requests the server recorded show what left the client.
 */
#include "qvd/pairing/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/remotes/tls_test_server.h"
#include "testing/cert.h"
#include "testing/status.h"
#include "testing/tls_peer.h"

namespace qv::pairing {
namespace {

namespace rt = qv::remotes::testing;

TEST(PublicAddr, DialsOnlyPublicAddresses) {
  struct Case {
    const char* ip;
    bool ok;
  } cases[] = {
      {"8.8.8.8", true},
      {"1.1.1.1", true},
      {"10.1.2.3", false},
      {"172.16.0.1", false},
      {"172.32.0.1", true},
      {"192.168.1.1", false},
      {"127.0.0.1", false},
      {"169.254.1.1", false},
      {"100.64.0.1", false},
      {"100.128.0.1", true},
      {"198.18.0.1", false},
      {"198.20.0.1", true},
      {"192.0.0.8", false},
      {"0.1.2.3", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"224.0.0.1", false},
      {"::", false},
      {"::1", false},
      {"fe80::1", false},
      {"fd00::1", false},
      {"ff02::1", false},
      {"2606:4700::1111", true},
      {"::ffff:10.0.0.1", false},
      {"::ffff:8.8.8.8", true},
      {"64:ff9b::a00:1", false},    // NAT64 of 10.0.0.1
      {"64:ff9b::808:808", true},   // NAT64 of 8.8.8.8
      {"2002:c0a8:101::1", false},  // 6to4 of 192.168.1.1
      {"2002:808:808::1", true},    // 6to4 of 8.8.8.8
      {"not an address", false},
  };
  for (const Case& c : cases) EXPECT_EQ(PublicAddr(c.ip), c.ok) << c.ip;
}

// Gives the same 64 characters for any input. That is enough here, as the tests look only at how
// the Authorization header begins.
class FixedSigner final : public Signer {
 public:
  std::string Sign(std::string_view) const override { return std::string(64, 's'); }
};

// A client whose every connection goes to one loopback HTTPS server with a
// certificate for peer.example.
class ClientTest : public ::testing::Test {
 protected:
  // Starts a server with a new certificate in place of the one before. Clients from Make read srv
  // and ca when they dial, so one made earlier reaches the new server too.
  void Serve(std::function<rt::Reply(const rt::Seen&)> handler) {
    // The name has to match the host in Peer's address, or the client's host name check would fail
    // the handshake.
    auto c = qv::testing::MakeSelfSigned("peer.example", "DNS:peer.example");
    srv = std::make_unique<rt::TLSServer>(rt::Cert{c.cert_pem, c.key_pem}, std::move(handler));
    // A self-signed certificate is its own authority, so the client can be told to trust it
    // directly.
    ca = c.cert_pem;
  }
  // Without an identity both self and signer stay unset, which Send refuses.
  Client Make(bool with_identity = true) {
    Client cl;
    if (with_identity) {
      cl.self = std::string(64, 'a');
      cl.signer = &signer;
    }
    cl.dial = [this](const base::Context& ctx, const std::string& hp) -> base::Result<Dialled> {
      // Plays a machine that can't be reached. The attempt is still counted, so tests can tell a
      // failed dial from none.
      if (!srv) {
        ++dials;
        last_dial = hp;
        return base::New("nothing listens");
      }
      return Dial(ctx, hp, srv->Port(), ca);
    };
    return cl;
  }
  // A connection to the loopback port, whatever the address.
  base::Result<Dialled> Dial(const base::Context&, const std::string& hp, int port, const std::string& ca_pem) {
    ++dials;
    // Keeps what the client asked for, after its address was brought into normal form and given a
    // port.
    last_dial = hp;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The host in hp plays no part in where the connection goes.
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return base::New("connection refused");
    }
    // The descriptor passes to RoundTrip, which closes it from here on.
    return Dialled{fd, ca_pem};
  }
  Machine Peer(const std::string& address = "https://peer.example") {
    Machine m;
    m.name = "peer";
    m.host_id = std::string(64, 'b');
    m.address = address;
    return m;
  }
  // A hello with filler for its key and proof. Pair hands back the answering hello unchecked, so
  // the proof needn't be a real one.
  static Hello SomeHello() {
    Hello h;
    h.v = 1;
    h.host_id = std::string(64, 'c');
    h.name = "me";
    h.sign_key = EncodeSignKey(std::string(32, 'k'));
    h.address = "https://me.example";
    h.proof = std::string(64, 'd');
    return h;
  }

  FixedSigner signer;
  std::unique_ptr<rt::TLSServer> srv;
  std::string ca;
  std::atomic<int> dials{0};
  std::string last_dial;
  base::Context bg = base::Context::Background();
};

// Covers the checks made before a connection is opened. The streamed case passes an empty
// BodyRead, which would throw if it were called, and a length of -1.
TEST_F(ClientTest, RefusesBeforeSendingAnything) {
  Serve([](const rt::Seen&) { return rt::Reply{}; });
  Client cl = Make();
  Client anon = Make(false);
  // Turns a success into "sent", so a call that wrongly goes through shows up as a plain text
  // difference.
  auto err = [](const auto& r) { return r ? std::string("sent") : r.error().Message(); };
  struct Case {
    const char* what;
    std::string got, text;
  } cases[] = {
      {"no identity", err(anon.DoJSON(bg, Peer(), "GET", "/v1/machine")), "pairing: client without identity"},
      {"a target without a slash", err(cl.DoJSON(bg, Peer(), "GET", "v1/machine")), "pairing: uri must start with /"},
      {"a streamed body of unknown length", err(cl.Stream(bg, Peer(), "PUT", "/v1/x", BodyRead(), -1, "", 100)),
       "pairing: a streamed body needs its length"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.text) << c.what;
  // Only https addresses are taken. The call fails while the address is checked, ahead of signing
  // and dialling.
  EXPECT_FALSE(cl.DoJSON(bg, Peer("http://peer.example"), "GET", "/v1/machine"));
  // A server was running all along, so no dials and no recorded requests mean that the calls
  // really stopped early.
  EXPECT_EQ(dials.load(), 0);
  EXPECT_TRUE(rt::Targets(*srv).empty());
}

TEST_F(ClientTest, SignedCallCarriesItsHeadersAndNoBodyWhenEmpty) {
  Serve([](const rt::Seen&) { return rt::Reply{200, {{"Content-Type", "application/json"}}, R"({"ok":true})"}; });
  Client cl = Make();
  // An upper-case host in the stored address is called in lower case.
  auto got = cl.DoJSON(bg, Peer("https://PEER.example"), "GET", "/v1/machine?x=1");
  ASSERT_TRUE(IsOk(got));
  EXPECT_EQ(got->first, 200);
  EXPECT_EQ(got->second, R"({"ok":true})");
  // The address names no port, so 443 was filled in.
  EXPECT_EQ(last_dial, "peer.example:443");
  auto seen = srv->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/machine?x=1");
  EXPECT_EQ(seen[0].headers["host"], "peer.example");
  // A call without a body still says so by sending the digest of an empty one.
  EXPECT_EQ(seen[0].headers["x-quorvane-body-sha256"], BodySum(""));
  EXPECT_TRUE(seen[0].headers["authorization"].starts_with("Quorvane-Machine ")) << seen[0].headers["authorization"];
  // Content-Type is left out because no body was given, and the address header because the client
  // has no address function yet.
  EXPECT_EQ(seen[0].headers.count("content-type"), 0u);
  EXPECT_EQ(seen[0].headers.count("x-quorvane-address"), 0u);
  EXPECT_EQ(seen[0].headers["accept"], "application/json");
  EXPECT_TRUE(seen[0].body.empty());

  // With an own address and a body: both are sent, the body's digest too.
  cl.address = [] { return std::string("https://me.example"); };
  const std::string body = R"({"a":1})";
  ASSERT_TRUE(IsOk(cl.DoJSON(bg, Peer(), "POST", "/v1/projects", &body)));
  // The earlier list is a copy and doesn't grow with the second call, so it is fetched again.
  seen = srv->Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].body, body);
  EXPECT_EQ(seen[1].headers["x-quorvane-body-sha256"], BodySum(body));
  EXPECT_EQ(seen[1].headers["x-quorvane-address"], "https://me.example");
  EXPECT_EQ(seen[1].headers["content-type"], "application/json");
}

TEST_F(ClientTest, AFetchHandsASuccessfulAnswerToItsSinkAndKeepsOthers) {
  // Larger than the client's 64 KiB read buffer, so it takes at least 5 pieces to arrive (300000 /
  // 65536 is about 4.6).
  const std::string big(300000, 'x');
  // Read by the server's handler while the test thread waits in the call, hence atomic. Changing
  // it switches the same server from success to refusal.
  std::atomic<int> status{200};
  Serve([&](const rt::Seen&) { return rt::Reply{status.load(), {}, status == 200 ? big : R"({"id":"QV-X"})"}; });
  Client cl = Make();
  std::string sunk;
  int chunks = 0;
  BodySink sink = [&](std::string_view c) {
    sunk.append(c);
    ++chunks;
    return base::Ok();
  };
  auto got = cl.Fetch(bg, Peer(), "GET", "/v1/machine-backups/a/b", sink, 1 << 20);
  ASSERT_TRUE(IsOk(got));
  EXPECT_EQ(got->status, 200);
  EXPECT_TRUE(got->body.empty()) << "the bytes went to the sink only";
  EXPECT_EQ(sunk, big);
  EXPECT_GT(chunks, 1);
  EXPECT_EQ(srv->Requests().back().headers["x-quorvane-body-sha256"], BodySum(""));

  // More than the limit fails; a failing sink's error is the result.
  sunk.clear();
  // The limit of 1000 bytes is far below the 300000 sent. With a sink that is an error, whereas
  // without one the body would be cut and marked.
  EXPECT_FALSE(cl.Fetch(bg, Peer(), "GET", "/v1/x", sink, 1000));
  BodySink broken = [](std::string_view) -> base::Status { return base::New("disk full"); };
  auto failed = cl.Fetch(bg, Peer(), "GET", "/v1/x", broken, 1 << 20);
  ASSERT_FALSE(failed);
  // The text is exactly the sink's, without the "read from" that the client puts before failures
  // of the connection.
  EXPECT_EQ(failed.error().Message(), "disk full");

  // A refusal is kept in the answer, not sunk.
  status = 404;
  sunk.clear();
  got = cl.Fetch(bg, Peer(), "GET", "/v1/x", sink, 1 << 20);
  ASSERT_TRUE(IsOk(got));
  EXPECT_EQ(got->status, 404);
  // A status of 300 or more goes round the sink, so the caller can read the refusal without mixing
  // it into a download.
  EXPECT_EQ(got->body, R"({"id":"QV-X"})");
  EXPECT_TRUE(sunk.empty());
}

// What a successful answer brings reaches the sink as it arrives, not once
// the answer has ended, so that a stream of events can be passed on while
// it runs; a relay hears of the head first.
TEST_F(ClientTest, AStreamedAnswerReachesTheSinkWhileItRuns) {
  const struct {
    const char* name;
    bool relay;
  } cases[] = {{"fetch", false}, {"relay", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The head and a first event, then the rest held back until the first
    // has been read (or 5 s passed).
    std::atomic<bool> go_on{false}, early{false};  // early: the first event came while the rest was held
    // This peer sends raw bytes, so the test decides when each part of the answer leaves. The
    // chunk size b is hexadecimal for 11, the length of "data: one" and its two line ends.
    qv::testing::TLSPeer peer("peer.example", [&](const qv::testing::TLSPeer::Send& send) {
      send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
           "b\r\ndata: one\n\n\r\n");
      // At most 500 waits of 10 ms, so a client that holds the event back fails the test after 5 s
      // and doesn't hang it.
      for (int i = 0; i < 500 && !go_on; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // Noted before the second event is sent, so it is true only if the sink had the first one by
      // then.
      early = go_on.load();
      send("b\r\ndata: two\n\n\r\n0\r\n\r\n");
    });
    Client cl = Make();
    cl.dial = [&](const base::Context& ctx, const std::string& hp) { return Dial(ctx, hp, peer.Port(), peer.CertPEM()); };
    std::string sunk, told;
    BodySink sink = [&](std::string_view piece) {
      sunk.append(piece);
      // Searches all the text so far, because an event may arrive in more than one piece.
      if (sunk.find("data: one\n\n") != std::string::npos) go_on = true;
      return base::Ok();
    };
    AnswerHead head = [&](int status, std::string_view type, std::optional<uint64_t> length) -> base::Status {
      // " sized" would appear only if the head gave a length; a chunked answer has none, which the
      // expected text below confirms.
      told = std::to_string(status) + " " + std::string(type) + (length ? " sized" : "");
      EXPECT_TRUE(sunk.empty()) << "the head comes before the body";
      return base::Ok();
    };
    base::Result<Answer> got = c.relay ? cl.Relay(bg, Peer(), "GET", "/v1/x", nullptr, nullptr, 0, BodySum(""), "",
                                                  head, sink, 1 << 20)
                                       : cl.Fetch(bg, Peer(), "GET", "/v1/x", sink, 1 << 20);
    ASSERT_TRUE(IsOk(got));
    EXPECT_EQ(got->status, 200);
    EXPECT_TRUE(early) << "the first event waited for the end";
    EXPECT_EQ(sunk, "data: one\n\ndata: two\n\n");
    // Fetch passes no head callback, so told stays empty for it.
    EXPECT_EQ(told, c.relay ? "200 text/event-stream" : "");
  }
}

// The 70000 spaces pass the 65536 bytes kept of a pairing answer, so that case also covers a 200
// that was cut. All three must come back as Refused with the status the server sent, not as
// Unreachable.
TEST_F(ClientTest, PairingAnswersThatAreNoHelloAreRefusals) {
  struct Case {
    const char* what;
    rt::Reply reply;
    int status;
  } cases[] = {
      {"a conflict", {409, {{"Content-Type", "application/json"}}, R"({"id":"QV-PAIR-006"})"}, 409},
      {"200 that is not JSON", {200, {}, "hello there"}, 200},
      {"200 that is too long", {200, {}, std::string(70000, ' ')}, 200},
  };
  for (const Case& c : cases) {
    Serve([r = c.reply](const rt::Seen&) { return r; });
    auto got = Make().Pair(bg, "https://peer.example", SomeHello());
    ASSERT_FALSE(got) << c.what;
    const auto* refused = base::As<Refused>(got.error());
    ASSERT_NE(refused, nullptr) << c.what << ": " << got.error().Message();
    EXPECT_EQ(refused->Status(), c.status) << c.what;
    EXPECT_LE(refused->Body().size(), 65536u) << c.what;
  }
  // The right answer is a hello, and the request was the hello itself.
  Hello answer = SomeHello();
  // A name other than the request's makes sure that the hello returned is the server's and not the
  // one sent.
  answer.name = "peer";
  Serve([&](const rt::Seen&) { return rt::Reply{200, {}, MarshalHello(answer)}; });
  auto got = Make().Pair(bg, "https://peer.example", SomeHello());
  ASSERT_TRUE(IsOk(got));
  EXPECT_EQ(*got, answer);
  auto seen = srv->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method + " " + seen[0].target, "POST /v1/pair");
  EXPECT_EQ(seen[0].body, MarshalHello(SomeHello()));
  // Pairing is the one call that isn't signed.
  EXPECT_EQ(seen[0].headers.count("authorization"), 0u);
}

// Two ways of getting no usable answer: a redirect from a live server and a failed dial. Both have
// to be found as Unreachable by callers.
TEST_F(ClientTest, RedirectsAndDeadPeersAreUnreachable) {
  Serve([](const rt::Seen&) { return rt::Reply{302, {{"Location", "https://elsewhere.example/"}}, ""}; });
  auto got = Make().DoJSON(bg, Peer(), "GET", "/v1/machine");
  ASSERT_FALSE(got);
  ASSERT_NE(base::As<Unreachable>(got.error()), nullptr);
  // The redirect error stays in the chain, so a caller can still tell it from a machine that is
  // down.
  EXPECT_TRUE(base::Is(got.error(), ErrNoRedirect)) << got.error().Message();
  // A single recorded request shows that the client didn't try again after the redirect.
  EXPECT_EQ(rt::Targets(*srv).size(), 1u);

  // With no server the fixture's dial function returns an error, which RoundTrip must wrap like
  // its own.
  srv.reset();
  auto dead = Make().DoJSON(bg, Peer(), "GET", "/v1/machine");
  ASSERT_FALSE(dead);
  EXPECT_NE(base::As<Unreachable>(dead.error()), nullptr) << dead.error().Message();
}

}  // namespace
}  // namespace qv::pairing
