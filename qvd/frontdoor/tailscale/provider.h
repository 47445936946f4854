// The Tailscale provider: one host node for the computer and, for each app
// that can have one, a node of its own named by the app's slug; setup signs
// the host node in and turns HTTPS and Funnel on, an exposure serves one
// app on a Funnel listener and hands every visitor to the front. Nodes come
// from a NodeFactory and are used only through Node.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "qvd/front/tailscale.h"
#include "qvd/frontdoor/tailscale/node.h"
#include "qvd/frontdoor/tailscale/probe.h"

namespace qv::tailscale {

struct Config {
  front::TailscaleConfig front{};
  std::shared_ptr<NodeFactory> nodes{};
  // What the path probe uses when front.probe is empty.
  ProbeNet probe_net{};
  // Healing's outside check of an online address and its clock; empty:
  // the handshake check over probe_net within 15 s, the system clock.
  CheckFunc heal_check{};
  std::function<WallTime()> now{};
};

// Makes the provider over cfg.front.dir: checks (or makes) the 0700 state
// folder, reads state.json and the stored key, settles the host id and
// writes the state.
base::Result<std::shared_ptr<front::TailscaleProvider>> New(Config cfg);

// Why an exposed address is not reachable yet, as the probe says; a
// wrapped error still counts as its value.
const base::Err& ErrNoPublicDNS();     // "no public DNS answer for the address from this computer"
const base::Err& ErrNotInPublicDNS();  // "the address is not in public DNS yet"

// What the front makes its provider with, over the given nodes.
front::TailscaleFactory Factory(std::shared_ptr<NodeFactory> nodes);

// The fixed prefix of Tailscale auth keys followed by letters, digits, "_"
// and "-", at most 512 characters in all.
bool ValidAuthKey(std::string_view key);

// 100.64.0.0/10 and fd7a:115c:a1e0::/48; an IPv4-mapped address counts by
// its IPv4 value.
bool InTailnet(std::string_view ip);

}  // namespace qv::tailscale
