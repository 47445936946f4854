// Addresses for a veth pair a test puts on the host. Walks that run side by
// side each join a namespace of their own to the host this way, and a
// random pick of theirs once took the address this machine reaches the
// internet's names at (its egress proxy is in 203.0.113.0/24): every build
// and self-test that ran meanwhile was refused. Picks are made under one
// lock for the whole machine and skip what the host already has.
#pragma once

#include <functional>
#include <string>

namespace qv::testing {

struct HostLink {
  std::string tag;      // four hex digits, for the link's and a table's names
  std::string net;      // "10.199.8.": .1 the host's end, .2 the far end, a /30
  std::string outside;  // an address of 203.0.113.0/24 for the host's end, a /32
};

// Picks a /30 under prefix ("10.199.") and an outside address that no
// interface of the host has and that none of the names builds and the
// self-test reach resolves to, then calls make with them while still
// holding the lock, so that make's link is on the host before any other
// test looks. make puts the addresses on; what it returns is returned.
// Fails the test (ADD_FAILURE) and returns false when nothing is free.
bool WithHostLink(const std::string& prefix, const std::function<bool(const HostLink&)>& make);

}  // namespace qv::testing
