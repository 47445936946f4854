/*
 * Builds headers with BuildProxyV2 and checks what ParseProxyV2 and SplitTLVs make of them. The
 * cases cover a header cut at each length, one followed by stream bytes, damaged or foreign
 * openings, and TLV areas that end inside a record.
 */
#include "qvd/frontdoor/relay/tunnel/proxy_header.h"

#include <gtest/gtest.h>

namespace qv::tunnel {
namespace {

TEST(ProxyHeader, ParsesOnlyOnceTheWholeHeaderIsInAndNamesWhatItNeeds) {
  std::string h = BuildProxyV2("192.0.2.1", 1234, "127.0.0.1", 443, {{0xE0, "{}"}, {0x04, "x"}});
  // The header is 37 bytes: 16 fixed, 12 of addresses, then TLVs of 5 and 4. Below 16 bytes need
  // is 16; from there on it is 37.
  for (size_t n = 0; n < h.size(); n++) {
    auto p = ParseProxyV2(std::string_view(h).substr(0, n));
    ASSERT_FALSE(p.err) << n;
    ASSERT_EQ(p.consumed, 0u) << n;
    EXPECT_GT(p.need, n) << n;
  }
  auto p = ParseProxyV2(h + "visitor bytes");
  ASSERT_FALSE(p.err);
  EXPECT_EQ(p.consumed, h.size());
  EXPECT_TRUE(p.header.tcp);
  EXPECT_FALSE(p.header.local);
  EXPECT_EQ(p.header.src_ip, "192.0.2.1");
  EXPECT_EQ(p.header.src_port, 1234);
  std::vector<std::pair<uint8_t, std::string>> tlvs;
  ASSERT_TRUE(SplitTLVs(p.header.tlv_area, &tlvs));
  ASSERT_EQ(tlvs.size(), 2u);
  EXPECT_EQ(tlvs[0], (std::pair<uint8_t, std::string>{0xE0, "{}"}));
  EXPECT_EQ(tlvs[1], (std::pair<uint8_t, std::string>{0x04, "x"}));
}

TEST(ProxyHeader, RefusesWhatIsNotAVersion2Header) {
  std::string good = BuildProxyV2("192.0.2.1", 1, "127.0.0.1", 2, {});
  std::string v1 = good;
  v1[12] = 0x11;  // version 1 in the binary form
  std::string cmd = good;
  cmd[12] = 0x22;  // a command beyond LOCAL and PROXY
  std::string short_addrs = good;
  short_addrs[15] = 4;  // IPv4 needs 12 bytes of addresses
  for (auto& bad : {std::string("PROXY TCP4 192.0.2.1 127.0.0.1 1 2\r\n"), std::string("GET / HTTP/1.1\r\n"), v1, cmd,
                    short_addrs}) {
    EXPECT_TRUE(ParseProxyV2(bad).err) << bad;
  }
}

TEST(ProxyHeader, SplitsTLVsAndRefusesOneRunningPastTheArea) {
  std::vector<std::pair<uint8_t, std::string>> out;
  EXPECT_TRUE(SplitTLVs("", &out));
  // Two bytes cannot hold a type and a length; below, a length of 5 has only 4 bytes behind it.
  EXPECT_FALSE(SplitTLVs(std::string("\xE0\x00", 2), &out));
  EXPECT_FALSE(SplitTLVs(std::string("\xE0\x00\x05" "abcd", 7), &out));
  out.clear();
  // A value of length zero is still a record.
  EXPECT_TRUE(SplitTLVs(std::string("\xE0\x00\x00", 3), &out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].second, "");
}

}  // namespace
}  // namespace qv::tunnel
