// What the end-to-end walks with a sandboxed daemon share: the stand-in
// image registry on this machine's loopback, and a relay that carries the
// daemon's namespace's loopback to it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qv::e2e {

// The port of the stand-in registry: scripts/images's, QV_IMAGES_PORT
// when a run serves its images on another.
inline int RegistryPort() {
  const char* p = std::getenv("QV_IMAGES_PORT");
  int port = p != nullptr ? std::atoi(p) : 0;
  return port > 0 && port < 65536 ? port : 5043;
}

// Connections to 127.0.0.1:port inside the network namespace ns carried to
// 127.0.0.1:port of this process's own namespace, until Stop.
class Relay {
 public:
  // Empty when listening there failed; why in error().
  bool Start(const std::string& ns, int port) {
    port_ = port;
    // The listener is made on a thread that moved into the namespace: a
    // socket keeps the namespace it was made in.
    std::thread([&] {
      int fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        error_ = "enter " + ns + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return;
      }
      ::close(fd);
      listener_ = Listen(port);
      if (listener_ < 0) error_ = std::string("listen in the daemon's namespace: ") + std::strerror(errno);
    }).join();
    if (listener_ < 0) return false;
    acceptor_ = std::thread([this] { Accept(); });
    return true;
  }
  void Stop() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : pumps_) t.join();
    pumps_.clear();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }
  ~Relay() { Stop(); }
  const std::string& error() const { return error_; }
  int carried() const { return carried_.load(); }

 private:
  static int Listen(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    return fd;
  }
  void Accept() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int in = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) continue;
      int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (out < 0 || ::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(in);
        if (out >= 0) ::close(out);
        continue;
      }
      ++carried_;
      pumps_.emplace_back([this, in, out] { Pump(in, out); });
    }
  }
  // Both ways until either side ends or the relay stops.
  void Pump(int a, int b) {
    char buf[65536];
    bool open_a = true, open_b = true;
    while (!stop_ && (open_a || open_b)) {
      pollfd p[2] = {{open_a ? a : -1, POLLIN, 0}, {open_b ? b : -1, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        int from = i == 0 ? a : b, to = i == 0 ? b : a;
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n <= 0) {
          ::shutdown(to, SHUT_WR);
          (i == 0 ? open_a : open_b) = false;
          continue;
        }
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
          if (w <= 0) {
            open_a = open_b = false;
            break;
          }
          off += w;
        }
      }
    }
    ::close(a);
    ::close(b);
  }

  int port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> carried_{0};
  std::thread acceptor_;
  std::vector<std::thread> pumps_;
  std::string error_;
};

inline std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline bool RegistryAnswers() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(RegistryPort());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

}  // namespace qv::e2e
