// A stand-in for the daemon's program in tests of the upload runner: the
// hidden sub-command the runner starts, and nothing else.

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "qvd/uploads/unpack.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "internal-extract") {
    // The runner gives the helper an empty environment; say otherwise.
    if (environ && *environ) return 3;
    return qv::uploads::HelperMain({args.begin() + 1, args.end()}, 0, 1, 2);
  }
  return 2;
}
