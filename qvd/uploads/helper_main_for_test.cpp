// A stand-in for the daemon's program in tests of the upload runner: the
// two hidden sub-commands the runner starts, and nothing else.

#include <grp.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "qvd/uploads/unpack.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 5 && args[0] == "internal-as" && args[3] == "--") {
    uid_t uid = static_cast<uid_t>(std::stoul(args[1]));
    gid_t gid = static_cast<gid_t>(std::stoul(args[2]));
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) return 1;
    ::execv(argv[5], argv + 5);
    return 127;
  }
  if (!args.empty() && args[0] == "internal-extract") {
    // The runner gives the helper an empty environment; say otherwise.
    if (environ && *environ) return 3;
    return qv::uploads::HelperMain({args.begin() + 1, args.end()}, 0, 1, 2);
  }
  return 2;
}
