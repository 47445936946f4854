#include "base/arch.h"

#include <gtest/gtest.h>

namespace qv::base {
namespace {

// Which entries of an index fit a computer of each processor: Linux on that
// processor only, and arm64's one variant named or not.
TEST(Arch, AnIndexEntryFitsOnlyItsOwnPlatform) {
  const struct {
    const char *os, *arch, *variant, *want;
    bool fits;
  } cases[] = {
      {"linux", "amd64", "", "amd64", true},     {"linux", "arm64", "v8", "arm64", true},
      {"linux", "arm64", "", "arm64", true},     {"linux", "arm64", "", "amd64", false},
      {"linux", "amd64", "", "arm64", false},    {"linux", "amd64", "v3", "amd64", false},
      {"linux", "arm", "v7", "arm64", false},    {"linux", "arm64", "v9", "arm64", false},
      {"windows", "amd64", "", "amd64", false},  {"linux", "", "", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PlatformFits(c.os, c.arch, c.variant, c.want), c.fits) << c.os << "/" << c.arch << "/" << c.variant
                                                                     << " on " << c.want;
#if defined(__x86_64__)
  EXPECT_EQ(BuildArch(), "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(BuildArch(), "arm64");
#endif
}

}  // namespace
}  // namespace qv::base
