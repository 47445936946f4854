/*
 * Checks host service texts with HostServiceAddr both when one is to be stored and again at each
 * push, so a stored text that no longer passes stays out of the firewall.
 */
#include "qvd/net/hostservice.h"

#include "base/text.h"
#include "qvd/net/hostfacts.h"

namespace qv::net {

base::Result<std::string> CanonicalHostService(std::string_view text) {
  // Blank must be caught first, since HostServiceAddr refuses it.
  if (base::TrimSpace(text).empty()) return std::string();
  QV_ASSIGN(AddrPort a, HostServiceAddr(text));
  return a.String();
}

std::map<int, AddrPort> HostServiceMap(const std::vector<HostServiceEntry>& apps, const base::Logger& log) {
  std::map<int, AddrPort> out;
  for (const auto& e : apps) {
    // Tests whether an index is present, not its value: 0 is a valid network.
    if (!e.net_index || e.host_service.empty()) continue;
    auto a = HostServiceAddr(e.host_service);
    if (!a) {
      log.Logf("host service {} of {} dropped from the firewall: not an address an app may reach",
               base::Quote(e.host_service), e.app);
      continue;
    }
    out[*e.net_index] = *a;
  }
  return out;
}

HostNet::HostNet(Records records, Push push, base::Logger log)
    : records_(std::move(records)), push_(std::move(push)), log_(std::move(log)) {}

base::Status HostNet::Apply(const base::Context& ctx) {
  std::lock_guard lock(host_mu_);
  std::map<int, AddrPort> m = HostServiceMap(records_(), log_);
  base::Status st = push_(ctx, m);
  // The failure is logged and still returned to the caller.
  if (!st) log_.Logf("ERROR the apps' host services: {}", st.error().Message());
  return st;
}

}  // namespace qv::net
