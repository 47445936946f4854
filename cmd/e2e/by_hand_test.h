// An installed root's programs started as the installer says to start them
// where systemd doesn't run the computer: the daemon by its line, then the
// front by its own once the daemon's socket for it is there.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"

namespace qv::e2e {

// The words of one of the installer's lines.
inline std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> w;
  std::istringstream in(line);
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

// Starts the daemon (behind the words of wrap, none or a program that goes
// on to run it, with env) and the front of the installed root; waits up to
// a minute for the daemon's two sockets. A failure is the calling test's.
inline void StartByHand(const std::string& root, const std::vector<std::string>& wrap, const std::string& daemon_line,
                        const std::vector<std::string>& env, const std::string& front_line,
                        std::unique_ptr<base::Process>& daemon, std::unique_ptr<base::Process>& front) {
  using namespace std::chrono_literals;
  const std::string sock = root + "/run/quorvane/daemon.sock", front_sock = root + "/run/quorvane/front/front.sock";
  base::Command d;
  d.argv = wrap;
  for (auto& w : Words(daemon_line)) d.argv.push_back(w);
  d.env = env;
  d.out = base::Output::Capture(1 << 20);
  d.err = base::Output::Capture(4 << 20);
  // A daemon stopped before leaves its sockets.
  ::unlink(sock.c_str());
  ::unlink(front_sock.c_str());
  auto p = d.Start(base::Context::Background());
  ASSERT_TRUE(p) << p.error().Message();
  daemon = std::move(*p);
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (::access(sock.c_str(), F_OK) != 0 || ::access(front_sock.c_str(), F_OK) != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the daemon made no socket";
    std::this_thread::sleep_for(50ms);
  }
  base::Command f;
  f.argv = Words(front_line);
  f.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  f.out = base::Output::Capture(1 << 16);
  f.err = base::Output::Capture(1 << 16);
  auto q = f.Start(base::Context::Background());
  ASSERT_TRUE(q) << q.error().Message();
  front = std::move(*q);
}

}  // namespace qv::e2e
