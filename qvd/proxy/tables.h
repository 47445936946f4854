// The routing tables the loops read: replaced whole by the setters and
// read without a lock. Included only by this folder's .cpp files, through
// internal.h.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "qvd/proxy/proxy.h"

namespace qv::proxy {

// One app's addresses. The set is immutable; only the rotation moves.
struct AppSet {
  std::vector<std::string> urls;
  bool own_limits = false;
  bool no_body_cap = false;
  // Written by every loop on each request: on a line of its own, so that
  // reading the addresses doesn't wait for it.
  alignas(64) mutable std::atomic<uint64_t> next{0};
};

// The tables, replaced whole.
struct Tables {
  std::unordered_map<std::string, Route> routes;
  std::unordered_map<std::string, Route> projects;
  std::unordered_map<std::string, std::shared_ptr<const AppSet>> upstreams;
  std::unordered_map<std::string, std::vector<Mount>> mounts;
  std::unordered_set<std::string> backend;
  // Apps with the bot shield on.
  std::unordered_set<std::string> shielded;
  // Both null when no gateway address is set.
  std::shared_ptr<const AppSet> gateway, gateway_storage;
};
using TablesRef = std::shared_ptr<const Tables>;

}  // namespace qv::proxy
