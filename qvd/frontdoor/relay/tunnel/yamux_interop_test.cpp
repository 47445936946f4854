// Our yamux against an independent one: Debian's packaged Go yamux, built
// into a small peer (testdata/yamux_peer.go) at test time, offline.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "qvd/frontdoor/relay/tunnel/sync_io.h"
#include "qvd/frontdoor/relay/tunnel/yamux.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::tunnel::yamux {
namespace {

using namespace std::chrono_literals;

const char* kGoYamux = "/usr/share/gocode/src/github.com/hashicorp/yamux";

std::string FindGo() {
  for (const char* p : {"/usr/bin/go", "/usr/lib/go/bin/go", "/usr/local/go/bin/go"})
    if (access(p, X_OK) == 0) return p;
  return "";
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char('a' + (i * 7 + i / 251) % 26);
  return s;
}

base::Context Within(std::chrono::milliseconds d) {
  return base::Context::WithTimeout(base::Context::Background(), d).ctx;
}

std::string ReadAll(frontdoor::Stream& s) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = ReadSome(s, buf, sizeof buf);
    if (!n) return out;
    out.append(buf, *n);
  }
}

std::string ReadLine(frontdoor::Stream& s) {
  std::string out;
  char c;
  while (ReadSome(s, &c, 1) && c != '\n') out.push_back(c);
  return out;
}

// A command stream: opens, sends the command line, returns the stream.
std::shared_ptr<Stream> Command(Session& s, const std::string& line) {
  auto st = s.Open();
  EXPECT_TRUE(IsOk(st));
  if (!st) return nullptr;
  EXPECT_TRUE(IsOk(WriteAll(**st, line + "\n")));
  return *st;
}

class GoPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    go_ = FindGo();
    if (go_.empty()) GTEST_SKIP() << "the Go toolchain (Debian's golang-go) is not installed; the interop check needs it";
    if (access(kGoYamux, R_OK) != 0)
      GTEST_SKIP() << "Debian's golang-github-hashicorp-yamux-dev is not installed; the interop check needs it";
    base::Command build;
    build.argv = {go_, "build", "-o", dir_ / "peer", "testdata/yamux_peer.go"};
    build.env = {"GO111MODULE=off", "GOPATH=/usr/share/gocode", "GOCACHE=" + (dir_ / "cache"), "HOME=" + dir_.path(),
                 "GOFLAGS=", "GOPROXY=off", "PATH=/usr/bin:/bin", "CGO_ENABLED=0"};
    build.out = base::Output::Capture(1 << 16);
    build.err = base::Output::Capture(1 << 16);
    build.timeout = 120s;
    auto r = build.Run(base::Context::Background());
    ASSERT_TRUE(IsOk(r));
    ASSERT_TRUE(r->exit.Success()) << r->err;
  }

  void TearDown() override {
    if (ours_) ours_->Close();
    if (peer_) {
      auto r = peer_->Wait();
      ASSERT_TRUE(IsOk(r));
      // The peer ends once our session has gone, not by its own time limit.
      EXPECT_TRUE(r->exit.Success()) << r->exit.String();
    }
  }

  // The Go peer listens; we dial it and are the yamux client.
  void OursAsClient() {
    base::Command c;
    c.argv = {dir_ / "peer", "-listen"};
    c.out = base::Output::Pipe();
    c.err = base::Output::Inherit();
    auto p = c.Start(base::Context::Background());
    ASSERT_TRUE(IsOk(p));
    peer_ = std::move(*p);
    std::string port;
    char ch;
    while (read(peer_->Stdout().Get(), &ch, 1) == 1 && ch != '\n') port.push_back(ch);
    ASSERT_FALSE(port.empty());
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(std::stoi(port)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ours_ = Session::Client(frontdoor::SocketStream(fd));
  }

  // We listen; the Go peer dials and is the yamux client.
  void OursAsServer() {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(l, 1), 0);
    socklen_t len = sizeof a;
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    base::Command c;
    c.argv = {dir_ / "peer", "-dial", "127.0.0.1:" + std::to_string(ntohs(a.sin_port))};
    c.err = base::Output::Inherit();
    auto p = c.Start(base::Context::Background());
    ASSERT_TRUE(IsOk(p));
    peer_ = std::move(*p);
    int fd = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    close(l);
    ASSERT_GE(fd, 0);
    ours_ = Session::Server(frontdoor::SocketStream(fd));
  }

  void Exercise() {
    Session& s = *ours_;
    // A transfer four times the window each way: only window updates from
    // both sides let it finish.
    {
      auto st = Command(s, "echo");
      ASSERT_TRUE(st);
      std::string big = Pattern(4 * kInitialWindow + 4321);
      auto echoed = std::async(std::launch::async, [&] { return ReadAll(*st); });
      ASSERT_TRUE(IsOk(WriteAll(*st, big)));
      st->CloseWrite();
      EXPECT_TRUE(echoed.get() == big) << "echo differs";
    }
    // A stream the peer opens towards us, larger than the window too.
    {
      auto st = Command(s, "open 600000");
      ASSERT_TRUE(st);
      auto theirs = s.Accept(Within(10s));
      ASSERT_TRUE(IsOk(theirs));
      EXPECT_TRUE(ReadAll(**theirs) == Pattern(600000));
      (*theirs)->Close();
      EXPECT_EQ(ReadLine(*st), "sent");
      st->Close();
    }
    // Pings both ways.
    ASSERT_TRUE(IsOk(s.Ping(Within(5s))));
    {
      auto st = Command(s, "ping");
      ASSERT_TRUE(st);
      EXPECT_EQ(ReadLine(*st), "pong");
      st->Close();
    }
    // Our go-away: the peer may open no more streams.
    ASSERT_TRUE(IsOk(s.GoAway()));
    {
      auto st = Command(s, "tryopen");
      ASSERT_TRUE(st);
      EXPECT_EQ(ReadLine(*st), "refused");
      st->Close();
    }
    // Theirs: we may open no more, the streams we have carry on.
    auto keep = Command(s, "echo");
    ASSERT_TRUE(keep);
    {
      auto st = Command(s, "goaway");
      ASSERT_TRUE(st);
      EXPECT_EQ(ReadLine(*st), "ok");
      st->Close();
    }
    ASSERT_TRUE(IsOk(s.Ping(Within(5s))));  // the go-away has arrived by now
    auto refused = s.Open();
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(base::Is(refused.error(), ErrRemoteGoAway));
    ASSERT_TRUE(IsOk(WriteAll(*keep, "after")));
    char got[5];
    ASSERT_TRUE(IsOk(ReadExact(*keep, got, 5)));
    EXPECT_EQ(std::string(got, 5), "after");
    keep->Close();
  }

  testing::TempDir dir_{"qv-yamux-go"};
  std::string go_;
  std::unique_ptr<base::Process> peer_;
  std::shared_ptr<Session> ours_;
};

TEST_F(GoPeer, OursAsClientAgainstTheirServer) {
  OursAsClient();
  Exercise();
}

TEST_F(GoPeer, OursAsServerAgainstTheirClient) {
  OursAsServer();
  Exercise();
}

}  // namespace
}  // namespace qv::tunnel::yamux
