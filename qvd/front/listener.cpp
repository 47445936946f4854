/*
 * Provides a listening socket whose blocked Accept can be ended from another thread. Accept polls
 * the socket together with an eventfd, and Close sets closed_ before it writes to that eventfd, so
 * a woken Accept finds the flag already set. ListenTCP builds such a listener from a literal IPv4
 * or IPv6 address; host names are not resolved.
 */
#include "qvd/front/listener.h"
#include "base/sockaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

namespace qv::front {

const base::Err ErrListenerClosed = base::New("front: listener closed");

// With shared set, Close skips shutdown, which acts on the socket itself and so would also stop
// accepting through other descriptors for it.
Listener::Listener(base::Fd fd, bool shared)
    : fd_(std::move(fd)), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), shared_(shared) {}

Listener::~Listener() { Close(); }

void Listener::Close() {
  if (closed_.exchange(true)) return;
  uint64_t one = 1;
  // Nothing reads the eventfd back, so after this one write it stays readable and also wakes a
  // poll that starts later.
  if (wake_.Valid()) (void)!write(wake_.Get(), &one, sizeof one);
  // The descriptor stays open until destruction, so a concurrent Accept
  // never polls a number the process has reused; shutting the socket down
  // makes the kernel refuse new connections now.
  if (!shared_) shutdown(fd_.Get(), SHUT_RDWR);
}

base::Result<base::Fd> Listener::Accept() {
  for (;;) {
    if (closed_.load()) return ErrListenerClosed;
    pollfd p[2] = {{fd_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
    int n = poll(p, wake_.Valid() ? 2 : 1, -1);
    // Close can itself make poll return, so the flag is checked before the results; the caller
    // then gets ErrListenerClosed and not a socket error.
    if (closed_.load()) return ErrListenerClosed;
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SysErr("front: poll", errno);
    }
    if (!(p[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
    int c = accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return base::Fd(c);
    int e = errno;
    // The connection may be gone by the time accept4 runs, so these errors lead back to poll and
    // are not reported.
    if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK) continue;
    if (closed_.load()) return ErrListenerClosed;
    return base::SysErr("front: accept", e);
  }
}

std::string Listener::Addr() const {
  sockaddr_storage ss;
  if (!base::SockAddr(fd_.Get(), false, &ss)) return "";
  if (ss.ss_family == AF_UNIX) return reinterpret_cast<sockaddr_un*>(&ss)->sun_path;
  return base::HostPortText(ss);
}

base::Result<std::shared_ptr<Listener>> ListenTCP(const std::string& host, int port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(uint16_t(port));
    len = sizeof *a4;
  } else if (inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(uint16_t(port));
    len = sizeof *a6;
  } else {
    return base::New("front: not an IP address: " + host);
  }
  // The casts above wrap a port out of range: 65536 becomes 0, which bind takes as any free port.
  // This check returns before the wrapped value is used.
  if (port < 0 || port > 65535) return base::New("front: bad port " + std::to_string(port));
  base::Fd s(socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return base::SysErr("front: socket", errno);
  int one = 1;
  // Lets bind succeed while connections from an earlier listener on this port are still in
  // TIME_WAIT.
  setsockopt(s.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  std::string where = host + ":" + std::to_string(port);
  if (bind(s.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return base::SysErr("front: listen " + where, errno);
  if (listen(s.Get(), 128) != 0) return base::SysErr("front: listen " + where, errno);
  return std::make_shared<Listener>(std::move(s));
}

}  // namespace qv::front
