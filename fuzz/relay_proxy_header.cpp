// The relay tunnel's PROXY version 2 header before each visitor's stream,
// and its TLV area.
#include <utility>
#include <vector>

#include "fuzz/fuzz.h"
#include "qvd/frontdoor/relay/tunnel/proxy_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = qv::fuzz::Bytes(data, size);
  auto whole = qv::tunnel::ParseProxyV2(in);
  if (!whole.err && whole.need == 0) {
    if (whole.consumed > size) std::abort();
    std::vector<std::pair<uint8_t, std::string>> tlvs;
    (void)qv::tunnel::SplitTLVs(whole.header.tlv_area, &tlvs);
  }
  if (!whole.err && whole.need == 0) {
    // A shorter prefix of a good header asks for more: it is neither taken
    // whole nor refused.
    for (size_t n = 0; n < whole.consumed; n++) {
      auto part = qv::tunnel::ParseProxyV2(in.substr(0, n));
      if (part.err || part.need == 0 || part.need <= n) std::abort();
    }
  }
  std::vector<std::pair<uint8_t, std::string>> tlvs;
  (void)qv::tunnel::SplitTLVs(in, &tlvs);
  return 0;
}
