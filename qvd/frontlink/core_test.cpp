// The daemon's side of the link against a front played by the test on the
// real front socket: what a new front is given, calls and cancels, and what
// happens to reports that are malformed or out of range.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/unix_socket.h"
#include "core/errors/errors.h"
#include "qvd/front/listener.h"
#include "qvd/frontlink/conn.h"
#include "qvd/frontlink/core.h"
#include "qvd/frontlink/testkit.h"
#include "qvd/frontlink/wire.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::frontlink {
namespace {

using ::testing::HasSubstr;

// A front played by the test.
struct FakeFront {
  // The test's end of the link. Most tests speak through Next and Say and use c itself for the
  // descriptors that travel beside the frames.
  std::unique_ptr<Conn> c;
  // Says hello before the constructor returns, so the next frame to read is already the daemon's
  // reply: a setup when the version matches, an exit when it doesn't.
  explicit FakeFront(const std::string& sock, int version = kVersion) {
    auto fd = base::ConnectUnix(sock);
    EXPECT_TRUE(fd.has_value());
    c = std::make_unique<Conn>(std::move(*fd));
    EXPECT_TRUE(c->WriteFrame(R"({"t":"hello","a":{"version":)" + std::to_string(version) + "}}").has_value());
  }
  // A read or decode that fails marks the test as failed and gives an empty Message, so the
  // caller's check of kind fails too instead of reading through a missing value.
  Message Next() {
    auto f = c->ReadFrame(std::chrono::seconds(10));
    EXPECT_TRUE(IsOk(f));
    if (!f) return {};
    auto m = Decode(*f, true);
    EXPECT_TRUE(m.has_value()) << *f;
    return m ? *m : Message{};
  }
  // Gives the frame undecoded, for tests that compare the exact text sent. A failed read gives "".
  std::string Raw() {
    auto f = c->ReadFrame(std::chrono::seconds(10));
    return f ? *f : "";
  }
  void Say(const std::string& env) { ASSERT_TRUE(c->WriteFrame(env).has_value()); }
  // True when the daemon closed the connection.
  bool Dropped() {
    // Frames the daemon sent before it closed are read and thrown away here, so a test may call
    // this with messages still unread, and can't read them afterwards.
    for (;;) {
      auto f = c->ReadFrame(std::chrono::seconds(10));
      if (!f) return true;
    }
  }
};

// A Core on a real socket in a temporary directory, with its log lines and visits recorded. The
// recording members are declared before core and so outlive it.
struct Fixture {
  testing::TempDir dir{"qv-core"};
  std::vector<std::string> log;
  std::mutex mu;
  std::vector<std::string> visits;
  std::unique_ptr<Core> core;
  explicit Fixture(CoreConfig c = {}) {
    // These assignments overwrite what the test put into c. Settings not named here, such as
    // open_wait, hello_wait and nodes, stay as the test chose them.
    c.sock = dir / "front/front.sock";
    // The fake front lives in the test process, so the user the core expects at the other end is
    // our own.
    c.peer_uid = int(::geteuid());
    c.host_id = "host";
    c.gate_key = {7, 7};
    c.log = base::Logger("qvd: ");
    // Runs while the test may be reading visits, hence the lock. A GET answered with 200 for
    // project a is kept as "a GET 200".
    c.events.visit = [this](const std::vector<Visit>& lines) {
      std::lock_guard lk(mu);
      for (const Visit& v : lines) visits.push_back(v.project + " " + v.line.method + " " + std::to_string(v.line.status));
    };
    // Installed before Core::New, so lines logged while the core starts are caught as well.
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lk(mu);
      log.emplace_back(line);
    });
    auto r = Core::New(std::move(c));
    EXPECT_TRUE(r.has_value());
    core = std::move(*r);
  }
  ~Fixture() {
    // The core goes first, while the sink still records what it logs on the way down. The sink
    // must then be removed before log and mu are destroyed, since it holds this.
    core.reset();
    base::SetLogSink(nullptr);
  }
  std::string Sock() { return dir / "front/front.sock"; }
  // The lines are joined just as they came, so tests look for substrings, or for "" when nothing
  // may have been logged.
  std::string Log() {
    std::lock_guard lk(mu);
    std::string s;
    for (auto& l : log) s += l;
    return s;
  }
  // Reading the setup message doesn't yet mean the core has taken the front into use, so tests
  // wait here before they make calls. It polls up to 500 times 10 ms, about 5 seconds.
  void WaitConnected() {
    for (int i = 0; i < 500 && !core->Connected(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(core->Connected());
  }
};

// The certificates given before any front reach the front that connects,
// and a relay stream is copied both ways through the end the front got.
TEST(FrontLinkCore, CertificatesReachANewFrontAndRelayStreamsAreCopiedBothWays) {
  Fixture f;
  // The test's end of a relay stream, and the stream the daemon holds.
  auto stream = [] {
    auto p = base::UnixSocketPair();
    EXPECT_TRUE(p.has_value());
    // Release hands the first descriptor to the stream, which owns it from then on. The second
    // stays with the test as the visitor's end.
    return std::make_pair(frontdoor::SocketStream(p->a.Release()), std::move(p->b));
  };
  // Waits up to 5 seconds for one read. The end of the stream gives "", while silence gives a text
  // of its own, so a check for "" can't pass merely because nothing arrived.
  auto read = [](int fd) {
    char b[64];
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return std::string("(nothing within 5 s)");
    ssize_t n = ::read(fd, b, sizeof b);
    return n > 0 ? std::string(b, size_t(n)) : std::string();
  };
  // Without a front the stream is closed at once.
  auto [lost, lost_end] = stream();
  f.core->ServeEdgeStream("tls-passthrough", "a.test", "203.0.113.9", lost);
  EXPECT_EQ(read(lost_end.Get()), "");

  // Succeeds with no front connected: the entries are remembered, and there is no one to wait for.
  ASSERT_TRUE(f.core->SetCertificates({{"a.test", false, "CHAIN", "KEY"}}).has_value());
  FakeFront fr(f.Sock());
  EXPECT_EQ(fr.Next().kind, "setup");
  f.WaitConnected();
  // The certificates aren't part of the setup message. They follow it as a call of their own,
  // whose id the answer below has to repeat.
  Message certs = fr.Next();
  ASSERT_EQ(certs.kind, "set_certs");
  const auto& got = std::any_cast<CertsMsg>(&certs.arg)->certs;
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "a.test");
  EXPECT_EQ(got[0].chain, "CHAIN");
  fr.Say(R"({"t":"answer","id":)" + std::to_string(certs.id) + "}");

  auto [conn, visitor] = stream();
  f.core->ServeEdgeStream("tls-passthrough", "a.test", "203.0.113.9", conn);
  Message m = fr.Next();
  ASSERT_EQ(m.kind, "edge_stream");
  EXPECT_EQ(std::any_cast<EdgeStreamMsg>(&m.arg)->hostname, "a.test");
  EXPECT_EQ(std::any_cast<EdgeStreamMsg>(&m.arg)->src, "203.0.113.9");
  // The descriptor travels beside the edge_stream frame and is taken off the connection
  // separately, after the frame has been read.
  auto fds = fr.c->Take(1);
  ASSERT_TRUE(fds.has_value());
  // Just the number is borrowed here. The vector still owns the descriptor, which is why resetting
  // its element below closes the front's end.
  const int front_end = (*fds)[0].Get();
  // The bytes go from visitor to conn, are copied by the core into its half of the socket pair,
  // and come out at front_end. The second write takes the same way back.
  ASSERT_EQ(::write(visitor.Get(), "hello", 5), 5);
  EXPECT_EQ(read(front_end), "hello");
  ASSERT_EQ(::write(front_end, "served", 6), 6);
  EXPECT_EQ(read(visitor.Get()), "served");
  // The front's end closing ends the visitor's stream too.
  (*fds)[0].Reset();
  EXPECT_EQ(read(visitor.Get()), "");
}

TEST(FrontLinkCore, WithoutAFrontCallsFailAndStateIsRemembered) {
  CoreConfig c;
  // TailscaleOpen waits this long for a front to appear. The default of 10 seconds would be spent
  // in full here, as none comes.
  c.open_wait = std::chrono::milliseconds(50);
  Fixture f(c);
  EXPECT_FALSE(f.core->Connected());
  // Queries that can't return an error give a neutral value without a front: offline, -1 free
  // addresses, idle, no requests.
  EXPECT_EQ(f.core->TailscaleStatus("a").state, "offline");
  EXPECT_EQ(f.core->TailscaleFreeAddresses(), -1);
  EXPECT_TRUE(f.core->WaitIdle(base::Context::Background(), "http://x", std::chrono::seconds(1)));
  EXPECT_EQ(f.core->RequestsHour("a"), 0);
  auto open = f.core->TailscaleOpen();
  ASSERT_TRUE(open.has_value());
  EXPECT_FALSE(*open);
  auto ex = f.core->TailscaleExpose(base::Context::Background(), "a", {"a"});
  ASSERT_FALSE(ex.has_value());
  EXPECT_EQ(ex.error().Message(), "the part of Quorvane that puts apps online isn't running");
  // The daemon numbers the counts itself, so ids go up from 1 even without a front. Stopping one
  // that no front was counting gives 0.
  EXPECT_EQ(f.core->StartCount("a"), 1);
  EXPECT_EQ(f.core->StartCount("a"), 2);
  EXPECT_EQ(f.core->StopCount(1), 0);

  f.core->SetUpstreams("a", {"http://10.0.0.2:3000"});
  f.core->SetUpstreams("gone", {"http://10.0.0.3:3000"});
  // An empty list removes the project's entry. The setup below therefore carries one upstream
  // entry, for "a", and nothing for "gone".
  f.core->SetUpstreams("gone", {});
  f.core->SetShielded({"b", "a"});
  // The setup message has room for one dashboard. The first goes in it, and the second has to
  // follow as a set_dashboard message of its own.
  f.core->SetDashboardUpstream("dash", "http://127.0.0.1:1");
  f.core->SetDashboardUpstream("dash2", "http://127.0.0.1:2");
  f.core->SetProjects({{"a", proxy::Route{"a", true, "h", {}}}});

  FakeFront front(f.Sock());
  Message setup = front.Next();
  ASSERT_EQ(setup.kind, "setup");
  // The namespace has to be spelled out: inside a test body, plain Setup finds a member that
  // gtest's Test class declares to catch misspellings of SetUp.
  const auto& s = *std::any_cast<frontlink::Setup>(&setup.arg);
  EXPECT_EQ(s.host_id, "host");
  EXPECT_EQ(s.gate_key, (std::vector<uint8_t>{7, 7}));
  EXPECT_EQ(s.upstreams.size(), 1u);
  // Given as b, a and kept as a set, so it arrives in sorted order.
  EXPECT_EQ(s.shielded, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(s.dashboard.has_value());
  EXPECT_EQ(s.dashboard->project, "dash");
  // No Cloudflare token and no backend were set, and what was not set is absent from the message
  // rather than sent empty.
  EXPECT_FALSE(s.cloudflared.has_value());
  EXPECT_FALSE(s.backend.has_value());
  Message second = front.Next();
  EXPECT_EQ(second.kind, "set_dashboard");
  EXPECT_EQ(std::any_cast<DashboardMsg>(&second.arg)->project, "dash2");
  f.WaitConnected();
  // Tailscale was wanted before the front came: asking again reaches it.
  // The same shielded set in another order sends nothing.
  f.core->SetShielded({"a", "b"});
  f.core->SetBackend({"b", "a", "a"}, "http://gw");
  f.core->SetBackend({"a", "b"}, "http://gw");
  // That set_backend is the next frame shows the reordered shielded set sent nothing. The project
  // list is sorted and freed of duplicates on the way: b, a, a arrives as a, b.
  Message backend = front.Next();
  EXPECT_EQ(backend.kind, "set_backend");
  EXPECT_EQ(std::any_cast<BackendMsg>(&backend.arg)->projects, (std::vector<std::string>{"a", "b"}));
}

TEST(FrontLinkCore, CallsCancelsAndAnswers) {
  Fixture f;
  FakeFront front(f.Sock());
  ASSERT_EQ(front.Next().kind, "setup");
  f.WaitConnected();

  // The call blocks until its answer comes, so it runs on another thread while this one plays the
  // front.
  auto hour = std::async(std::launch::async, [&] { return f.core->RequestsHour("a"); });
  Message call = front.Next();
  EXPECT_EQ(call.kind, "requests_hour");
  // The first call on a fresh link has id 1, which the answer below relies on.
  EXPECT_EQ(call.id, 1u);
  front.Say(R"({"t":"answer","id":1,"a":{"n":7}})");
  EXPECT_EQ(hour.get(), 7);

  // A call bounded by its caller: the end of the context sends "cancel"
  // for that id, and the late answer is taken without harm.
  auto c = base::Context::WithCancel(base::Context::Background());
  auto expose = std::async(std::launch::async, [&] { return f.core->TailscaleExpose(c.ctx, "a", {"a"}); });
  Message ex = front.Next();
  EXPECT_EQ(ex.kind, "ts_expose");
  // The context ends after ts_expose has been read, so the call is certainly under way and the
  // cancel has an id to name.
  c.cancel();
  Message cancel = front.Next();
  EXPECT_EQ(cancel.kind, "cancel");
  EXPECT_EQ(cancel.id, ex.id);
  auto r = expose.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
  front.Say(R"({"t":"answer","id":)" + std::to_string(ex.id) + R"(,"a":{"address":""}})");

  // An error the front wrote never reaches the caller as written.
  auto key = std::async(std::launch::async, [&] { return f.core->SetTailscaleKey("k", {}); });
  Message set = front.Next();
  EXPECT_EQ(set.kind, "ts_set_key");
  front.Say(R"({"t":"answer","id":)" + std::to_string(set.id) + R"(,"err":{"msg":"disk full"}})");
  auto st = key.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "the part of Quorvane that puts apps online reported a problem");
  // An error in an answer fails that one call. The link stays up, as it also did after the late
  // answer above.
  EXPECT_TRUE(f.core->Connected());
  EXPECT_THAT(f.Log(), HasSubstr("qvd: front: error: disk full"));

  // Visits: every line in order, to the callback.
  front.Say(R"({"t":"visits","a":{"lines":[)"
            R"({"project":"a","line":{"time":"2026-01-02T03:04:05Z","hostname":"h","visitor_ip":"10.0.0.9","method":"GET","status":200,"bytes":5,"duration":0.5}},)"
            R"({"project":"a","line":{"time":"2026-01-02T03:04:06Z","hostname":"h","visitor_ip":"","method":"POST","status":404,"bytes":0,"duration":0}}]}})");
  // Visits get no answer to wait for, so this polls for up to 2 seconds. The lock lives in its own
  // block and is free during the sleep, or the callback couldn't add its lines.
  for (int i = 0; i < 200; i++) {
    {
      std::lock_guard lk(f.mu);
      if (f.visits.size() == 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Declared after f, so it is released before the fixture is torn down. The core's last log lines
  // need the same mutex.
  std::lock_guard lk(f.mu);
  EXPECT_EQ(f.visits, (std::vector<std::string>{"a GET 200", "a POST 404"}));
}

TEST(FrontLinkCore, ReportsThatAreRefusedDropTheFront) {
  // A valid visitor line. One case cuts off its closing brace and appends an unknown field, so
  // that field is all that is wrong with it.
  const std::string line = R"({"time":"2026-01-02T03:04:05Z","hostname":"h","visitor_ip":"","method":"GET","status":200,"bytes":1,"duration":0})";
  // env is what the front says, logged is what must follow "dropped: " in the log. Each report has
  // one thing wrong: an unknown project, an address one label short (node.ts.net), a field too
  // many, an empty list, a lower-case method, status 1000, a negative Down, a sign-in step without
  // its URL or with a foreign host, a block without a visitor, an answer to no call, a repeated
  // hello.
  struct Case {
    std::string env, logged;
  } cases[] = {
      {R"({"t":"online","a":{"project":"stranger","address":"https://node.tail1.ts.net"}})", "frontlink: bad online"},
      {R"({"t":"online","a":{"project":"a","address":"https://node.ts.net"}})", "frontlink: bad online"},
      {R"({"t":"online","a":{"project":"a","address":"https://node.tail1.ts.net","yes":true}})", "frontlink: bad online"},
      {R"({"t":"visits","a":{"lines":[]}})", "frontlink: empty visits"},
      {R"({"t":"visits","a":{"lines":[{"project":"a","line":)" + line.substr(0, line.size() - 1) +
           R"(,"x":1}}]}})",
       "frontlink: visits: "},
      {R"({"t":"visits","a":{"lines":[{"project":"a","line":{"time":"2026-01-02T03:04:05Z","hostname":"h","visitor_ip":"","method":"get","status":200,"bytes":1,"duration":0}}]}})",
       "frontlink: bad visitor line"},
      {R"({"t":"visits","a":{"lines":[{"project":"a","line":{"time":"2026-01-02T03:04:05Z","hostname":"h","visitor_ip":"","method":"GET","status":1000,"bytes":1,"duration":0}}]}})",
       "frontlink: bad visitor line"},
      {R"({"t":"heal","a":{"heal":{"Project":"a","Address":"","Phase":"later","Fails":0,"Down":0,"Retry":0}}})", "frontlink: bad heal"},
      {R"({"t":"heal","a":{"heal":{"Project":"a","Address":"","Phase":"back","Fails":0,"Down":-1,"Retry":0}}})", "frontlink: bad heal"},
      {R"({"t":"setup_action","a":{"event":{"provider":"tailscale","step":"signing-in"}}})", "frontlink: bad setup_action: no page"},
      {R"({"t":"setup_action","a":{"event":{"provider":"tailscale","step":"signing-in","url":"https://evil.example/a"}}})", "frontlink: bad setup_action: bad event"},
      {R"({"t":"block","a":{"project":"stranger","visitor":"203.0.113.9","rule":"scanner","until":"2026-01-02T04:04:05Z"}})",
       "frontlink: bad block"},
      {R"({"t":"block","a":{"project":"a","visitor":"","rule":"scanner","until":"2026-01-02T04:04:05Z"}})",
       "frontlink: bad block"},
      {R"({"t":"answer","id":99})", "frontlink: an answer to 99, never asked"},
      {R"({"t":"hello","a":{"version":5}})", "frontlink: a second hello"},
  };
  Fixture f;
  // Makes "a" a project the core knows. The reports about "a" then get as far as the check they
  // are meant for, while "stranger" is refused for its name.
  f.core->SetUpstreams("a", {"http://10.0.0.2:1"});
  for (const auto& c : cases) {
    // Every refused report costs the connection, so each case brings a new front. The core stays
    // the same throughout and has to go on accepting them.
    FakeFront front(f.Sock());
    ASSERT_EQ(front.Next().kind, "setup");
    f.WaitConnected();
    front.Say(c.env);
    EXPECT_TRUE(front.Dropped()) << c.env;
    EXPECT_THAT(f.Log(), HasSubstr("qvd: front: dropped: " + c.logged)) << c.env;
  }
  // Accepted, for contrast: a heal with no address, phase "back".
  FakeFront front(f.Sock());
  ASSERT_EQ(front.Next().kind, "setup");
  f.WaitConnected();
  front.Say(R"({"t":"heal","a":{"heal":{"Project":"a","Address":"","Phase":"back","Fails":1,"Down":0,"Retry":0}}})");
  // A heal is not answered. It was sent ahead of this call's answer on the same connection, so
  // getting the 3 back shows that the heal was taken and the link kept.
  auto hour = std::async(std::launch::async, [&] { return f.core->RequestsHour("a"); });
  Message call = front.Next();
  // A status answer out of range costs the link and gives the caller the
  // neutral answer.
  front.Say(R"({"t":"answer","id":)" + std::to_string(call.id) + R"(,"a":{"n":3}})");
  EXPECT_EQ(hour.get(), 3);
  auto status = std::async(std::launch::async, [&] { return f.core->TailscaleStatus("a"); });
  Message ts = front.Next();
  front.Say(R"({"t":"answer","id":)" + std::to_string(ts.id) + R"(,"a":{"status":{"state":"dancing"}}})");
  EXPECT_EQ(status.get().state, "offline");
  EXPECT_TRUE(front.Dropped());
  EXPECT_THAT(f.Log(), HasSubstr("front: dropped: frontlink: answer to ts_status: bad status"));
}

TEST(FrontLinkCore, ANewFrontReplacesTheOldAndOldVersionsAreToldToExit) {
  Fixture f;
  FakeFront old(f.Sock(), 4);
  // A front of another version gets this frame in place of a setup and is never taken into use.
  EXPECT_EQ(old.Raw(), R"({"t":"exit"})");
  EXPECT_THAT(f.Log(), HasSubstr("front: version 4, the core speaks 6: told to exit"));

  FakeFront first(f.Sock());
  ASSERT_EQ(first.Next().kind, "setup");
  f.WaitConnected();
  auto pending = std::async(std::launch::async, [&] { return f.core->TailscaleFreeAddresses(); });
  // Reading the call here makes sure it is waiting on the first front before the second one
  // connects.
  EXPECT_EQ(first.Next().kind, "ts_free");
  FakeFront second(f.Sock());
  ASSERT_EQ(second.Next().kind, "setup");
  EXPECT_TRUE(first.Dropped());
  EXPECT_EQ(pending.get(), -1);  // the call on the first front ends with no front
  f.WaitConnected();
}

// A front that connects and never says hello is let go after the wait, with
// nothing logged, and the socket goes on taking fronts.
TEST(FrontLinkCore, AFrontThatNeverSaysHelloIsLetGoQuietly) {
  CoreConfig c;
  // Shortened from the default of 10 seconds, so the wait can be measured below.
  c.hello_wait = std::chrono::milliseconds(300);
  Fixture f(c);
  // A bare connection, because FakeFront would say hello at once.
  auto fd = base::ConnectUnix(f.Sock());
  ASSERT_TRUE(fd.has_value());
  Conn silent(std::move(*fd));
  const auto start = std::chrono::steady_clock::now();
  auto r = silent.ReadFrame(std::chrono::seconds(10));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.has_value()) << "the core spoke first: " << *r;
  // The clock starts after the connect, so a little of the core's 300 ms may already be gone. The
  // lower bound leaves 50 ms for that.
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_LT(waited, std::chrono::seconds(5)) << "the silent front was kept";
  EXPECT_FALSE(f.core->Connected());
  // A refused report leaves a "dropped" line in the log. Running out of time before the hello must
  // leave none.
  EXPECT_EQ(f.Log(), "");
  FakeFront front(f.Sock());
  EXPECT_EQ(front.Next().kind, "setup");
  f.WaitConnected();
}

// What the front wrote in an error reaches the log only when it is short and
// printable, and never the caller; one that is neither costs the link.
TEST(FrontLinkCore, ErrorsFromTheFrontAreNeverPassedOnAsWritten) {
  // Starts from a real catalogue entry and then overwrites two fields, so the rest of the record
  // is well formed. Giving another id this way yields an error the daemon's own catalogue doesn't
  // have.
  auto catalogued = [](const std::string& sentence, const std::string& id = "QV-FRONTDOOR-004") {
    auto e = errors::New("QV-FRONTDOOR-004");
    EXPECT_TRUE(e.has_value());
    e->id = id;
    e->sentence = sentence;
    return R"({"catalog":)" + errors::Marshal(*e) + "}";
  };
  // The daemon's own sentence for QV-FRONTDOOR-004. The caller gets this one whatever sentence the
  // front sent along with the id.
  const std::string ours = "Tailscale couldn't be reached from this computer: the connection to Tailscale failed.";
  const std::string refused = "qvd: front: dropped: frontlink: bad error in the answer to ts_set_key";
  // An empty logged or unlogged is not checked. The limit is tested on both sides: a plain message
  // of 1024 bytes is logged and 1025 cost the link. A catalogued sentence of 1025 bytes costs
  // nothing, since the id alone is enough for the caller, but it is kept out of the log.
  struct Case {
    std::string what, err;
    std::string caller;  // the error's text, or its sentence when catalogued; "": the link is dropped
    std::string logged, unlogged;
  } cases[] = {
      {"1024 bytes", R"({"msg":")" + std::string(1024, 'x') + R"("})", ErrFrontFailed.Message(),
       "qvd: front: error: " + std::string(1024, 'x'), ""},
      {"1025 bytes", R"({"msg":")" + std::string(1025, 'x') + R"("})", "", refused, "front: error: x"},
      {"a control character", R"({"msg":"disk\u0007full"})", "", refused, "front: error: disk"},
      {"a catalogued error in the front's words", catalogued("the front says: run this <script>"), ours,
       "qvd: front: QV-FRONTDOOR-004: the front says: run this <script>", ""},
      {"a catalogued error over 1024 bytes", catalogued(std::string(1025, 'y')), ours, "", "yyyy"},
      {"an id the daemon lacks", catalogued("x", "QV-FRONTDOOR-999"), "", refused, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fixture for each case, so the log holds this case's lines and no others. The checks
    // for text that must be absent depend on that.
    Fixture f;
    FakeFront front(f.Sock());
    ASSERT_EQ(front.Next().kind, "setup");
    f.WaitConnected();
    auto key = std::async(std::launch::async, [&] { return f.core->SetTailscaleKey("k", {}); });
    Message set = front.Next();
    ASSERT_EQ(set.kind, "ts_set_key");
    front.Say(R"({"t":"answer","id":)" + std::to_string(set.id) + R"(,"err":)" + c.err + "}");
    auto st = key.get();
    ASSERT_FALSE(st.has_value());
    if (c.caller.empty()) {
      // When the bad answer costs the link, the waiting call ends as if there were no front, with
      // no trace of what the front wrote.
      EXPECT_TRUE(base::Is(st.error(), ErrNoFront)) << st.error().Message();
      EXPECT_TRUE(front.Dropped());
    } else {
      // A catalogued error is compared by its sentence, a plain one by its message. As gives null
      // for the plain kind.
      const auto* e = base::As<errors::Error>(st.error());
      EXPECT_EQ(e ? e->sentence : st.error().Message(), c.caller);
      EXPECT_TRUE(f.core->Connected());
    }
    if (!c.logged.empty()) {
      EXPECT_THAT(f.Log(), HasSubstr(c.logged));
    }
    if (!c.unlogged.empty()) {
      EXPECT_THAT(f.Log(), ::testing::Not(HasSubstr(c.unlogged)));
    }
  }
}

// The daemon's own bound on passed listeners: 250 go in one message, 251
// are refused before anything is sent, both to the front that is up (which
// is let go) and to every new one (which is not taken into use).
TEST(FrontLinkCore, AtMost250ListenersGoToTheFront) {
  std::vector<std::shared_ptr<front::Listener>> lns;
  front::LAN lan;
  for (int i = 0; i < 251; i++) {
    // Port 0 lets the system pick a free port for each of the 251 listeners. lns keeps its own
    // share of them for the check at the end.
    auto l = front::ListenTCP("127.0.0.1", 0);
    ASSERT_TRUE(IsOk(l));
    lns.push_back(*l);
    lan.apps.push_back({"app" + std::to_string(i), "app.lan.test", *l});
  }
  front::LAN most = lan;
  // A copy without the last app: most has 250 listeners, just within the limit, and lan has 251.
  most.apps.pop_back();
  Fixture f;
  FakeFront front(f.Sock());
  ASSERT_EQ(front.Next().kind, "setup");
  f.WaitConnected();
  // Taken once the link is up. Both ends of the link are in this process, so the count covers the
  // core's descriptors as well as the test's.
  const size_t fds = testkit::OpenFds();
  f.core->SetLAN(most);
  Message set = front.Next();
  ASSERT_EQ(set.kind, "set_lan");
  EXPECT_EQ(std::any_cast<LanMsg>(&set.arg)->apps.size(), 250u);
  auto passed = front.c->Take(250);
  ASSERT_TRUE(IsOk(passed));
  EXPECT_EQ(front.c->Queued(), 0u);
  // The test's 250 received descriptors have to be closed before counting. Any surplus over the
  // earlier number would then be a duplicate left open on the daemon's side.
  passed->clear();
  EXPECT_EQ(testkit::OpenFds(), fds) << "the daemon kept a duplicate";

  f.core->SetLAN(lan);
  EXPECT_TRUE(front.Dropped());
  EXPECT_EQ(front.c->Queued(), 0u) << "descriptors went out with a refused message";
  EXPECT_THAT(f.Log(), HasSubstr("qvd: front: set_lan: frontlink: 251 LAN listeners, at most 250"));
  FakeFront next(f.Sock());
  // The setup frame itself still goes out. The remembered LAN state is refused right after it, so
  // this front is let go before it counts as connected.
  ASSERT_EQ(next.Next().kind, "setup");
  EXPECT_TRUE(next.Dropped());
  EXPECT_FALSE(f.core->Connected());
  EXPECT_THAT(f.Log(), HasSubstr("qvd: front: setup: frontlink: 251 LAN listeners, at most 250"));
  // What went to the front were duplicates. The originals belong to the daemon and must still be
  // open after both the accepted and the refused message.
  for (const auto& l : lns) EXPECT_GE(l->Fd(), 0) << "the daemon's own listener was closed";
}

TEST(FrontLinkCore, AddressesAndSignInLinksHaveTheDoorsShape) {
  Fixture f;
  // A valid address is https with exactly two labels before ts.net, and nothing after the host but
  // a port or a single slash. Ports 8443 and 10000 pass, 8080 and a bare colon don't. Capitals are
  // accepted in the scheme but not in the host, and a label may have 63 characters, not 64.
  struct Case {
    std::string url;
    bool ok;
  } addresses[] = {
      {"https://node.tail1.ts.net", true},     {"https://node.tail1.ts.net/", true},
      {"HTTPS://node.tail1.ts.net:8443", true}, {"https://node.tail1.ts.net:10000", true},
      {"https://node.ts.net", false},          {"https://a.node.tail1.ts.net", false},
      {"https://node.tail1.ts.net:8080", false}, {"https://node.tail1.ts.net:", false},
      {"https://node.tail1.ts.net/x", false},  {"https://node.tail1.ts.net?", false},
      {"https://node.tail1.ts.net#f", false},  {"https://u@node.tail1.ts.net", false},
      {"http://node.tail1.ts.net", false},     {"https://Node.tail1.ts.net", false},
      {"https://-node.tail1.ts.net", false},   {"https://" + std::string(63, 'a') + ".t.ts.net", true},
      {"https://" + std::string(64, 'a') + ".t.ts.net", false},
  };
  for (const auto& c : addresses) EXPECT_EQ(f.core->Address(c.url), c.ok) << c.url;
  // Path, query and fragment are free, but the host must match exactly, so even an explicit :443
  // is refused. So are a line break and a link that is too long: the last one has 28 + 2048 = 2076
  // characters.
  EXPECT_TRUE(f.core->SignIn("https://login.tailscale.com/a/xyz?q=1#f"));
  EXPECT_FALSE(f.core->SignIn("https://login.tailscale.com:443/a"));
  EXPECT_FALSE(f.core->SignIn("https://login.tailscale.com/a\n"));
  EXPECT_FALSE(f.core->SignIn("https://login.tailscale.com/" + std::string(2048, 'a')));
}

// The nodes a front asked for, as the daemon's part runs them.
struct RecNodes final : FrontNodes {
  // The core calls in while the test reads the record through Calls, so both sides take this lock.
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<std::shared_ptr<front::Listener>> listeners;
  bool fail = false;
  base::Status Start(const base::Context&, const std::string& folder, const std::string& hostname) override {
    std::lock_guard lk(mu);
    calls.push_back("start " + folder + " " + hostname);
    // The path in the text stands for a detail that belongs in the daemon's log and must not show
    // up in the answer to the front.
    if (fail) return base::New("no namespace for /secret/path");
    return base::Ok();
  }
  base::Result<base::Fd> Listen(const base::Context&, const std::string& folder) override {
    std::lock_guard lk(mu);
    calls.push_back("listen " + folder);
    auto ln = front::ListenTCP("127.0.0.1", 0);
    if (!ln) return ln.error();
    listeners.push_back(*ln);
    // The caller gets a duplicate it can close, while the listener kept in listeners stays open.
    return base::Fd(::dup((*ln)->Fd()));
  }
  void Stop(const std::string& folder) override {
    std::lock_guard lk(mu);
    calls.push_back("stop " + folder);
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
};

// A front asks the daemon to run its nodes: each answer carries the call's
// id, a listener comes as a descriptor, a failure's cause stays in the
// daemon's log, a folder that could name a path ends the link, and a front
// that goes leaves no node running but a newer front's.
TEST(FrontLinkCore, TheDaemonRunsTheFrontsNodesWhileItsLinkLasts) {
  auto nodes = std::make_shared<RecNodes>();
  CoreConfig c;
  c.nodes = nodes;
  Fixture f(std::move(c));
  // On the heap, so the test can destroy this front halfway through, after a newer one has
  // replaced it.
  auto fr = std::make_unique<FakeFront>(f.Sock());
  Message setup = fr->Next();
  ASSERT_EQ(setup.kind, "setup");
  EXPECT_TRUE(std::any_cast<frontlink::Setup>(&setup.arg)->nodes);
  f.WaitConnected();

  // These ids are chosen by the front and are separate from those of the core's own calls. The
  // reply is a node_answer rather than an answer, so the two can't be mixed up.
  fr->Say(R"({"t":"node_start","id":1,"a":{"folder":"_host","hostname":"quorvane-abc123"}})");
  Message m = fr->Next();
  ASSERT_EQ(m.kind, "node_answer");
  EXPECT_EQ(m.id, 1u);
  EXPECT_FALSE(m.err);

  fr->Say(R"({"t":"node_listen","id":2,"a":{"folder":"_host"}})");
  m = fr->Next();
  ASSERT_EQ(m.kind, "node_answer");
  EXPECT_EQ(m.id, 2u);
  EXPECT_FALSE(m.err);
  auto fds = fr->c->Take(1);
  ASSERT_TRUE(IsOk(fds));
  int on = 0;
  socklen_t len = sizeof on;
  // SO_ACCEPTCONN reads 1 on a socket that is listening, which tells the passed descriptor from an
  // ordinary connection.
  ASSERT_EQ(::getsockopt((*fds)[0].Get(), SOL_SOCKET, SO_ACCEPTCONN, &on, &len), 0);
  EXPECT_EQ(on, 1) << "the passed descriptor is a listener";

  // A node it never started gets no listener.
  fr->Say(R"({"t":"node_listen","id":3,"a":{"folder":"shop"}})");
  m = fr->Next();
  ASSERT_TRUE(m.err);
  // A refusal comes as a frame alone. A descriptor beside it would be left in the queue and be
  // taken for a later one.
  EXPECT_EQ(fr->c->Queued(), 0u);

  nodes->fail = true;
  fr->Say(R"({"t":"node_start","id":4,"a":{"folder":"shop","hostname":"shop"}})");
  m = fr->Next();
  ASSERT_TRUE(m.err);
  EXPECT_EQ(m.err->msg, "the daemon could not start the node; its log says why");
  EXPECT_THAT(f.Log(), HasSubstr("front: node shop: no namespace for /secret/path"));
  nodes->fail = false;

  // A stop has no id and gets no answer, so the next frame read is the answer to the start of
  // "blog".
  fr->Say(R"({"t":"node_stop","a":{"folder":"shop"}})");
  fr->Say(R"({"t":"node_start","id":5,"a":{"folder":"blog","hostname":"blog"}})");
  EXPECT_EQ(fr->Next().kind, "node_answer");

  // A newer front replaces it: the older one's nodes stop with its link,
  // and the newer one's start of "blog" is its own, whichever comes first.
  FakeFront next(f.Sock());
  EXPECT_EQ(next.Next().kind, "setup");
  next.Say(R"({"t":"node_start","id":1,"a":{"folder":"blog","hostname":"blog"}})");
  EXPECT_EQ(next.Next().kind, "node_answer");
  EXPECT_TRUE(fr->Dropped());
  fr.reset();
  // The replaced link is cleaned up in the background, so its stops may come a little after the
  // connection closes. This waits up to 2 seconds for the one of _host.
  for (int i = 0; i < 200; i++) {
    auto calls = nodes->Calls();
    if (std::count(calls.begin(), calls.end(), "stop _host")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Leaves time for a late "stop blog" to show up, which the check below would then find as the
  // last call.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto calls = nodes->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "stop _host"), 1) << ::testing::PrintToString(calls);
  // Searches from the end for the last call about blog. Two orders are right: the old link stops
  // blog and the new one starts it, or the new one starts it first and the old link, no longer its
  // owner, leaves it alone. Both end with "start blog blog".
  auto last_blog = std::find_if(calls.rbegin(), calls.rend(), [](const std::string& c) { return c.ends_with(" blog"); });
  ASSERT_NE(last_blog, calls.rend());
  EXPECT_EQ(*last_blog, "start blog blog") << ::testing::PrintToString(calls);

  // Paths are not folders.
  for (const char* bad : {R"({"t":"node_start","id":2,"a":{"folder":"../etc","hostname":"x"}})",
                          R"({"t":"node_start","id":2,"a":{"folder":"a/b","hostname":"x"}})",
                          R"({"t":"node_start","id":2,"a":{"folder":"blog","hostname":"a b"}})"}) {
    // Each of these is set up like any other front and then loses its link over one bad request:
    // two folders that could name a path, and a host name with a space.
    FakeFront bad_front(f.Sock());
    EXPECT_EQ(bad_front.Next().kind, "setup");
    bad_front.Say(bad);
    EXPECT_TRUE(bad_front.Dropped()) << bad;
  }
  EXPECT_THAT(f.Log(), HasSubstr("front: dropped: frontlink: bad node folder"));
  EXPECT_THAT(f.Log(), HasSubstr("front: dropped: frontlink: bad node host name"));
  calls = nodes->Calls();
  // The refused folder must not have reached the nodes at all, not even as a stop when its link
  // ended.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.find("etc") != std::string::npos; }), 0);
}

}  // namespace
}  // namespace qv::frontlink
