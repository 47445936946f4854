/*
 * Deletes a test's local user when its object goes away, retrying for about four seconds while
 * processes of the user still run, then once with force.
 */
#include "testing/local_user.h"

#include <unistd.h>

#include <cstdio>

namespace qv::testing {

LocalUser::~LocalUser() {
  if (name_.empty()) return;
  std::string said;
  for (int i = 0; i < 40; ++i) {
    const int rc = Del(false, said);
    if (rc == 0 || rc == 6) return;  // 6: no such user any more
    if (rc != 8) break;              // 8: a process of the user still runs
    ::usleep(100 * 1000);
  }
  if (Del(true, said) != 0) std::fprintf(stderr, "local user %s left behind: %s\n", name_.c_str(), said.c_str());
}

// Returns userdel's exit status, or -1 when it could not be run, which ends the destructor's
// retries at once.
int LocalUser::Del(bool force, std::string& said) const {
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

}  // namespace qv::testing
