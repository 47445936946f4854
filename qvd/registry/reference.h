// Image references as users write them (node:22, ghcr.io/o/app@sha256:…),
// normalised the way every registry client reads them: a name without a
// registry domain is on the default public registry, and a one-part path
// there is under "library/".
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace qv::registry {

// The short domain unqualified names normalise to, and the host its
// distribution API is served from.
inline constexpr std::string_view kDefaultDomain = "docker.io";
inline constexpr std::string_view kDefaultApiHost = "registry-1.docker.io";

struct Reference {
  std::string domain;  // "docker.io", "ghcr.io", "127.0.0.1:5043"
  std::string path;    // "library/node"
  std::string tag;     // may be empty
  std::string digest;  // "sha256:<64 hex>" or empty

  // domain/path: the full name, without tag or digest.
  std::string Name() const;
  // The name with the tag, or the digest when there is one (a digest wins:
  // it names exactly one image); the tag "latest" when neither is set.
  std::string String() const;
  // The host (with port) whose API serves the image.
  std::string ApiHost() const;
  // The name, "@" and the digest; only when the digest is set.
  std::string Pinned() const;
};

// Reads a reference; a name that breaks the grammar (upper case in the
// path, an empty component, a digest that is not sha256 and 64 lower-case
// hex digits) is an error.
base::Result<Reference> ParseReference(std::string_view text);

// Whether text is "sha256:" followed by 64 lower-case hex digits.
bool DigestOK(std::string_view text);

}  // namespace qv::registry
