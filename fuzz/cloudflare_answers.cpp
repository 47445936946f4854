// Cloudflare's API answers as the Cloudflare door reads them: the
// success/errors envelope, and its result read as each kind the door asks
// for (accounts, zones, tunnels and their tokens, DNS records, key-value
// namespaces). Messages of a failed answer never carry the owner's token.
//
// Input: the HTTP status (decimal), NUL, the owner's token, NUL, the body.
#include <algorithm>
#include <cctype>

#include "fuzz/fuzz.h"
#include "qvd/frontdoor/cloudflare/client.h"

namespace cf = qv::cloudflare;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzz::Fields f(data, size);
  const long status = qv::fuzz::Status(f.Next());
  std::string token(f.Next());
  std::string_view body = f.Rest();

  cf::Json result;
  auto st = cf::ReadAnswer(status, body, token, &result);
  if (!st) {
    const cf::APIError* e = cf::AsAPIError(st.error());
    if (e == nullptr) std::abort();
    // A token is letters, digits, "-" and "_"; one that is part of the
    // mark "[token]" put in its place is found in the mark itself.
    const bool word = !token.empty() && std::string_view("token").find(token) == std::string_view::npos &&
                      std::all_of(token.begin(), token.end(),
                                  [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
    if (word)
      for (const auto& m : e->messages)
        if (m.find(token) != std::string::npos) std::abort();
    return 0;
  }
  if (status >= 300) std::abort();  // only a success status is a success
  (void)cf::ReadAccounts(result);
  (void)cf::ReadZones(result);
  (void)cf::ReadZone(result);
  (void)cf::ReadTunnels(result);
  if (auto t = cf::ReadTunnel(result)) (void)t->Live();
  (void)cf::ReadTunnelToken(result);
  (void)cf::ReadRecords(result);
  (void)cf::ReadRecord(result);
  (void)cf::ReadKVNamespaces(result);
  (void)cf::ReadKV(result);
  return 0;
}
