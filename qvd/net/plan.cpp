/*
 * Turns an app index or a fixed role into a Network value, and that value into the JSON the CNI
 * plugins read. Nothing here touches the host; the functions only compute values. A stored label
 * can be parsed back into a Network, so clean-up can work without the original plan. The last
 * address byte is shared out by convention: app leases end at 239, and the service table holds
 * fixed hosts from 240 up.
 */
#include "qvd/net/plan.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "qvd/net/addr.h"

namespace qv::net {

using json = nlohmann::ordered_json;

Result<Network> AppNetwork(std::string_view project, int index) {
  if (index < 0 || index > kMaxAppNetworkIndex) {
    return base::New(fmt::format("runtime: app network index {} out of range", index));
  }
  Network n;
  n.Name = fmt::format("quorvane-app-{}", project);
  n.Bridge = fmt::format("quorvane-a{:03d}", index);
  n.Subnet = fmt::format("10.92.{}.0/24", index);
  n.RangeEnd = fmt::format("10.92.{}.239", index);
  return n;
}

Network BuildkitNetwork() {
  Network n;
  n.Name = "quorvane-buildkit";
  n.Bridge = "quorvane-bldk";
  n.Subnet = "10.93.0.0/24";
  n.PortIsolation = true;
  return n;
}

Network TailscaleNetwork() {
  Network n;
  n.Name = "quorvane-tailscale";
  n.Bridge = "quorvane-ts0";
  n.Subnet = "10.94.0.0/24";
  n.PortIsolation = true;
  return n;
}

Network DefaultNetwork() {
  Network n;
  n.Name = "quorvane-build";
  n.Bridge = "quorvane-bld0";
  n.Subnet = "10.91.0.0/24";
  return n;
}

bool ServiceRangeHeld(std::string_view addr) {
  auto a = ParseIPv4(addr);
  return a && a->Byte(3) >= 240;
}

std::string ConfList(const Network& n, std::string_view data_dir) {
  json range = json::object();
  range["subnet"] = n.Subnet;
  if (!n.RangeStart.empty()) range["rangeStart"] = n.RangeStart;
  if (!n.RangeEnd.empty()) range["rangeEnd"] = n.RangeEnd;

  json ipam = json::object();
  ipam["type"] = "host-local";
  // host-local expects a list of range sets, each itself a list, hence the double array.
  ipam["ranges"] = json::array({json::array({range})});
  // With no egress the container gets no default route, only its own subnet.
  if (!n.NoEgress) ipam["routes"] = json::array({json{{"dst", "0.0.0.0/0"}}});
  ipam["dataDir"] = std::string(data_dir);

  json bridge = json::object();
  bridge["type"] = "bridge";
  bridge["bridge"] = n.Bridge;
  bridge["isGateway"] = true;
  bridge["ipMasq"] = !n.NoEgress;
  bridge["hairpinMode"] = !n.NoEgress;
  if (!n.NoEgress && n.PortIsolation) bridge["portIsolation"] = true;
  bridge["ipam"] = std::move(ipam);

  json fw = json::object();
  fw["type"] = "firewall";
  fw["backend"] = "iptables";

  json top = json::object();
  top["cniVersion"] = "1.0.0";
  top["name"] = n.Name;
  // Order matters: plugins run in sequence, and firewall needs the addresses that bridge returns.
  top["plugins"] = json::array({std::move(bridge), std::move(fw)});
  return base::json::Marshal(top);
}

// Accepts name|bridge|subnet, then optionally noegress, then optionally range=start-end, in that
// order. A refused label may leave network partly filled, so read usable first.
ParsedLabel ParseNetworkLabel(std::string_view label) {
  std::vector<std::string_view> parts;
  for (size_t at = 0;;) {
    size_t bar = label.find('|', at);
    parts.push_back(label.substr(at, bar == std::string_view::npos ? std::string_view::npos : bar - at));
    if (bar == std::string_view::npos) break;
    at = bar + 1;
  }
  ParsedLabel out;
  if (parts.size() < 3 || parts.size() > 5) return out;
  Network& n = out.network;
  n.Name = parts[0];
  n.Bridge = parts[1];
  n.Subnet = parts[2];
  for (size_t i = 3; i < parts.size(); i++) {
    std::string_view p = parts[i];
    if (i == 3 && p == "noegress") {
      n.NoEgress = true;
    } else if (p.starts_with("range=") && i == parts.size() - 1) {
      std::string_view rest = p.substr(6);
      size_t dash = rest.find('-');
      if (dash == std::string_view::npos) return out;
      n.RangeStart = rest.substr(0, dash);
      n.RangeEnd = rest.substr(dash + 1);
    } else {
      return out;
    }
  }
  out.usable = static_cast<bool>(n.Validate());
  return out;
}

std::optional<int> AppBridgeIndex(std::string_view bridge) {
  constexpr std::string_view prefix = "quorvane-a";
  // Exactly three digits are required, which also keeps v below 1000 and clear of overflow.
  if (!bridge.starts_with(prefix) || bridge.size() != prefix.size() + 3) return std::nullopt;
  int v = 0;
  for (char c : bridge.substr(prefix.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > kMaxAppNetworkIndex) return std::nullopt;
  return v;
}

std::vector<std::string> EgressBridges(const std::vector<std::string>& bridges) {
  std::vector<std::string> out;
  const std::string bk = BuildkitNetwork().Bridge;
  for (const auto& b : bridges)
    if (b != bk) out.push_back(b);
  return out;
}

const std::vector<ServiceHost>& ServiceHosts() {
  // In the service table's order: postgres, redis, rest, auth, storage,
  // imgproxy, realtime, functions, meta, studio.
  static const std::vector<ServiceHost> hosts = {
      {"postgres", 250, false}, {"redis", 251, false},     {"rest", 248, false},     {"auth", 249, false},
      {"storage", 252, false},  {"imgproxy", 253, false},  {"realtime", 254, false}, {"functions", 240, true},
      {"meta", 241, false},     {"studio", 242, false},
  };
  return hosts;
}

// An unknown service gives an empty string; auth at index 0 gives 10.92.0.249. The index is not
// range-checked.
std::string ServiceIP(int index, std::string_view service) {
  for (const auto& h : ServiceHosts())
    if (h.service == service) return fmt::format("10.92.{}.{}", index, h.host);
  return "";
}

std::vector<int> CutOffHosts() {
  std::vector<int> out;
  // With the present table this leaves 241 and 242: functions (240) has egress, and the rest sit
  // at 248 or above.
  for (const auto& h : ServiceHosts())
    if (!h.egress && h.host < 248) out.push_back(h.host);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qv::net
