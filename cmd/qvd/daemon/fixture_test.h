// What the daemon's tests share: the logger's lines, a local user made for
// one test, and calls to the API socket as that user.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/log.h"
#include "base/process.h"
#include "base/random.h"

namespace qv::daemon::fixture {

// Every line the logger writes during a test.
class LogLines {
 public:
  LogLines() {
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { base::SetLogSink(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // The messages, without their time stamps.
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& l : Lines()) out.push_back(l.size() > 20 ? l.substr(20, l.size() - 21) : l);
    return out;
  }
  bool Has(const std::string& msg) {
    for (const auto& m : Messages())
      if (m == msg) return true;
    return false;
  }
  bool Contains(const std::string& part) {
    for (const auto& m : Messages())
      if (m.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A local user that exists for one test: made with useradd, removed with
// userdel. Valid() is false where the machine can't make users.
class LocalUser {
 public:
  LocalUser() {
    if (::geteuid() != 0 || ::access("/usr/sbin/useradd", X_OK) != 0) return;
    name_ = "qvt" + base::RandomHex(4);
    base::Command c;
    c.argv = {"/usr/sbin/useradd", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin", name_};
    auto r = c.Run(base::Context::Background());
    if (!r || !r->exit.Success()) {
      name_.clear();
      return;
    }
    if (passwd* pw = ::getpwnam(name_.c_str())) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    }
  }
  ~LocalUser() {
    if (name_.empty()) return;
    base::Command c;
    c.argv = {"/usr/sbin/userdel", name_};
    (void)c.Run(base::Context::Background());
  }
  LocalUser(const LocalUser&) = delete;
  LocalUser& operator=(const LocalUser&) = delete;

  bool Valid() const { return uid_ > 0; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// An answer of the API.
struct Answer {
  int status = 0;
  nlohmann::ordered_json body;
};

// One call to the API socket with curl, as uid and gid (as ourselves when
// they are not given).
inline Answer Call(const std::string& sock, const std::string& method, const std::string& path,
                   const std::string& body = "", std::optional<uid_t> uid = std::nullopt,
                   std::optional<gid_t> gid = std::nullopt) {
  base::Command c;
  c.argv = {"curl", "-sS", "--unix-socket", sock, "-X", method, "-o", "-", "-w", "\n%{http_code}"};
  if (!body.empty()) {
    c.argv.insert(c.argv.end(), {"-H", "Content-Type: application/json", "--data-binary", "@-"});
    c.in = base::Input::Data(body);
  }
  c.argv.push_back("http://daemon" + path);
  c.uid = uid;
  c.gid = gid;
  c.out = base::Output::Capture(1 << 20);
  c.err = base::Output::Capture(1 << 16);
  c.timeout = std::chrono::seconds(20);
  Answer a;
  auto r = c.Run(base::Context::Background());
  if (!r) {
    ADD_FAILURE() << "curl: " << r.error().Message();
    return a;
  }
  size_t nl = r->out.rfind('\n');
  if (nl == std::string::npos) {
    ADD_FAILURE() << "curl gave no status: " << r->err;
    return a;
  }
  a.status = std::atoi(r->out.c_str() + nl + 1);
  std::string text = r->out.substr(0, nl);
  if (!text.empty()) a.body = nlohmann::ordered_json::parse(text, nullptr, false);
  return a;
}

inline bool HaveCurl() { return ::access("/usr/bin/curl", X_OK) == 0; }

}  // namespace qv::daemon::fixture
