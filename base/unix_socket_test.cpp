#include "base/unix_socket.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "testing/status.h"

namespace qv::base {
namespace {

class TempDir {
 public:
  TempDir() {
    char t[] = "/tmp/qv-sock-XXXXXX";
    path_ = ::mkdtemp(t);
    ::chmod(path_.c_str(), 0755);
  }
  ~TempDir() { std::system(("rm -rf " + path_).c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::set<int> OpenFds() {
  std::set<int> out;
  DIR* d = ::opendir("/proc/self/fd");
  int self = ::dirfd(d);
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.' && std::atoi(e->d_name) != self) out.insert(std::atoi(e->d_name));
  ::closedir(d);
  return out;
}

TEST(UnixSocket, ListenSetsModeAndTalks) {
  TempDir dir;
  std::string path = dir.path() + "/api.sock";
  mode_t old = ::umask(077);
  auto l = ListenUnix(path, 0660);
  ::umask(old);
  ASSERT_TRUE(IsOk(l));
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);

  auto c = ConnectUnix(path);
  ASSERT_TRUE(IsOk(c));
  auto a = AcceptUnix(l->Get());
  ASSERT_TRUE(a);
  ASSERT_EQ(::write(c->Get(), "ping", 4), 4);
  char buf[8];
  ASSERT_EQ(::read(a->Get(), buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");

  auto refused = ConnectUnix(dir.path() + "/none.sock");
  ASSERT_FALSE(refused);
  EXPECT_EQ(ErrnoOf(refused.error()), ENOENT);
}

// Only a dead socket is replaced; a live one and a plain file stay.
TEST(UnixSocket, ListenReplacesOnlyStaleSockets) {
  TempDir dir;
  std::string path = dir.path() + "/s";

  {
    auto stale = ListenUnix(path, 0600);
    ASSERT_TRUE(stale);
  }  // closed without unlinking: the socket file stays, nobody listens
  auto l = ListenUnix(path, 0600);
  ASSERT_TRUE(IsOk(l));

  auto second = ListenUnix(path, 0600);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().Message().find("in use"), std::string::npos) << second.error().Message();
  EXPECT_TRUE(ConnectUnix(path)) << "the live server keeps its socket";

  std::string file = dir.path() + "/plain";
  ASSERT_TRUE(WriteFileAtomic(file, "data", 0600));
  EXPECT_FALSE(ListenUnix(file, 0600));
  EXPECT_EQ(ReadFile(file, 10).value(), "data");
}

TEST(UnixSocket, ParseStartTime) {
  std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 4242 99 100";
  struct Case {
    std::string stat;
    std::string want;  // the number, or the error
  } cases[] = {
      {"77 (sleep)" + tail, "4242"},
      {"77 (a) b) (c)" + tail, "4242"},
      {"77 (x)\n" + tail.substr(1), "4242"},
      {"77 (sleep) S 1 2 3", "unixsock: short /proc/77/stat"},
      {"77 (sleep", "unixsock: bad /proc/77/stat"},
      {"77 (sleep)", "unixsock: bad /proc/77/stat"},
      {"77 (sleep) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 -5 1",
       "unixsock: bad start time \"-5\" in /proc/77/stat"},
  };
  for (const auto& c : cases) {
    auto r = ParseStatStartTime(c.stat, 77);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().Message(), c.want) << c.stat;
  }
}

// Credentials of a child process, as itself and (as root) as another user.
TEST(UnixSocket, PeerCredentialsOfAChild) {
  for (bool other_user : {false, true}) {
    SCOPED_TRACE(other_user ? "as 65534" : "as us");
    if (other_user && ::geteuid() != 0) {
      std::cout << "[ SKIPPED  ] the other-user case needs root\n";
      continue;
    }
    TempDir dir;
    std::string path = dir.path() + "/peer.sock";
    auto l = ListenUnix(path, 0666);
    ASSERT_TRUE(l);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());

    pid_t pid = ::fork();
    if (pid == 0) {
      // Only plain system calls between fork and _exit.
      if (other_user && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) _exit(2);
      int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(3);
      char b;
      ssize_t ignored = ::read(s, &b, 1);  // stay alive until the test is done
      (void)ignored;
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    auto a = AcceptUnix(l->Get());
    ASSERT_TRUE(a);
    auto cred = PeerCredentials(a->Get());
    auto mine = ProcessStartTime(::getpid());
    a->Reset();
    int st;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_EQ(st, 0);

    ASSERT_TRUE(IsOk(cred));
    EXPECT_EQ(cred->pid, pid);
    EXPECT_EQ(cred->uid, other_user ? 65534 : static_cast<int>(::getuid()));
    EXPECT_EQ(cred->gid, other_user ? 65534 : static_cast<int>(::getgid()));
    // The child started after us and before now (in clock ticks after boot).
    ASSERT_TRUE(mine);
    EXPECT_GE(cred->start_time, *mine);
    double uptime = std::stod(ReadFile("/proc/uptime", 100).value());
    EXPECT_LE(cred->start_time, static_cast<uint64_t>(uptime * ::sysconf(_SC_CLK_TCK)) + 1);
  }
  // Once the peer is gone its start time cannot be read.
  EXPECT_FALSE(ProcessStartTime(0x3fffffff));
}

TEST(UnixSocket, PassDescriptors) {
  auto sp = UnixSocketPair();
  ASSERT_TRUE(sp);
  auto p = MakePipe();
  ASSERT_TRUE(p);
  ASSERT_EQ(::write(p->write.Get(), "through the pipe", 16), 16);
  p->write.Reset();

  int one[] = {p->read.Get()};
  ASSERT_TRUE(SendWithFds(sp->a.Get(), "x", one));
  p->read.Reset();  // the only copy left is the one in flight
  auto r = RecvWithFds(sp->b.Get(), 16, 4);
  ASSERT_TRUE(IsOk(r));
  EXPECT_EQ(r->data, "x");
  ASSERT_EQ(r->fds.size(), 1u);
  EXPECT_FALSE(r->fds_truncated);
  EXPECT_TRUE(::fcntl(r->fds[0].Get(), F_GETFD) & FD_CLOEXEC);
  char buf[32];
  ASSERT_EQ(::read(r->fds[0].Get(), buf, sizeof buf), 16);
  EXPECT_EQ(std::string(buf, 16), "through the pipe");
  r->fds.clear();

  // More descriptors than asked for: the extra ones must not stay open here.
  std::set<int> before = OpenFds();
  int three[] = {0, 1, 2};
  ASSERT_TRUE(SendWithFds(sp->a.Get(), "yz", three));
  auto t = RecvWithFds(sp->b.Get(), 16, 1);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->data, "yz");
  EXPECT_EQ(t->fds.size(), 1u);
  EXPECT_TRUE(t->fds_truncated);
  t->fds.clear();
  EXPECT_EQ(OpenFds(), before);

  EXPECT_FALSE(SendWithFds(sp->a.Get(), "", three));
  sp->a.Reset();
  auto eof = RecvWithFds(sp->b.Get(), 16, 1);
  ASSERT_TRUE(eof);
  EXPECT_TRUE(eof->eof);
}

// What this tree opens never reaches a program we exec: run one with plain
// fork and exec (no cleanup of ours in between) and list its descriptors.
TEST(CloseOnExec, NothingWeOpenLeaks) {
  TempDir dir;
  auto l = ListenUnix(dir.path() + "/s", 0600);
  ASSERT_TRUE(l);
  auto c = ConnectUnix(dir.path() + "/s");
  ASSERT_TRUE(c);
  auto a = AcceptUnix(l->Get());
  ASSERT_TRUE(a);
  auto sp = UnixSocketPair();
  ASSERT_TRUE(sp);
  auto pipe = MakePipe();
  ASSERT_TRUE(pipe);
  auto dup = pipe->read.Dup();
  ASSERT_TRUE(dup);
  int pass[] = {pipe->write.Get()};
  ASSERT_TRUE(SendWithFds(sp->a.Get(), "f", pass));
  auto got = RecvWithFds(sp->b.Get(), 4, 1);
  ASSERT_TRUE(got);
  Command streaming;
  streaming.argv = {"/bin/cat"};
  streaming.in = Input::Pipe();
  streaming.out = Output::Pipe();
  auto proc = streaming.Start(Context::Background());
  ASSERT_TRUE(proc);
  std::set<int> ours = {l->Get(), c->Get(), a->Get(), sp->a.Get(), sp->b.Get(), pipe->read.Get(), pipe->write.Get(),
                        dup->Get(), got->fds.at(0).Get(), (*proc)->Stdin().Get(), (*proc)->Stdout().Get()};

  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sleep", "sleep", "100", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  // Once the child sleeps in sleep, its descriptors are what exec let
  // through. The exe link changes before exec closes the close-on-exec
  // descriptors, so the link alone is not enough: wait for the sleep itself.
  std::string exe, proc_dir = "/proc/" + std::to_string(pid);
  auto sleeping = [&] {
    char buf[256];
    ssize_t n = ::readlink((proc_dir + "/exe").c_str(), buf, sizeof buf);
    exe = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    if (exe.find("sleep") == std::string::npos) return false;
    std::ifstream stat(proc_dir + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t close_paren = line.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < line.size() && line[close_paren + 2] == 'S';
  };
  for (int i = 0; i < 500 && !sleeping(); i++) ::usleep(10000);
  std::set<int> child_fds;
  if (DIR* d = ::opendir((proc_dir + "/fd").c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') child_fds.insert(std::atoi(e->d_name));
    ::closedir(d);
  }
  ::kill(pid, SIGKILL);
  int st;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_NE(exe.find("sleep"), std::string::npos) << "the child never ran sleep";
  EXPECT_TRUE(child_fds.count(0) && child_fds.count(1) && child_fds.count(2));
  for (int fd : child_fds) EXPECT_EQ(ours.count(fd), 0u) << "descriptor " << fd << " reached the child";

  (*proc)->Stdin().Reset();
  auto r = (*proc)->Wait();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->exit.Success());
}

}  // namespace
}  // namespace qv::base
