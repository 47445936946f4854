// A local user that exists for one test: made with useradd, removed with
// userdel. Valid() is false where the machine can't make users (not root,
// no useradd), and tests then skip.
#pragma once

#include <pwd.h>
#include <cstdio>
#include <unistd.h>

#include <string>

#include "base/context.h"
#include "base/process.h"
#include "base/random.h"

namespace qv::testing {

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
  // userdel refuses while a process of the user still runs (exit 8), and a
  // test's helpers may still be ending as it returns: wait for them a
  // little, then remove the user anyway and say so, rather than leave it
  // on the machine.
  ~LocalUser() {
    if (name_.empty()) return;
    std::string said;
    for (int i = 0; i < 40; ++i) {
      const int rc = Del(false, said);
      if (rc == 0 || rc == 6) return;  // 6: no such user any more
      if (rc != 8) break;
      ::usleep(100 * 1000);
    }
    if (Del(true, said) != 0) std::fprintf(stderr, "local user %s left behind: %s\n", name_.c_str(), said.c_str());
  }
  LocalUser(const LocalUser&) = delete;
  LocalUser& operator=(const LocalUser&) = delete;

  bool Valid() const { return uid_ > 0; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  const std::string& name() const { return name_; }

 private:
  int Del(bool force, std::string& said) const {
    base::Command c;
    c.argv = {"/usr/sbin/userdel"};
    if (force) c.argv.push_back("--force");
    c.argv.push_back(name_);
    c.err = base::Output::Capture(4096);
    auto r = c.Run(base::Context::Background());
    if (!r) {
      said = r.error().Message();
      return -1;
    }
    said = r->err;
    return r->exit.Success() ? 0 : r->exit.Status();
  }

  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace qv::testing
