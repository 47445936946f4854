// The PROXY protocol version 2 header that a relay node puts in front of
// every visitor stream: a fixed signature, version and command, address
// family and transport, the addresses, then type-length-value records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/err.h"

namespace qv::tunnel {

inline constexpr std::string_view kProxySignature{"\r\n\r\n\0\r\nQUIT\n", 12};

struct ProxyHeader {
  bool local = false;  // command LOCAL: no addresses are meant
  bool tcp = false;    // transport STREAM over IPv4 or IPv6
  std::string src_ip;  // IPv4-mapped IPv6 given as plain IPv4
  uint16_t src_port = 0;
  std::string dst_ip;
  uint16_t dst_port = 0;
  std::string tlv_area;  // undivided: a malformed area is refused later
};

// What a parse of the bytes read so far found.
struct ProxyParse {
  size_t need = 0;      // more bytes needed: at least this many in all
  size_t consumed = 0;  // the header's whole length, once complete
  ProxyHeader header;
  base::Err err;        // not a version 2 header at all
};
ProxyParse ParseProxyV2(std::string_view buf);

// The TLV area split into (type, value); fails on a record that runs past
// the area's end.
bool SplitTLVs(std::string_view area, std::vector<std::pair<uint8_t, std::string>>* out);

// A version 2 header for a TCP connection from src to dst (IPv4 or IPv6
// texts) with the given TLVs; local writes the LOCAL command instead. For
// the test node and tests: nodes are what write these.
std::string BuildProxyV2(const std::string& src_ip, uint16_t src_port, const std::string& dst_ip, uint16_t dst_port,
                         const std::vector<std::pair<uint8_t, std::string>>& tlvs, bool local = false, bool udp = false);

}  // namespace qv::tunnel
