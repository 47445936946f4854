// Checks of git links, git hosts, refs and host tokens. Every program that
// takes a git link (the client, the agent tools, the add route and the
// builder) applies these same rules, so a link one accepts the others do too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/err.h"
#include "base/result.h"

namespace qv::api {

// A checked git link.
struct GitLink {
  // "https://" + host + the escaped repository path, without a trailing
  // "/" and without a final ".git".
  std::string url;
  // The lower-case host name, with ":port" when the port is not 443.
  std::string host;
  // The lower-case host name alone.
  std::string hostname;
  int port = 443;
  // The last element of the path, percent-decoded (escaped when it does
  // not decode).
  std::string name;
  bool operator==(const GitLink&) const = default;
};

// The one error of ParseGitURL.
extern const base::Err ErrGitURL;  // "not an https link to a git repository on a public host name"

// The form of a link only: whether the host's addresses are public is
// decided when the repository is fetched.
base::Result<GitLink> ParseGitURL(std::string_view raw);
// host or host:port in its normal form: lower case, ":443" and leading
// zeros of the port dropped.
std::optional<std::string> NormalizeGitHost(std::string_view host);
// Whether a lower-case host name is a public one (no IP address, no
// localhost, at least two labels).
bool GitHostnameOK(std::string_view hostname);
// Whether a host sent with a token is acceptable.
bool GitHostOK(std::string_view host);
// Whether a branch or tag name is acceptable.
bool GitRefOK(std::string_view ref);
// Whether a token is 1 to 512 visible ASCII characters.
bool GitTokenOK(std::string_view token);
// A ref as a message may show it: visible ASCII only, at most 60 bytes
// and "…".
std::string CleanRef(std::string_view ref);

}  // namespace qv::api
