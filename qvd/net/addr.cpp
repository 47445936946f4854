/*
 * Turns IPv4 addresses, host:port pairs and prefixes from text into values and back, holding an
 * address as one 32-bit number with its first byte highest. Parsing is strict and reports bad
 * input through empty results; IPv6 is only recognised, except that IPv4-mapped addresses can be
 * unwrapped.
 */
#include "qvd/net/addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/format.h>

namespace qv::net {

std::string IPv4::String() const { return fmt::format("{}.{}.{}.{}", Byte(0), Byte(1), Byte(2), Byte(3)); }

bool IPv4::In(IPv4 base, int bits) const {
  if (bits <= 0) return true;
  // Shifting a 32-bit value by 32 is undefined, so that width is handled apart. For 20 bits the
  // shift gives 0xfff and the mask 0xfffff000.
  uint32_t mask = bits >= 32 ? 0xffffffffu : ~(0xffffffffu >> bits);
  return (v & mask) == (base.v & mask);
}

namespace {
// A decimal number of 1..max_digits digits without a leading zero (but "0").
std::optional<uint32_t> decimal(std::string_view s, size_t max_digits) {
  if (s.empty() || s.size() > max_digits) return std::nullopt;
  // Refusing "010" avoids the question whether it is octal.
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  uint32_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + uint32_t(c - '0');
  }
  return n;
}
}  // namespace

std::optional<IPv4> ParseIPv4(std::string_view s) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) {
    // The last part takes all that remains, so "1.2.3.4.5" fails on "4.5".
    size_t dot = i < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return std::nullopt;
    auto b = decimal(s.substr(0, dot), 3);
    if (!b || *b > 255) return std::nullopt;
    v = v << 8 | *b;
    s = i < 3 ? s.substr(dot + 1) : std::string_view();
  }
  return IPv4{v};
}

bool IsIPv6Text(std::string_view s) {
  if (s.find(':') == std::string_view::npos || s.size() > 64) return false;
  std::string z(s);
  if (size_t pct = z.find('%'); pct != std::string::npos) z.resize(pct);  // a zone
  in6_addr a{};
  return inet_pton(AF_INET6, z.c_str(), &a) == 1;
}

std::optional<IPv4> ParseIPv4Unmapped(std::string_view s) {
  if (auto a = ParseIPv4(s)) return a;
  // A zone passes IsIPv6Text but is refused here, since an IPv4 result couldn't carry it.
  if (!IsIPv6Text(s) || s.find('%') != std::string_view::npos) return std::nullopt;
  in6_addr a{};
  if (inet_pton(AF_INET6, std::string(s).c_str(), &a) != 1 || !IN6_IS_ADDR_V4MAPPED(&a)) return std::nullopt;
  return IPv4::Of(a.s6_addr[12], a.s6_addr[13], a.s6_addr[14], a.s6_addr[15]);
}

std::string AddrPort::String() const { return fmt::format("{}:{}", addr.String(), port); }

ParsedAddrPort ParseAddrPort(std::string_view s) {
  ParsedAddrPort out;
  // Splits at the last colon, as a bracketed IPv6 host has colons of its own. Unbracketed,
  // "::1:80" sets neither result.
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return out;
  std::string_view host = s.substr(0, colon), port_text = s.substr(colon + 1);
  // Ports may carry leading zeros, as the usual readers of "host:port" allow.
  if (port_text.empty() || port_text.size() > 5) return out;
  uint32_t port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return out;
    port = port * 10 + uint32_t(c - '0');
  }
  if (port > 65535) return out;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    out.family6 = IsIPv6Text(host.substr(1, host.size() - 2));
    return out;
  }
  if (auto a = ParseIPv4(host)) out.v4 = AddrPort{*a, uint16_t(port)};
  return out;
}

std::optional<std::string> CanonicalPrefix(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto a = ParseIPv4(s.substr(0, slash));
  auto bits = decimal(s.substr(slash + 1), 2);
  if (!a || !bits || *bits > 32) return std::nullopt;
  uint32_t mask = *bits == 0 ? 0 : *bits == 32 ? 0xffffffffu : ~(0xffffffffu >> *bits);
  return fmt::format("{}/{}", IPv4{a->v & mask}.String(), *bits);
}

}  // namespace qv::net
