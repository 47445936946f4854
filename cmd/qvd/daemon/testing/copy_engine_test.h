// The recording engine for tests of the publish road and of what follows
// it: its build copies the source into the output, and every copy it
// starts gets the loopback address the test hands it, where an Answerer
// stands in for the app.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/qvd/daemon/testing/recording_engine.h"
#include "qvd/runtime/description.h"

namespace qv::daemon::fixture {

// Answers GET / with 200 at ip:8080 while it runs; with hold set it reads
// the request and answers nothing until hold is cleared.
class Answerer {
 public:
  bool Start(const std::string& ip) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8080);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) return false;
    t_ = std::thread([this] { Loop(); });
    return true;
  }
  ~Answerer() {
    stop_ = true;
    hold = false;
    if (t_.joinable()) t_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::atomic<bool> hold{false};
  std::atomic<int> asked{0};

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      char buf[4096];
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 1000) > 0 && ::read(c, buf, sizeof buf) > 0) {
        ++asked;
        while (hold && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        static const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n";
        (void)::send(c, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// The recording engine whose builds copy /src into /out, as the build
// script does for a server without a build command; every copy it starts
// gets the address in ip (CopyAddresses hands out the next).
class CopyEngine final : public RecordingEngine {
 public:
  runtime::ExitResult Run(const base::Context&, runtime::Spec s, const runtime::Writer& out) override {
    if (s.ID.find("-o7-release-") != std::string::npos) {
      std::lock_guard l(mu);
      events.push_back("run " + s.ID);
      if (out) out("migrated\n");
      return {release_code, {}};
    }
    CopySourceToOutput(s);
    if (out) out(build_said);
    std::lock_guard l(mu);
    ++builds;
    build_env = s.Env;
    return {build_code, {}};
  }

  std::string build_said = "qv-step: installing\nadded 3 packages in 2s\n";
  int build_code = 0;
  int builds = 0;
  std::vector<std::string> build_env;  // the last build's environment
  int release_code = 0;  // of the Procfile's release line
};

// Loopback addresses of a test's own for the copies an engine starts, each
// answered by an Answerer while the test runs.
class CopyAddresses {
 public:
  CopyAddresses() {
    const unsigned r = static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(std::random_device{}());
    net_ = "127." + std::to_string(10 + r % 200) + "." + std::to_string((r >> 8) % 250) + ".";
  }
  // An address for the engine's next copy; answered when answer is set.
  std::string Next(CopyEngine& engine, bool answer = true) {
    std::string ip = net_ + std::to_string(++last_);
    {
      std::lock_guard l(engine.mu);
      engine.ip = ip;
    }
    if (answer) {
      answerers_.push_back(std::make_unique<Answerer>());
      EXPECT_TRUE(answerers_.back()->Start(ip)) << ip;
    }
    return ip;
  }
  Answerer& Last() { return *answerers_.back(); }

 private:
  std::string net_;
  int last_ = 0;
  std::vector<std::unique_ptr<Answerer>> answerers_;
};

}  // namespace qv::daemon::fixture
