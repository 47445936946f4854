// An app on a loopback port of its own for the door tests: it answers
// every request with one fixed body and closes, until it is destroyed.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "qvd/front/listener.h"

namespace qv::daemon::fixture {

class TinyApp {
 public:
  explicit TinyApp(std::string body) : body_(std::move(body)) {
    auto l = front::ListenTCP("127.0.0.1", 0);
    EXPECT_TRUE(l);
    l_ = std::move(*l);
    t_ = std::thread([this] {
      while (auto fd = l_->Accept()) {
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(fd->Get(), buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, size_t(n));
        }
        std::string ans = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                          "\r\nConnection: close\r\n\r\n" + body_;
        (void)!::write(fd->Get(), ans.data(), ans.size());
      }
    });
  }
  TinyApp(const TinyApp&) = delete;
  TinyApp& operator=(const TinyApp&) = delete;
  ~TinyApp() {
    l_->Close();
    t_.join();
  }
  std::string Addr() const { return "http://" + l_->Addr(); }

 private:
  const std::string body_;
  std::shared_ptr<front::Listener> l_;
  std::thread t_;
};

}  // namespace qv::daemon::fixture
