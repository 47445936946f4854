#include "base/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "base/files.h"

namespace qv::base {

namespace {

Result<sockaddr_un> Addr(const std::string& path) {
  sockaddr_un a;
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof a.sun_path)
    return New(fmt::format("unixsock: socket path {:?} is empty or longer than {} bytes", path, sizeof a.sun_path - 1));
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

Result<Fd> NewSocket() {
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return SysErr("unixsock: socket", errno);
  return s;
}

int ConnectTo(int fd, const sockaddr_un& a) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return 0;
  if (errno != EINTR) return errno;
  // An interrupted connect goes on in the background (it waits for room in
  // a full backlog); wait for it the way the blocking call would have.
  for (;;) {
    struct pollfd p = {fd, POLLOUT, 0};
    int r = ::poll(&p, 1, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
  }
}

}  // namespace

Result<Fd> ListenUnix(const std::string& path, mode_t mode, int backlog) {
  QV_ASSIGN(sockaddr_un a, Addr(path));
  QV_ASSIGN(Fd s, NewSocket());
  if (::bind(s.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EADDRINUSE) return SysErr("unixsock: bind " + path, errno);
    // Something is at path. Only a socket nobody listens on any more is
    // ours to replace: a live server keeps its socket, and a file that is
    // not a socket is never removed (connecting to one is refused too).
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
      return SysErr("unixsock: bind " + path, EADDRINUSE);
    QV_ASSIGN(Fd probe, NewSocket());
    int e = ConnectTo(probe.Get(), a);
    if (e == 0) return New("unixsock: " + path + " is in use by a running server");
    if (e != ECONNREFUSED) return SysErr("unixsock: bind " + path, EADDRINUSE);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SysErr("unixsock: remove stale " + path, errno);
    if (::bind(s.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
      return SysErr("unixsock: bind " + path, errno);
  }
  // Until listen nobody can connect, so the mode is in place before the
  // first client could reach the socket. A link swapped in for the socket
  // meanwhile is refused rather than followed.
  if (::fchmodat(AT_FDCWD, path.c_str(), mode & 07777, AT_SYMLINK_NOFOLLOW) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return SysErr("unixsock: chmod " + path, e);
  }
  if (::listen(s.Get(), backlog) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return SysErr("unixsock: listen " + path, e);
  }
  return s;
}

Result<Fd> ConnectUnix(const std::string& path) {
  QV_ASSIGN(sockaddr_un a, Addr(path));
  QV_ASSIGN(Fd s, NewSocket());
  if (int e = ConnectTo(s.Get(), a); e != 0) return SysErr("unixsock: connect " + path, e);
  return s;
}

Result<Fd> AcceptUnix(int listen_fd) {
  for (;;) {
    int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return Fd(c);
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return SysErr("unixsock: accept", errno);
  }
}

Result<SocketPairFds> UnixSocketPair() {
  int p[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p) != 0) return SysErr("unixsock: socketpair", errno);
  return SocketPairFds{Fd(p[0]), Fd(p[1])};
}

Result<uint64_t> ParseStatStartTime(std::string_view stat, int pid) {
  // The name between the parentheses is chosen by the process itself and
  // may hold ") " and spaces, so fields are counted after the last ")".
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos || stat.size() - close < 3)
    return New(fmt::format("unixsock: bad /proc/{}/stat", pid));
  std::string_view rest = stat.substr(close + 2);
  // rest begins at field 3 (state); the start time is field 22.
  int field = 3;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) i++;
    if (i >= rest.size()) break;
    size_t j = i;
    while (j < rest.size() && !std::isspace(static_cast<unsigned char>(rest[j]))) j++;
    if (field == 22) {
      uint64_t v = 0;
      auto [p, ec] = std::from_chars(rest.data() + i, rest.data() + j, v);
      if (ec != std::errc() || p != rest.data() + j)
        return New(fmt::format("unixsock: bad start time {:?} in /proc/{}/stat", rest.substr(i, j - i), pid));
      return v;
    }
    field++;
    i = j;
  }
  return New(fmt::format("unixsock: short /proc/{}/stat", pid));
}

Result<uint64_t> ProcessStartTime(int pid) {
  std::string path = fmt::format("/proc/{}/stat", pid);
  QV_ASSIGN(std::string stat, ReadFile(path, 64 * 1024));
  return ParseStatStartTime(stat, pid);
}

int PeerUID(int fd) {
  if (fd < 0) return -1;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return -1;
  return static_cast<int>(cred.uid);
}

Result<PeerCred> PeerCredentials(int fd) {
  ucred uc;
  socklen_t len = sizeof uc;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &len) != 0) return SysErr("unixsock: SO_PEERCRED", errno);
  // pid 0: the peer is in a pid namespace we cannot see into.
  if (uc.pid <= 0) return New("unixsock: peer process is not visible here");
  PeerCred c;
  c.uid = static_cast<int>(uc.uid);
  c.gid = static_cast<int>(uc.gid);
  c.pid = uc.pid;
  QV_ASSIGN(c.start_time, ProcessStartTime(uc.pid));
  return c;
}

ssize_t SendMsgOnce(int sock, std::string_view data, std::span<const int> fds, int flags) {
  iovec iov{const_cast<char*>(data.data()), data.size()};
  msghdr m;
  std::memset(&m, 0, sizeof m);
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  std::vector<char> ctl;
  if (!fds.empty()) {
    ctl.assign(CMSG_SPACE(fds.size_bytes()), 0);
    m.msg_control = ctl.data();
    m.msg_controllen = ctl.size();
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(fds.size_bytes());
    std::memcpy(CMSG_DATA(c), fds.data(), fds.size_bytes());
  }
  return ::sendmsg(sock, &m, flags);
}

Status SendWithFds(int sock, std::string_view data, std::span<const int> fds) {
  if (data.empty()) return New("unixsock: descriptors need at least one byte of data");
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = SendMsgOnce(sock, data.substr(sent), sent == 0 ? fds : std::span<const int>{}, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysErr("unixsock: sendmsg", errno);
    }
    sent += static_cast<size_t>(n);
  }
  return Ok();
}

Result<Received> RecvWithFds(int sock, size_t max_data, size_t max_fds) {
  Received r;
  r.data.resize(max_data);
  // One spare slot: descriptors beyond max_fds that still fit are seen and
  // closed here instead of being silently dropped by the kernel.
  std::vector<char> ctl(CMSG_SPACE((max_fds + 1) * sizeof(int)));
  iovec iov{r.data.data(), r.data.size()};
  msghdr m;
  std::memset(&m, 0, sizeof m);
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = ctl.data();
  m.msg_controllen = ctl.size();
  ssize_t n;
  while ((n = ::recvmsg(sock, &m, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (n < 0) return SysErr("unixsock: recvmsg", errno);
  r.data.resize(static_cast<size_t>(n));
  r.eof = n == 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; i++) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      Fd owned(fd);
      if (r.fds.size() < max_fds)
        r.fds.push_back(std::move(owned));
      else
        r.fds_truncated = true;  // owned closes it
    }
  }
  // The kernel dropped (and closed) what did not fit in the buffer.
  if (m.msg_flags & MSG_CTRUNC) r.fds_truncated = true;
  return r;
}

}  // namespace qv::base
