// The system texts the installer writes to disk: the daemon's systemd unit,
// the front process's unit and the polkit policy of owner approvals.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::daemon {

// What the front process may always reach: loopback and the apps' network.
inline const std::vector<std::string> FrontAllow = {"127.0.0.0/8", "::1", "10.92.0.0/16"};
// The private and link-local ranges it may not reach.
inline const std::vector<std::string> FrontDeny = {"10.0.0.0/8",     "172.16.0.0/12", "192.168.0.0/16",
                                                   "169.254.0.0/16", "fc00::/7",      "fe80::/10"};

// The polkit action of owner approvals.
inline constexpr std::string_view kApproveAction = "quorvane.approve";

// The daemon's unit. self is the program's own path with links resolved;
// a non-empty config_path is appended to ExecStart as " --config <path>".
std::string DaemonUnit(const std::string& self, const std::string& config_path);

// The front process's unit: its program, the socket it dials, and the LAN
// name servers it must reach in spite of FrontDeny.
std::string FrontUnit(const std::string& front_program, const std::string& front_socket,
                      const std::vector<std::string>& lan_resolvers);

// The name servers of a resolver configuration that lie inside FrontDeny,
// each once, in the order of the file. Public and loopback resolvers are
// left out: the first need no exception, the second are allowed already.
std::vector<std::string> LANResolvers(std::string_view resolv_conf);

// The polkit policy that declares the approval action.
std::string PolkitPolicy();

}  // namespace qv::daemon
