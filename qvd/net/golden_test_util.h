// Golden texts of this component's tests live in testdata/ beside them.
// QV_UPDATE_GOLDEN=1 rewrites them from the code (then read the diff).
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace qv::net::testutil {

inline void ExpectGolden(const std::string& name, const std::string& got) {
  std::string path = "testdata/" + name;
  if (std::getenv("QV_UPDATE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(got, ss.str()) << "golden " << path;
}

}  // namespace qv::net::testutil
