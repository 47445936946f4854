// The main of the network tests that touch a real network stack. Before
// any test (and before any thread) the whole process moves into a network
// namespace and a mount namespace of its own, so every bridge, address,
// table and chain the tests and the plugins they run make lives and dies
// with this process: the machine's own bridges and tables are never seen,
// and what a failed test leaves vanishes when the process ends.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  if (::geteuid() == 0) {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      std::fprintf(stderr, "net tests: private namespaces: %s\n", std::strerror(errno));
      return 1;
    }
    if (std::system("ip link set lo up") != 0) {
      std::fprintf(stderr, "net tests: loopback of the test namespace would not come up\n");
      return 1;
    }
    ::setenv("QV_NET_PRIVATE_NS", "1", 1);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
