#include "qvd/front/front_socket.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/unix_socket.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::front {
namespace {

mode_t ModeOf(const std::string& p) {
  struct stat st{};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

gid_t GroupOf(const std::string& p) {
  struct stat st{};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_gid;
}

// A group other than our own, so a changed group is visible; only root can
// give files a group it is not in.
int OtherGroup() { return geteuid() == 0 ? 65534 : -1; }

// connect(2) on raw system calls only: it runs in a forked child of a
// process with threads, where nothing may allocate.
int ConnectRaw(const char* path) {
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path, sizeof a.sun_path - 1);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  // A safety net so a broken filter fails the test instead of hanging it.
  timeval tv{5, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

TEST(FrontListen, FolderAndSocketModesAndGroups) {
  struct Case {
    const char* name;
    bool dir_exists;
    bool stale_socket;
    bool negative_gid;
  };
  const Case cases[] = {
      {"fresh folder", false, false, false},
      {"folder 0755 with a stale socket", true, true, false},
      {"negative group leaves groups alone", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp("qvfront");
    std::string dir = tmp / "run/front", sock = dir + "/front.sock";
    if (c.dir_exists) {
      ASSERT_EQ(mkdir((tmp / "run").c_str(), 0755), 0);
      ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
      ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    }
    if (c.stale_socket) {
      // A socket file nobody listens on any more, as a crashed run leaves.
      auto old = base::ListenUnix(sock, 0600);
      ASSERT_TRUE(IsOk(old));
    }
    gid_t before = c.dir_exists ? GroupOf(dir) : getegid();
    int gid = c.negative_gid ? -1 : OtherGroup();
    auto l = Listen(sock, gid, int(geteuid()));
    ASSERT_TRUE(IsOk(l));
    EXPECT_EQ(ModeOf(dir), 0750u);
    struct stat st{};
    ASSERT_EQ(lstat(sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    if (gid >= 0) {
      EXPECT_EQ(GroupOf(dir), gid_t(gid));
      EXPECT_EQ(GroupOf(sock), gid_t(gid));
    } else {
      EXPECT_EQ(GroupOf(dir), before);
      EXPECT_EQ(GroupOf(sock), getegid());
    }
    // The new socket is live: a client gets through to Accept.
    auto cl = base::ConnectUnix(sock);
    ASSERT_TRUE(IsOk(cl));
    auto got = (*l)->Accept();
    ASSERT_TRUE(IsOk(got));
    EXPECT_EQ(PeerUID(got->Get()), int(geteuid()));
  }
}

TEST(FrontListen, FailuresAreReturned) {
  testing::TempDir tmp("qvfront");
  // The folder's place is taken by a file.
  tmp.Write("run", "x");
  auto l = Listen(tmp / "run/front.sock", -1, 0);
  EXPECT_FALSE(l.has_value());
  // A folder at the socket path cannot be removed as a stale socket.
  ASSERT_EQ(mkdir((tmp / "d").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((tmp / "d/front.sock").c_str(), 0700), 0);
  l = Listen(tmp / "d/front.sock", -1, 0);
  ASSERT_FALSE(l.has_value());
  EXPECT_NE(l.error().Message().find("remove "), std::string::npos) << l.error().Message();
}

TEST(FrontPeerUID, UnreadableGivesMinusOne) {
  EXPECT_EQ(PeerUID(-1), -1);
  auto p = base::MakePipe();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(PeerUID(p->read.Get()), -1);
  auto pair = base::UnixSocketPair();
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(PeerUID(pair->a.Get()), int(geteuid()));
}

TEST(FrontPeerListener, CloseWakesABlockedAccept) {
  testing::TempDir tmp("qvfront");
  auto l = Listen(tmp / "s/front.sock", -1, int(geteuid()));
  ASSERT_TRUE(IsOk(l));
  auto res = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  // Accept is blocked (nobody connects); Close must end it.
  (*l)->Close();
  auto r = res.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrListenerClosed)) << r.error().Message();
  // New connections are refused once closed.
  EXPECT_FALSE(base::ConnectUnix(tmp / "s/front.sock").has_value());
}

// A connection from another user is closed at once and never reaches the
// caller; the next connection from the accepted user does.
TEST(FrontPeerListener, StrangerIsDisconnected) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  testing::TempDir tmp("qvfront");
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  const int front_uid = 65534, front_gid = 65534;
  std::string sock = tmp / "front/front.sock";
  // The accepted user is "nobody"; root itself is the stranger here, and a
  // third user tries too.
  auto l = Listen(sock, front_gid, front_uid);
  ASSERT_TRUE(IsOk(l));

  // Connects as uid and reports what the first read saw: 0 when the
  // connection was closed on us without a byte.
  const char* path = sock.c_str();
  auto connect_as = [&](int uid) -> int {
    pid_t pid = fork();
    if (pid == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(gid_t(front_gid)) != 0 || setuid(uid_t(uid)) != 0) _exit(10);
      int s = ConnectRaw(path);
      if (s < 0) _exit(11);
      char b;
      ssize_t n = read(s, &b, 1);
      _exit(n == 0 ? 0 : 12);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
  };

  auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  EXPECT_EQ(connect_as(1), 0) << "a connection from uid 1 was not closed at once";
  // Root's own connection, made in this process, is refused just the same.
  int mine = ConnectRaw(path);
  ASSERT_GE(mine, 0);
  char b;
  EXPECT_EQ(read(mine, &b, 1), 0);
  close(mine);
  EXPECT_EQ(accepted.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // The front's user is accepted; its connection stays open for the caller.
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(gid_t(front_gid)) != 0 || setuid(uid_t(front_uid)) != 0) _exit(10);
    int c = ConnectRaw(path);
    if (c < 0) _exit(11);
    char x;
    _exit(read(c, &x, 1) == 1 && x == 'k' ? 0 : 12);
  }
  auto got = accepted.get();
  ASSERT_TRUE(IsOk(got));
  EXPECT_EQ(PeerUID(got->Get()), front_uid);
  ASSERT_EQ(write(got->Get(), "k", 1), 1);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace qv::front
