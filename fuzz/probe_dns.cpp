// What the name servers the path probe asks answer: a DNS message over UDP
// or TCP, and a DNS-over-HTTPS JSON answer. Every address taken from
// either is a literal address of the kind asked for.
//
// Input: the DNS message, NUL, the DNS-over-HTTPS answer. The message is
// read as the answer to query 0x1234, for A and for AAAA.
#include <arpa/inet.h>

#include "fuzz/fuzz.h"
#include "qvd/frontdoor/tailscale/probe.h"

namespace {

bool Literal(const std::string& ip, int family) {
  unsigned char buf[16];
  return ::inet_pton(family, ip.c_str(), buf) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzz::Fields f(data, size);
  std::string msg(f.Next());
  std::string doh(f.Rest());
  for (auto [type, family] : {std::pair{uint16_t(1), AF_INET}, std::pair{uint16_t(28), AF_INET6}}) {
    auto a = qv::tailscale::ReadDNSAnswer(msg, 0x1234, type);
    if (a && *a)
      for (const auto& ip : (*a)->ips)
        if (!Literal(ip, family)) std::abort();
  }
  if (auto ips = qv::tailscale::ReadDoHAnswer(doh))
    for (const auto& ip : *ips)
      if (!Literal(ip, AF_INET) && !Literal(ip, AF_INET6)) std::abort();
  return 0;
}
