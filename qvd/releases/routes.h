// The path rules an app file declares for a website: response headers by
// path and rewrites of paths to the site's own files. The proxy applies
// them; the release record stores them in this form.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace qv::releases {

struct Header {
  std::string key;
  std::string value;
  bool operator==(const Header&) const = default;
};

struct HeaderRule {
  std::string source;
  std::vector<Header> headers;  // always written, [] when empty
  bool operator==(const HeaderRule&) const = default;
};

struct Rewrite {
  std::string source;
  std::string destination;
  bool operator==(const Rewrite&) const = default;
};

// The response headers an app's own file may set, in this spelling.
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

// A glob path: "/" first, then parts that are each "**" or a well-formed
// shell pattern with at most one "*" outside classes; all "**" parts stand
// together in one run.
bool ValidSource(std::string_view source);

// One file's path in a website: "/" first, no ? # * [ ] ( ) : %, no encoded
// "/", "\" or zero byte, no "\", no "." or ".." part, no part beginning with
// ".", and no empty part except a last one.
bool ValidDestination(std::string_view dest);

}  // namespace qv::releases
