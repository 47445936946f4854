// The openings the firewall makes and the host facts it is built from: the
// host-service and LAN-front address checks, the system's bridges, the
// host's on-link prefixes, the upstream resolvers and the resolver file
// sandboxes see, and the route_localnet guard.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/err.h"
#include "base/result.h"
#include "qvd/net/addr.h"

namespace qv::net {

// "runtime: not a host service address".
extern const base::Err ErrHostService;

// The text (blanks around it allowed) as an IPv4 address and a port other
// than 0 that an app may be let reach: not loopback, 0.x.x.x, link-local,
// multicast, broadcast or 240/4, not a cloud metadata address, not one of
// the system's own 10.91-10.93 networks. Everything else is ErrHostService.
base::Result<AddrPort> HostServiceAddr(std::string_view text);
// A LAN front: a private IPv4 address (10/8, 172.16/12, 192.168/16) and a
// port other than 0.
bool LanFrontAddr(const AddrPort& a);

// The system's bridges in `ip -o link show type bridge` output.
std::vector<std::string> ParseBridges(std::string_view out);
// The prefixes of `ip -4 route show scope link` output, canonical, without
// the system's own 10.91-10.93.
std::vector<std::string> ParseOnLink(std::string_view out);

// The commands that read the two from the host.
base::Result<std::vector<std::string>> QvBridges(const base::Context& ctx);
base::Result<std::vector<std::string>> OnLinkPrefixes(const base::Context& ctx);

// Removes the bridge of app network index (quorvane-aNNN); one that is not
// there is no failure.
base::Status RemoveAppBridge(const base::Context& ctx, int index);

// The standard resolver files, in the order they are asked.
const std::vector<std::string>& ResolverFiles();
// Two well-known public resolvers, for a host whose files name none we
// can use. Only ever written into the sandboxes' resolver file.
const std::vector<std::string>& PublicResolvers();
// The "nameserver" addresses of the first file that yields one: IPv4, not
// loopback, not an address of this host (is_host). None anywhere is an
// error.
base::Result<std::vector<std::string>> ResolversFrom(const std::function<bool(IPv4)>& is_host,
                                                     const std::vector<std::string>& files);
// ResolversFrom with the host's own addresses; the public two when it fails.
std::vector<std::string> Resolvers(const std::vector<std::string>& files = ResolverFiles());
// Whether one of the host's interfaces carries exactly this address.
bool HostAddr(IPv4 a);

// The sandboxes' resolver file.
std::string ResolvConfText(const std::vector<std::string>& resolvers);
// Writes it at path (folder 0755, file 0644, through path + ".tmp").
base::Status WriteResolvConf(const std::string& path, const std::vector<std::string>& files = ResolverFiles());

// route_localnet of an interface is on.
class RouteLocalnetError : public base::ErrorBase {
 public:
  RouteLocalnetError(std::string iface, std::string value) : iface_(std::move(iface)), value_(std::move(value)) {}
  std::string Message() const override;
  // "net.ipv4.conf.<iface>.route_localnet=<value>".
  std::string Setting() const;
  const std::string& Iface() const { return iface_; }
  const std::string& Value() const { return value_; }

 private:
  std::string iface_;
  std::string value_;
};
// Reads <proc_root>/sys/net/ipv4/conf/<iface>/route_localnet for each
// interface; a missing file is skipped, anything but "0" is a
// RouteLocalnetError.
base::Status CheckRouteLocalnet(const std::string& proc_root, const std::vector<std::string>& ifaces);

}  // namespace qv::net
