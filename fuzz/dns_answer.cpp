// Name servers' answers as the DNS look-ups read them: the message read by
// the resolver library, then the TXT records' character strings and the
// A and AAAA records taken out of it.
#include <vector>

#include "fuzz/fuzz.h"
#include "base/dns/dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<unsigned char> msg(data, data + size);
  (void)qv::dns::TXTOfAnswer(msg);
  (void)qv::dns::AddressesOfAnswer(msg, false);
  (void)qv::dns::AddressesOfAnswer(msg, true);
  return 0;
}
