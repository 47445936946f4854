// A daemon for client tests: a real HTTP server on a Unix socket in a temp
// folder whose answers the test scripts, recording every request it got.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/http/server.h"
#include "base/json.h"
#include "base/process.h"
#include "cmd/qv/run.h"
#include "core/remotes/remotes.h"
#include "testing/temp_dir.h"
#include "testing/terminal.h"

namespace qv::client::testfake {

struct Seen {
  std::string method, target, body;
};

inline http::Response Answer(int status, const std::string& body) {
  http::Response r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json");
  r.body = body;
  return r;
}
inline http::Response Catalogued(int status, const std::string& id, const std::map<std::string, std::string>& f = {}) {
  return Answer(status, base::json::Marshal(errors::ToJSON(remotes::CatalogErr(errors::Id::Find(id).value(), f))));
}

class Daemon {
 public:
  // handler gets "METHOD /v1/path?query" and the request; unknown requests
  // get the daemon's own 404 QV-MACHINE-003.
  using Handler = std::function<std::optional<http::Response>(const std::string&, const http::Request&)>;
  Daemon(const std::string& sock, Handler h) : h_(std::move(h)) {
    http::ServerOptions o;
    o.handler = [this](const http::Request& r) {
      {
        std::lock_guard l(mu_);
        seen_.push_back({r.method, r.target, r.body});
      }
      if (auto a = h_(r.method + " " + r.target, r)) return *a;
      return Catalogued(404, "QV-MACHINE-003");
    };
    auto s = http::Server::Start(std::move(o));
    EXPECT_TRUE(s);
    srv_ = std::move(*s);
    EXPECT_TRUE(srv_->ListenUnix(sock, 0600));
  }
  ~Daemon() { (void)srv_->Close(base::Context::Background()); }
  std::vector<Seen> Requests() {
    std::lock_guard l(mu_);
    return seen_;
  }
  size_t Count(const std::string& method_target) {
    size_t n = 0;
    for (const auto& s : Requests())
      if (s.method + " " + s.target == method_target) ++n;
    return n;
  }
  // The bodies sent to one route, in order.
  std::vector<base::json::Value> Bodies(const std::string& method_target) {
    std::vector<base::json::Value> out;
    for (const auto& s : Requests()) {
      if (s.method + " " + s.target != method_target) continue;
      auto v = base::json::ParseStrict(s.body);
      out.push_back(v ? *v : base::json::Value());
    }
    return out;
  }

 private:
  Handler h_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::unique_ptr<http::Server> srv_;
};

struct Ran {
  int status;
  std::string out, err;
};
inline Ran RunArgs(const std::vector<std::string>& args, int in = -1) {
  std::ostringstream out, err;
  int st = Run(args, in, out, err);
  return {st, out.str(), err.str()};
}

using Terminal = qv::testing::Terminal;

// Runs with the current folder set to dir, and puts it back.
class InFolder {
 public:
  explicit InFolder(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
    ::setenv("PWD", dir.c_str(), 1);  // as a shell would
  }
  ~InFolder() {
    std::filesystem::current_path(old_);
    ::setenv("PWD", old_.c_str(), 1);
  }

 private:
  std::filesystem::path old_;
};


class Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QV_SOCKET", sock.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (tmp / "config").c_str(), 1);
    ::unsetenv("BROWSER");
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
  }
  void TearDown() override {
    ::unsetenv("QV_SOCKET");
    ::unsetenv("XDG_CONFIG_HOME");
  }
  qv::testing::TempDir tmp{"qv-cmd"};
  std::string sock = tmp / "daemon.sock";
};

// The real client run as "nobody" (root runs the tests), for what another
// user, outside the daemon socket's group or the folder's owner, is told.
inline base::Result<base::RunResult> RunAsNobody(std::vector<std::string> args, std::vector<std::string> env) {
  base::Command cmd;
  cmd.argv = std::move(args);
  cmd.argv.insert(cmd.argv.begin(), QV_BIN);
  cmd.env = std::move(env);
  cmd.uid = 65534;
  cmd.gid = 65534;
  cmd.out = base::Output::Capture(1 << 16);
  cmd.err = base::Output::Capture(1 << 16);
  cmd.timeout = std::chrono::seconds(60);
  return cmd.Run(base::Context::Background());
}

}  // namespace qv::client::testfake
