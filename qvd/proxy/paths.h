// What the proxy does by request path: the glob patterns that an app's
// header rules and website rewrites name paths with, the response headers
// such rules may set, the rewrites of a website, the path mounts of the home
// network door, and the path checks that keep a request inside the folder
// or mount it is meant for.
//
// Matching never backtracks: a segment glob holds at most one "*", which is
// matched by counting characters from both ends, so a pattern costs time
// linear in the path whatever it looks like.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace qv::proxy {

// One response header a rule sets.
struct Header {
  std::string key;
  std::string value;
  bool operator==(const Header&) const = default;
};

// Headers put on the answers to the paths that match source.
struct HeaderRule {
  std::string source;
  std::vector<Header> headers;  // always written, [] when empty
  bool operator==(const HeaderRule&) const = default;
};

// A website path served from another of its files when no file matches.
struct Rewrite {
  std::string source;
  std::string destination;
  bool operator==(const Rewrite&) const = default;
};

// A path prefix of an app on the home network door handed to another local
// address.
struct Mount {
  std::string path;    // "prefix": escaped form, "/" first
  std::string target;  // "target": host and port
  bool strip = false;  // "strip", left out when false
  bool operator==(const Mount&) const = default;
};

void DecodeFields(base::json::Decoder& d, Header& h);
void DecodeFields(base::json::Decoder& d, HeaderRule& r);
void DecodeFields(base::json::Decoder& d, Rewrite& r);
void DecodeFields(base::json::Decoder& d, Mount& m);
base::json::Value ToJSON(const Header& h);
base::json::Value ToJSON(const HeaderRule& r);
base::json::Value ToJSON(const Rewrite& r);
base::json::Value ToJSON(const Mount& m);

// The response headers a rule may set, in this spelling.
inline constexpr std::array<std::string_view, 12> kSafeHeaders = {
    "Cache-Control",
    "CDN-Cache-Control",
    "Content-Security-Policy",
    "Content-Security-Policy-Report-Only",
    "Cross-Origin-Embedder-Policy",
    "Cross-Origin-Opener-Policy",
    "Cross-Origin-Resource-Policy",
    "Permissions-Policy",
    "Referrer-Policy",
    "X-Content-Type-Options",
    "X-Frame-Options",
    "X-Robots-Tag",
};

// The spelling from kSafeHeaders of name (any case), "" when it is not one.
std::string_view SafeHeader(std::string_view name);

// A glob path: "/" first, then "/"-separated segments that are each "**" or
// a segment glob ("*", "?", "[...]" classes with "^" and ranges, "\"
// escapes) with at most one "*"; all "**" segments stand together in one
// run.
bool ValidSource(std::string_view source);

// A source cut at its "**" run: the segments before it (all of them when
// there is none) and "**" followed by the segments after it (empty when
// there is none). nullopt for an invalid source.
struct SplitSource {
  std::vector<std::string_view> before;
  std::vector<std::string_view> after;
};
std::optional<SplitSource> Split(std::string_view source);

// Whether the decoded request path matches source; an invalid source
// matches nothing.
bool MatchPath(std::string_view source, std::string_view path);

// One segment glob against one path segment.
bool SegMatch(std::string_view glob, std::string_view seg);

// How many characters a star-free glob matches (a class or an escape
// counts one).
size_t RunesIn(std::string_view glob);

// A rewrite destination the website may name: none of ? # * [ ] ( ) : %
// and a path CleanPath accepts.
bool ValidDestination(std::string_view dest);

// The file path inside a website's folder that an escaped request path
// names, without its leading "/": "" and a trailing "/" name a folder's
// index. Refused (nullopt): no leading "/", an encoded "/", "\" or zero
// byte, a bad escape, a "\" or zero byte, a doubled "/", or a segment that
// begins with "." (hidden names, "." and "..").
std::optional<std::string> CleanPath(std::string_view escaped);

// Whether a request path tries to leave the mount it came in by: an
// encoded "/" or "\" in the escaped path, a "\" or a "." or ".." segment
// in the decoded one.
bool Escapes(std::string_view escaped, std::string_view decoded);

}  // namespace qv::proxy
