// Name servers' answers as the DNS look-ups read them: the message read by
// the resolver library, then the TXT records' character strings and the
// A and AAAA records taken out of it.
//
// What must hold, against the message walked here on its own: the
// addresses are exactly the answer section's A (or AAAA) records of class
// IN, in order, each a literal of the kind asked; the TXT texts are
// exactly its TXT records' character strings joined. Nothing of the
// question, authority or additional sections is taken.
#include <arpa/inet.h>

#include <optional>
#include <vector>

#include "fuzz/fuzz.h"
#include "base/dns/dns.h"

namespace {

using Msg = std::vector<unsigned char>;

struct RR {
  uint16_t type, klass;
  std::string rdata;
};

// Past a name at p: labels up to a zero one or a pointer.
std::optional<size_t> SkipName(const Msg& m, size_t p) {
  for (;;) {
    if (p >= m.size()) return std::nullopt;
    unsigned char n = m[p];
    if ((n & 0xc0) == 0xc0) return p + 2 <= m.size() ? std::optional<size_t>(p + 2) : std::nullopt;
    if (n & 0xc0) return std::nullopt;
    p += 1 + n;
    if (n == 0) return p;
  }
}

uint16_t U16(const Msg& m, size_t p) { return uint16_t(m[p] << 8 | m[p + 1]); }

// The answer section's records, or nothing when the sections don't parse.
std::optional<std::vector<RR>> Answers(const Msg& m) {
  if (m.size() < 12) return std::nullopt;
  size_t p = 12;
  for (int i = 0; i < U16(m, 4); i++) {
    auto q = SkipName(m, p);
    if (!q || *q + 4 > m.size()) return std::nullopt;
    p = *q + 4;
  }
  std::vector<RR> out;
  for (int i = 0; i < U16(m, 6); i++) {
    auto q = SkipName(m, p);
    if (!q || *q + 10 > m.size()) return std::nullopt;
    RR rr{U16(m, *q), U16(m, *q + 2), {}};
    size_t len = U16(m, *q + 8);
    p = *q + 10;
    if (p + len > m.size()) return std::nullopt;
    rr.rdata.assign(reinterpret_cast<const char*>(m.data() + p), len);
    p += len;
    out.push_back(std::move(rr));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Msg msg(data, data + size);
  auto want = Answers(msg);
  if (auto txt = qv::dns::TXTOfAnswer(msg); txt && want) {
    std::vector<std::string> mine;
    for (const RR& rr : *want) {
      if (rr.type != 16 || rr.klass != 1) continue;
      std::string text;
      for (size_t i = 0; i < rr.rdata.size();) {
        size_t n = static_cast<unsigned char>(rr.rdata[i]);
        text += rr.rdata.substr(i + 1, n);
        i += 1 + n;
      }
      mine.push_back(std::move(text));
    }
    if (*txt != mine) qv::fuzz::Fail("the TXT texts taken are not the answer's");
  }
  for (bool v6 : {false, true}) {
    auto got = qv::dns::AddressesOfAnswer(msg, v6);
    if (!got) continue;
    for (const auto& ip : *got) {
      unsigned char buf[16];
      if (::inet_pton(v6 ? AF_INET6 : AF_INET, ip.c_str(), buf) != 1) qv::fuzz::Fail("an address that is no literal: " + ip);
    }
    if (!want) continue;
    std::vector<std::string> mine;
    for (const RR& rr : *want) {
      if (rr.type != (v6 ? 28 : 1) || rr.klass != 1) continue;
      if (rr.rdata.size() != (v6 ? 16u : 4u)) qv::fuzz::Fail("an address record of the wrong length was taken");
      char text[INET6_ADDRSTRLEN] = {};
      if (::inet_ntop(v6 ? AF_INET6 : AF_INET, rr.rdata.data(), text, sizeof text)) mine.emplace_back(text);
    }
    if (*got != mine) qv::fuzz::Fail("the addresses taken are not the answer's");
  }
  return 0;
}
