// Visitors on raw loopback sockets for the tests of servers that must keep
// serving while some visitors stop reading: one that asks and never reads,
// one that asks and times its answer.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

namespace qv::proxy::visitors {

// A socket connected to 127.0.0.1:port with a small receive buffer, so that
// what it doesn't read stops the sender soon; -1 when it can't connect.
inline int Connect(int port, int rcvbuf = 4096) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

inline std::string Get(const std::string& path, const std::string& host, bool close = false) {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n";
}

// A visitor that asks for path `times` times in one go and reads nothing.
// Owns its socket.
struct Staller {
  int fd = -1;
  Staller(int port, const std::string& path, const std::string& host, int times = 5) {
    fd = Connect(port);
    std::string all;
    for (int i = 0; i < times; ++i) all += Get(path, host);
    if (fd >= 0 && !SendAll(fd, all)) {
      close(fd);
      fd = -1;
    }
  }
  ~Staller() {
    if (fd >= 0) close(fd);
  }
  Staller(const Staller&) = delete;
  Staller& operator=(const Staller&) = delete;
};

// Reads what fd gives until the peer ends the connection or nothing comes
// for `quiet`: the count of bytes, and whether the end was seen.
inline std::pair<uint64_t, bool> DrainUntilEnd(int fd, std::chrono::milliseconds quiet) {
  uint64_t total = 0;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(quiet.count())) <= 0) return {total, false};
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {total, true};
    total += uint64_t(n);
  }
}

// Asks once on a new connection and reads the whole answer (the connection
// ends with it); the time it took, or nothing when no whole answer holding
// `expect` came within limit.
inline std::optional<std::chrono::milliseconds> TimedGet(int port, const std::string& path, const std::string& host,
                                                         const std::string& expect, std::chrono::milliseconds limit) {
  auto start = std::chrono::steady_clock::now();
  auto end = start + limit;
  int fd = Connect(port, 0);
  if (fd < 0) return std::nullopt;
  std::string got;
  bool ok = SendAll(fd, Get(path, host, true));
  while (ok) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) {
      ok = false;
      break;
    }
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  close(fd);
  if (!ok || got.rfind("HTTP/1.1 200 ", 0) != 0 || got.find(expect) == std::string::npos) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace qv::proxy::visitors
