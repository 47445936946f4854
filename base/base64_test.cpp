/*
 * Runs a table of known values through the encoder and both decoders, then feeds each decoder
 * texts it must refuse.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace qv::base {
namespace {

TEST(Base64, TheTextbookValuesInBothAlphabetsAndBackAgain) {
  struct Case {
    std::string raw, padded, url;
  };
  // The last row reaches the two characters in which the alphabets differ: 0xfb 0xff splits into
  // 62, 63 and 60.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64(c.raw, false, true), c.padded);
    EXPECT_EQ(Base64URL(c.raw), c.url);
    EXPECT_EQ(FromBase64URL(c.url), c.raw) << c.url;
    EXPECT_EQ(FromBase64Std(c.padded), c.raw) << c.padded;
  }
  // One spelling per value: no padding, no other alphabet, no stray bits.
  for (std::string_view bad : {"Zg==", "+/8", "Z", "Zh", "Zm8 "}) EXPECT_FALSE(FromBase64URL(bad)) << bad;
  for (std::string_view bad : {"Zg", "Zg=", "Z===", "Zh==", "Zg==Zg==", "-_8=", "Zm8 "}) {
    EXPECT_FALSE(FromBase64Std(bad)) << bad;
  }
}

}  // namespace
}  // namespace qv::base
