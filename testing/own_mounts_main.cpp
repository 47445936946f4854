// The main of test programs whose tests mount images (own_mounts.h says why).
#include <cstdio>

#include <gtest/gtest.h>

#include "testing/own_mounts.h"

int main(int argc, char** argv) {
  if (std::string why = qv::testing::TakeOwnMounts(); !why.empty()) {
    std::fprintf(stderr, "test main: %s\n", why.c_str());
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
