// A local user that exists for one test: made with useradd, removed with
// userdel. Valid() is false where the machine can't make users (not root,
// no useradd), and tests then skip.
#pragma once

#include <pwd.h>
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
  // userdel refuses while a process of the user still runs, and a test's
  // helpers may still be ending as it returns: the user is waited for a
  // little, then removed anyway, and a removal that fails is said.
  ~LocalUser();
  LocalUser(const LocalUser&) = delete;
  LocalUser& operator=(const LocalUser&) = delete;

  bool Valid() const { return uid_ > 0; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  const std::string& name() const { return name_; }

 private:
  int Del(bool force, std::string& said) const;

  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace qv::testing
