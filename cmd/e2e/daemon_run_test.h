// The daemon as the end-to-end tests start it: a configuration of the
// test's own, no system bus, its output kept for the report of a failure.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "testing/status.h"

namespace qv::e2e {

// What one captured run of a program printed and how it ended.
struct Ran {
  int status = -1;
  std::string out, err;
  std::string All() const { return out + err; }
};

// The first address on this computer's loopback in text (after lead, when
// given: "at " finds the one a publish names), or "" when there is none.
inline std::string LocalAddress(const std::string& text, const std::string& lead = "") {
  static const std::regex addr(R"(http://127\.0\.0\.1:[0-9]+/)");
  for (std::sregex_iterator it(text.begin(), text.end(), addr), end; it != end; ++it) {
    const size_t at = size_t(it->position());
    if (at >= lead.size() && text.compare(at - lead.size(), lead.size(), lead) == 0) return it->str();
  }
  return "";
}

// Runs c with input on its standard input (none when empty) and both outputs
// captured; a run that could not be made at all is the calling test's failure.
inline Ran RunCaptured(base::Command c, const std::string& input = "") {
  if (!input.empty()) c.in = base::Input::Data(input);
  c.out = base::Output::Capture(1 << 20);
  c.err = base::Output::Capture(1 << 20);
  Ran ran;
  auto r = c.Run(base::Context::Background());
  if (!r) {
    ADD_FAILURE() << r.error().Message();
    return ran;
  }
  ran.status = r->exit.Status();
  ran.out = r->out;
  ran.err = r->err;
  return ran;
}

// Starts the daemon on <dir>/config.json behind the words of wrap (none, or
// a program that goes on to run it), and waits up to a minute for its
// socket. A failure is the calling test's, and daemon stays empty.
inline void StartDaemonOn(const std::filesystem::path& dir, const std::string& sock,
                          std::unique_ptr<base::Process>& daemon, std::vector<std::string> wrap = {},
                          size_t err_cap = 1 << 20) {
  using namespace std::chrono_literals;
  ::unlink(sock.c_str());
  base::Command c;
  c.argv = std::move(wrap);
  c.argv.insert(c.argv.end(), {QV_DAEMON_BIN, "--config", dir / "config.json"});
  c.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string()};
  c.out = base::Output::Capture(1 << 20);
  c.err = base::Output::Capture(err_cap);
  auto p = c.Start(base::Context::Background());
  ASSERT_TRUE(IsOk(p));
  daemon = std::move(*p);
  const auto until = std::chrono::steady_clock::now() + 60s;
  struct stat st;
  while (::stat(sock.c_str(), &st) != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the daemon made no socket";
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace qv::e2e
