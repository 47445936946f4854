// A service on loopback made of plain sockets for the gateway's tests, so
// that a test sees every connection and every byte.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qv::gateway {

// What the service does with a request head: the bytes it answers, or
// kClose to hang up, or kHang never to answer.
inline const std::string kClose = "<close>";
inline const std::string kHang = "<hang>";

class Service {
 public:
  explicit Service(std::function<std::string(const std::string& head)> answer) : answer_(std::move(answer)) {
    ls_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(ls_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(ls_, 256) != 0 ||
        ::getsockname(ls_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "listen on loopback";
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { Accept(); });
  }
  ~Service() {
    stop_ = true;
    ::shutdown(ls_, SHUT_RDWR);
    accept_.join();
    {
      std::lock_guard lk(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : conns_) t.join();
    ::close(ls_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  std::vector<std::string> heads() const {
    std::lock_guard lk(mu_);
    return heads_;
  }
  // Hangs up every connection it holds, as a service that restarted.
  void DropAll() {
    std::lock_guard lk(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  void Accept() {
    for (;;) {
      int fd = ::accept4(ls_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 || stop_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      ++accepted_;
      std::lock_guard lk(mu_);
      open_.insert(fd);
      conns_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  void Serve(int fd) {
    std::string in;
    char buf[4096];
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return Done(fd);
        in.append(buf, static_cast<size_t>(n));
      }
      std::string head = in.substr(0, end + 4);
      in.erase(0, end + 4);
      {
        std::lock_guard lk(mu_);
        heads_.push_back(head);
      }
      std::string out = answer_(head);
      if (out == kClose) return Done(fd);
      if (out == kHang) {
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
        return Done(fd);
      }
      if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return Done(fd);
    }
  }
  void Done(int fd) {
    std::lock_guard lk(mu_);
    open_.erase(fd);
    ::close(fd);
  }

  std::function<std::string(const std::string&)> answer_;
  int ls_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread accept_;
  mutable std::mutex mu_;  // guards heads_, open_, conns_
  std::vector<std::string> heads_;
  std::set<int> open_;
  std::vector<std::thread> conns_;
};

// A whole answer of 200 with body.
inline std::string Whole(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

}  // namespace qv::gateway
