// A DNS stub over glibc's resolver library: TXT records and addresses of a
// name, asked of the system's name servers or of given ones. Each look-up
// blocks for at most its time limit (and the context's deadline, when that
// is sooner); a name that has no such record gives an empty list, not an
// error.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace qv::dns {

// An IPv4 name server; port 53 unless a test runs its own.
struct Server {
  std::string ip;
  uint16_t port = 53;
};

struct Options {
  // Empty: the system's (/etc/resolv.conf).
  std::vector<Server> servers{};
  std::chrono::milliseconds timeout{std::chrono::seconds(3)};
};

// The TXT records of name, each record's strings joined as one text.
base::Result<std::vector<std::string>> LookupTXT(const base::Context& ctx, const std::string& name,
                                                 const Options& o = {});
// The IPv4 and IPv6 addresses of host, in the answers' order, IPv4 first.
base::Result<std::vector<std::string>> LookupIP(const base::Context& ctx, const std::string& host,
                                                const Options& o = {});

// What the two look-ups make of a name server's answer msg: its TXT
// records, and its A (v6 false) or AAAA addresses.
base::Result<std::vector<std::string>> TXTOfAnswer(const std::vector<unsigned char>& msg);
base::Result<std::vector<std::string>> AddressesOfAnswer(const std::vector<unsigned char>& msg, bool v6);

// A resolver aimed at a zone's own name servers, so that a name can be
// checked before the rest of the internet's caches have it. Successive
// look-ups go to the servers in rotation; a name server given by name is
// found through the system's resolver, IPv4 only.
class NSResolver {
 public:
  // Null for an empty list or when none of the servers has an address.
  static std::shared_ptr<NSResolver> For(const std::vector<std::string>& name_servers);
  explicit NSResolver(std::vector<Server> servers) : servers_(std::move(servers)) {}

  base::Result<std::vector<std::string>> LookupIP(const base::Context& ctx, const std::string& host);

 private:
  std::vector<Server> servers_;
  std::atomic<uint64_t> next_{0};
};

}  // namespace qv::dns
