/*
 * Checks the framed connection between daemon and front over real socket pairs, then the JSON
 * envelope carried in its frames. The frame tests drive two connected ends through writes, reads
 * and the descriptor queue, and sometimes write raw bytes to a connection's socket to produce
 * input that the writing side would refuse. Two of them compare the process's open descriptor
 * count before and after, so a descriptor left open anywhere in between fails them. The envelope
 * tests need no socket: they decode literal JSON as one reader or the other, and compare encoded
 * records with exact text.
 */
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/unix_socket.h"
#include "qvd/frontlink/conn.h"
#include "qvd/frontlink/records.h"
#include "qvd/frontlink/wire.h"
#include "testing/status.h"

namespace qv::frontlink {
namespace {

using ::testing::HasSubstr;

// Counts the entries of /proc/self/fd, skipping "." and "..". The directory's own descriptor is
// counted too, but equally on each call, so the result is good for comparing two counts rather
// than as an absolute number.
size_t OpenFds() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') n++;
  ::closedir(d);
  return n;
}

// Two connected ends in one process, both with the default limits. Each Conn is held by pointer so
// that a test can drop one end early and let the other see the stream end.
struct Pair {
  std::unique_ptr<Conn> a, b;
  Pair() {
    auto p = base::UnixSocketPair();
    a = std::make_unique<Conn>(std::move(p->a));
    b = std::make_unique<Conn>(std::move(p->b));
  }
};

// The frame's length prefix: four bytes, most significant first. Header(10) gives 0, 0, 0, 10;
// Header(65537) gives 0, 1, 0, 1.
std::string Header(size_t n) {
  return {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
}

TEST(FrontLinkFrames, LimitsAndTheOutOfStepStream) {
  Pair p;
  std::string max(kMaxFrame, 'x');
  // The writer has its own thread because a frame this large may not fit in the socket's buffer:
  // the write can then finish only while the other end is reading.
  std::thread w([&] { ASSERT_TRUE(p.a->WriteFrame(max).has_value()); });
  auto got = p.b->ReadFrame();
  w.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), kMaxFrame);

  auto big = p.a->WriteFrame(std::string(kMaxFrame + 1, 'x'));
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(base::Is(big.error(), ErrTooLarge));

  // A length over the limit is refused before a byte of its envelope.
  std::string raw = Header(kMaxFrame + 1) + "{}";
  // Written straight to the socket, since WriteFrame would refuse this size itself. Only two bytes
  // follow the length, so the expected error can come only from judging the length alone.
  ASSERT_EQ(::write(p.a->Fd(), raw.data(), raw.size()), ssize_t(raw.size()));
  auto over = p.b->ReadFrame();
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(), "frontlink: message over 64 KiB");
}

// The daemon's state goes to the front in frames of up to 32 MiB; what the
// front sends the daemon keeps the 64 KiB bound, and the daemon refuses a
// longer length before it reads the envelope.
TEST(FrontLinkFrames, TheDaemonsStateFramesAreLargerThanTheFronts) {
  auto p = base::UnixSocketPair();
  // The second argument bounds what a Conn reads and the third what it writes, so the two ends
  // must mirror each other: one end's write limit is the other's read limit.
  Conn daemon(std::move(p->a), kMaxFrame, kMaxStateFrame), front(std::move(p->b), kMaxStateFrame, kMaxFrame);
  std::string state(kMaxStateFrame, 'x');
  std::thread w([&] { EXPECT_TRUE(daemon.WriteFrame(state).has_value()); });
  auto got = front.ReadFrame();
  w.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), kMaxStateFrame);

  struct Case {
    Conn& from;
    size_t n;
    // Each direction has its own error, so the case also shows which of the two limits refused the
    // write.
    const base::Err& want;
  } cases[] = {{daemon, kMaxStateFrame + 1, ErrStateTooLarge}, {front, kMaxFrame + 1, ErrTooLarge}};
  for (const auto& c : cases) {
    auto st = c.from.WriteFrame(std::string(c.n, 'x'));
    ASSERT_FALSE(st.has_value()) << c.n;
    EXPECT_TRUE(base::Is(st.error(), c.want)) << st.error().Message();
  }
  // This length is over the daemon's read limit but far below its write limit, so the check fails
  // if the two limits are swapped.
  std::string raw = Header(kMaxFrame + 1) + "{}";
  ASSERT_EQ(::write(front.Fd(), raw.data(), raw.size()), ssize_t(raw.size()));
  auto over = daemon.ReadFrame();
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(base::Is(over.error(), ErrTooLarge));
}

TEST(FrontLinkFrames, SplitFramesAndEmptyOnes) {
  Pair p;
  std::string env = R"({"t":"hello","a":{"version":5}})";
  // The envelope is 31 bytes long, so the stream is 0, 0, 0, 31, the text, then four zero bytes:
  // an empty frame right behind a full one.
  std::string raw = Header(env.size()) + env + Header(0);
  std::thread w([&] {
    // One byte per write, with a pause, makes it likely that both the length and the body reach
    // the reader in pieces and have to be put together.
    for (char c : raw) {
      ASSERT_EQ(::write(p.a->Fd(), &c, 1), 1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  auto one = p.b->ReadFrame();
  auto two = p.b->ReadFrame();
  w.join();
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, env);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(*two, "");
  EXPECT_FALSE(Decode(*two, false).has_value());  // empty is not JSON

  // A deadline bounds the wait; a short stream is an error, not a frame.
  auto late = p.b->ReadFrame(std::chrono::milliseconds(50));
  EXPECT_FALSE(late.has_value());
  // Ten bytes are promised and one is sent before the writing end goes, so the stream ends inside
  // a frame.
  std::string part = Header(10) + "{";
  ASSERT_EQ(::write(p.a->Fd(), part.data(), part.size()), ssize_t(part.size()));
  p.a.reset();
  auto cut = p.b->ReadFrame();
  ASSERT_FALSE(cut.has_value());
  EXPECT_THAT(cut.error().Message(), HasSubstr("EOF"));
}

TEST(FrontLinkFrames, DescriptorsQueueInArrivalOrder) {
  // Taken before the inner scope opens. The connections, the queued descriptors and the taken ones
  // must all be gone before the second count, which is why the body has a block of its own.
  size_t before = OpenFds();
  {
    Pair p;
    int pipes[3][2];
    for (auto& pp : pipes) ASSERT_EQ(::pipe(pp), 0);
    std::vector<int> first = {pipes[0][0], pipes[1][0]}, second = {pipes[2][0]};
    // A plain frame, then one with two descriptors, then one with one: the
    // descriptors come with the later frames' bytes and wait in the queue.
    ASSERT_TRUE(p.a->WriteFrame("one").has_value());
    ASSERT_TRUE(p.a->WriteFrameWithFds("two", first).has_value());
    ASSERT_TRUE(p.a->WriteFrameWithFds("three", second).has_value());
    ASSERT_EQ(*p.b->ReadFrame(), "one");
    ASSERT_EQ(*p.b->ReadFrame(), "two");
    ASSERT_EQ(*p.b->ReadFrame(), "three");
    // None from the first frame, two from the second and one from the third. Reading a frame only
    // queues its descriptors; Take hands them out, oldest first.
    EXPECT_EQ(p.b->Queued(), 3u);
    auto two = p.b->Take(2);
    ASSERT_TRUE(two.has_value());
    // Paired by position: the first descriptor is the first pipe.
    ASSERT_EQ(::write(pipes[0][1], "A", 1), 1);
    char c = 0;
    ASSERT_EQ(::read((*two)[0].Get(), &c, 1), 1);
    EXPECT_EQ(c, 'A');
    EXPECT_EQ(p.b->Queued(), 1u);
    // One is left and two are asked for. The failed call also drops that one, so a short set
    // cannot be paired with a later frame.
    auto none = p.b->Take(2);  // more than are queued: all closed
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().Message(), "frontlink: set_lan without its listeners");
    EXPECT_EQ(p.b->Queued(), 0u);
    // Passing a descriptor gives the receiver its own copy, so the six originals are still the
    // test's to close.
    for (auto& pp : pipes) ::close(pp[0]), ::close(pp[1]);
  }
  EXPECT_EQ(OpenFds(), before);
}

TEST(FrontLinkFrames, CutControlDataLeavesNothingOpen) {
  size_t before = OpenFds();
  {
    Pair p;
    // One more than a read has room for: the kernel cuts the control data
    // (MSG_CTRUNC), the ones that fit are queued, the rest never arrive.
    std::vector<int> fds;
    int pp[2];
    ASSERT_EQ(::pipe(pp), 0);
    // The same read end repeated is enough: each entry arrives as a separate descriptor.
    for (size_t i = 0; i < kMaxPassed + 1; i++) fds.push_back(pp[0]);
    ASSERT_TRUE(p.a->WriteFrameWithFds("lan", fds).has_value());
    ASSERT_EQ(*p.b->ReadFrame(), "lan");
    EXPECT_EQ(p.b->Queued(), kMaxPassed);
    // Asking for one more than is queued fails and empties the queue. The second half relies on
    // that: leftovers would be counted with its own descriptors.
    EXPECT_FALSE(p.b->Take(kMaxPassed + 1).has_value());
    ::close(pp[0]);
    ::close(pp[1]);
    // Exactly the limit arrives whole in one read.
    ASSERT_EQ(::pipe(pp), 0);
    fds.assign(kMaxPassed, pp[0]);
    ASSERT_TRUE(p.a->WriteFrameWithFds("lan", fds).has_value());
    ASSERT_EQ(*p.b->ReadFrame(), "lan");
    auto all = p.b->Take(kMaxPassed);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->size(), kMaxPassed);
    ::close(pp[0]);
    ::close(pp[1]);
  }
  EXPECT_EQ(OpenFds(), before);
}

// Each row is decoded as one reader, and the same kind can pass or fail by direction: "setup" is
// unknown when the reader is not the front. An id of 0 counts as no id, so "exit" with it passes,
// while "set_shield" with id 3 is refused. An answer holding both a payload and an error is
// accepted, although Encode does not write one.
TEST(FrontLinkEnvelope, DecodeRefusals) {
  struct Case {
    std::string env;
    bool front;
    std::string want;  // "" accepted; else a part of the error
  } cases[] = {
      {R"({"t":"exit"})", true, ""},
      {"{\"t\":\"exit\"}  \n", true, ""},
      {R"({"t":"exit","id":0})", true, ""},
      {R"({"t":"exit"} {"t":"exit"})", true, "frontlink: trailing data"},
      {R"({"t":"exit","x":1})", true, "x"},
      {R"({"t":"setup","a":{}})", false, R"(frontlink: unknown message "setup")"},
      {R"({"t":"nope"})", true, R"(frontlink: unknown message "nope")"},
      {R"({"t":"hello"})", false, "frontlink: hello without its payload"},
      {R"({"t":"exit","a":{}})", true, R"(frontlink: bad message "exit")"},
      {R"({"t":"cancel"})", true, R"(frontlink: bad message "cancel")"},
      {R"({"t":"answer"})", false, R"(frontlink: bad message "answer")"},
      {R"({"t":"ts_open"})", true, R"(frontlink: bad message "ts_open")"},
      {R"({"t":"set_shield","id":3,"a":{"projects":[]}})", true, R"(frontlink: bad message "set_shield")"},
      {R"({"t":"exit","err":{"msg":"x"}})", true, R"(frontlink: bad message "exit")"},
      {R"({"t":"hello","a":{"version":5,"extra":1}})", false, "frontlink: hello: "},
      {R"({"t":"answer","id":7,"a":{"n":1},"err":{"msg":"m"}})", false, ""},
      {R"({"t":"ts_status","id":2,"a":{"project":"p"}})", true, ""},
      // The front's calls about its nodes go the other way, and their
      // answers carry an id and at most an error.
      {R"({"t":"node_start","id":4,"a":{"folder":"_host","hostname":"quorvane-abc123"}})", false, ""},
      {R"({"t":"node_start","a":{"folder":"_host"}})", false, R"(frontlink: bad message "node_start")"},
      {R"({"t":"node_listen","id":5,"a":{"folder":"_host"}})", true, R"(frontlink: unknown message "node_listen")"},
      {R"({"t":"node_stop","a":{"folder":"shop"}})", false, ""},
      {R"({"t":"node_answer","id":5})", true, ""},
      {R"({"t":"node_answer","id":5,"err":{"msg":"m"}})", true, ""},
      {R"({"t":"node_answer"})", true, R"(frontlink: bad message "node_answer")"},
      {R"({"t":"node_answer","id":5,"a":{}})", true, R"(frontlink: bad message "node_answer")"},
  };
  for (const auto& c : cases) {
    auto m = Decode(c.env, c.front);
    if (c.want.empty()) {
      EXPECT_TRUE(IsOk(m)) << c.env;
    } else {
      ASSERT_FALSE(m.has_value()) << c.env;
      EXPECT_THAT(m.error().Message(), HasSubstr(c.want)) << c.env;
    }
  }
  // Pins the size of the kind table: adding or removing a kind must change this number too.
  EXPECT_EQ(KindCount(), 52u);
}

TEST(FrontLinkEnvelope, EncodeAndRecordForms) {
  base::json::Value a = base::json::Value::object();
  a["n"] = 1;
  // Both a payload and an error are given; the error wins and {"n":1} does not appear in the text.
  auto env = Encode("answer", 9, &a, base::New("it broke"));
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(*env, R"({"t":"answer","id":9,"err":{"msg":"it broke"}})");
  EXPECT_EQ(*Encode("exit", 0, nullptr), R"({"t":"exit"})");

  HealMsg h;
  h.heal.project = "p";
  h.heal.phase = "back";
  // A duration is written as whole nanoseconds, so 2 s becomes 2000000000. Fields left at their
  // defaults are still written.
  h.heal.down = std::chrono::seconds(2);
  EXPECT_EQ(base::json::Marshal(base::json::Encode(h)),
            R"({"heal":{"Project":"p","Address":"","Phase":"back","Fails":0,"Down":2000000000,"Retry":0}})");
  ExpiryMsg e;
  EXPECT_EQ(base::json::Marshal(base::json::Encode(e)), R"({"expiry":{"known":false,"on":false}})");

  // The qualification is needed: inside a TEST body the plain name would find the Setup member
  // that GoogleTest's base class declares to catch misspellings of SetUp.
  frontlink::Setup s;
  s.host_id = "h";
  s.gate_key = {1, 2, 3};
  s.projects["a"] = Route{"a", true, "hash", {}};
  auto out = EncodeRecord("setup", 0, s);
  auto back = Decode(*out, true);
  ASSERT_TRUE(IsOk(back));
  // The pointer form of any_cast gives null for a different type instead of throwing. The record
  // stays owned by back, so got is valid only as long as back is.
  const auto* got = std::any_cast<frontlink::Setup>(&back->arg);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->gate_key, s.gate_key);
  EXPECT_TRUE(got->projects.at("a").gated);
  EXPECT_FALSE(got->cloudflared.has_value());
  // An empty list goes out as [] rather than as null or a missing key.
  EXPECT_THAT(*out, HasSubstr(R"("shielded":[])"));
}

}  // namespace
}  // namespace qv::frontlink
