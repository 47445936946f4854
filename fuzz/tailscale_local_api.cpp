// What a node's tailscaled answers on its local API, as the Tailscale
// door reads it: the IPN bus's lines and the status they lead to, the
// query-feature answer, Funnel's ports in a capability's name, the key's
// expiry time, and the certificate pair.
//
// Input: bus lines (one a line), NUL, a status answer, NUL, a
// query-feature answer, NUL, a time, NUL, a certificate pair (PEM).
#include "fuzz/fuzz.h"
#include "base/json_value.h"
#include "qvd/frontdoor/tailscale/tailscaled.h"

namespace ts = qv::tailscale;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzz::Fields f(data, size);
  std::string_view bus = f.Next();
  std::string_view status = f.Next();
  std::string_view feature = f.Next();
  std::string time(f.Next());
  std::string pair(f.Rest());

  ts::NodeEvent view;
  for (size_t at = 0; at <= bus.size();) {
    size_t nl = bus.find('\n', at);
    if (nl == std::string_view::npos) nl = bus.size();
    ts::ReadBusLine(bus.substr(at, nl - at), view);
    at = nl + 1;
  }
  if (auto st = qv::base::json::ParseLenient(status)) {
    ts::ReadStatus(*st, view);
    if (st->is_object() && st->contains("Self") && (*st)["Self"].is_object() && (*st)["Self"].contains("CapMap"))
      (void)ts::FunnelPorts((*st)["Self"]["CapMap"]);
  }
  // The states the door knows, and no other.
  if (!view.state.empty() && view.state != "running" && view.state != "needs_login" && view.state != "starting")
    std::abort();
  (void)ts::ReadFeatureAnswer(feature);
  (void)ts::ParseTime(time);
  (void)ts::SplitPair(pair);
  return 0;
}
