/*
 * Turns the bytes at the head of a stream into a PROXY version 2 header, and builds such headers.
 * ParseProxyV2 keeps no state: the caller hands it all bytes read so far and, while need is set,
 * calls again with a longer buffer. The TLV area is left whole for SplitTLVs to divide in a
 * separate step. Two-byte numbers are big-endian both ways.
 */
#include "qvd/frontdoor/relay/tunnel/proxy_header.h"

#include <arpa/inet.h>

#include <cstring>

namespace qv::tunnel {

namespace {

const base::Err ErrNotV2 = base::New("tunnel: not a PROXY version 2 header");
const base::Err ErrBadHeader = base::New("tunnel: malformed PROXY header");

uint16_t Get16(const unsigned char* p) { return uint16_t(p[0] << 8 | p[1]); }

std::string IPText(int family, const unsigned char* p) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family == AF_INET6) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(p, mapped, 12) == 0) return IPText(AF_INET, p + 12);
  }
  inet_ntop(family, p, buf, sizeof buf);
  return buf;
}

}  // namespace

ProxyParse ParseProxyV2(std::string_view buf) {
  ProxyParse r;
  // Only the bytes at hand are compared, so a wrong opening is refused from its first byte, while
  // 5 right ones go on to ask for 16.
  size_t have = std::min(buf.size(), kProxySignature.size());
  if (buf.substr(0, have) != kProxySignature.substr(0, have)) {
    r.err = ErrNotV2;
    return r;
  }
  if (buf.size() < 16) {
    r.need = 16;
    return r;
  }
  auto* p = reinterpret_cast<const unsigned char*>(buf.data());
  if ((p[12] >> 4) != 2) {
    r.err = ErrNotV2;
    return r;
  }
  size_t len = Get16(p + 14);
  // The length counts what follows the 16 fixed bytes, so 12 asks for 28 in all.
  if (buf.size() < 16 + len) {
    r.need = 16 + len;
    return r;
  }
  int cmd = p[12] & 0xf;
  if (cmd > 1) {
    r.err = ErrBadHeader;
    return r;
  }
  auto& h = r.header;
  h.local = cmd == 0;
  int fam = p[13] >> 4, proto = p[13] & 0xf;
  const unsigned char* a = p + 16;
  size_t alen = 0;
  if (fam == 1) {
    alen = 12;
    if (len < alen) {
      r.err = ErrBadHeader;
      return r;
    }
    h.src_ip = IPText(AF_INET, a);
    h.dst_ip = IPText(AF_INET, a + 4);
    h.src_port = Get16(a + 8);
    h.dst_port = Get16(a + 10);
  } else if (fam == 2) {
    alen = 36;
    if (len < alen) {
      r.err = ErrBadHeader;
      return r;
    }
    h.src_ip = IPText(AF_INET6, a);
    h.dst_ip = IPText(AF_INET6, a + 16);
    h.src_port = Get16(a + 32);
    h.dst_port = Get16(a + 34);
  } else if (fam == 3) {
    // These addresses are skipped, not stored, so that the TLVs begin in the right place. Any
    // other family leaves alen at 0 and its whole body goes to tlv_area.
    alen = 216;
    if (len < alen) {
      r.err = ErrBadHeader;
      return r;
    }
  }
  h.tcp = (fam == 1 || fam == 2) && proto == 1;
  h.tlv_area.assign(reinterpret_cast<const char*>(a + alen), len - alen);
  r.consumed = 16 + len;
  return r;
}

bool SplitTLVs(std::string_view area, std::vector<std::pair<uint8_t, std::string>>* out) {
  size_t i = 0;
  while (i < area.size()) {
    if (area.size() - i < 3) return false;
    auto* p = reinterpret_cast<const unsigned char*>(area.data() + i);
    size_t n = Get16(p + 1);
    // At least 3 bytes are left here, so the subtraction cannot wrap. Records split before a bad
    // one stay in out.
    if (area.size() - i - 3 < n) return false;
    out->emplace_back(p[0], std::string(area.substr(i + 3, n)));
    i += 3 + n;
  }
  return true;
}

std::string BuildProxyV2(const std::string& src_ip, uint16_t src_port, const std::string& dst_ip, uint16_t dst_port,
                         const std::vector<std::pair<uint8_t, std::string>>& tlvs, bool local, bool udp) {
  std::string addrs;
  unsigned char s6[16], d6[16];
  // A colon in src_ip decides the family of both addresses, so src and dst must be of one kind.
  bool v6 = src_ip.find(':') != std::string::npos;
  int fam = v6 ? AF_INET6 : AF_INET;
  inet_pton(fam, src_ip.c_str(), s6);
  inet_pton(fam, dst_ip.c_str(), d6);
  size_t n = v6 ? 16 : 4;
  addrs.append(reinterpret_cast<char*>(s6), n);
  addrs.append(reinterpret_cast<char*>(d6), n);
  addrs.push_back(char(src_port >> 8));
  addrs.push_back(char(src_port));
  addrs.push_back(char(dst_port >> 8));
  addrs.push_back(char(dst_port));
  for (auto& [t, v] : tlvs) {
    addrs.push_back(char(t));
    addrs.push_back(char(v.size() >> 8));
    addrs.push_back(char(v.size()));
    addrs += v;
  }
  std::string h(kProxySignature);
  h.push_back(char(0x20 | (local ? 0 : 1)));
  h.push_back(char((v6 ? 0x20 : 0x10) | (udp ? 2 : 1)));
  h.push_back(char(addrs.size() >> 8));
  h.push_back(char(addrs.size()));
  return h + addrs;
}

}  // namespace qv::tunnel
