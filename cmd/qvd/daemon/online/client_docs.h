// An AI app that never registered may name itself by the https address of a
// small JSON document about itself. Any visitor of the online address can
// make the daemon fetch one, so the fetch is fenced in: public addresses
// only, one connection pinned to the address that was checked, TLS 1.2 or
// newer, a time limit, size limits and no redirects. Also here: the rules
// every client's redirect URIs meet, and how a request's URI matches them.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace qv::daemon {

// A checked client: a registered one, or a document (its id the URL).
struct ClientDoc {
  std::string id;
  std::string name;
  std::vector<std::string> redirect_uris;
};

// Whether a client id is a client document's address.
bool ClientDocURL(std::string_view id);
bool RedirectOK(std::string_view uri);
// 1 to 10 URIs, each acceptable.
bool RedirectsOK(const std::vector<std::string>& uris);
// A request's redirect URI against the registered ones: byte for byte, or
// a loopback http URI on another port (a native app listens where it can).
bool RedirectMatch(const std::vector<std::string>& registered, std::string_view uri);
// Printable characters only, no format characters, at most 60, trimmed.
std::string CleanClientName(std::string_view raw);

// Fetches client documents. Each field has a default when unset; tests set
// them to reach a loopback server with a test authority.
struct DocFetcher {
  // The host's addresses; unset: the system resolver, both families.
  std::function<base::Result<std::vector<std::string>>(const base::Context&, const std::string& host)> resolve;
  // Whether an address may be contacted; unset: public unicast only.
  std::function<bool(std::string_view addr)> is_public;
  // A file of trusted roots; empty: the system's.
  std::string roots;
  // For the whole fetch; zero: 5 seconds.
  std::chrono::milliseconds timeout{0};

  base::Result<ClientDoc> Fetch(const base::Context& ctx, const std::string& url) const;
};

}  // namespace qv::daemon
