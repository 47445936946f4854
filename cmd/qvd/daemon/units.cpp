/*
 * Produces the text of two systemd units and a polkit policy, and picks nameserver addresses out
 * of resolver configuration text. The builders only return strings and write nothing to disk.
 * LANResolvers keeps the nameservers that FrontDeny covers, and FrontUnit takes such a list and
 * adds it to the addresses the front may reach. Both rely on FrontDeny, so a change to it alters
 * the unit's deny line and which resolvers are returned. The address helpers put IPv4 and IPv6
 * into one 16-byte form, so a single prefix test serves both.
 */
#include "cmd/qvd/daemon/units.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

namespace qv::daemon {

namespace {

// Ends each line with a newline, the last one too; an empty entry becomes the blank line between
// sections.
std::string Lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (std::string_view l : lines) {
    out.append(l);
    out.push_back('\n');
  }
  return out;
}

std::string JoinSpaces(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out.push_back(' ');
    out += s;
  }
  return out;
}

// An address as 16 bytes; IPv4 addresses in their mapped form, so that a
// mapped address and its plain form compare alike.
struct Addr {
  std::array<uint8_t, 16> b{};
  bool v4 = false;
};

std::optional<Addr> ParseAddr(const std::string& text) {
  Addr a;
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    a.v4 = true;
    a.b[10] = a.b[11] = 0xff;
    std::memcpy(a.b.data() + 12, &v4, 4);
    return a;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
  std::memcpy(a.b.data(), &v6, 16);
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  a.v4 = std::memcmp(a.b.data(), kMapped, 12) == 0;
  return a;
}

// Mapped addresses come out in dotted form, and IPv6 in its shortened spelling, so equal addresses
// give equal text however they were written.
std::string AddrText(const Addr& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.v4) {
    ::inet_ntop(AF_INET, a.b.data() + 12, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, a.b.data(), buf, sizeof buf);
  }
  return buf;
}

struct Prefix {
  Addr addr;
  int bits = 0;  // over the 128-bit form
};

Prefix ParsePrefix(const std::string& text) {
  size_t slash = text.find('/');
  Prefix p;
  p.addr = *ParseAddr(text.substr(0, slash));
  p.bits = std::stoi(text.substr(slash + 1)) + (p.addr.v4 ? 96 : 0);
  return p;
}

// The family check comes first so that a short IPv6 prefix such as ::/0 does not take in mapped
// IPv4 addresses.
bool Contains(const Prefix& p, const Addr& a) {
  if (p.addr.v4 != a.v4) return false;
  int bits = p.bits;
  for (size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((p.addr.b[i] & mask) != (a.b[i] & mask)) return false;
  }
  return true;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Stops after `most` fields and ignores the rest of the line. Runs of blanks count as one
// separator, and trailing blanks add no empty field.
std::vector<std::string> Fields(std::string_view line, size_t most) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size() && out.size() < most) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

// An empty config_path leaves the --config flag out. The paths are written unquoted and systemd
// splits ExecStart at whitespace, so they must contain none.
std::string DaemonUnit(const std::string& self, const std::string& config_path) {
  std::string exec = "ExecStart=" + self;
  if (!config_path.empty()) exec += " --config " + config_path;
  return Lines({
      "[Unit]",
      "Description=Quorvane host daemon",
      "Wants=network-online.target quorvane-containerd.service",
      "After=network-online.target quorvane-containerd.service",
      "",
      "[Service]",
      "Type=simple",
      exec,
      "User=root",
      "Group=quorvane",
      "Restart=always",
      "RestartSec=2",
      "TimeoutStopSec=10",
      "KillSignal=SIGTERM",
      "UMask=0022",
      "",
      "[Install]",
      "WantedBy=multi-user.target",
  });
}

std::string FrontUnit(const std::string& front_program, const std::string& front_socket,
                      const std::vector<std::string>& lan_resolvers) {
  // Works on a copy, so FrontAllow itself stays as it is. systemd lets an address through when the
  // allow list matches, even if the deny list does too, which is how a resolver in a denied range
  // stays reachable.
  std::vector<std::string> allow = FrontAllow;
  allow.insert(allow.end(), lan_resolvers.begin(), lan_resolvers.end());
  // The -state folder must stay the one StateDirectory= names under /var/lib: ProtectSystem=strict
  // makes the rest of the file system read-only, and that folder is kept writable for the
  // service's user.
  const std::string exec =
      "ExecStart=" + front_program + " -socket " + front_socket + " -state /var/lib/quorvane-front";
  const std::string deny_line = "IPAddressDeny=" + JoinSpaces(FrontDeny);
  const std::string allow_line = "IPAddressAllow=" + JoinSpaces(allow);
  return Lines({
      "[Unit]",
      "Description=Quorvane front (puts the apps online)",
      "Wants=network-online.target",
      "After=network-online.target quorvane.service",
      "",
      "[Service]",
      "Type=simple",
      exec,
      "User=quorvane-front",
      "Group=quorvane-front",
      "Restart=always",
      "RestartSec=2",
      "TimeoutStopSec=10",
      "KillSignal=SIGTERM",
      "StateDirectory=quorvane-front",
      "StateDirectoryMode=0700",
      "UMask=0077",
      "LimitNOFILE=65536",
      "NoNewPrivileges=yes",
      "CapabilityBoundingSet=",
      "AmbientCapabilities=",
      "ProtectSystem=strict",
      "ProtectHome=yes",
      "PrivateTmp=yes",
      "PrivateDevices=yes",
      "PrivateUsers=yes",
      "PrivateIPC=yes",
      "ProtectKernelTunables=yes",
      "ProtectKernelModules=yes",
      "ProtectKernelLogs=yes",
      "ProtectControlGroups=yes",
      "ProtectClock=yes",
      "ProtectHostname=yes",
      "ProtectProc=invisible",
      "RestrictNamespaces=yes",
      "RestrictRealtime=yes",
      "RestrictSUIDSGID=yes",
      "LockPersonality=yes",
      "MemoryDenyWriteExecute=yes",
      "RemoveIPC=yes",
      "KeyringMode=private",
      "DevicePolicy=closed",
      "SystemCallArchitectures=native",
      "SystemCallFilter=@system-service",
      "SystemCallFilter=~@privileged @resources",
      "SystemCallErrorNumber=EPERM",
      "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK",
      "InaccessiblePaths=/var/lib/quorvane",
      "InaccessiblePaths=-/etc/quorvane -/var/lib/quorvane-install -/var/log/quorvane",
      deny_line,
      allow_line,
      "",
      "[Install]",
      "WantedBy=multi-user.target",
  });
}

// Returns the distinct nameservers inside a FrontDeny range, in order of first appearance. Those
// outside every range are left out, since the deny list does not block them. Empty content gives
// an empty list.
std::vector<std::string> LANResolvers(std::string_view content) {
  std::vector<Prefix> deny;
  for (const auto& p : FrontDeny) deny.push_back(ParsePrefix(p));
  // A line this long ends the reading, the way a line scanner with a 64 KiB
  // buffer gives up; what was found before it is kept.
  constexpr size_t kMaxLine = 64 * 1024;
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t nl = content.find('\n', pos);
    size_t end = nl == std::string_view::npos ? content.size() : nl;
    // The length leaves out the newline: 65535 characters are still read, 65536 end the loop.
    if (end - pos >= kMaxLine) break;
    std::vector<std::string> f = Fields(content.substr(pos, end - pos), 2);
    // Moves on before any of the checks below, so that each `continue` goes to the next line
    // instead of reading this one again.
    pos = nl == std::string_view::npos ? content.size() : nl + 1;
    if (f.size() < 2 || f[0] != "nameserver") continue;
    std::string text = f[1];
    // inet_pton takes no zone, so "fe80::1%eth0" is cut to "fe80::1" before parsing.
    if (size_t zone = text.find('%'); zone != std::string::npos) {
      if (text.find(':') == std::string::npos) continue;  // a zone on an IPv4 address does not parse
      text.resize(zone);
    }
    std::optional<Addr> a = ParseAddr(text);
    if (!a) continue;
    bool denied = false;
    for (const auto& p : deny) denied = denied || Contains(p, *a);
    if (!denied) continue;
    std::string s = AddrText(*a);
    bool seen = false;
    for (const auto& o : out) seen = seen || o == s;
    if (!seen) out.push_back(std::move(s));
  }
  return out;
}

// The three defaults cover any, inactive and active sessions alike; auth_self makes users
// authenticate as themselves, not as an administrator.
std::string PolkitPolicy() {
  // The id comes from kApproveAction because polkit finds an action by its exact id; a separate
  // literal here could drift from it.
  const std::string action = std::string("  <action id=\"") + std::string(kApproveAction) + "\">";
  return Lines({
      R"(<?xml version="1.0" encoding="UTF-8"?>)",
      R"(<!DOCTYPE policyconfig PUBLIC "-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN")",
      R"( "http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd">)",
      "<policyconfig>",
      "  <vendor>Quorvane</vendor>",
      action,
      "    <description>Approve a Quorvane action</description>",
      "    <message>Authentication is required to approve this Quorvane action</message>",
      "    <defaults>",
      "      <allow_any>auth_self</allow_any>",
      "      <allow_inactive>auth_self</allow_inactive>",
      "      <allow_active>auth_self</allow_active>",
      "    </defaults>",
      "  </action>",
      "</policyconfig>",
  });
}

}  // namespace qv::daemon
