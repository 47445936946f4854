// IPv4 addresses and (address, port) pairs as the firewall and the host
// service check read them: four decimal bytes without leading zeros, and a
// port after the last colon. IPv6, the IPv4-mapped form among it, is kept
// apart so that callers can refuse it by name.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::net {

struct IPv4 {
  uint32_t v = 0;  // host order: 10.92.0.1 is 0x0a5c0001

  static IPv4 Of(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return {uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | d};
  }
  uint8_t Byte(int i) const { return uint8_t(v >> (24 - 8 * i)); }
  // Dotted form.
  std::string String() const;
  // Whether the address lies in base/bits.
  bool In(IPv4 base, int bits) const;
  auto operator<=>(const IPv4&) const = default;
};

// A dotted IPv4 address, exactly: four parts 0..255, no leading zeros.
std::optional<IPv4> ParseIPv4(std::string_view s);

// Whether s reads as an IPv6 address (any form with a colon that inet_pton
// takes), used only to tell an IPv6 text from a broken one.
bool IsIPv6Text(std::string_view s);
// An IPv4 address, or the IPv4 address an IPv4-mapped IPv6 text stands for
// ("::ffff:10.92.3.7", "::ffff:a5c:307"); nothing for any other text.
std::optional<IPv4> ParseIPv4Unmapped(std::string_view s);

struct AddrPort {
  IPv4 addr;
  uint16_t port = 0;
  // "a.b.c.d:port".
  std::string String() const;
  auto operator<=>(const AddrPort&) const = default;
};

// The text as an address and port. family6 tells the caller that the text
// was an IPv6 address and port ("[::1]:80", "[::ffff:1.2.3.4]:80"), which
// is well formed but not IPv4.
struct ParsedAddrPort {
  std::optional<AddrPort> v4;
  bool family6 = false;
};
ParsedAddrPort ParseAddrPort(std::string_view s);

// "a.b.c.d/n" with the host bits cleared, or nothing when s is not a
// prefix (a single address, "default", a bad length).
std::optional<std::string> CanonicalPrefix(std::string_view s);

}  // namespace qv::net
