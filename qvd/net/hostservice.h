// An app's host service as the daemon keeps it: the one address and port
// on this computer or its network the owner lets the app reach, stored in
// canonical form, and the push of every app's host service to the firewall.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "qvd/net/addr.h"

namespace qv::net {

// The value to store for what the owner typed: "" for a blank text (no host
// service), else "a.b.c.d:port". A refused address is ErrHostService
// (hostfacts.h); the daemon answers it as its own API error.
base::Result<std::string> CanonicalHostService(std::string_view text);

// What a push needs of one app record.
struct HostServiceEntry {
  std::string app;
  std::optional<int> net_index;
  std::string host_service;
};

// The map the firewall gets: network index to address, for apps with an
// index and a host service the check still accepts. Others are left out;
// the refused ones are logged, their records untouched.
std::map<int, AddrPort> HostServiceMap(const std::vector<HostServiceEntry>& apps, const base::Logger& log);

// Pushes the host services of all apps. Pushes never interleave: each one
// holds the push lock from reading the records to the firewall's answer, so
// the last push always carries the newest records.
class HostNet {
 public:
  using Records = std::function<std::vector<HostServiceEntry>()>;
  using Push = std::function<base::Status(const base::Context&, const std::map<int, AddrPort>&)>;
  HostNet(Records records, Push push, base::Logger log);
  base::Status Apply(const base::Context& ctx);

 private:
  Records records_;
  Push push_;
  base::Logger log_;
  std::mutex host_mu_;
};

}  // namespace qv::net
